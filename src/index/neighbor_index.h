// HnswNeighborIndex: the neighbour store of the proximity graph. Per (node, layer) it holds the
// ordered neighbour list, per node the number of layers, and per node an inbound count (how
// many lists hold the node, as far as the operations below have recorded it; it is never
// recomputed from the lists and a count that reaches zero is removed).
//
// It is the one copy of every list: searches, pruning and the whole-graph reads all read it.
//
// Thread-safe. Each map is sharded with its own reader-writer lock per shard and its own
// randomly keyed hash; the lists and the counts use open addressing (FlatMap), as every
// reverse link looks up one of each. Lock order: a `neighbors` shard lock may be held while an
// `inbound_counts` shard lock is taken, never the reverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/id128.h"
#include "index/flat_map.h"
#include "index/neighbor_list.h"
#include "core/sharded_map.h"

namespace quelm {

struct NodeLayerKey {
  u128 id;
  uint64_t layer;
  bool operator==(const NodeLayerKey&) const = default;
};

struct NodeLayerHash {
  KeyedU128Hash inner;
  size_t operator()(const NodeLayerKey& k) const {
    return inner(k.id) ^ KeyedU128Hash::mix(k.layer * 0x9e3779b97f4a7c15ULL + inner.key);
  }
};

class HnswNeighborIndex {
 public:
  HnswNeighborIndex();

  // Empties (or creates empty) the lists of layers 0..num_layers-1, then sets the layer count.
  // Inbound counts are not changed.
  void allocate(u128 id, uint64_t num_layers);
  // Replaces the list of (id, layer) and moves inbound counts by the difference.
  void set_neighbors(u128 id, uint64_t layer, const NeighborList& list);
  std::optional<uint64_t> num_layers(u128 id) const;
  // Every node of layer_counts with copies of its lists 0..count-1 (missing ones empty).
  std::vector<std::pair<u128, std::vector<NeighborList>>> collect_all() const;
  void increment_inbound(u128 id);
  void decrement_inbound(u128 id);
  // 0 when absent.
  uint32_t inbound_count(u128 id) const;

  // Copies the list of (id, layer) into `out` (keeping out's capacity); false when absent.
  bool copy_list(u128 id, uint64_t layer, NeighborList& out) const;
  std::optional<NeighborList> get_list(u128 id, uint64_t layer) const;

  // Reverse link: appends `id` to the list of (owner, layer) unless the list is missing or
  // already holds it, counting the new inbound reference. When the list is now longer than
  // `bound`, copies it into `over` (keeping over's capacity) and returns true: the caller prunes it.
  bool append_reverse_link(u128 owner, uint64_t layer, u128 id, uint64_t bound, NeighborList& over);

  // Orphan-repair step: under the list's write lock removes every id for which dangling(id)
  // holds and lowers each removed id's inbound count once. Returns false when the list is gone.
  template <class P>
  bool remove_dangling(u128 owner, uint64_t layer, P&& dangling) {
    bool present = neighbors_.modify(NodeLayerKey{owner, layer}, [&](NeighborList& list) {
      NeighborList removed;
      list.retain([&](u128 x) {
        if (dangling(x)) {
          removed.push_back(x);
          return false;
        }
        return true;
      });
      for (u128 x : removed) decrement_inbound(x);
    });
    return present;
  }

  // A hint that the list of (owner, layer) is about to be read or appended to. Stage 0 asks for
  // the map slot, stage 1 (with the slot cached) for the entry, stage 2 (with the entry cached)
  // for the start of the list's ids; issuing them a few lists ahead overlaps the misses.
  void prefetch_list(u128 owner, uint64_t layer, int stage) const;

  // Sum of all layer counts (for the memory estimate).
  uint64_t total_layer_count() const;
  // Visits every (id, count) of layer_counts, shard by shard under read locks.
  template <class F>
  void for_each_layer_count(F&& f) const {
    layer_counts_.for_each([&](const u128& id, const uint64_t& n) { f(id, n); });
  }

 private:
  // Moves inbound counts from the ids of `old` to those of `fresh` (old is about to be replaced).
  void move_inbound(const NeighborList& old, const NeighborList& fresh);

  ShardedMap<NodeLayerKey, NeighborList, NodeLayerHash, RwSpinLock, FlatMap<NodeLayerKey, NeighborList, NodeLayerHash>>
      neighbors_;
  ShardedMap<u128, uint64_t, KeyedU128Hash> layer_counts_;
  ShardedMap<u128, uint32_t, KeyedU128Hash, RwSpinLock, FlatMap<u128, uint32_t, KeyedU128Hash>> inbound_counts_;
};

}  // namespace quelm

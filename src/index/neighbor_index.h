// HnswNeighborIndex: the neighbour store of the proximity graph. Per (node, layer) it holds the
// ordered neighbour list, per node the number of layers, and per node an inbound count (how
// many lists hold the node, as far as the operations below have recorded it; it is never
// recomputed from the lists and a count that reaches zero is removed).
//
// Beside each list it keeps the pruning scores the index computed for the list's leading ids
// the last time it pruned that list, stamped with the index's vector epoch of that moment (see
// CPIndex::prune_list). The store does not interpret them: it keeps them in step with the list
// (an append leaves them covering a prefix, every other change of the list drops them), so
// that a list and its scores are always read and replaced together under one shard lock.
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
#include "index/sharded_map.h"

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

// The cached pruning scores of one list: scores[i] belongs to the list's i-th id; ids past the
// end of `scores` have none. Valid only while the index's vector epoch still equals `epoch`.
struct PruneScores {
  std::vector<float> scores;
  uint64_t epoch = 0;
};

// What append_reverse_link hands back for an over-full list: copies of the list and of its
// cached scores. Reusing one across calls keeps their buffers.
struct OverfullList {
  NeighborList ids;
  PruneScores cache;
};

class HnswNeighborIndex {
 public:
  HnswNeighborIndex();

  // Empties (or creates empty) the lists of layers 0..num_layers-1, then sets the layer count.
  // Inbound counts are not changed.
  void allocate(u128 id, uint64_t num_layers);
  // Replaces the list of (id, layer) and moves inbound counts by the difference. The list
  // carries no cached scores afterwards.
  void set_neighbors(u128 id, uint64_t layer, const NeighborList& list);
  // set_neighbors for the result of a prune: `list` is the pruned list and scores[i] the
  // pruning score of list[i], computed under vector epoch `epoch`; both are stored together.
  // Optionally `pruned_from` is the list the prune started from and `dropped` every occurrence
  // in it of an id that `list` lacks, `list` holding only ids of pruned_from: if the stored
  // list still equals pruned_from, the counts then move by `dropped` alone instead of by a full
  // comparison of the two lists.
  void set_pruned(u128 id, uint64_t layer, const NeighborList& list, std::span<const float> scores,
                  uint64_t epoch, const NeighborList* pruned_from = nullptr, const NeighborList* dropped = nullptr);
  // The cached scores of (id, layer); nothing when the list is absent.
  std::optional<PruneScores> cached_scores(u128 id, uint64_t layer) const;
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
  // already holds it, counting the new inbound reference. Returns a copy of the list when its
  // length now exceeds `bound` (the caller prunes it), nothing otherwise.
  std::optional<NeighborList> append_reverse_link(u128 owner, uint64_t layer, u128 id, uint64_t bound);
  // The same append; when the list is over-full, fills `out` with copies of the list and of its
  // cached scores and returns true.
  bool append_reverse_link(u128 owner, uint64_t layer, u128 id, uint64_t bound, OverfullList& out);

  // Orphan-repair step: under the list's write lock removes every id for which dangling(id)
  // holds and lowers each removed id's inbound count once. Returns false when the list is gone.
  template <class P>
  bool remove_dangling(u128 owner, uint64_t layer, P&& dangling) {
    bool present = neighbors_.modify(NodeLayerKey{owner, layer}, [&](Stored& stored) {
      NeighborList& list = stored.ids;
      stored.cache.scores.clear();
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

  // A hint that the list of (owner, layer) is about to be appended to. Stage 0 asks for the map
  // slot, stage 1 (with the slot cached) for the entry, stage 2 (with the entry cached) for the
  // start of the list's ids and of its cached scores; issuing them a few lists ahead overlaps the misses.
  void prefetch_list(u128 owner, uint64_t layer, int stage) const;

  // Sum of all layer counts (for the memory estimate).
  uint64_t total_layer_count() const;
  // Visits every (id, count) of layer_counts, shard by shard under read locks.
  template <class F>
  void for_each_layer_count(F&& f) const {
    layer_counts_.for_each([&](const u128& id, const uint64_t& n) { f(id, n); });
  }

 private:
  struct Stored {
    NeighborList ids;
    PruneScores cache;
  };
  // Moves inbound counts from the ids of `old` to those of `fresh` (old is about to be replaced).
  void move_inbound(const NeighborList& old, const NeighborList& fresh);

  ShardedMap<NodeLayerKey, Stored, NodeLayerHash, RwSpinLock, FlatMap<NodeLayerKey, Stored, NodeLayerHash>> neighbors_;
  ShardedMap<u128, uint64_t, KeyedU128Hash> layer_counts_;
  ShardedMap<u128, uint32_t, KeyedU128Hash, RwSpinLock, FlatMap<u128, uint32_t, KeyedU128Hash>> inbound_counts_;
};

}  // namespace quelm

/*
 * Keeps three sharded maps in step: neighbour lists by (node, layer), layer counts by node, and
 * inbound counts by the node that lists name. Methods that fill or extend a list raise or lower
 * inbound counts from inside the callback that holds the list's entry, so two writers of one list
 * cannot interleave their count changes. Readers get copies made under the shard lock, so nothing
 * they hold points into the maps. A node is set up with allocate, then filled through
 * set_neighbors and append_reverse_link.
 */
#include "index/neighbor_index.h"

#include <algorithm>

#include "index/visited_set.h"

namespace quelm {

HnswNeighborIndex::HnswNeighborIndex()
    : neighbors_(NodeLayerHash{KeyedU128Hash::random()}),
      layer_counts_(KeyedU128Hash::random()),
      inbound_counts_(KeyedU128Hash::random()) {}

// The layer count is written after the lists, so a reader that sees the new count finds an entry
// for each layer below it. Lists at num_layers and above are left as they are.
void HnswNeighborIndex::allocate(u128 id, uint64_t num_layers) {
  for (uint64_t layer = 0; layer < num_layers; ++layer) {
    neighbors_.upsert(NodeLayerKey{id, layer}, [](NeighborList& list, bool) { list.reset(); });
  }
  layer_counts_.insert_or_assign(id, num_layers);
}

// Replacing {1, 2, 3} by {2, 3, 4} lowers 1, raises 4 and leaves 2 and 3 alone.
void HnswNeighborIndex::move_inbound(const NeighborList& old, const NeighborList& fresh) {
  // Hash sets of both lists keep a full replacement linear in the list lengths.
  thread_local VisitedSet in_new(0), in_old(0);
  in_new.reset(fresh.size());
  in_old.reset(old.size());
  for (u128 x : fresh) in_new.insert(x);
  for (u128 x : old) in_old.insert(x);
  for (u128 x : old)
    if (!in_new.contains(x)) decrement_inbound(x);
  for (u128 x : fresh)
    if (!in_old.contains(x)) increment_inbound(x);
}

void HnswNeighborIndex::set_neighbors(u128 id, uint64_t layer, const NeighborList& list) {
  neighbors_.upsert(NodeLayerKey{id, layer}, [&](NeighborList& stored, bool inserted) {
    if (inserted) {
      for (u128 x : list) increment_inbound(x);
    } else {
      move_inbound(stored, list);
    }
    // Must follow the count changes: move_inbound compares against the contents this line
    // overwrites.
    stored = list;
  });
}

std::optional<uint64_t> HnswNeighborIndex::num_layers(u128 id) const {
  std::optional<uint64_t> out;
  layer_counts_.read(id, [&](uint64_t n) { out = n; });
  return out;
}

std::vector<std::pair<u128, std::vector<NeighborList>>> HnswNeighborIndex::collect_all() const {
  std::vector<std::pair<u128, std::vector<NeighborList>>> out;
  layer_counts_.for_each([&](const u128& id, const uint64_t& n) {
    std::vector<NeighborList> lists(n);
    for (uint64_t layer = 0; layer < n; ++layer) copy_list(id, layer, lists[layer]);
    out.emplace_back(id, std::move(lists));
  });
  return out;
}

void HnswNeighborIndex::increment_inbound(u128 id) {
  inbound_counts_.upsert(id, [](uint32_t& n, bool inserted) { n = inserted ? 1 : n + 1; });
}

void HnswNeighborIndex::decrement_inbound(u128 id) {
  inbound_counts_.erase_if_entry(id, [](uint32_t& n) {
    // The test keeps a zero from wrapping round to 4294967295. A count of 1 drops to 0 and the
    // entry is erased, so an absent entry and a zero read alike in inbound_count.
    if (n > 0) --n;
    return n == 0;
  });
}

uint32_t HnswNeighborIndex::inbound_count(u128 id) const {
  uint32_t n = 0;
  inbound_counts_.read(id, [&](uint32_t v) { n = v; });
  return n;
}

bool HnswNeighborIndex::copy_list(u128 id, uint64_t layer, NeighborList& out) const {
  out.clear();
  return neighbors_.read(NodeLayerKey{id, layer},
                         [&](const NeighborList& stored) { out.assign(stored.data(), stored.size()); });
}

std::optional<NeighborList> HnswNeighborIndex::get_list(u128 id, uint64_t layer) const {
  std::optional<NeighborList> out;
  neighbors_.read(NodeLayerKey{id, layer}, [&](const NeighborList& stored) { out = stored; });
  return out;
}

bool HnswNeighborIndex::append_reverse_link(u128 owner, uint64_t layer, u128 id, uint64_t bound,
                                            NeighborList& over) {
  bool overfull = false;
  neighbors_.modify(NodeLayerKey{owner, layer}, [&](NeighborList& list) {
    // An id already present returns here with `overfull` still false, even if the list is beyond
    // the bound.
    if (list.contains(id)) return;
    list.push_back(id);
    increment_inbound(id);
    if (list.size() > bound) {
      overfull = true;
      // Copied under the same lock as the append, so the caller prunes exactly the list that holds
      // the new id: with a bound of 32, the 33rd id hands over all 33.
      over.assign(list.data(), list.size());
    }
  });
  return overfull;
}

void HnswNeighborIndex::prefetch_list(u128 owner, uint64_t layer, int stage) const {
  const NodeLayerKey key{owner, layer};
  const uint64_t h = neighbors_.hash_of(key);
  const size_t s = neighbors_.shard_of_hash(h);
  neighbors_.lock_shard_shared(s);
  if (stage == 0) {
    neighbors_.prefetch_locked(s, key, h);
  } else if (const auto* e = neighbors_.probe_locked(s, h)) {
    const NeighborList& list = e->second;
    if (stage == 1) {
      __builtin_prefetch(e);
      __builtin_prefetch(&list);  // the list's header: heap pointer and length
    } else {
      const char* p = reinterpret_cast<const char*>(list.data());
      // At most 32 ids of 16 bytes, which is eight cache lines.
      const size_t bytes = std::min<size_t>(list.size() * sizeof(u128), 512);
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
  }
  neighbors_.unlock_shard_shared(s);
}

uint64_t HnswNeighborIndex::total_layer_count() const {
  uint64_t total = 0;
  layer_counts_.for_each([&](const u128&, const uint64_t& n) { total += n; });
  return total;
}

}  // namespace quelm

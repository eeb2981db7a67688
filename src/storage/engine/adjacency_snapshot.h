// AdjacencySnapshot: the edge records of every stored node as dense numbers, for the graph
// walks and analytics that would otherwise read each node of a large graph anew on every call.
//
// Every id the graph names (a stored node, or only the target of a record) has a slot; slots
// follow the ids ascending as unsigned 128-bit numbers, so sorting slots sorts ids. A slot is
// `held` when a multi-node read of its id returns a node at the time the snapshot was taken.
// A held slot keeps its records in two lists, each in stored order and holding the targets'
// slots: the Forward records (`reverse` false) and the mirror records (`reverse` true).
//
// GraphView is what one call reads: a snapshot, and which of its nodes the node cache answered
// for when the call began (a multi-node read gives those first and hides a cached deleted one).
//
// Thread-safety: immutable once built; any number of threads may read one snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/id128.h"
#include "base/id_index.h"
#include "model/node.h"

namespace quelm {

class AdjacencySnapshot {
 public:
  static constexpr uint32_t kNoSlot = IdIndex::kAbsent;

  // Collects the held nodes in any order, numbering each id on first sight, then gives every
  // id its slot at once: only the distinct ids are sorted.
  class Builder {
   public:
    // One held node and its records; each id is added at most once.
    void add(u128 id, const std::vector<Edge>& edges);
    std::shared_ptr<const AdjacencySnapshot> finish() &&;

   private:
    uint32_t see(u128 id) {
      const auto [number, added] = seen_.insert(id);
      if (added) seen_ids_.push_back(id);
      return number;
    }

    IdIndex seen_;                    // id -> number of first sight
    std::vector<u128> seen_ids_;      // by number of first sight
    std::vector<uint32_t> held_;      // numbers of first sight of the held nodes
    std::vector<uint64_t> begin_{0};  // records of held_[i]: begin_[i] .. begin_[i + 1]
    std::vector<uint32_t> targets_;   // numbers of first sight
    std::vector<bool> reverse_;
  };

  size_t size() const { return ids_.size(); }
  // The held slots.
  size_t held_count() const { return held_count_; }
  u128 id(uint32_t slot) const { return ids_[slot]; }
  // The slot of `id`, or kNoSlot when the graph does not name it.
  uint32_t slot_of(u128 id) const { return index_.find(id); }
  bool held(uint32_t slot) const { return (held_[slot / 64] >> (slot % 64)) & 1; }
  std::span<const uint32_t> forward(uint32_t slot) const { return list(forward_begin_, forward_, slot); }
  std::span<const uint32_t> mirror(uint32_t slot) const { return list(mirror_begin_, mirror_, slot); }

 private:
  static std::span<const uint32_t> list(const std::vector<uint64_t>& begin,
                                        const std::vector<uint32_t>& items, uint32_t slot) {
    return std::span<const uint32_t>(items).subspan(begin[slot], begin[slot + 1] - begin[slot]);
  }

  std::vector<u128> ids_;                // by slot, ascending
  IdIndex index_;                        // id -> slot (inserted in slot order; read-only once built)
  std::vector<uint64_t> held_;           // one bit per slot
  std::vector<uint64_t> forward_begin_;  // size() + 1 entries
  std::vector<uint32_t> forward_;
  std::vector<uint64_t> mirror_begin_;
  std::vector<uint32_t> mirror_;
  size_t held_count_ = 0;
};

struct GraphView {
  std::shared_ptr<const AdjacencySnapshot> graph;
  // One bit per slot each; each empty when the node cache held no such node.
  std::vector<uint64_t> cached;  // the cache answers for the node with a live copy
  std::vector<uint64_t> hidden;  // the cache answers for the node with a deleted copy

  static bool bit(const std::vector<uint64_t>& bits, uint32_t slot) {
    return !bits.empty() && ((bits[slot / 64] >> (slot % 64)) & 1);
  }
  // Whether a multi-node read of the slot's id returns a node.
  bool readable(uint32_t slot) const { return graph->held(slot) && !bit(hidden, slot); }
  bool cache_first(uint32_t slot) const { return bit(cached, slot); }
  bool any_cached() const { return !cached.empty(); }
};

}  // namespace quelm

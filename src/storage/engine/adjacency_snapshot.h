// AdjacencySnapshot: the edge records of every stored node as dense numbers, for the graph
// walks and analytics that would otherwise read each node of a large graph anew on every call.
//
// Every id the graph names (a stored node, or only the target of a record) has a slot. A slot
// is `held` when a multi-node read of its id returns a node at the time of the snapshot. A held
// slot keeps its records in two lists, each in stored order and holding the targets' slots: the
// Forward records (`reverse` false) and the mirror records (`reverse` true). A slot no record
// names any longer and that is not held may stay: it reads as an id the graph does not name.
//
// Each record also keeps its label and creation time, for the walks that filter on them. They
// are kept as a code per record into a table of the distinct (label, time) stamps, four bytes a
// record where the stamp itself takes twelve: records written together share their time, and a
// graph has few labels. A filter is then judged once per stamp, not once per record.
//
// A snapshot is a base, built whole, plus the nodes written since: `patched` gives a new
// snapshot that shares the base and replaces the lists of the nodes written, so that keeping it
// in step with a write costs the write's nodes, not the graph. The base's slots follow the ids
// ascending as unsigned 128-bit numbers; ids first named by a patch take slots after them, out
// of that order, until the patches are folded into a new base (when they outgrow a fraction of
// the graph). `sort_slots` and `order_sorted_slots` give the ids' order in either case.
//
// GraphView is what one call reads: a snapshot, and which of its nodes the node cache answered
// for when the call began (a multi-node read gives those first and hides a cached deleted one).
//
// Thread-safety: immutable once built; any number of threads may read one snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/id_index.h"
#include "model/node.h"

namespace quelm {

class AdjacencySnapshot {
 public:
  static constexpr uint32_t kNoSlot = IdIndex::kAbsent;

  // A record's label and creation time.
  struct Stamp {
    uint64_t created_at_ms = 0;
    uint32_t label = 0;
  };
  // One list of a slot's records: the targets' slots and, record by record, the code of its
  // stamp in `stamps`. The lists of the base share one table (`base_stamps`); a list a patch
  // replaced has a table of its own.
  struct Records {
    std::span<const uint32_t> targets;
    std::span<const uint32_t> codes;
    std::span<const Stamp> stamps;
  };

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
    std::vector<uint32_t> codes_;     // by record, into stamps_
    std::vector<Stamp> stamps_;
    IdIndex stamp_codes_;             // stamp key -> code
  };

  // A node as a read finds it now: held with its records, or not held (absent, deleted, or a
  // record that gives no node).
  struct NodeState {
    u128 id = 0;
    bool held = false;
    std::vector<Edge> edges;  // empty when not held
  };

  // This snapshot with each node of `nodes` as given (an id given twice takes its last state);
  // the base is shared, and folded anew with the patches when they have grown too many.
  std::shared_ptr<const AdjacencySnapshot> patched(std::span<const NodeState> nodes) const;

  size_t size() const { return base_->ids.size() + extra_ids_.size(); }
  // The held slots.
  size_t held_count() const { return held_count_; }
  u128 id(uint32_t slot) const {
    return slot < base_->ids.size() ? base_->ids[slot] : extra_ids_[slot - base_->ids.size()];
  }
  // The slot of `id`, or kNoSlot when the graph does not name it.
  uint32_t slot_of(u128 id) const {
    const uint32_t slot = base_->index.find(base_->ids, id);
    if (slot != kNoSlot || extra_ids_.empty()) return slot;
    const uint32_t extra = extra_index_.find(id);
    return extra == kNoSlot ? kNoSlot : static_cast<uint32_t>(base_->ids.size() + extra);
  }
  // slot_of for many ids at once: `slots[i]` for `ids[i]`. The table's lines for a group of ids
  // are fetched together, not one miss after another.
  void slots_of(std::span<const u128> ids, std::span<uint32_t> slots) const;
  bool held(uint32_t slot) const { return (held_[slot / 64] >> (slot % 64)) & 1; }
  std::span<const uint32_t> forward(uint32_t slot) const {
    if (const Lists* lists = patch_of(slot)) return lists->forward;
    return slot < base_->ids.size() ? base_->forward.list(slot) : std::span<const uint32_t>();
  }
  std::span<const uint32_t> mirror(uint32_t slot) const {
    if (const Lists* lists = patch_of(slot)) return lists->mirror;
    return slot < base_->ids.size() ? base_->mirror.list(slot) : std::span<const uint32_t>();
  }
  // The same lists with their records' stamps.
  Records forward_records(uint32_t slot) const {
    if (const Lists* lists = patch_of(slot)) return {lists->forward, lists->forward_codes, lists->stamps};
    if (slot >= base_->ids.size()) return {};
    return {base_->forward.list(slot), base_->forward.code_list(slot), base_->stamps};
  }
  Records mirror_records(uint32_t slot) const {
    if (const Lists* lists = patch_of(slot)) return {lists->mirror, lists->mirror_codes, lists->stamps};
    if (slot >= base_->ids.size()) return {};
    return {base_->mirror.list(slot), base_->mirror.code_list(slot), base_->stamps};
  }
  // The table the base's lists share: a walk may judge its stamps once, up front.
  std::span<const Stamp> base_stamps() const { return base_->stamps; }

  // Sorts `slots` by their ids.
  void sort_slots(std::span<uint32_t> slots) const;
  // Puts `slots`, given ascending by slot, in the order of their ids: only the slots of ids
  // named since the base was built are out of place.
  void order_sorted_slots(std::vector<uint32_t>& slots) const;

  // The bytes the snapshot holds, its base included (shared with the snapshots patched from it).
  uint64_t memory_bytes() const;
  // The nodes whose lists a patch replaced, and the ids named since the base was built.
  size_t patched_count() const { return patches_.size(); }
  size_t unordered_count() const { return extra_ids_.size(); }

 private:
  // One CSR by slot.
  struct Csr {
    std::vector<uint64_t> begin;  // slots + 1 entries
    std::vector<uint32_t> items;
    std::vector<uint32_t> codes;  // of each item's record, into Base::stamps
    std::span<const uint32_t> list(uint32_t slot) const {
      return std::span<const uint32_t>(items).subspan(begin[slot], begin[slot + 1] - begin[slot]);
    }
    std::span<const uint32_t> code_list(uint32_t slot) const {
      return std::span<const uint32_t>(codes).subspan(begin[slot], begin[slot + 1] - begin[slot]);
    }
  };
  // id -> base slot: open addressing with linear probing, at most half full. An entry holds
  // the slot and the high half of the id's hash, and a lookup confirms it against the ids:
  // eight bytes an entry where an IdIndex keeps the id itself (24), the base keeping its ids
  // anyway.
  class SlotTable {
   public:
    SlotTable() = default;
    explicit SlotTable(const std::vector<u128>& ids);  // ids[slot] at each slot
    uint32_t find(const std::vector<u128>& ids, u128 id) const {
      return entries_.empty() ? kNoSlot : find_hashed(ids, id, hash_(id));
    }
    uint64_t hash(u128 id) const { return hash_(id); }
    // Asks for the line a lookup of hash `h` starts at, and then for the id its first entry
    // names: each step's memory read ahead of the lookup.
    void prefetch_entry(uint64_t h) const {
      if (!entries_.empty()) __builtin_prefetch(&entries_[h & mask_]);
    }
    void prefetch_id(const std::vector<u128>& ids, uint64_t h) const {
      if (entries_.empty()) return;
      const uint64_t entry = entries_[h & mask_];
      if (entry != kEmpty) __builtin_prefetch(&ids[static_cast<uint32_t>(entry)]);
    }
    uint32_t find_hashed(const std::vector<u128>& ids, u128 id, uint64_t h) const {
      if (entries_.empty()) return kNoSlot;
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const uint64_t entry = entries_[i];
        if (entry == kEmpty) return kNoSlot;
        const auto slot = static_cast<uint32_t>(entry);
        if ((entry >> 32) == (h >> 32) && ids[slot] == id) return slot;
      }
    }
    uint64_t memory_bytes() const { return entries_.capacity() * sizeof(uint64_t); }

   private:
    static constexpr uint64_t kEmpty = UINT64_MAX;  // no slot is kNoSlot
    KeyedU128Hash hash_;
    std::vector<uint64_t> entries_;
    size_t mask_ = 0;
  };
  struct Base {
    std::vector<u128> ids;  // by slot, ascending
    SlotTable index;
    Csr forward;
    Csr mirror;
    std::vector<Stamp> stamps;  // distinct
  };
  struct Lists {
    std::vector<uint32_t> forward;
    std::vector<uint32_t> mirror;
    std::vector<uint32_t> forward_codes;  // into stamps
    std::vector<uint32_t> mirror_codes;
    std::vector<Stamp> stamps;
  };

  const Lists* patch_of(uint32_t slot) const {
    if (patched_.empty() || ((patched_[slot / 64] >> (slot % 64)) & 1) == 0) return nullptr;
    return patch_lookup(slot);
  }
  const Lists* patch_lookup(uint32_t slot) const;
  // Whether slot `a`'s id is below slot `b`'s. A base slot's place in the ids' order is its
  // number; an extra id's is the number of base ids below it (before the base slot of that
  // number), and extras of one place compare by id.
  bool id_less(uint32_t a, uint32_t b) const {
    const uint64_t ka = order_key(a), kb = order_key(b);
    return ka < kb || (ka == kb && a != b && id(a) < id(b));
  }
  uint64_t order_key(uint32_t slot) const {
    const size_t n = base_->ids.size();
    return slot < n ? (uint64_t{slot} << 1) | 1 : extra_places_[slot - n] << 1;
  }
  uint32_t slot_or_add(u128 id);
  bool due_for_folding() const;
  // A snapshot with a base of its own that holds every list, and no patches.
  std::shared_ptr<const AdjacencySnapshot> folded() const;

  std::shared_ptr<const Base> base_;
  std::vector<uint64_t> held_;  // one bit per slot
  size_t held_count_ = 0;
  // Lists that replace the base's, by slot ascending; a bit per slot in patched_ (empty when
  // there are none).
  std::vector<std::pair<uint32_t, std::shared_ptr<const Lists>>> patches_;
  std::vector<uint64_t> patched_;
  // Ids the base does not name, by slot - base size; their numbers in extra_index_.
  std::vector<u128> extra_ids_;
  IdIndex extra_index_;
  std::vector<uint64_t> extra_places_;  // of each extra id: the base ids below it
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

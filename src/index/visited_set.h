// VisitedSet: the slots a search has seen, as a tag array indexed by slot. Emptying it bumps the
// generation (a full wipe only when the generation wraps), so one set serves every layer of a
// search and, kept by a thread, every search of that thread.
//
// Not thread-safe; one per search or per thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "index/node_store.h"

namespace quelm {

class VisitedSet {
 public:
  // Room for slots below `slots` before the array grows.
  explicit VisitedSet(uint64_t slots = 0) { tags_.assign(static_cast<size_t>(std::min<uint64_t>(slots, kNoSlot)), 0); }

  // Empties the set and makes room for slots below `slots`.
  void reset(uint64_t slots) {
    clear();
    if (slots > tags_.size()) tags_.resize(static_cast<size_t>(std::min<uint64_t>(slots, kNoSlot)), 0);
  }
  // Inserts the slot; true when it was not there yet.
  bool insert(Slot s) {
    if (s >= tags_.size()) tags_.resize(std::max<size_t>(size_t{s} + 1, tags_.size() * 2), 0);
    if (tags_[s] == gen_) return false;
    tags_[s] = gen_;
    ++count_;
    return true;
  }
  bool contains(Slot s) const { return s < tags_.size() && tags_[s] == gen_; }
  // Puts into `out` the slots of `list` not in the set, in their order. The set's words are
  // read once, not again after every write to `out` (which could alias them as far as the
  // compiler knows), and the copy has no branch.
  void unvisited(std::span<const Slot> list, std::vector<Slot>& out) const {
    out.resize(list.size());
    const uint16_t* tags = tags_.data();
    const size_t size = tags_.size();
    const uint16_t gen = gen_;
    Slot* to = out.data();
    size_t kept = 0;
    for (Slot x : list) {
      to[kept] = x;
      kept += !(x < size && tags[x] == gen);
    }
    out.resize(kept);
  }
  void clear() {
    count_ = 0;
    if (++gen_ == 0) {
      std::fill(tags_.begin(), tags_.end(), 0);
      gen_ = 1;
    }
  }
  // Slots inserted since the last clear.
  size_t size() const { return count_; }

 private:
  std::vector<uint16_t> tags_;
  size_t count_ = 0;
  uint16_t gen_ = 1;
};

}  // namespace quelm

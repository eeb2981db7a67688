// HiddenSet: the ids of the tables that running merge compactions have taken. A merge's input
// tables stay in the current version until its result is installed, so without this the next
// strategy call would choose them again. Strategies treat hidden tables as unavailable; the
// compaction worker declines a choice naming one (is_blocked), hides a merge's inputs before
// reading them and shows them again once the merge has ended in any way.
//
// CompactionState: the per-tree state behind the tree's compaction-state mutex; today the
// hidden set alone. Never persisted: a tree opens with an empty one.
//
// Thread-safety: none of its own. Every use holds the tree's compaction-state mutex (tree.h),
// so a strategy's choice and the hiding of its tables cannot interleave with another
// compaction of the same tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace quelm::store {

class HiddenSet {
 public:
  template <class Ids>
  void hide(const Ids& ids) {
    set_.insert(ids.begin(), ids.end());
  }
  template <class Ids>
  void show(const Ids& ids) {
    for (uint64_t id : ids) set_.erase(id);
  }
  // Whether any of `ids` is hidden; false for no ids.
  template <class Ids>
  bool is_blocked(const Ids& ids) const {
    for (uint64_t id : ids) {
      if (set_.contains(id)) return true;
    }
    return false;
  }
  bool is_hidden(uint64_t id) const { return set_.contains(id); }

  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }

 private:
  std::unordered_set<uint64_t> set_;
};

struct CompactionState {
  HiddenSet hidden_set;
};

}  // namespace quelm::store

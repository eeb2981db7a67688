// VisitedSet: the set of node ids a layer search has seen. Open addressing with generation
// stamps, so emptying it between layers costs nothing and the storage is reused for a whole
// query or insertion.
//
// Not thread-safe; one per search.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/id128.h"

namespace quelm {

class VisitedSet {
 public:
  // Room for `expected` ids before the table grows (saturating arithmetic by the caller).
  explicit VisitedSet(uint64_t expected) {
    uint64_t want = expected > (uint64_t{1} << 40) ? (uint64_t{1} << 40) : expected;
    size_t cap = std::bit_ceil<size_t>(std::max<size_t>(16, size_t(want) * 2));
    keys_.resize(cap);
    stamps_.assign(cap, 0);
    mask_ = cap - 1;
  }

  // Empties the set and makes room for `expected` ids.
  void reset(uint64_t expected) {
    clear();
    uint64_t want = expected > (uint64_t{1} << 40) ? (uint64_t{1} << 40) : expected;
    if (want * 2 > keys_.size()) *this = VisitedSet(want);
  }

  // Inserts the id; true when it was not there yet.
  bool insert(u128 id) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    return insert_unchecked(id);
  }
  bool contains(u128 id) const {
    for (size_t i = slot(id);; i = (i + 1) & mask_) {
      if (stamps_[i] != epoch_) return false;
      if (keys_[i] == id) return true;
    }
  }
  void clear() {
    count_ = 0;
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
  }
  size_t size() const { return count_; }

 private:
  size_t slot(u128 id) const {
    return KeyedU128Hash{}(id) & mask_;
  }
  bool insert_unchecked(u128 id) {
    for (size_t i = slot(id);; i = (i + 1) & mask_) {
      if (stamps_[i] != epoch_) {
        stamps_[i] = epoch_;
        keys_[i] = id;
        ++count_;
        return true;
      }
      if (keys_[i] == id) return false;
    }
  }
  void grow() {
    std::vector<u128> old_keys;
    std::vector<uint32_t> old_stamps;
    old_keys.swap(keys_);
    old_stamps.swap(stamps_);
    uint32_t old_epoch = epoch_;
    size_t cap = old_keys.size() * 2;
    keys_.resize(cap);
    stamps_.assign(cap, 0);
    mask_ = cap - 1;
    epoch_ = 1;
    count_ = 0;
    for (size_t i = 0; i < old_keys.size(); ++i)
      if (old_stamps[i] == old_epoch) insert_unchecked(old_keys[i]);
  }

  std::vector<u128> keys_;
  std::vector<uint32_t> stamps_;
  size_t mask_ = 0;
  size_t count_ = 0;
  uint32_t epoch_ = 1;
};

}  // namespace quelm

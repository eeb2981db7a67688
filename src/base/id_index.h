// IdIndex: numbers 128-bit ids densely, 0, 1, 2, ... in the order they are first inserted, so
// that whatever a caller keeps per id can live in plain vectors indexed by that number. The
// table is open addressing with linear probing, at most half full, over ids hashed with a
// KeyedU128Hash under a random key of its own: ids may come from callers and must not pile up
// on one probe run. A slot holds the id itself, so a lookup touches one cache line in the
// common case.
//
// Holds fewer than 2^32 - 1 ids. No erase. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/id128.h"

namespace quelm {

class IdIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit IdIndex(size_t expected = 0) : hash_{fresh_key()} { rehash(capacity_for(expected)); }

  // The number of `id`, giving it the next one when it is new: (number, whether it was new).
  std::pair<uint32_t, bool> insert(NodeId id) {
    if (2 * (size_ + 1) > slots_.size()) rehash(2 * slots_.size());
    const uint64_t lo = u128_lo(id), hi = u128_hi(id);
    size_t i = hash_(id) & mask_;
    for (; slots_[i].number != kAbsent; i = (i + 1) & mask_)
      if (slots_[i].lo == lo && slots_[i].hi == hi) return {slots_[i].number, false};
    slots_[i] = Slot{lo, hi, static_cast<uint32_t>(size_)};
    return {static_cast<uint32_t>(size_++), true};
  }

  // The number of `id`, or kAbsent.
  uint32_t find(NodeId id) const {
    const uint64_t lo = u128_lo(id), hi = u128_hi(id);
    for (size_t i = hash_(id) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.number == kAbsent) return kAbsent;
      if (s.lo == lo && s.hi == hi) return s.number;
    }
  }
  bool contains(NodeId id) const { return find(id) != kAbsent; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes of the table.
  size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  // Two 64-bit halves rather than one u128 keep a slot at 24 bytes instead of 32.
  struct Slot {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint32_t number = kAbsent;  // kAbsent: empty
  };

  // A new key per table from a per-thread stream seeded once from the system's randomness:
  // KeyedU128Hash::random() for every table would cost a read of the random device each time,
  // and short walks make several tables.
  static uint64_t fresh_key() {
    thread_local uint64_t state = KeyedU128Hash::random().key;
    state += 0x9e3779b97f4a7c15ULL;
    return KeyedU128Hash::mix(state);
  }
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (c < 2 * n) c <<= 1;
    return c;
  }
  void rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.number == kAbsent) continue;
      size_t i = hash_(make_u128(s.hi, s.lo)) & mask_;
      while (slots_[i].number != kAbsent) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  KeyedU128Hash hash_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quelm

// SlotIdMap: the node store's id -> slot map, at about a tenth of the memory of a general map.
//
// An entry is 8 bytes: a 32-bit tag of the id's hash beside the slot (plus one, so that an
// all-zero entry is empty). The id itself is not stored: the slot's head names it, and the
// caller passes `id_at(slot)` to every operation. Open addressing with linear probing over a
// power-of-two table per shard; erased entries leave tombstones, dropped at the next growth.
//
// Thread-safety: any number of readers (find) run beside one writer; the caller serialises
// writers (insert_or_assign, erase, reserve), except that insertions of distinct ids may run
// at once (the node store's bulk load). Each shard's table, with its counts, is guarded by its
// own reader-writer spin lock, held across each operation. The caller keeps the id a slot names constant from before its entry goes in until
// after it is erased, so that readers may call id_at on any slot they find in a table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/id128.h"
#include "base/rw_spin_lock.h"

namespace quelm {

class SlotIdMap {
 public:
  static constexpr size_t kShards = 256;

  explicit SlotIdMap(KeyedU128Hash hash) : hash_(hash), shards_(std::make_unique<Shard[]>(kShards)) {}

  template <class IdAt>
  std::optional<uint32_t> find(u128 id, IdAt&& id_at) const {
    const uint64_t h = hash_(id);
    const Shard& sh = shard(h);
    std::shared_lock<RwSpinLock> g(sh.lock);
    const size_t i = sh.probe(h, id, id_at);
    if (i == kAbsent) return std::nullopt;
    return slot_of(sh.table[i]);
  }

  // Maps id to slot; true when the id was not there.
  template <class IdAt>
  bool insert_or_assign(u128 id, uint32_t slot, IdAt&& id_at) {
    const uint64_t h = hash_(id);
    Shard& sh = shard(h);
    std::unique_lock<RwSpinLock> g(sh.lock);
    if (const size_t i = sh.probe(h, id, id_at); i != kAbsent) {
      sh.table[i] = entry(h, slot);
      return false;
    }
    if ((sh.used + 1) * 5 > sh.table.size() * 4) sh.grow(hash_, id_at);  // at most 80% taken
    const size_t mask = sh.table.size() - 1;
    size_t i = index(h) & mask;
    while (holds_slot(sh.table[i])) i = (i + 1) & mask;  // the first empty entry or tombstone
    if (sh.table[i] == kEmpty) ++sh.used;
    sh.table[i] = entry(h, slot);
    ++sh.live;
    return true;
  }

  template <class IdAt>
  bool erase(u128 id, IdAt&& id_at) {
    const uint64_t h = hash_(id);
    Shard& sh = shard(h);
    std::unique_lock<RwSpinLock> g(sh.lock);
    const size_t i = sh.probe(h, id, id_at);
    if (i == kAbsent) return false;
    sh.table[i] = kTomb;
    --sh.live;
    return true;
  }

  // Sizes every shard's table for `n` ids spread evenly over the shards, so that putting them
  // in grows no table (a growth reads the id of every slot it holds). A writer, as above.
  template <class IdAt>
  void reserve(size_t n, IdAt&& id_at) {
    const size_t per_shard = n / kShards + n / kShards / 4 + 16;  // a margin for uneven shards
    for (size_t s = 0; s < kShards; ++s) {
      Shard& sh = shards_[s];
      std::unique_lock<RwSpinLock> g(sh.lock);
      // Insertions grow a table at 80% taken; grow() sizes for half taken.
      if (sh.table.size() * 4 < per_shard * 5) sh.grow(hash_, id_at, per_shard * 5 / 8);
    }
  }

  // Maps every id to to(its slot) in place: an entry's position and tag depend on the id only.
  // The caller serialises it with every other call (no reader either).
  template <class To>
  void renumber(To&& to) {
    for (size_t s = 0; s < kShards; ++s)
      for (uint64_t& e : shards_[s].table)
        if (holds_slot(e)) e = (e & ~uint64_t{0xffffffffu}) | (uint64_t{to(slot_of(e))} + 1);
  }

  // Bytes of every shard's table.
  uint64_t table_bytes() const {
    uint64_t b = 0;
    for (size_t s = 0; s < kShards; ++s) {
      std::shared_lock<RwSpinLock> g(shards_[s].lock);
      b += shards_[s].table.size() * sizeof(uint64_t);
    }
    return b;
  }

 private:
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kTomb = uint64_t{1} << 32;  // not empty, and its slot part names no slot
  static constexpr size_t kAbsent = SIZE_MAX;

  // The shard is picked by the hash's top bits, the position by its low bits, the tag by its
  // middle bits, so that the three stay independent.
  static size_t shard_index(uint64_t h) { return static_cast<size_t>(h >> 56); }
  static size_t index(uint64_t h) { return static_cast<size_t>(h); }
  static uint64_t tag(uint64_t h) { return (h >> 24) & 0xffffffffu; }
  static uint64_t entry(uint64_t h, uint32_t slot) { return tag(h) << 32 | (uint64_t{slot} + 1); }
  static uint32_t slot_of(uint64_t e) { return static_cast<uint32_t>((e & 0xffffffffu) - 1); }
  static bool holds_slot(uint64_t e) { return (e & 0xffffffffu) != 0; }

  struct alignas(64) Shard {
    mutable RwSpinLock lock;
    std::vector<uint64_t> table;  // empty, or a power of two in size
    size_t used = 0;              // entries that are not empty (live ones and tombstones)
    size_t live = 0;

    template <class IdAt>
    size_t probe(uint64_t h, u128 id, IdAt& id_at) const {
      if (table.empty()) return kAbsent;
      const size_t mask = table.size() - 1;
      const uint64_t t = tag(h);
      for (size_t i = index(h) & mask;; i = (i + 1) & mask) {
        const uint64_t e = table[i];
        if (e == kEmpty) return kAbsent;
        if (holds_slot(e) && (e >> 32) == t && id_at(slot_of(e)) == id) return i;
      }
    }
    // Rebuilds the table without tombstones, twice as large when it is more than half live.
    // `room`: live ids it must hold without growing again.
    template <class IdAt>
    void grow(const KeyedU128Hash& hash, IdAt& id_at, size_t room = 0) {
      size_t size = std::max<size_t>(16, table.size());
      while ((std::max(live, room) + 1) * 2 > size) size *= 2;
      std::vector<uint64_t> fresh(size, kEmpty);
      for (uint64_t e : table) {
        if (!holds_slot(e)) continue;
        const uint64_t h = hash(id_at(slot_of(e)));
        size_t i = index(h) & (size - 1);
        while (fresh[i] != kEmpty) i = (i + 1) & (size - 1);
        fresh[i] = e;
      }
      table.swap(fresh);
      used = live;
    }
  };

  Shard& shard(uint64_t h) const { return shards_[shard_index(h)]; }

  KeyedU128Hash hash_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace quelm

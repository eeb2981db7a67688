// FlatMap: an open-addressing hash map (linear probing, power-of-two capacity, tombstones) whose
// 16-byte slots hold the key's full 64-bit hash beside a pointer to a separately allocated
// entry. A lookup touches one slot and then the entry (where the key is compared only when the
// hashes agree); entries never move, so references stay valid until their erase. Small slots
// keep the table of a large map mostly in cache, and the stored hash spares growth from
// rehashing keys. Callers that already hold a key's hash (ShardedMap computes it to pick the
// shard) pass it to the *_hashed operations. Offers the subset of std::unordered_map that
// ShardedMap uses.
//
// A map may also keep a hint in each slot: a word that a policy derives from the value (such as
// the address of memory the value points to), so that a lookup can ask for that memory in the
// same round trip as the entry, before the key is confirmed. The map sets the hint whenever it
// stores a value; whoever changes a value in place through an iterator calls refresh_hint.
// A hint is a guess to prefetch by, never data: it may be stale for a moment and must not be
// dereferenced.
//
// Not thread-safe (ShardedMap's shard locks guard it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm {

// The hint policy of a map without hints: slots carry nothing beyond the hash and the entry.
// A policy with hints offers `static uint64_t of(const V&)`.
struct NoSlotHint {};

template <class K, class V, class Hash, class SlotHint = NoSlotHint>
class FlatMap {
 public:
  using value_type = std::pair<const K, V>;
  static constexpr bool kHinted = !std::is_same_v<SlotHint, NoSlotHint>;

 private:
  struct PlainSlot {
    uint64_t hash = 0;
    value_type* entry = nullptr;  // nullptr: empty; tomb(): erased
  };
  struct HintedSlot {
    uint64_t hash = 0;
    value_type* entry = nullptr;
    uint64_t hint = 0;
  };
  using Slot = std::conditional_t<kHinted, HintedSlot, PlainSlot>;
  static_assert(kHinted || sizeof(Slot) == 16, "a slot without a hint stays 16 bytes");
  static_assert(!kHinted || sizeof(Slot) == 24, "a hint adds one word to a slot");
  // An entry larger than a cache line starts on one, so that its first bytes (the key and what
  // a lookup reads next to it) take as few lines as they can.
  static constexpr size_t kLine = 64;
  static constexpr bool kLineAligned = sizeof(value_type) > kLine && alignof(value_type) < kLine;
  static value_type* make_entry(const K& key, V&& value) {
    if constexpr (kLineAligned) {
      void* p = ::operator new(sizeof(value_type), std::align_val_t{kLine});
      try {
        return new (p) value_type(key, std::move(value));
      } catch (...) {
        ::operator delete(p, std::align_val_t{kLine});
        throw;
      }
    } else {
      return new value_type(key, std::move(value));
    }
  }
  static void free_entry(value_type* e) {
    if constexpr (kLineAligned) {
      e->~value_type();
      ::operator delete(e, std::align_val_t{kLine});
    } else {
      delete e;
    }
  }
  static value_type* tomb() { return reinterpret_cast<value_type*>(uintptr_t{1}); }
  static bool live(const Slot& s) { return s.entry != nullptr && s.entry != tomb(); }

 public:
  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const FlatMap, FlatMap>;

   public:
    Iter(Map* m, size_t i) : m_(m), i_(i) { skip(); }
    auto& operator*() const { return *m_->slots_[i_].entry; }
    auto* operator->() const { return m_->slots_[i_].entry; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    operator Iter<true>() const { return Iter<true>(m_, i_); }

   private:
    friend class FlatMap;
    void skip() {
      while (i_ < m_->slots_.size() && !live(m_->slots_[i_])) ++i_;
    }
    Map* m_;
    size_t i_;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FlatMap(size_t /*buckets*/, const Hash& hash) : hash_(hash) {}
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, slots_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }

  uint64_t hash_of(const K& key) const { return static_cast<uint64_t>(hash_(key)); }

  // Asks the processor for the slot a key with hash h lands on.
  void prefetch_hashed(uint64_t h) const {
    if (slots_.empty()) return;
    const Slot* s = &slots_[h & (slots_.size() - 1)];
    __builtin_prefetch(s);
    // A 24-byte slot may straddle two cache lines.
    if constexpr (sizeof(Slot) % 16 != 0) __builtin_prefetch(reinterpret_cast<const char*>(s + 1) - 1);
  }
  void prefetch(const K& key) const { prefetch_hashed(hash_of(key)); }

  // The entry of the first live slot on h's probe path whose stored hash is h, without reading
  // any entry: nullptr when the path ends first. It is the key's entry unless two keys share all
  // 64 hash bits, so a caller can prefetch it and confirm the key later (find_hashed decides).
  const value_type* probe_hashed(uint64_t h) const {
    uint64_t unused;
    return probe_hashed(h, &unused);
  }
  // The same, also handing back that slot's hint (0 when there is no such slot or the map keeps
  // no hints).
  const value_type* probe_hashed(uint64_t h, uint64_t* hint) const {
    *hint = 0;
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.hash == h && s.entry != tomb()) {
        if constexpr (kHinted) *hint = s.hint;
        return s.entry;
      }
    }
  }

  // The hint stored beside it (0 when the map keeps none).
  uint64_t hint_of(const_iterator it) const {
    if constexpr (kHinted)
      return slots_[it.i_].hint;
    else
      return 0;
  }
  // Recomputes the hint of the entry at `it` after its value was changed in place.
  void refresh_hint(iterator it) {
    if constexpr (kHinted) slots_[it.i_].hint = SlotHint::of(slots_[it.i_].entry->second);
  }

  // h must be hash_of(key) in every *_hashed operation.
  iterator find_hashed(const K& key, uint64_t h) { return iterator(this, locate(key, h)); }
  const_iterator find_hashed(const K& key, uint64_t h) const { return const_iterator(this, locate(key, h)); }
  iterator find(const K& key) { return find_hashed(key, hash_of(key)); }
  const_iterator find(const K& key) const { return find_hashed(key, hash_of(key)); }

  std::pair<iterator, bool> try_emplace_hashed(const K& key, uint64_t h) {
    size_t i = locate(key, h);
    if (i != slots_.size()) return {iterator(this, i), false};
    i = insert_new(h, make_entry(key, V()));
    return {iterator(this, i), true};
  }
  std::pair<iterator, bool> try_emplace(const K& key) { return try_emplace_hashed(key, hash_of(key)); }

  std::pair<iterator, bool> insert_or_assign_hashed(const K& key, uint64_t h, V value) {
    size_t i = locate(key, h);
    if (i != slots_.size()) {
      slots_[i].entry->second = std::move(value);
      refresh_hint(iterator(this, i));
      return {iterator(this, i), false};
    }
    i = insert_new(h, make_entry(key, std::move(value)));
    return {iterator(this, i), true};
  }
  std::pair<iterator, bool> insert_or_assign(const K& key, V value) {
    return insert_or_assign_hashed(key, hash_of(key), std::move(value));
  }

  size_t erase_hashed(const K& key, uint64_t h) {
    size_t i = locate(key, h);
    if (i == slots_.size()) return 0;
    erase_slot(i);
    return 1;
  }
  size_t erase(const K& key) { return erase_hashed(key, hash_of(key)); }
  iterator erase(iterator it) {
    erase_slot(it.i_);
    ++it;
    return it;
  }

  void clear() {
    for (auto& s : slots_)
      if (live(s)) free_entry(s.entry);
    slots_.clear();
    size_ = tombs_ = 0;
  }

 private:
  size_t locate(const K& key, uint64_t h) const {
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return slots_.size();
      if (s.hash == h && s.entry != tomb() && s.entry->first == key) return i;
    }
  }
  size_t insert_new(uint64_t h, value_type* entry) {
    if ((size_ + tombs_ + 1) * 2 > slots_.size()) rehash(size_ + 1);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!live(s)) {
        if (s.entry == tomb()) --tombs_;
        s.hash = h;
        s.entry = entry;
        if constexpr (kHinted) s.hint = SlotHint::of(entry->second);
        ++size_;
        return i;
      }
    }
  }
  void erase_slot(size_t i) {
    free_entry(slots_[i].entry);
    slots_[i].entry = tomb();
    --size_;
    ++tombs_;
  }
  void rehash(size_t need) {
    size_t cap = 16;
    while (cap < need * 4) cap *= 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    tombs_ = 0;
    const size_t mask = cap - 1;
    for (auto& s : old) {
      if (!live(s)) continue;
      size_t i = s.hash & mask;
      while (slots_[i].entry != nullptr) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  Hash hash_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t tombs_ = 0;
};

}  // namespace quelm

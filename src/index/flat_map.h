// FlatMap: an open-addressing hash map (linear probing, power-of-two capacity, tombstones) whose
// 16-byte slots hold the key's full 64-bit hash beside a pointer to a separately allocated
// entry. A lookup touches one slot and then the entry (where the key is compared only when the
// hashes agree); entries never move, so references stay valid until their erase. Small slots
// keep the table of a large map mostly in cache, and the stored hash spares growth from
// rehashing keys. Callers that already hold a key's hash (ShardedMap computes it to pick the
// shard) pass it to the *_hashed operations. Offers the subset of std::unordered_map that
// ShardedMap uses.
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

template <class K, class V, class Hash>
class FlatMap {
 public:
  using value_type = std::pair<const K, V>;

 private:
  struct Slot {
    uint64_t hash = 0;
    value_type* entry = nullptr;  // nullptr: empty; tomb(): erased
  };
  static_assert(sizeof(Slot) == 16, "a slot is 16 bytes");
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
  }
  void prefetch(const K& key) const { prefetch_hashed(hash_of(key)); }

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

// ShardedMap: a concurrent hash map split into a power-of-two number of shards, each an
// ordinary hash map behind its own reader-writer lock.
//
// Every single-entry operation takes only the lock of the entry's shard (read for lookups,
// write for changes). Whole-map operations (size, for_each, erase_if) visit the shards one
// after another, each under its own lock, so they see every shard at one moment but not the
// map as a whole at one moment.
//
// Accessors (find, find_mut) keep the shard locked while they live; a thread may hold several
// read accessors at once, on the same shard too (the default lock prefers readers), but must
// not ask for a write access while it holds any access to the same map.
//
// Thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/rw_spin_lock.h"

namespace quelm {

template <class K, class V, class Hash = std::hash<K>, class Lock = RwSpinLock,
          class Inner = std::unordered_map<K, V, Hash>>
class ShardedMap {
  struct alignas(64) Shard {
    mutable Lock lock;
    Inner map;
    explicit Shard(const Hash& h) : map(0, h) {}
  };

 public:
  using Entry = std::pair<const K, V>;
  static constexpr size_t kDefaultShards = 256;

  explicit ShardedMap(Hash hash = Hash(), size_t shard_count = kDefaultShards) : hash_(hash) {
    if (shard_count < 2) shard_count = 2;
    shard_count = std::bit_ceil(shard_count);
    shift_ = 64 - std::countr_zero(shard_count);
    shards_.reserve(shard_count);
    for (size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_unique<Shard>(hash_));
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Read access to one entry; empty (and unlocked) when the key is absent.
  class ConstAccessor {
   public:
    ConstAccessor() = default;
    explicit operator bool() const { return value_ != nullptr; }
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_; }
    const V* get() const { return value_; }
    void release() {
      value_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class ShardedMap;
    std::shared_lock<Lock> lock_;
    const V* value_ = nullptr;
  };

  // Write access to one entry; empty (and unlocked) when the key is absent.
  class Accessor {
   public:
    Accessor() = default;
    Accessor(Accessor&& o) noexcept : lock_(std::move(o.lock_)), value_(o.value_) { o.value_ = nullptr; }
    Accessor& operator=(Accessor&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
        value_ = o.value_;
        o.value_ = nullptr;
      }
      return *this;
    }
    ~Accessor() { release(); }
    explicit operator bool() const { return value_ != nullptr; }
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void release() {
      value_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class ShardedMap;
    std::unique_lock<Lock> lock_;
    V* value_ = nullptr;
  };

  ConstAccessor find(const K& key) const {
    const uint64_t h = hash_of(key);
    const Shard& s = shard_for(h);
    ConstAccessor acc;
    acc.lock_ = std::shared_lock<Lock>(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) {
      acc.lock_.unlock();
    } else {
      acc.value_ = &it->second;
    }
    return acc;
  }

  Accessor find_mut(const K& key) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    Accessor acc;
    acc.lock_ = std::unique_lock<Lock>(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) {
      acc.lock_.unlock();
    } else {
      acc.value_ = &it->second;
    }
    return acc;
  }

  // The key's hash as the map computes it, and the shard it picks.
  uint64_t hash_of(const K& key) const { return static_cast<uint64_t>(hash_(key)); }
  size_t shard_of(const K& key) const { return shard_index(hash_of(key)); }

  // Calls f(const V&) under the shard's read lock; returns whether the key was present.
  template <class F>
  bool read(const K& key, F&& f) const {
    const uint64_t h = hash_of(key);
    const Shard& s = shard_for(h);
    std::shared_lock<Lock> g(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Calls f(V&) under the shard's write lock; returns whether the key was present.
  template <class F>
  bool modify(const K& key, F&& f) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    std::unique_lock<Lock> g(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Calls f(V&, bool inserted) under the shard's write lock, default-constructing the value
  // when the key was absent.
  template <class F>
  void upsert(const K& key, F&& f) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    std::unique_lock<Lock> g(s.lock);
    auto [it, inserted] = inner_try_emplace(s.map, key, h);
    f(it->second, inserted);
  }

  // Inserts or replaces; returns true when the key was new.
  bool insert_or_assign(const K& key, V value) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    std::unique_lock<Lock> g(s.lock);
    if constexpr (kHashedInner)
      return s.map.insert_or_assign_hashed(key, h, std::move(value)).second;
    else
      return s.map.insert_or_assign(key, std::move(value)).second;
  }

  bool contains(const K& key) const {
    const uint64_t h = hash_of(key);
    const Shard& s = shard_for(h);
    std::shared_lock<Lock> g(s.lock);
    return inner_find(s.map, key, h) != s.map.end();
  }

  bool erase(const K& key) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    std::unique_lock<Lock> g(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Under the shard's write lock, erases the entry when pred(V&) is true (pred may change it).
  template <class P>
  bool erase_if_entry(const K& key, P&& pred) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_for(h);
    std::unique_lock<Lock> g(s.lock);
    auto it = inner_find(s.map, key, h);
    if (it == s.map.end()) return false;
    if (!pred(it->second)) {
      return false;
    }
    s.map.erase(it);
    return true;
  }

  // Sum of the shards' entry counts, each read under its own read lock.
  size_t size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock<Lock> g(s->lock);
      n += s->map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  size_t shard_count() const { return shards_.size(); }

  // Visits every entry, shard by shard, each shard under its read lock: f(const K&, const V&).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock<Lock> g(s->lock);
      for (const auto& [k, v] : s->map) f(k, v);
    }
  }

  // Visits every entry, shard by shard, each shard under its write lock: f(const K&, V&).
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& s : shards_) {
      std::unique_lock<Lock> g(s->lock);
      for (auto it = s->map.begin(); it != s->map.end(); ++it) {
        f(it->first, it->second);
      }
    }
  }

  // Erases, shard by shard under the write lock, every entry for which pred(const K&, V&) holds.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t n = 0;
    for (auto& s : shards_) {
      std::unique_lock<Lock> g(s->lock);
      for (auto it = s->map.begin(); it != s->map.end();) {
        if (pred(it->first, it->second)) {
          it = s->map.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
    }
    return n;
  }

  void clear() {
    for (auto& s : shards_) {
      std::unique_lock<Lock> g(s->lock);
      s->map.clear();
    }
  }

 private:
  // An inner map that takes a precomputed hash (FlatMap) is given the one computed for the shard.
  static constexpr bool kHashedInner = requires(const Inner& m, const K& k, uint64_t h) { m.find_hashed(k, h); };
  template <class M>
  static auto inner_find(M& map, const K& key, uint64_t h) {
    if constexpr (kHashedInner)
      return map.find_hashed(key, h);
    else
      return map.find(key);
  }
  static auto inner_try_emplace(Inner& map, const K& key, uint64_t h) {
    if constexpr (kHashedInner)
      return map.try_emplace_hashed(key, h);
    else
      return map.try_emplace(key);
  }

  // Fibonacci spreading of the hash, so that weak hashes (std::hash of an integer is the
  // identity) still use every shard.
  size_t shard_index(uint64_t h) const { return (h * 0x9e3779b97f4a7c15ULL) >> shift_; }
  Shard& shard_for(uint64_t h) { return *shards_[shard_index(h)]; }
  const Shard& shard_for(uint64_t h) const { return *shards_[shard_index(h)]; }

  Hash hash_;
  unsigned shift_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace quelm

// ShardedLruCache: a concurrent cache bounded by the total weight of its entries. Keys are
// spread over shards by hash; each shard has its own mutex, an LRU list and an equal share
// of the capacity (rounded up). Inserting into a full shard evicts its least recently used
// entries; an entry heavier than a whole shard is not kept. Values are copied out under the
// shard lock, so they should be cheap to copy (shared handles).
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quelm::store {

// A shard count for `capacity` units: a power of two up to four per processor (at most 64),
// and no more than leaves every shard `min_per_shard` units.
inline size_t default_shard_count(uint64_t capacity, uint64_t min_per_shard) {
  const size_t by_cpu = std::clamp<size_t>(4 * std::max(1u, std::thread::hardware_concurrency()), 1, 64);
  size_t shards = 1;
  while (shards * 2 <= by_cpu && (shards * 2) * min_per_shard <= capacity) shards *= 2;
  return shards;
}

template <class Key, class Value, class Hash>
class ShardedLruCache {
 public:
  ShardedLruCache(uint64_t capacity, size_t shard_count)
      : capacity_(capacity), shard_capacity_((capacity + shard_count - 1) / shard_count), shards_(shard_count) {}

  std::optional<Value> get(const Key& key) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  // Inserts or replaces.
  void insert(const Key& key, Value value, uint64_t weight) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) erase_locked(s, it);
    if (weight > shard_capacity_) return;
    s.lru.push_front(Entry{key, std::move(value), weight});
    s.index.emplace(key, s.lru.begin());
    s.weight += weight;
    while (s.weight > shard_capacity_) erase_locked(s, s.index.find(s.lru.back().key));
  }

  void remove(const Key& key) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) erase_locked(s, it);
  }

  uint64_t capacity() const { return capacity_; }
  uint64_t shard_capacity() const { return shard_capacity_; }
  size_t shard_count() const { return shards_.size(); }

  // Sum of the weights held, and number of entries (each shard read under its lock).
  uint64_t weight() const {
    uint64_t w = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      w += s.weight;
    }
    return w;
  }
  size_t len() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.index.size();
    }
    return n;
  }

 private:
  struct Entry {
    Key key;
    Value value;
    uint64_t weight;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // most recently used first; guarded by mu
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index;  // guarded by mu
    uint64_t weight = 0;  // guarded by mu
  };

  Shard& shard_for(const Key& key) {
    const uint64_t h = Hash{}(key);
    return shards_[(h ^ (h >> 29)) % shards_.size()];
  }
  static void erase_locked(Shard& s, typename decltype(Shard::index)::iterator it) {
    s.weight -= it->second->weight;
    s.lru.erase(it->second);
    s.index.erase(it);
  }

  uint64_t capacity_;
  uint64_t shard_capacity_;
  std::vector<Shard> shards_;
};

}  // namespace quelm::store

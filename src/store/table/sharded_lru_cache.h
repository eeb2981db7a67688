// ShardedLruCache: a concurrent cache bounded by the total weight of its entries. Keys are
// spread over shards by hash; each shard has its own mutex and an equal share of the
// capacity (rounded up). A shard is a segmented LRU: new entries start in a cold section and
// move to a hot section (a fixed share of the shard) when they are used again, so a scan of
// many once-used blocks cannot flush the frequently used ones. Eviction takes the least
// recently used cold entry first. An entry heavier than a whole shard is not kept. Values are
// copied out under the shard lock, so they should be cheap to copy (shared handles).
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
  // `hot_share` of each shard's weight is kept for entries that were hit again after they
  // came in; `ghosts_per_shard` keys of recently evicted entries are remembered, and such a
  // key re-enters directly into the hot section.
  ShardedLruCache(uint64_t capacity, size_t shard_count, double hot_share = 0.8, size_t ghosts_per_shard = 0)
      : capacity_(capacity),
        shard_capacity_((capacity + shard_count - 1) / shard_count),
        hot_capacity_(static_cast<uint64_t>(static_cast<double>(shard_capacity_) * hot_share)),
        ghost_limit_(ghosts_per_shard),
        shards_(shard_count) {}

  std::optional<Value> get(const Key& key) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    Entry& e = *it->second;
    if (!e.hot) {
      // A second use promotes an entry from the cold section.
      e.hot = true;
      s.hot_weight += e.weight;
      s.hot.splice(s.hot.begin(), s.cold, it->second);
      balance_locked(s);
    } else {
      s.hot.splice(s.hot.begin(), s.hot, it->second);
    }
    return e.value;
  }

  // Inserts or replaces.
  void insert(const Key& key, Value value, uint64_t weight) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    bool hot = false;
    if (auto it = s.index.find(key); it != s.index.end()) {
      hot = it->second->hot;
      erase_locked(s, it);
    } else if (auto g = s.ghost_index.find(key); g != s.ghost_index.end()) {
      hot = true;
      s.ghosts.erase(g->second);
      s.ghost_index.erase(g);
    }
    if (weight > shard_capacity_) return;
    auto& list = hot ? s.hot : s.cold;
    list.push_front(Entry{key, std::move(value), weight, hot});
    s.index.emplace(key, list.begin());
    s.weight += weight;
    if (hot) s.hot_weight += weight;
    balance_locked(s);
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
    bool hot;
  };
  using List = std::list<Entry>;
  struct Shard {
    mutable std::mutex mu;
    List hot;   // most recently used first; guarded by mu
    List cold;  // most recently used first; guarded by mu
    std::unordered_map<Key, typename List::iterator, Hash> index;  // guarded by mu
    std::list<Key> ghosts;  // newest first; guarded by mu
    std::unordered_map<Key, typename std::list<Key>::iterator, Hash> ghost_index;  // guarded by mu
    uint64_t weight = 0;      // guarded by mu
    uint64_t hot_weight = 0;  // guarded by mu
  };

  Shard& shard_for(const Key& key) {
    const uint64_t h = Hash{}(key);
    return shards_[(h ^ (h >> 29)) % shards_.size()];
  }

  // Demotes hot entries beyond the hot share, then evicts from the cold end (the hot end
  // once the cold section is empty) until the shard fits.
  void balance_locked(Shard& s) {
    while (s.hot_weight > hot_capacity_ && !s.hot.empty()) {
      Entry& e = s.hot.back();
      e.hot = false;
      s.hot_weight -= e.weight;
      s.cold.splice(s.cold.begin(), s.hot, std::prev(s.hot.end()));
    }
    while (s.weight > shard_capacity_) {
      List& from = s.cold.empty() ? s.hot : s.cold;
      const Key victim = from.back().key;
      erase_locked(s, s.index.find(victim));
      remember_ghost_locked(s, victim);
    }
  }

  void remember_ghost_locked(Shard& s, const Key& key) {
    if (ghost_limit_ == 0) return;
    s.ghosts.push_front(key);
    s.ghost_index[key] = s.ghosts.begin();
    if (s.ghosts.size() > ghost_limit_) {
      s.ghost_index.erase(s.ghosts.back());
      s.ghosts.pop_back();
    }
  }

  static void erase_locked(Shard& s, typename decltype(Shard::index)::iterator it) {
    Entry& e = *it->second;
    s.weight -= e.weight;
    if (e.hot) {
      s.hot_weight -= e.weight;
      s.hot.erase(it->second);
    } else {
      s.cold.erase(it->second);
    }
    s.index.erase(it);
  }

  uint64_t capacity_;
  uint64_t shard_capacity_;
  uint64_t hot_capacity_;
  size_t ghost_limit_;
  std::vector<Shard> shards_;
};

}  // namespace quelm::store

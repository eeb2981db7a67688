// CacheWarmer: co-access statistics of node reads. Every multi-node read (the engine's
// get_many) and every search reports the ids it returned together; a single-node read then
// warms the node cache with the nodes most often read alongside the one it read. One lives in
// the engine's CacheLayer for the engine's life; nothing of it is persisted.
//
// Counts are kept for ordered pairs: a list [a, b, c] strengthens a->b, a->c and b->c (never
// b->a), and an id listed twice pairs with itself. Counts saturate at 2^32 - 1. Every 1000
// counted calls (those with at least two ids) the counts are halved, before the 1001st,
// 2001st, ... call records its own pairs, and pairs that fall to 0 are dropped. Once the
// tracked pairs reach the pair limit no new pair is admitted, while known pairs still grow (this
// holds within one call too, so the map never holds more than the limit); a halving that brings
// the pairs below the limit admits new ones again.
//
// Recording a list of n ids costs n (n - 1) / 2 map updates under the write lock: about
// 500,000 for the 1,000 ids of a large get_many (bench/results/engine_read.md).
//
// Thread-safety: thread-safe. mu_ guards the pair map, tracked_ and saturated_; the counters
// are atomics read without it. record_co_access takes mu_ exclusive (twice when it halves),
// the queries take it shared (prefetch_candidates only when it is free at once). Callers may hold the node cache's lock around a query (the
// cache's lock comes first); nothing is called back under mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/id128.h"

namespace quelm {

class CacheWarmer {
 public:
  static constexpr uint64_t kPrefetchLimit = 8;
  static constexpr uint64_t kPairLimit = 1'000'000;
  static constexpr uint32_t kCoAccessThreshold = 3;
  // Counted calls between two halvings.
  static constexpr uint64_t kDecayPeriod = 1000;

  explicit CacheWarmer(uint64_t prefetch_limit = kPrefetchLimit, uint64_t pair_limit = kPairLimit,
                       uint32_t co_access_threshold = kCoAccessThreshold);
  CacheWarmer(const CacheWarmer&) = delete;
  CacheWarmer& operator=(const CacheWarmer&) = delete;

  // Counts every ordered pair of the list; fewer than two ids change nothing.
  void record_co_access(std::span<const u128> ids);

  // The companions of `id` worth prefetching: those counted at least co_access_threshold
  // times with it, most counted first (ties in no fixed order), cut to prefetch_limit, then
  // without those `cached` reports (which still take their place in the limit). Never waits:
  // while a recording holds the lock it answers none (and counts a skipped prefetch), so that
  // the single reads that ask it do not queue behind the recordings of long searches.
  std::vector<u128> prefetch_candidates(u128 id, const std::function<bool(u128)>& cached) const;
  // Prefetch queries answered with none because a recording held the lock.
  uint64_t skipped_prefetches() const { return skipped_.load(std::memory_order_relaxed); }

  // One node was loaded into the node cache by a prefetch.
  void count_prefetched() { prefetched_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t prefetched() const { return prefetched_.load(std::memory_order_relaxed); }

  // The count of first->later, nothing when the pair is not tracked.
  std::optional<uint32_t> pair_count(u128 first, u128 later) const;
  uint64_t tracked_pairs() const;
  bool saturated() const;
  uint64_t counted_calls() const { return calls_.load(std::memory_order_relaxed); }
  uint64_t prefetch_limit() const { return prefetch_limit_; }
  uint64_t pair_limit() const { return pair_limit_; }
  uint32_t co_access_threshold() const { return co_access_threshold_; }

 private:
  struct CompanionSlot {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint32_t count = 0;  // 0: empty (a tracked pair counts at least 1)
  };

  // The companions of one id with their counts: open addressing with linear probing, at most
  // half full. Flat rather than a map of nodes, so that a halving rewrites arrays instead of
  // freeing a node for each pair it drops: the halving runs on a reader's thread under mu_
  // exclusive, and at the pair limit those frees made it a stall of 100-200 ms for every
  // reader. Each table is keyed apart (derived from key_), so that ids chosen by a caller
  // cannot be aimed at one run of slots.
  class Companions {
   public:
    explicit Companions(KeyedU128Hash hash) : hash_(hash) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for n companions without growing.
    void reserve(size_t n);
    // The count of `id`, or nullptr when it is not a companion.
    const uint32_t* find(u128 id) const;
    // Counts `id` once more (saturating); when it is not a companion yet, makes it one with a
    // count of 1 if `admit`. True when it was made one.
    bool add(u128 id, bool admit);
    // Halves every count and drops the companions that fall to 0; `scratch` is working space.
    void halve(std::vector<CompanionSlot>& scratch);
    template <class F>
    void for_each(F&& f) const {
      for (const CompanionSlot& s : slots_)
        if (s.count != 0) f(make_u128(s.hi, s.lo), s.count);
    }

   private:
    static constexpr size_t kAbsent = SIZE_MAX;
    size_t locate(u128 id) const;  // the slot of `id`, or kAbsent
    size_t home(uint64_t lo, uint64_t hi) const { return hash_(make_u128(hi, lo)) & (slots_.size() - 1); }
    void place(const CompanionSlot& s);  // s is not present and there is room
    void rehash(size_t capacity);

    KeyedU128Hash hash_;
    std::vector<CompanionSlot> slots_;  // power-of-two size, or empty
    size_t size_ = 0;
  };

  void decay();                         // needs mu_ exclusive
  Companions& companions_of(u128 id);   // needs mu_ exclusive; creates the entry
  void record_all(std::span<const u128> ids);        // needs mu_ exclusive
  void strengthen_known(std::span<const u128> ids);  // needs mu_ exclusive

  const uint64_t prefetch_limit_;
  const uint64_t pair_limit_;
  const uint32_t co_access_threshold_;
  const KeyedU128Hash key_;  // random per warmer

  mutable std::shared_mutex mu_;
  std::unordered_map<u128, Companions, KeyedU128Hash> pairs_;  // guarded by mu_
  std::vector<CompanionSlot> scratch_;                         // guarded by mu_: the halving's
  uint64_t maps_made_ = 0;                                      // guarded by mu_
  uint64_t tracked_ = 0;                                        // guarded by mu_
  bool saturated_ = false;                                      // guarded by mu_
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> prefetched_{0};
  mutable std::atomic<uint64_t> skipped_{0};
};

}  // namespace quelm

// CacheLayer: the engine's in-memory caches, each behind its own reader-writer lock and none
// persisted: the node cache (Hot nodes, written by inserts and reads, shrunk by eviction), the
// text index's term and namespace statistics (filled and kept bounded by the text index of the
// database layer), the cardinality counts (rebuilt at open) and the co-access statistics.
//
// Lock order: the members are independent; no code holds two of their locks at once, except
// the prefetch of a node read, which takes the node cache's lock before the co-access
// statistics' (both shared). The
// engine's insert lock, when held, is taken before any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/id128.h"
#include "model/node.h"
#include "storage/engine/cache_warmer.h"
#include "storage/engine/cardinality_counts.h"

namespace quelm {

// A value and the reader-writer lock that guards it. Readers hold `mu` shared, writers
// exclusive, for every access to `value`.
template <class T>
struct RwGuarded {
  mutable std::shared_mutex mu;
  T value;  // guarded by mu
};

// (namespace, token): the key of the term-statistics cache.
struct TermStatsKey {
  std::string ns;
  std::string token;
  friend bool operator==(const TermStatsKey&, const TermStatsKey&) = default;
};
struct TermStatsKeyHash {
  size_t operator()(const TermStatsKey& k) const {
    const size_t a = std::hash<std::string>{}(k.ns);
    return a ^ (std::hash<std::string>{}(k.token) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// A namespace's text statistics: its records and the sum of their document lengths.
struct NamespaceTextStats {
  uint64_t doc_count = 0;
  uint64_t total_doc_len = 0;
  friend bool operator==(const NamespaceTextStats&, const NamespaceTextStats&) = default;
};

using NodeCacheMap = std::unordered_map<u128, UnifiedNode, KeyedU128Hash>;
// (namespace, token) to the token's document frequency.
using TermStatsCache = std::unordered_map<TermStatsKey, uint64_t, TermStatsKeyHash>;
using NamespaceStatsCache = std::unordered_map<std::string, NamespaceTextStats>;

struct CacheLayer {
  RwGuarded<NodeCacheMap> nodes;
  RwGuarded<TermStatsCache> term_stats;
  RwGuarded<NamespaceStatsCache> namespace_stats;
  RwGuarded<CardinalityCounts> cardinality;
  CacheWarmer warmer;  // guards itself
};

}  // namespace quelm

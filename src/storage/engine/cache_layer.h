// CacheLayer: the engine's in-memory caches, each behind its own reader-writer lock and none
// persisted: the node cache (Hot nodes, written by inserts and reads, shrunk by eviction), the
// text index's term, namespace and document-length statistics (filled and kept bounded by the text index of the
// database layer), the cardinality counts (rebuilt at open) and the co-access statistics.
//
// Beside the caches sits the derived-index writer lock, which serialises the writers of the
// derived indexes (the write path's statistics read-compute-write and the rebuilds).
//
// The engine keeps the layer to its own files; the libraries above reach the text statistics
// caches, the cardinality counts (read only), the co-access statistics (to report reads) and
// the writer lock through the engine's ports (storage_engine.h), never the layer itself.
//
// Lock order: the members are independent; no code holds two of their locks at once, except
// the prefetch of a node read, which takes the node cache's lock before the co-access
// statistics' (both shared). The engine's insert lock, when held, is taken before any of
// them. The derived-index writer lock is taken before the two statistics caches' locks and
// never while the insert lock or any cache lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/id128.h"
#include "base/id_index.h"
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

// A text-statistics cache: its map, the lock that guards it and a generation. Every change
// made by a writer of the statistics (an update after a committed batch, a rebuild's clear)
// bumps the generation under the exclusive lock. A loader notes the generation when it misses,
// reads the backend without the lock, and inserts what it read only when the generation is
// still the one it noted, so a value older than a writer's refresh is never cached.
template <class Map>
struct StatsCache {
  mutable std::shared_mutex mu;
  Map value;                // guarded by mu
  uint64_t generation = 0;  // guarded by mu
};

using NodeCacheMap = std::unordered_map<u128, UnifiedNode, KeyedU128Hash>;

// The node cache: its map, the lock that guards it and a generation. A writer of stored nodes
// bumps the generation under the exclusive lock when it replaces or drops their entries, after
// its writes to storage. A prefetch notes the generation before it reads nodes from storage and
// caches what it read only when the generation is still the one it noted, so that a node read
// before a write is never cached after that write dropped or replaced it.
struct NodeCache {
  mutable std::shared_mutex mu;
  NodeCacheMap value;       // guarded by mu
  uint64_t generation = 0;  // guarded by mu
};
// (namespace, token) to the token's document frequency.
using TermStatsCache = std::unordered_map<TermStatsKey, uint64_t, TermStatsKeyHash>;
using NamespaceStatsCache = std::unordered_map<std::string, NamespaceTextStats>;

// Document lengths by record, for BM25: a dense number per node id and the length at that
// number (kUnknown where none is known: never cached, or dropped by a writer). A flat table
// rather than a map of nodes, as a search looks up one length per posting. Numbers are never
// freed; past a limit the whole cache starts again empty. Same generation rule as StatsCache.
struct DocLenCache {
  static constexpr uint32_t kUnknown = UINT32_MAX;
  mutable std::shared_mutex mu;
  IdIndex ids;                 // guarded by mu
  std::vector<uint32_t> lens;  // guarded by mu; indexed by the number ids gives
  uint64_t generation = 0;     // guarded by mu
  // Per namespace, the lengths searches read one at a time since its last whole scan (or
  // since the cache was emptied): what decides when a scan pays.
  std::unordered_map<std::string, uint64_t> single_reads;  // guarded by mu
};

// One term's postings in one namespace as a search scores them, in record-key order: each
// record's node id, term count, document length and key. Immutable once cached; a search holds
// its own reference while it scores, so a writer may drop it meanwhile.
struct CachedPostings {
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> tfs;
  std::vector<uint32_t> doc_lens;
  std::string keys;                // the record keys, one after another
  std::vector<size_t> key_ends;  // where each record key ends in `keys`
  size_t size() const { return node_ids.size(); }
  std::string_view key(size_t i) const {
    const size_t begin = i == 0 ? 0 : key_ends[i - 1];
    return std::string_view(keys).substr(begin, key_ends[i] - begin);
  }
};
using PostingsCacheMap = std::unordered_map<TermStatsKey, std::shared_ptr<const CachedPostings>, TermStatsKeyHash>;
// The postings cache: bounded by the postings it holds. Same generation rule as StatsCache.
struct PostingsCache {
  mutable std::shared_mutex mu;
  PostingsCacheMap value;   // guarded by mu
  uint64_t postings = 0;    // guarded by mu; the sum of the entries' sizes
  uint64_t generation = 0;  // guarded by mu
};

// The text index's statistics caches, which the engine keeps for the database layer (filled,
// bounded and cleared there; the engine itself never reads them).
struct TextStatsCaches {
  StatsCache<TermStatsCache> term_stats;
  StatsCache<NamespaceStatsCache> namespace_stats;
  DocLenCache doc_lens;
  PostingsCache postings;
};

struct CacheLayer {
  NodeCache nodes;
  TextStatsCaches text_stats;
  RwGuarded<CardinalityCounts> cardinality;
  CacheWarmer warmer;  // guards itself
  // The derived-index writer lock: held by the write path of the derived indexes from its
  // statistics reads to its last state adjustment, and by each rebuild from its first scan to
  // its state write, so that no statistics update is lost and no rebuild puts back a record
  // deleted beside it. Never taken under the insert lock; waits have no time limit.
  std::mutex derived_index_writer;
};

}  // namespace quelm

// The text index's statistics as BM25 and the write path read them: the loaders of document,
// term and namespace statistics (the last two through the engine's statistics caches), the
// cache of document lengths a search fills as it reads them, the upkeep of those caches by the
// writers, the parsers of statistics keys, and the checked
// conversion of counts recomputed in signed arithmetic.
//
// Thread-safety: every function may run on any thread. A loader looks up under its cache's
// shared lock, reads the backend with no lock held, and inserts under the exclusive lock only
// when the cache's generation is the one it noted before the read (storage/engine/
// cache_layer.h), so a value older than a writer's refresh is never cached. The writers'
// functions (note_*, forget_doc_lens, clear_text_stats_caches) bump the generation; they are
// called under the engine's derived-index writer lock, after the batch they reflect commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "db/text_index_keys.h"
#include "storage/engine/cache_layer.h"

namespace quelm {

class StorageEngine;

// Past these sizes a cache drops half of its entries in one pass (after a writer's insert;
// the loaders insert without checking).
inline constexpr size_t kTermStatsCacheLimit = 100000;
inline constexpr size_t kNamespaceStatsCacheLimit = 1000;
// Past this many records the document-length cache is emptied (about 56 bytes a record).
inline constexpr size_t kDocLenCacheLimit = size_t{1} << 22;
// The most postings the postings cache holds (about 40 bytes each); past it, entries are
// dropped until it holds half.
inline constexpr size_t kPostingsCacheLimit = size_t{1} << 21;

// ---- Loaders ----
// None when the key is absent (nothing is cached then). A backend error is returned
// unchanged; a value that does not decode is Error::Serialization wrapping the decoder's
// whole error text (so the text holds "Serialization error: " twice).
Result<std::optional<TextDocStats>> load_text_doc_stats(const StorageEngine& engine, std::string_view namespace_,
                                                        std::string_view key);
// The token's df.
Result<std::optional<uint64_t>> load_text_term_stats(const StorageEngine& engine, std::string_view namespace_,
                                                     std::string_view token);
Result<std::optional<TextNamespaceStats>> load_text_namespace_stats(const StorageEngine& engine,
                                                                    std::string_view namespace_);

// ---- Cache upkeep by the writers ----
// After a batch that put (a value) or deleted (none) the statistics key has committed.
void note_term_stats(TextStatsCaches& cache, std::string_view namespace_, std::string_view token,
                     std::optional<uint64_t> df);
void note_namespace_stats(TextStatsCaches& cache, std::string_view namespace_,
                          std::optional<TextNamespaceStats> stats);
// After a batch that put or deleted these records' document statistics has committed: their
// cached lengths are dropped, under one exclusive lock. Dropped rather than set, so that the
// next search reads each from its statistics key and checks it against the posting's record.
void forget_doc_lens(TextStatsCaches& cache, std::span<const NodeId> node_ids);
// After a batch that put or deleted postings of these (namespace, token) pairs has committed
// (the map's keys; a change of a record's length rewrites all of its postings' pairs).
void forget_postings(TextStatsCaches& cache, const std::map<std::pair<std::string, std::string>, int64_t>& terms);
// Empties every cache; a rebuild calls it once its batch has committed.
void clear_text_stats_caches(TextStatsCaches& cache);

// ---- Document lengths for a search ----
// The cached length of each of `ids` into `out` (same size), DocLenCache::kUnknown where the
// cache holds none, under one shared lock; returns the cache's generation for cache_doc_lens.
// The lengths are those of the records' document-statistics keys, which the caller need not read.
uint64_t cached_doc_lens(const TextStatsCaches& cache, std::span<const NodeId> ids, std::span<uint32_t> out);
// A record's length as read from its document-statistics key (whose node id matched).
struct DocLenRead {
  NodeId node_id = 0;
  uint32_t doc_len = 0;
};
// The cached postings of (namespace, token), or none; `generation` is set for cache_postings.
std::shared_ptr<const CachedPostings> cached_postings(const TextStatsCaches& cache, std::string_view namespace_,
                                                      std::string_view token, uint64_t& generation);
// Caches postings the caller read from the store, unless a writer changed the cache since
// `generation` was set.
void cache_postings(TextStatsCaches& cache, uint64_t generation, std::string_view namespace_, std::string_view token,
                    std::shared_ptr<const CachedPostings> postings);
// Caches lengths the caller read, unless a writer changed the cache since `generation` was
// returned (the read may predate its batch).
void cache_doc_lens(TextStatsCaches& cache, uint64_t generation, std::span<const DocLenRead> loaded);
// Counts `misses` lengths a search read one at a time from the namespace's
// statistics keys and tells whether to read all of the namespace's lengths now, in
// one scan (load_namespace_doc_lens): once the reads one at a time since the last scan
// reach 1/kDocLenScanShare of the namespace's `doc_count` records, so that a namespace is
// never read more than about (1 + 1/kDocLenScanShare) times over. Never for a namespace the
// cache could not hold.
inline constexpr uint64_t kDocLenScanShare = 8;
bool doc_lens_worth_a_scan(TextStatsCaches& cache, std::string_view namespace_, uint64_t misses, uint64_t doc_count);
// Reads every document length of the namespace in one prefix scan of its document statistics
// and caches them (unless a writer changed the cache meanwhile). A value that does not decode
// is the loaders' Serialization error; nothing is cached then.
Status load_namespace_doc_lens(const StorageEngine& engine, std::string_view namespace_);

// ---- Keys ----
// (namespace, token) of a term-statistics key: the namespace runs from byte 20 to the next
// zero byte (none without one), the token is the rest (possibly empty). A namespace or token
// that is not UTF-8 gives none with a warning.
std::optional<TermStatsKey> parse_term_stats_key(std::string_view key);
// The namespace of a namespace-statistics key: every byte after byte 18 (possibly none). Not
// UTF-8: none with a warning.
std::optional<std::string> parse_namespace_stats_key(std::string_view key);

// ---- Checked counts ----
// A count recomputed in signed 128-bit arithmetic, as a 64-bit count. Validation on "stats":
// "text index {label} would go negative" below 0, "text index {label} exceeds supported
// range" above 2^64 - 1.
Result<uint64_t> checked_stats_value(__int128 value, std::string_view label);

}  // namespace quelm

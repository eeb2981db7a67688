// The text index's statistics as BM25 and the write path read them: the loaders of document,
// term and namespace statistics (the last two through the engine's statistics caches), the
// upkeep of those caches by the writers, the parsers of statistics keys, and the checked
// conversion of counts recomputed in signed arithmetic.
//
// Thread-safety: every function may run on any thread. A loader looks up under its cache's
// shared lock, reads the backend with no lock held, and inserts under the exclusive lock only
// when the cache's generation is the one it noted before the read (storage/engine/
// cache_layer.h), so a value older than a writer's refresh is never cached. The writers'
// functions (note_*, clear_text_stats_caches) bump the generation; they are called under the
// engine's derived-index writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/text_index_keys.h"
#include "storage/engine/cache_layer.h"

namespace quelm {

class StorageEngine;

// Past these sizes a cache drops half of its entries in one pass (after a writer's insert;
// the loaders insert without checking).
inline constexpr size_t kTermStatsCacheLimit = 100000;
inline constexpr size_t kNamespaceStatsCacheLimit = 1000;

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
// Empties both caches; a rebuild calls it once its batch has committed.
void clear_text_stats_caches(TextStatsCaches& cache);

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

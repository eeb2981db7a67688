/*
 * Answers statistics lookups for the text index and keeps the in-memory caches in step with the
 * store. A reader looks in a cache, notes its generation, reads the store unlocked and offers the
 * result back; the insert is dropped if the generation moved. Writers move it under the exclusive
 * lock as they replace or forget entries, which is what keeps a read that overlapped a write out
 * of the cache. Document lengths have a second route: misses are counted per namespace until one
 * scan of the whole namespace pays off. The key parsers and the count check at the end touch no
 * cache.
 */
#include "db/text_stats.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "db/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

namespace {

// A statistics value that does not decode, wrapped once more as the loaders report it.
Error wrapped_decode_error(const Error& decode_failure) {
  return Error::serialization(make_dyn_error("Error", decode_failure.message()));
}

// Looks `key` up in the cache; on a miss reads and decodes it, and caches what it read unless
// a writer changed the cache meanwhile.
template <class Map, class Key, class Read>
auto load_through_cache(StatsCache<Map>& cache, Key key, Read read)
    -> Result<std::optional<typename Map::mapped_type>> {
  uint64_t seen = 0;
  {
    std::shared_lock lock(cache.mu);
    if (const auto it = cache.value.find(key); it != cache.value.end()) return it->second;
    // The generation has to be noted before read() runs. Noted afterwards, it would already
    // include a write that landed during the read, and the outdated value would pass the
    // comparison below.
    seen = cache.generation;
  }
  // No lock is held here, so several threads that miss the same key may each read the store. That
  // costs repeated reads but does not block writers.
  std::optional<typename Map::mapped_type> value = QUELM_TRY(read());
  if (value) {
    std::unique_lock lock(cache.mu);
    // Noted at 7 and now 8 means a writer came between: the value still goes back to the caller
    // but is not cached.
    if (cache.generation == seen) cache.value.insert_or_assign(std::move(key), *value);
  }
  return value;
}

// Inserts or removes an entry as a writer does: bumps the generation and, past the limit,
// drops the first half of the entries in the map's own order.
template <class Map, class Key>
void note_in_cache(StatsCache<Map>& cache, Key key, std::optional<typename Map::mapped_type> value, size_t limit) {
  std::unique_lock lock(cache.mu);
  // Removals bump it too; otherwise a reader that fetched the value before the delete could put it
  // back afterwards.
  ++cache.generation;
  if (!value) {
    cache.value.erase(key);
    return;
  }
  cache.value.insert_or_assign(std::move(key), *value);
  // With a limit of 1000, the 1001st entry makes drop 500 and leaves 501. The entry just inserted
  // may be among those dropped, which only means that its next lookup reads the store.
  if (cache.value.size() <= limit) return;
  size_t drop = cache.value.size() / 2;
  // erase returns the following iterator, so the loop goes on without touching the erased one;
  // drop is at most half the size, so it cannot run past the end.
  for (auto it = cache.value.begin(); drop > 0; --drop) it = cache.value.erase(it);
}

}  // namespace

// Reads the store on every call, without a cache; searches that need only lengths use
// cached_doc_lens instead.
Result<std::optional<TextDocStats>> load_text_doc_stats(const StorageEngine& engine, std::string_view namespace_,
                                                        std::string_view key) {
  const std::optional<std::string> bytes =
      QUELM_TRY(engine.partitions().get(BackendPartition::TextIndex, doc_stats_key(namespace_, key)));
  if (!bytes) return std::nullopt;
  Result<TextDocStats> stats = decode_doc_stats(*bytes);
  if (!stats) return fail(wrapped_decode_error(stats.error()));
  return *stats;
}

Result<std::optional<uint64_t>> load_text_term_stats(const StorageEngine& engine, std::string_view namespace_,
                                                     std::string_view token) {
  // The cache key owns copies of both strings, while the callback borrows the caller's views. That
  // is enough because the callback runs before load_through_cache returns.
  return load_through_cache(engine.text_stats_caches().term_stats,
                            TermStatsKey{std::string(namespace_), std::string(token)},
                            [&]() -> Result<std::optional<uint64_t>> {
                              const std::optional<std::string> bytes = QUELM_TRY(engine.partitions().get(
                                  BackendPartition::TextIndex, term_stats_key(namespace_, token)));
                              if (!bytes) return std::nullopt;
                              Result<TextTermStats> stats = decode_term_stats(*bytes);
                              if (!stats) return fail(wrapped_decode_error(stats.error()));
                              return stats->df;
                            });
}

Result<std::optional<TextNamespaceStats>> load_text_namespace_stats(const StorageEngine& engine,
                                                                    std::string_view namespace_) {
  // The cache has its own value type, so the two counts are copied into it on a miss and back out
  // into TextNamespaceStats below, on hits as well.
  Result<std::optional<NamespaceTextStats>> loaded = load_through_cache(
      engine.text_stats_caches().namespace_stats, std::string(namespace_),
      [&]() -> Result<std::optional<NamespaceTextStats>> {
        const std::optional<std::string> bytes =
            QUELM_TRY(engine.partitions().get(BackendPartition::TextIndex, namespace_stats_key(namespace_)));
        if (!bytes) return std::nullopt;
        Result<TextNamespaceStats> stats = decode_namespace_stats(*bytes);
        if (!stats) return fail(wrapped_decode_error(stats.error()));
        return NamespaceTextStats{stats->doc_count, stats->total_doc_len};
      });
  if (!loaded) return fail(std::move(loaded.error()));
  // The outer Result has succeeded by now; this tests the optional inside it, so an absent key is
  // told apart from an error.
  if (!*loaded) return std::nullopt;
  return TextNamespaceStats{(*loaded)->doc_count, (*loaded)->total_doc_len};
}

void note_term_stats(TextStatsCaches& cache, std::string_view namespace_, std::string_view token,
                     std::optional<uint64_t> df) {
  note_in_cache(cache.term_stats, TermStatsKey{std::string(namespace_), std::string(token)}, df,
                kTermStatsCacheLimit);
}

void note_namespace_stats(TextStatsCaches& cache, std::string_view namespace_,
                          std::optional<TextNamespaceStats> stats) {
  // Stays empty when the key was deleted, which note_in_cache turns into an erase.
  std::optional<NamespaceTextStats> value;
  if (stats) value = NamespaceTextStats{stats->doc_count, stats->total_doc_len};
  note_in_cache(cache.namespace_stats, std::string(namespace_), value, kNamespaceStatsCacheLimit);
}

namespace {

// The caller holds the exclusive lock.
void empty_doc_lens(DocLenCache& c) {
  // ids gives each record a number and lens is indexed by that number, so the two must be emptied
  // together. The miss counts restart as well, because the lengths they led to are gone. The
  // generation is left alone: a caller that changes stored data must bump it itself.
  c.ids = IdIndex();
  c.lens.clear();
  c.single_reads.clear();
}

// The caller holds the exclusive lock and has checked the generation.
void insert_doc_lens(DocLenCache& c, std::span<const DocLenRead> loaded) {
  for (const DocLenRead& r : loaded) {
    if (r.doc_len == DocLenCache::kUnknown) continue;  // not representable; read each time
    // Tested before the insert, so at 4194304 ids the next record empties the cache even if its id
    // is already present, and lengths added earlier in this same loop go too.
    if (c.ids.size() >= kDocLenCacheLimit) empty_doc_lens(c);
    const auto [number, fresh] = c.ids.insert(r.node_id);
    // A new id gets its slot here, which keeps lens as long as ids. This relies on IdIndex
    // numbering new ids consecutively from 0.
    if (fresh) c.lens.push_back(DocLenCache::kUnknown);
    c.lens[number] = r.doc_len;
  }
}

}  // namespace

void forget_doc_lens(TextStatsCaches& cache, std::span<const NodeId> node_ids) {
  if (node_ids.empty()) return;
  DocLenCache& c = cache.doc_lens;
  std::unique_lock lock(c.mu);
  // Needed even if none of the ids is cached: a search may have read an old length and not yet
  // offered it.
  ++c.generation;
  for (const NodeId id : node_ids) {
    // The id keeps its number and only the slot is reset, so lens stays aligned and a later insert
    // fills the same slot.
    if (const uint32_t number = c.ids.find(id); number != IdIndex::kAbsent) c.lens[number] = DocLenCache::kUnknown;
  }
}

uint64_t cached_doc_lens(const TextStatsCaches& cache, std::span<const NodeId> ids, std::span<uint32_t> out) {
  const DocLenCache& c = cache.doc_lens;
  std::shared_lock lock(c.mu);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t number = c.ids.find(ids[i]);
    // An id that was never cached and one whose length was forgotten look the same to the caller:
    // both must be read from the store.
    out[i] = number == IdIndex::kAbsent ? DocLenCache::kUnknown : c.lens[number];
  }
  // Returned while the lock is still held, so it belongs to exactly the lengths copied above.
  return c.generation;
}

void cache_doc_lens(TextStatsCaches& cache, uint64_t generation, std::span<const DocLenRead> loaded) {
  if (loaded.empty()) return;
  DocLenCache& c = cache.doc_lens;
  std::unique_lock lock(c.mu);
  // The whole batch is dropped, since the generation does not tell which records a writer touched.
  if (c.generation != generation) return;
  insert_doc_lens(c, loaded);
}

bool doc_lens_worth_a_scan(TextStatsCaches& cache, std::string_view namespace_, uint64_t misses, uint64_t doc_count) {
  // Namespaces above 2097152 records, half the limit, are not scanned, as their lengths could take
  // over most of the cache.
  if (misses == 0 || doc_count > kDocLenCacheLimit / 2) return false;
  DocLenCache& c = cache.doc_lens;
  std::unique_lock lock(c.mu);
  // Keeps an existing count and starts a new one at 0. It changes the map, hence the exclusive
  // lock.
  uint64_t& reads = c.single_reads.try_emplace(std::string(namespace_), 0).first->second;
  reads += misses;
  // With 800 records, 99 misses give 792 and no scan; the 100th gives 800 and a scan. The answer
  // then stays yes until load_namespace_doc_lens erases the count, so a scan that fails is asked
  // for again.
  return reads * kDocLenScanShare >= doc_count;
}

Status load_namespace_doc_lens(const StorageEngine& engine, std::string_view namespace_) {
  DocLenCache& c = engine.text_stats_caches().doc_lens;
  uint64_t generation = 0;
  {
    std::shared_lock lock(c.mu);
    // Noted before the scan starts, so a write at any moment during it voids the result.
    generation = c.generation;
  }
  const std::string prefix = doc_stats_key(namespace_, "");
  std::unique_ptr<KeyValueIterator> it =
      QUELM_TRY(engine.partitions().scan_prefix_iter(BackendPartition::TextIndex, prefix));
  // Collected without the lock, so searches and writers go on during a long scan; the cache is
  // filled in one step at the end.
  std::vector<DocLenRead> loaded;
  while (std::optional<Result<KeyValue>> item = it->next()) {
    if (!*item) return fail(std::move(*item).error());
    Result<TextDocStats> stats = decode_doc_stats((**item).second);
    if (!stats) return fail(wrapped_decode_error(stats.error()));
    loaded.push_back(DocLenRead{stats->node_id, stats->doc_len});
  }
  std::unique_lock lock(c.mu);
  // Erased before the generation is compared, so a discarded scan also restarts the count. Under
  // steady writes this keeps each search from starting another full scan.
  c.single_reads.erase(std::string(namespace_));
  // Success does not promise that the lengths are cached; a caller has to cope with kUnknown
  // afterwards.
  if (c.generation != generation) return {};
  insert_doc_lens(c, loaded);
  return {};
}

void forget_postings(TextStatsCaches& cache, const std::map<std::pair<std::string, std::string>, int64_t>& terms) {
  if (terms.empty()) return;
  PostingsCache& c = cache.postings;
  std::unique_lock lock(c.mu);
  // Comes before the empty-cache return, because a reader may hold old postings it has yet to
  // offer.
  ++c.generation;
  if (c.value.empty()) return;
  TermStatsKey key;
  for (const auto& [term, delta] : terms) {
    key.ns = term.first;
    key.token = term.second;
    if (const auto it = c.value.find(key); it != c.value.end()) {
      // c.postings is the sum of the sizes of all cached lists, so each erase must subtract first,
      // while the iterator is still valid.
      c.postings -= it->second->size();
      c.value.erase(it);
    }
  }
}

std::shared_ptr<const CachedPostings> cached_postings(const TextStatsCaches& cache, std::string_view namespace_,
                                                      std::string_view token, uint64_t& generation) {
  const TermStatsKey key{std::string(namespace_), std::string(token)};
  const PostingsCache& c = cache.postings;
  std::shared_lock lock(c.mu);
  // Set on a hit as well as on a miss, under the same lock as the lookup.
  generation = c.generation;
  const auto it = c.value.find(key);
  // The caller shares ownership, so a list it is reading stays alive when a writer erases the
  // entry.
  return it == c.value.end() ? nullptr : it->second;
}

void cache_postings(TextStatsCaches& cache, uint64_t generation, std::string_view namespace_, std::string_view token,
                    std::shared_ptr<const CachedPostings> postings) {
  // A list above 1048576 postings is not cached. Together with the eviction below this keeps the
  // total within the limit: at most half remains, and at most half is added.
  if (postings->size() > kPostingsCacheLimit / 2) return;
  TermStatsKey key{std::string(namespace_), std::string(token)};
  PostingsCache& c = cache.postings;
  std::unique_lock lock(c.mu);
  // Two readers can miss the same token and both offer it. Without the contains test the second
  // would add its size to the sum while emplace inserted nothing.
  if (c.generation != generation || c.value.contains(key)) return;
  if (c.postings + postings->size() > kPostingsCacheLimit) {
    for (auto it = c.value.begin(); it != c.value.end() && c.postings > kPostingsCacheLimit / 2;) {
      c.postings -= it->second->size();
      it = c.value.erase(it);
    }
  }
  // The size must be read before the pointer is moved away on the next line.
  c.postings += postings->size();
  c.value.emplace(std::move(key), std::move(postings));
}

// Each cache is locked on its own and released before the next, so no two locks are held together.
// A concurrent reader may therefore find one cache emptied and another still full.
void clear_text_stats_caches(TextStatsCaches& cache) {
  {
    std::unique_lock lock(cache.postings.mu);
    ++cache.postings.generation;
    cache.postings.value.clear();
    cache.postings.postings = 0;
  }
  {
    std::unique_lock lock(cache.doc_lens.mu);
    ++cache.doc_lens.generation;
    empty_doc_lens(cache.doc_lens);
  }
  {
    std::unique_lock lock(cache.term_stats.mu);
    ++cache.term_stats.generation;
    cache.term_stats.value.clear();
  }
  std::unique_lock lock(cache.namespace_stats.mu);
  ++cache.namespace_stats.generation;
  cache.namespace_stats.value.clear();
}

std::optional<TermStatsKey> parse_term_stats_key(std::string_view key) {
  if (text_key_kind(key) != TextKeyKind::TermStats) return std::nullopt;
  // Relies on text_key_kind having accepted the key: substr throws if the key is shorter than the
  // offset.
  const std::string_view rest = key.substr(kTextStatsPrefix.size() + 5);
  // The first zero byte ends the namespace, so "docs\0fox" gives "docs" and "fox". Zero bytes
  // after it belong to the token.
  const size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  const std::string_view namespace_ = rest.substr(0, zero);
  const std::string_view token = rest.substr(zero + 1);
  if (!is_valid_utf8(namespace_)) {
    log_warn(kTextStatsTarget, "Invalid UTF-8 namespace in term stats key");
    return std::nullopt;
  }
  if (!is_valid_utf8(token)) {
    log_warn(kTextStatsTarget, "Invalid UTF-8 token in term stats key");
    return std::nullopt;
  }
  return TermStatsKey{std::string(namespace_), std::string(token)};
}

std::optional<std::string> parse_namespace_stats_key(std::string_view key) {
  if (text_key_kind(key) != TextKeyKind::NamespaceStats) return std::nullopt;
  // There is no separator to look for here. A key that ends at the offset gives an empty string,
  // which is a result and not none.
  const std::string_view namespace_ = key.substr(kTextStatsPrefix.size() + 3);
  if (!is_valid_utf8(namespace_)) {
    log_warn(kTextStatsTarget, "Invalid UTF-8 in namespace stats key");
    return std::nullopt;
  }
  return std::string(namespace_);
}

// Signed 128-bit input lets a caller subtract first and check afterwards: 3 - 5 arrives as -2 and
// is refused, where unsigned 64-bit arithmetic would have wrapped to a huge count.
Result<uint64_t> checked_stats_value(__int128 value, std::string_view label) {
  if (value < 0) return fail(Error::validation("stats", fmt::format("text index {} would go negative", label)));
  if (value > __int128(UINT64_MAX)) {
    return fail(Error::validation("stats", fmt::format("text index {} exceeds supported range", label)));
  }
  return uint64_t(value);
}

}  // namespace quelm

#include "db/text_stats.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/memory_engine.h"

namespace quelm::text_stats_test {
namespace {

using namespace std::string_literals;
using testing::FailingBackend;
using testing::open_memory_engine;

const std::string kPrefix(kTextStatsPrefix);

size_t term_cache_size(const StorageEngine& engine) {
  std::shared_lock lock(engine.text_stats_caches().term_stats.mu);
  return engine.text_stats_caches().term_stats.value.size();
}
std::optional<uint64_t> cached_df(const StorageEngine& engine, std::string ns, std::string token) {
  std::shared_lock lock(engine.text_stats_caches().term_stats.mu);
  const auto it = engine.text_stats_caches().term_stats.value.find({std::move(ns), std::move(token)});
  if (it == engine.text_stats_caches().term_stats.value.end()) return std::nullopt;
  return it->second;
}

TEST(TextStatsTest, ParseTermStatsKey) {
  ScopedLogCapture log;
  const struct {
    std::string key;
    std::optional<TermStatsKey> parsed;
  } cases[] = {
      {term_stats_key("agent/main", "cat"), TermStatsKey{"agent/main", "cat"}},
      {kPrefix + "term\0a\0"s, TermStatsKey{"a", ""}},  // the empty token
      {kPrefix + "term\0\0tok"s, TermStatsKey{"", "tok"}},
      {kPrefix + "term\0a"s, std::nullopt},  // no second zero byte
      {kPrefix + "term\0"s, std::nullopt},
      {kPrefix + "term"s, std::nullopt},
      {kPrefix + "terms\0a\0b"s, std::nullopt},
      {namespace_stats_key("a"), std::nullopt},
      {doc_stats_key("a", "k"), std::nullopt},
      {posting_key("a", "b", "c"), std::nullopt},
      {"\xFEquelm_text_v3\0term\0a\0b"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_term_stats_key(c.key), c.parsed) << c.key;
  EXPECT_TRUE(log.events().empty());

  EXPECT_EQ(parse_term_stats_key(kPrefix + "term\0a\xFF\0b"s), std::nullopt);
  EXPECT_EQ(log.find("Invalid UTF-8 namespace in term stats key").size(), 1u);
  EXPECT_EQ(parse_term_stats_key(kPrefix + "term\0a\0b\xC3"s), std::nullopt);
  EXPECT_EQ(log.find("Invalid UTF-8 token in term stats key").size(), 1u);
}

TEST(TextStatsTest, ParseNamespaceStatsKey) {
  ScopedLogCapture log;
  const struct {
    std::string key;
    std::optional<std::string> parsed;
  } cases[] = {
      {namespace_stats_key("agent/main"), "agent/main"},
      {kPrefix + "ns\0"s, ""},  // exactly the prefix, "ns" and 00: the empty namespace
      {kPrefix + "ns"s, std::nullopt},
      {kPrefix + "nsx\0a"s, std::nullopt},
      {term_stats_key("a", "b"), std::nullopt},
      {"ns\0a"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_namespace_stats_key(c.key), c.parsed) << c.key;
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(parse_namespace_stats_key(kPrefix + "ns\0\x80"s), std::nullopt);
  EXPECT_EQ(log.find("Invalid UTF-8 in namespace stats key").size(), 1u);
}

TEST(TextStatsTest, CheckedStatsValue) {
  const __int128 top = __int128(UINT64_MAX);
  EXPECT_EQ(checked_stats_value(0, "df").value(), 0u);
  EXPECT_EQ(checked_stats_value(top, "df").value(), UINT64_MAX);
  const struct {
    __int128 value;
    const char* label;
    const char* text;
  } failures[] = {
      {-1, "df", "Validation error on stats: text index df would go negative"},
      {-top, "total_doc_len", "Validation error on stats: text index total_doc_len would go negative"},
      {top + 1, "doc_count", "Validation error on stats: text index doc_count exceeds supported range"},
  };
  for (const auto& f : failures) {
    const auto checked = checked_stats_value(f.value, f.label);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), ErrorCode::Validation);
    EXPECT_EQ(checked.error().message(), f.text);
  }
}

TEST(TextStatsTest, LoadersReadCachePresentKeysOnly) {
  auto m = open_memory_engine();
  InMemoryBackend& store = m.backend->inner();
  // Absent: none, nothing cached, and the next ask reads the backend again.
  EXPECT_EQ(load_text_term_stats(*m, "ns", "cat").value(), std::nullopt);
  EXPECT_EQ(term_cache_size(*m), 0u);
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "cat"), term_stats_value(300)));
  EXPECT_EQ(load_text_term_stats(*m, "ns", "cat").value(), 300u);
  EXPECT_EQ(cached_df(*m, "ns", "cat"), 300u);
  // Served from the cache from now on: a change made behind the engine's back is not seen.
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "cat"), term_stats_value(1)));
  EXPECT_EQ(load_text_term_stats(*m, "ns", "cat").value(), 300u);

  EXPECT_EQ(load_text_namespace_stats(*m, "ns").value(), std::nullopt);
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, namespace_stats_key("ns"), namespace_stats_value(2, 9)));
  EXPECT_EQ(load_text_namespace_stats(*m, "ns").value(), (TextNamespaceStats{2, 9}));
  ASSERT_TRUE(store.del(BackendPartition::TextIndex, namespace_stats_key("ns")));
  EXPECT_EQ(load_text_namespace_stats(*m, "ns").value(), (TextNamespaceStats{2, 9}));

  // Document statistics are never cached.
  EXPECT_EQ(load_text_doc_stats(*m, "ns", "k").value(), std::nullopt);
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("ns", "k"), doc_stats_value(5, 3)));
  EXPECT_EQ(load_text_doc_stats(*m, "ns", "k").value(), (TextDocStats{5, 3}));
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("ns", "k"), doc_stats_value(5, 4)));
  EXPECT_EQ(load_text_doc_stats(*m, "ns", "k").value(), (TextDocStats{5, 4}));
}

TEST(TextStatsTest, LoaderErrors) {
  auto m = open_memory_engine();
  InMemoryBackend& store = m.backend->inner();
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "t"), ""));
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, namespace_stats_key("ns"), "\x05"));
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("ns", "k"), "\x80"));
  // The decoder's whole error, wrapped once more: the prefix appears twice.
  const auto term = load_text_term_stats(*m, "ns", "t");
  ASSERT_FALSE(term.has_value());
  EXPECT_EQ(term.error().code(), ErrorCode::Serialization);
  EXPECT_EQ(term.error().message(), "Serialization error: " + decode_term_stats("").error().message());
  EXPECT_TRUE(term.error().message().starts_with("Serialization error: Serialization error: text term stats decode error: "));
  EXPECT_EQ(load_text_namespace_stats(*m, "ns").error().message(),
            "Serialization error: " + decode_namespace_stats("\x05").error().message());
  EXPECT_EQ(load_text_doc_stats(*m, "ns", "k").error().message(),
            "Serialization error: " + decode_doc_stats("\x80").error().message());
  EXPECT_EQ(term_cache_size(*m), 0u);

  m.backend->fail(FailingBackend::Call::Get, Error::backend("disk gone"));
  EXPECT_EQ(load_text_term_stats(*m, "ns", "u").error().message(), Error::backend("disk gone").message());
  EXPECT_EQ(load_text_namespace_stats(*m, "x").error().message(), Error::backend("disk gone").message());
  EXPECT_EQ(load_text_doc_stats(*m, "ns", "k").error().message(), Error::backend("disk gone").message());
}

// A loader that read a value before a writer committed and refreshed the entry must not put its
// older value back into the cache.
TEST(TextStatsTest, LoaderDoesNotCacheAValueOlderThanAWritersRefresh) {
  auto m = open_memory_engine();
  InMemoryBackend& store = m.backend->inner();
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "t"), term_stats_value(3)));
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, namespace_stats_key("ns"), namespace_stats_value(3, 30)));
  m.backend->after_get = [&](BackendPartition, std::string_view) {
    m.backend->after_get = nullptr;
    ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "t"), term_stats_value(4)));
    note_term_stats(m->text_stats_caches(), "ns", "t", 4);
  };
  EXPECT_EQ(load_text_term_stats(*m, "ns", "t").value(), 3u);  // what it read
  EXPECT_EQ(cached_df(*m, "ns", "t"), 4u);
  EXPECT_EQ(load_text_term_stats(*m, "ns", "t").value(), 4u);

  m.backend->after_get = [&](BackendPartition, std::string_view) {
    m.backend->after_get = nullptr;
    ASSERT_TRUE(store.del(BackendPartition::TextIndex, namespace_stats_key("ns")));
    note_namespace_stats(m->text_stats_caches(), "ns", std::nullopt);
  };
  EXPECT_EQ(load_text_namespace_stats(*m, "ns").value(), (TextNamespaceStats{3, 30}));
  EXPECT_EQ(load_text_namespace_stats(*m, "ns").value(), std::nullopt);

  // A rebuild's clear counts as a change too.
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, term_stats_key("ns", "u"), term_stats_value(8)));
  m.backend->after_get = [&](BackendPartition, std::string_view) {
    m.backend->after_get = nullptr;
    clear_text_stats_caches(m->text_stats_caches());
  };
  EXPECT_EQ(load_text_term_stats(*m, "ns", "u").value(), 8u);
  EXPECT_EQ(term_cache_size(*m), 0u);
}

TEST(TextStatsTest, WritersKeepTheCachesBounded) {
  auto m = open_memory_engine();
  TextStatsCaches& cache = m->text_stats_caches();
  for (size_t i = 0; i < kTermStatsCacheLimit; ++i) note_term_stats(cache, "ns", std::to_string(i), i);
  EXPECT_EQ(term_cache_size(*m), 100000u);
  // The loaders insert without looking at the bound.
  ASSERT_TRUE(m.backend->inner().put(BackendPartition::TextIndex, term_stats_key("ns", "x"), term_stats_value(1)));
  EXPECT_EQ(load_text_term_stats(*m, "ns", "x").value(), 1u);
  EXPECT_EQ(term_cache_size(*m), 100001u);
  // A writer's insert past the bound drops half of the entries at once.
  note_term_stats(cache, "ns", "y", 2);
  EXPECT_EQ(term_cache_size(*m), 100002u - 50001u);
  // Removing never drops more.
  note_term_stats(cache, "ns", "y", std::nullopt);
  EXPECT_EQ(cached_df(*m, "ns", "y"), std::nullopt);

  for (size_t i = 0; i <= kNamespaceStatsCacheLimit; ++i) {
    note_namespace_stats(cache, "n" + std::to_string(i), TextNamespaceStats{1, 1});
  }
  std::shared_lock lock(cache.namespace_stats.mu);
  EXPECT_EQ(cache.namespace_stats.value.size(), 1001u - 500u);
}


// The document-length cache: lengths a search read are kept only when no writer changed the
// cache after the search looked; a writer's change and a rebuild's clear drop them.
TEST(TextStatsTest, DocLengthsReadBeforeAWritersChangeAreNotKept) {
  auto m = open_memory_engine();
  TextStatsCaches& cache = m->text_stats_caches();
  const std::vector<NodeId> ids = {7, 8};
  std::vector<uint32_t> lens(2);
  const auto lookup = [&] {
    cached_doc_lens(cache, ids, lens);
    return lens;
  };
  const std::vector<uint32_t> none = {DocLenCache::kUnknown, DocLenCache::kUnknown};

  uint64_t seen = cached_doc_lens(cache, ids, lens);
  EXPECT_EQ(lens, none);
  forget_doc_lens(cache, std::vector<NodeId>{9});  // any writer's change, even of another record
  cache_doc_lens(cache, seen, std::vector<DocLenRead>{{7, 3}});
  EXPECT_EQ(lookup(), none);

  seen = cached_doc_lens(cache, ids, lens);
  // A length too large for the cache's table is read each time.
  cache_doc_lens(cache, seen, std::vector<DocLenRead>{{7, 3}, {8, DocLenCache::kUnknown}});
  EXPECT_EQ(lookup(), (std::vector<uint32_t>{3, DocLenCache::kUnknown}));
  seen = cached_doc_lens(cache, ids, lens);
  cache_doc_lens(cache, seen, std::vector<DocLenRead>{{8, 0}});
  EXPECT_EQ(lookup(), (std::vector<uint32_t>{3, 0}));

  forget_doc_lens(cache, std::vector<NodeId>{8});
  EXPECT_EQ(lookup(), (std::vector<uint32_t>{3, DocLenCache::kUnknown}));
  seen = cached_doc_lens(cache, ids, lens);
  cache_doc_lens(cache, seen, std::vector<DocLenRead>{{8, 5}});
  EXPECT_EQ(lookup(), (std::vector<uint32_t>{3, 5}));

  seen = cached_doc_lens(cache, ids, lens);
  clear_text_stats_caches(cache);
  EXPECT_EQ(lookup(), none);
  cache_doc_lens(cache, seen, std::vector<DocLenRead>{{7, 3}});
  EXPECT_EQ(lookup(), none);
}

// A namespace's lengths are read in one scan once the lengths read one at a time reach an
// eighth of its records; the scan reads that namespace's document statistics only (not those
// of a namespace its name begins) and, when the cache could not hold it, never runs.
TEST(TextStatsTest, NamespaceScanFillsItsLengthsOnceSingleReadsReachAnEighth) {
  auto m = open_memory_engine();
  InMemoryBackend& store = m.backend->inner();
  TextStatsCaches& cache = m->text_stats_caches();
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("n1", "k" + std::to_string(i)),
                          doc_stats_value(NodeId{10 + i}, 4 + i)));
  }
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("n10", "k0"), doc_stats_value(NodeId{20}, 9)));
  // 80 records: 9 single reads are the first count to reach 10 = 80 / 8.
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "n1", 0, 80));
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "n1", 5, 80));
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "n10", 5, 80));  // counted per namespace
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "n1", 4, 80));
  EXPECT_TRUE(doc_lens_worth_a_scan(cache, "n1", 1, 80));
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "big", kDocLenCacheLimit, kDocLenCacheLimit / 2 + 1));

  ASSERT_TRUE(load_namespace_doc_lens(*m, "n1").has_value());
  const std::vector<NodeId> ids = {10, 11, 12, 20};
  std::vector<uint32_t> lens(ids.size());
  cached_doc_lens(cache, ids, lens);
  EXPECT_EQ(lens, (std::vector<uint32_t>{4, 5, 6, DocLenCache::kUnknown}));
  // The scan starts the count again.
  EXPECT_FALSE(doc_lens_worth_a_scan(cache, "n1", 9, 80));

  // A value that does not decode fails the scan and caches nothing.
  clear_text_stats_caches(cache);
  ASSERT_TRUE(store.put(BackendPartition::TextIndex, doc_stats_key("n1", "k9"), ""));
  const Status bad = load_namespace_doc_lens(*m, "n1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::Serialization);
  cached_doc_lens(cache, ids, lens);
  EXPECT_EQ(lens, std::vector<uint32_t>(ids.size(), DocLenCache::kUnknown));
}

}  // namespace
}  // namespace quelm::text_stats_test

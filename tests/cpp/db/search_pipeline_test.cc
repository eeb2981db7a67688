// The search pipeline: leg limits and pools, the legs a request runs and the counters they
// move, fusion of the lexical and dense lists, the option, namespace and zero-norm checks,
// top_k 0, the post-filters with the re-fetch of a larger pool (also for exclude_superseded),
// paging by cursor, and the confidence-threshold fields.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "db/rank_fusion.h"
#include "db/search_page.h"
#include "index/graph_search.h"
#include "model/metrics.h"
#include "search_test_util.h"

namespace quelm::testing::search_pipeline_test {
namespace {

// The expected limits fit max(pool, clamp(4 * pool, 32, 256)): pool 10 gives 40, pool 1 is raised
// to 32, pool 100 is cut to 256 and pool 300 stays 300, since a leg never fetches less than the
// pool. A candidate_k takes the place of the clamped term: 70 wins over pool 10, while 5 still
// leaves 10.
TEST(SearchPipelineSizesTest, LegLimitsAndFirstPools) {
  struct Case {
    uint64_t pool;
    std::optional<uint64_t> candidate_k;
    uint64_t limit;
  };
  // The last two pools sit on either side of the point where four times the pool stops fitting in
  // 64 bits: 4 * 2^62 wraps to 0, while 4 * (2^62 - 1) still fits. Both must come back unchanged.
  const Case cases[] = {
      {1, std::nullopt, 32},   {10, std::nullopt, 40},    {100, std::nullopt, 256},
      {300, std::nullopt, 300}, {8, std::nullopt, 32},    {64, std::nullopt, 256},
      {10, 5, 10},              {10, 70, 70},             {uint64_t{1} << 62, std::nullopt, uint64_t{1} << 62},
      {(uint64_t{1} << 62) - 1, std::nullopt, (uint64_t{1} << 62) - 1},
  };
  for (const Case& c : cases) {
    std::optional<SearchProfileConfig> profile;
    if (c.candidate_k) profile = SearchProfileConfig{SearchProfileMode::Hybrid, std::nullopt, c.candidate_k};
    EXPECT_EQ(search_leg_limit(c.pool, profile), c.limit) << c.pool;
  }
  MemorySearchRequest r;
  r.top_k = 10;
  EXPECT_EQ(search_first_pool(r, std::nullopt), 10u);
  // The second argument is added to top_k, 10 + 25 = 35, and the sum saturates: UINT64_MAX - 3
  // plus 10 must stay at the maximum and not wrap round to a tiny pool.
  EXPECT_EQ(search_first_pool(r, 25), 35u);
  EXPECT_EQ(search_first_pool(r, UINT64_MAX - 3), UINT64_MAX);
  r.mmr = SearchMmr{0.5f, std::nullopt};
  EXPECT_EQ(search_first_pool(r, std::nullopt), 50u);
  // With mmr set the pool comes from fetch_k, here held to a ceiling of 16384 however much the
  // request asks for.
  r.mmr->fetch_k = 100000;
  EXPECT_EQ(search_first_pool(r, std::nullopt), 16384u);
}

MemorySearchRequest text_request(std::string text, uint64_t top_k = 10) {
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.text_query = std::move(text);
  r.top_k = top_k;
  return r;
}

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. On an error
// the test is marked failed and the caller goes on with an empty page, so callers that read a hit
// by position check the size first.
SearchPage page_of(const Embedded& db, MemorySearchRequest r) {
  Result<SearchPage> p = db.search_page(std::move(r));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? *p : SearchPage{};
}

// Success comes back as the text "no error", so a check on a message or a prefix fails with
// readable output when the search unexpectedly succeeds.
std::string error_of(const Embedded& db, MemorySearchRequest r) {
  Result<SearchPage> p = db.search_page(std::move(r));
  return p ? "no error" : p.error().message();
}

// k1 and k2 carry vectors, k3 none: the lexical list of "cat" is [k3, k1], the dense list of a
// query at k1 is [k1, k2].
void put_fusion_records(const Embedded& db) {
  put_record(db, "n", "k1", "the cat sat", {}, std::vector<float>{1, 0});
  put_record(db, "n", "k2", "the dog sat", {}, std::vector<float>{0, 1});
  // Holds "cat" twice where k1 holds it once in a text of the same three-word length, so term
  // frequency alone puts k3 first in the lexical list.
  put_record(db, "n", "k3", "cat cat dog");
}

TEST(SearchPipelineTest, LexicalAndDenseFusedByReciprocalRank) {
  RecordHandle h = open_record_handle();
  put_fusion_records(*h);
  MemorySearchRequest r = text_request("cat");
  r.query_vector = {1, 0};
  r.distance_metric = DistanceMetric::Cosine;
  const uint64_t hybrid = metrics::PLANNER_HYBRID_QUERIES_TOTAL.load();
  const uint64_t fused = metrics::HYBRID_CANDIDATES_FUSED_TOTAL.load();
  const SearchPage page = page_of(*h, r);
  // Each list adds 1 / (60 + rank). k1 is second in the lexical list and first in the dense one:
  // 1/62 + 1/61 = 0.0325. k3 leads the lexical list only, 1/61 = 0.0164, and k2 is second in the
  // dense list only, 1/62 = 0.0161.
  EXPECT_EQ(scored_keys(page.hits), (std::vector<std::pair<std::string, float>>{
                                        {"k1", 0.032522473f}, {"k3", 0.016393442f}, {"k2", 0.016129032f}}));
  EXPECT_EQ(metrics::PLANNER_HYBRID_QUERIES_TOTAL.load(), hybrid + 1);
  // The counter moves by distinct records: the two lists have four entries, but k1 stands in both
  // and counts once.
  EXPECT_EQ(metrics::HYBRID_CANDIDATES_FUSED_TOTAL.load(), fused + 3);
  EXPECT_FALSE(page.next_cursor.has_value());  // 3 of 10: no further page

  // search_with_method without a method gives the same hits.
  EXPECT_EQ(h->search_with_method(r, std::nullopt).value(), page.hits);
  // The Vector mode drops the text leg: the dense list alone.
  r.search_profile = SearchProfileConfig{SearchProfileMode::Vector, std::nullopt, std::nullopt};
  EXPECT_EQ(hit_keys(page_of(*h, r).hits), (std::vector<std::string>{"k1", "k2"}));
}

// One reading of the four planner counters. The defaulted comparison lets a test check in one step
// that the expected counter moved and the other three did not.
struct Counts {
  uint64_t text, vector, sparse, hybrid;
  friend bool operator==(const Counts&, const Counts&) = default;
};

TEST(SearchPipelineTest, LegsAndCountersByTheQueriesPresent) {
  RecordHandle h = open_record_handle();
  put_fusion_records(*h);
  put_record(*h, "n", "s", "nothing", {}, std::nullopt, std::map<uint32_t, float>{{4, 1.0f}});
  auto counts = [] {
    return Counts{metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load(), metrics::PLANNER_VECTOR_ONLY_QUERIES_TOTAL.load(),
                  metrics::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.load(), metrics::PLANNER_HYBRID_QUERIES_TOTAL.load()};
  };
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool vector;
    bool sparse;
    Counts moved;
    std::vector<std::string> keys;
  };
  // A text of blanks counts as no text: alone it runs no leg and moves no counter, and beside a
  // vector the request counts as vector-only. Two or more legs count once, as hybrid. In the last
  // case "s" comes first because it leads both the lexical and the sparse list, while k1 leads
  // only the dense one.
  const Case cases[] = {
      {"nothing usable", std::string(" \t "), false, false, {0, 0, 0, 0}, {}},
      {"text", std::string("dog"), false, false, {1, 0, 0, 0}, {"k2", "k3"}},  // a tie: by key
      {"blank text and a vector", std::string("  "), true, false, {0, 1, 0, 0}, {"k1", "k2"}},
      {"sparse", std::nullopt, false, true, {0, 0, 1, 0}, {"s"}},
      {"vector and sparse", std::nullopt, true, true, {0, 0, 0, 1}, {"k1", "s", "k2"}},
      {"all three", std::string("nothing"), true, true, {0, 0, 0, 1}, {"s", "k1", "k2"}},
  };
  for (const Case& c : cases) {
    MemorySearchRequest r;
    r.namespace_ = "n";
    r.text_query = c.text;
    if (c.vector) r.query_vector = {1, 0};
    r.distance_metric = DistanceMetric::Cosine;
    if (c.sparse) r.query_sparse = std::map<uint32_t, float>{{4, 1.0f}};
    // The counters are global and keep what earlier cases and tests added, so only the difference
    // around this one search is meaningful.
    const Counts before = counts();
    const SearchPage page = page_of(*h, r);
    const Counts after = counts();
    EXPECT_EQ(hit_keys(page.hits), c.keys) << c.name;
    EXPECT_EQ((Counts{after.text - before.text, after.vector - before.vector, after.sparse - before.sparse,
                      after.hybrid - before.hybrid}),
              c.moved)
        << c.name;
  }
}

// When dense and sparse run without text, the method the caller passes is set aside and the dense
// leg picks its index itself. The routing counters show the choice, since the hits alone would not
// tell the two indexes apart.
TEST(SearchPipelineTest, DenseAndSparseWithoutTextLetTheDenseLegRouteItself) {
  RecordHandle h = open_record_handle();
  put_fusion_records(*h);
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.query_vector = {1, 0};
  r.distance_metric = DistanceMetric::Cosine;
  r.query_sparse = std::map<uint32_t, float>{{4, 1.0f}};
  const uint64_t hnsw = metrics::INDEX_ROUTING_HNSW_TOTAL.load();
  const uint64_t flat = metrics::INDEX_ROUTING_FLAT_TOTAL.load();
  ASSERT_TRUE(h->search_with_method(r, IndexType::Hnsw).has_value());
  EXPECT_EQ(metrics::INDEX_ROUTING_HNSW_TOTAL.load(), hnsw);  // a small index routes to flat
  EXPECT_EQ(metrics::INDEX_ROUTING_FLAT_TOTAL.load(), flat + 1);
  r.explain = true;  // with explain the caller's method stands
  ASSERT_TRUE(h->search_with_method(r, IndexType::Hnsw).has_value());
  // The first search left this counter at its starting value, so the single step comes from the
  // explained search.
  EXPECT_EQ(metrics::INDEX_ROUTING_HNSW_TOTAL.load(), hnsw + 1);
}

// "best" is the best match of every leg, but its "kind" is one the filter excludes: whichever
// legs a request runs with a sparse query (alone or fused), it never comes back, and the
// others do, best first.
TEST(SearchPipelineTest, FiltersKeepTheBestSparseMatchOutOfEveryLegMix) {
  RecordHandle h = open_record_handle();
  using Sparse = std::map<uint32_t, float>;
  // The three records are built to rank in the same order in every leg: the sparse scores are 5 +
  // 5 = 10, 2 and 1, and the vectors turn step by step away from the query {1, 0}. Fusion
  // therefore cannot change the order, and one expected list serves all four leg mixes.
  put_record(*h, "n", "best", "cat cat cat", {{"kind", Value::string("x")}}, std::vector<float>{1, 0},
             Sparse{{1, 5.0f}, {2, 5.0f}});
  put_record(*h, "n", "second", "cat sat", {{"kind", Value::string("y")}}, std::vector<float>{1, 0.5f},
             Sparse{{1, 2.0f}});
  put_record(*h, "n", "third", "a cat on a mat", {{"kind", Value::string("y")}}, std::vector<float>{0.5f, 1},
             Sparse{{2, 1.0f}});
  struct Case {
    const char* legs;
    bool text, dense;
  };
  const Case cases[] = {{"sparse", false, false},
                        {"sparse and text", true, false},
                        {"sparse and dense", false, true},
                        {"all three", true, true}};
  for (const Case& c : cases) {
    MemorySearchRequest r;
    r.namespace_ = "n";
    r.top_k = 10;
    r.query_sparse = Sparse{{1, 1.0f}, {2, 1.0f}};
    if (c.text) r.text_query = "cat";
    if (c.dense) r.query_vector = {1, 0};
    // The unfiltered search comes first to prove that "best" would lead the page. Without it, the
    // filtered check below could pass merely because the record never matched.
    EXPECT_EQ(hit_keys(page_of(*h, r).hits), (std::vector<std::string>{"best", "second", "third"})) << c.legs;
    r.filters = {{"kind", Value::string("y")}};
    EXPECT_EQ(hit_keys(page_of(*h, r).hits), (std::vector<std::string>{"second", "third"})) << c.legs;
    EXPECT_EQ(hit_keys(h->search_with_method(r, std::nullopt).value()), (std::vector<std::string>{"second", "third"}))
        << c.legs;
  }
}

TEST(SearchPipelineTest, ChecksAndTheirOrder) {
  RecordHandle h = open_record_handle();
  put_fusion_records(*h);
  MemorySearchRequest bad_namespace = text_request("cat");
  // The explicit length keeps the NUL byte inside the name; built from the literal alone, the
  // string would end at "a" and be a valid namespace.
  bad_namespace.namespace_ = std::string("a\0b", 3);
  bad_namespace.cursor = "not a cursor";
  // The copy carries both the bad namespace and the bad cursor, so an empty page without an error
  // shows that top_k 0 returns before either is examined.
  MemorySearchRequest zero = bad_namespace;
  zero.top_k = 0;
  const SearchPage empty = page_of(*h, zero);  // nothing looked at, not even the namespace
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_FALSE(empty.next_cursor.has_value());
  EXPECT_FALSE(empty.all_candidates_quarantined.has_value());

  zero.range = SearchScoreRange{0.5f, 0.25f};  // option checks come before top_k 0
  EXPECT_EQ(error_of(*h, zero), "Invalid input: SEARCH_OPTIONS_INVALID: range.min_score (0.5) must be <= range.max_score (0.25)");
  MemorySearchRequest mmr_cursor = text_request("cat");
  mmr_cursor.mmr = SearchMmr{0.5f, std::nullopt};
  // The request combines mmr, grouping and a cursor; the expected message names mmr, which fixes
  // which conflict is reported first.
  mmr_cursor.group_by = SearchGroupBy{"f", 1};
  mmr_cursor.cursor = "x";
  EXPECT_EQ(error_of(*h, mmr_cursor), "Invalid input: SEARCH_CURSOR_INVALID: cursor pagination is not supported with mmr");
  EXPECT_EQ(error_of(*h, bad_namespace).find("Invalid input: SEARCH_CURSOR_INVALID"), 0u);  // the cursor before the namespace
  // With the cursor gone the namespace is the only fault left, so the error now has to come from
  // it.
  bad_namespace.cursor.reset();
  EXPECT_NE(error_of(*h, bad_namespace), "no error");
  MemorySearchRequest no_query;
  no_query.namespace_ = std::string("a\0b", 3);
  EXPECT_NE(error_of(*h, no_query), "no error");  // checked although no leg would run

  MemorySearchRequest zero_norm = text_request("cat");
  zero_norm.query_vector = {0, 0};
  zero_norm.distance_metric = DistanceMetric::Cosine;
  // Keyword mode runs the text leg alone, yet the zero vector is still refused under Cosine, where
  // it has no direction to compare. Under Euclidean the same request passes, and k2, which only
  // the dense leg could find, stays out of the hits.
  zero_norm.search_profile = SearchProfileConfig{SearchProfileMode::Keyword, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of(*h, zero_norm), std::string("Invalid input: ") + kZeroNormQueryText);  // even when the mode ignores the vector
  zero_norm.distance_metric = DistanceMetric::Euclidean;
  EXPECT_EQ(hit_keys(page_of(*h, zero_norm).hits), (std::vector<std::string>{"k3", "k1"}));
}

// 60 records holding "w": the 25 of tf 4 rank first, the 35 of tf 1 after them.
void put_ranked(const Embedded& db, const std::function<void(MemoryInput&, int)>& top) {
  for (int i = 0; i < 60; ++i) {
    // Numbering from 100 keeps every key at three digits, so key order, which breaks score ties,
    // equals insertion order: k100 to k124 rank first, then k125 to k159. Both texts have four
    // words, which leaves term frequency as the only difference in score.
    MemoryInput in = input_of("n", "k" + std::to_string(100 + i), i < 25 ? "w w w w" : "w x y z");
    // Runs before the put, so the callback can still change how a top-ranked record is stored.
    if (i < 25) top(in, i);
    ASSERT_TRUE(db.put(in).has_value());
  }
}

TEST(SearchPipelineTest, RefetchDoublesThePoolWhileFiltersLeaveTooFew) {
  RecordHandle h = open_record_handle();
  put_ranked(*h, [](MemoryInput& in, int) { in.quarantine = true; });
  const uint64_t passes = metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load();
  const SearchPage page = page_of(*h, text_request("w"));
  // Pools 10 and 20 hold quarantined records only, 40 holds 15 others.
  EXPECT_EQ(metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load(), passes + 3);
  ASSERT_EQ(page.hits.size(), 10u);
  EXPECT_EQ(page.hits.front().record.key, "k125");
  EXPECT_TRUE(page.next_cursor.has_value());

  // With quarantined records kept and no other filter, nothing can drop hits: one pass.
  MemorySearchRequest keep = text_request("w");
  keep.include_quarantined = true;
  keep.range = SearchScoreRange{0.0f, std::nullopt};
  const uint64_t again = metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load();
  EXPECT_EQ(page_of(*h, keep).hits.size(), 10u);
  EXPECT_EQ(metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load(), again + 1);
}

TEST(SearchPipelineTest, ExcludeSupersededRefetchesInsteadOfAShortPage) {
  RecordHandle h = open_record_handle();
  // The replacement must exist for the supersede calls below, and its text lacks "w" so that it
  // cannot enter the results itself.
  put_record(*h, "n", "new", "unrelated");
  put_ranked(*h, [](MemoryInput&, int) {});
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(h->supersede("n", "k" + std::to_string(100 + i), "new"));
  MemorySearchRequest r = text_request("w");
  r.include_quarantined = true;  // the quarantine filter would set the re-fetch flag by itself
  r.exclude_superseded = true;
  const SearchPage page = page_of(*h, r);
  // All 25 top-ranked records are superseded, so a first pool of 10 holds nothing that may be
  // returned. A full page starting at k125, the first record of the lower rank, is possible only
  // from a larger pool.
  ASSERT_EQ(page.hits.size(), 10u);
  EXPECT_EQ(page.hits.front().record.key, "k125");
  EXPECT_TRUE(page.next_cursor.has_value());
}

TEST(SearchPipelineTest, CursorPagesCoverTheResultsOnce) {
  RecordHandle h = open_record_handle();
  put_ranked(*h, [](MemoryInput&, int) {});
  std::vector<std::string> seen;
  MemorySearchRequest r = text_request("w", 7);
  int pages = 0;
  while (true) {
    const SearchPage page = page_of(*h, r);
    for (const std::string& k : hit_keys(page.hits)) seen.push_back(k);
    ++pages;
    if (!page.next_cursor) break;
    r.cursor = page.next_cursor;
    // Stops the walk if the cursors never run out, so a paging error fails the test instead of
    // hanging it.
    ASSERT_LT(pages, 20);
  }
  // A top_k of 100 exceeds the 60 matches, so one page holds them all. Comparing whole lists
  // catches a skipped record, a repeated one and a changed order across page borders.
  std::vector<std::string> all = hit_keys(page_of(*h, text_request("w", 100)).hits);
  EXPECT_EQ(seen, all);
  EXPECT_EQ(pages, 9);  // 60 = 8 x 7 + 4: the ninth page is short and ends the walk
  // A page of exactly top_k carries a cursor; the page after it is empty and carries none.
  MemorySearchRequest exact = text_request("w", 60);
  const SearchPage full = page_of(*h, exact);
  ASSERT_TRUE(full.next_cursor.has_value());
  exact.cursor = full.next_cursor;
  const SearchPage after = page_of(*h, exact);
  EXPECT_TRUE(after.hits.empty());
  EXPECT_FALSE(after.next_cursor.has_value());
}

// Each query word occurs in one record only, so each case sees a single candidate: one
// quarantined, one with confidence 0.25 under the threshold of 0.5, and one that passes.
TEST(SearchPipelineTest, ConfidenceThresholdFields) {
  Config config;
  config.confidence_threshold = 0.5f;
  RecordHandle h = open_record_handle(config);
  MemoryInput q = input_of("n", "q", "only quarantined");
  q.quarantine = true;
  ASSERT_TRUE(h->put(q).has_value());
  MemoryInput low = input_of("n", "low", "doubtful");
  low.confidence = 0.25f;
  ASSERT_TRUE(h->put(low).has_value());
  put_record(*h, "n", "sure", "certain");
  struct Case {
    std::string text;
    bool empty_under;
    std::optional<bool> all_quarantined;
  };
  // An empty page sets the threshold flag in both failing cases; all_candidates_quarantined then
  // tells the reasons apart, true for the quarantined record and false for the doubtful one. When
  // a hit comes back it stays unset, which is different from false.
  const Case cases[] = {
      {"quarantined", true, true},
      {"doubtful", true, false},
      {"certain", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const SearchPage page = page_of(*h, text_request(c.text));
    EXPECT_EQ(page.empty_under_confidence_threshold, c.empty_under) << c.text;
    EXPECT_EQ(page.all_candidates_quarantined, c.all_quarantined) << c.text;
  }
}

}  // namespace
}  // namespace quelm::testing::search_pipeline_test

namespace quelm::testing::search_pipeline_test {
namespace {

// All three legs run against a database that was closed and opened again. k2 has a vector and a
// sparse weight that match the query, so its absence shows that the deletion also holds in those
// legs after the reopen.
TEST(SearchPipelineTest, EveryLegFindsWhatAReopenedDatabaseHolds) {
  TempDir dir;
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.text_query = "cat";
  r.query_vector = {1, 0};
  r.distance_metric = DistanceMetric::Cosine;
  r.query_sparse = std::map<uint32_t, float>{{4, 1.0f}};
  std::vector<MemorySearchHit> before;
  {
    Embedded db = open_handle(dir.path());
    put_record(db, "n", "k1", "the cat sat", {}, std::vector<float>{1, 0}, std::map<uint32_t, float>{{4, 2.0f}});
    put_record(db, "n", "k2", "a dog", {}, std::vector<float>{0, 1}, std::map<uint32_t, float>{{4, 1.0f}});
    put_record(db, "n", "k3", "cat cat dog");
    ASSERT_TRUE(db.delete_("n", "k2").value());
    before = db.search_page(r).value().hits;
    // The handle is closed before the same directory is opened again, so the second handle has to
    // answer from what was stored there.
    db.close();
  }
  Embedded db = open_handle(dir.path(), /*read_only=*/true);
  EXPECT_EQ(hit_keys(db.search_page(r).value().hits), (std::vector<std::string>{"k1", "k3"}));
  // Compares whole hits and not just keys, so a score that changed through the reopen would fail
  // even if the order stayed the same.
  EXPECT_EQ(db.search_page(r).value().hits, before);
  db.close();
}

}  // namespace
}  // namespace quelm::testing::search_pipeline_test

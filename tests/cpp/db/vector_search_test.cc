// The dense leg: the strategy by estimated selectivity and the candidate counts, the direct scan
// (scores, zero norms, Euclidean conversion, no index), the restricted search through an id set
// (few admitted records scored directly without the index, many found through it, and scored
// directly when the index's best miss them, also over a graph index; either way the answers of
// an exact search), one route counted per search, stale payload-index entries and rows caught on
// the fetched record, hits scored from the vectors they are read with, the hits reported once to
// the co-access statistics, the query length refused, and AUTO_TUNE's halving and growth.
#include "db/vector_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <thread>

#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "index/graph_search.h"
#include "model/metrics.h"
#include "search_test_util.h"
#include "storage/engine/cache_warmer.h"
#include "storage/engine/shredded_rows.h"
#include "storage/secondary/scalar_index.h"
#include "testing/engine_internals.h"

namespace quelm::testing::vector_search_test {
namespace {

using Hits = std::vector<MemorySearchHit>;

TEST(DenseStrategyTest, ByEstimatedSelectivity) {
  struct Case {
    float selectivity;
    DenseStrategy strategy;
  };
  const Case cases[] = {
      {0.0f, DenseStrategy::Scan},          {0.0099999f, DenseStrategy::Scan},
      {0.01f, DenseStrategy::PreFilter},    {0.0999999f, DenseStrategy::PreFilter},
      {0.1f, DenseStrategy::PostFilter},    {1.0f, DenseStrategy::PostFilter},
      {1.5f, DenseStrategy::PostFilter},    {std::nanf(""), DenseStrategy::PostFilter},
      {-0.5f, DenseStrategy::Scan},
  };
  for (const Case& c : cases) EXPECT_EQ(dense_strategy(c.selectivity), c.strategy) << c.selectivity;

  struct Fetch {
    DenseStrategy strategy;
    uint64_t k;
    uint64_t fetch;
  };
  const Fetch fetches[] = {
      {DenseStrategy::PreFilter, 0, 0},      {DenseStrategy::PreFilter, 10, 150},
      {DenseStrategy::PreFilter, 50, 750},   {DenseStrategy::PreFilter, 51, 750},
      {DenseStrategy::PreFilter, 800, 800},  {DenseStrategy::PostFilter, 10, 100},
      {DenseStrategy::PostFilter, 60, 500},  {DenseStrategy::PostFilter, UINT64_MAX, UINT64_MAX},
  };
  for (const Fetch& f : fetches) EXPECT_EQ(dense_fetch_count(f.strategy, f.k), f.fetch) << f.k;
}

// A restricted search asks the index for three times the candidates among which k admitted
// ones are expected (at least 4 fetch, at most every node), and scores the admitted records
// directly when scoring them costs no more (2 candidates a record).
TEST(DenseStrategyTest, RestrictedFetchByAdmittedCount) {
  struct Case {
    uint64_t nodes, admitted, fetch, k;
    uint64_t wider;
    bool direct;
  };
  const Case cases[] = {
      {100'000, 55, 150, 10, 54'570, true},    // 1% of one namespace of 20
      {100'000, 1'230, 150, 10, 2'460, true},  // about sqrt(3 k nodes / 2): the last direct count
      {100'000, 1'231, 150, 10, 2'460, false},
      {100'000, 500, 100, 10, 6'030, true},    // 10% of the namespace
      {100'000, 2'500, 100, 10, 1'230, false}, // 50% of it
      {100'000, 5'000, 100, 10, 630, false},   // the whole namespace
      {100'000, 90'000, 100, 10, 400, false},  // 4 fetch
      {1'000, 3, 45, 3, 1'000, true},          // every node
      {1'000, 90, 15, 1, 60, false},
      {1'000, 0, 15, 1, 1'000, true},
      {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX, UINT64_MAX, true},  // no overflow
      {UINT64_MAX, UINT64_MAX / 2, 1, 1, 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restricted_fetch_count(c.nodes, c.admitted, c.fetch, c.k), c.wider) << c.admitted;
    EXPECT_EQ(score_admitted_directly(c.nodes, c.admitted, c.fetch, c.k), c.direct) << c.admitted;
  }
}

// 1,000 records of 4 floats: "g" is "a" on 50 of them (5%: restricted search) and "rare" on 5
// (0.5%: direct scan); "h" is "y" on 900 and "z" on the rest; "q" is "b" on the 90 from r1200
// (9%: restricted, too many to score directly for k 1) and "c" on the rest.
struct Fixture {
  RecordHandle h;
  explicit Fixture() : h(open_record_handle(batch_config())) {
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < 1000; ++i) {
      MemoryInput in = input_of("n", key(i), "p");
      in.vector = std::vector<float>{float(i), 1.0f, float(i % 7), 2.0f};
      in.metadata["g"] = Value::string(i < 50 ? "a" : i < 55 ? "rare" : "common");
      // Of the 50 "a" records only a0, a1 and a2 have "y" among their first.
      in.metadata["h"] = Value::string((i < 50 && i >= 3) || (i >= 50 && i < 150) ? "z" : "y");
      in.metadata["q"] = Value::string(i >= 200 && i < 290 ? "b" : "c");
      inputs.push_back(std::move(in));
    }
    EXPECT_TRUE(h->put_batch(std::move(inputs)).has_value());
  }
  static Config batch_config() {
    Config c;
    c.batch_size = 500;
    return c;
  }
  static std::string key(int i) { return "r" + std::to_string(1000 + i); }
  // The keys of the k records nearest to q (Euclidean) of those `passes` admits, as an exact
  // search over the fixture's vectors orders them.
  static std::vector<std::string> nearest(const float (&q)[4], const std::function<bool(int)>& passes, size_t k) {
    std::vector<std::pair<float, int>> exact;
    for (int i = 0; i < 1000; ++i) {
      if (!passes(i)) continue;
      const float d[4] = {float(i) - q[0], 1.0f - q[1], float(i % 7) - q[2], 2.0f - q[3]};
      exact.emplace_back(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3], i);
    }
    std::sort(exact.begin(), exact.end());
    std::vector<std::string> keys;
    for (size_t j = 0; j < std::min(k, exact.size()); ++j) keys.push_back(key(exact[j].second));
    return keys;
  }
  Hits search(std::vector<float> query, const Metadata& filters, uint64_t k,
              DistanceMetric metric = DistanceMetric::Euclidean) const {
    Result<Hits> r = h->vector_memory_search("n", query, filters, k, metric, std::nullopt);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Hits{};
  }
};

uint64_t routed() {
  return metrics::INDEX_ROUTING_FLAT_TOTAL.load() + metrics::INDEX_ROUTING_HNSW_TOTAL.load() +
         metrics::INDEX_ROUTING_IVF_TOTAL.load();
}

TEST(VectorSearchTest, DirectScanForVerySelectiveFilters) {
  Fixture f;
  const uint64_t before = routed();
  // Euclidean scores become minus the distance.
  const Hits hits = f.search({52.0f, 1.0f, 52 % 7, 2.0f}, {{"g", Value::string("rare")}}, 2);
  EXPECT_EQ(routed(), before);  // the index was not asked
  ASSERT_EQ(hit_keys(hits), (std::vector<std::string>{f.key(52), f.key(51)}));  // 51 and 53 tie on
  EXPECT_EQ(hits[0].score, -0.0f);                                              // distance: key order
  EXPECT_EQ(hits[1].score, -std::sqrt(2.0f));
  // A cosine query without direction scores every record 0: key order.
  const Hits flat = f.search({0, 0, 0, 0}, {{"g", Value::string("rare")}}, 10, DistanceMetric::Cosine);
  EXPECT_EQ(hit_keys(flat), (std::vector<std::string>{f.key(50), f.key(51), f.key(52), f.key(53), f.key(54)}));
  for (const MemorySearchHit& hit : flat) EXPECT_EQ(hit.score, 0.0f);
}

TEST(VectorSearchTest, FewAdmittedAreScoredWithoutTheIndex) {
  Fixture f;
  const Metadata filters{{"g", Value::string("a")}, {"h", Value::string("y")}};  // 0.05 x 0.85: restricted
  auto_tune_breadth() = 50;
  auto_tune_successes() = 1;
  const uint64_t flat = metrics::INDEX_ROUTING_FLAT_TOTAL.load();
  const uint64_t before = routed();
  const Hits near = f.search({1.2f, 1.0f, 1.2f, 2.0f}, filters, 3);
  EXPECT_EQ(hit_keys(near), (std::vector<std::string>{f.key(1), f.key(2), f.key(0)}));
  // Far from the query, where the index's best hold none of them, they are found all the same.
  const Hits far = f.search({900.0f, 1.0f, 900 % 7, 2.0f}, filters, 5);
  EXPECT_EQ(hit_keys(far), (std::vector<std::string>{f.key(2), f.key(1), f.key(0)}));
  EXPECT_LT(far[0].score, 0.0f);
  // Three admitted records: the index was not asked (AUTO_TUNE untouched), each search counts
  // the flat route over them.
  EXPECT_EQ(metrics::INDEX_ROUTING_FLAT_TOTAL.load(), flat + 2);
  EXPECT_EQ(routed(), before + 2);
  EXPECT_EQ(auto_tune_breadth().load(), 50u);
  EXPECT_EQ(auto_tune_successes().load(), 1u);
}

TEST(VectorSearchTest, ManyAdmittedAreFoundThroughTheIndex) {
  Fixture f;
  auto_tune_breadth() = 50;
  auto_tune_successes() = 1;
  const uint64_t before = routed();
  const Hits hits = f.search({250.2f, 1.0f, 250 % 7, 2.0f}, {{"q", Value::string("b")}}, 1);
  EXPECT_EQ(routed(), before + 1);
  EXPECT_EQ(hit_keys(hits), std::vector<std::string>{f.key(250)});
  EXPECT_EQ(auto_tune_successes().load(), 2u);  // found by the index: no widening
}

// Every search that reaches past the direct scan counts one route, whichever way it ends: the
// admitted records scored directly count as the flat route over them, and an index search that
// is widened or completed from the admitted records still counts once. The direct scan counts
// none. The index's 1,000 nodes are under its flat threshold: the flat route serves.
TEST(VectorSearchTest, EverySearchPastTheScanCountsOneRoute) {
  Fixture f;
  struct Case {
    const char* what;
    Metadata filters;
    uint64_t k;
    float x;  // the query's first coordinate
    uint64_t routes;
  };
  const std::vector<Case> cases = {
      {"scan", {{"g", Value::string("rare")}}, 3, 52.0f, 0},
      {"50 admitted of 1,000 for k 10, scored directly", {{"g", Value::string("a")}}, 10, 20.0f, 1},
      {"3 admitted, scored directly", {{"g", Value::string("a")}, {"h", Value::string("y")}}, 3, 900.0f, 1},
      {"restricted through the index", {{"q", Value::string("b")}}, 1, 250.2f, 1},
      {"checked after the index, widened, then scored directly", {{"h", Value::string("y")}}, 2, 100.0f, 1},
      {"the index alone", {}, 3, 400.0f, 1},
  };
  for (const Case& c : cases) {
    const uint64_t flat = metrics::INDEX_ROUTING_FLAT_TOTAL.load();
    const uint64_t before = routed();
    EXPECT_FALSE(f.search({c.x, 1.0f, 3.0f, 2.0f}, c.filters, c.k).empty()) << c.what;
    EXPECT_EQ(routed() - before, c.routes) << c.what;
    EXPECT_EQ(metrics::INDEX_ROUTING_FLAT_TOTAL.load() - flat, c.routes) << c.what;
  }
}

// Whichever way a filter is applied, the hits are those of an exact search over the records
// that pass it: the fixture's vectors scored here by hand.
TEST(VectorSearchTest, EveryStrategyGivesTheExactAnswers) {
  Fixture f;
  struct Case {
    Metadata filters;
    std::function<bool(int)> passes;
  };
  const std::vector<Case> cases = {
      {{{"g", Value::string("rare")}}, [](int i) { return i >= 50 && i < 55; }},         // scan
      {{{"g", Value::string("a")}, {"h", Value::string("y")}}, [](int i) { return i < 3; }},  // scored directly
      {{{"g", Value::string("a")}}, [](int i) { return i < 50; }},  // the index, restricted
      {{{"q", Value::string("b")}}, [](int i) { return i >= 200 && i < 290; }},          // the index, restricted
      {{{"h", Value::string("y")}}, [](int i) { return !((i >= 3 && i < 150)); }},       // the index, then checked
      {{}, [](int) { return true; }},                                                    // the index alone
  };
  const float queries[][4] = {{20.3f, 1.0f, 3.6f, 2.0f}, {240.7f, 1.0f, 0.4f, 2.0f}, {612.1f, 1.0f, 5.3f, 2.0f}};
  for (size_t c = 0; c < cases.size(); ++c) {
    for (const auto& q : queries) {
      EXPECT_EQ(hit_keys(f.search({q[0], q[1], q[2], q[3]}, cases[c].filters, 4)), f.nearest(q, cases[c].passes, 4))
          << "case " << c << " query " << q[0];
    }
  }
}

// What fusion asks the leg about a record must be what the leg would have said of it: on every
// route and under both metrics each hit rescored from its record gives the bits it came with.
// A route that took its candidates from the index's copies misses, for another write, only a
// record it read, or one written since the fused search began; not one the index simply did
// not find.
TEST(VectorSearchTest, TheRescorerScoresARecordAsTheRouteThatListedIt) {
  Fixture f;
  const std::shared_ptr<StorageEngine> engine = f.h->engine_handle().value();
  const Metadata cases[] = {
      {{"g", Value::string("rare")}},                            // the scan, by the index's copies
      {{"g", Value::string("a")}, {"h", Value::string("y")}},   // scored directly, by the copies
      {{"g", Value::string("a")}},                               // the index, restricted
      {{"h", Value::string("y")}},                               // the index, then checked
      {},                                                        // the index alone
  };
  const std::vector<float> q = {20.3f, 1.0f, 3.6f, 2.0f};
  for (const DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      SCOPED_TRACE("case " + std::to_string(c) + (metric == DistanceMetric::Cosine ? " cosine" : " euclidean"));
      const RankedLeg leg =
          f.h->vector_leg("n", q, cases[c], 4, metric, std::nullopt, engine->node_write_marks()).value();
      EXPECT_EQ(scored_keys(leg.hits),
                scored_keys(f.h->vector_memory_search("n", q, cases[c], 4, metric, std::nullopt).value()));
      ASSERT_FALSE(leg.hits.empty());
      ASSERT_TRUE(leg.rescorer);
      for (const MemorySearchHit& hit : leg.hits) {
        EXPECT_EQ(float_bits(leg.rescorer->score(hit.record).value()), float_bits(hit.score)) << hit.record.key;
      }
      EXPECT_FALSE(leg.rescorer->may_have_missed(f.h->get("n", Fixture::key(999)).value().value()));
    }
  }

  const MemoryRecord far = f.h->get("n", Fixture::key(998)).value().value();
  const RankedLeg leg =
      f.h->vector_leg("n", q, {}, 4, DistanceMetric::Euclidean, std::nullopt, engine->node_write_marks()).value();
  // A record the leg read, met again at another write of the same vector.
  MemoryRecord read = leg.hits[0].record;
  read.version += 1;
  EXPECT_TRUE(leg.rescorer->may_have_missed(read));
  // A record the leg neither read nor listed, read before the leg and written again since
  // with the same vector: the index's entry may have held another write while the leg searched.
  EXPECT_FALSE(leg.rescorer->may_have_missed(far));
  MemoryInput again = input_of("n", far.key, far.payload);
  again.vector = far.vector;
  again.metadata = far.metadata;
  ASSERT_TRUE(f.h->put(again).has_value());
  EXPECT_TRUE(leg.rescorer->may_have_missed(f.h->get("n", far.key).value().value()));
  // Read before the leg and deleted since: another leg may hold it as read, and this one may
  // have searched the index without its entry.
  const MemoryRecord gone = f.h->get("n", Fixture::key(997)).value().value();
  EXPECT_FALSE(leg.rescorer->may_have_missed(gone));
  ASSERT_TRUE(f.h->delete_("n", gone.key).value());
  EXPECT_TRUE(leg.rescorer->may_have_missed(gone));
}

// Whichever way a filter is applied, a search reports its hits to the co-access statistics once,
// in one list, and not the candidates it read on the way (the scan and the restricted search
// read more records than they return).
TEST(VectorSearchTest, EveryStrategyReportsItsHitsOnceToTheCoAccessStatistics) {
  Fixture f;
  const CacheWarmer& warmer = EngineInternals::cache(*f.h->engine_handle().value()).warmer;
  const std::vector<Metadata> cases = {
      {{"g", Value::string("rare")}},  // scan
      {{"g", Value::string("a")}},     // the index, restricted
      {{"h", Value::string("y")}},     // the index, then checked
      {},                              // the index alone
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<float> query{52.4f, 1.0f, 3.0f, 2.0f};
    const Hits first = f.search(query, cases[c], 3);
    ASSERT_EQ(first.size(), 3u) << "case " << c;
    const uint64_t calls = warmer.counted_calls();
    const std::vector<u128> ids{first[0].record.node_id, first[1].record.node_id, first[2].record.node_id};
    std::vector<uint32_t> counts;
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = i + 1; j < 3; ++j) counts.push_back(warmer.pair_count(ids[i], ids[j]).value_or(0));
    }
    EXPECT_EQ(hit_keys(f.search(query, cases[c], 3)), hit_keys(first)) << "case " << c;
    EXPECT_EQ(warmer.counted_calls(), calls + 1) << "case " << c;
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = i + 1; j < 3; ++j) EXPECT_EQ(warmer.pair_count(ids[i], ids[j]), counts[at++] + 1) << "case " << c;
    }
  }
}

// A namespace holding a small share of the vectors, searched without filters: the index's
// best over every namespace hold too few of its records, so the search goes on over the
// namespace's own ids, taken from the namespace index without reading a row each.
TEST(VectorSearchTest, ASmallNamespaceIsSearchedOverItsOwnIdsWithoutReadingRows) {
  Fixture f;
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 30; ++i) {
    MemoryInput in = input_of("small", f.key(i), "p");
    in.vector = std::vector<float>{float(3 * i), 1.0f, float(i % 7), 40.0f};  // 38 away from all of "n"
    inputs.push_back(std::move(in));
  }
  ASSERT_TRUE(f.h->put_batch(std::move(inputs)).has_value());
  std::atomic<uint64_t> row_reads{0};
  f.h.backend->fault = [&](FailingBackend::Call call, BackendPartition p, std::string_view key) -> std::optional<Error> {
    if ((call == FailingBackend::Call::Get || call == FailingBackend::Call::GetMany) && p == kShreddedRowPartition &&
        key.starts_with(kShreddedRowPrefix)) {
      row_reads.fetch_add(1);
    }
    return std::nullopt;
  };
  // Every one of the index's first candidates is of "n".
  Result<Hits> r = f.h->vector_memory_search("small", std::vector<float>{31.0f, 1.0f, 3.0f, 2.0f}, {}, 3,
                                             DistanceMetric::Euclidean, std::nullopt);
  f.h.backend->fault = nullptr;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(hit_keys(*r), (std::vector<std::string>{f.key(10), f.key(11), f.key(9)}));
  EXPECT_EQ(row_reads.load(), 0u);
}

TEST(VectorSearchTest, StaleRowsAndIndexEntriesAreCaughtOnTheRecord) {
  Fixture f;
  const StorageEngine& engine = *f.h->engine_handle().value();
  StorageBackend& backend = EngineInternals::backend(engine);
  ScalarIndex& lists = EngineInternals::scalar_index(engine);
  // r1500 holds g "common", but its row, its field lists and its payload-index entries claim
  // "a" and "y": entries left behind.
  const u128 id = memory_node_id("n", f.key(500));
  const Metadata restricted{{"g", Value::string("a")}, {"h", Value::string("y")}};
  ASSERT_TRUE(ShreddedRowStore::put(backend, id, restricted));
  const auto le = u128_to_le_bytes(id);
  const std::string id_bytes(reinterpret_cast<const char*>(le.data()), 16);
  for (const auto& [field, value] : restricted) {
    const std::string key = payload_index_prefix("n", field, value).value() + f.key(500);
    ASSERT_TRUE(backend.put(BackendPartition::PayloadIndex, key, id_bytes));
    lists.insert(field, value.to_field_value(), id);
  }
  // Admitted by the field lists, then (while they are being refilled) by the payload index,
  // then (without its state record) by the rows.
  for (int source = 0; source < 3; ++source) {
    const Hits hits = f.search({500.0f, 1.0f, 500 % 7, 2.0f}, restricted, 3);
    EXPECT_EQ(hit_keys(hits), (std::vector<std::string>{f.key(2), f.key(1), f.key(0)})) << source;
    if (source == 0) {
      lists.begin_refill();
    } else {
      ASSERT_TRUE(backend.del(BackendPartition::InternalMetadata, kDerivedIndexStateKey));
    }
  }
  lists.end_refill();
  // Without filters (post-filter path) it is found, so only the filter check kept it out.
  EXPECT_EQ(hit_keys(f.search({500.0f, 1.0f, 500 % 7, 2.0f}, {}, 1)), std::vector<std::string>{f.key(500)});
}

// The direct scan reads its candidates best first by the index's copies of their vectors: a
// candidate hidden when its record is read (here the payload index lists five records under a
// value they do not hold, all nearer the query than any record that holds it) leaves its place
// to later rounds, and the answer is the one of reading every candidate.
TEST(VectorSearchTest, DirectScanReadsPastHiddenCandidates) {
  Fixture f;
  const StorageEngine& engine = *f.h->engine_handle().value();
  StorageBackend& backend = EngineInternals::backend(engine);
  ScalarIndex& lists = EngineInternals::scalar_index(engine);
  for (int i = 60; i < 65; ++i) {
    const u128 id = memory_node_id("n", f.key(i));
    const auto le = u128_to_le_bytes(id);
    const std::string key = payload_index_prefix("n", "g", Value::string("rare")).value() + f.key(i);
    ASSERT_TRUE(backend.put(BackendPartition::PayloadIndex, key, std::string(reinterpret_cast<const char*>(le.data()), 16)));
    lists.insert("g", FieldValue::string("rare"), id);
  }
  const Metadata rare{{"g", Value::string("rare")}};
  const uint64_t before = routed();
  // The candidates listed by the field lists, then (while they are being refilled) by the
  // payload index.
  for (int source = 0; source < 2; ++source) {
    for (uint64_t k : {1, 2, 3, 5, 8}) {
      // 54, then 53, 52, 51, 50: the listed r1060..r1064 are nearer but hold "common".
      const std::vector<std::string> all{f.key(54), f.key(53), f.key(52), f.key(51), f.key(50)};
      const Hits hits = f.search({62.0f, 1.0f, 62 % 7, 2.0f}, rare, k);
      EXPECT_EQ(hit_keys(hits), std::vector<std::string>(all.begin(), all.begin() + std::min<size_t>(k, 5)))
          << k << " source " << source;
    }
    // A cosine query without direction scores every candidate 0: the first two by key, which
    // only reading every tied candidate finds.
    const Hits tied = f.search({0, 0, 0, 0}, rare, 2, DistanceMetric::Cosine);
    EXPECT_EQ(hit_keys(tied), (std::vector<std::string>{f.key(50), f.key(51)})) << source;
    lists.begin_refill();
  }
  lists.end_refill();
  EXPECT_EQ(routed(), before);  // the index was not searched
}

// The engine's field lists span namespaces: a namespace holding most records takes its
// admitted ids from them, and what they list of another namespace (for some queries nearer
// than every record of "n" that passes) is read and dropped, whichever way the filter is
// applied.
TEST(VectorSearchTest, OtherNamespacesInTheFieldListsAreDroppedOnTheRecord) {
  Fixture f;
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 400; ++i) {
    MemoryInput in = input_of("other", f.key(i), "p");
    in.vector = std::vector<float>{float(i % 40) * 25.0f + 0.5f, 1.0f, float(i % 7), 2.0f};
    // 20 hold g "a" (70 of 1,400 in all: restricted), 30 hold q "b" (120: restricted).
    in.metadata["g"] = Value::string(i < 20 ? "a" : "common");
    in.metadata["h"] = Value::string("y");
    in.metadata["q"] = Value::string(i >= 100 && i < 130 ? "b" : "c");
    inputs.push_back(std::move(in));
  }
  ASSERT_TRUE(f.h->put_batch(std::move(inputs)).has_value());
  struct Case {
    Metadata filters;
    std::function<bool(int)> passes;
  };
  const std::vector<Case> cases = {
      {{{"g", Value::string("a")}, {"h", Value::string("y")}}, [](int i) { return i < 3; }},  // scored directly
      {{{"g", Value::string("a")}}, [](int i) { return i < 50; }},
      {{{"q", Value::string("b")}}, [](int i) { return i >= 200 && i < 290; }},
  };
  const float queries[][4] = {{20.3f, 1.0f, 3.6f, 2.0f}, {240.7f, 1.0f, 0.4f, 2.0f}, {612.1f, 1.0f, 5.3f, 2.0f}};
  for (size_t c = 0; c < cases.size(); ++c) {
    for (const auto& q : queries) {
      const Hits hits = f.search({q[0], q[1], q[2], q[3]}, cases[c].filters, 4);
      EXPECT_EQ(hit_keys(hits), f.nearest(q, cases[c].passes, 4)) << "case " << c << " query " << q[0];
      for (const MemorySearchHit& h : hits) EXPECT_EQ(h.record.namespace_, "n");
    }
  }
}

// Over a graph index of 2,600 vectors, a filter that admits six records of "n" with vectors, one
// near the query and five far apart, which the index's best leave out: for any k of at least six
// all six come back, nearest first. "f" is held by 194 more records of "n" without a vector
// (8% of the index's nodes: a restricted search, too many to score without asking the index
// first); "g" by 600 records of "m" too (23%: checked after the index search, then restricted
// to the records that pass).
TEST(VectorSearchTest, ARestrictedSearchTheIndexLeavesShortIsCompleted) {
  Config config;
  config.batch_size = 500;
  config.flat_threshold = 0;
  RecordHandle h = open_record_handle(config);
  const std::vector<int> scattered{100, 400, 1010, 1300, 1600, 1950};
  auto vector_of = [](int i) { return std::vector<float>{float(i), 1.0f, float(i % 7), 2.0f}; };
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 2000; ++i) {
    MemoryInput in = input_of("n", Fixture::key(i), "p");
    in.vector = vector_of(i);
    const bool admitted = std::find(scattered.begin(), scattered.end(), i) != scattered.end();
    in.metadata["f"] = Value::string(admitted ? "x" : "w");
    in.metadata["g"] = Value::string(admitted ? "x" : "w");
    inputs.push_back(std::move(in));
  }
  for (int i = 0; i < 194; ++i) {
    MemoryInput in = input_of("n", "novector" + std::to_string(i), "p");
    in.metadata["f"] = Value::string("x");
    inputs.push_back(std::move(in));
  }
  for (int i = 0; i < 600; ++i) {
    MemoryInput in = input_of("m", Fixture::key(i), "p");
    in.vector = std::vector<float>{float(3 * i), 1.0f, float(i % 7), 2.0f};
    in.metadata["g"] = Value::string("x");
    inputs.push_back(std::move(in));
  }
  ASSERT_TRUE(h->put_batch(std::move(inputs)).has_value());

  const std::vector<float> query{1000.2f, 1.0f, 1000 % 7, 2.0f};
  std::vector<std::pair<float, std::string>> by_distance;
  for (int i : scattered) {
    const std::vector<float> v = vector_of(i);
    float d = 0.0f;
    for (size_t x = 0; x < v.size(); ++x) d += (v[x] - query[x]) * (v[x] - query[x]);
    by_distance.emplace_back(d, Fixture::key(i));
  }
  std::sort(by_distance.begin(), by_distance.end());
  std::vector<std::string> all;
  for (const auto& [d, key] : by_distance) all.push_back(key);
  for (const char* field : {"f", "g"}) {
    for (uint64_t k : {6, 10}) {
      Result<Hits> hits = h->vector_memory_search("n", query, {{field, Value::string("x")}}, k,
                                                  DistanceMetric::Euclidean, std::nullopt);
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      EXPECT_EQ(hit_keys(*hits), all) << field << " k " << k;
    }
  }
}

// A rebuild of the field lists empties them and puts every node back: a restricted search
// beside it must not take the emptied or half-filled lists for the admitted records (it would
// answer short), so it reads the payload index until the refill ends.
TEST(VectorSearchTest, RestrictedSearchesBesideARefillOfTheFieldLists) {
  Fixture f;
  const std::shared_ptr<StorageEngine> engine = f.h->engine_handle().value();
  const Metadata filters{{"q", Value::string("b")}};
  const std::vector<float> q{250.2f, 1.0f, 3.0f, 2.0f};
  const std::vector<std::string> want = hit_keys(f.search(q, filters, 3));
  ASSERT_EQ(want.size(), 3u);
  std::atomic<bool> stop{false};
  std::thread refiller([&] {
    while (!stop.load()) ASSERT_TRUE(engine->rebuild_scalar_index().has_value());
  });
  for (int i = 0; i < 300; ++i) ASSERT_EQ(hit_keys(f.search(q, filters, 3)), want) << "search " << i;
  stop = true;
  refiller.join();
}

// The direct paths score the index's copies of the vectors, then read the records: searches
// beside a writer moving the admitted records' vectors must still give hits that pass the
// filters, scored from the vectors they are returned with, best first, never an error.
TEST(VectorSearchTest, DirectPathsBesideAWriterMovingTheirVectors) {
  Fixture f;
  const std::vector<Metadata> filters = {{{"g", Value::string("rare")}},                          // scan
                                         {{"g", Value::string("a")}, {"h", Value::string("y")}}};  // scored directly
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 12; ++round) {
      for (int i : {0, 1, 2, 50, 51, 52, 53, 54}) {
        MemoryInput in = input_of("n", f.key(i), "p");
        in.vector = std::vector<float>{float((i * 31 + round * 17) % 1000), 1.0f, float(round % 7), 2.0f};
        in.metadata["g"] = Value::string(i < 50 ? "a" : "rare");
        in.metadata["h"] = Value::string("y");
        in.metadata["q"] = Value::string("c");
        EXPECT_TRUE(f.h->put(std::move(in)).has_value());
      }
    }
    stop = true;
  });
  const std::vector<float> q{400.0f, 1.0f, 3.0f, 2.0f};
  uint64_t searches = 0;
  while (!stop || searches < 20) {
    for (const Metadata& m : filters) {
      const Hits hits = f.search(q, m, 2);
      ++searches;
      for (size_t j = 0; j < hits.size(); ++j) {
        const MemoryRecord& r = hits[j].record;
        for (const auto& [field, value] : m) EXPECT_EQ(r.metadata.at(field), value) << r.key;
        ASSERT_TRUE(r.vector.has_value()) << r.key;
        float d = 0;
        for (size_t x = 0; x < q.size(); ++x) d += ((*r.vector)[x] - q[x]) * ((*r.vector)[x] - q[x]);
        EXPECT_FLOAT_EQ(hits[j].score, -std::sqrt(d)) << r.key;
        if (j > 0) {
          EXPECT_GE(hits[j - 1].score, hits[j].score);
        }
      }
    }
  }
  writer.join();
}

// A post-filter that hides the index's best candidates: the hits come from later rounds of
// reads, best first, as if every fetched candidate had been read at once.
TEST(VectorSearchTest, HiddenBestCandidatesLeaveTheHitsToLaterRounds) {
  Fixture f;
  // "h" is "z" on r1050..r1149, so every record within 50 of r1100 is hidden.
  const Metadata filters{{"h", Value::string("y")}};  // 85%: post-filter
  const Hits hits = f.search({100.0f, 1.0f, 100 % 7, 2.0f}, filters, 2);
  ASSERT_EQ(hits.size(), 2u);
  // The nearest visible one is r1150 (squared distance 2,501); r1151 and r1049 tie behind it
  // (2,605 each).
  EXPECT_EQ(hits[0].record.key, f.key(150));
  EXPECT_EQ(hits[0].score, -std::sqrt(2501.0f));
  EXPECT_TRUE(hits[1].record.key == f.key(151) || hits[1].record.key == f.key(49)) << hits[1].record.key;
  EXPECT_EQ(hits[1].score, -std::sqrt(2605.0f));
}

// The index scores its own copies of the vectors and the records are read afterwards. A record
// written in between (here its copy in the index is made to differ from it) comes back with the
// score of the vector it is read with and, scoring lower than the index said, leaves its place
// to the next candidates; the others keep the index's scores to the bit, on the flat route and
// on the graph walk, whose Euclidean scores are minus the distance where the flat route's are
// minus its square.
TEST(VectorSearchTest, AHitScoresAsTheVectorItIsReadWith) {
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "graph walk" : "flat route");
    Config config;
    if (graph) config.flat_threshold = 0;
    RecordHandle h = open_record_handle(config);
    put_record(*h, "n", "a", "p", {}, std::vector<float>{1.0f, 0.25f, 0.0f});
    put_record(*h, "n", "b", "p", {}, std::vector<float>{1.0f, 0.5f, 0.0f});
    put_record(*h, "n", "c", "p", {}, std::vector<float>{1.0f, 1.0f, 0.0f});
    put_record(*h, "n", "d", "p", {}, std::vector<float>{-1.0f, 0.0f, 0.0f});
    const std::vector<float> query{1.0f, 0.0f, 0.0f};
    auto search = [&](uint64_t k, DistanceMetric metric) {
      return scored_keys(h->vector_memory_search("n", query, {}, k, metric, std::nullopt).value());
    };
    // At rest: the index's scores.
    using Scores = std::vector<std::pair<std::string, float>>;
    const Scores cosines = search(3, DistanceMetric::Cosine);
    ASSERT_EQ(cosines.size(), 3u);
    const float plain[] = {1.0f / std::sqrt(1.0625f), 1.0f / std::sqrt(1.25f), 1.0f / std::sqrt(2.0f)};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(cosines[i].first, std::string(1, char('a' + i)));
      EXPECT_FLOAT_EQ(cosines[i].second, plain[i]);
    }
    const Scores euclidean_at_rest =
        graph ? Scores{{"a", -0.25f}, {"b", -0.5f}, {"c", -1.0f}} : Scores{{"a", -0.0625f}, {"b", -0.25f}, {"c", -1.0f}};
    EXPECT_EQ(search(3, DistanceMetric::Euclidean), euclidean_at_rest);

    // "m" is orthogonal to the query; the index holds the query itself for it.
    const MemoryRecord m = put_record(*h, "n", "m", "p", {}, std::vector<float>{0.0f, 1.0f, 0.0f});
    const std::shared_ptr<IndexPort> index = h->engine_handle().value()->index();
    ASSERT_TRUE(index->add_node(m.node_id, FilterBitset::all_set(), VectorRepresentations::full(query),
                                index->storage_offset_of(m.node_id).value()));
    EXPECT_EQ(search(2, DistanceMetric::Cosine), (Scores{cosines[0], cosines[1]}));
    EXPECT_EQ(search(4, DistanceMetric::Cosine), (Scores{cosines[0], cosines[1], cosines[2], {"m", 0.0f}}));
    EXPECT_EQ(search(3, DistanceMetric::Euclidean), euclidean_at_rest);
  }
}

TEST(VectorSearchTest, QueryOfAnotherLengthIsRefused) {
  Fixture f;
  Result<Hits> r = f.h->vector_memory_search("n", std::vector<float>{1, 2, 3}, {}, 5, DistanceMetric::Cosine,
                                             std::nullopt);
  ASSERT_FALSE(r.has_value());
  const auto* dm = r.error().get_if<err::DimensionMismatch>();
  ASSERT_NE(dm, nullptr) << r.error().message();
  EXPECT_EQ(dm->expected, 4u);
  EXPECT_EQ(dm->got, 3u);
  EXPECT_TRUE(f.h->vector_memory_search("n", {}, {}, 5, DistanceMetric::Cosine, std::nullopt).value().empty());
}

TEST(VectorSearchTest, AutoTuneHalvesOnTheTenthSuccessAndGrowsOnAMiss) {
  Fixture f;
  auto_tune_breadth() = 100;
  auto_tune_successes() = 10;
  EXPECT_EQ(f.search({3, 1, 3, 2}, {}, 1).size(), 1u);
  EXPECT_EQ(auto_tune_breadth().load(), 50u);
  EXPECT_EQ(auto_tune_successes().load(), 11u);
  auto_tune_breadth() = 12;
  auto_tune_successes() = 20;
  f.search({3, 1, 3, 2}, {}, 1);
  EXPECT_EQ(auto_tune_breadth().load(), 10u);  // never below 10
  // k 0 asks the index for nothing: a miss widens by half (at most 2000) and resets the count.
  EXPECT_TRUE(f.search({3, 1, 3, 2}, {}, 0).empty());
  EXPECT_EQ(auto_tune_breadth().load(), 15u);
  EXPECT_EQ(auto_tune_successes().load(), 0u);
  auto_tune_breadth() = 1900;
  f.search({3, 1, 3, 2}, {}, 0);
  EXPECT_EQ(auto_tune_breadth().load(), 2000u);
  auto_tune_breadth() = 50;
}

}  // namespace
}  // namespace quelm::testing::vector_search_test

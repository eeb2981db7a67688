// Direct vector search on the handle: distances nearest first, the empty answers, the
// zero-norm and length refusals; the records nearest to a stored record, scored so that a
// duplicate scores 1 and never including the record itself; the snippet on a closed handle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "db/snippet.h"
#include "index/cp_index.h"
#include "index/hnsw_node.h"
#include "index/index_port.h"
#include "search_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::vector_api_test {
namespace {

using Floats = std::vector<float>;

// Success becomes the text "no error", so a query that should be refused but is answered fails on
// a plain text comparison instead of asking a result that holds a value for its error.
std::string error_text(const Result<std::vector<SearchHit>>& r) { return r ? "no error" : r.error().message(); }
std::string error_text(const Result<std::vector<MemorySearchHit>>& r) { return r ? "no error" : r.error().message(); }

// Keeps the order of the hits, so comparing the ids checks the ranking as well as the membership.
std::vector<u128> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<u128> out;
  for (const SearchHit& h : hits) out.push_back(h.node_id);
  return out;
}

TEST(SearchVectorTest, DistancesNearestFirstUnderCosine) {
  RecordHandle h = open_record_handle();
  const MemoryRecord a = put_record(*h, "n", "a", "x", {}, Floats{1, 0, 0});
  const MemoryRecord b = put_record(*h, "n", "b", "x", {}, Floats{0, 1, 0});
  const MemoryRecord c = put_record(*h, "n", "c", "x", {}, Floats{1, 1, 0});
  // The query has length 2 while a has length 1: cosine ignores length, so a is still at distance
  // 0. For c the cosine is 2 / (2 * sqrt(2)), about 0.707, which puts it at 0.293, between a and
  // b.
  const std::vector<SearchHit> hits = h->search_vector(Floats{2, 0, 0}, 3).value();
  ASSERT_EQ(ids_of(hits), (std::vector<u128>{a.node_id, c.node_id, b.node_id}));
  // Distances, smaller nearer: the same direction is 0, a right angle 1.
  EXPECT_FLOAT_EQ(hits[0].distance, 0.0f);
  EXPECT_NEAR(hits[1].distance, 1.0f - std::sqrt(0.5f), 1e-6f);
  EXPECT_FLOAT_EQ(hits[2].distance, 1.0f);
  EXPECT_EQ(ids_of(h->search_vector(Floats{2, 0, 0}, 2).value()), (std::vector<u128>{a.node_id, c.node_id}));
}

TEST(SearchVectorTest, QueriesRefusedOrAnsweredEmpty) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "a", "x", {}, Floats{1, 0, 0});
  const std::string zero_norm = std::string("Invalid input: ") + kZeroNormQueryText;
  struct Case {
    const char* name;
    Floats query;
    uint64_t top_k;
    std::string error;  // empty: answered
    size_t hits;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All queries run against the one stored record, so an answered query gives at most 1 hit. The
  // two small norms lie on either side of the limit: 2^-23 is about 1.2e-7, so 1e-8 is refused and
  // 1e-3 is answered.
  const Case cases[] = {
      {"empty query", {}, 5, "", 0},
      {"top_k 0", {1, 0, 0}, 0, "", 0},
      {"zeros", {0, 0, 0}, 5, zero_norm, 0},
      {"norm 1e-8, below 2^-23", {1e-8f, 0, 0}, 5, zero_norm, 0},
      {"norm 1e-3", {1e-3f, 0, 0}, 5, "", 1},
      {"a NaN norm is not refused", {nan, 0, 0}, 5, "", 0},
      {"another length", {1, 0}, 5, "Vector dimension mismatch: expected 3, got 2", 0},
  };
  for (const Case& c : cases) {
    const Result<std::vector<SearchHit>> r = h->search_vector(c.query, c.top_k);
    if (c.error.empty()) {
      // The message is streamed only when the assertion fails, so error() is not asked of a result
      // that holds a value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.hits) << c.name;
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
  h->close();
  EXPECT_TRUE(h->search_vector(Floats{}, 5).value().empty());  // answered before the engine is asked for
  EXPECT_TRUE(h->search_vector(Floats{1, 0, 0}, 0).value().empty());
  // With a query and a count that both need the index, the closed handle shows.
  EXPECT_TRUE(h->search_vector(Floats{1, 0, 0}, 1).error().is<err::NotInitialized>());
}

TEST(SearchVectorTest, EuclideanIndexTakesAZeroQueryAndReportsDistances) {
  RecordHandle h = open_record_handle();
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  // The swap comes before the first put, so that the vectors below go into the Euclidean index.
  EngineInternals::swap_index(*engine_of(*h), port_over(CPIndex::init(config, IndexBackend::in_memory()).value()));
  const MemoryRecord far = put_record(*h, "n", "far", "x", {}, Floats{0, 3, 0});
  const MemoryRecord near = put_record(*h, "n", "near", "x", {}, Floats{0, 0, 1});
  // The zero query refused under cosine is valid here: it is a point, 1 away from near and 3 away
  // from far.
  const std::vector<SearchHit> hits = h->search_vector(Floats{0, 0, 0}, 5).value();
  ASSERT_EQ(ids_of(hits), (std::vector<u128>{near.node_id, far.node_id}));
  EXPECT_FLOAT_EQ(hits[0].distance, 1.0f);
  // Only the order is checked for far, which holds whether the index reports 3 or its square 9;
  // near's 1 is its own square.
  EXPECT_GT(hits[1].distance, hits[0].distance);

  // The duplicate of a record scores 1 under this metric too.
  put_record(*h, "n", "copy", "x", {}, Floats{0, 3, 0});
  // The source is at distance 0 from itself as well, yet the single place goes to the copy, scored
  // 1 - 0.
  const std::vector<MemorySearchHit> similar = h->similar_to_key("n", "far", 1).value();
  ASSERT_EQ(hit_keys(similar), (std::vector<std::string>{"copy"}));
  EXPECT_FLOAT_EQ(similar[0].score, 1.0f);
}

TEST(SimilarToKeyTest, NeighboursOfTheNamespaceScoredByOneMinusDistance) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "src", "x", {}, Floats{1, 0, 0});
  put_record(*h, "n", "dup", "x", {}, Floats{2, 0, 0});
  put_record(*h, "n", "near", "x", {}, Floats{1, 1, 0});
  put_record(*h, "n", "far", "x", {}, Floats{0, 1, 0});
  // The cosine distances from src are 0 for dup, about 0.293 for near and 1 for far, so a count of
  // 2 leaves far out.
  const std::vector<MemorySearchHit> hits = h->similar_to_key("n", "src", 2).value();
  ASSERT_EQ(hit_keys(hits), (std::vector<std::string>{"dup", "near"}));
  // Compared by bits, so even a rounding error in the last place of the score would fail.
  EXPECT_EQ(float_bits(hits[0].score), float_bits(1.0f));  // an exact duplicate, not 0
  EXPECT_NEAR(hits[1].score, std::sqrt(0.5f), 1e-6f);
  EXPECT_FALSE(hits[0].explanation.has_value());
  EXPECT_EQ(hits[0].record.key, "dup");

  // The largest count does not wrap to 0 candidates when one is added for the source.
  EXPECT_EQ(hit_keys(h->similar_to_key("n", "src", UINT64_MAX).value()),
            (std::vector<std::string>{"dup", "near", "far"}));
  EXPECT_TRUE(h->similar_to_key("n", "src", 0).value().empty());
}

TEST(SimilarToKeyTest, OtherNamespacesTakePlacesAndAreDropped) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "src", "x", {}, Floats{1, 0, 0});
  put_record(*h, "n", "mine", "x", {}, Floats{0, 1, 0});
  // The two records of o lie almost along src, at distances of about 0.00005 and 0.0002, while
  // mine is at 1. They therefore rank ahead of mine among the candidates, which are taken before
  // the namespace is checked.
  put_record(*h, "o", "a", "x", {}, Floats{1, 0.01f, 0});
  put_record(*h, "o", "b", "x", {}, Floats{1, 0.02f, 0});
  // Three candidates: src, o/a, o/b; none of them is another record of n.
  EXPECT_TRUE(h->similar_to_key("n", "src", 2).value().empty());
  // One more candidate reaches mine: src, o/a, o/b and mine are fetched, and dropping the source
  // and the two of o leaves one hit, fewer than the 3 asked for.
  EXPECT_EQ(hit_keys(h->similar_to_key("n", "src", 3).value()), (std::vector<std::string>{"mine"}));
}

TEST(SimilarToKeyTest, Refusals) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "src", "x", {}, Floats{1, 0, 0});
  put_record(*h, "n", "plain", "no vector");
  // The put succeeds, but an all-zero vector is not kept, so this record is refused below with the
  // same message as one put without a vector.
  put_record(*h, "n", "zeros", "stored without one", {}, Floats{0, 0, 0});
  struct Case {
    std::string ns, key, error;
  };
  // The last case uses a key that exists in n: the source is looked up by namespace and key
  // together.
  const Case cases[] = {
      {"n", "missing", "memory record not found: n/missing"},
      {"n", "plain", "No vector stored for key: n/plain"},
      {"n", "zeros", "No vector stored for key: n/zeros"},
      {"m", "src", "memory record not found: m/src"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(h->similar_to_key(c.ns, c.key, 3)), c.error) << c.key;
  // The types are checked besides the texts, since callers can tell a missing record from one
  // without a vector by them.
  EXPECT_TRUE(h->similar_to_key("n", "missing", 3).error().is<err::NotFound>());
  EXPECT_TRUE(h->similar_to_key("n", "plain", 3).error().is<err::NoVectorForKey>());
  // The explicit length 3 keeps the zero byte inside the namespace; built from the literal alone,
  // the string would end at "a" and be a valid name.
  EXPECT_TRUE(h->similar_to_key(std::string("a\0b", 3), "src", 3).error().is<err::Validation>());
  EXPECT_TRUE(h->similar_to_key("n", "", 3).error().is<err::Validation>());
  h->close();
  EXPECT_TRUE(h->similar_to_key("n", "src", 3).error().is<err::NotInitialized>());
}

TEST(GenerateSnippetTest, AnswersOnAClosedHandle) {
  RecordHandle h = open_record_handle();
  h->close();
  const std::string payload =
      "Release notes: the storage engine now compacts its layout in the background, and the search "
      "pipeline explains every hit it returns when asked to.";
  // The match ignores case, and the snippet keeps the payload's own spelling, not the query's.
  EXPECT_EQ(h->generate_snippet("a quick brown fox", "QUICK", true), "a <strong>quick</strong> brown fox");
  EXPECT_EQ(h->generate_snippet("a quick brown fox", "quick", false), "a quick brown fox");
  EXPECT_EQ(h->generate_snippet(payload, "explains", false),
            generate_snippet_with_highlighting(payload, "explains", false));
  // A query of nothing but a pair of quotes gives no snippet at all, which differs from an empty
  // string.
  EXPECT_EQ(h->generate_snippet(payload, "\"\"", true), std::nullopt);

  // Its event names the query and the flag, never the payload.
  ScopedLogCapture log;
  // The capture began after the calls above, so this call alone accounts for the single event
  // expected. The query is itself a word of the payload, so "secret" is the word that would reveal
  // the payload in the log.
  h->generate_snippet("secret payload words", "payload", true);
  const std::vector<LogEvent> events = log.find("generate_snippet");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("text_query"), "payload");
  EXPECT_EQ(*events[0].field("with_highlighting"), "true");
  // Goes through every field of the event, so a field added later that carries the payload would
  // fail here too.
  for (const LogField& f : events[0].fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << f.key;
}

}  // namespace
}  // namespace quelm::testing::vector_api_test

// One request over several namespaces: pages merged by score (NaN last, ties in list order),
// cut to top_k; invalid namespaces skipped; the first search error fails the call.
#include <gtest/gtest.h>

#include <limits>

#include "search_test_util.h"

namespace quelm::testing::search_multi_test {
namespace {

using Sparse = std::map<uint32_t, float>;

// Sparse-only search scores a record by its weight on dimension 1 (the query's weight is 1).
void put_weighted(const Embedded& db, const std::string& ns, const std::string& key, Sparse sparse) {
  put_record(db, ns, key, "text", {}, std::nullopt, std::move(sparse));
}

MemorySearchRequest sparse_request(uint64_t top_k, Sparse query = {{1, 1.0f}}) {
  MemorySearchRequest r;
  r.namespace_ = "ignored";
  r.query_sparse = std::move(query);
  r.top_k = top_k;
  r.include_quarantined = true;
  return r;
}

std::vector<std::string> ns_keys(const std::vector<MemorySearchHit>& hits) {
  std::vector<std::string> out;
  for (const MemorySearchHit& h : hits) out.push_back(h.record.namespace_ + "/" + h.record.key);
  return out;
}

TEST(SearchMultiTest, MergedByScoreThenListOrder) {
  RecordHandle h = open_record_handle();
  put_weighted(*h, "a", "x", {{1, 0.9f}});
  put_weighted(*h, "a", "y", {{1, 0.5f}});
  put_weighted(*h, "b", "z", {{1, 0.7f}});
  put_weighted(*h, "c", "t", {{1, 0.9f}});
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names namespaces;
    uint64_t top_k;
    Names hits;
  };
  const std::string bad("a\0b", 3);
  const Case cases[] = {
      {"scores across namespaces", {"a", "b"}, 2, {"a/x", "b/z"}},
      {"everything", {"a", "b"}, 10, {"a/x", "b/z", "a/y"}},
      {"ties in list order", {"c", "a"}, 10, {"c/t", "a/x", "a/y"}},
      {"ties in list order, reversed", {"a", "c"}, 10, {"a/x", "c/t", "a/y"}},
      {"a namespace twice", {"b", "b"}, 10, {"b/z", "b/z"}},
      {"invalid namespaces skipped", {bad, "b", ""}, 10, {"b/z"}},
      {"only invalid namespaces", {bad}, 10, {}},
      {"no namespaces", {}, 10, {}},
      {"top_k 0", {"a", "b"}, 0, {}},
      {"an empty namespace", {"none", "b"}, 10, {"b/z"}},
  };
  for (const Case& c : cases) {
    const Result<std::vector<MemorySearchHit>> r = h->search_multi(c.namespaces, sparse_request(c.top_k));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(ns_keys(*r), c.hits) << c.name;
  }
  const std::vector<MemorySearchHit> two = h->search_multi(Names{"a", "b"}, sparse_request(2)).value();
  EXPECT_EQ(two[0].score, 0.9f);
  EXPECT_EQ(two[1].score, 0.7f);
}

TEST(SearchMultiTest, NotANumberScoresGoLast) {
  RecordHandle h = open_record_handle();
  put_weighted(*h, "a", "x", {{1, 0.9f}});
  put_weighted(*h, "a", "nan", {{2, 1.0f}});
  put_weighted(*h, "b", "z", {{1, 0.7f}});
  put_weighted(*h, "b", "w", {{1, -0.5f}});
  // a's page is [x, nan] (NaN last within the page), b's [z, w]: the merge must carry the NaN
  // past every number of b, which a comparison by "greater" alone does not order.
  const Sparse query{{1, 1.0f}, {2, std::numeric_limits<float>::quiet_NaN()}};
  const std::vector<MemorySearchHit> hits =
      h->search_multi(std::vector<std::string>{"a", "b"}, sparse_request(10, query)).value();
  EXPECT_EQ(ns_keys(hits), (std::vector<std::string>{"a/x", "b/z", "b/w", "a/nan"}));
  EXPECT_EQ(ns_keys(h->search_multi(std::vector<std::string>{"a", "b"}, sparse_request(3, query)).value()),
            (std::vector<std::string>{"a/x", "b/z", "b/w"}));
}

TEST(SearchMultiTest, ASearchErrorFailsTheCall) {
  RecordHandle h = open_record_handle();
  put_weighted(*h, "a", "x", {{1, 0.9f}});
  MemorySearchRequest r = sparse_request(10);
  r.query_vector = {0, 0};  // a zero cosine query: every namespace's search refuses it
  r.distance_metric = DistanceMetric::Cosine;
  const std::string bad("a\0b", 3);
  const Result<std::vector<MemorySearchHit>> failed = h->search_multi(std::vector<std::string>{bad, "a"}, r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<err::InvalidInput>());
  // Explanations the request asks for stay attached to the merged hits.
  MemorySearchRequest explained = sparse_request(10);
  explained.explain = true;
  const std::vector<MemorySearchHit> hits = h->search_multi(std::vector<std::string>{"a"}, explained).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].explanation.value().identity, std::string("a\0x", 3));
  h->close();
  EXPECT_TRUE(h->search_multi(std::vector<std::string>{"a"}, sparse_request(10)).error().is<err::NotInitialized>());
}

}  // namespace
}  // namespace quelm::testing::search_multi_test

// The sparse leg: the golden dot products, the float order of the sums, negative weights,
// filters, expiry, the namespace check, ties, k, and a damaged posting value.
#include <gtest/gtest.h>

#include "db/sparse_index.h"
#include "search_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::sparse_search_test {
namespace {

using Hits = std::vector<MemorySearchHit>;
using Sparse = std::map<uint32_t, float>;

Hits search(const Embedded& db, const Sparse& query, uint64_t k = 10, const Metadata& filters = {}) {
  Result<Hits> r = db.sparse_memory_search("n", query, filters, k);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Hits{};
}

TEST(SparseSearchTest, GoldenDotProducts) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "a", "p", {}, std::nullopt, Sparse{{1, 0.5f}, {3, 2.0f}});
  put_record(*h, "n", "b", "p", {}, std::nullopt, Sparse{{3, 1.0f}});
  put_record(*h, "m", "c", "p", {}, std::nullopt, Sparse{{3, 9.0f}});  // another namespace
  const auto hits = scored_keys(search(*h, Sparse{{3, 1.0f}, {7, 1.0f}}));
  EXPECT_EQ(hits, (std::vector<std::pair<std::string, float>>{{"a", 2.0f}, {"b", 1.0f}}));
  EXPECT_TRUE(search(*h, Sparse{}).empty());
  EXPECT_TRUE(search(*h, Sparse{{99, 1.0f}}).empty());
}

TEST(SparseSearchTest, SumsInDimensionOrderAndEdgeCases) {
  RecordHandle h = open_record_handle();
  // 1e8 + 1 - 1e8 is 0 in floats taken in dimension order (1e8 + 1 rounds to 1e8), 1 in any
  // order that adds the two large products first.
  put_record(*h, "n", "order", "p", {}, std::nullopt, Sparse{{1, 1e8f}, {2, 1.0f}, {3, -1e8f}});
  put_record(*h, "n", "neg", "p", {}, std::nullopt, Sparse{{2, -3.0f}});
  put_record(*h, "n", "tie-b", "p", {{"t", Value::string("x")}}, std::nullopt, Sparse{{2, 0.5f}});
  put_record(*h, "n", "tie-a", "p", {{"t", Value::string("y")}}, std::nullopt, Sparse{{2, 0.5f}});
  MemoryInput brief = input_of("n", "brief", "p");
  brief.sparse_vector = Sparse{{2, 100.0f}};
  brief.ttl_ms = 10;
  ASSERT_TRUE(h->put(brief).has_value());
  g_record_clock_ms += 1000;  // "brief" expired; its postings remain

  const Sparse q{{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
  const auto all = scored_keys(search(*h, q));
  EXPECT_EQ(all, (std::vector<std::pair<std::string, float>>{
                     {"tie-a", 0.5f}, {"tie-b", 0.5f}, {"order", 0.0f}, {"neg", -3.0f}}));
  EXPECT_EQ(hit_keys(search(*h, q, 2)), (std::vector<std::string>{"tie-a", "tie-b"}));
  EXPECT_TRUE(search(*h, q, 0).empty());
  EXPECT_EQ(hit_keys(search(*h, q, 10, {{"t", Value::string("x")}})), std::vector<std::string>{"tie-b"});
}

TEST(SparseSearchTest, HitsAreScoredByTheRecordAsRead) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "a", "p", {}, std::nullopt, Sparse{{1, 0.5f}, {3, 2.0f}});
  put_record(*h, "n", "b", "p", {}, std::nullopt, Sparse{{3, 1.0f}});
  put_record(*h, "n", "c", "p");
  // Postings left by earlier versions: b's weight was 100, c held dimension 3.
  StorageBackend& backend = EngineInternals::backend(*h->engine_handle().value());
  MemoryRecord old_b = h->get("n", "b").value().value();
  old_b.sparse_vector = Sparse{{3, 100.0f}};
  MemoryRecord old_c = h->get("n", "c").value().value();
  old_c.sparse_vector = Sparse{{3, 7.0f}};
  for (const MemoryRecord* r : {&old_b, &old_c}) {
    for (const BackendWriteOp& op : sparse_put_ops(*r)) ASSERT_TRUE(backend.write_batch({op}));
  }
  EXPECT_EQ(scored_keys(search(*h, Sparse{{3, 1.0f}})),
            (std::vector<std::pair<std::string, float>>{{"a", 2.0f}, {"b", 1.0f}}));
}

// What fusion asks the leg about a record must be what the leg would have said of it.
TEST(SparseSearchTest, TheRescorerScoresARecordAsTheLegDoes) {
  RecordHandle h = open_record_handle();
  // 1 + 1e8 - 1e8 is 0 in dimension order, 1 in the reverse order.
  put_record(*h, "n", "order", "p", {}, std::nullopt, Sparse{{1, 1.0f}, {2, 1e8f}, {3, -1e8f}});
  put_record(*h, "n", "b", "p", {}, std::nullopt, Sparse{{3, 0.25f}, {9, 4.0f}});
  put_record(*h, "n", "off", "p", {}, std::nullopt, Sparse{{9, 4.0f}});
  const Sparse q{{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
  const RankedLeg leg = h->sparse_leg("n", q, {}, 5).value();
  ASSERT_TRUE(leg.rescorer);
  EXPECT_EQ(leg.limit, 5u);
  ASSERT_EQ(hit_keys(leg.hits), (std::vector<std::string>{"b", "order"}));
  for (const MemorySearchHit& hit : leg.hits) {
    EXPECT_EQ(float_bits(leg.rescorer->score(hit.record).value()), float_bits(hit.score)) << hit.record.key;
  }
  EXPECT_FALSE(leg.rescorer->score(h->get("n", "off").value().value()).has_value());
  EXPECT_FALSE(h->sparse_leg("n", Sparse{}, {}, 5).value().rescorer);
}

TEST(SparseSearchTest, ShortPostingValueFailsTheSearch) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "a", "p", {}, std::nullopt, Sparse{{3, 2.0f}});
  StorageBackend& backend = EngineInternals::backend(*h->engine_handle().value());
  const std::string key = sparse_posting_key("n", 3, "a");
  std::string value = backend.get(BackendPartition::SparseIndex, key).value().value();
  value.resize(value.size() - 1);  // the weight is one byte short
  ASSERT_TRUE(backend.put(BackendPartition::SparseIndex, key, value));
  Result<Hits> r = h->sparse_memory_search("n", Sparse{{3, 1.0f}}, {}, 10);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<err::Serialization>(), nullptr);
  EXPECT_TRUE(r.error().message().starts_with("Serialization error: sparse posting decode error: "))
      << r.error().message();

  h->close();
  EXPECT_TRUE(h->sparse_memory_search("n", Sparse{}, {}, 10).value().empty());  // before the engine is taken
  EXPECT_NE(h->sparse_memory_search("n", Sparse{{3, 1.0f}}, {}, 10).error().get_if<err::NotInitialized>(), nullptr);
}

}  // namespace
}  // namespace quelm::testing::sparse_search_test

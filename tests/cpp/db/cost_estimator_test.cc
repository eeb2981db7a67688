#include "db/cost_estimator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

namespace quelm::cost_estimator_test {
namespace {

FieldMap fields(std::string name, FieldValue value) { return FieldMap{{std::move(name), std::move(value)}}; }

// Counts built as the engine builds them: one bump per stored node.
struct Counts {
  CardinalityCounts counts;
  void add(const std::string& field, const FieldValue& value, int times = 1) {
    for (int n = 0; n < times; ++n) counts.bump(fields(field, value));
  }
};

TEST(Selectivity, EstimatesFromCountsAndTheIndexSize) {
  Counts c;
  c.add("lang", FieldValue::string("en"), 30);
  c.add("lang", FieldValue::string("de"), 10);
  c.add("tags", FieldValue::list_string({}), 4);
  c.add("tags", FieldValue::null(), 1);
  c.add("tags", FieldValue::list_string({"a"}), 1);
  for (int v = 0; v < 99; ++v) c.add("f99", FieldValue::integer(v));
  for (int v = 0; v < 100; ++v) c.add("f100", FieldValue::integer(v));
  c.add("many", FieldValue::string("x"), 250);
  const FieldValue en = FieldValue::string("en");
  const FieldValue unseen = FieldValue::string("zz");
  const FieldValue zz_int = FieldValue::integer(1000);

  const struct {
    std::string field;
    FilterOp op;
    FieldValue value;
    uint64_t n;
    float want;
  } cases[] = {
      {"nope", FilterOp::Eq, en, 100, 0.0f},
      {"nope", FilterOp::Neq, en, 100, 1.0f},
      {"nope", FilterOp::Gt, en, 100, 0.5f},
      {"lang", FilterOp::Eq, en, 100, 0.3f},
      {"lang", FilterOp::Neq, en, 100, 1.0f - 30.0f / 100.0f},
      {"lang", FilterOp::Eq, unseen, 100, 0.0f},   // a field still gaining keys never saw it
      {"lang", FilterOp::Neq, unseen, 100, 1.0f},
      {"lang", FilterOp::Gt, unseen, 100, 0.33f},  // every range on a known field
      {"lang", FilterOp::Lte, en, 100, 0.33f},
      {"f99", FilterOp::Eq, zz_int, 100, 0.0f},    // 99 keys tracked
      {"f100", FilterOp::Eq, zz_int, 100, 1.0f / 100.0f},  // 100: it may be uncounted
      {"f100", FilterOp::Neq, zz_int, 100, 1.0f - 1.0f / 100.0f},
      // An empty list is looked up under "null", the null value's key (empty lists are not
      // counted themselves: they have no key).
      {"tags", FilterOp::Eq, FieldValue::list_string({}), 100, 0.01f},
      {"tags", FilterOp::Eq, FieldValue::null(), 100, 0.01f},
      {"tags", FilterOp::Eq, FieldValue::list_string({"b", "a"}), 100, 0.0f},  // the first element's key
      {"many", FilterOp::Eq, FieldValue::string("x"), 100, 2.5f},  // not clamped
      {"many", FilterOp::Neq, FieldValue::string("x"), 100, 1.0f - 2.5f},
      // An empty index: what the counts say, without fractions.
      {"nope", FilterOp::Eq, en, 0, 1.0f},
      {"nope", FilterOp::Neq, en, 0, 1.0f},
      {"nope", FilterOp::Lt, en, 0, 1.0f},
      {"lang", FilterOp::Eq, en, 0, 1.0f},
      {"lang", FilterOp::Eq, unseen, 0, 0.0f},
      {"lang", FilterOp::Neq, en, 0, 0.0f},
      {"lang", FilterOp::Neq, unseen, 0, 1.0f},
      {"lang", FilterOp::Gte, en, 0, 0.5f},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(estimate_selectivity(c.counts, k.n, k.field, k.op, k.value), k.want)
        << k.field << " " << filter_op_name(k.op) << " " << Value::from_field_value(k.value).debug() << " N=" << k.n;
  }
}

// A field whose last key was taken away has no counts left.
TEST(Selectivity, EmptiedFieldHasNoCounts) {
  Counts c;
  c.add("lang", FieldValue::string("en"));
  c.counts.subtract(fields("lang", FieldValue::string("en")));
  EXPECT_EQ(estimate_selectivity(c.counts, 10, "lang", FilterOp::Gt, FieldValue::string("a")), 0.5f);
}

TEST(CostEstimator, ReadsTheIndexItIsGiven) {
  Counts c;
  c.add("lang", FieldValue::string("en"), 2);
  std::shared_mutex lock;
  std::shared_ptr<IndexPort> index = new_in_memory_port();
  const CostEstimator estimator(c.counts, lock, index);
  EXPECT_EQ(estimator.selectivity("lang", FilterOp::Eq, FieldValue::string("en")), 1.0f);  // N = 0
  for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE(index->add_node(id, ALL_BITSET, VectorRepresentations::full({1.0f, float(id)}), 0));
  EXPECT_EQ(estimator.selectivity("lang", FilterOp::Eq, FieldValue::string("en")), 0.5f);
}

// Estimates read under the shared lock while a writer changes the counts under the exclusive
// one: every estimate sees whole updates (here always between 0 and 1, never a torn map).
TEST(CostEstimator, EstimatesRunBesideCountUpdates) {
  CardinalityCounts counts;
  std::shared_mutex lock;
  std::shared_ptr<IndexPort> index = new_in_memory_port();
  for (NodeId id = 1; id <= 100; ++id) ASSERT_TRUE(index->add_node(id, ALL_BITSET, VectorRepresentations::full({1.0f, float(id)}), 0));
  const CostEstimator estimator(counts, lock, index);
  std::thread writer([&] {
    for (int n = 0; n < 2000; ++n) {
      std::unique_lock guard(lock);
      counts.bump(fields("f", FieldValue::integer(n % 150)));
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const float e = estimator.selectivity("f", FilterOp::Eq, FieldValue::integer(7));
        if (!(e >= 0.0f && e <= 1.0f)) ++bad;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(estimator.selectivity("f", FilterOp::Eq, FieldValue::integer(7)), 14.0f / 100.0f);
}

}  // namespace
}  // namespace quelm::cost_estimator_test

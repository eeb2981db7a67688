// Separate operator trees over one node source run side by side while a writer stores and
// deletes nodes: every query finishes without error and every row it yields honours its plan.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/cost_estimator.h"
#include "operator_test_util.h"
#include "query/planner.h"

namespace quelm::query::concurrent_plans_test {
namespace {

using namespace testing;
using LO = LogicalOperator;

TEST(ConcurrentPlans, TreesShareOneSourceWhileItChanges) {
  auto source = std::make_shared<FakeNodeSource>();
  CardinalityCounts counts;
  std::shared_mutex counts_lock;
  std::shared_ptr<const IndexPort> index = new_in_memory_port();
  // Ids 0 to 299 spread over the years 2000 to 2049, six nodes a year; id 31, for example, gets
  // 2031.
  for (NodeId id = 0; id < 300; ++id) {
    source->put(node(id, {{"type", s("doc")}, {"year", i(2000 + static_cast<int64_t>(id % 50))}}));
  }

  LogicalPlan plan;
  plan.operators = {{LO::Scan{"doc"}}, {LO::FilterRelational{"year", RelOp::Gt, i(2030)}},
                    {LO::Sort{"year", true}}, {LO::Dedup{"year"}}};

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (NodeId n = 0; n < 600; ++n) {
      const NodeId id = 300 + n;
      source->put(node(id, {{"type", s("doc")}, {"year", i(2000 + static_cast<int64_t>(id % 50))}}));
      // Of the six initial ids that share a year, two are multiples of 3, so at least four nodes
      // of every year survive all removals. From n = 300 on, the ids removed are ones this thread
      // stored itself.
      if (n % 3 == 0) source->remove(n);
    }
    writing = false;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const CostEstimator estimator(counts, counts_lock, index);
      // Each reader runs at least 15 queries and goes on until the writer has finished, so queries
      // overlap the changes however the threads are scheduled.
      for (int q = 0; q < 15 || writing; ++q) {
        ExecContext ctx = context_over(source);
        auto tree = optimize_and_compile(plan, ctx, estimator);
        // A compile error is turned into a failed result, so compiling and running are counted in
        // one place.
        auto out = tree ? run(**tree) : Result<std::vector<UnifiedNode>>(fail(tree.error()));
        if (!out) {
          ++failures;
          continue;
        }
        int64_t previous = INT64_MAX;
        for (const UnifiedNode& row : *out) {
          const int64_t year = *row.get_field("year")->get_if<FieldKind::Int>();
          if (year <= 2030 || year >= previous) ++failures;  // filtered, sorted, one row per year
          previous = year;
        }
        // Years 2031 to 2049 pass the filter, which makes 19 rows after the dedup at any moment of
        // the writing. The budget must be back at zero while the tree still exists.
        if (out->size() != 19 || ctx.budget->used() != 0) ++failures;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelm::query::concurrent_plans_test

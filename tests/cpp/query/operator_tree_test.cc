// Operator trees as wholes: teardown of any height, the budget an abandoned tree gives back,
// and the text form of a tree.
#include <gtest/gtest.h>

#include "db/cost_estimator.h"
#include "operator_test_util.h"
#include "query/join_operator.h"
#include "query/planner.h"
#include "query/row_operators.h"

namespace quelm::query::operator_tree_test {
namespace {

using namespace testing;
using LO = LogicalOperator;

// Far taller than any plan compiles to; a recursive teardown would exhaust the stack.
TEST(OperatorTree, TallTreesTearDownWithoutRecursion) {
  OperatorPtr tree = rows({node(1), node(2)});
  for (int n = 0; n < 300000; ++n) tree = make_operator<PhysicalLimit>(std::move(tree), 5);
  tree.reset();
  SUCCEED();
}

TEST(OperatorTree, ExplainIndentsChildrenInOrder) {
  OperatorPtr join = make_operator<PhysicalNestedLoopJoin>(make_operator<PhysicalLimit>(rows({}), 1), rows({}), "a",
                                                           "b", ExecContext{});
  EXPECT_EQ(explain_tree(*join), "NestedLoopJoin[a = b]\n  Limit[1]\n    Rows\n  Rows\n");
}

// Whatever an abandoned tree holds (scan chunks, the join's right side, the sort buffer, a
// subquery's row) goes back to the budget when the tree is destroyed, closed or not.
TEST(OperatorTree, AbandonedTreesGiveTheirBudgetBack) {
  auto source = std::make_shared<FakeNodeSource>();
  for (NodeId id = 1; id <= 50; ++id) source->put(node(id, {{"type", s("t")}, {"k", i(static_cast<int64_t>(id % 5))}}));
  CardinalityCounts counts;
  std::shared_mutex lock;
  const CostEstimator estimator(counts, lock, new_in_memory_port());

  LogicalPlan sub;
  sub.operators = {{LO::Scan{"t"}}, {LO::Project{{"k"}}}};
  LogicalPlan left;
  left.operators = {{LO::Scan{"t"}}};
  LogicalPlan right = left;
  LogicalPlan plan;
  plan.operators = {{LO::Join{Box<LogicalPlan>(left), Box<LogicalPlan>(right), "k", "k"}},
                    {LO::SubqueryFilter{"k", RelOp::Neq, Box<LogicalPlan>(sub)}},
                    {LO::Sort{"k", false}}};
  ExecContext ctx = context_over(source);
  {
    auto tree = optimize_and_compile(plan, ctx, estimator);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE((*tree)->open());
    auto row = (*tree)->next();
    ASSERT_TRUE(row && *row);
    EXPECT_GT(ctx.budget->used(), 0u);
  }
  EXPECT_EQ(ctx.budget->used(), 0u);

  // 40 rows of the 50 pass k != 1 (the subquery's first row has k 1), each joined with its 10 mates.
  auto tree = optimize_and_compile(plan, ctx, estimator);
  ASSERT_TRUE(tree);
  EXPECT_EQ(run_ids(**tree).size(), 400u);
  EXPECT_EQ(ctx.budget->used(), 0u);

  // The subquery's first row is charged on top of its scan's ids and rows: one byte short of
  // the sum refuses the query, the sum runs it.
  const uint64_t scanned = 50 * sizeof(NodeId) + 50 * row_bytes(node(1, {{"type", s("t")}, {"k", i(1)}}));
  const uint64_t first = row_bytes(node(1, {{"k", i(1)}}));
  LogicalPlan only_sub;
  only_sub.operators = {{LO::Scan{"Node#1"}}, {LO::SubqueryFilter{"k", RelOp::Eq, Box<LogicalPlan>(sub)}}};
  for (uint64_t limit : {scanned + first - 1, scanned + first}) {
    ExecContext tight = context_over(source);
    tight.budget = std::make_shared<MemoryBudget>(limit);
    tree = optimize_and_compile(only_sub, tight, estimator);
    ASSERT_TRUE(tree);
    auto out = run(**tree);
    if (limit < scanned + first) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code(), ErrorCode::ResourceLimit);
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(ids(*out), Ids{1});
    }
  }
}

}  // namespace
}  // namespace quelm::query::operator_tree_test

// The operators over several inputs: the nested-loop join, the subquery filter and the
// reciprocal-rank fusion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operator_test_util.h"
#include "query/join_operator.h"
#include "query/rrf_fusion.h"

namespace quelm::query::combine_operators_test {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(JoinKey, PartAfterTheLastDot) {
  EXPECT_EQ(join_key("a.owner"), "owner");
  EXPECT_EQ(join_key("x.y.z"), "z");
  EXPECT_EQ(join_key("id"), "id");
  EXPECT_EQ(join_key("a."), "");
}

TEST(NestedLoopJoin, MatchesEqualValuesOfOneKind) {
  std::vector<UnifiedNode> left = {
      node(1, {{"owner", s("u1")}, {"title", s("a")}}),
      node(2, {{"owner", i(7)}}),
      node(3, {{"owner", FieldValue::null()}}),
      node(4, {{"owner", f(kNaN)}}),
      node(5, {{"owner", f(2.0)}}),
      node(6),
      node(7, {{"owner", FieldValue::list_int({7})}}),
      node(8, {{"owner", s("u1")}}),
  };
  std::vector<UnifiedNode> right = {
      node(100, {{"id", s("u1")}, {"name", s("Ann")}, {"title", s("boss")}}),
      node(101, {{"id", i(7)}}),
      node(102, {{"id", FieldValue::null()}}),
      node(103, {{"id", f(kNaN)}}),
      node(104, {{"id", i(2)}}),  // Int 2 is not Float 2.0
      node(105, {{"id", FieldValue::list_int({7})}}),
      node(106, {{"id", s("u1")}, {"name", s("Bo")}}),
  };
  auto left_probe = std::make_shared<Probe>();
  auto right_probe = std::make_shared<Probe>();
  PhysicalNestedLoopJoin join(rows(left, left_probe), rows(right, right_probe), "a.owner", "b.id", ExecContext{});
  auto out = run(join);
  ASSERT_TRUE(out) << out.error().message();
  // Left order, each left row's matches in right order; joined rows carry the left id.
  EXPECT_EQ(ids(*out), (Ids{1, 1, 2, 3, 8, 8}));
  EXPECT_EQ(right_probe->closes, 1);  // closed at the end of open, not again by close
  EXPECT_EQ(left_probe->closes, 1);

  const UnifiedNode& first = (*out)[0];
  EXPECT_EQ(first.fields, (quelm::FieldMap{{"id", s("u1")}, {"name", s("Ann")}, {"owner", s("u1")}, {"title", s("a")}}));
  EXPECT_TRUE(first.vector.is_none());
  EXPECT_TRUE(first.edges.empty());
  EXPECT_EQ(first.fields.at("title"), s("a"));  // the left value stays
}

TEST(NestedLoopJoin, EmptySidesStillDrainTheLeft) {
  const std::vector<UnifiedNode> left = {node(1, {{"k", i(1)}}), node(2), node(3, {{"k", i(3)}})};
  for (bool right_empty : {true, false}) {
    auto left_probe = std::make_shared<Probe>();
    std::vector<UnifiedNode> right;
    if (!right_empty) right.push_back(node(9, {{"other", i(1)}}));  // lacks the key
    PhysicalNestedLoopJoin join(rows(left, left_probe), rows(right), "k", "k", ExecContext{});
    EXPECT_EQ(run_ids(join), Ids{});
    EXPECT_EQ(left_probe->pulls, 4);  // three rows and the end
  }
}

TEST(NestedLoopJoin, RightSideIsChargedAndErrorsPassThrough) {
  std::vector<UnifiedNode> right(4, node(9, {{"k", s(std::string(500, 'x'))}}));
  ExecContext ctx;
  ctx.budget = std::make_shared<MemoryBudget>(3 * row_bytes(right[0]));
  PhysicalNestedLoopJoin join(rows({node(1)}), rows(right), "k", "k", ctx);
  auto out = join.open();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::ResourceLimit);

  auto failing = make_operator<RowsOperator>(std::vector<UnifiedNode>{node(1)}, std::make_shared<Probe>(), 0,
                                             Error::backend("left failed"));
  PhysicalNestedLoopJoin join2(std::move(failing), rows({node(2)}), "k", "k", ExecContext{});
  auto result = run(join2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), Error::backend("left failed").message());
}

SubqueryItem item(std::string field, RelOp op, std::vector<UnifiedNode> sub_rows, std::string returned) {
  return SubqueryItem{std::move(field), op, rows(std::move(sub_rows)), std::move(returned)};
}

TEST(SubqueryFilter, ComparesWithTheFirstRowsReturnedField) {
  const std::vector<UnifiedNode> outer = {
      node(1, {{"age", i(30)}}), node(2, {{"age", i(40)}}), node(3), node(4, {{"age", s("40")}}),
  };
  const struct {
    RelOp op;
    std::vector<UnifiedNode> sub;
    std::string returned;
    Ids want;
  } cases[] = {
      // The returned field's value, not the alphabetically first field ("age" < "limit").
      {RelOp::Eq, {node(9, {{"age", i(30)}, {"limit", i(40)}})}, "limit", {2}},
      {RelOp::Gt, {node(9, {{"limit", i(35)}}), node(10, {{"limit", i(0)}})}, "limit", {2}},
      // Neq does not pass an outer row that lacks the field, nor one of another kind.
      {RelOp::Neq, {node(9, {{"limit", i(40)}})}, "limit", {1}},
      // No rows, or a first row without the field: no outer row passes.
      {RelOp::Neq, {}, "limit", {}},
      {RelOp::Neq, {node(9, {{"other", i(1)}}), node(10, {{"limit", i(1)}})}, "limit", {}},
  };
  for (const auto& c : cases) {
    std::vector<SubqueryItem> items;
    items.push_back(item("t.age", c.op, c.sub, c.returned));
    PhysicalSubqueryFilter filter(rows(outer), std::move(items), ExecContext{});
    EXPECT_EQ(run_ids(filter), c.want) << rel_op_name(c.op) << " " << c.sub.size();
  }
}

TEST(SubqueryFilter, RunsEverySubqueryToItsEndBeforeTheOuterSide) {
  auto sub_probe = std::make_shared<Probe>();
  std::vector<SubqueryItem> items;
  items.push_back({"a", RelOp::Gte, rows({node(9, {{"v", i(2)}}), node(10), node(11)}, sub_probe), "v"});
  items.push_back(item("b", RelOp::Eq, {node(9, {{"v", s("x")}})}, "v"));
  const std::vector<UnifiedNode> outer = {
      node(1, {{"a", i(3)}, {"b", s("x")}}), node(2, {{"a", i(1)}, {"b", s("x")}}), node(3, {{"a", i(2)}, {"b", s("y")}}),
  };
  PhysicalSubqueryFilter filter(rows(outer), std::move(items), ExecContext{});
  EXPECT_EQ(run_ids(filter), Ids{1});
  EXPECT_EQ(sub_probe->pulls, 4);
  EXPECT_EQ(sub_probe->closes, 1);

  std::vector<SubqueryItem> failing;
  failing.push_back({"a", RelOp::Eq,
                     make_operator<RowsOperator>(std::vector<UnifiedNode>{node(1)}, std::make_shared<Probe>(), 1,
                                                 Error::io_other("subquery failed")),
                     "v"});
  auto outer_probe = std::make_shared<Probe>();
  PhysicalSubqueryFilter broken(rows(outer, outer_probe), std::move(failing), ExecContext{});
  auto opened = broken.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "IO error: subquery failed");
  EXPECT_EQ(outer_probe->opens, 0);
}

UnifiedNode scored(NodeId id, std::string leg) { return node(id, {{"leg", s(std::move(leg))}}); }

TEST(RrfFusion, RanksByReciprocalRankSums) {
  // Node 5: rank 0 of the first leg and rank 2 of the second, 1/61 + 1/63; node 3 1/61;
  // nodes 2 and 1 1/62 each.
  std::vector<OperatorPtr> legs;
  legs.push_back(rows({scored(5, "first"), scored(2, "first")}));
  legs.push_back(rows({scored(3, "second"), scored(1, "second"), scored(5, "second")}));
  legs.push_back(rows({}));
  PhysicalRrfFusion fusion(std::move(legs), kDefaultRrfK, ExecContext{});
  auto out = run(fusion);
  ASSERT_TRUE(out);
  EXPECT_EQ(ids(*out), (Ids{5, 3, 1, 2}));  // 2 and 1 both hold 1/62: the smaller id first
  EXPECT_EQ((*out)[0].fields.at("leg"), s("first"));  // the row of the earliest leg is kept
}

TEST(RrfFusion, TiesRepeatsAndEmptyLegs) {
  {
    std::vector<OperatorPtr> legs;
    legs.push_back(rows({scored(8, "a"), scored(4, "a")}));
    legs.push_back(rows({scored(4, "b"), scored(8, "b")}));  // equal sums, either leg order
    PhysicalRrfFusion fusion(std::move(legs), kDefaultRrfK, ExecContext{});
    EXPECT_EQ(run_ids(fusion), (Ids{4, 8}));
  }
  {
    // With k = 0: node 1 scores 1/1, node 2 1/2, node 3 1/3 + 1/4 (its repeat adds its share
    // and keeps the first row), node 4 1/5 (the repeat took rank 3).
    std::vector<OperatorPtr> legs;
    legs.push_back(rows({scored(1, "x"), scored(2, "x"), scored(3, "first"), scored(3, "again"), scored(4, "x")}));
    PhysicalRrfFusion fusion(std::move(legs), 0.0f, ExecContext{});
    auto out = run(fusion);
    ASSERT_TRUE(out);
    EXPECT_EQ(ids(*out), (Ids{1, 3, 2, 4}));
    EXPECT_EQ((*out)[1].fields.at("leg"), s("first"));
  }
  {
    // Scores that do not compare (NaN) order by id.
    std::vector<OperatorPtr> legs;
    legs.push_back(rows({scored(3, "x"), scored(1, "x"), scored(2, "x")}));
    PhysicalRrfFusion fusion(std::move(legs), std::numeric_limits<float>::quiet_NaN(), ExecContext{});
    EXPECT_EQ(run_ids(fusion), (Ids{1, 2, 3}));
  }
  {
    // The kept rows are charged; a leg's error leaves nothing held.
    ExecContext ctx;
    ctx.budget = std::make_shared<MemoryBudget>(2 * row_bytes(scored(1, "x")));
    std::vector<OperatorPtr> legs;
    legs.push_back(rows({scored(1, "x"), scored(2, "x"), scored(1, "x")}));
    legs.push_back(make_operator<RowsOperator>(std::vector<UnifiedNode>{scored(1, "x")}, std::make_shared<Probe>(), 1,
                                               Error::io_other("leg failed")));
    PhysicalRrfFusion fusion(std::move(legs), kDefaultRrfK, ctx);
    auto opened = fusion.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "IO error: leg failed");
    EXPECT_EQ(ctx.budget->used(), 0u);
  }
  {
    std::vector<OperatorPtr> none;
    PhysicalRrfFusion fusion(std::move(none), kDefaultRrfK, ExecContext{});
    EXPECT_EQ(run_ids(fusion), Ids{});
  }
}

}  // namespace
}  // namespace quelm::query::combine_operators_test

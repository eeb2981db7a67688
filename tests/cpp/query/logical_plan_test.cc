/*
 * Checks how parsed statements are lowered into LogicalPlan trees. lower_text turns query text
 * into a plan, plan_of and boxed build the expected tree by hand, and the two are compared with
 * ==. Other tests pin the positions of the variant alternatives at compile time and show that
 * copying a plan copies its nested plans as well. The last one destroys very deep trees on a
 * thread with a small stack.
 */
#include "query/logical_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "query/debug.h"
#include "test_util.h"
#include "testing/small_stack.h"

namespace quelm::query::logical_plan_test {
namespace {

using namespace testing;  // NOLINT
using Op = LogicalOperator;

// Settings other than the temperature keep their defaults; a case that needs a role or a search
// profile sets it on the returned plan.
LogicalPlan plan_of(std::vector<LogicalOperator> operators, float temperature = 0.0f) {
  LogicalPlan plan;
  plan.operators = std::move(operators);
  plan.temperature = temperature;
  return plan;
}

// Handles FROM queries and SELECT statements. For another kind of statement std::get throws
// std::bad_variant_access, which fails the test.
LogicalPlan lower_text(std::string_view text) {
  Statement statement = parse_ok(text);
  if (auto* query = std::get_if<Query>(&statement)) return into_logical_plan(std::move(*query));
  return into_logical_plan(std::move(std::get<SelectStatement>(statement)));
}

TEST(LogicalPlanTest, OperatorNumbersAreFixed) {
  using Kinds = decltype(LogicalOperator::kind);
  // These checks run at compile time, so inserting, removing or reordering an operator breaks the
  // build here. A new operator at the end also trips the size check and needs a line of its own.
  static_assert(std::variant_size_v<Kinds> == 11);
  static_assert(std::is_same_v<std::variant_alternative_t<0, Kinds>, Op::Scan>);
  static_assert(std::is_same_v<std::variant_alternative_t<1, Kinds>, Op::Traverse>);
  static_assert(std::is_same_v<std::variant_alternative_t<2, Kinds>, Op::FilterRelational>);
  static_assert(std::is_same_v<std::variant_alternative_t<3, Kinds>, Op::VectorSearch>);
  static_assert(std::is_same_v<std::variant_alternative_t<4, Kinds>, Op::TextFilter>);
  static_assert(std::is_same_v<std::variant_alternative_t<5, Kinds>, Op::Project>);
  static_assert(std::is_same_v<std::variant_alternative_t<6, Kinds>, Op::Sort>);
  static_assert(std::is_same_v<std::variant_alternative_t<7, Kinds>, Op::Limit>);
  static_assert(std::is_same_v<std::variant_alternative_t<8, Kinds>, Op::Dedup>);
  static_assert(std::is_same_v<std::variant_alternative_t<9, Kinds>, Op::Join>);
  static_assert(std::is_same_v<std::variant_alternative_t<10, Kinds>, Op::SubqueryFilter>);
  static_assert(std::variant_size_v<Statement> == 7);
  static_assert(std::is_same_v<std::variant_alternative_t<0, Statement>, Query>);
  static_assert(std::is_same_v<std::variant_alternative_t<6, Statement>, InsertMessageStatement>);
}

// Takes the plan by value: a caller that passes a named plan keeps its copy, and one that moves
// its plan in avoids copying the tree.
Box<LogicalPlan> boxed(LogicalPlan plan) { return Box<LogicalPlan>(std::move(plan)); }

TEST(LogicalPlanTest, Lowering) {
  struct Case {
    std::string_view text;
    LogicalPlan expected;
  };
  std::vector<Case> cases;
  cases.push_back({"FROM docs", plan_of({{Op::Scan{"docs"}}})});

  // The expected order differs from the text: SIGUE is written before WHERE but its Traverse
  // follows the filters, and FETCH is written before RANK BY but its Project follows the Sort.
  // TYPE, the aliases and AS OF leave nothing in the plan.
  LogicalPlan full = plan_of({{Op::Scan{"people"}},
                              {Op::FilterRelational{"age", RelOp::Gt, FieldValue::integer(30)}},
                              {Op::VectorSearch{"body", "cats", 0.5f}},
                              {Op::TextFilter{"title", "dogs"}},
                              {Op::Traverse{1, 3, "knows"}},
                              {Op::Sort{"age", true}},
                              {Op::Project{{"name", "age"}}}},
                             0.9f);
  // The role and the search profile belong to the plan as a whole and add no operator.
  full.enforce_role = "admin";
  full.search_profile = SearchProfileConfig{SearchProfileMode::Keyword, std::nullopt, 7};
  cases.push_back({R"(FROM people SIGUE 1..3 "knows" TYPE person AS friend f AS OF 5 )"
                   R"(WHERE age > 30 AND body ~ "cats", min = 0.5 AND title ~ "dogs" FETCH name, age )"
                   R"(RANK BY age DESC WITH TEMPERATURE 0.9 ROLE "admin" PROFILE keyword candidate_k 7)",
                   full});

  // SELECT * adds no Project, so the plan is the bare Scan.
  cases.push_back({"SELECT * FROM t", plan_of({{Op::Scan{"t"}}})});
  cases.push_back({"SELECT a FROM t x AS OF 3 WITH TEMPERATURE 0.25",
                   plan_of({{Op::Scan{"t"}}, {Op::Project{{"a"}}}}, 0.25f)});
  // Each literal keeps its own type in the filter, and a comparison with null becomes an ordinary
  // filter holding a null value.
  cases.push_back({"SELECT * FROM t WHERE s = \"x\" AND f >= 1.5 AND b = true AND n = null",
                   plan_of({{Op::Scan{"t"}},
                            {Op::FilterRelational{"s", RelOp::Eq, FieldValue::string("x")}},
                            {Op::FilterRelational{"f", RelOp::Gte, FieldValue::float64(1.5)}},
                            {Op::FilterRelational{"b", RelOp::Eq, FieldValue::boolean(true)}},
                            {Op::FilterRelational{"n", RelOp::Eq, FieldValue::null()}}})});

  // Three joined tables: one Join whose left plan holds the Join of the first two.
  LogicalPlan first_two = plan_of({{Op::Join{boxed(plan_of({{Op::Scan{"t1"}}})),
                                             boxed(plan_of({{Op::Scan{"t2"}}})), "x.id", "y.ref"}}});
  // Join fields keep their alias prefix, as in "y.k". The WHERE filter lands in the outermost
  // plan, behind the Join, and so applies to joined rows.
  cases.push_back({"SELECT a FROM t1 x JOIN t2 y ON x.id = y.ref JOIN t3 z ON y.k = z.k WHERE a = 1",
                   plan_of({{Op::Join{boxed(first_two), boxed(plan_of({{Op::Scan{"t3"}}})), "y.k", "z.k"}},
                            {Op::FilterRelational{"a", RelOp::Eq, FieldValue::integer(1)}},
                            {Op::Project{{"a"}}}})});

  // A subquery condition: the present but empty WHERE adds nothing.
  LogicalPlan sub = plan_of({{Op::Scan{"u"}}, {Op::FilterRelational{"k", RelOp::Eq, FieldValue::integer(1)}},
                             {Op::Project{{"id"}}}});
  cases.push_back({"SELECT * FROM t WHERE id < (SELECT id FROM u WHERE k = 1)",
                   plan_of({{Op::Scan{"t"}}, {Op::SubqueryFilter{"id", RelOp::Lt, boxed(sub)}}})});

  // Both plans are printed on a mismatch, since a bare EXPECT_TRUE would say only that they
  // differ.
  for (const Case& k : cases) {
    const LogicalPlan plan = lower_text(k.text);
    EXPECT_TRUE(plan == k.expected) << k.text << "\n  got:  " << debug_string(plan)
                                    << "\n  want: " << debug_string(k.expected);
  }
}

TEST(LogicalPlanTest, PlainPlanOfAFromClause) {
  // The alias "x" drops out. A join gives a plan with one Join operator, each side being a plan of
  // its own with a Scan.
  EXPECT_TRUE(from_clause_to_plain_plan(single("t", "x")) == plan_of({{Op::Scan{"t"}}}));
  const LogicalPlan joined = from_clause_to_plain_plan(join(single("a"), single("b"), "l", "r"));
  EXPECT_TRUE(joined == plan_of({{Op::Join{boxed(plan_of({{Op::Scan{"a"}}})), boxed(plan_of({{Op::Scan{"b"}}})),
                                           "l", "r"}}}));
}

TEST(LogicalPlanTest, CopiesAreDeep) {
  LogicalPlan plan = lower_text("SELECT * FROM t JOIN u v ON a = b WHERE id = (SELECT * FROM w)");
  LogicalPlan copy = plan;
  // The source comes first, here the Join, so the subquery filter is at index 1.
  auto& sub = std::get<Op::SubqueryFilter>(copy.operators[1].kind);
  std::get<Op::Scan>(sub.subquery_plan->operators[0].kind).entity = "changed";
  EXPECT_FALSE(copy == plan);
  // If the two plans shared the nested plan, the edit above would show up here as "changed".
  EXPECT_EQ(std::get<Op::Scan>(std::get<Op::SubqueryFilter>(plan.operators[1].kind).subquery_plan->operators[0].kind)
                .entity,
            "w");
}

// Trees built by hand, far deeper than the grammar allows, are destroyed without recursion, on a
// thread with a 1 MiB stack: a recursive teardown, several frames a level, would need megabytes
// of it for 40,000 levels, whatever the process's own stack limit is.
TEST(LogicalPlanTest, DeepTreesTearDownWithoutRecursion) {
  constexpr size_t kDepth = 40'000;
  // Each inner block ends while still on the small stack, so its tree is destroyed there and not
  // on the test's main thread.
  quelm::testing::on_small_stack([] {
    {
      FromClause from = single("t0");
      // Every round makes the tree so far the left side of a new join, so the depth grows by one.
      for (size_t i = 0; i < kDepth; ++i) from = join(std::move(from), single("t"), "a", "b");
    }
    {
      SelectStatement select;
      for (size_t i = 0; i < kDepth; ++i) {
        SelectStatement outer;
        // The previous statement is moved into the new one as its subquery, then the new one takes
        // its place.
        outer.subquery_conditions.push_back(subquery("f", RelOp::Eq, std::move(select)));
        select = std::move(outer);
      }
    }
    {
      // Built by moves only: an initializer list would copy each level, and copies recurse.
      LogicalPlan plan;
      plan.operators.push_back({Op::Scan{"t"}});
      // Each round adds two levels, a Join inside a SubqueryFilter, so both kinds of nesting
      // alternate and the finished tree is 80,000 plans deep.
      for (size_t i = 0; i < kDepth; ++i) {
        LogicalPlan outer;
        outer.operators.push_back({Op::Join{boxed(std::move(plan)), boxed(LogicalPlan()), "a", "b"}});
        LogicalPlan wrapped;
        wrapped.operators.push_back({Op::Scan{"s"}});
        wrapped.operators.push_back({Op::SubqueryFilter{"f", RelOp::Eq, boxed(std::move(outer))}});
        plan = std::move(wrapped);
      }
    }
  });
  // Getting here is the result: a stack overflow would have ended the process.
  SUCCEED();
}

}  // namespace
}  // namespace quelm::query::logical_plan_test

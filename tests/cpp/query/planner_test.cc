// The planner over a fake node source and a real selectivity estimate: the order in which it
// stacks operators, filters ordered (never dropped) by their estimates, the clauses it
// refuses, nesting limits, and whole statements from IQL text to rows.
#include <gtest/gtest.h>

#include "db/cost_estimator.h"
#include "operator_test_util.h"
#include "query/iql.h"
#include "query/planner.h"

namespace quelm::query::planner_test {
namespace {

using namespace testing;
using LO = LogicalOperator;

// Keeps the operators in the order given, which lets a test list them in an order the planner has
// to rearrange.
LogicalPlan plan_of(std::vector<LogicalOperator> ops) {
  LogicalPlan p;
  p.operators = std::move(ops);
  return p;
}
LogicalOperator scan(std::string entity) { return {LO::Scan{std::move(entity)}}; }
LogicalOperator where(std::string field, RelOp op, FieldValue v) {
  return {LO::FilterRelational{std::move(field), op, std::move(v)}};
}
LogicalOperator project(std::vector<std::string> fields) { return {LO::Project{std::move(fields)}}; }
// The nested plan is moved into its box, so nested_subqueries can wrap a deep plan again and again
// without copying it.
LogicalOperator subquery(std::string field, RelOp op, LogicalPlan sub) {
  return {LO::SubqueryFilter{std::move(field), op, Box<LogicalPlan>(std::move(sub))}};
}
LogicalOperator join(LogicalPlan left, LogicalPlan right, std::string lf, std::string rf) {
  return {LO::Join{Box<LogicalPlan>(std::move(left)), Box<LogicalPlan>(std::move(right)), std::move(lf), std::move(rf)}};
}

// 200 docs and 100 vectors in the index, so the estimates are: tag = "rare" 0.05, year > x
// 0.33, kind = "a" 0.5, an unknown field's Neq 1.0, lang = "en" 1.95 (counts cover every
// stored node, the index only those with a vector).
class PlannerTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  PlannerTest() : source_(std::make_shared<FakeNodeSource>()) {
    auto index = new_in_memory_port();
    for (NodeId id = 1; id <= 100; ++id) {
      EXPECT_TRUE(index->add_node(id, ALL_BITSET, VectorRepresentations::full({1.0f, float(id), 0.5f}), 0));
    }
    // The index is filled through a mutable pointer first and afterwards held as a pointer to
    // const.
    index_ = std::move(index);
    // The fields follow from the id, so expected rows can be worked out by hand. "rare" falls on
    // 40, 80, 120, 160 and 200, kind "a" on 1 to 50, and "de" on 40 alone. Years repeat after 100
    // ids: 1 and 101 share 2001, while 100 and 200 have 2000. Five rare nodes over 100 indexed
    // vectors give the estimate 0.05.
    for (NodeId id = 1; id <= 200; ++id) {
      store(node(id, {{"type", s("doc")},
                      {"tag", s(id % 40 == 0 ? "rare" : "common")},
                      {"year", i(2000 + static_cast<int64_t>(id % 100))},
                      {"kind", s(id <= 50 ? "a" : "b")},
                      {"lang", s(id == 40 ? "de" : "en")},
                      {"body", s(id % 2 ? "odd document" : "even document")}}));
    }
  }

  // Puts the node into the source and its fields into the counts together. A node added to the
  // source alone would be scanned but missing from the estimates.
  void store(const UnifiedNode& n) {
    source_->put(n);
    counts_.bump(n.fields);
  }
  // Called for each compilation, so nodes that a test stores in its own body are counted as well.
  CostEstimator estimator() const { return CostEstimator(counts_, counts_lock_, index_); }
  Result<OperatorPtr> compile(const LogicalPlan& plan) {
    return optimize_and_compile(plan, context_over(source_), estimator());
  }
  std::string explain(const LogicalPlan& plan) {
    auto tree = compile(plan);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(tree) << tree.error().message();
    return tree ? explain_tree(**tree) : "";
  }
  // A plan that does not compile yields no rows but has already failed the check, so it cannot
  // pass for an empty result.
  Ids run_plan(const LogicalPlan& plan) {
    auto tree = compile(plan);
    EXPECT_TRUE(tree) << tree.error().message();
    return tree ? run_ids(**tree) : Ids{};
  }
  // Takes the whole path from text through parsing, lowering and compiling to row ids. SELECT and
  // FROM statements are supported; for another kind std::get throws.
  Ids run_iql(std::string_view text) {
    auto statement = parse_iql_statement(text);
    EXPECT_TRUE(statement) << statement.error().message();
    if (!statement) return {};
    if (auto* select = std::get_if<SelectStatement>(&*statement)) return run_plan(into_logical_plan(std::move(*select)));
    return run_plan(into_logical_plan(std::get<Query>(std::move(*statement))));
  }

  std::shared_ptr<FakeNodeSource> source_;
  CardinalityCounts counts_;
  // Mutable because estimator() is const but still has to hand out a mutex that can be locked.
  mutable std::shared_mutex counts_lock_;
  std::shared_ptr<const IndexPort> index_;
};

TEST_F(PlannerTest, StacksOperatorsInTheirFixedOrder) {
  // Listed nearly back to front on purpose: the tree must not depend on this order. The two Dedup
  // operators are merged into one with their fields in plan order, kind before year.
  LogicalPlan p = plan_of({
      {LO::Dedup{"kind"}},
      {LO::Limit{10}},
      project({"year", "kind"}),
      {LO::Sort{"year", true}},
      {LO::TextFilter{"body", "odd"}},
      subquery("year", RelOp::Gt, plan_of({scan("doc"), project({"year"})})),
      where("kind", RelOp::Eq, s("a")),
      where("tag", RelOp::Eq, s("rare")),
      scan("doc"),
      {LO::Dedup{"year"}},
  });
  // The outermost operator is printed first, so rows flow from the bottom up. Both relational
  // conditions share one Filter, with tag (0.05) ahead of kind (0.5). Sort is below Project and
  // can therefore use fields that the projection removes. The SubqueryFilter prints its input
  // first and the subquery's tree second.
  EXPECT_EQ(explain(p),
            "Dedup[kind, year]\n"
            "  Limit[10]\n"
            "    Project[year, kind]\n"
            "      Sort[year desc]\n"
            "        TextFilter[body ~ \"odd\"]\n"
            "          SubqueryFilter[year Gt (subquery).year]\n"
            "            Filter[tag Eq String(\"rare\"), kind Eq String(\"a\")]\n"
            "              Scan[doc]\n"
            "            Project[year]\n"
            "              Scan[doc]\n");
}

TEST_F(PlannerTest, OrdersFiltersBySelectivityAndAppliesEveryOne) {
  LogicalPlan p = plan_of({
      scan("doc"),
      where("lang", RelOp::Eq, s("en")),      // 1.95: still applied
      where("kind", RelOp::Eq, s("a")),       // 0.5
      where("nope", RelOp::Neq, s("x")),      // 1.0: still applied (passes rows without it)
      where("year", RelOp::Gt, i(2030)),      // 0.33
      where("tag", RelOp::Eq, s("rare")),     // 0.05
      where("kind2", RelOp::Neq, s("x")),     // 1.0, after "nope": equal estimates keep plan order
  });
  // All six conditions share one Filter and appear by rising estimate, so the most selective one
  // is tested first.
  EXPECT_EQ(explain(p),
            "Filter[tag Eq String(\"rare\"), year Gt Int(2030), kind Eq String(\"a\"), nope Neq String(\"x\"), "
            "kind2 Neq String(\"x\"), lang Eq String(\"en\")]\n"
            "  Scan[doc]\n");
  // Ids 40 and 80 are rare with year 2040 and 2080 > 2030, kind "a" only for 40, whose lang
  // is "de": the filter estimated above 1.0 decides.
  EXPECT_EQ(run_plan(p), Ids{});
  // Index 1 is the lang condition. With "de" it accepts id 40, which also meets the other five:
  // rare, kind "a", year 2040, and neither "nope" nor "kind2" present.
  p.operators[1] = where("lang", RelOp::Eq, s("de"));
  EXPECT_EQ(run_plan(p), Ids{40});
  // Of the rare ids 40, 80, 120, 160 and 200 (years 2040, 2080, 2020, 2060, 2000), three
  // pass year > 2030.
  EXPECT_EQ(run_plan(plan_of({scan("doc"), where("tag", RelOp::Eq, s("rare")), where("year", RelOp::Gt, i(2030))})),
            (Ids{40, 80, 160}));
}

TEST_F(PlannerTest, SourcesOfAPlan) {
  // A plan without operators reads every stored node, here all 200.
  EXPECT_EQ(explain(LogicalPlan{}), "Scan[*]\n");
  EXPECT_EQ(run_plan(LogicalPlan{}).size(), 200u);
  // When a plan names several entities, the last Scan decides.
  EXPECT_EQ(explain(plan_of({scan("first"), scan("second")})), "Scan[second]\n");
  // A join ignores the plan's own scan entity; its filters apply to the joined rows.
  LogicalPlan j = plan_of({scan("ignored"), join(plan_of({scan("doc")}), plan_of({scan("Node#1")}), "d.kind", "kind"),
                           where("year", RelOp::Lt, i(2010))});
  EXPECT_EQ(explain(j),
            "Filter[year Lt Int(2010)]\n"
            "  NestedLoopJoin[d.kind = kind]\n"
            "    Scan[doc]\n"
            "    Scan[Node#1]\n");
  // Node#1 has kind "a", so ids 1 to 50 find a partner, and year < 2010 keeps 1 to 9. Id 100 has
  // the year 2000 but kind "b" and drops out at the join. A joined row carries the id of its left
  // side.
  EXPECT_EQ(run_plan(j), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The limit applies before the de-duplication: at most 10 rows, here 2.
  EXPECT_EQ(run_plan(plan_of({scan("doc"), {LO::Limit{10}}, {LO::Dedup{"body"}}})), (Ids{1, 2}));
}

TEST_F(PlannerTest, RefusesWhatItCannotCarryOut) {
  // Hybrid mode keeps both kinds of condition, so the similarity condition is still there to be
  // refused even though a text condition stands beside it.
  LogicalPlan hybrid = plan_of({scan("doc"), {LO::VectorSearch{"body", "odd", 0.5f}}, {LO::TextFilter{"body", "odd"}}});
  hybrid.search_profile = SearchProfileConfig{};
  hybrid.search_profile->mode = SearchProfileMode::Hybrid;
  const struct {
    // Several cases expect the same message, so the name tells which one failed.
    std::string name;
    LogicalPlan plan;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"traverse", plan_of({scan("doc"), {LO::Traverse{1, 2, "knows"}}}), ErrorCode::Iql,
       "IQL error: SIGUE traversal is not supported"},
      {"traverse in a join side", plan_of({join(plan_of({{LO::Traverse{}}}), LogicalPlan{}, "a", "b")}), ErrorCode::Iql,
       "IQL error: SIGUE traversal is not supported"},
      {"vector", plan_of({{LO::VectorSearch{"body", "odd", 0.5f}}}), ErrorCode::Iql,
       "IQL error: vector similarity conditions are not supported"},
      {"vector in hybrid", hybrid, ErrorCode::Iql, "IQL error: vector similarity conditions are not supported"},
      {"subquery *", plan_of({subquery("year", RelOp::Eq, plan_of({scan("doc")}))}), ErrorCode::Iql,
       "IQL error: a subquery must name the field it returns"},
      {"subquery of no fields", plan_of({subquery("year", RelOp::Eq, plan_of({project({})}))}), ErrorCode::Iql,
       "IQL error: a subquery must name the field it returns"},
  };
  // Each refusal comes from compile, before a row is read. The case with the traversal inside a
  // join side shows that nested plans are checked as well.
  for (const auto& c : cases) {
    auto tree = compile(c.plan);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().code(), c.code) << c.name;
    EXPECT_EQ(tree.error().message(), c.message) << c.name;
  }
}

TEST_F(PlannerTest, SearchProfileDropsOneKindOfCondition) {
  auto with_profile = [](SearchProfileMode mode) {
    // year < 2003 keeps ids 1, 2, 100, 101, 102 and 200, and the text condition leaves the even
    // ones. In keyword mode the similarity condition is dropped, so the plan can run.
    LogicalPlan p = plan_of({scan("doc"), {LO::VectorSearch{"body", "odd", 0.5f}}, {LO::TextFilter{"body", "even"}},
                             where("year", RelOp::Lt, i(2003))});
    p.search_profile = SearchProfileConfig{};
    p.search_profile->mode = mode;
    return p;
  };
  // Even ids of the years 2000 to 2002.
  EXPECT_EQ(run_plan(with_profile(SearchProfileMode::Keyword)), (Ids{2, 100, 102, 200}));
  auto vector_mode = compile(with_profile(SearchProfileMode::Vector));
  ASSERT_FALSE(vector_mode);  // the text condition goes, the similarity condition stays
  EXPECT_EQ(vector_mode.error().message(), "IQL error: vector similarity conditions are not supported");
}

// Each subquery level nests one plan deeper; 64 run, 65 and far more are refused cleanly.
LogicalPlan nested_subqueries(size_t depth) {
  // Matches ids 1 and 101, both of the year 2001, so the subquery hands 2001 to the level above,
  // which selects the same two ids again.
  LogicalPlan innermost = plan_of({scan("doc"), where("year", RelOp::Eq, i(2001)), project({"year"})});
  for (size_t level = 0; level < depth; ++level) {
    LogicalPlan outer = plan_of({scan("doc"), project({"year"})});
    // Goes in at index 1, between the Scan and the Project. Moving the inner plan keeps each round
    // cheap; copying it would repeat the whole depth at every level.
    outer.operators.insert(outer.operators.begin() + 1, subquery("year", RelOp::Eq, std::move(innermost)));
    innermost = std::move(outer);
  }
  return innermost;
}

TEST_F(PlannerTest, NestingDepthIsCapped) {
  const LogicalPlan at_cap = nested_subqueries(kMaxNestingDepth);
  // The outermost plan does not count as a level: 64 nested subqueries give a depth of 64.
  EXPECT_EQ(plan_depth(at_cap), kMaxNestingDepth);
  EXPECT_EQ(run_plan(at_cap), (Ids{1, 101}));
  // One level past the cap checks the exact limit. The far deeper plan also has to be measured,
  // refused and destroyed, and a step that recursed once per level could exhaust the stack.
  for (size_t depth : {kMaxNestingDepth + 1, size_t{100000}}) {
    const LogicalPlan deep = nested_subqueries(depth);
    auto tree = compile(deep);
    ASSERT_FALSE(tree) << depth;
    // The number in this text is written out, so changing kMaxNestingDepth means changing the
    // message here too.
    EXPECT_EQ(tree.error().message(), "IQL error: query plan nested deeper than 64 levels");
  }
}

TEST_F(PlannerTest, HundredThousandConditionsRunAsOneOperatorEach) {
  LogicalPlan p = plan_of({scan("doc")});
  for (int n = 0; n < 100000; ++n) {
    // The bounds cycle through 2090 to 2094 and all of them apply, so 2094 decides: ids 94 to 99
    // and 194 to 199 remain. The text conditions then keep the odd ones, and de-duplicating by
    // body leaves the first, 95.
    p.operators.push_back(where("year", RelOp::Gte, i(2090 + n % 5)));
    p.operators.push_back({LO::TextFilter{"body", n % 2 ? "odd" : "document"}});
    p.operators.push_back({LO::Dedup{n % 2 ? "year" : "body"}});
  }
  auto tree = compile(p);
  ASSERT_TRUE(tree) << tree.error().message();
  // Odd ids of the years 2094 and later (95, 97, 99, 195, ...) share one body: one row.
  EXPECT_EQ(run_ids(**tree), (Ids{95}));
}

TEST_F(PlannerTest, StatementsFromText) {
  // These join the 200 docs from the constructor. The "type" field is what the entity name in FROM
  // selects on, so the docs stay out of the people and post queries.
  store(node(1000, {{"type", s("people")}, {"id", s("u1")}, {"name", s("Ann")}, {"age", i(41)}}));
  store(node(1001, {{"type", s("people")}, {"id", s("u2")}, {"name", s("Bo")}, {"age", i(29)}}));
  store(node(1002, {{"type", s("post")}, {"author", s("u2")}, {"words", i(10)}}));
  store(node(1003, {{"type", s("post")}, {"author", s("u1")}, {"words", i(20)}}));
  store(node(1004, {{"type", s("post")}, {"author", s("u3")}, {"words", i(30)}}));

  EXPECT_EQ(run_iql("SELECT name FROM people WHERE age > 30"), Ids{1000});
  // Bo is the one person under 40, and his id "u2" is the author of post 1002. The condition on
  // age works because a joined row also carries the fields of the people side.
  EXPECT_EQ(run_iql("SELECT * FROM post JOIN people p ON post.author = p.id WHERE age < 40"), Ids{1002});
  EXPECT_EQ(run_iql("SELECT * FROM post WHERE author = (SELECT id FROM people WHERE name = \"Ann\")"), Ids{1003});
  // Nobody is called "Cy", so the subquery returns no row and no post passes; an empty subquery is
  // not an error.
  EXPECT_EQ(run_iql("SELECT * FROM post WHERE author = (SELECT id FROM people WHERE name = \"Cy\")"), Ids{});
  EXPECT_EQ(run_iql("FROM post WHERE words >= 20 RANK BY words DESC"), (Ids{1004, 1003}));
  // Sorted by author, which FETCH does not return. This works because the sort runs before the
  // projection: u1, u2 and u3 give 1003, 1002 and 1004.
  EXPECT_EQ(run_iql("FROM post FETCH words RANK BY author"), (Ids{1003, 1002, 1004}));
  // Years above 2097 belong to ids 98, 99, 198 and 199, and the text condition keeps the odd ones.
  EXPECT_EQ(run_iql("FROM doc WHERE body ~ \"odd\" AND year > 2097"), (Ids{99, 199}));

  // The text parses without error; the refusal comes when the plan is compiled.
  auto star = parse_iql_statement("SELECT * FROM post WHERE author = (SELECT * FROM people)");
  ASSERT_TRUE(star);
  auto refused = compile(into_logical_plan(std::get<SelectStatement>(std::move(*star))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "IQL error: a subquery must name the field it returns");
}

}  // namespace
}  // namespace quelm::query::planner_test

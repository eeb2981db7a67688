/*
 * Pins the exact text that debug_string gives for parsed statements and for a logical plan. Each
 * statement goes from source text through parse_ok to debug_string, and the SELECT goes one step
 * further: into_logical_plan lowers the same value, which is then printed again. The comparisons
 * cover whole strings, so a change to a field name, the print order, a default or the number
 * format fails here.
 */
#include "query/debug.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace quelm::query::debug_test {
namespace {

using namespace testing;  // NOLINT

TEST(DebugTest, StatementsAndPlans) {
  EXPECT_EQ(debug_string(parse_ok("DELETE NODE#42")), "Delete(DeleteStatement { node_id: 42 })");
  // Fields print as n, t although the text gives t first, the inner quote is escaped again, and
  // the vector element 2 prints as 2.0.
  EXPECT_EQ(debug_string(parse_ok(R"(INSERT NODE#1 TYPE doc {t: "a\"b", n: 1.0} VECTOR [0.1, 2])")),
            R"(Insert(InsertStatement { node_id: 1, node_type: "doc", fields: {"n": Float(1.0), "t": String("a\"b")}, )"
            R"(vector: Some([0.1, 2.0]) }))");
  // The bare x after the edge label becomes the target alias, while the traversal's own alias
  // stays None.
  EXPECT_EQ(debug_string(parse_ok(R"(FROM d SIGUE 1..2 "e" x WHERE b ~ "q", min = 0.5 RANK BY s DESC PROFILE hybrid rrf_k 9)")),
            R"(Query(Query { from_entity: "d", traversal: Some(Traversal { min_depth: 1, max_depth: 2, edge_label: "e", )"
            R"(target_type: None, alias: None }), target_alias: "x", where_clause: Some([VectorSim("b", "q", 0.5)]), )"
            R"(fetch: None, rank_by: Some(RankBy { field: "s", desc: true }), temperature: None, owner_role: None, )"
            R"(search_profile: Some(SearchProfileConfig { mode: Hybrid, rrf_k: Some(9), candidate_k: None }), )"
            R"(as_of_ms: None }))");
  // A WHERE that holds just a subquery prints as Some([]), with the condition kept apart; the
  // inner SELECT has no WHERE and prints None.
  Statement select = parse_ok("SELECT a FROM t JOIN u v ON x = y WHERE k = (SELECT * FROM w)");
  EXPECT_EQ(debug_string(select),
            R"(Select(SelectStatement { projections: ["a"], from: Join { left: Single { entity: "t", alias: "target" }, )"
            R"(right: Single { entity: "u", alias: "v" }, left_field: "x", right_field: "y" }, where_clause: Some([]), )"
            R"(subquery_conditions: [SubqueryCondition { field: "k", op: Eq, subquery: SelectStatement { projections: [], )"
            R"(from: Single { entity: "w", alias: "target" }, where_clause: None, subquery_conditions: [], )"
            R"(temperature: None, as_of_ms: None } }], temperature: None, as_of_ms: None }))");
  // The move empties select, so its own text has to be checked before this line.
  const LogicalPlan plan = into_logical_plan(std::get<SelectStatement>(std::move(select)));
  // The empty condition list adds no filter, SELECT * adds no Project, and an absent temperature
  // becomes 0.0.
  EXPECT_EQ(debug_string(plan),
            R"(LogicalPlan { operators: [Join { left_plan: LogicalPlan { operators: [Scan { entity: "t" }], )"
            R"(enforce_role: None, search_profile: None, temperature: 0.0 }, right_plan: LogicalPlan { operators: )"
            R"([Scan { entity: "u" }], enforce_role: None, search_profile: None, temperature: 0.0 }, left_field: "x", )"
            R"(right_field: "y" }, SubqueryFilter { field: "k", op: Eq, subquery_plan: LogicalPlan { operators: )"
            R"([Scan { entity: "w" }], enforce_role: None, search_profile: None, temperature: 0.0 } }, )"
            R"(Project { fields: ["a"] }], enforce_role: None, search_profile: None, temperature: 0.0 })");
}

}  // namespace
}  // namespace quelm::query::debug_test

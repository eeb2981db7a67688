// Plan execution under the memory guard: the estimate, the depth clamp, the reservation on the
// process-wide counter, the plan's own budget, the retired-entity refusal, roles, the AS OF
// filter and the low-confidence summary filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/executor.h"
#include "api/memory_guard.h"
#include "api_test_util.h"
#include "base/log.h"
#include "testing/memory_engine.h"

namespace quelm::api::plan_guard_test {
namespace {

using testing::CounterAt;
using testing::MemoryHandle;
using testing::message_of;
using testing::rows_of;
using LO = query::LogicalOperator;
using query::LogicalOperator;
using query::LogicalPlan;

// The text is shared by two refusals: a reservation that does not fit under the limit, and a
// running plan that outgrows its own budget. Tests that expect it therefore also check where the
// counter stood.
constexpr std::string_view kOom =
    "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit.";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The default temperature of 0 leaves traversal depths unclamped, so only the clamp test passes
// another.
LogicalPlan plan_of(std::vector<LogicalOperator> ops, float temperature = 0.0f) {
  LogicalPlan p;
  p.operators = std::move(ops);
  p.temperature = temperature;
  return p;
}
LogicalOperator scan(std::string entity = "*") { return {LO::Scan{std::move(entity)}}; }
LogicalOperator traverse(uint32_t min, uint32_t max) { return {LO::Traverse{min, max, "e"}}; }

// The peak is the largest figure of a single operator, not their sum. A scan costs 1024 bytes a
// row, and a traversal 1024 bytes a row times its maximum depth squared: 10'000 rows to depth 5
// give 10'000 * 1024 * 25 = 256'000'000, with the scan's own 10'240'000 not added.
TEST(PlanEstimate, OperatorFigures) {
  struct Case {
    std::string_view name;
    std::vector<LogicalOperator> ops;
    uint64_t nodes;
    uint64_t peak;
  };
  const LogicalOperator filter{LO::FilterRelational{"f", query::RelOp::Eq, FieldValue::integer(1)}};
  const LogicalOperator text{LO::TextFilter{"f", "x"}};
  // Row counts pass from one operator to the next, and the traversals make them visible. The text
  // filter leaves 1'000 of 10'000 rows, so depth 10 costs 1'000 * 1024 * 100 = 102'400'000; Limit
  // 5 leaves 5 rows, so depth 100 costs 5 * 1024 * 10'000 = 51'200'000. Vector search costs 512
  // bytes a row for at most 100 rows. A scan of nothing still costs 1024, and a traversal of its
  // zero rows does not raise that.
  const Case cases[] = {
      {"no operators", {}, 10'000, 0},
      {"scan of an empty index", {scan()}, 0, 1024},
      {"a traversal after an empty scan", {scan(), traverse(1, 5)}, 0, 1024},
      {"scan then depth 5", {scan(), traverse(1, 5)}, 10'000, 256'000'000},
      {"depth saturates", {scan(), traverse(1, 0xffffffffu)}, 10'000, kMax},
      {"filter times selectivity 3", {scan(), filter}, 10'000, 30'720'000},
      {"text filter keeps a tenth", {scan(), text, traverse(0, 10)}, 10'000, 102'400'000},
      {"vector search caps at 100 rows", {LogicalOperator{LO::VectorSearch{"v", "q", 0.5f}}}, 10'000, 51'200},
      {"vector search of a small index", {LogicalOperator{LO::VectorSearch{"v", "q", 0.5f}}}, 30, 15'360},
      {"limit cuts rows", {scan(), LogicalOperator{LO::Limit{5}}, traverse(0, 100)}, 10'000, 51'200'000},
      {"dedup keeps rows", {scan(), LogicalOperator{LO::Dedup{"f"}}, traverse(0, 2)}, 10'000, 40'960'000},
      {"sort and project keep rows",
       {scan(), LogicalOperator{LO::Sort{"f", true}}, LogicalOperator{LO::Project{{"f"}}}},
       10'000,
       10'240'000},
  };
  for (const Case& c : cases) {
    EstimateInputs inputs;
    inputs.node_count = [&c] { return c.nodes; };
    // A factor above 1 makes the filter outweigh the scan before it, 30'720'000 against
    // 10'240'000; with a smaller one the scan would set the peak and hide the filter's figure.
    inputs.selectivity = [](const LO::FilterRelational&) { return 3.0f; };
    EXPECT_EQ(estimate_plan_peak(plan_of(c.ops), inputs), c.peak) << c.name;
  }
}

// Casting a NaN, a negative or a too large double straight to uint64_t is undefined, so those
// inputs need answers of their own: 0 for the first two, the maximum for the last. 2^64 is the
// first double past the range, while 2^53 must come through exactly.
TEST(PlanEstimate, SaturatingConversion) {
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(2.9), 2u);
  EXPECT_EQ(saturating_u64(18446744073709551616.0), kMax);
  EXPECT_EQ(saturating_u64(9007199254740992.0), 9007199254740992u);
}

TEST(PlanEstimate, TemperatureClampsDeepTraversals) {
  struct Case {
    float temperature;
    uint32_t min, max;
    uint32_t want_min, want_max;
  };
  // The clamp starts strictly above 0.8 and lowers only a maximum greater than 3. The minimum is
  // left as given, so 5 to 9 becomes 5 to 3. A NaN temperature is not above 0.8 and clamps
  // nothing.
  const Case cases[] = {
      {0.8f, 1, 5, 1, 5},  {0.81f, 1, 5, 1, 3},         {0.81f, 5, 9, 5, 3},
      {0.81f, 1, 2, 1, 2}, {std::nanf(""), 1, 5, 1, 5}, {0.0f, 1, 9, 1, 9},
  };
  for (const Case& c : cases) {
    LogicalPlan p = plan_of({scan(), traverse(c.min, c.max)}, c.temperature);
    clamp_traversal_depth(p);
    const auto& t = std::get<LO::Traverse>(p.operators[1].kind);
    EXPECT_EQ(t.min_depth, c.want_min) << c.temperature;
    EXPECT_EQ(t.max_depth, c.want_max) << c.temperature;
  }
}

TEST(PlanReservation, FillsUpToTheLimitExactly) {
  {
    // 1'891'483'648 + 256'000'000 is exactly the limit, 2'147'483'648, and a sum equal to the
    // limit is still granted.
    const CounterAt at(1'891'483'648);
    auto r = Reservation::reserve(256'000'000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit);
    EXPECT_EQ(r->room(), 256'000'000u);
    r->release();
    EXPECT_EQ(allocated_bytes().load(), 1'891'483'648u);
  }
  {
    // One byte more in use puts the sum one past the limit; the refused request must leave the
    // counter as it was.
    const CounterAt at(1'891'483'649);
    EXPECT_EQ(Reservation::reserve(256'000'000).error().message(), kOom);
    EXPECT_EQ(allocated_bytes().load(), 1'891'483'649u);
  }
  {
    const CounterAt at(5);
    EXPECT_FALSE(Reservation::reserve(kMax).has_value());  // the sum overflows: refused
    // The smallest request that overflows here: 5 + (kMax - 4) is 2^64, which wraps to 0 and would
    // look like plenty of room if only the sum were compared with the limit.
    EXPECT_FALSE(Reservation::reserve(kMax - 4).has_value());
    {
      auto r = Reservation::reserve(1000);
      // The room is measured from the count before this reservation, so it includes the 1000 bytes
      // just reserved.
      EXPECT_EQ(r->room(), kSoftMemoryLimit - 5);
      // Both holders end at the closing brace below. If the moved-from one also gave back its
      // bytes, 1000 would be subtracted twice from 1005 and the unsigned counter would wrap.
      auto moved = std::move(*r);
      EXPECT_EQ(allocated_bytes().load(), 1005u);
    }
    EXPECT_EQ(allocated_bytes().load(), 5u);  // released once, by the moved-to holder
  }
}

class PlanExecution : public ::testing::Test {
 protected:
  Result<QueryResult> run(std::string_view text) { return Executor(h.engine()).execute_hybrid(text); }
  // A failed ASSERT here leaves only this helper, not the calling test, which goes on without the
  // node.
  void insert(UnifiedNode node) { ASSERT_TRUE(h.engine()->insert(node).has_value()); }
  static UnifiedNode doc(NodeId id) {
    UnifiedNode n(id);
    n.set_field("type", FieldValue::string("doc"));
    return n;
  }
  // Keeps the order of the rows, so comparisons against a list of ids check order as well as
  // content.
  static std::vector<NodeId> ids(const std::vector<UnifiedNode>& rows) {
    std::vector<NodeId> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so no nodes carry over from one to the next.
  MemoryHandle h;
};

// Over an empty index a scan and a traversal estimate 1024 bytes; the planner then refuses the
// traversal. Whether the guard or the planner answers shows where the counter stood.
TEST_F(PlanExecution, GuardRefusesBeforeThePlannerAndReleasesAfterIt) {
  Executor executor(h.engine());
  {
    // Exactly the estimated 1024 bytes are free: the guard lets the plan through and the planner's
    // error comes back.
    const CounterAt at(kSoftMemoryLimit - 1024);
    EXPECT_EQ(executor.execute_plan(plan_of({scan(), traverse(1, 5)})).error().message(),
              "IQL error: SIGUE traversal is not supported");
    EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit - 1024);
  }
  {
    // With 1023 bytes free the same plan is one byte too large, so the guard answers before the
    // planner.
    const CounterAt at(kSoftMemoryLimit - 1023);
    EXPECT_EQ(executor.execute_plan(plan_of({scan(), traverse(1, 5)})).error().message(), kOom);
    EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit - 1023);
  }
}

TEST_F(PlanExecution, RetiredEntityScansAreRefused) {
  insert(doc(1));
  Executor executor(h.engine());
  // The refusal goes by the prefix, '#' included, whether or not anything follows it.
  for (std::string_view entity : {"Conflict#", "Conflict#12"}) {
    EXPECT_EQ(executor.execute_plan(plan_of({scan(std::string(entity))})).error().message(),
              "IQL error: Conflict# entity scans are not supported (governance framework archived 2024-06).")
        << entity;
  }
  // Near misses: no '#', another case, a letter short. They run as ordinary scans, even where no
  // node has such a type.
  for (std::string_view entity : {"Conflict", "conflict#x", "Conflic#"}) {
    EXPECT_TRUE(executor.execute_plan(plan_of({scan(std::string(entity))})).has_value()) << entity;
  }
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

TEST_F(PlanExecution, RolesFilterRows) {
  for (NodeId id = 1; id <= 4; ++id) {
    UnifiedNode n = doc(id);
    if (id == 1) n.set_field("_owner_role", FieldValue::string("alice"));
    if (id == 2) n.set_field("_owner_role", FieldValue::string("bob"));
    if (id == 4) n.set_field("_owner_role", FieldValue::integer(5));
    insert(n);
  }
  struct Case {
    std::string_view text;
    std::vector<NodeId> want;
  };
  // No role and "admin" see every row. Another role sees only rows whose owner is that very
  // string, so "alice" gets neither the ownerless row 3 nor row 4 with its integer owner. Case and
  // trailing blanks count: "admin " is not "admin".
  const Case cases[] = {
      {"FROM doc", {1, 2, 3, 4}},       {"FROM doc ROLE \"admin\"", {1, 2, 3, 4}},
      {"FROM doc ROLE \"alice\"", {1}}, {"FROM doc ROLE \"Alice\"", {}},
      {"FROM doc ROLE \"admin \"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(rows_of(run(c.text))), c.want) << c.text;
}

TEST_F(PlanExecution, AsOfAppliesToBothQueryForms) {
  UnifiedNode early = doc(1);
  early.set_field("__quelm_valid_at_ms", FieldValue::integer(10));
  UnifiedNode ended = doc(2);
  ended.set_field("__quelm_valid_at_ms", FieldValue::integer(5));
  ended.set_field("__quelm_invalid_at_ms", FieldValue::integer(10));
  UnifiedNode late = doc(3);
  late.set_field("__quelm_created_at_ms", FieldValue::integer(11));
  insert(early);
  insert(ended);
  insert(late);
  insert(doc(4));
  // The start is inclusive and the end exclusive: at 10, row 1 has just begun, row 2 has just
  // ended and row 3 begins at 11. Row 4 has no times and is kept at any.
  EXPECT_EQ(ids(rows_of(run("FROM doc AS OF 10"))), (std::vector<NodeId>{1, 4}));
  EXPECT_EQ(ids(rows_of(run("SELECT * FROM doc AS OF 10"))), (std::vector<NodeId>{1, 4}));
  EXPECT_EQ(ids(rows_of(run("SELECT * FROM doc AS OF 9"))), (std::vector<NodeId>{2, 4}));
  EXPECT_EQ(ids(rows_of(run("SELECT * FROM doc"))), (std::vector<NodeId>{1, 2, 3, 4}));
}

TEST_F(PlanExecution, GraphQueriesDropLowConfidenceSummaries) {
  // Only a score below 0.4 drops a summary: 0.39 goes, 0.4 stays, and NaN stays because it does
  // not compare as below. The 0.1 belongs to the doc node.
  const float scores[] = {0.39f, 0.4f, std::nanf(""), 0.1f};
  for (NodeId id = 1; id <= 4; ++id) {
    UnifiedNode n(id);
    n.set_field("type", FieldValue::string(id == 4 ? "doc" : "SemanticSummary"));
    n.confidence_score = scores[id - 1];
    insert(n);
  }
  ScopedLogCapture capture;
  EXPECT_EQ(ids(rows_of(run("FROM SemanticSummary"))), (std::vector<NodeId>{2, 3}));
  const auto warnings = capture.find("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("message"),
            "[Executor] Supervised mode: Low-confidence summary detected (ID 1). Skipping.");
  // The SELECT form does not apply the filter, so row 1 is back.
  EXPECT_EQ(ids(rows_of(run("SELECT * FROM SemanticSummary"))), (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(ids(rows_of(run("FROM doc"))), (std::vector<NodeId>{4}));  // only summaries are judged
}

TEST_F(PlanExecution, PlanBudgetIsTheRoomLeftAtItsReservation) {
  // Nodes without vectors leave the index empty: the scan estimates 1024 bytes and holds more.
  for (NodeId id = 1; id <= 20; ++id) insert(doc(id));
  {
    // The 1024-byte estimate just fits, so the plan starts, but its budget is then those 1024
    // bytes and 20 rows need more. The refusal comes from the running plan, which must still give
    // its reservation back.
    const CounterAt at(kSoftMemoryLimit - 1024);
    EXPECT_EQ(message_of(run("SELECT * FROM doc")), kOom);
    EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit - 1024);
  }
  EXPECT_EQ(rows_of(run("SELECT * FROM doc")).size(), 20u);
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

TEST(PlanFailure, FailedOpenLeavesTheCounter) {
  auto m = quelm::testing::open_memory_engine();
  // The scan reads the node keys by pages, the first from the partition's start.
  m.backend->fail(quelm::testing::FailingBackend::Call::ScanPrefix, Error::io_other("scan refused"));
  // A nonzero start tells giving back the reservation apart from resetting the counter to zero.
  const CounterAt at(12345);
  auto rows = Executor(m.engine).execute_plan(plan_of({scan("doc")}));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "IO error: scan refused");
  EXPECT_EQ(allocated_bytes().load(), 12345u);
}

TEST(FilterValidAt, JudgesEachRowByItsOwnTimes) {
  const auto row = [](std::initializer_list<std::pair<std::string_view, FieldValue>> fields) {
    UnifiedNode n(1);
    for (const auto& [name, value] : fields) n.set_field(name, value);
    return n;
  };
  const auto I = FieldValue::integer;
  struct Case {
    std::string_view name;
    UnifiedNode node;
    uint64_t t;
    bool kept;
  };
  // The start is valid_at if it is a positive integer, otherwise created_at under the same test:
  // valid 0 with created 5 is dropped at 4 and kept at 5. A row with no start is kept even if it
  // has an end. With a start, the row is dropped once t reaches the end, and a negative end counts
  // as none.
  const Case cases[] = {
      {"starts at t", row({{"__quelm_valid_at_ms", I(7)}}), 7, true},
      {"starts after t", row({{"__quelm_valid_at_ms", I(8)}}), 7, false},
      {"ended at t", row({{"__quelm_valid_at_ms", I(3)}, {"__quelm_invalid_at_ms", I(7)}}), 7, false},
      {"ends after t", row({{"__quelm_valid_at_ms", I(3)}, {"__quelm_invalid_at_ms", I(8)}}), 7, true},
      {"valid 0 falls back to created", row({{"__quelm_valid_at_ms", I(0)}, {"__quelm_created_at_ms", I(5)}}),
       4, false},
      {"created 5 at 5", row({{"__quelm_valid_at_ms", I(0)}, {"__quelm_created_at_ms", I(5)}}), 5, true},
      {"no start", row({}), 0, true},
      {"no start, an end", row({{"__quelm_invalid_at_ms", I(0)}}), 0, true},
      {"negative created is no start", row({{"__quelm_created_at_ms", I(-1)}}), 0, true},
      {"text valid_at counts as absent",
       row({{"__quelm_valid_at_ms", FieldValue::string("9")}, {"__quelm_created_at_ms", I(2)}}), 3, true},
      {"negative end is no end", row({{"__quelm_created_at_ms", I(1)}, {"__quelm_invalid_at_ms", I(-1)}}), 3,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Executor::filter_valid_at({c.node}, c.t).size(), c.kept ? 1u : 0u) << c.name;
    // Without a time nothing is filtered, so even the rows dropped at t come back.
    EXPECT_EQ(Executor::filter_valid_at({c.node}, std::nullopt).size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace quelm::api::plan_guard_test

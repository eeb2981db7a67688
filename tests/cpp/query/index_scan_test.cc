// A plan over the engine's field index against the same plan scanning every node: for a table
// of filters (equalities, ranges, mixes with conditions the index cannot answer, missing
// fields, values of another kind, floats that compare equal with other bits, NaN, null), over
// nodes rewritten, deleted and written twice, and memory records the listings hide, the two
// give the same rows; so does an index that lists ids twice, out of order, and ids no node has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "db/cost_estimator.h"
#include "db/record_mapping.h"
#include "operator_test_util.h"
#include "query/debug.h"
#include "query/engine_node_source.h"
#include "query/planner.h"
#include "query/scan_operator.h"
#include "testing/memory_engine.h"

namespace quelm::query::index_scan_test {
namespace {

using namespace testing;
using LO = LogicalOperator;

// The engine's source with its index hidden: the planner scans.
class ScanOnlySource final : public NodeSource {
 public:
  explicit ScanOnlySource(std::shared_ptr<const NodeSource> inner) : inner_(std::move(inner)) {}
  Result<std::optional<UnifiedNode>> get(NodeId id) const override { return inner_->get(id); }
  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    return inner_->get_many(ids);
  }
  Result<std::vector<KeyValue>> scan(BackendPartition partition) const override { return inner_->scan(partition); }

 private:
  std::shared_ptr<const NodeSource> inner_;
};

// The engine's source with an index that lists every id twice, in descending order, and ids
// no node has: what a stale index may give.
class RepeatingIndexSource final : public NodeSource {
 public:
  explicit RepeatingIndexSource(std::shared_ptr<const NodeSource> inner) : inner_(std::move(inner)) {}
  Result<std::optional<UnifiedNode>> get(NodeId id) const override { return inner_->get(id); }
  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    return inner_->get_many(ids);
  }
  Result<std::vector<KeyValue>> scan(BackendPartition partition) const override { return inner_->scan(partition); }
  bool has_field_index() const override { return true; }
  Result<std::vector<NodeId>> ids_where_field(
      std::string_view field, const std::function<bool(const FieldValue&)>& admit) const override {
    return repeated(QUELM_TRY(inner_->ids_where_field(field, admit)));
  }
  Result<std::vector<NodeId>> ids_with_field_value(std::string_view field,
                                                   const FieldValue& value) const override {
    return repeated(QUELM_TRY(inner_->ids_with_field_value(field, value)));
  }

 private:
  static std::vector<NodeId> repeated(std::vector<NodeId> ids) {
    const size_t n = ids.size();
    ids.insert(ids.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    ids.push_back(make_u128(77, 77));
    std::sort(ids.rbegin(), ids.rend());
    return ids;
  }
  std::shared_ptr<const NodeSource> inner_;
};

constexpr uint64_t kNow = 5'000;
uint64_t fixed_now() { return kNow; }

struct Condition {
  std::string field;
  RelOp op;
  FieldValue value;
};

class IndexScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = quelm::testing::open_memory_engine();
    ASSERT_TRUE(engine_.engine);
    // 300 ids: past 255 a node's key order is not its numeric order.
    std::vector<UnifiedNode> nodes;
    for (uint64_t id = 1; id <= 300; ++id) nodes.push_back(make(id));
    ASSERT_TRUE(engine_->batch_insert_with_opts(nodes, {}).has_value());
    // Rewritten: the index keeps listing them under their old values.
    UnifiedNode moved = make(10);
    moved.set_field("n", i(9));
    write(moved);
    UnifiedNode emptied(30);
    emptied.set_field("type", s("doc"));
    write(emptied);
    write(make(40));  // written twice with the same values: listed twice
    ASSERT_TRUE(engine_->del(20, "test").has_value());
    // Memory records: one shown, one expired (hidden from listings), one quarantined.
    write(record(1001, std::nullopt, std::nullopt));
    write(record(1002, 1'000, std::nullopt));
    write(record(1003, std::nullopt, 7));
  }

  static UnifiedNode make(uint64_t id) {
    UnifiedNode n(id);
    n.set_field("type", s(id % 5 == 0 ? "note" : "doc"));
    if (id % 11 != 0) {
      // Mostly integers; every seventh the float of the same number, which no integer equals.
      n.set_field("n", id % 7 == 0 ? f(double(id % 10)) : i(int64_t(id % 10)));
    }
    const double xs[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.5};
    n.set_field("x", f(xs[id % 4]));
    if (id % 3 == 0) {
      n.set_field("s", FieldValue::null());
    } else {
      n.set_field("s", s(id % 3 == 1 ? "a" + std::to_string(id % 6) : ""));
    }
    n.set_field("flag", b(id % 2 == 0));
    return n;
  }

  static UnifiedNode record(NodeId id, std::optional<uint64_t> expires, std::optional<uint64_t> quarantined) {
    MemoryRecord r;
    r.node_id = id;
    r.namespace_ = "ns";
    r.key = "k" + std::to_string(static_cast<uint64_t>(id));
    r.expires_at_ms = expires;
    r.quarantined_at_ms = quarantined;
    UnifiedNode n = memory_record_to_node_owned(r);
    n.set_field("n", i(4));
    return n;
  }

  void write(const UnifiedNode& n) { ASSERT_TRUE(engine_->insert(n).has_value()); }

  // The plan's rows and its explained tree, compiled over `source`.
  std::pair<std::vector<UnifiedNode>, std::string> run_over(std::shared_ptr<const NodeSource> source,
                                                              const LogicalPlan& plan) {
    ExecContext ctx;
    ctx.source = std::move(source);
    ctx.now = fixed_now;
    const CostEstimator estimator(engine_->field_counts().value, engine_->field_counts().mu, engine_->index());
    auto tree = optimize_and_compile(plan, ctx, estimator);
    EXPECT_TRUE(tree.has_value()) << tree.error().message();
    if (!tree) return {};
    const std::string explained = explain_tree(**tree);
    auto rows = run(**tree);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return {rows ? std::move(*rows) : std::vector<UnifiedNode>{}, explained};
  }

  quelm::testing::MemoryEngine engine_;
};

LogicalPlan plan_of(const std::string& entity, const std::vector<Condition>& conditions,
                    std::vector<std::string> project = {}) {
  LogicalPlan plan;
  plan.operators.push_back({LO::Scan{entity}});
  for (const Condition& c : conditions) plan.operators.push_back({LO::FilterRelational{c.field, c.op, c.value}});
  if (!project.empty()) plan.operators.push_back({LO::Project{std::move(project)}});
  return plan;
}

// A row's fields by their bits, so that a NaN equals itself.
std::vector<std::pair<std::string, Bytes>> field_bits(const UnifiedNode& row) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& [name, value] : row.fields) out.emplace_back(name, value.hash_input());
  return out;
}

std::vector<NodeId> ids_of(const std::vector<UnifiedNode>& rows) {
  std::vector<NodeId> out;
  for (const UnifiedNode& r : rows) out.push_back(r.id);
  return out;
}

TEST_F(IndexScanTest, GivesTheScansRowsForEveryFilter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::string entity;
    std::vector<Condition> conditions;
    bool indexed;  // the plan reads the index
    size_t at_least;  // rows expected, so that an empty answer on both sides cannot pass unseen
  } cases[] = {
      {"doc", {{"n", RelOp::Eq, i(3)}}, true, 10},
      {"*", {{"n", RelOp::Eq, i(0)}}, true, 5},  // node 10 moved from 0 to 9
      {"*", {{"n", RelOp::Eq, i(9)}}, true, 10},
      {"*", {{"n", RelOp::Eq, f(3.0)}}, true, 1},  // the float alone, not the integer 3
      {"*", {{"n", RelOp::Eq, s("3")}}, true, 0},  // another kind: nothing
      {"*", {{"n", RelOp::Gt, i(6)}}, true, 50},
      {"doc", {{"n", RelOp::Gte, i(2)}, {"n", RelOp::Lt, i(5)}}, true, 40},
      {"*", {{"n", RelOp::Lte, i(1)}, {"flag", RelOp::Eq, b(true)}}, true, 10},
      {"*", {{"n", RelOp::Lt, f(2.5)}}, true, 5},
      {"*", {{"n", RelOp::Neq, i(3)}}, false, 200},  // passes a node without the field: scanned
      {"*", {{"n", RelOp::Neq, i(3)}, {"s", RelOp::Eq, s("a1")}}, true, 10},
      {"*", {{"x", RelOp::Eq, f(0.0)}}, true, 140},  // 0.0 and -0.0
      {"*", {{"x", RelOp::Eq, f(-0.0)}}, true, 140},
      {"*", {{"x", RelOp::Eq, f(nan)}}, true, 0},
      {"*", {{"x", RelOp::Lt, f(1.5)}}, true, 140},  // NaN passes no range
      {"*", {{"x", RelOp::Gte, f(-1.0)}}, true, 200},
      {"*", {{"s", RelOp::Eq, FieldValue::null()}}, true, 90},
      {"*", {{"s", RelOp::Gt, s("")}}, true, 90},  // strings only, null left out
      {"*", {{"s", RelOp::Lte, s("a3")}, {"s", RelOp::Neq, s("")}}, true, 40},
      {"*", {{"flag", RelOp::Gt, b(false)}}, true, 0},  // booleans have no order
      {"*", {{"missing", RelOp::Eq, i(1)}}, true, 0},
      {"*", {{"missing", RelOp::Gte, i(1)}, {"n", RelOp::Eq, i(1)}}, true, 0},
      {"note", {{"n", RelOp::Lt, i(100)}}, true, 40},
      {"doc", {{"type", RelOp::Eq, s("note")}}, true, 0},
      {"ns", {{"n", RelOp::Eq, i(4)}}, true, 1},  // the expired record hidden, the quarantined one too
      {"Node#35", {{"n", RelOp::Eq, i(5)}}, false, 0},  // one id: read alone (35 holds a float 5.0)
      {"Node#34", {{"n", RelOp::Eq, i(4)}}, false, 1},
      {"Node#x", {{"n", RelOp::Eq, i(4)}}, false, 0},
  };
  auto indexed = std::make_shared<EngineNodeSource>(engine_.engine);
  auto scanned = std::make_shared<ScanOnlySource>(indexed);
  auto repeating = std::make_shared<RepeatingIndexSource>(indexed);
  for (const auto& c : cases) {
    const LogicalPlan plan = plan_of(c.entity, c.conditions);
    const std::string what = debug_string(plan);
    auto [want, scan_tree] = run_over(scanned, plan);
    // The scan serves a chunk's cached nodes first; the index path gives key order throughout.
    std::stable_sort(want.begin(), want.end(),
                     [](const UnifiedNode& a, const UnifiedNode& b) { return node_key_rank(a.id) < node_key_rank(b.id); });
    EXPECT_GE(want.size(), c.at_least) << what;
    EXPECT_TRUE(scan_tree.find("IndexScan") == std::string::npos) << scan_tree;
    for (const std::shared_ptr<const NodeSource>& source : {std::shared_ptr<const NodeSource>(indexed),
                                                            std::shared_ptr<const NodeSource>(repeating)}) {
      auto [got, index_tree] = run_over(source, plan);
      EXPECT_EQ(ids_of(got), ids_of(want)) << what;
      for (size_t k = 0; k < std::min(got.size(), want.size()); ++k)
        EXPECT_EQ(field_bits(got[k]), field_bits(want[k])) << what;
      EXPECT_EQ(index_tree.find("IndexScan") != std::string::npos, c.indexed) << what << "\n" << index_tree;
    }
  }
}

// The candidates go out in key order across chunks, with projections on top.
TEST_F(IndexScanTest, KeyOrderAcrossChunks) {
  std::vector<UnifiedNode> bulk;
  for (uint64_t id = 2'000; id < 2'000 + 3 * kScanChunk; ++id) {
    UnifiedNode n(id);
    n.set_field("type", s("bulk"));
    n.set_field("n", i(int64_t(id % 2)));
    bulk.push_back(n);
  }
  ASSERT_TRUE(engine_->batch_insert_with_opts(bulk, {}).has_value());
  const LogicalPlan plan = plan_of("bulk", {{"n", RelOp::Eq, i(1)}}, {"n"});
  auto indexed = std::make_shared<EngineNodeSource>(engine_.engine);
  auto [got, tree] = run_over(indexed, plan);
  EXPECT_EQ(tree, "Project[n]\n  Filter[n Eq Int(1)]\n    IndexScan[bulk, n Eq Int(1)]\n");
  ASSERT_EQ(got.size(), 3 * kScanChunk / 2);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const UnifiedNode& a, const UnifiedNode& b) {
    return node_key_rank(a.id) < node_key_rank(b.id);
  }));
  EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), [](const UnifiedNode& a, const UnifiedNode& b) {
                return a.id == b.id;
              }) == got.end());
  auto [want, scan_tree] = run_over(std::make_shared<ScanOnlySource>(indexed), plan);
  std::vector<NodeId> want_ids = ids_of(want);
  std::sort(want_ids.begin(), want_ids.end(), [](NodeId a, NodeId b) { return node_key_rank(a) < node_key_rank(b); });
  EXPECT_EQ(ids_of(got), want_ids);
}

TEST(NodeKeyRank, OrdersAsTheKeys) {
  const NodeId ids[] = {0, 1, 255, 256, 257, make_u128(0, ~uint64_t{0}), make_u128(1, 0), make_u128(~uint64_t{0}, 1),
                        ~NodeId{0}};
  for (NodeId a : ids) {
    EXPECT_EQ(node_key_rank(node_key_rank(a)), a);
    for (NodeId b : ids) EXPECT_EQ(node_key_rank(a) < node_key_rank(b), node_key(a) < node_key(b));
  }
}

}  // namespace
}  // namespace quelm::query::index_scan_test

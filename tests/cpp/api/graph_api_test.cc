// The handle's node members (query, insert_node, delete_node, add_edge, get_node) and its seven
// graph operations, on a handle over the in-memory backend and, where a reopen matters, over
// the file-log backend.
#include "api/graph_api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "api/graph_ops.h"
#include "api_test_util.h"
#include "db/embedded_test_util.h"
#include "db/validation.h"
#include "query/engine_node_source.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::api::graph_api_test {
namespace {

using testing::MemoryHandle;
using testing::rows_of;
using testing::write_of;

NodeInput input(NodeId id, std::optional<std::string> content = std::nullopt,
                std::optional<std::vector<float>> vector = std::nullopt,
                std::map<std::string, Value> fields = {}) {
  return NodeInput{id, std::move(content), std::move(vector), std::move(fields)};
}

std::string error_of(const Status& s) { return s ? "<success>" : s.error().message(); }

class GraphApi : public ::testing::Test {
 protected:
  void put(NodeInput in) { ASSERT_EQ(error_of(insert_node(h.db, std::move(in))), "<success>"); }
  NodeRecord node(NodeId id) {
    auto r = get_node(h.db, id);
    EXPECT_TRUE(r.has_value() && r->has_value()) << u128_to_string(id);
    return r && *r ? **r : NodeRecord{};
  }

  MemoryHandle h;
};

TEST_F(GraphApi, InsertNodeKeepsOnlyVectorsWithANonZeroComponent) {
  // A vector that is kept goes to the engine, whose cosine index refuses a zero norm and a
  // non-finite component: its refusal shows the vector was handed on rather than dropped.
  struct Case {
    std::vector<float> vector;
    std::string_view outcome;  // "dropped", "kept" or the engine's refusal
  };
  const Case cases[] = {
      {{0.0f, 0.0f}, "dropped"},
      {{0.0f, -0.0f}, "dropped"},
      {{}, "dropped"},
      {{-2.0f, 0.0f}, "kept"},
      {{0.0f, 1e-30f},
       "Invalid input: cannot index node 5: zero-norm vector is undefined under cosine similarity"},
      {{std::nanf(""), 1.0f}, "Invalid input: cannot index node 6: vector has a non-finite component"},
  };
  NodeId id = 1;
  for (const Case& c : cases) {
    const std::string result = error_of(insert_node(h.db, input(id, std::nullopt, c.vector)));
    if (c.outcome == "dropped" || c.outcome == "kept") {
      ASSERT_EQ(result, "<success>") << u128_to_string(id);
      const NodeRecord r = node(id);
      EXPECT_EQ(r.vector_dims, c.outcome == "kept" ? c.vector.size() : 0u) << u128_to_string(id);
      EXPECT_EQ(r.vector.has_value(), c.outcome == "kept") << u128_to_string(id);
    } else {
      EXPECT_EQ(result, c.outcome);
    }
    ++id;
  }
}

TEST_F(GraphApi, InsertNodeFieldsAndWholeReplacement) {
  put(input(1, "a", std::nullopt, {{"content", Value::string("b")}, {"n", Value::integer(2)}}));
  put(input(2));
  ASSERT_TRUE(add_edge(h.db, 1, 2, "knows", std::nullopt, std::nullopt).has_value());
  NodeRecord r = node(1);
  EXPECT_EQ(r.fields.at("content"), Value::string("b"));
  EXPECT_EQ(r.fields.at("n"), Value::integer(2));
  EXPECT_EQ(r.edges.size(), 1u);

  put(input(1, "c"));  // replaces the node whole, its edge included
  r = node(1);
  EXPECT_EQ(r.fields, (std::map<std::string, Value>{{"content", Value::string("c")}}));
  EXPECT_TRUE(r.edges.empty());
  EXPECT_TRUE(r.is_alive);
}

TEST_F(GraphApi, AddEdgeWritesARecordOnEachEnd) {
  put(input(1));
  put(input(2));
  const uint64_t before = now_ms();
  ASSERT_TRUE(add_edge(h.db, 1, 2, "knows", std::nullopt, std::nullopt).has_value());
  const uint64_t after = now_ms();
  ASSERT_TRUE(add_edge(h.db, 1, 2, "likes", 0.5f, 5).has_value());

  const NodeRecord source = node(1);
  const NodeRecord target = node(2);
  ASSERT_EQ(source.edges.size(), 2u);
  ASSERT_EQ(target.edges.size(), 2u);
  EXPECT_EQ(source.edges[0].target, 2u);
  EXPECT_EQ(source.edges[0].label, "knows");
  EXPECT_EQ(source.edges[0].weight, 1.0f);
  EXPECT_EQ(source.edges[0].marker, 0);
  EXPECT_GE(source.edges[0].created_at_ms, before);
  EXPECT_LE(source.edges[0].created_at_ms, after);
  EXPECT_EQ(target.edges[0].target, 1u);
  EXPECT_EQ(target.edges[0].marker, 1);
  EXPECT_EQ(target.edges[0].created_at_ms, source.edges[0].created_at_ms);
  EXPECT_EQ(source.edges[1], (EdgeRecord{2, "likes", 5, 0.5f, 0}));
  EXPECT_EQ(target.edges[1], (EdgeRecord{1, "likes", 5, 0.5f, 1}));
  // The edges were appended as they are: no label index, no edge flag.
  const UnifiedNode stored = h.engine()->get(1).value().value();
  EXPECT_EQ(stored.flags & UnifiedNode::kFlagHasEdges, 0u);

  // A self-edge writes both records on the one node.
  ASSERT_TRUE(add_edge(h.db, 2, 2, "self", std::nullopt, 9).has_value());
  const NodeRecord self = node(2);
  ASSERT_EQ(self.edges.size(), 4u);
  EXPECT_EQ(self.edges[2], (EdgeRecord{2, "self", 9, 1.0f, 0}));
  EXPECT_EQ(self.edges[3], (EdgeRecord{2, "self", 9, 1.0f, 1}));
}

TEST_F(GraphApi, AddEdgeWithAMissingEnd) {
  put(input(1));
  EXPECT_EQ(error_of(add_edge(h.db, 1, 99, "to_missing", std::nullopt, 7)), "Node not found: 99");
  ASSERT_EQ(node(1).edges.size(), 1u);  // the source keeps its record
  EXPECT_EQ(node(1).edges[0], (EdgeRecord{99, "to_missing", 7, 1.0f, 0}));

  EXPECT_EQ(error_of(add_edge(h.db, 98, 1, "from_missing", std::nullopt, 7)), "Node not found: 98");
  EXPECT_EQ(node(1).edges.size(), 1u);
  const std::vector<std::string> names = h.engine()->label_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "from_missing"), names.end());  // interned first
}

// add_edge and RELATE take the same weights: finite ones, negative included; a non-finite
// weight is refused by both before either end is written.
TEST_F(GraphApi, EdgeWritersShareOneWeightRule) {
  put(input(1));
  put(input(2));
  const float inf = std::numeric_limits<float>::infinity();
  auto error_of_query = [](const Result<NodeQueryResult>& r) { return r ? std::string("<success>") : r.error().message(); };
  struct Case {
    float weight;
    const char* iql;
    const char* error;  // empty: stored
  };
  const Case cases[] = {
      {-0.5f, "-0.5", ""},
      {std::numeric_limits<float>::quiet_NaN(), "nan", "Validation error on weight: edge weight must be a finite number, got nan"},
      {inf, "inf", "Validation error on weight: edge weight must be a finite number, got inf"},
  };
  size_t edges_of_1 = node(1).edges.size();
  for (const Case& c : cases) {
    const Status added = add_edge(h.db, 1, 2, "w", c.weight, 5);
    const Result<NodeQueryResult> related =
        query(h.db, fmt::format("RELATE NODE#1 --\"w\"--> NODE#2 WEIGHT {}", c.iql));
    if (*c.error == '\0') {
      ASSERT_TRUE(added.has_value()) << c.iql << ": " << added.error().message();
      ASSERT_TRUE(related.has_value()) << c.iql << ": " << related.error().message();
      edges_of_1 += 2;  // add_edge's forward record, RELATE's
      EXPECT_EQ(node(1).edges.back().weight, c.weight) << c.iql;
    } else {
      EXPECT_EQ(error_of(added), c.error) << c.iql;
      EXPECT_EQ(error_of_query(related), c.error) << c.iql;
    }
    EXPECT_EQ(node(1).edges.size(), edges_of_1) << c.iql;
  }
  EXPECT_EQ(node(2).edges.size(), 1u);  // the mirror of the one add_edge that was taken
}

TEST_F(GraphApi, GetNodeAndDeleteNode) {
  EXPECT_EQ(get_node(h.db, 5).value(), std::nullopt);
  put(input(5, "x"));
  EXPECT_TRUE(get_node(h.db, 5).value().has_value());
  ASSERT_TRUE(delete_node(h.db, 5, "test").has_value());
  EXPECT_EQ(get_node(h.db, 5).value(), std::nullopt);
  EXPECT_TRUE(delete_node(h.db, 6, "never stored").has_value());
}

TEST_F(GraphApi, QueryReturnsRecordsWithLabelNames) {
  EXPECT_EQ(write_of(query(h.db, "INSERT NODE#1 TYPE doc {a: 1}")), (WriteResult{1, "Node 1 inserted.", 1}));
  ASSERT_TRUE(query(h.db, "INSERT NODE#2 TYPE doc {a: 2}").has_value());
  ASSERT_TRUE(query(h.db, "RELATE NODE#1 --\"cites\"--> NODE#2 WEIGHT 2.5").has_value());
  const std::vector<NodeRecord> rows = rows_of(query(h.db, "SELECT * FROM doc WHERE a = 1"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[0].fields.at("type"), Value::string("doc"));
  ASSERT_EQ(rows[0].edges.size(), 1u);
  EXPECT_EQ(rows[0].edges[0].label, "cites");
  EXPECT_EQ(rows[0].edges[0].weight, 2.5f);
  EXPECT_EQ(query(h.db, "FROM").error().message(),
            "IQL parse error at line 1, col 4: Parsing Error: Error { input: \"\", code: Tag }");
}

// a -> b -> c -> a (a cycle), c -> d, and e -> d outside what a reaches.
class GraphOps : public GraphApi {
 protected:
  void SetUp() override {
    for (NodeId id = 1; id <= 5; ++id) put(input(id));
    for (auto [s, t] : {std::pair<NodeId, NodeId>{1, 2}, {2, 3}, {3, 1}, {3, 4}, {5, 4}}) {
      ASSERT_TRUE(add_edge(h.db, s, t, "next", std::nullopt, 100 * s).has_value());
    }
  }
};

TEST_F(GraphOps, EachOperationIsItsAlgorithm) {
  const query::EngineNodeSource source(h.engine());
  const query::GraphTraverser traverser(source);
  const query::GraphDataScience gds(source);
  const std::vector<NodeId> roots = {1};
  const uint32_t next = h.engine()->intern_label("next").value();
  const std::vector<uint32_t> labels = {next};
  using query::Direction;

  EXPECT_EQ(graph_bfs(h.db, roots, 5, Direction::Forward).value(), (std::vector<NodeId>{1, 2, 3, 4}));
  EXPECT_EQ(graph_bfs(h.db, roots, 1, Direction::Reverse).value(),
            traverser.bfs_traverse(roots, 1, Direction::Reverse).value());
  EXPECT_EQ(graph_dfs(h.db, roots, 9, Direction::Both).value(),
            traverser.dfs_traverse(roots, 9, Direction::Both).value());
  EXPECT_EQ(
      graph_bfs_filtered(h.db, roots, 9, Direction::Forward, labels, query::TimeWindow{100, 200}).value(),
      (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(graph_degree_centrality(h.db, roots).value(), gds.degree_centrality(roots).value());
  EXPECT_EQ(graph_page_rank(h.db, roots, 20, 0.85, 1e-9).value().size(), 4u);
  EXPECT_EQ(graph_topological_sort(h.db, std::vector<NodeId>{4, 5}).value(), (std::vector<NodeId>{5, 4}));

  EXPECT_EQ(graph_topological_sort(h.db, roots).error().message(), "Cycle detected in graph operation");
  EXPECT_EQ(graph_is_dag(h.db, roots).value(), false);
  EXPECT_EQ(graph_is_dag(h.db, std::vector<NodeId>{5}).value(), true);
}

TEST_F(GraphOps, WalksAndAnalyticsLeaveTheCoAccessStatisticsAlone) {
  // Their reads are whole levels and subgraphs: counting them would cost a pair per two nodes
  // under the statistics' lock and teach the prefetch nothing. Other multi-reads still count.
  const CacheWarmer& warmer = quelm::testing::EngineInternals::cache(*h.engine()).warmer;
  const uint64_t calls = warmer.counted_calls();
  const std::vector<NodeId> every = {1, 2, 3, 4, 5};
  using query::Direction;
  ASSERT_EQ(graph_bfs(h.db, every, 5, Direction::Both).value().size(), 5u);
  ASSERT_EQ(graph_dfs(h.db, every, 5, Direction::Both).value().size(), 5u);
  ASSERT_EQ(graph_bfs_filtered(h.db, every, 5, Direction::Both, {}, std::nullopt).value().size(), 5u);
  ASSERT_EQ(graph_page_rank(h.db, every, 5, 0.85, 0.0).value().size(), 5u);
  ASSERT_EQ(graph_degree_centrality(h.db, every).value().size(), 5u);
  ASSERT_TRUE(graph_is_dag(h.db, std::vector<NodeId>{5, 4}).value());
  EXPECT_EQ(warmer.counted_calls(), calls);
  EXPECT_EQ(warmer.pair_count(1, 2), std::nullopt);

  ASSERT_EQ(h.engine()->get_many(every).value().size(), 5u);
  EXPECT_EQ(warmer.counted_calls(), calls + 1);
  EXPECT_EQ(warmer.pair_count(1, 2), 1u);
}

TEST(GraphReads, SameNodesAsAFullReadWithoutTheirVectors) {
  // The graph calls' read options leave the vectors in the store (and out of the copies of
  // cached nodes); the nodes, their order, records and fields are those of a full read.
  MemoryHandle h;
  const auto engine = h.engine();
  for (NodeId id = 1; id <= 4; ++id) {
    UnifiedNode node(id);
    if (id != 3) node.vector = VectorRepresentations::full({float(id), 1.0f, 0.5f});
    node.set_field("n", FieldValue::integer(int64_t(id)));
    node.edges.push_back(Edge{id % 4 + 1, 0, 1.0f, false, 7});
    ASSERT_TRUE(engine->insert(node).has_value());
  }
  ASSERT_TRUE(engine->del(4, "test").has_value());
  // Node 2 into the node cache: read often enough beside node 1, then node 1 alone.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(engine->get_many(std::vector<NodeId>{1, 2}).value().size(), 2u);
  ASSERT_TRUE(engine->get(1).value().has_value());
  {
    std::shared_lock lock(quelm::testing::EngineInternals::cache(*engine).nodes.mu);
    ASSERT_TRUE(quelm::testing::EngineInternals::cache(*engine).nodes.value.contains(2));
  }
  const std::vector<NodeId> ids = {3, 1, 2, 4, 99};
  const std::vector<UnifiedNode> full = engine->get_many(ids).value();
  const std::vector<UnifiedNode> light = engine->get_many(ids, query::EngineNodeSource::graph_reads()).value();
  ASSERT_EQ(light.size(), full.size());
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0].id, NodeId(2));  // the cached one first
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(light[i].id, full[i].id);
    EXPECT_EQ(light[i].edges, full[i].edges);
    EXPECT_EQ(light[i].fields, full[i].fields);
    EXPECT_EQ(light[i].vector, VectorRepresentations::none()) << u128_to_string(full[i].id);
  }
  EXPECT_NE(full[0].vector, VectorRepresentations::none());
}

// Edge labels keep their names across reopens, a label first used after a reopen gets an id
// of its own (not one an older label holds), and a read-only open names them too.
TEST(GraphApiHandle, EdgeLabelsKeepTheirNamesAcrossReopens) {
  quelm::testing::TempDir dir;
  auto labels_of = [](const Embedded& db, NodeId id) {
    const std::optional<NodeRecord> node = get_node(db, id).value();
    std::vector<std::string> out;
    for (const EdgeRecord& e : node->edges) out.push_back(e.label);
    return out;
  };
  {
    Embedded db = quelm::testing::open_handle(dir.path());
    for (NodeId id : {1, 2, 3}) ASSERT_TRUE(insert_node(db, input(id, "x")).has_value());
    ASSERT_TRUE(add_edge(db, 1, 2, "knows", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(add_edge(db, 1, 3, "likes", std::nullopt, std::nullopt).has_value());
    db.close();
  }
  {
    Embedded db = quelm::testing::open_handle(dir.path());
    EXPECT_EQ(labels_of(db, 1), (std::vector<std::string>{"knows", "likes"}));
    ASSERT_TRUE(add_edge(db, 2, 3, "blocks", std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(labels_of(db, 1), (std::vector<std::string>{"knows", "likes"}));
    EXPECT_EQ(labels_of(db, 2), (std::vector<std::string>{"knows", "blocks"}));
    db.close();
  }
  const Embedded db = quelm::testing::open_handle(dir.path(), /*read_only=*/true);
  EXPECT_EQ(labels_of(db, 2), (std::vector<std::string>{"knows", "blocks"}));
  EXPECT_EQ(labels_of(db, 3), (std::vector<std::string>{"likes", "blocks"}));
}

// A walk with a label from a node whose edges of that label were written by the handle's edge
// operation and, after a reopen, by RELATE: RELATE reads the node from the store (which keeps no
// label index) and writes it back listing only its new target, and the node stays in the node
// cache (it is Hot). Every walk finds every target of the label: node by node while the node is
// cached, once it has left the cache and after a reopen, and over the graph view each time.
TEST(GraphApiHandle, AWalkWithALabelFindsEveryRecordOfItWhereverTheNodeIsRead) {
  quelm::testing::TempDir dir;
  constexpr NodeId hub = 10, first = 1, second = 2, other = 3, related = 4;
  {
    Embedded db = quelm::testing::open_handle(dir.path());
    UnifiedNode node(hub);
    node.tier = StorageTier::Hot;
    ASSERT_TRUE(db.engine_handle().value()->insert(node).has_value());
    for (NodeId id : {first, second, other}) ASSERT_TRUE(insert_node(db, input(id, "x")).has_value());
    ASSERT_TRUE(add_edge(db, hub, first, "knows", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(add_edge(db, hub, other, "likes", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(add_edge(db, hub, second, "knows", std::nullopt, std::nullopt).has_value());
    db.close();
  }
  const std::vector<NodeId> roots{hub}, expected{hub, first, second, related};
  // The walk over node reads alone, then over a view of the graph as it is now.
  const auto expect_every_target = [&](const Embedded& db, const std::string& when) {
    SCOPED_TRACE(when);
    const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
    const std::vector<std::string> names = engine->label_names();
    const auto knows = static_cast<uint32_t>(std::find(names.begin(), names.end(), "knows") - names.begin());
    ASSERT_LT(knows, names.size());
    const std::vector<uint32_t> labels{knows};
    EXPECT_EQ(query::GraphTraverser(testing::NodeReadsAlone(engine))
                  .bfs_traverse_filtered(roots, 1, Direction::Forward, labels, std::nullopt)
                  .value(),
              expected);
    ASSERT_TRUE(engine->graph_view(std::numeric_limits<uint64_t>::max()).has_value());
    EXPECT_EQ(graph_bfs_filtered(db, roots, 1, Direction::Forward, labels, std::nullopt).value(), expected);
  };
  const auto cached = [&](const Embedded& db) {
    const StorageEngine& engine = *db.engine_handle().value();
    std::shared_lock lock(quelm::testing::EngineInternals::cache(engine).nodes.mu);
    return quelm::testing::EngineInternals::cache(engine).nodes.value.contains(hub);
  };
  {
    Embedded db = quelm::testing::open_handle(dir.path());
    ASSERT_FALSE(cached(db));
    ASSERT_TRUE(insert_node(db, input(related, "x")).has_value());
    const WriteResult related_write =
        write_of(query(db, fmt::format(R"(RELATE NODE#{} --"knows"--> NODE#{})", u128_to_string(hub),
                                       u128_to_string(related))));
    ASSERT_EQ(related_write.message, "Edge related from 10 to 4.");
    ASSERT_TRUE(cached(db));
    const UnifiedNode written = db.engine_handle().value()->get(hub).value().value();
    ASSERT_EQ(written.label_index.size(), 1u);  // the related target alone
    expect_every_target(db, "cached");
    ASSERT_TRUE(db.engine_handle().value()->evict_cold_nodes(1.0, EvictionReason::Manual).has_value());
    ASSERT_FALSE(cached(db));
    expect_every_target(db, "out of the cache");
    db.close();
  }
  const Embedded db = quelm::testing::open_handle(dir.path());
  expect_every_target(db, "after a reopen");
}

// Every member on a handle opened read-only, then on a closed one.
TEST(GraphApiHandle, ReadOnlyThenClosed) {
  quelm::testing::TempDir dir;
  {
    Embedded db = quelm::testing::open_handle(dir.path());
    ASSERT_TRUE(insert_node(db, input(1, "x")).has_value());
    ASSERT_TRUE(insert_node(db, input(2, "y")).has_value());
    ASSERT_TRUE(add_edge(db, 1, 2, "e", std::nullopt, std::nullopt).has_value());
    db.close();
  }
  const Embedded db = quelm::testing::open_handle(dir.path(), /*read_only=*/true);
  const std::vector<NodeId> roots = {1};
  const std::string read_only =
      "Validation error on read_only: this operation is not available when QuelmDB is opened read-only";
  EXPECT_EQ(error_of(insert_node(db, input(3))), read_only);
  EXPECT_EQ(error_of(delete_node(db, 1, "r")), read_only);
  EXPECT_EQ(error_of(add_edge(db, 1, 2, "e", std::nullopt, std::nullopt)), read_only);
  EXPECT_EQ(get_node(db, 1).value()->fields.at("content"), Value::string("x"));
  EXPECT_EQ(rows_of(query(db, "SELECT * FROM Node#2")).size(), 1u);
  EXPECT_EQ(error_of(query(db, "DELETE NODE#1").map([](auto&&) {})),
            "Validation error on read_only: StorageEngine is read-only; write operation rejected");

  using query::Direction;
  EXPECT_EQ(graph_bfs(db, roots, 3, Direction::Forward).value(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(graph_dfs(db, roots, 3, Direction::Forward).value(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(graph_bfs_filtered(db, roots, 3, Direction::Forward, {}, std::nullopt).value().size(), 2u);
  EXPECT_EQ(graph_topological_sort(db, roots).value(), (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(graph_is_dag(db, roots).value());
  EXPECT_EQ(graph_page_rank(db, roots, 10, 0.85, 1e-6).value().size(), 2u);
  EXPECT_EQ(graph_degree_centrality(db, roots).value().size(), 2u);

  db.close();
  const std::string closed = "Engine not initialized";
  EXPECT_EQ(error_of(query(db, "SELECT * FROM x").map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(get_node(db, 1).map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(graph_bfs(db, roots, 3, Direction::Forward).map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(graph_dfs(db, roots, 3, Direction::Forward).map([](auto&&) {})), closed);
  EXPECT_EQ(
      error_of(graph_bfs_filtered(db, roots, 3, Direction::Forward, {}, std::nullopt).map([](auto&&) {})),
      closed);
  EXPECT_EQ(error_of(graph_topological_sort(db, roots).map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(graph_is_dag(db, roots).map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(graph_page_rank(db, roots, 10, 0.85, 1e-6).map([](auto&&) {})), closed);
  EXPECT_EQ(error_of(graph_degree_centrality(db, roots).map([](auto&&) {})), closed);
}

TEST(GraphApiHandle, ClosedWritableHandleRefusesEdits) {
  MemoryHandle h;
  h.db.close();
  EXPECT_EQ(error_of(insert_node(h.db, input(1))), "Engine not initialized");
  EXPECT_EQ(error_of(delete_node(h.db, 1, "r")), "Engine not initialized");
  EXPECT_EQ(error_of(add_edge(h.db, 1, 2, "e", std::nullopt, std::nullopt)), "Engine not initialized");
}

}  // namespace
}  // namespace quelm::api::graph_api_test

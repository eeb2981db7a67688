// The engine's graph view against its own node reads. A breadth-first walk (filtered by labels
// and times too), PageRank and the degree counts over the view must give what the same calls give when they read the nodes level
// by level with get_many, bit for bit, and a write between two calls must show in the second:
// the view kept from the first call is stale then and must not be used.
//
// The graph mixes records in both directions, parallel records, targets no node holds and nodes
// the node cache holds (Hot): a multi-node read returns cached nodes first, which orders
// PageRank's numbering and so the last bits of its sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/graph_ops.h"
#include "api_test_util.h"
#include "db/embedded_test_util.h"
#include "query/engine_node_source.h"
#include "query/graph_data_science.h"
#include "query/graph_traverser.h"
#include "testing/adjacency_compare.h"
#include "testing/engine_internals.h"

namespace quelm::api::graph_view_test {
namespace {

using Ids = std::vector<NodeId>;

constexpr uint64_t kNodes = 300;
constexpr uint64_t kPhantoms = 30;
constexpr uint64_t kDagNodes = 40;
// Node reads of a call that make the engine build its snapshot whatever the graph's size.
constexpr uint64_t kBuild = UINT64_MAX;

NodeId node_id(uint64_t i) {
  const uint64_t hi = (i + 7) * 0x9E3779B97F4A7C15ull;
  return make_u128(hi, hi ^ 0xA5A5A5A5ull);
}

NodeId dag_id(uint64_t k) { return make_u128(0xDA6, k + 1); }  // apart from every node_id

// A record's creation time: few distinct ones, on both sides of the walks' time windows; records
// the handle's add_edge writes carry the time of the write, past all of them.
uint64_t stamp_time(std::mt19937_64& rng) { return 100 * (rng() % 5); }

std::vector<UnifiedNode> graph() {
  std::mt19937_64 rng(6601);
  std::vector<UnifiedNode> nodes;
  for (uint64_t i = 0; i < kNodes; ++i) {
    UnifiedNode node(node_id(i));
    node.vector = VectorRepresentations::full({1.0f, float(i % 5)});
    node.tier = i % 3 == 0 ? StorageTier::Hot : StorageTier::Cold;  // Hot nodes stay in the cache
    for (uint64_t r = rng() % 6; r > 0; --r)
      node.edges.push_back(Edge{node_id(rng() % (kNodes + kPhantoms)), static_cast<uint32_t>(rng() % 3), 1.0f,
                                rng() % 4 == 0, stamp_time(rng)});
    if (i % 17 == 0 && !node.edges.empty()) node.edges.push_back(node.edges.front());
    nodes.push_back(std::move(node));
  }
  // An acyclic part of its own for the topological order: records only to later nodes of it
  // (one twice), mirror records back, and a target no node holds.
  for (uint64_t k = 0; k < kDagNodes; ++k) {
    UnifiedNode node(dag_id(k));
    node.vector = VectorRepresentations::full({0.5f, float(k % 3)});
    node.tier = k % 2 == 0 ? StorageTier::Hot : StorageTier::Cold;
    if (k + 1 < kDagNodes) node.edges.push_back(Edge{dag_id(k + 1), 0, 1.0f, false, 0});  // a path through all
    for (uint64_t r = rng() % 4; r > 0 && k + 1 < kDagNodes; --r)
      node.edges.push_back(Edge{dag_id(k + 1 + rng() % (kDagNodes - k - 1)), 0, 1.0f, false, 0});
    if (k % 5 == 0 && !node.edges.empty()) node.edges.push_back(node.edges.front());
    if (k > 0) node.edges.push_back(Edge{dag_id(k - 1), 0, 1.0f, true, 0});
    if (k % 7 == 3) node.edges.push_back(Edge{node_id(kNodes + 20), 0, 1.0f, false, 0});
    nodes.push_back(std::move(node));
  }
  return nodes;
}

using Scores = std::vector<std::pair<NodeId, uint64_t>>;  // by id; scores as their bits
Scores bits_of(const query::PageRankScores& scores) {
  Scores out;
  for (const auto& [id, score] : scores) out.emplace_back(id, std::bit_cast<uint64_t>(score));
  std::sort(out.begin(), out.end());
  return out;
}
using Degrees = std::vector<std::tuple<NodeId, uint64_t, uint64_t>>;
Degrees sorted(const query::DegreeMap& degrees) {
  Degrees out;
  for (const auto& [id, d] : degrees) out.emplace_back(id, d.in_degree, d.out_degree);
  std::sort(out.begin(), out.end());
  return out;
}

// A topological order, or nothing for a cycle; any other error fails the test.
std::optional<Ids> topo(const query::GraphTraverser& walk, const Ids& roots) {
  Result<Ids> order = walk.topological_sort(roots);
  if (order) return std::move(*order);
  EXPECT_TRUE(order.error().is<err::CycleDetected>()) << order.error().message();
  return std::nullopt;
}

struct Answers {
  std::vector<Ids> walks;
  std::vector<Scores> ranks;
  Degrees degrees;
  std::vector<std::optional<Ids>> orders;
  std::vector<bool> acyclic;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(const query::NodeSource& source) {
  Ids all, few{node_id(1), node_id(40), node_id(1), node_id(kNodes + 3), make_u128(9, 9)};
  for (uint64_t i = 0; i < kNodes + 5; ++i) all.push_back(node_id(i));  // 5 ids beyond the graph
  const query::GraphTraverser walk(source);
  const query::GraphDataScience gds(source);
  Answers a;
  const std::pair<Direction, uint64_t> walks[] = {{Direction::Forward, query::kNoDepthLimit},
                                                  {Direction::Reverse, query::kNoDepthLimit},
                                                  {Direction::Both, 2},
                                                  {Direction::Forward, 0}};
  for (const auto& [direction, depth] : walks)
    a.walks.push_back(walk.bfs_traverse(few, depth, direction).value());
  a.walks.push_back(walk.bfs_traverse(all, 1, Direction::Both).value());
  // The filtered walk over labels (interned ids: the records the handle's add_edge writes
  // carry others) and creation times.
  const std::vector<uint32_t> label_one{1}, labels_two{2, 0};
  const query::TimeWindow early{0, 250}, none{300, 200};
  struct Filtered {
    Direction direction;
    uint64_t depth;
    std::span<const uint32_t> labels;
    std::optional<query::TimeWindow> window;
  };
  const Filtered filtered[] = {{Direction::Forward, query::kNoDepthLimit, {}, early},
                               {Direction::Reverse, query::kNoDepthLimit, label_one, std::nullopt},
                               {Direction::Both, 3, labels_two, early},
                               {Direction::Both, query::kNoDepthLimit, {}, query::TimeWindow{200, UINT64_MAX}},
                               {Direction::Forward, query::kNoDepthLimit, label_one, none}};
  for (const Filtered& f : filtered)
    a.walks.push_back(walk.bfs_traverse_filtered(few, f.depth, f.direction, f.labels, f.window).value());
  a.ranks.push_back(bits_of(gds.page_rank(all, 40, 0.85, 0.0).value()));
  a.ranks.push_back(bits_of(gds.page_rank(few, 200, 0.7, 1e-9).value()));
  a.degrees = sorted(gds.degree_centrality(all).value());
  Ids dag{dag_id(5), node_id(kNodes + 20), dag_id(0), make_u128(9, 9), dag_id(5)};
  for (uint64_t k = 0; k < kDagNodes; k += 3) dag.push_back(dag_id(k));
  for (const Ids& roots : {dag, few, all}) {
    a.orders.push_back(topo(walk, roots));
    a.acyclic.push_back(walk.is_dag(roots).value());
  }
  return a;
}

// The view's answers equal the reads' answers, and the view was really taken.
// Returns the answers over the view.
Answers expect_view_agrees(const std::shared_ptr<StorageEngine>& engine, const std::string& step) {
  EXPECT_TRUE(engine->graph_view(kBuild).has_value()) << step;
  Answers over_view = answers(query::EngineNodeSource(engine, query::EngineNodeSource::graph_reads()));
  EXPECT_TRUE(over_view == answers(testing::NodeReadsAlone(engine))) << step;
  EXPECT_FALSE(over_view.walks.front().empty()) << step;
  EXPECT_FALSE(over_view.orders.back().has_value()) << step;  // the whole graph has cycles
  return over_view;
}

void agree_across_writes(const Embedded& db) {
  const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
  for (const UnifiedNode& node : graph()) ASSERT_TRUE(engine->insert(node).has_value());
  EXPECT_TRUE(expect_view_agrees(engine, "as written").orders.front().has_value());

  UnifiedNode fresh(node_id(kNodes + 1));  // a phantom target becomes a stored node
  fresh.vector = VectorRepresentations::full({1.0f, 2.0f});
  fresh.edges = {Edge{node_id(1), 0, 1.0f, false, 0}, Edge{node_id(kNodes + 50), 0, 1.0f, false, 0}};
  UnifiedNode emptied = graph()[40];  // replaced without its records
  emptied.edges.clear();
  // A cached node that keeps a label index (as a node given records one by one does), which
  // the view does not keep: a walk with labels must still answer as node reads do.
  UnifiedNode indexed = graph()[9];
  indexed.add_weighted_edge(node_id(12), 1, 1.0f);
  indexed.add_weighted_edge(node_id(13), 2, 1.0f);
  UnifiedNode cooled = graph()[3];  // leaves the cache
  cooled.tier = StorageTier::Cold;
  const std::vector<std::pair<std::string, std::function<Status()>>> steps = {
      {"edge added", [&] { return add_edge(db, node_id(1), node_id(2), "x", std::nullopt, std::nullopt); }},
      {"edge to a cached node",
       [&] { return add_edge(db, node_id(40), node_id(9), "y", std::nullopt, std::nullopt); }},
      {"node deleted", [&] { return engine->del(node_id(2), "test"); }},
      {"cached node deleted", [&] { return engine->del(node_id(6), "test"); }},
      {"node added", [&] { return engine->insert(fresh); }},
      {"records dropped", [&] { return engine->insert(emptied); }},
      {"node leaves the cache", [&] { return engine->insert(cooled); }},
      {"a cached node with a label index", [&] { return engine->insert(indexed); }},
      {"batch",
       [&] {
         return engine->batch_insert_with_opts(std::vector<UnifiedNode>{graph()[2], graph()[6]}, {});
       }},
      {"a cycle closed in the acyclic part",
       [&] { return add_edge(db, dag_id(kDagNodes - 1), dag_id(0), "z", std::nullopt, std::nullopt); }},
      {"and opened again",
       [&] { return engine->insert(graph()[kNodes + kDagNodes - 1]); }},
  };
  for (const auto& [step, write] : steps) {
    ASSERT_TRUE(write().has_value()) << step;
    const Answers a = expect_view_agrees(engine, step);
    EXPECT_EQ(a.orders.front().has_value(), step != "a cycle closed in the acyclic part") << step;
  }
}

TEST(GraphView, AgreesWithNodeReadsAcrossWritesInMemory) {
  testing::MemoryHandle h;
  agree_across_writes(h.db);
}

TEST(GraphView, AgreesWithNodeReadsAcrossWritesOnThePersistentStore) {
  quelm::testing::TempDir dir;
  const Embedded db = quelm::testing::open_handle(dir.path());
  agree_across_writes(db);
  db.close();
}

// A loop of one write and one walk, as an application runs them: after each insert, delete,
// batch or edge, a call that reads no node is still given a view (only a snapshot brought
// forward over the nodes written can give one), that snapshot holds what a build from the store
// holds now, and now and then the calls over it answer as node-by-node reads do.
void keep_in_step(const Embedded& db) {
  const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
  for (const UnifiedNode& node : graph()) ASSERT_TRUE(engine->insert(node).has_value());
  ASSERT_TRUE(engine->graph_view(kBuild).has_value());
  std::mt19937_64 rng(7802);
  uint64_t next_new = kNodes + kPhantoms;  // ids beyond every one the graph names so far
  const auto some_id = [&] { return node_id(rng() % next_new); };
  const auto some_node = [&](NodeId id) {
    UnifiedNode node(id);
    node.vector = VectorRepresentations::full({1.0f, float(rng() % 5)});
    node.tier = rng() % 3 == 0 ? StorageTier::Hot : StorageTier::Cold;
    for (uint64_t r = rng() % 5; r > 0; --r)
      node.edges.push_back(Edge{rng() % 4 == 0 ? node_id(next_new++) : some_id(), static_cast<uint32_t>(rng() % 3),
                                1.0f, rng() % 4 == 0, stamp_time(rng)});
    return node;
  };
  for (int step = 0; step < 90; ++step) {
    std::string what;
    switch (rng() % 5) {
      case 0:  // either end may be absent: NodeNotFound, with the source written or not
        what = "edge";
        (void)add_edge(db, some_id(), some_id(), "k", std::nullopt, std::nullopt);
        break;
      case 1:
        what = "new node";
        ASSERT_TRUE(engine->insert(some_node(node_id(next_new++))).has_value());
        break;
      case 2:
        what = "delete";
        ASSERT_TRUE(engine->del(some_id(), "test").has_value());
        break;
      case 3:
        what = "node written again";
        ASSERT_TRUE(engine->insert(some_node(some_id())).has_value());
        break;
      default:
        what = "batch";
        ASSERT_TRUE(engine->batch_insert_with_opts(std::vector<UnifiedNode>{some_node(some_id()),
                                                                            some_node(node_id(next_new++))},
                                                   {})
                        .has_value());
    }
    const std::string label = "step " + std::to_string(step) + ": " + what;
    const std::optional<GraphView> view = engine->graph_view(0);
    ASSERT_TRUE(view.has_value()) << label;
    const std::shared_ptr<const AdjacencySnapshot> fresh = quelm::testing::EngineInternals::build_adjacency(*engine).value();
    quelm::testing::expect_same_adjacency(*view->graph, *fresh, label);
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 30 == 29) expect_view_agrees(engine, label);
  }
  EXPECT_GT(engine->graph_view(0)->graph->unordered_count(), 0u) << "no write named a new id";
}

TEST(GraphView, KeptInStepWithWritesInMemory) {
  testing::MemoryHandle h;
  keep_in_step(h.db);
}

TEST(GraphView, KeptInStepWithWritesOnThePersistentStore) {
  quelm::testing::TempDir dir;
  const Embedded db = quelm::testing::open_handle(dir.path());
  keep_in_step(db);
  db.close();
}

// A node in the node cache that keeps a label index listing one of its two records of a label:
// a walk with that label follows both, over the view (which keeps no label index) as by node
// reads, so the answer does not depend on which path serves it.
TEST(GraphView, AWalkWithLabelsIgnoresACachedNodesLabelIndex) {
  testing::MemoryHandle h;
  const std::shared_ptr<StorageEngine> engine = h.engine();
  for (const UnifiedNode& node : graph()) ASSERT_TRUE(engine->insert(node).has_value());
  UnifiedNode hub(make_u128(0x4B, 1));
  hub.vector = VectorRepresentations::full({1.0f, 2.0f});
  hub.tier = StorageTier::Hot;
  hub.edges = {Edge{node_id(1), 1, 1.0f, false, 0}, Edge{node_id(2), 1, 1.0f, false, 0}};
  hub.label_index[1] = {node_id(2)};
  ASSERT_TRUE(engine->insert(hub).has_value());
  const std::optional<GraphView> view = engine->graph_view(kBuild);
  ASSERT_TRUE(view.has_value());  // the walk below may be served by it
  ASSERT_TRUE(view->cache_first(view->graph->slot_of(hub.id)));
  const Ids roots{hub.id};
  const std::vector<uint32_t> label_one{1};
  const auto walk = [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).bfs_traverse_filtered(roots, 1, Direction::Forward, label_one, std::nullopt);
  };
  Ids expected{hub.id, node_id(1), node_id(2)};
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(walk(testing::NodeReadsAlone(engine)).value(), expected);
  EXPECT_EQ(walk(query::EngineNodeSource(engine, query::EngineNodeSource::graph_reads())).value(), expected);
}

TEST(GraphView, OneSnapshotServesCallsUntilAWrite) {
  testing::MemoryHandle h;
  const std::shared_ptr<StorageEngine> engine = h.engine();
  for (const UnifiedNode& node : graph()) ASSERT_TRUE(engine->insert(node).has_value());
  EXPECT_FALSE(engine->graph_view(10).has_value());  // a small call builds nothing
  const std::optional<GraphView> first = engine->graph_view(kBuild), second = engine->graph_view(0);
  ASSERT_TRUE(first && second);  // once built, a small call has it too
  EXPECT_EQ(first->graph, second->graph);
  const Ids head = {node_id(0)};
  const NodeId kLate = make_u128(77, 77);  // no record names it yet
  const Ids before = graph_bfs(h.db, head, query::kNoDepthLimit, Direction::Forward).value();

  // The write lands between two calls: the next call, however small, has the snapshot brought
  // forward over the node written, and sees it.
  UnifiedNode head_node = graph()[0];
  head_node.edges.push_back(Edge{kLate, 0, 1.0f, false, 0});
  ASSERT_TRUE(engine->insert(head_node).has_value());
  const std::optional<GraphView> third = engine->graph_view(0);
  ASSERT_TRUE(third);
  EXPECT_NE(third->graph, first->graph);
  const Ids after = graph_bfs(h.db, head, query::kNoDepthLimit, Direction::Forward).value();
  EXPECT_EQ(std::count(before.begin(), before.end(), kLate), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), kLate), 1);

  // A write that says nothing of the nodes it changed (a flush, here) leaves a stale snapshot,
  // built anew only for a call that reads enough nodes.
  ASSERT_TRUE(engine->flush().has_value());
  EXPECT_FALSE(engine->graph_view(kGraphViewBuildReads - 1).has_value());
  const std::optional<GraphView> fourth = engine->graph_view(kGraphViewBuildReads);
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth->graph, third->graph);

  // So does a run of writes of more nodes than a small call would read.
  std::vector<UnifiedNode> many;
  for (uint64_t i = 0; i <= kGraphViewBuildReads; ++i) {
    many.emplace_back(make_u128(78, i));
    many.back().vector = VectorRepresentations::full({1.0f, 2.0f});
  }
  BatchInsertOptions incremental;  // the index kept, not swapped for a rebuilt one
  incremental.insert_mode = InsertMode::Incremental;
  ASSERT_TRUE(engine->batch_insert_with_opts(many, incremental).has_value());
  EXPECT_FALSE(engine->graph_view(0).has_value());
  EXPECT_TRUE(engine->graph_view(kBuild).has_value());
}

TEST(GraphView, AWalkThatReadsManyNodesStartsOverOnTheView) {
  // A graph larger than the reads that make a build worth it: a walk or PageRank from one root,
  // with no view at hand, reads level by level until it has read enough, then builds the view
  // and starts over on it. The answers are those of reading node by node throughout.
  constexpr uint64_t kMany = 3 * kGraphViewBuildReads;
  testing::MemoryHandle h;
  const std::shared_ptr<StorageEngine> engine = h.engine();
  std::mt19937_64 rng(66);
  std::vector<UnifiedNode> nodes;
  for (uint64_t i = 0; i < kMany; ++i) {
    UnifiedNode node(node_id(i));
    node.vector = VectorRepresentations::full({1.0f, 1.0f});
    for (int r = 0; r < 3; ++r) node.edges.push_back(Edge{node_id(rng() % kMany), 0, 1.0f, r == 2, 0});
    nodes.push_back(std::move(node));
  }
  ASSERT_TRUE(engine->batch_insert_with_opts(nodes, {}).has_value());
  const Ids root = {node_id(5)};
  const query::EngineNodeSource source(engine, query::EngineNodeSource::graph_reads());
  const testing::NodeReadsAlone node_by_node(engine);
  const auto walk = [&](const query::NodeSource& s) {
    return query::GraphTraverser(s).bfs_traverse(root, query::kNoDepthLimit, Direction::Both).value();
  };
  const auto ranks = [&](const query::NodeSource& s) {
    return bits_of(query::GraphDataScience(s).page_rank(root, 30, 0.85, 0.0).value());
  };

  ASSERT_FALSE(engine->graph_view(0).has_value());
  const Ids walked = walk(source);
  EXPECT_TRUE(engine->graph_view(0).has_value()) << "the walk built no view";
  EXPECT_EQ(walked, walk(node_by_node));
  EXPECT_GT(walked.size(), kGraphViewBuildReads);

  ASSERT_TRUE(engine->flush().has_value());  // the view is stale again, not to be brought forward
  ASSERT_FALSE(engine->graph_view(0).has_value());
  const Scores ranked = ranks(source);
  EXPECT_TRUE(engine->graph_view(0).has_value()) << "PageRank built no view";
  EXPECT_EQ(ranked, ranks(node_by_node));
}

}  // namespace
}  // namespace quelm::api::graph_view_test

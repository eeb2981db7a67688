/*
 * Checks GraphTraverser for the order of its results, its depth limit, its directions, the reads
 * it makes and the errors it passes on. Small graphs are written out by hand, with the source's
 * log of get_many calls showing what was read. A generated chain of a million nodes tests the
 * depth the walks can take, and random graphs are compared with plain recursive walks. The last
 * test calls one traverser from several threads while the source is being written to.
 */
#include "query/graph_traverser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "query/graph_data_science.h"
#include "testing/map_node_source.h"
#include "testing/small_stack.h"

namespace quelm::query::graph_traverser_test {
namespace {

using testing::MapNodeSource;
using Ids = std::vector<NodeId>;

// The tests that use x leave it out of the source, so it stands for an id that nothing is stored
// under.
constexpr NodeId a = 1, b = 2, c = 3, d = 4, x = 99;

// Sorted, so the expected lists don't depend on the order in which the map is iterated.
std::vector<NodeId> keys(const AdjacencyMap& map) {
  Ids out;
  for (const auto& entry : map) out.push_back(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order of the records, since the tests check that the stored order survives.
Ids targets(const std::vector<Edge>& records) {
  Ids out;
  for (const Edge& e : records) out.push_back(e.target);
  return out;
}

// Goes through u128_to_string because std::to_string has no overload for 128-bit integers. The
// size test puts a comma before each id but the first.
std::string show(const Ids& ids) {
  std::string s = "[";
  for (NodeId id : ids) s += (s.size() > 1 ? ", " : "") + u128_to_string(id);
  return s + "]";
}

// The three id lists of bfs, dfs and topological_sort, for tables that expect all three.
struct Walks {
  Ids bfs, dfs, topo;
};
// The depth limit and the direction apply to bfs and dfs; topological_sort takes the roots alone.
// value() throws on an error, so this helper is for walks that must succeed.
Walks walks(const GraphTraverser& t, const Ids& roots, uint64_t max_depth = kNoDepthLimit,
            Direction direction = Direction::Forward) {
  return {t.bfs_traverse(roots, max_depth, direction).value(), t.dfs_traverse(roots, max_depth, direction).value(),
          t.topological_sort(roots).value()};
}

TEST(GraphTraverserTest, NoRootsReadNothing) {
  MapNodeSource source;
  source.add_edge(a, b);
  const GraphTraverser t(source);
  const Walks w = walks(t, {});
  EXPECT_EQ(w.bfs, Ids{});
  EXPECT_EQ(w.dfs, Ids{});
  EXPECT_EQ(w.topo, Ids{});
  EXPECT_TRUE(t.discover_edges({}, kNoDepthLimit, Direction::Both)->empty());
  // Without roots there is nothing to form a cycle, so the answer is true. Comparing the result
  // itself with true also fails the test if an error comes back.
  EXPECT_EQ(t.is_dag({}), true);
  EXPECT_TRUE(source.calls().empty());
}

TEST(GraphTraverserTest, RepeatedRootsAreReportedOnce) {
  MapNodeSource source;
  source.add_edge(a, b);
  const GraphTraverser t(source);
  const Walks w = walks(t, {a, a, b, a});
  // The first occurrence of a root decides its place and later ones are dropped, including b,
  // which is both a root and a target of a.
  EXPECT_EQ(w.bfs, (Ids{a, b}));
  EXPECT_EQ(w.dfs, (Ids{a, b}));
  EXPECT_EQ(w.topo, (Ids{a, b}));
}

TEST(GraphTraverserTest, MaxDepthZeroReportsTheRootsAndReadsNothing) {
  MapNodeSource source;
  source.add_edge(a, b);
  const GraphTraverser t(source);
  for (Direction dir : {Direction::Forward, Direction::Reverse, Direction::Both}) {
    // Roots keep the order in which they were given, even though x is the larger id. At depth 0
    // the source is not asked, so an absent root is reported as well.
    EXPECT_EQ(t.bfs_traverse(Ids{x, a, x, a}, 0, dir).value(), (Ids{x, a}));
    EXPECT_EQ(t.dfs_traverse(Ids{x, a, x, a}, 0, dir).value(), (Ids{x, a}));
    EXPECT_TRUE(t.discover_edges(Ids{x, a}, 0, dir)->empty());
  }
  EXPECT_TRUE(source.calls().empty());
}

TEST(GraphTraverserTest, MaxDepthStopsBeforeTheLevelIsRead) {
  MapNodeSource source;
  source.add_edge(a, b);
  source.add_edge(b, c);
  const GraphTraverser t(source);
  EXPECT_EQ(t.bfs_traverse(Ids{a}, 1, Direction::Forward).value(), (Ids{a, b}));
  // b is reported at depth 1 because a's record names it, but its own records are not needed, so
  // the single read is for a.
  EXPECT_EQ(source.calls(), (std::vector<Ids>{{a}}));
  EXPECT_EQ(t.dfs_traverse(Ids{a}, 1, Direction::Forward).value(), (Ids{a, b}));
  const AdjacencyMap map = t.discover_edges(Ids{a}, 1, Direction::Forward).value();
  // The map has entries for nodes that were read. b was found but lies at the limit, so it has
  // none.
  EXPECT_EQ(keys(map), (Ids{a}));
  EXPECT_EQ(targets(map.at(a)), (Ids{b}));
  EXPECT_EQ(t.bfs_traverse(Ids{a}, 2, Direction::Forward).value(), (Ids{a, b, c}));
}

TEST(GraphTraverserTest, LevelsAreSortedWhileDepthFirstKeepsEdgeOrder) {
  MapNodeSource source;
  for (NodeId target : {NodeId{30}, NodeId{10}, NodeId{20}}) source.add_edge(a, target);
  const GraphTraverser t(source);
  const Walks w = walks(t, {a});
  EXPECT_EQ(w.bfs, (Ids{a, 10, 20, 30}));
  EXPECT_EQ(w.dfs, (Ids{a, 30, 10, 20}));
  EXPECT_EQ(w.topo, (Ids{a, 20, 10, 30}));  // post-order 30, 10, 20, a, reversed
}

TEST(GraphTraverserTest, IdsSortAsUnsigned128Bit) {
  // low is 2^64 - 1, high1 is 2^64 + 7 and high2 is 2^65. Compared by their low 64 bits alone they
  // would come out in the opposite order, 0, 7, 2^64 - 1.
  const NodeId high2 = make_u128(2, 0), high1 = make_u128(1, 7), low = make_u128(0, ~0ULL);
  MapNodeSource source;
  for (NodeId target : {high2, low, high1}) source.add_edge(a, target);
  const GraphTraverser t(source);
  EXPECT_EQ(t.bfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward).value(), (Ids{a, low, high1, high2}));
  EXPECT_EQ(t.bfs_traverse(Ids{high2}, kNoDepthLimit, Direction::Reverse).value(), (Ids{high2, a}));
}

// Edge a -> b written by the handle's edge operation (record and mirror) or by RELATE (record
// only): which walks reach the other end.
TEST(GraphTraverserTest, DirectionsFollowRecordsAndMirrors) {
  MapNodeSource handle, relate;
  handle.add_edge(a, b);
  relate.relate(a, b);
  // Makes b a held node without records. A walk from b then reads it and finds nothing, and the
  // map has an empty entry for map.at below.
  relate.ensure(b);
  struct Case {
    const MapNodeSource* source;
    NodeId root;
    Direction direction;
    Ids expected;
  };
  const Case cases[] = {
      {&handle, a, Direction::Forward, {a, b}}, {&handle, a, Direction::Reverse, {a}},
      {&handle, b, Direction::Forward, {b}},    {&handle, b, Direction::Reverse, {b, a}},
      {&handle, a, Direction::Both, {a, b}},    {&handle, b, Direction::Both, {b, a}},
      {&relate, a, Direction::Forward, {a, b}}, {&relate, b, Direction::Reverse, {b}},
      {&relate, b, Direction::Both, {b}},       {&relate, a, Direction::Both, {a, b}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.source == &handle ? "handle" : "relate") + " root " + show({k.root}) +
                 " direction " + std::to_string(int(k.direction)));
    const GraphTraverser t(*k.source);
    EXPECT_EQ(t.bfs_traverse(Ids{k.root}, kNoDepthLimit, k.direction).value(), k.expected);
    EXPECT_EQ(t.dfs_traverse(Ids{k.root}, kNoDepthLimit, k.direction).value(), k.expected);
    // Given {} and nullopt as its last arguments, the filtered walk has to return the same list as
    // the plain one.
    EXPECT_EQ(t.bfs_traverse_filtered(Ids{k.root}, kNoDepthLimit, k.direction, {}, std::nullopt).value(),
              k.expected);
    const AdjacencyMap map = t.discover_edges(Ids{k.root}, kNoDepthLimit, k.direction).value();
    // With a single edge in the graph, what follows the root in the expected list is exactly the
    // targets of the root's passing records.
    EXPECT_EQ(targets(map.at(k.root)), Ids(k.expected.begin() + 1, k.expected.end()));
  }
}

TEST(GraphTraverserTest, AdjacencyMapKeepsPassingRecordsInStoredOrder) {
  MapNodeSource source;
  source.add_edge(a, c, 7, 0.5f, 11);
  source.add_edge(b, a);  // a mirror on a, between a's two records
  source.add_edge(a, b, 8, 2.0f, 12);
  const GraphTraverser t(source);
  const AdjacencyMap forward = t.discover_edges(Ids{a}, kNoDepthLimit, Direction::Forward).value();
  EXPECT_EQ(keys(forward), (Ids{a, b, c}));
  // Compares whole records, so the type, weight and other fields must come through unchanged. The
  // mirror between the two records is left out without disturbing their order.
  EXPECT_EQ(forward.at(a), (std::vector<Edge>{{c, 7, 0.5f, false, 11}, {b, 8, 2.0f, false, 12}}));
  EXPECT_EQ(forward.at(b), (std::vector<Edge>{{a, 0, 1.0f, false, 0}}));
  EXPECT_TRUE(forward.at(c).empty());  // read, nothing passes: an empty entry
  const AdjacencyMap both = t.discover_edges(Ids{a}, kNoDepthLimit, Direction::Both).value();
  // The mirror counts in this direction and stands at its stored place, so b appears twice: once
  // for the mirror and once for a's own record.
  EXPECT_EQ(targets(both.at(a)), (Ids{c, b, b}));
}

TEST(GraphTraverserTest, TargetsTheSourceDoesNotHold) {
  MapNodeSource source;
  source.add_edge(a, b);
  source.add_record(a, Edge{x, 0, 1.0f, false, 0});
  source.add_record(b, Edge{x, 0, 1.0f, false, 0});
  const GraphTraverser t(source);
  const Walks w = walks(t, {a});
  EXPECT_EQ(w.bfs, (Ids{a, b, x}));
  EXPECT_EQ(w.dfs, (Ids{a, b, x}));
  EXPECT_EQ(w.topo, (Ids{a, b, x}));
  // x was looked up but not found, so it has no entry at all. A held node without passing records
  // has an empty one, as c has in the test above.
  EXPECT_EQ(keys(t.discover_edges(Ids{a}, kNoDepthLimit, Direction::Forward).value()), (Ids{a, b}));
  // Roots the source does not hold are reported first, like any root.
  EXPECT_EQ(t.bfs_traverse(Ids{x, a}, kNoDepthLimit, Direction::Forward).value(), (Ids{x, a, b}));
}

TEST(GraphTraverserTest, DiamondIsADagInTopologicalOrder) {
  MapNodeSource source;
  source.add_edge(a, c);
  source.add_edge(a, b);
  source.add_edge(b, d);
  source.add_edge(c, d);
  const GraphTraverser t(source);
  const Ids order = t.topological_sort(Ids{a}).value();
  EXPECT_EQ(order, (Ids{a, b, c, d}));  // post-order d, c, b, a (c first: stored first), reversed
  EXPECT_EQ(t.is_dag(Ids{a}), true);
  EXPECT_EQ(t.topological_sort(Ids{d, a}).value(), (Ids{a, b, c, d}));  // d done before a starts
  // Depth first goes from c straight on to d before it returns to b. b's record to d then adds
  // nothing, as d is already visited.
  EXPECT_EQ(t.dfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward).value(), (Ids{a, c, d, b}));
}

// One get_many per level, holding only ids not read before, in ascending order.
TEST(GraphTraverserTest, OneReadPerLevelOfUnreadIds) {
  MapNodeSource source;
  source.add_edge(a, c);
  source.add_edge(a, b);
  source.add_edge(b, d);
  source.add_edge(c, d);
  source.add_edge(d, a);  // back to the root
  const GraphTraverser t(source);
  // d is the target of both b and c but is read once, and its edge back to a causes no further
  // read.
  const std::vector<Ids> levels = {{a}, {b, c}, {d}};
  ASSERT_TRUE(t.bfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward));
  EXPECT_EQ(source.calls(), levels);
  source.clear_calls();
  ASSERT_TRUE(t.discover_edges(Ids{a}, kNoDepthLimit, Direction::Forward));
  EXPECT_EQ(source.calls(), levels);
  source.clear_calls();
  ASSERT_TRUE(t.bfs_traverse(Ids{d, a, d}, kNoDepthLimit, Direction::Both));
  // The root level keeps the given order, d before a, without the repeat. The sorting shows in the
  // next level.
  EXPECT_EQ(source.calls(), (std::vector<Ids>{{d, a}, {b, c}}));
  source.clear_calls();
  // discover_edges reads duplicated roots as given; the map keeps one entry.
  ASSERT_TRUE(t.discover_edges(Ids{d, a, d}, kNoDepthLimit, Direction::Both));
  EXPECT_EQ(source.calls(), (std::vector<Ids>{{d, a, d}, {b, c}}));
}

TEST(GraphTraverserTest, CyclesFailTheTopologicalSort) {
  // The three graphs have a self-edge one step from the root, a cycle through the root, and a
  // cycle that can't be reached from a.
  MapNodeSource self_edge, cycle, unreachable_cycle;
  self_edge.add_edge(a, b);
  self_edge.add_edge(b, b);
  cycle.add_edge(a, b);
  cycle.add_edge(b, c);
  cycle.add_edge(c, a);
  unreachable_cycle.add_edge(a, b);
  unreachable_cycle.add_edge(c, d);
  unreachable_cycle.add_edge(d, c);
  for (const MapNodeSource* source : {&self_edge, &cycle}) {
    const GraphTraverser t(*source);
    const auto order = t.topological_sort(Ids{a});
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().code(), ErrorCode::CycleDetected);
    EXPECT_EQ(order.error().message(), "Cycle detected in graph operation");
    EXPECT_EQ(t.is_dag(Ids{a}), false);
    // The walks themselves stop at visited nodes.
    EXPECT_EQ(t.bfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward)->size(), source == &cycle ? 3u : 2u);
  }
  const GraphTraverser t(unreachable_cycle);
  EXPECT_EQ(t.is_dag(Ids{a}), true);
  // Adding c as a root makes the cycle between c and d reachable, so the same graph now gives
  // false.
  EXPECT_EQ(t.is_dag(Ids{a, c}), false);
  // A Reverse-only cycle is no cycle of the Forward walk.
  MapNodeSource mirrors;
  // The fourth field marks the record as a mirror. Each node points at the other, but both records
  // are skipped in the Forward direction.
  mirrors.add_record(a, Edge{b, 0, 1.0f, true, 0});
  mirrors.add_record(b, Edge{a, 0, 1.0f, true, 0});
  EXPECT_EQ(GraphTraverser(mirrors).is_dag(Ids{a}), true);
}

TEST(GraphTraverserTest, SourceErrorsAreReturnedNeverTakenForACycle) {
  // The text of the second error resembles that of a real cycle. is_dag must tell them apart by
  // the error code and return the error instead of false.
  const Error failures[] = {Error::io_other("disk gone"), Error::generic("Cycle detected in the backend")};
  for (const Error& error : failures) {
    for (size_t call : {0u, 1u}) {  // the first level, or the second
      SCOPED_TRACE(error.message() + " at read " + std::to_string(call));
      MapNodeSource source;
      source.add_edge(a, b);
      const GraphTraverser t(source);
      // A generic lambda, because the calls return results of different types. ASSERT_FALSE leaves
      // just the lambda, so the remaining walks are still tried.
      const auto expect_error = [&](const auto& result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), error.code());
        EXPECT_EQ(result.error().message(), error.message());
      };
      // Set again before each walk, so that each one meets the failure at its own first or second
      // read.
      source.fail_get_many(call, error);
      expect_error(t.bfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward));
      source.fail_get_many(call, error);
      expect_error(t.dfs_traverse(Ids{a}, kNoDepthLimit, Direction::Forward));
      source.fail_get_many(call, error);
      expect_error(t.discover_edges(Ids{a}, kNoDepthLimit, Direction::Forward));
      source.fail_get_many(call, error);
      expect_error(t.topological_sort(Ids{a}));
      source.fail_get_many(call, error);
      expect_error(t.is_dag(Ids{a}));
      source.fail_get_many(call, error);
      expect_error(t.bfs_traverse_filtered(Ids{a}, kNoDepthLimit, Direction::Forward, {}, std::nullopt));
    }
  }
}

// A source of the chain 0 -> 1 -> ... -> n-1 that makes its nodes when they are read.
class ChainSource final : public NodeSource {
 public:
  // The node count is the whole state. Nodes are made on request, so a chain of a million nodes
  // needs no storage in the source itself.
  explicit ChainSource(uint64_t n) : n_(n) {}
  Result<std::optional<UnifiedNode>> get(NodeId id) const override {
    // Ids from n_ upwards are absent: get returns an empty optional, and get_many leaves them out
    // of its result.
    if (id >= n_) return std::optional<UnifiedNode>();
    return std::optional<UnifiedNode>(make(id));
  }
  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    std::vector<UnifiedNode> out;
    for (NodeId id : ids)
      if (id < n_) out.push_back(make(id));
    return out;
  }
  Result<std::vector<KeyValue>> scan(BackendPartition) const override { return std::vector<KeyValue>(); }

 private:
  UnifiedNode make(NodeId id) const {
    UnifiedNode node;
    node.id = id;
    // The last node gets no edge, which ends the chain. With n = 3 there are edges 0 -> 1 and 1 ->
    // 2, and node 2 has none.
    if (id + 1 < n_) node.edges.push_back(Edge{id + 1, 0, 1.0f, false, 0});
    return node;
  }
  uint64_t n_;
};

// The walks of a chain as long as the node count, each on a thread with a 1 MiB stack, which a
// recursive walk of a long chain overflows; each kind in a test of its own, so that they run
// side by side.
using quelm::testing::on_small_stack;
constexpr uint64_t kChainLength = 1'000'000;

// On a chain the three walks agree: each level has one node, each node has one way on, and the
// reversed post-order starts at 0 again.
Ids chain_ids() {
  Ids chain(kChainLength);
  std::iota(chain.begin(), chain.end(), NodeId{0});
  return chain;
}

TEST(GraphTraverserTest, MillionNodeChainDepthFirst) {
  const ChainSource source(kChainLength);
  Result<Ids> walk = Ids{};
  // The lambda stores the result in a variable outside it, so the checks and the comparison list
  // stay off the small stack.
  on_small_stack([&] { walk = GraphTraverser(source).dfs_traverse(Ids{0}, kNoDepthLimit, Direction::Forward); });
  ASSERT_TRUE(walk);
  EXPECT_TRUE(*walk == chain_ids());
}

TEST(GraphTraverserTest, MillionNodeChainTopologicalOrder) {
  const ChainSource source(kChainLength);
  Result<Ids> order = Ids{};
  // Post-order finishes the last node first, so the walk has to keep the whole chain pending
  // before the first node is done.
  on_small_stack([&] { order = GraphTraverser(source).topological_sort(Ids{0}); });
  ASSERT_TRUE(order);
  EXPECT_TRUE(*order == chain_ids());
}

TEST(GraphTraverserTest, MillionNodeChainBreadthFirst) {
  const ChainSource source(kChainLength);
  Result<Ids> walk = Ids{};
  // Each node is a level of its own here, so this walk goes through a million levels rather than
  // one wide one.
  on_small_stack([&] { walk = GraphTraverser(source).bfs_traverse(Ids{0}, kNoDepthLimit, Direction::Forward); });
  ASSERT_TRUE(walk);
  EXPECT_TRUE(*walk == chain_ids());
}

// The explicit stacks give the recursive walks' exact orders: checked against a plain recursive
// reference on small random multigraphs with self-edges, parallel records and absent targets.
Ids recursive_dfs(const Ids& roots, const AdjacencyMap& map) {
  std::set<NodeId> visited;
  Ids out;
  std::function<void(NodeId)> visit = [&](NodeId id) {
    // insert reports false for an id that is already present, which ends cycles and repeated
    // targets.
    if (!visited.insert(id).second) return;
    out.push_back(id);
    // find returns null for an id without an entry. Such a target has been added to the output by
    // then, but there is nothing to follow from it.
    if (const std::vector<Edge>* entry = map.find(id))
      for (const Edge& e : *entry) visit(e.target);
  };
  for (NodeId r : roots) visit(r);
  return out;
}
std::optional<Ids> recursive_topo(const Ids& roots, const AdjacencyMap& map) {
  std::map<NodeId, TopoMark> marks;
  Ids out;
  std::function<bool(NodeId)> visit = [&](NodeId id) {
    // A node that is still being visited lies on the current path, so meeting it again closes a
    // cycle and gives false. A finished node is fine and is skipped.
    if (auto m = marks.find(id); m != marks.end()) return m->second == TopoMark::Done;
    marks[id] = TopoMark::Visiting;
    if (const std::vector<Edge>* entry = map.find(id))
      for (const Edge& e : *entry)
        if (!visit(e.target)) return false;
    marks[id] = TopoMark::Done;
    out.push_back(id);
    return true;
  };
  for (NodeId r : roots)
    if (!visit(r)) return std::nullopt;
  // A node is appended after everything it points to, so the reversed list puts it before its
  // targets.
  std::reverse(out.begin(), out.end());
  return out;
}

TEST(GraphTraverserTest, WalksMatchTheRecursiveDefinition) {
  // The fixed seed makes each run use the same graphs, so a failing round number can be
  // reproduced.
  uint64_t state = 12345;
  const auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the upper bits because the low bits of such a generator repeat after short periods.
    // The result is from 0 to bound - 1, so bound must not be 0.
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MapNodeSource source;
    const uint64_t nodes = 2 + next(12);
    const uint64_t edges = next(3 * nodes);
    const bool acyclic = round % 2 == 0;  // half the rounds only point at higher ids
    for (uint64_t i = 0; i < nodes; ++i) source.ensure(i);
    for (uint64_t e = 0; e < edges; ++e) {
      const uint64_t from = next(nodes);
      uint64_t to = next(nodes + 2);  // nodes and nodes + 1 are not held
      // Moves the target to the range from + 1 to nodes + 1. With 4 nodes and from = 3 the bound
      // is 2 and the target is 4 or 5, neither of them held. The bound is at least 2, as from is
      // at most nodes - 1.
      if (acyclic && to <= from) to = from + 1 + next(nodes + 1 - from);
      source.add_record(from, Edge{to, 0, 1.0f, next(4) == 0, 0});
    }
    // The first two roots may be equal or 0, so repeated roots are covered too.
    const Ids roots = {next(nodes), next(nodes), 0};
    const GraphTraverser t(source);
    for (Direction dir : {Direction::Forward, Direction::Reverse, Direction::Both}) {
      // The reference walks use the map from discover_edges, so this test compares the order of
      // the walks. The contents of such maps are checked by the tests further up.
      const AdjacencyMap map = t.discover_edges(roots, kNoDepthLimit, dir).value();
      EXPECT_EQ(t.dfs_traverse(roots, kNoDepthLimit, dir).value(), recursive_dfs(roots, map));
    }
    const AdjacencyMap forward = t.discover_edges(roots, kNoDepthLimit, Direction::Forward).value();
    const std::optional<Ids> expected = recursive_topo(roots, forward);
    const auto order = t.topological_sort(roots);
    // An ASSERT, because the comparison below reads the order and must not do so when it holds an
    // error.
    ASSERT_EQ(order.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*order, *expected);
    }
    // Edges that lead to higher ids alone can't form a cycle. This check does not depend on the
    // recursive reference.
    if (acyclic) {
      EXPECT_TRUE(order.has_value());
    }
    EXPECT_EQ(t.is_dag(roots).value(), expected.has_value());
  }
}

// Traversals and analytics share one source and one traverser on several threads while a writer
// changes nodes that none of them reaches; every call gives the single-threaded answer.
TEST(GraphTraverserTest, ConcurrentCallsOnOneSource) {
  MapNodeSource source;
  for (NodeId i = 0; i < 200; ++i) {
    // The remainder keeps the targets below 200, so the walks from 0 can't reach the ids from 1000
    // on that the writer adds. Node 1, for example, points to 10 and 18.
    source.add_edge(i, (i * 7 + 3) % 200);
    source.add_edge(i, (i * 13 + 5) % 200);
  }
  const GraphTraverser t(source);
  const GraphDataScience gds(source);
  const Ids roots = {0};
  // The expected answers are computed before the first thread starts, while nothing else touches
  // the source.
  const Ids bfs = t.bfs_traverse(roots, kNoDepthLimit, Direction::Both).value();
  const Ids dfs = t.dfs_traverse(roots, 5, Direction::Forward).value();
  const bool dag = t.is_dag(roots).value();
  const DegreeMap degrees = gds.degree_centrality(roots).value();
  const PageRankScores ranks = gds.page_rank(roots, 20, 0.85, 0.0).value();
  std::vector<std::thread> threads;
  // Several threads may write this flag at once, so it has to be atomic. They set it to false and
  // never back, so one wrong answer is enough to fail the test.
  std::atomic<bool> all_equal{true};
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const bool same = t.bfs_traverse(roots, kNoDepthLimit, Direction::Both).value() == bfs &&
                          t.dfs_traverse(roots, 5, Direction::Forward).value() == dfs &&
                          t.is_dag(roots).value() == dag && gds.degree_centrality(roots).value() == degrees &&
                          gds.page_rank(roots, 20, 0.85, 0.0).value() == ranks;
        if (!same) all_equal = false;
      }
    });
  threads.emplace_back([&] {
    // Changes the source while the others read it. The walks don't reach these nodes, so the
    // answers must stay the same whatever the timing.
    for (NodeId i = 1000; i < 1400; ++i) source.add_edge(i, i + 1);
  });
  // The threads hold references to the local variables, so they must end before the function does,
  // and before the flag is read for the final check.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(all_equal);
}

}  // namespace
}  // namespace quelm::query::graph_traverser_test

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/graph_traverser.h"
#include "testing/map_node_source.h"

namespace quelm::query::filtered_bfs_test {
namespace {

using testing::MapNodeSource;
using Ids = std::vector<NodeId>;
using Labels = std::vector<uint32_t>;

constexpr NodeId a = 1, b = 2, c = 3, d = 4;
constexpr Direction kDirections[] = {Direction::Forward, Direction::Reverse, Direction::Both};

Ids filtered(const MapNodeSource& source, Ids roots, Direction direction, const Labels& labels,
             std::optional<TimeWindow> window = std::nullopt, uint64_t max_depth = kNoDepthLimit) {
  return GraphTraverser(source).bfs_traverse_filtered(roots, max_depth, direction, labels, window).value();
}

TEST(FilteredBfsTest, WithoutFiltersItIsTheBreadthFirstWalk) {
  MapNodeSource source;
  source.add_edge(a, c, 1);
  source.add_edge(a, b, 2);
  source.add_edge(c, d, 1);
  source.relate(d, a, 3);
  source.relate(b, 77, 1);
  const GraphTraverser t(source);
  for (Direction dir : kDirections)
    for (uint64_t depth : {uint64_t{0}, uint64_t{1}, uint64_t{2}, kNoDepthLimit})
      for (const Ids& roots : {Ids{a}, Ids{d, b, d}, Ids{}})
        EXPECT_EQ(t.bfs_traverse_filtered(roots, depth, dir, {}, std::nullopt).value(),
                  t.bfs_traverse(roots, depth, dir).value());
}

// Records written by the handle's edge operation, so the nodes keep no label index.
TEST(FilteredBfsTest, LabelsSelectRecords) {
  MapNodeSource source;
  source.add_edge(a, b, 1);
  source.add_edge(a, c, 2);
  struct Case {
    Labels labels;
    Ids expected;
  };
  const Case cases[] = {
      {{2}, {a, c}}, {{1, 2}, {a, b, c}}, {{2, 2, 1}, {a, b, c}}, {{3}, {a}}, {{}, {a, b, c}},
  };
  for (const Case& k : cases) EXPECT_EQ(filtered(source, {a}, Direction::Forward, k.labels), k.expected);
  // The mirrors carry the labels too.
  EXPECT_EQ(filtered(source, {c}, Direction::Reverse, {2}), (Ids{c, a}));
  EXPECT_EQ(filtered(source, {c}, Direction::Reverse, {1}), (Ids{c}));
  EXPECT_EQ(filtered(source, {c}, Direction::Both, {1}), (Ids{c}));
}

TEST(FilteredBfsTest, TimeWindowIsInclusive) {
  MapNodeSource source;
  for (uint64_t created : {99, 100, 200, 201}) source.add_edge(a, 1000 + created, 0, 1.0f, created);
  struct Case {
    TimeWindow window;
    Ids expected;
  };
  const Case cases[] = {
      {{100, 200}, {a, 1100, 1200}},
      {{100, 100}, {a, 1100}},
      {{201, 100}, {a}},  // from after to: nothing passes
      {{0, ~0ULL}, {a, 1099, 1100, 1200, 1201}},
      {{202, ~0ULL}, {a}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.window.from_ms) + ".." + std::to_string(k.window.to_ms));
    EXPECT_EQ(filtered(source, {a}, Direction::Forward, {}, k.window), k.expected);
    EXPECT_EQ(filtered(source, {a}, Direction::Both, {0}, k.window), k.expected);
  }
  // The window applies to mirrors by their own time, and never to the roots.
  EXPECT_EQ(filtered(source, {1099, 1200}, Direction::Reverse, {}, TimeWindow{150, 250}), (Ids{1099, 1200, a}));
  EXPECT_EQ(filtered(source, {a, a}, Direction::Both, {1}, TimeWindow{201, 100}, 0), (Ids{a}));
}

// A node written by RELATE keeps a label index, which lists only the targets its own edge-adding
// operation recorded: not the handle's edges, not mirrors, not a record listed twice. The walk
// judges every record on its own, so the index never changes which records are followed: the
// node gives what the same node without an index gives.
TEST(FilteredBfsTest, ALabelIndexDoesNotChooseTheRecords) {
  MapNodeSource indexed;
  indexed.relate(a, b, 1);                               // a: b, label 1, Forward, created now
  indexed.add_edge(b, a, 1, 1.0f, 150);                  // a: a later mirror from b, label 1
  indexed.add_record(a, Edge{b, 1, 1.0f, false, 150});   // a: a later Forward record, label 1, at 150
  indexed.add_edge(a, c, 2);                             // a: c, label 2, not in the index
  indexed.relate(a, d, 4);
  indexed.add_record(a, Edge{d, 5, 1.0f, false, 0});     // d under label 5: not in the index either
  ASSERT_FALSE(indexed.get(a).value()->label_index.empty());
  MapNodeSource plain;
  for (NodeId id : {a, b, c, d}) {
    UnifiedNode node = *indexed.get(id).value();
    node.label_index.clear();
    plain.put(std::move(node));
  }
  const TimeWindow around_150{100, 200};
  struct Case {
    Direction direction;
    Labels labels;
    std::optional<TimeWindow> window;
    Ids expected;
  };
  const Case cases[] = {
      {Direction::Forward, {1}, std::nullopt, {a, b}},
      {Direction::Reverse, {1}, std::nullopt, {a, b}},        // the mirror, though the first record is Forward
      {Direction::Reverse, {}, std::nullopt, {a, b}},
      {Direction::Both, {1}, std::nullopt, {a, b}},
      {Direction::Forward, {1}, around_150, {a, b}},          // the later record, at 150
      {Direction::Forward, {}, around_150, {a, b}},
      {Direction::Forward, {2}, std::nullopt, {a, c}},        // label 2 has no index entry
      {Direction::Forward, {5}, std::nullopt, {a, d}},        // nor has d under label 5
      {Direction::Forward, {4, 1, 2}, std::nullopt, {a, b, c, d}},
      {Direction::Forward, {3}, std::nullopt, {a}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("direction " + std::to_string(int(k.direction)) + ", " + std::to_string(k.labels.size()) +
                 " labels, window " + std::to_string(k.window.has_value()));
    EXPECT_EQ(filtered(indexed, {a}, k.direction, k.labels, k.window), k.expected);
    EXPECT_EQ(filtered(plain, {a}, k.direction, k.labels, k.window), k.expected);
  }
  // An index entry without a record of that target and label selects nothing, and a record
  // the index does not list is followed.
  MapNodeSource stale;
  UnifiedNode node(a);
  node.edges.push_back(Edge{b, 2, 1.0f, false, 0});
  node.label_index[1] = {b};
  stale.put(node);
  EXPECT_EQ(filtered(stale, {a}, Direction::Forward, {1}), (Ids{a}));
  EXPECT_EQ(filtered(stale, {a}, Direction::Forward, {2}), (Ids{a, b}));
  EXPECT_EQ(filtered(stale, {a}, Direction::Forward, {}), (Ids{a, b}));
}

}  // namespace
}  // namespace quelm::query::filtered_bfs_test

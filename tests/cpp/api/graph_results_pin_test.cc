// The handle's seven graph operations on one seeded graph, their results pinned to the bit: the
// ids and their order, the PageRank scores and degree counts, and the texts of the errors. The
// walks and analytics are tuned for speed (how they read nodes, how they keep the subgraph); none
// of that may move a result. Each result is folded into a 64-bit digest recorded from the
// straightforward implementation; the same calls over a map of the same nodes must agree, so a
// change that moves both sides alike still fails on the digest.
//
// The graph: hash-like ids (half of them above 2^127, so an ordering by signed halves shows),
// random records in both directions with labels and creation times, parallel records, self-edges,
// targets that are not stored, a ring whose nodes tie in PageRank and in degree, and an acyclic
// ladder for the topological order.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/graph_ops.h"
#include "api_test_util.h"
#include "base/hash.h"
#include "query/graph_data_science.h"
#include "query/graph_traverser.h"
#include "testing/map_node_source.h"

namespace quelm::api::graph_results_pin_test {
namespace {

using query::testing::MapNodeSource;
using Ids = std::vector<NodeId>;

constexpr uint64_t kHeld = 360;     // random-graph nodes the database stores
constexpr uint64_t kPhantom = 40;   // ids that are only edge targets
constexpr uint64_t kRing = 12;      // a directed ring: every member ties with every other
constexpr uint64_t kLadder = 20;    // an acyclic ladder: i -> i + 1 and i -> i + 2

NodeId random_id(uint64_t i) {
  const uint64_t hi = (i + 1) * 0x9E3779B97F4A7C15ull;
  return make_u128(hi, hi ^ (i * 0xD1B54A32D192ED03ull));
}
NodeId ring_id(uint64_t i) { return make_u128(0x8000000000000000ull | (i * 7919), 17); }
NodeId ladder_id(uint64_t i) { return make_u128(0x10000 + (kLadder - i) * 3, 5); }

std::vector<UnifiedNode> seeded_graph() {
  std::mt19937_64 rng(6606);
  std::vector<UnifiedNode> nodes;
  for (uint64_t i = 0; i < kHeld; ++i) {
    UnifiedNode node(random_id(i));
    const uint64_t records = rng() % 7;
    for (uint64_t r = 0; r < records; ++r) {
      const uint64_t target = rng() % (kHeld + kPhantom);
      node.edges.push_back(Edge{random_id(target), static_cast<uint32_t>(rng() % 3), 1.0f, rng() % 4 == 0,
                                rng() % 1000});
    }
    if (i % 29 == 0) node.edges.push_back(Edge{node.id, 1, 1.0f, false, 500});  // self-edge
    if (i % 31 == 0 && !node.edges.empty()) node.edges.push_back(node.edges.front());  // parallel record
    nodes.push_back(std::move(node));
  }
  for (uint64_t i = 0; i < kRing; ++i) {
    UnifiedNode node(ring_id(i));
    node.edges.push_back(Edge{ring_id((i + 1) % kRing), 2, 1.0f, false, 300});
    nodes.push_back(std::move(node));
  }
  for (uint64_t i = 0; i < kLadder; ++i) {
    UnifiedNode node(ladder_id(i));
    for (uint64_t step : {1u, 2u})
      if (i + step < kLadder) node.edges.push_back(Edge{ladder_id(i + step), 0, 1.0f, false, 0});
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Digests: ids as 16 little-endian bytes each, numbers as their 8 bytes, in the given order.
class Digest {
 public:
  void add(NodeId id) {
    for (int shift = 0; shift < 128; shift += 8) bytes_.push_back(static_cast<uint8_t>(id >> shift));
  }
  void add(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
  }
  uint64_t value() const { return hash64(ByteView(bytes_.data(), bytes_.size())); }

 private:
  std::vector<uint8_t> bytes_;
};

uint64_t digest(const Ids& ids) {
  Digest d;
  d.add(uint64_t{ids.size()});
  for (NodeId id : ids) d.add(id);
  return d.value();
}
uint64_t digest(const PageRankScores& scores) {
  Ids ids;
  for (const auto& entry : scores) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  Digest d;
  for (NodeId id : ids) {
    d.add(id);
    d.add(std::bit_cast<uint64_t>(scores.at(id)));
  }
  return d.value();
}
uint64_t digest(const DegreeMap& degrees) {
  Ids ids;
  for (const auto& entry : degrees) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  Digest d;
  for (NodeId id : ids) {
    d.add(id);
    d.add(degrees.at(id).in_degree);
    d.add(degrees.at(id).out_degree);
  }
  return d.value();
}

// The roots of the calls: a few random nodes (one twice, one id nobody stores), every node.
struct Roots {
  Ids few{random_id(3), random_id(77), random_id(3), make_u128(42, 42), ring_id(5)};
  Ids all;
  Ids ladder{ladder_id(0)};
  Roots() {
    for (const UnifiedNode& node : seeded_graph()) all.push_back(node.id);
  }
};

// Every pinned result of one node source, as (name, digest or text).
std::vector<std::pair<std::string, std::string>> results(const query::NodeSource& source) {
  const Roots roots;
  const query::GraphTraverser walk(source);
  const query::GraphDataScience gds(source);
  const uint32_t labels[] = {2, 1};
  std::vector<std::pair<std::string, std::string>> out;
  const auto ids = [&](std::string name, const Result<Ids>& r) {
    out.emplace_back(std::move(name), r ? std::to_string(digest(*r)) : r.error().message());
  };
  ids("bfs forward", walk.bfs_traverse(roots.few, query::kNoDepthLimit, Direction::Forward));
  ids("bfs reverse depth 2", walk.bfs_traverse(roots.few, 2, Direction::Reverse));
  ids("bfs both depth 3", walk.bfs_traverse(roots.few, 3, Direction::Both));
  ids("bfs every root", walk.bfs_traverse(roots.all, 1, Direction::Forward));
  ids("bfs filtered",
      walk.bfs_traverse_filtered(roots.few, 4, Direction::Both, labels, query::TimeWindow{100, 800}));
  ids("dfs forward depth 4", walk.dfs_traverse(roots.few, 4, Direction::Forward));
  ids("dfs both", walk.dfs_traverse(roots.few, query::kNoDepthLimit, Direction::Both));
  ids("topological ladder", walk.topological_sort(roots.ladder));
  ids("topological cyclic", walk.topological_sort(roots.few));
  const Result<bool> ladder_dag = walk.is_dag(roots.ladder), cyclic_dag = walk.is_dag(roots.few);
  out.emplace_back("is_dag", !ladder_dag || !cyclic_dag ? "failed"
                                                        : "ladder " + std::to_string(*ladder_dag) +
                                                              ", cyclic " + std::to_string(*cyclic_dag));
  const auto ranks = [&](std::string name, const Result<PageRankScores>& r) {
    out.emplace_back(std::move(name), r ? std::to_string(digest(*r)) : r.error().message());
  };
  ranks("pagerank 50 updates", gds.page_rank(roots.all, 50, 0.85, 0.0));
  ranks("pagerank to tolerance", gds.page_rank(roots.all, 10000, 0.85, 1e-12));
  ranks("pagerank few roots", gds.page_rank(roots.few, 30, 0.5, 1e-6));
  ranks("pagerank no updates", gds.page_rank(roots.few, 0, 0.85, 0.0));
  ranks("pagerank damping 1", gds.page_rank(roots.few, 20, 1.0, 0.0));
  ranks("pagerank damping", gds.page_rank(roots.all, 5, 1.5, 0.0));
  ranks("pagerank tolerance", gds.page_rank(roots.all, 5, 0.85, -1.0));
  ranks("pagerank iterations", gds.page_rank(roots.all, query::kMaxPageRankIterations + 1, 0.85, 0.0));
  const auto degrees = gds.degree_centrality(roots.all);
  out.emplace_back("degrees", degrees ? std::to_string(digest(*degrees)) : degrees.error().message());
  return out;
}

const std::string& value_of(const std::vector<std::pair<std::string, std::string>>& results,
                            std::string_view name) {
  const auto it =
      std::find_if(results.begin(), results.end(), [&](const auto& entry) { return entry.first == name; });
  EXPECT_NE(it, results.end()) << name;
  static const std::string none;
  return it == results.end() ? none : it->second;
}

std::string printed(const std::vector<std::pair<std::string, std::string>>& results) {
  std::string out;
  for (const auto& [name, value] : results) out += "{\"" + name + "\", \"" + value + "\"},\n";
  return out;
}

TEST(GraphResultsPin, HandleAndMapAgreeWithThePinnedResults) {
  testing::MemoryHandle h;
  MapNodeSource map;
  const auto engine = h.engine();
  for (const UnifiedNode& node : seeded_graph()) {
    ASSERT_TRUE(engine->insert(node).has_value());
    map.put(node);
  }
  const std::vector<std::pair<std::string, std::string>> pinned = {
      {"bfs forward", "12866525612025738046"},
      {"bfs reverse depth 2", "8470169187374038044"},
      {"bfs both depth 3", "16648959626279231093"},
      {"bfs every root", "10866975896114582487"},
      {"bfs filtered", "9965487332522370930"},
      {"dfs forward depth 4", "18434414198980393605"},
      {"dfs both", "26816967903886696"},
      {"topological ladder", "13506952712425543248"},
      {"topological cyclic", "Cycle detected in graph operation"},
      {"is_dag", "ladder 1, cyclic 0"},
      {"pagerank 50 updates", "5394761528659804168"},
      {"pagerank to tolerance", "16735215530503422765"},
      {"pagerank few roots", "9146365945774753393"},
      {"pagerank no updates", "15552770237588161742"},
      {"pagerank damping 1", "16592274460883861900"},
      {"pagerank damping", "Validation error on damping: damping must be a finite number in [0, 1]"},
      {"pagerank tolerance", "Validation error on tolerance: tolerance must be a finite number >= 0"},
      {"pagerank iterations", "Validation error on max_iterations: max_iterations must be at most 10000"},
      {"degrees", "3771584332568556539"},
  };
  const auto from_map = results(map);
  EXPECT_EQ(from_map, pinned) << printed(from_map);

  // Through the handle: the engine's own node source, its cache and store reads.
  Roots roots;
  const auto handle_results = results(query::EngineNodeSource(engine));
  EXPECT_EQ(handle_results, from_map);
  EXPECT_EQ(digest(graph_bfs(h.db, roots.few, query::kNoDepthLimit, Direction::Forward).value()),
            std::stoull(value_of(from_map, "bfs forward")));
  EXPECT_EQ(digest(graph_page_rank(h.db, roots.all, 50, 0.85, 0.0).value()),
            std::stoull(value_of(from_map, "pagerank 50 updates")));
}

TEST(GraphResultsPin, RingMembersTieToTheBit) {
  // The fixture above is only worth its digests if its ties are real: every ring member has the
  // same score, bit for bit, and the same degrees.
  MapNodeSource map;
  for (const UnifiedNode& node : seeded_graph()) map.put(node);
  const Roots roots;
  const PageRankScores scores = query::GraphDataScience(map).page_rank(roots.all, 50, 0.85, 0.0).value();
  const DegreeMap degrees = query::GraphDataScience(map).degree_centrality(roots.all).value();
  for (uint64_t i = 1; i < kRing; ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(scores.at(ring_id(i))), std::bit_cast<uint64_t>(scores.at(ring_id(0))));
    EXPECT_EQ(degrees.at(ring_id(i)), degrees.at(ring_id(0)));
  }
}

TEST(GraphResultsPin, LargeSubgraphScoresDoNotDependOnTheThreads) {
  // Large enough that the updates run on the worker pool: one thread and four give the same
  // scores, bit for bit, and the same stopping iteration (the tolerance run), as pinned.
  constexpr uint64_t kNodes = 40000;
  MapNodeSource map;
  std::mt19937_64 rng(66);
  Ids all;
  for (uint64_t i = 0; i < kNodes; ++i) {
    UnifiedNode node(random_id(i));
    const uint64_t records = rng() % 9;  // about one in nine nodes dangles
    for (uint64_t r = 0; r < records; ++r)
      node.edges.push_back(Edge{random_id(rng() % kNodes), 0, 1.0f, false, 0});
    all.push_back(node.id);
    map.put(std::move(node));
  }
  map.set_recording(false);
  const auto run = [&](int threads, double tolerance) {
    uint64_t out = 0;
    tbb::task_arena(threads).execute([&] {
      out = digest(query::GraphDataScience(map).page_rank(all, 200, 0.85, tolerance).value());
    });
    return out;
  };
  const std::pair<double, uint64_t> cases[] = {{0.0, 10500402285424183363ull},
                                               {1e-9, 13670895224525148366ull}};
  for (const auto& [tolerance, pinned] : cases) {
    const uint64_t alone = run(1, tolerance);
    EXPECT_EQ(alone, pinned) << tolerance;
    EXPECT_EQ(run(4, tolerance), alone) << tolerance;
  }
  // Callers on threads of their own share the worker pool.
  std::vector<uint64_t> digests(3);
  std::vector<std::thread> callers;
  for (size_t t = 0; t < digests.size(); ++t)
    callers.emplace_back([&, t] { digests[t] = run(4, 0.0); });
  for (std::thread& caller : callers) caller.join();
  for (uint64_t d : digests) EXPECT_EQ(d, cases[0].second);
}

}  // namespace
}  // namespace quelm::api::graph_results_pin_test

// Graph traversal and PageRank over a random directed graph held in a map-backed node source:
// the C++ side of the comparison with igraph that bench/graph_bench_igraph.py drives.
//
// The program makes the graph (fixed seed: `nodes` vertices, `edges` distinct edges u -> v with
// u != v, vertex i stored under a hash-like 128-bit id as real node ids are), writes its edge
// list for the peer, and then answers commands on standard input, one per line, so that the
// driver can alternate the two sides measurement by measurement:
//   bfs          one bfs_traverse from vertex 0, Forward, no depth limit
//   pagerank     one page_rank with every vertex as a root, 50 iterations, damping 0.85,
//                tolerance 0
//   read         one get_many of every vertex: the cost of the copies the source hands out
//   dump <path>  the last BFS order (vertex numbers, u32) and the last scores (vertex order,
//                f64), for the driver's checks
//   quit
// Each timed command prints "<command> <seconds> <result size>". Building the source is not
// timed; the reads through get_many are, as they are part of every traversal.
//
// Usage: graph_bench <edge list path> [nodes=100000] [edges=1000000] [mirrors=0]
// With mirrors=1 every edge is written as the handle's edge operation writes it, with its
// mirror record on the target, so each node carries twice the records and Forward skips half.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "query/graph_data_science.h"
#include "query/graph_traverser.h"
#include "testing/map_node_source.h"

namespace {

using namespace quelm;
using namespace quelm::query;
using quelm::bench::Clock;
using quelm::bench::seconds_since;

NodeId vertex_id(uint64_t i) {
  return make_u128(KeyedU128Hash::mix(i + 0x1234), KeyedU128Hash::mix(i ^ 0xabcdef));
}

struct Graph {
  uint64_t nodes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> edges;
};

Graph make_graph(uint64_t nodes, uint64_t edges) {
  Graph g{nodes, {}};
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(nodes - 1));
  std::unordered_set<uint64_t> seen;
  seen.reserve(edges);
  while (g.edges.size() < edges) {
    const uint32_t u = pick(rng), v = pick(rng);
    if (u != v && seen.insert(uint64_t{u} * nodes + v).second) g.edges.emplace_back(u, v);
  }
  return g;
}

void write_edges(const Graph& g, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t header[2] = {static_cast<uint32_t>(g.nodes), static_cast<uint32_t>(g.edges.size())};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(g.edges.data()), std::streamsize(g.edges.size() * sizeof g.edges[0]));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void fill(testing::MapNodeSource& source, const Graph& g, bool mirrors) {
  std::vector<UnifiedNode> nodes(g.nodes);
  for (uint64_t i = 0; i < g.nodes; ++i) nodes[i].id = vertex_id(i);
  for (const auto& [u, v] : g.edges) {
    nodes[u].edges.push_back(Edge{vertex_id(v), 0, 1.0f, false, 0});
    if (mirrors) nodes[v].edges.push_back(Edge{vertex_id(u), 0, 1.0f, true, 0});
  }
  for (UnifiedNode& node : nodes) source.put(std::move(node));
  source.set_recording(false);
}

template <class T>
void write_all(std::ofstream& out, const std::vector<T>& values) {
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <edge list path> [nodes] [edges] [mirrors]\n", argv[0]);
    return 2;
  }
  const uint64_t nodes = argc > 2 ? std::stoull(argv[2]) : 100000;
  const uint64_t edges = argc > 3 ? std::stoull(argv[3]) : 1000000;
  const bool mirrors = argc > 4 && std::stoi(argv[4]) != 0;
  const Graph g = make_graph(nodes, edges);
  write_edges(g, argv[1]);
  testing::MapNodeSource source;
  fill(source, g, mirrors);

  std::unordered_map<NodeId, uint32_t, KeyedU128Hash> vertex_of;
  std::vector<NodeId> all(nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    all[i] = vertex_id(i);
    vertex_of.emplace(all[i], static_cast<uint32_t>(i));
  }
  const GraphTraverser traverser(source);
  const GraphDataScience gds(source);
  std::vector<NodeId> bfs;
  PageRankScores scores;
  std::printf("ready %llu %llu\n", static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges));
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "bfs") {
      const NodeId root[] = {all[0]};
      const auto start = Clock::now();
      bfs = traverser.bfs_traverse(root, kNoDepthLimit, Direction::Forward).value();
      std::printf("bfs %.6f %zu\n", seconds_since(start), bfs.size());
    } else if (line == "read") {
      // The floor under a traversal: one get_many of every vertex, the copies it hands out
      // included, and nothing else.
      const auto start = Clock::now();
      const size_t count = source.get_many(all).value().size();
      std::printf("read %.6f %zu\n", seconds_since(start), count);
    } else if (line == "pagerank") {
      const auto start = Clock::now();
      scores = gds.page_rank(all, 50, 0.85, 0.0).value();
      std::printf("pagerank %.6f %zu\n", seconds_since(start), scores.size());
    } else if (line.rfind("dump ", 0) == 0) {
      std::ofstream out(line.substr(5), std::ios::binary);
      std::vector<uint32_t> order;
      for (NodeId id : bfs) order.push_back(vertex_of.at(id));
      std::vector<double> by_vertex(nodes, -1.0);
      for (const auto& [id, score] : scores) by_vertex[vertex_of.at(id)] = score;
      const uint64_t sizes[2] = {order.size(), by_vertex.size()};
      out.write(reinterpret_cast<const char*>(sizes), sizeof sizes);
      write_all(out, order);
      write_all(out, by_vertex);
      std::printf("dumped\n");
    } else if (line == "quit") {
      break;
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

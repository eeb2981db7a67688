// Graph traversal and PageRank over a random directed graph: the C++ side of the comparison with
// igraph that bench/graph_bench_igraph.py drives.
//
// The program makes the graph (fixed seed: `nodes` vertices, `edges` distinct edges u -> v with
// u != v, vertex i stored under a hash-like 128-bit id as real node ids are), writes its edge
// list for the peer, and holds the graph in one of two node sources:
//   map     a map-backed node source in memory (the graph tests' fake), which keeps no graph
//           view: the walks read it level by level, each node a copy out of a hash map;
//   engine  a database folder of the persistent backend, written with one batch insert, closed
//           and opened again; the calls are the handle's graph operations (graph_bfs,
//           graph_page_rank), reading through the engine's node source as users' calls do:
//           over the engine's adjacency snapshot, built by the first call that reads many
//           nodes after the open or after a write, and shared by the calls after it.
// It then answers commands on standard input, one per line, so that the driver can alternate
// the two sides measurement by measurement:
//   bfs            one BFS from vertex 0, Forward, no depth limit
//   bfs_after_write  vertex 0 written again as it is (not timed), then one BFS: through the
//                  engine, the first graph call after a write, which builds the engine's
//                  adjacency snapshot afresh; over the map the same as bfs
//   pagerank       one PageRank with every vertex as a root, 50 updates, damping 0.85,
//                  tolerance 0
//   pagerank_tol   the same run to convergence: at most 10,000 updates, tolerance 1e-10 (the
//                  precision igraph's solvers stop at)
//   read           one get_many of every vertex through the source, with the graph calls' read
//                  options (through the engine: no vectors, no co-access statistics)
//   read_full      the same with the default read options (through the engine: with vectors
//                  and co-access statistics; over the map the same as read)
//   snapshot       through the engine: the bytes of the engine's adjacency snapshot, its slots
//                  and its held nodes ("snapshot 0 0 0" when it keeps none; over the map the same)
//   dump <path>    the last BFS order (vertex numbers, u32) and the last scores (vertex order,
//                  f64), for the driver's checks
//   quit
// Each timed command prints "<command> <seconds> <result size>". Building the source is not
// timed; the reads through the source are, as they are part of every traversal.
//
// Usage: graph_bench <edge list path> [nodes=100000] [edges=1000000] [mirrors=0] [source=map] [dim=0]
// With mirrors=1 every edge is written as the handle's edge operation writes it, with its
// mirror record on the target, so each node carries twice the records and Forward skips half.
// With dim > 0 every node also holds a random vector of that many floats, as memories do.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/graph_ops.h"
#include "bench_util.h"
#include "db/embedded.h"
#include "query/engine_node_source.h"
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

std::vector<UnifiedNode> graph_nodes(const Graph& g, bool mirrors, uint32_t dim) {
  std::vector<UnifiedNode> nodes;
  nodes.reserve(g.nodes);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  for (uint64_t i = 0; i < g.nodes; ++i) {
    nodes.emplace_back(vertex_id(i));
    if (dim == 0) continue;
    std::vector<float> values(dim);
    for (float& x : values) x = component(rng);
    nodes.back().vector = VectorRepresentations::full(std::move(values));
  }
  for (const auto& [u, v] : g.edges) {
    nodes[u].edges.push_back(Edge{vertex_id(v), 0, 1.0f, false, 0});
    if (mirrors) nodes[v].edges.push_back(Edge{vertex_id(u), 0, 1.0f, true, 0});
  }
  return nodes;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// The three calls a command makes, over one of the two sources.
struct Calls {
  std::function<Result<std::vector<NodeId>>(std::span<const NodeId>)> bfs;
  std::function<Result<PageRankScores>(std::span<const NodeId>, uint64_t, double)> page_rank;
  std::function<Result<std::vector<UnifiedNode>>(std::span<const NodeId>)> read;
  std::function<Result<std::vector<UnifiedNode>>(std::span<const NodeId>)> read_full;
  std::function<void()> write_one;  // a write that changes nothing stored
};

Calls map_calls(const query::testing::MapNodeSource& source) {
  return {
      [&source](std::span<const NodeId> roots) {
        return GraphTraverser(source).bfs_traverse(roots, kNoDepthLimit, Direction::Forward);
      },
      [&source](std::span<const NodeId> roots, uint64_t updates, double tolerance) {
        return GraphDataScience(source).page_rank(roots, updates, 0.85, tolerance);
      },
      [&source](std::span<const NodeId> ids) { return source.get_many(ids); },
      [&source](std::span<const NodeId> ids) { return source.get_many(ids); },
      [] {},
  };
}

// A database in a fresh folder under the system's temporary directory, removed at exit.
struct EngineGraph {
  std::filesystem::path dir;
  std::optional<Embedded> db;
  UnifiedNode first{0};  // vertex 0 as written

  ~EngineGraph() {
    if (db) db->close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Embedded open_database(const std::filesystem::path& dir) {
  Config config;
  config.storage_path = dir.string();
  auto db = Embedded::open_with_config(config);
  if (!db) die("open: " + db.error().message());
  return std::move(*db);
}

// Writes the nodes with batch inserts, then closes and opens the folder again, so that the
// graph is read from the store as after any open.
void fill_engine(EngineGraph& graph, std::vector<UnifiedNode> nodes) {
  graph.first = nodes.front();
  BatchInsertOptions options;
  options.skip_existing_check = true;  // every node is new
  options.skip_wal = true;
  constexpr size_t kBatch = 10000;
  {
    Embedded db = open_database(graph.dir);
    const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
    for (size_t i = 0; i < nodes.size(); i += kBatch) {
      const std::span<const UnifiedNode> batch(nodes.data() + i, std::min(kBatch, nodes.size() - i));
      if (auto st = engine->batch_insert_with_opts(batch, options); !st) die("insert: " + st.error().message());
    }
    db.close();
  }
  graph.db.emplace(open_database(graph.dir));
}

Calls engine_calls(const EngineGraph& graph) {
  const Embedded& db = *graph.db;
  return {
      [&db](std::span<const NodeId> roots) { return api::graph_bfs(db, roots, kNoDepthLimit, Direction::Forward); },
      [&db](std::span<const NodeId> roots, uint64_t updates, double tolerance) {
        return api::graph_page_rank(db, roots, updates, 0.85, tolerance);
      },
      [&db](std::span<const NodeId> ids) -> Result<std::vector<UnifiedNode>> {
        const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
        return EngineNodeSource(engine, EngineNodeSource::graph_reads()).get_many(ids);
      },
      [&db](std::span<const NodeId> ids) -> Result<std::vector<UnifiedNode>> {
        const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
        return EngineNodeSource(engine).get_many(ids);
      },
      [&db, &graph] {
        if (auto st = db.engine_handle().value()->insert(graph.first); !st) die("write: " + st.error().message());
      },
  };
}

template <class T>
void write_all(std::ofstream& out, const std::vector<T>& values) {
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <edge list path> [nodes] [edges] [mirrors] [map|engine] [dim]\n", argv[0]);
    return 2;
  }
  const uint64_t nodes = argc > 2 ? std::stoull(argv[2]) : 100000;
  const uint64_t edges = argc > 3 ? std::stoull(argv[3]) : 1000000;
  const bool mirrors = argc > 4 && std::stoi(argv[4]) != 0;
  const std::string kind = argc > 5 ? argv[5] : "map";
  const uint32_t dim = argc > 6 ? static_cast<uint32_t>(std::stoul(argv[6])) : 0;
  if (kind != "map" && kind != "engine") die("source must be map or engine");
  const Graph g = make_graph(nodes, edges);
  write_edges(g, argv[1]);
  query::testing::MapNodeSource map;
  EngineGraph engine_graph{std::filesystem::temp_directory_path() /
                               ("quelm_graph_bench_" + std::to_string(::getpid())),
                           std::nullopt};
  Calls calls;
  if (kind == "map") {
    for (UnifiedNode& node : graph_nodes(g, mirrors, dim)) map.put(std::move(node));
    map.set_recording(false);
    calls = map_calls(map);
  } else {
    fill_engine(engine_graph, graph_nodes(g, mirrors, dim));
    calls = engine_calls(engine_graph);
  }

  std::unordered_map<NodeId, uint32_t, KeyedU128Hash> vertex_of;
  std::vector<NodeId> all(nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    all[i] = vertex_id(i);
    vertex_of.emplace(all[i], static_cast<uint32_t>(i));
  }
  std::vector<NodeId> bfs;
  PageRankScores scores;
  std::printf("ready %llu %llu\n", static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges));
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "bfs" || line == "bfs_after_write") {
      if (line == "bfs_after_write") calls.write_one();
      const NodeId root[] = {all[0]};
      const auto start = Clock::now();
      bfs = calls.bfs(root).value();
      std::printf("%s %.6f %zu\n", line.c_str(), seconds_since(start), bfs.size());
    } else if (line == "read" || line == "read_full") {
      // The floor under a traversal: one get_many of every vertex, the copies it hands out
      // included, and nothing else.
      const auto start = Clock::now();
      const size_t count = (line == "read" ? calls.read : calls.read_full)(all).value().size();
      std::printf("%s %.6f %zu\n", line.c_str(), seconds_since(start), count);
    } else if (line == "pagerank" || line == "pagerank_tol") {
      const bool converge = line == "pagerank_tol";
      const auto start = Clock::now();
      scores = calls.page_rank(all, converge ? kMaxPageRankIterations : 50, converge ? 1e-10 : 0.0).value();
      std::printf("%s %.6f %zu\n", line.c_str(), seconds_since(start), scores.size());
    } else if (line == "snapshot") {
      uint64_t bytes = 0, slots = 0, held = 0;
      if (kind == "engine") {
        if (const std::optional<GraphView> view = engine_graph.db->engine_handle().value()->graph_view(0)) {
          bytes = view->graph->memory_bytes();
          slots = view->graph->size();
          held = view->graph->held_count();
        }
      }
      std::printf("snapshot %llu %llu %llu\n", static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(slots), static_cast<unsigned long long>(held));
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

// Built with floating-point contraction off (see CMakeLists.txt): an update is
// ((sum + share) * d) + base with each step rounded, never a fused multiply-add.
#include "query/graph_data_science.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/id_index.h"
#include "query/graph_traverser.h"

namespace quelm::query {

namespace {

// The subgraph by dense positions: the node list and, for every node, the positions of the
// sources of the records that point at it (one per record, so parallel records repeat).
struct Subgraph {
  std::vector<NodeId> ids;             // the node list: the map's keys, then targets it lacks
  std::vector<uint64_t> out_degree;    // records of the node's entry; 0 without an entry
  std::vector<size_t> in_begin;        // in_sources[in_begin[v] .. in_begin[v + 1]]
  std::vector<uint32_t> in_sources;
};

Subgraph build_subgraph(const AdjacencyMap& map) {
  Subgraph g;
  // The map's entries take positions 0 .. map.size() - 1 in its order; targets without an
  // entry follow as they are met.
  IdIndex position(map.size());
  const auto add = [&](NodeId id) {
    const auto [number, added] = position.insert(id);
    if (added) g.ids.push_back(id);
    return number;
  };
  g.ids.reserve(map.size());
  for (const auto& entry : map) add(entry.first);
  std::vector<uint32_t> targets;  // by record, in the map's order
  for (const auto& entry : map)
    for (const Edge& edge : entry.second) targets.push_back(add(edge.target));

  const size_t n = g.ids.size();
  g.out_degree.assign(n, 0);
  g.in_begin.assign(n + 1, 0);
  for (uint32_t t : targets) ++g.in_begin[t + 1];
  for (size_t v = 0; v < n; ++v) g.in_begin[v + 1] += g.in_begin[v];
  g.in_sources.resize(targets.size());
  std::vector<size_t> fill(g.in_begin.begin(), g.in_begin.end() - 1);
  size_t record = 0;
  uint32_t source = 0;
  for (const auto& entry : map) {
    g.out_degree[source] = entry.second.size();
    for (size_t i = 0; i < entry.second.size(); ++i) g.in_sources[fill[targets[record++]]++] = source;
    ++source;
  }
  return g;
}

Status check_page_rank_arguments(uint64_t max_iterations, double damping, double tolerance) {
  if (!std::isfinite(damping) || damping < 0.0 || damping > 1.0)
    return fail(Error::validation("damping", "damping must be a finite number in [0, 1]"));
  if (!std::isfinite(tolerance) || tolerance < 0.0)
    return fail(Error::validation("tolerance", "tolerance must be a finite number >= 0"));
  if (max_iterations > kMaxPageRankIterations)
    return fail(Error::validation("max_iterations",
                                  "max_iterations must be at most " + std::to_string(kMaxPageRankIterations)));
  return ok();
}

// Runs the updates on `score` (one per node, summing to 1) until the stop rule holds.
void iterate(const Subgraph& g, std::vector<double>& score, uint64_t max_iterations, double damping,
             double tolerance) {
  const size_t n = g.ids.size();
  const double count = static_cast<double>(n);
  const double base = (1.0 - damping) / count;
  std::vector<double> next(n);
  std::vector<double> per_record(n);  // score(u) / k, the same for each of u's records
  for (uint64_t iteration = 0;;) {
    double dangling = 0.0;
    for (size_t u = 0; u < n; ++u) {
      if (g.out_degree[u] == 0)
        dangling += score[u];
      else
        per_record[u] = score[u] / static_cast<double>(g.out_degree[u]);
    }
    const double share = dangling / count;
    double change = 0.0;
    for (size_t v = 0; v < n; ++v) {
      double sum = 0.0;
      for (size_t i = g.in_begin[v]; i < g.in_begin[v + 1]; ++i) sum += per_record[g.in_sources[i]];
      next[v] = ((sum + share) * damping) + base;
      change += std::abs(next[v] - score[v]);
    }
    score.swap(next);
    if (change < tolerance) break;
    if (++iteration == max_iterations) break;
  }
}

}  // namespace

Result<PageRankScores> GraphDataScience::page_rank(std::span<const NodeId> roots, uint64_t max_iterations,
                                                   double damping, double tolerance) const {
  QUELM_TRY(check_page_rank_arguments(max_iterations, damping, tolerance));
  const AdjacencyMap map = QUELM_TRY(GraphTraverser(source_).discover_edges(roots, kNoDepthLimit, Direction::Forward));
  const Subgraph g = build_subgraph(map);
  const size_t n = g.ids.size();
  PageRankScores result;
  if (n == 0) return result;
  std::vector<double> score(n, 1.0 / static_cast<double>(n));
  if (max_iterations > 0) iterate(g, score, max_iterations, damping, tolerance);
  result.reserve(n);
  for (size_t v = 0; v < n; ++v) result.emplace(g.ids[v], score[v]);
  return result;
}

Result<DegreeMap> GraphDataScience::degree_centrality(std::span<const NodeId> roots) const {
  const AdjacencyMap map = QUELM_TRY(GraphTraverser(source_).discover_edges(roots, kNoDepthLimit, Direction::Forward));
  DegreeMap degrees;
  degrees.reserve(map.size());
  for (const auto& [id, records] : map) degrees[id].out_degree = records.size();
  for (const auto& entry : map)
    for (const Edge& edge : entry.second) ++degrees[edge.target].in_degree;
  return degrees;
}

}  // namespace quelm::query

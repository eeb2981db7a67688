// Built with floating-point contraction off (see CMakeLists.txt): an update is
// ((sum + share) * d) + base with each step rounded, never a fused multiply-add.
#include "query/graph_data_science.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/id_index.h"
#include "query/graph_traverser.h"

namespace quelm::query {

namespace {

// The subgraph by dense numbers. The nodes read take 0 .. stored - 1 in the order they are
// read (discover_edges' order); the targets the source does not hold follow, in the order their
// records are met. Out-records as a CSR by source, in stored order; in-records as a CSR by
// target, their sources ascending (one per record, so parallel records repeat).
struct Subgraph {
  std::vector<NodeId> ids;
  size_t stored = 0;
  std::vector<size_t> out_begin;       // out_targets[out_begin[u] .. out_begin[u + 1]], u < stored
  std::vector<uint32_t> out_targets;
  std::vector<size_t> in_begin;        // in_sources[in_begin[v] .. in_begin[v + 1]]
  std::vector<uint32_t> in_sources;

  uint64_t out_degree(size_t u) const { return u < stored ? out_begin[u + 1] - out_begin[u] : 0; }
};

// Reads the subgraph as discover_edges(roots, no limit, Forward) does, level by level with one
// get_many of the ids not read before, but keeps it as numbers: every id met is numbered once
// on first sight, so a record costs one table lookup and four bytes, and the lists of Edges are
// never copied.
class SubgraphReader {
 public:
  // Without in-records the subgraph's in_begin and in_sources stay empty (degree counts need
  // only the out-records).
  explicit SubgraphReader(bool in_records = true) : in_records_(in_records) {}

  Result<Subgraph> read(const NodeSource& source, std::span<const NodeId> roots) {
    // Over the source's current graph view when it has one; otherwise level by level, asking
    // for a view again as the reads grow: once one is given, the read starts over on it.
    if (const std::optional<GraphView> view = source.graph_view(0)) return SubgraphReader(in_records_).read_view(*view, roots);
    std::vector<NodeId> frontier(roots.begin(), roots.end());
    std::vector<NodeId> batch;
    uint64_t nodes_read = 0;
    g_.out_begin.push_back(0);
    while (!frontier.empty()) {
      batch.clear();
      for (NodeId id : frontier)
        if (!is_read(id)) batch.push_back(id);
      if (batch.empty()) break;
      nodes_read += batch.size();
      if (const std::optional<GraphView> view = source.graph_view(nodes_read))
        return SubgraphReader(in_records_).read_view(*view, roots);
      const std::vector<UnifiedNode> nodes = QUELM_TRY(source.get_many(batch));
      level_targets_.clear();
      for (const UnifiedNode& node : nodes) add_read(node);  // a node returned twice keeps its first
      // As discover_edges: targets are checked once the whole level is read.
      frontier.clear();
      for (uint32_t seen : level_targets_)
        if (final_[seen] == IdIndex::kAbsent) frontier.push_back(seen_ids_[seen]);
      std::sort(frontier.begin(), frontier.end());
      frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
    }
    number_targets([&](uint32_t seen) { return seen_ids_[seen]; });
    if (in_records_) build_in_records();
    return std::move(g_);
  }

 private:
  // The same reads over a graph view, its slots standing in for the numbers of first sight:
  // each level's batch in the order get_many returns it (the nodes the cache answers for
  // first, then the others, each in batch order; unreadable ones left out).
  Subgraph read_view(const GraphView& view, std::span<const NodeId> roots) {
    const AdjacencySnapshot& graph = *view.graph;
    final_.assign(graph.size(), IdIndex::kAbsent);
    std::vector<uint32_t> frontier, batch, level_targets;
    for (NodeId root : roots)  // a root the graph does not name gives no node
      if (const uint32_t slot = graph.slot_of(root); slot != AdjacencySnapshot::kNoSlot) frontier.push_back(slot);
    g_.out_begin.push_back(0);
    const auto add_read = [&](uint32_t slot) {
      const std::span<const uint32_t> targets = graph.forward(slot);
      level_targets.insert(level_targets.end(), targets.begin(), targets.end());
      if (final_[slot] != IdIndex::kAbsent) return;
      final_[slot] = static_cast<uint32_t>(g_.ids.size());
      g_.ids.push_back(graph.id(slot));
      g_.out_targets.insert(g_.out_targets.end(), targets.begin(), targets.end());
      g_.out_begin.push_back(g_.out_targets.size());
    };
    while (!frontier.empty()) {
      batch.clear();
      for (uint32_t slot : frontier)
        if (final_[slot] == IdIndex::kAbsent) batch.push_back(slot);
      if (batch.empty()) break;
      level_targets.clear();
      if (view.any_cached()) {
        for (uint32_t slot : batch)
          if (view.cache_first(slot) && view.readable(slot)) add_read(slot);
        for (uint32_t slot : batch)
          if (!view.cache_first(slot) && view.readable(slot)) add_read(slot);
      } else {
        for (uint32_t slot : batch)
          if (view.readable(slot)) add_read(slot);
      }
      frontier.clear();
      for (uint32_t slot : level_targets)
        if (final_[slot] == IdIndex::kAbsent) frontier.push_back(slot);
      graph.sort_slots(frontier);
      frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
    }
    number_targets([&](uint32_t slot) { return graph.id(slot); });
    if (in_records_) build_in_records();
    return std::move(g_);
  }

  bool is_read(NodeId id) const {
    const uint32_t seen = seen_.find(id);
    return seen != IdIndex::kAbsent && final_[seen] != IdIndex::kAbsent;
  }
  uint32_t see(NodeId id) {
    const auto [seen, added] = seen_.insert(id);
    if (added) {
      seen_ids_.push_back(id);
      final_.push_back(IdIndex::kAbsent);
    }
    return seen;
  }
  // Numbers the node's targets into level_targets_ and, the first time the node is read, makes
  // it the next node of the subgraph with those targets as its out-records.
  void add_read(const UnifiedNode& node) {
    const size_t first = level_targets_.size();
    for (const Edge& edge : node.edges)
      if (follows(Direction::Forward, edge)) level_targets_.push_back(see(edge.target));
    const uint32_t seen = see(node.id);
    if (final_[seen] != IdIndex::kAbsent) return;
    final_[seen] = static_cast<uint32_t>(g_.ids.size());
    g_.ids.push_back(node.id);
    g_.out_targets.insert(g_.out_targets.end(), level_targets_.begin() + static_cast<ptrdiff_t>(first),
                          level_targets_.end());
    g_.out_begin.push_back(g_.out_targets.size());
  }
  // Targets were noted by their numbers of first sight; they get their final numbers now that
  // the nodes read are known: those of the nodes read, and for the others the next free one in
  // the order their records are met. `id_of` gives the id of a target's first number.
  template <class IdOf>
  void number_targets(IdOf id_of) {
    g_.stored = g_.ids.size();
    for (uint32_t& target : g_.out_targets) {
      uint32_t& number = final_[target];
      if (number == IdIndex::kAbsent) {
        number = static_cast<uint32_t>(g_.ids.size());
        g_.ids.push_back(id_of(target));
      }
      target = number;
    }
  }
  void build_in_records() {
    const size_t n = g_.ids.size();
    g_.in_begin.assign(n + 1, 0);
    for (uint32_t t : g_.out_targets) ++g_.in_begin[t + 1];
    for (size_t v = 0; v < n; ++v) g_.in_begin[v + 1] += g_.in_begin[v];
    g_.in_sources.resize(g_.out_targets.size());
    std::vector<size_t> fill(g_.in_begin.begin(), g_.in_begin.end() - 1);
    for (size_t u = 0; u < g_.stored; ++u)
      for (size_t i = g_.out_begin[u]; i < g_.out_begin[u + 1]; ++i)
        g_.in_sources[fill[g_.out_targets[i]]++] = static_cast<uint32_t>(u);
  }

  Subgraph g_;
  bool in_records_ = true;
  IdIndex seen_;                   // every id met: its number of first sight
  std::vector<NodeId> seen_ids_;    // by number of first sight: the id
  std::vector<uint32_t> final_;     // by number of first sight: the final number, kAbsent until known
  std::vector<uint32_t> level_targets_;  // numbers of first sight of the level's Forward targets
};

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

// Nodes per task of an update; smaller subgraphs are updated on the calling thread alone.
constexpr size_t kUpdateGrain = 16384;

// Runs the updates on `score` (one per node, summing to 1) until the stop rule holds.
//
// The new scores are independent of each other, so an update runs on the worker pool (as many
// threads as the process may use cores), each node's sum over its in-records in their fixed
// order. The sums over all nodes (the dangling share and the change) stay sequential, in node
// order, so every score and the iteration the rule stops at are those of one thread.
void iterate(const Subgraph& g, std::vector<double>& score, uint64_t max_iterations, double damping,
             double tolerance) {
  const size_t n = g.ids.size();
  const double count = static_cast<double>(n);
  const double base = (1.0 - damping) / count;
  std::vector<double> next(n);
  std::vector<double> per_record(n);  // score(u) / k, the same for each of u's records
  std::vector<double> moved(n);       // |next - score| by node
  std::vector<uint64_t> out_degree(n);
  for (size_t u = 0; u < n; ++u) out_degree[u] = g.out_degree(u);
  const auto update = [&](size_t begin, size_t end, double share) {
    for (size_t v = begin; v < end; ++v) {
      double sum = 0.0;
      for (size_t i = g.in_begin[v]; i < g.in_begin[v + 1]; ++i) sum += per_record[g.in_sources[i]];
      next[v] = ((sum + share) * damping) + base;
      moved[v] = std::abs(next[v] - score[v]);
    }
  };
  for (uint64_t iteration = 0;;) {
    double dangling = 0.0;
    for (size_t u = 0; u < n; ++u) {
      if (out_degree[u] == 0)
        dangling += score[u];
      else
        per_record[u] = score[u] / static_cast<double>(out_degree[u]);
    }
    const double share = dangling / count;
    if (n < 2 * kUpdateGrain) {
      update(0, n, share);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kUpdateGrain),
                        [&](const tbb::blocked_range<size_t>& r) { update(r.begin(), r.end(), share); });
    }
    double change = 0.0;
    for (size_t v = 0; v < n; ++v) change += moved[v];
    score.swap(next);
    if (change < tolerance) break;
    if (++iteration == max_iterations) break;
  }
}

}  // namespace

Result<PageRankScores> GraphDataScience::page_rank(std::span<const NodeId> roots, uint64_t max_iterations,
                                                   double damping, double tolerance) const {
  QUELM_TRY(check_page_rank_arguments(max_iterations, damping, tolerance));
  const Subgraph g = QUELM_TRY(SubgraphReader().read(source_, roots));
  const size_t n = g.ids.size();
  PageRankScores result;
  if (n == 0) return result;
  std::vector<double> score(n, 1.0 / static_cast<double>(n));
  if (max_iterations > 0) iterate(g, score, max_iterations, damping, tolerance);
  result.reserve(n);
  for (size_t v = 0; v < n; ++v) result.emplace(g.ids[v], score[v]);
  return result;
}

namespace {

// degree_list over a graph view. The counts need no numbering of the subgraph, only which nodes
// it reads: the readable slots reachable from the roots along Forward records (a bitset walk),
// and their targets, each counted in an array by slot.
DegreeList degrees_over_view(const GraphView& view, std::span<const NodeId> roots) {
  const AdjacencySnapshot& graph = *view.graph;
  std::vector<uint64_t> reached((graph.size() + 63) / 64);
  const auto reach = [&](uint32_t slot) {
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if ((reached[slot / 64] & bit) != 0) return false;
    reached[slot / 64] |= bit;
    return true;
  };
  std::vector<uint32_t> stack, read;
  std::vector<uint32_t> root_slots(roots.size());
  graph.slots_of(roots, root_slots);
  for (uint32_t slot : root_slots)  // a root the view cannot read is only counted when a record names it
    if (slot != AdjacencySnapshot::kNoSlot && view.readable(slot) && reach(slot)) stack.push_back(slot);
  std::vector<uint64_t> in_degree(graph.size(), 0);
  std::vector<uint32_t> named;  // targets not read, each once
  while (!stack.empty()) {
    const uint32_t slot = stack.back();
    stack.pop_back();
    read.push_back(slot);
    for (uint32_t target : graph.forward(slot)) {
      if (view.readable(target)) {
        if (reach(target)) stack.push_back(target);
      } else if (in_degree[target] == 0) {
        named.push_back(target);
      }
      ++in_degree[target];
    }
  }
  DegreeList degrees;
  degrees.reserve(read.size() + named.size());
  for (uint32_t slot : read) degrees.emplace_back(graph.id(slot), DegreeCounts{in_degree[slot], graph.forward(slot).size()});
  for (uint32_t slot : named) degrees.emplace_back(graph.id(slot), DegreeCounts{in_degree[slot], 0});
  return degrees;
}

}  // namespace

Result<DegreeList> GraphDataScience::degree_list(std::span<const NodeId> roots) const {
  if (const std::optional<GraphView> view = source_.graph_view(0)) return degrees_over_view(*view, roots);
  const Subgraph g = QUELM_TRY(SubgraphReader(/*in_records=*/false).read(source_, roots));
  std::vector<uint64_t> in_degree(g.ids.size(), 0);
  for (uint32_t target : g.out_targets) ++in_degree[target];
  DegreeList degrees;
  degrees.reserve(g.ids.size());
  for (size_t u = 0; u < g.ids.size(); ++u) degrees.emplace_back(g.ids[u], DegreeCounts{in_degree[u], g.out_degree(u)});
  return degrees;
}

Result<DegreeMap> GraphDataScience::degree_centrality(std::span<const NodeId> roots) const {
  const DegreeList list = QUELM_TRY(degree_list(roots));
  return DegreeMap(list.begin(), list.end());
}

}  // namespace quelm::query

#include "query/graph_traverser.h"

#include <algorithm>

#include "query/bfs_levels.h"

namespace quelm::query {

namespace {

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

void dfs_from_cache(NodeId id, NodeIdSet& visited, std::vector<NodeId>& out, const AdjacencyMap& map) {
  // One frame per node whose targets are still being walked: the frames are the recursion's
  // call stack, so the order is that of the recursive walk.
  struct Frame {
    const std::vector<Edge>* edges;
    size_t next;
  };
  std::vector<Frame> stack;
  const auto enter = [&](NodeId node) {
    if (!visited.insert(node).second) return;
    out.push_back(node);
    const std::vector<Edge>* entry = map.find(node);
    if (entry != nullptr && !entry->empty()) stack.push_back({entry, 0});
  };
  enter(id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges->size()) {
      stack.pop_back();
      continue;
    }
    enter((*top.edges)[top.next++].target);  // may grow the stack: `top` is not used after
  }
}

Status topo_from_cache(NodeId id, TopoMarks& marks, std::vector<NodeId>& out, const AdjacencyMap& map) {
  struct Frame {
    NodeId id;
    const std::vector<Edge>* edges;  // nullptr: no entry
    size_t next;
  };
  std::vector<Frame> stack;
  // False when `node` is being visited: the edge that led here closes a cycle.
  const auto enter = [&](NodeId node) {
    const auto [mark, added] = marks.mark_visiting(node);
    if (!added) return *mark == TopoMark::Done;
    stack.push_back({node, map.find(node), 0});
    return true;
  };
  if (!enter(id)) return fail(err::CycleDetected{});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.edges != nullptr && top.next < top.edges->size()) {
      if (!enter((*top.edges)[top.next++].target)) return fail(err::CycleDetected{});
      continue;
    }
    *marks.find(top.id) = TopoMark::Done;
    out.push_back(top.id);
    stack.pop_back();
  }
  return ok();
}

Result<std::vector<NodeId>> GraphTraverser::bfs_traverse(std::span<const NodeId> roots, uint64_t max_depth,
                                                         Direction direction) const {
  return detail::bfs_levels(source_, roots, max_depth, [direction](const UnifiedNode& node, const auto& take) {
    for (const Edge& edge : node.edges)
      if (follows(direction, edge)) take(edge.target);
  });
}

Result<AdjacencyMap> GraphTraverser::discover_edges(std::span<const NodeId> roots, uint64_t max_depth,
                                                    Direction direction) const {
  AdjacencyMap map;
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> batch;
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    batch.clear();
    for (NodeId id : frontier)
      if (!map.contains(id)) batch.push_back(id);
    if (depth == max_depth || batch.empty()) break;
    const std::vector<UnifiedNode> nodes = QUELM_TRY(source_.get_many(batch));
    for (const UnifiedNode& node : nodes) {
      const auto [entry, added] = map.try_emplace(node.id);  // a node returned twice keeps its first
      if (added)
        std::copy_if(node.edges.begin(), node.edges.end(), std::back_inserter(entry),
                     [direction](const Edge& edge) { return follows(direction, edge); });
    }
    // Targets are checked once the whole level has its entries. A target read in this same level
    // is then dropped here rather than from the next batch: the batches are the same, and a wide
    // level (every node a root) does not sort the targets it has just read.
    frontier.clear();
    for (const UnifiedNode& node : nodes)
      for (const Edge& edge : node.edges)
        if (follows(direction, edge) && !map.contains(edge.target)) frontier.push_back(edge.target);
    sort_unique(frontier);
  }
  return map;
}

Result<std::vector<NodeId>> GraphTraverser::dfs_traverse(std::span<const NodeId> roots, uint64_t max_depth,
                                                         Direction direction) const {
  const AdjacencyMap map = QUELM_TRY(discover_edges(roots, max_depth, direction));
  NodeIdSet visited;
  std::vector<NodeId> out;
  for (NodeId root : roots) dfs_from_cache(root, visited, out, map);
  return out;
}

Result<std::vector<NodeId>> GraphTraverser::topological_sort(std::span<const NodeId> roots) const {
  const AdjacencyMap map = QUELM_TRY(discover_edges(roots, kNoDepthLimit, Direction::Forward));
  TopoMarks marks;
  std::vector<NodeId> post_order;
  for (NodeId root : roots) QUELM_TRY(topo_from_cache(root, marks, post_order, map));
  std::reverse(post_order.begin(), post_order.end());
  return post_order;
}

Result<bool> GraphTraverser::is_dag(std::span<const NodeId> roots) const {
  auto order = topological_sort(roots);
  if (order) return true;
  if (order.error().is<err::CycleDetected>()) return false;
  return fail(std::move(order).error());
}

}  // namespace quelm::query

// bfs_traverse_filtered: the breadth-first level loop with a label list and a time window on
// the records it follows.
//
// Every record of a node is judged on its own: its label, its direction, its creation time.
// A node's label index is not consulted. It is not a faithful list of the node's records: the
// store keeps none (a node read back has an empty one), the handle's edge operation and every
// mirror record leave it alone, and a node read, given an edge and written again keeps only
// that edge in it. Selecting through it would make the answer depend on whether the node was
// served from the node cache, and on whether the walk ran over the graph view or node by node.
#include <algorithm>

#include "query/bfs_levels.h"
#include "query/graph_traverser.h"

namespace quelm::query {

Result<std::vector<NodeId>> GraphTraverser::bfs_traverse_filtered(std::span<const NodeId> roots,
                                                                  uint64_t max_depth, Direction direction,
                                                                  std::span<const uint32_t> labels,
                                                                  std::optional<TimeWindow> window) const {
  // Over the source's current graph view when it has one; otherwise level by level, asking for
  // a view again as the reads grow: once one is given, the walk starts over on it.
  std::optional<GraphView> view = source_.graph_view(0);
  if (view) return detail::filtered_over_view(*view, roots, max_depth, direction, labels, window);

  const auto wanted = [&](uint32_t label) {
    return labels.empty() || std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  const auto passes = [&](const Edge& edge) {
    return wanted(edge.label) && follows(direction, edge) && (!window || window->contains(edge.created_at_ms));
  };
  Result<std::vector<NodeId>> walked = detail::bfs_levels(
      source_, roots, max_depth,
      [&](const UnifiedNode& node, const auto& take) {
        for (const Edge& edge : node.edges)
          if (passes(edge)) take(edge.target);
      },
      [&](uint64_t nodes_read) { return (view = source_.graph_view(nodes_read)).has_value(); });
  if (!view) return walked;
  return detail::filtered_over_view(*view, roots, max_depth, direction, labels, window);
}

}  // namespace quelm::query

// bfs_traverse_filtered: the breadth-first level loop with a label list and a time window on
// the records it follows.
#include <algorithm>

#include "query/bfs_levels.h"
#include "query/graph_traverser.h"

namespace quelm::query {

namespace {

// The node's first record with this target and label, or nullptr.
const Edge* first_record(const std::vector<Edge>& edges, NodeId target, uint32_t label) {
  const auto it = std::find_if(edges.begin(), edges.end(),
                               [&](const Edge& e) { return e.target == target && e.label == label; });
  return it == edges.end() ? nullptr : &*it;
}

}  // namespace

Result<std::vector<NodeId>> GraphTraverser::bfs_traverse_filtered(std::span<const NodeId> roots,
                                                                  uint64_t max_depth, Direction direction,
                                                                  std::span<const uint32_t> labels,
                                                                  std::optional<TimeWindow> window) const {
  // Over the source's graph view when one is given and says what a read would: a node in the
  // node cache may keep a label index, which the view does not, so a walk with labels reads
  // node by node while the cache holds such a node.
  const auto usable = [&](const std::optional<GraphView>& v) {
    return v && (labels.empty() || !v->cached_label_index);
  };
  std::optional<GraphView> view = source_.graph_view(0);
  if (usable(view)) return detail::filtered_over_view(*view, roots, max_depth, direction, labels, window);

  const auto passes = [&](const Edge& edge) {
    return follows(direction, edge) && (!window || window->contains(edge.created_at_ms));
  };
  const auto wanted = [&](uint32_t label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };

  Result<std::vector<NodeId>> walked = detail::bfs_levels(source_, roots, max_depth, [&](const UnifiedNode& node, const auto& take) {
    if (labels.empty() || node.label_index.empty()) {
      for (const Edge& edge : node.edges)
        if ((labels.empty() || wanted(edge.label)) && passes(edge)) take(edge.target);
      return;
    }
    // Through the label index: per listed target only the first matching record is judged.
    if (node.edges.empty()) return;
    for (uint32_t label : labels) {
      const auto listed = node.label_index.find(label);
      if (listed == node.label_index.end()) continue;
      for (NodeId target : listed->second) {
        const Edge* record = first_record(node.edges, target, label);
        if (record != nullptr && passes(*record)) take(target);
      }
    }
  }, [&](uint64_t nodes_read) { return usable(view = source_.graph_view(nodes_read)); });
  if (!usable(view)) return walked;
  return detail::filtered_over_view(*view, roots, max_depth, direction, labels, window);
}

}  // namespace quelm::query

#include "query/graph_traverser.h"

#include <algorithm>
#include <bit>

#include "query/bfs_levels.h"

namespace quelm::query {

namespace {

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A level's slots in the ids' order. `marks` has a bit for each of them and is left clear: a
// level of more than one slot in kDenseLevel of the graph is read off the marks, word by word,
// instead of being sorted.
constexpr size_t kDenseLevel = 32;
void order_level(const AdjacencySnapshot& graph, std::vector<uint32_t>& level, std::vector<uint64_t>& marks) {
  if (level.size() * kDenseLevel < marks.size() * 64) {
    for (uint32_t slot : level) marks[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    graph.sort_slots(level);
    return;
  }
  level.clear();
  for (size_t w = 0; w < marks.size(); ++w) {
    for (uint64_t word = marks[w]; word != 0; word &= word - 1)
      level.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
    marks[w] = 0;
  }
  graph.order_sorted_slots(level);
}

// bfs_traverse over a graph view: the same levels, walked over slots, with bitsets for the
// visited set and the level being found. `expand(slot, take)` calls take(target) for each
// record of a readable slot it follows.
template <class Expand>
std::vector<NodeId> levels_over_view(const GraphView& view, std::span<const NodeId> roots, uint64_t max_depth,
                                     Expand&& expand) {
  const AdjacencySnapshot& graph = *view.graph;
  std::vector<uint64_t> visited((graph.size() + 63) / 64);
  std::vector<uint64_t> marks(visited.size());
  std::vector<uint32_t> level, next;
  const auto visit = [&](uint32_t slot) {
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if ((visited[slot / 64] & bit) != 0) return false;
    visited[slot / 64] |= bit;
    return true;
  };
  const auto take = [&](uint32_t slot) {
    if (!visit(slot)) return;
    marks[slot / 64] |= uint64_t{1} << (slot % 64);
    next.push_back(slot);
  };
  std::vector<NodeId> out;
  NodeIdSet unnamed;  // roots the graph does not name: reported once, with nothing to follow
  for (NodeId root : roots) {
    const uint32_t slot = graph.slot_of(root);
    if (slot == AdjacencySnapshot::kNoSlot) {
      if (unnamed.insert(root).second) out.push_back(root);
    } else if (visit(slot)) {
      out.push_back(root);
      level.push_back(slot);
    }
  }
  for (uint64_t depth = 0; !level.empty() && depth != max_depth; ++depth) {
    next.clear();
    for (uint32_t slot : level)
      if (view.readable(slot)) expand(slot, take);
    order_level(graph, next, marks);
    for (uint32_t slot : next) out.push_back(graph.id(slot));
    level.swap(next);
  }
  return out;
}

std::vector<NodeId> bfs_over_view(const GraphView& view, std::span<const NodeId> roots, uint64_t max_depth,
                                  Direction direction) {
  const AdjacencySnapshot& graph = *view.graph;
  const bool forward = direction == Direction::Forward || direction == Direction::Both;
  const bool mirror = direction == Direction::Reverse || direction == Direction::Both;
  return levels_over_view(view, roots, max_depth, [&](uint32_t slot, const auto& take) {
    if (forward)
      for (uint32_t target : graph.forward(slot)) take(target);
    if (mirror)
      for (uint32_t target : graph.mirror(slot)) take(target);
  });
}

// topological_sort over a graph view: topo_from_cache's walk from each root in turn, over
// slots, with the marks in an array. A slot the view cannot read, like an id the graph does not
// name, is an entry-less node: met, then done, with nothing to follow. Without `order` only the
// cycle test is made: the walk is the same, nothing is kept of it.
Status topo_over_view(const GraphView& view, std::span<const NodeId> roots, std::vector<NodeId>* order) {
  const AdjacencySnapshot& graph = *view.graph;
  enum : uint8_t { kUnmet, kVisiting, kDone };
  std::vector<uint8_t> marks(graph.size(), kUnmet);
  NodeIdSet unnamed;  // roots the graph does not name, each done once met
  struct Frame {
    uint32_t slot;
    std::span<const uint32_t> targets;
    size_t next;
  };
  std::vector<Frame> stack;
  std::vector<uint32_t> post_order;  // slots; kNoSlot for the next unnamed root
  std::vector<NodeId> unnamed_order;
  // False when `slot` is being visited: the record that led here closes a cycle.
  const auto enter = [&](uint32_t slot) {
    if (marks[slot] != kUnmet) return marks[slot] == kDone;
    marks[slot] = kVisiting;
    stack.push_back({slot, view.readable(slot) ? graph.forward(slot) : std::span<const uint32_t>(), 0});
    return true;
  };
  std::vector<uint32_t> root_slots(roots.size());
  graph.slots_of(roots, root_slots);
  for (size_t r = 0; r < roots.size(); ++r) {
    const uint32_t slot = root_slots[r];
    if (slot == AdjacencySnapshot::kNoSlot) {
      if (order != nullptr && unnamed.insert(roots[r]).second) {
        post_order.push_back(AdjacencySnapshot::kNoSlot);
        unnamed_order.push_back(roots[r]);
      }
      continue;
    }
    if (!enter(slot)) return fail(err::CycleDetected{});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.targets.size()) {
        if (!enter(top.targets[top.next++])) return fail(err::CycleDetected{});
        continue;
      }
      marks[top.slot] = kDone;
      if (order != nullptr) post_order.push_back(top.slot);
      stack.pop_back();
    }
  }
  if (order == nullptr) return ok();
  // The ids in reverse post-order, made once the walk is done.
  order->reserve(post_order.size());
  size_t unnamed_left = unnamed_order.size();
  for (auto it = post_order.rbegin(); it != post_order.rend(); ++it)
    order->push_back(*it == AdjacencySnapshot::kNoSlot ? unnamed_order[--unnamed_left] : graph.id(*it));
  return ok();
}

Result<std::vector<NodeId>> topo_over_view(const GraphView& view, std::span<const NodeId> roots) {
  std::vector<NodeId> order;
  QUELM_TRY(topo_over_view(view, roots, &order));
  return order;
}

}  // namespace

// bfs_traverse_filtered over a graph view, every record judged on its own, as over node reads.
// The filter is judged once for each stamp of the base's table; a patched list's few stamps are
// judged as they come.
std::vector<NodeId> detail::filtered_over_view(const GraphView& view, std::span<const NodeId> roots, uint64_t max_depth,
                                       Direction direction, std::span<const uint32_t> labels,
                                       std::optional<TimeWindow> window) {
  const AdjacencySnapshot& graph = *view.graph;
  const auto passes = [&](const AdjacencySnapshot::Stamp& stamp) {
    return (labels.empty() || std::find(labels.begin(), labels.end(), stamp.label) != labels.end()) &&
           (!window || window->contains(stamp.created_at_ms));
  };
  const std::span<const AdjacencySnapshot::Stamp> base = graph.base_stamps();
  std::vector<uint8_t> base_passes(base.size());
  for (size_t code = 0; code < base.size(); ++code) base_passes[code] = passes(base[code]) ? 1 : 0;
  const auto follow = [&](const AdjacencySnapshot::Records& records, const auto& take) {
    const bool of_base = records.stamps.data() == base.data();
    for (size_t i = 0; i < records.targets.size(); ++i) {
      const uint32_t code = records.codes[i];
      if (of_base ? base_passes[code] != 0 : passes(records.stamps[code])) take(records.targets[i]);
    }
  };
  const bool forward = direction == Direction::Forward || direction == Direction::Both;
  const bool mirror = direction == Direction::Reverse || direction == Direction::Both;
  return levels_over_view(view, roots, max_depth, [&](uint32_t slot, const auto& take) {
    if (forward) follow(graph.forward_records(slot), take);
    if (mirror) follow(graph.mirror_records(slot), take);
  });
}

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
  // Over the source's current graph view when it has one; otherwise level by level, asking for
  // a view again as the reads grow: once one is given, the walk starts over on it.
  std::optional<GraphView> view = source_.graph_view(0);
  if (!view) {
    Result<std::vector<NodeId>> walked = detail::bfs_levels(
        source_, roots, max_depth,
        [direction](const UnifiedNode& node, const auto& take) {
          for (const Edge& edge : node.edges)
            if (follows(direction, edge)) take(edge.target);
        },
        [&](uint64_t nodes_read) { return (view = source_.graph_view(nodes_read)).has_value(); });
    if (!view) return walked;
  }
  return bfs_over_view(*view, roots, max_depth, direction);
}

Result<AdjacencyMap> GraphTraverser::discover_edges(std::span<const NodeId> roots, uint64_t max_depth,
                                                    Direction direction) const {
  return discover(roots, max_depth, direction, nullptr);
}

Result<AdjacencyMap> GraphTraverser::discover(std::span<const NodeId> roots, uint64_t max_depth, Direction direction,
                                              std::optional<GraphView>* view) const {
  AdjacencyMap map;
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> batch;
  uint64_t nodes_read = 0;
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    batch.clear();
    for (NodeId id : frontier)
      if (!map.contains(id)) batch.push_back(id);
    if (depth == max_depth || batch.empty()) break;
    nodes_read += batch.size();
    if (view != nullptr && (*view = source_.graph_view(nodes_read))) return map;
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
  // Over the source's current graph view when it has one; otherwise over the map read level by
  // level, asking for a view again as the reads grow: once one is given, the sort starts over
  // on it.
  std::optional<GraphView> view = source_.graph_view(0);
  if (view) return topo_over_view(*view, roots);
  const AdjacencyMap map = QUELM_TRY(discover(roots, kNoDepthLimit, Direction::Forward, &view));
  if (view) return topo_over_view(*view, roots);
  TopoMarks marks;
  std::vector<NodeId> post_order;
  for (NodeId root : roots) QUELM_TRY(topo_from_cache(root, marks, post_order, map));
  std::reverse(post_order.begin(), post_order.end());
  return post_order;
}

Result<bool> GraphTraverser::is_dag(std::span<const NodeId> roots) const {
  // Over a view, the topological walk without its order: the answer is the same.
  if (const std::optional<GraphView> view = source_.graph_view(0)) {
    const Status walked = topo_over_view(*view, roots, nullptr);
    if (walked) return true;
    if (walked.error().is<err::CycleDetected>()) return false;
    return fail(walked.error());
  }
  auto order = topological_sort(roots);
  if (order) return true;
  if (order.error().is<err::CycleDetected>()) return false;
  return fail(std::move(order).error());
}

}  // namespace quelm::query

// GraphTraverser: read-only walks over the directed graph that the edge records of stored nodes
// form. Breadth-first and depth-first traversal from a set of roots, the edge lists of the
// subgraph reachable from them, a topological order of that subgraph and a test whether it is
// acyclic; the breadth-first walk with label and time filters is bfs_traverse_filtered.
//
// Edge records. A record with `reverse` false is stored on an edge's source and names its
// target; a record with `reverse` true is the mirror stored on the edge's target and names its
// source. The handle's edge operation writes both, IQL RELATE only the first, so a Reverse walk
// follows a RELATE edge only where its mirror was written too.
//
// Orders are part of the contract:
//  - breadth-first output: the roots (first occurrences, in the given order, whether stored or
//    not), then each further level sorted ascending as unsigned 128-bit ids and deduplicated, so
//    neither edge order nor the order in which the source returns nodes shows;
//  - max_depth is tested before a level is read: the last level is reported, its edges unread;
//  - one get_many per level, holding only ids not read before (breadth-first: not yet visited;
//    discover_edges: without a map entry, duplicated roots included);
//  - depth-first output: pre-order with neighbours in stored edge order;
//  - topological order: reversed post-order of the same walk over Forward records.
// An id that is only an edge target (the source holds no node for it) is reported where it is
// met and has nothing to follow.
//
// Every walk keeps its state in memory for the one call and uses an explicit stack, so the
// depth of the graph is bounded by memory, not by the calling thread's stack.
//
// bfs_traverse, bfs_traverse_filtered, topological_sort and is_dag walk the source's graph
// view when it gives one (NodeSource::graph_view): the same walks over dense slots, without a
// read per level.
//
// Thread-safety: a GraphTraverser holds only a reference to its source and keeps no state
// between calls; several calls may run at once on one traverser or one source. It takes no lock
// of its own. A breadth-first walk over a graph view sees the graph as of one moment; any other
// walk sees no snapshot across levels: a write that lands between two get_many calls is seen by
// the later levels.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/id_index.h"
#include "base/result.h"
#include "model/node.h"
#include "query/node_source.h"

namespace quelm::query {

// Which records a walk follows. The values are fixed: callers pass them as numbers.
enum class Direction : uint8_t {
  Forward = 0,  // records stored on an edge's source: source to target
  Reverse = 1,  // mirror records stored on an edge's target: target back to source
  Both = 2,     // every record
};

// The one direction filter of every walk.
constexpr bool follows(Direction direction, const Edge& edge) {
  switch (direction) {
    case Direction::Forward: return !edge.reverse;
    case Direction::Reverse: return edge.reverse;
    case Direction::Both: return true;
  }
  return false;
}

// A max_depth that never stops a walk.
inline constexpr uint64_t kNoDepthLimit = std::numeric_limits<uint64_t>::max();

// An inclusive window on a record's creation time. from_ms > to_ms lets no record pass.
struct TimeWindow {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;

  constexpr bool contains(uint64_t created_at_ms) const {
    return from_ms <= created_at_ms && created_at_ms <= to_ms;
  }
};

namespace detail {
// bfs_traverse_filtered over a graph view (graph_traverser.cc), every record judged on its own.
std::vector<NodeId> filtered_over_view(const GraphView& view, std::span<const NodeId> roots, uint64_t max_depth,
                                       Direction direction, std::span<const uint32_t> labels,
                                       std::optional<TimeWindow> window);
}  // namespace detail

// The ids a walk has met: visited.insert(id).second is true the first time.
using NodeIdSet = IdIndex;

// For every node read during one walk, its records that pass the walk's direction filter, in
// stored order; a node read with no passing record has an empty list. Nodes that were not read
// (beyond the depth limit, or not held by the source) have no entry. Entries iterate in the
// order they were added.
class AdjacencyMap {
 public:
  using Entry = std::pair<NodeId, std::vector<Edge>>;

  // The entry of `id`, or nullptr. Entries never move once the map is complete.
  const std::vector<Edge>* find(NodeId id) const {
    const uint32_t i = index_.find(id);
    return i == IdIndex::kAbsent ? nullptr : &entries_[i].second;
  }
  bool contains(NodeId id) const { return index_.contains(id); }
  // The entry of `id`; std::out_of_range when it has none.
  const std::vector<Edge>& at(NodeId id) const {
    if (const std::vector<Edge>* entry = find(id)) return *entry;
    throw std::out_of_range("no adjacency entry for " + u128_to_string(id));
  }

  // Adds an empty entry for `id` unless it has one: (its list, whether it was added). The
  // reference holds until the next call.
  std::pair<std::vector<Edge>&, bool> try_emplace(NodeId id) {
    const auto [i, added] = index_.insert(id);
    if (added) entries_.emplace_back(id, std::vector<Edge>());
    return {entries_[i].second, added};
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  IdIndex index_;                // id -> position in entries_
  std::vector<Entry> entries_;  // in the order added
};

enum class TopoMark : uint8_t { Visiting, Done };

// The marks of a topological walk; an id without a mark has not been met.
class TopoMarks {
 public:
  // The mark of `id`, or nullptr. The pointer holds until the next call of mark_visiting.
  TopoMark* find(NodeId id) {
    const uint32_t i = index_.find(id);
    return i == IdIndex::kAbsent ? nullptr : &marks_[i];
  }
  // Marks `id` Visiting unless it has a mark: (its mark, whether it was new).
  std::pair<TopoMark*, bool> mark_visiting(NodeId id) {
    const auto [i, added] = index_.insert(id);
    if (added) marks_.push_back(TopoMark::Visiting);
    return {&marks_[i], added};
  }

 private:
  IdIndex index_;
  std::vector<TopoMark> marks_;  // by number in index_
};

// Depth-first pre-order from `id` over `map`: appends each node not yet in `visited` when it is
// first met, then walks the targets of its entry in stored order.
void dfs_from_cache(NodeId id, NodeIdSet& visited, std::vector<NodeId>& out, const AdjacencyMap& map);

// Post-order from `id` over `map`: appends a node once all its targets are done. Fails with
// CycleDetected when a target is still being visited (a cycle, a self-edge included); the
// marks and `out` then hold a partial walk.
Status topo_from_cache(NodeId id, TopoMarks& marks, std::vector<NodeId>& out, const AdjacencyMap& map);

class GraphTraverser {
 public:
  explicit GraphTraverser(const NodeSource& source) : source_(source) {}

  // Breadth-first discovery order (see the orders above).
  Result<std::vector<NodeId>> bfs_traverse(std::span<const NodeId> roots, uint64_t max_depth,
                                           Direction direction) const;

  // bfs_traverse that follows only records carrying one of `labels` (an empty list: every
  // label) and created within `window` (absent: any time). The filters never apply to the roots.
  // Every record is judged on its own; a node's label index is not read, so the answer is the
  // same whether a node comes from the node cache or the store, over the view or node by node.
  Result<std::vector<NodeId>> bfs_traverse_filtered(std::span<const NodeId> roots, uint64_t max_depth,
                                                    Direction direction, std::span<const uint32_t> labels,
                                                    std::optional<TimeWindow> window) const;

  // The records passing `direction` of every stored node reachable within max_depth - 1 followed
  // records. Nodes at depth max_depth, and ids the source does not hold, occur only as targets.
  Result<AdjacencyMap> discover_edges(std::span<const NodeId> roots, uint64_t max_depth,
                                      Direction direction) const;

  // The ids of bfs_traverse, in depth-first pre-order over discover_edges' map.
  Result<std::vector<NodeId>> dfs_traverse(std::span<const NodeId> roots, uint64_t max_depth,
                                           Direction direction) const;

  // Every id reachable from the roots along Forward records, each edge's source before its
  // target; CycleDetected when a cycle is reachable. No depth limit.
  Result<std::vector<NodeId>> topological_sort(std::span<const NodeId> roots) const;

  // False exactly when topological_sort fails with CycleDetected; any other error is returned.
  Result<bool> is_dag(std::span<const NodeId> roots) const;

 private:
  // discover_edges; with `view`, it asks the source for a graph view before each get_many and
  // stops as soon as one is given (the map is then partial, the view set).
  Result<AdjacencyMap> discover(std::span<const NodeId> roots, uint64_t max_depth, Direction direction,
                                std::optional<GraphView>* view) const;

  const NodeSource& source_;
};

}  // namespace quelm::query

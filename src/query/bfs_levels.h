// The level loop that bfs_traverse and bfs_traverse_filtered share; they differ only in which
// records of a node lead to the next level. Internal to the graph traversals.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/id128.h"
#include "base/id_index.h"
#include "base/result.h"
#include "model/node.h"
#include "query/node_source.h"

namespace quelm::query::detail {

// Breadth-first discovery order from `roots`. For every node read, `select(node, take)` calls
// take(target) for each record it follows; take drops targets already visited.
//
// Before each get_many, `leave(nodes)` is asked with the number of ids the walk has read
// including that level's: true ends the walk there (the caller walks another way and drops
// what is returned).
//
// An id enters the visited set as soon as it is taken for the next level rather than when that
// level is walked: nothing is visited in between, so the level holds the same ids, and the set
// deduplicates the level before it is sorted instead of the sort doing it over every record.
template <class Select, class Leave>
Result<std::vector<NodeId>> bfs_levels(const NodeSource& source, std::span<const NodeId> roots,
                                       uint64_t max_depth, Select&& select, Leave&& leave) {
  // The traversals' NodeIdSet, named by its base type so that this header stays below
  // graph_traverser.h, whose code includes it.
  IdIndex visited;
  std::vector<NodeId> out;
  std::vector<NodeId> level;
  for (NodeId id : roots)
    if (visited.insert(id).second) level.push_back(id);
  const auto take = [&](NodeId target) {
    if (visited.insert(target).second) level.push_back(target);
  };
  uint64_t nodes_read = 0;
  for (uint64_t depth = 0; !level.empty(); ++depth) {
    out.insert(out.end(), level.begin(), level.end());
    if (depth == max_depth) break;  // the last level is reported, its edges never read
    nodes_read += level.size();
    if (leave(nodes_read)) break;
    const std::vector<UnifiedNode> nodes = QUELM_TRY(source.get_many(level));
    level.clear();
    for (const UnifiedNode& node : nodes) select(node, take);
    std::sort(level.begin(), level.end());
  }
  return out;
}

}  // namespace quelm::query::detail

// The database handle's graph operations: traversals (target quelmdb::sdk::graph) and analytics
// (target quelmdb::sdk::gds), each a thin call of GraphTraverser or GraphDataScience over the
// handle's engine with the arguments unchanged. They never write, so they run on read-only
// handles too, and their reads are not counted in the engine's co-access statistics. A closed handle gives NotInitialized; the algorithm's errors (a failed read,
// CycleDetected from graph_topological_sort, the analytics' argument checks) come back
// unchanged after an error event.
//
// Thread-safety: any number may run at once on copies of one handle. The engine reference is
// taken under the slot's read lock and held for the call, so a close meanwhile does not stop a
// running operation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "db/embedded.h"
#include "query/graph_data_science.h"
#include "query/graph_traverser.h"

namespace quelm::api {

using query::DegreeList;
using query::DegreeMap;
using query::Direction;
using query::PageRankScores;
using query::TimeWindow;

Result<std::vector<NodeId>> graph_bfs(const Embedded& db, std::span<const NodeId> roots, uint64_t max_depth,
                                      Direction direction);
Result<std::vector<NodeId>> graph_dfs(const Embedded& db, std::span<const NodeId> roots, uint64_t max_depth,
                                      Direction direction);
Result<std::vector<NodeId>> graph_bfs_filtered(const Embedded& db, std::span<const NodeId> roots,
                                               uint64_t max_depth, Direction direction,
                                               std::span<const uint32_t> labels,
                                               std::optional<TimeWindow> time_range);
Result<std::vector<NodeId>> graph_topological_sort(const Embedded& db, std::span<const NodeId> roots);
Result<bool> graph_is_dag(const Embedded& db, std::span<const NodeId> roots);
Result<PageRankScores> graph_page_rank(const Embedded& db, std::span<const NodeId> roots,
                                       uint64_t max_iterations, double damping, double tolerance);
Result<DegreeMap> graph_degree_centrality(const Embedded& db, std::span<const NodeId> roots);
// The same counts as a list (each node once, in no particular order): what the Python method
// converts, without a hash map built first.
Result<DegreeList> graph_degree_list(const Embedded& db, std::span<const NodeId> roots);

}  // namespace quelm::api

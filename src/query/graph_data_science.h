// GraphDataScience: PageRank and in/out-degree counts over the subgraph reachable from a set of
// roots along Forward records. Both read that subgraph once, with the reads of discover_edges
// (no depth limit, Forward: one get_many per level of ids not read before) or the same walk over
// the source's graph view when it gives one, and then work in memory on dense numbers.
//
// The subgraph's nodes are the stored nodes reachable from the roots plus every id their
// records point at that the source does not hold; a root that the source does not hold and that
// no record points at is not part of it. Every record counts on its own (parallel records and
// self-edges included); records of nodes outside the subgraph are never seen, so they add to no
// in-degree.
//
// Thread-safety: as GraphTraverser; holds only a reference to its source, no state between
// calls, no lock of its own.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "query/node_source.h"

namespace quelm::query {

struct DegreeCounts {
  uint64_t in_degree = 0;
  uint64_t out_degree = 0;

  friend bool operator==(const DegreeCounts&, const DegreeCounts&) = default;
};

using PageRankScores = std::unordered_map<NodeId, double, KeyedU128Hash>;
using DegreeMap = std::unordered_map<NodeId, DegreeCounts, KeyedU128Hash>;
// The same counts as a list, each node once, in no particular order.
using DegreeList = std::vector<std::pair<NodeId, DegreeCounts>>;

// The most PageRank updates one call may ask for.
inline constexpr uint64_t kMaxPageRankIterations = 10000;

class GraphDataScience {
 public:
  explicit GraphDataScience(const NodeSource& source) : source_(source) {}

  // PageRank with damping d over the N nodes of the subgraph. Every node starts at 1/N; each
  // update gives node v ((sum + share) * d) + (1 - d) / N, where sum adds score(u) / k over the
  // records u -> v (k: u's record count) and share is the summed score of the nodes without
  // records, over N. Stops once an update changes the scores by less than `tolerance` in total
  // (L1), or after max_iterations updates; 0 returns the starting scores.
  //
  // The arguments are checked before anything is read, in this order: Validation on "damping"
  // (finite, in [0, 1]), "tolerance" (finite, >= 0) or "max_iterations" (at most
  // kMaxPageRankIterations).
  Result<PageRankScores> page_rank(std::span<const NodeId> roots, uint64_t max_iterations, double damping,
                                   double tolerance) const;

  // (in-degree, out-degree) of every node of the subgraph.
  Result<DegreeMap> degree_centrality(std::span<const NodeId> roots) const;
  // The same as a list, for a caller that converts every entry anyway: no hash map built.
  Result<DegreeList> degree_list(std::span<const NodeId> roots) const;

 private:
  const NodeSource& source_;
};

}  // namespace quelm::query

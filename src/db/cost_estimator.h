// CostEstimator: the estimated fraction of stored nodes whose field passes one comparison,
// from the engine's per-field cardinality counts and the node count of its vector index. The
// dense search leg multiplies these to choose how to filter; the query planner orders its
// filters by them.
//
// The estimate is not clamped: the counts cover every stored node while the index counts only
// nodes with a vector, so an equality can estimate above 1 and an inequality below 0.
//
// Thread-safety: selectivity takes the counts' lock in shared mode for the whole estimate, so
// any number of estimates run at once and the engine's writers (which hold it exclusively
// while they change the counts) wait for them. The index is read through the shared pointer
// the estimator was given.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "index/index_port.h"
#include "model/field_value.h"
#include "model/value.h"
#include "storage/engine/cardinality_counts.h"

namespace quelm {

// The estimate for a caller that already holds the counts' lock: `node_count` is N, the nodes
// of the vector index. The value is looked up under its first cardinality key, "null" when it
// has none (an empty list).
float estimate_selectivity(const CardinalityCounts& counts, uint64_t node_count, std::string_view field,
                           FilterOp op, const FieldValue& value);

class CostEstimator {
 public:
  // `counts` and `counts_lock` must outlive the estimator; it keeps the index alive itself.
  CostEstimator(const CardinalityCounts& counts, std::shared_mutex& counts_lock,
                std::shared_ptr<const IndexPort> index)
      : counts_(counts), counts_lock_(counts_lock), index_(std::move(index)) {}

  // Never fails and changes nothing.
  float selectivity(std::string_view field, FilterOp op, const FieldValue& value) const;

 private:
  const CardinalityCounts& counts_;
  std::shared_mutex& counts_lock_;
  std::shared_ptr<const IndexPort> index_;  // never null
};

}  // namespace quelm

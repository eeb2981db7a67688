// The process-wide memory guard of query plans. Before a plan runs, its worst-case footprint is
// estimated operator by operator (estimate_plan_peak) and reserved on one counter shared by
// every plan of the process, across every open database (allocated_bytes); a reservation that
// would take the counter above kSoftMemoryLimit is refused, so plans running together never
// promise more than the limit between them. The reservation is a budget, not a measurement:
// the plan's own MemoryBudget, limited to the room that was left at its reservation, stops an
// operator that holds more than the estimate.
//
// Thread-safety: any number of plans reserve and release at once; the counter is changed only
// by compare-and-exchange (reserve) and one atomic subtraction (release).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "query/logical_plan.h"

namespace quelm {
class StorageEngine;
}  // namespace quelm

namespace quelm::api {

// 2^31 bytes: a reservation may bring the counter up to it exactly, not beyond.
inline constexpr uint64_t kSoftMemoryLimit = uint64_t{1} << 31;

// Temperatures above this (not equal, not NaN) cut every traversal to kClampedDepth.
inline constexpr float kTemperatureClamp = 0.8f;
inline constexpr uint32_t kClampedDepth = 3;

// ALLOCATED_BYTES: the summed reservations of the plans running in this process.
std::atomic<uint64_t>& allocated_bytes();

// The ResourceLimit error of the guard, for a refused statement and a refused reservation.
Error oom_guard_error();

// The float as a byte count: truncated toward zero, 0 for negative values and NaN, the largest
// u64 for 2^64 and above.
uint64_t saturating_u64(double value);

// Above kTemperatureClamp every Traverse deeper than kClampedDepth gets max_depth
// kClampedDepth; min_depth is left as it is.
void clamp_traversal_depth(query::LogicalPlan& plan);

// What the estimate reads of the database: the node count of the current vector index (read
// anew for each Scan and VectorSearch) and the selectivity of one relational condition.
struct EstimateInputs {
  std::function<uint64_t()> node_count;
  std::function<float(const query::LogicalOperator::FilterRelational&)> selectivity;
};
EstimateInputs engine_estimate_inputs(const StorageEngine& engine);

// The largest byte figure of any operator of the plan (0 without operators). Rows start at 0
// and pass from operator to operator:
//   Scan: N rows, max(rows, 1) x 1024 bytes       Traverse: rows x depth^2, rows x 1024
//   FilterRelational: rows x selectivity          VectorSearch: min(N, 100), rows x 512
//   TextFilter: rows x 0.1                        Limit: min(rows, top_k)
//   Dedup: the operator registry's cost model     others: rows unchanged, rows x 1024
// where each byte figure is taken from the rows after the operator.
uint64_t estimate_plan_peak(const query::LogicalPlan& plan, const EstimateInputs& inputs);

// `peak` bytes held on allocated_bytes from reserve until destruction (or release()).
class Reservation {
 public:
  // Adds peak to the counter unless the sum would exceed kSoftMemoryLimit (a sum that
  // overflows counts as exceeding it): then oom_guard_error and nothing reserved.
  static Result<Reservation> reserve(uint64_t peak);

  Reservation(Reservation&& other) noexcept : peak_(other.peak_), room_(other.room_), held_(other.held_) {
    other.held_ = false;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() { release(); }

  void release();
  uint64_t peak() const { return peak_; }
  // The bytes that were left under the limit for this plan: its own peak included.
  uint64_t room() const { return room_; }

 private:
  Reservation(uint64_t peak, uint64_t room) : peak_(peak), room_(room), held_(true) {}

  uint64_t peak_;
  uint64_t room_;
  bool held_;
};

}  // namespace quelm::api

/*
 * Estimates how much memory a query plan may need and reserves that amount on a counter shared by
 * the whole process. Each operator's row count feeds the next one's estimate, and the largest byte
 * figure becomes the plan's peak. Reserving raises the counter in one atomic step or fails, and
 * the reservation object gives the bytes back when it is destroyed. Traversal depths must be cut
 * before the estimate is made, as the estimate reads them from the plan.
 */
#include "api/memory_guard.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "db/cost_estimator.h"
#include "query/memory_budget.h"
#include "query/operator_registry.h"
#include "storage/engine/storage_engine.h"

namespace quelm::api {

namespace {

using LO = query::LogicalOperator;

constexpr double kRowBytes = 1024.0;
constexpr double kVectorRowBytes = 128.0 * 4.0;  // a 128-dimension float vector per row
constexpr double kVectorSearchRows = 100.0;
constexpr double kTextFilterShare = 0.1;

// Rows are a double so that fractions carry on: 5 rows through a text filter become 0.5, not 0.
struct OperatorFigure {
  double rows;
  uint64_t bytes;
};

// The rows after `op` and the bytes it holds, from the rows before it.
OperatorFigure estimate_operator(const query::LogicalOperator& op, double rows,
                                 const EstimateInputs& inputs) {
  return std::visit(
      [&](const auto& k) -> OperatorFigure {
        using K = std::decay_t<decltype(k)>;
        // Ignores the rows passed in. With no nodes it yields 0 rows but still charges 1024 bytes.
        if constexpr (std::is_same_v<K, LO::Scan>) {
          const double n = static_cast<double>(inputs.node_count());
          return {n, saturating_u64(std::max(n, 1.0) * kRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::Traverse>) {
          // 10 rows at depth 3 give 90 rows and 92160 bytes. Working in doubles keeps a large
          // depth from wrapping an integer product.
          const double depth = k.max_depth;
          const double out = rows * (depth * depth);
          return {out, saturating_u64(out * kRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::FilterRelational>) {
          const double out = rows * static_cast<double>(inputs.selectivity(k));
          return {out, saturating_u64(out * kRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::VectorSearch>) {
          // Starts a new row count as a scan does: 250 nodes give 100 rows and 51200 bytes.
          const double out = std::min(static_cast<double>(inputs.node_count()), kVectorSearchRows);
          return {out, saturating_u64(out * kVectorRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::TextFilter>) {
          const double out = rows * kTextFilterShare;
          return {out, saturating_u64(out * kRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::Limit>) {
          const double out = std::min(rows, static_cast<double>(k.top_k));
          return {out, saturating_u64(out * kRowBytes)};
        } else if constexpr (std::is_same_v<K, LO::Dedup>) {
          const query::OperatorEstimate e = query::OperatorRegistry().estimate(op, rows);
          return {e.rows, e.bytes};
        } else {
          return {rows, saturating_u64(rows * kRowBytes)};
        }
      },
      op.kind);
}

}  // namespace

std::atomic<uint64_t>& allocated_bytes() {
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static std::atomic<uint64_t> counter{0};
  return counter;
}

Error oom_guard_error() { return Error::resource_limit(std::string(query::kOomGuardMessage)); }

uint64_t saturating_u64(double value) {
  // Both range checks must precede the cast, as converting NaN or an out-of-range double to an
  // integer is undefined behaviour. 1023.9 becomes 1023.
  if (!(value > 0.0)) return 0;  // negative, zero or NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// With the clamp, a traversal of depth 10 is estimated at 9 times its input rows instead of 100
// times.
void clamp_traversal_depth(query::LogicalPlan& plan) {
  if (!(plan.temperature > kTemperatureClamp)) return;
  for (query::LogicalOperator& op : plan.operators) {
    if (auto* traverse = std::get_if<LO::Traverse>(&op.kind);
        traverse && traverse->max_depth > kClampedDepth) {
      traverse->max_depth = kClampedDepth;
    }
  }
}

EstimateInputs engine_estimate_inputs(const StorageEngine& engine) {
  EstimateInputs inputs;
  // Both callbacks keep a reference to the engine, so the returned inputs must not outlive it.
  inputs.node_count = [&engine] { return engine.index()->node_count(); };
  inputs.selectivity = [&engine](const LO::FilterRelational& f) {
    const CostEstimator estimator(engine.field_counts().value, engine.field_counts().mu, engine.index());
    // The cast below needs both enums to number their operators alike. Only Lte is checked here,
    // so reordering either enum means comparing the rest by hand.
    static_assert(static_cast<int>(query::RelOp::Lte) == static_cast<int>(FilterOp::Lte));
    return estimator.selectivity(f.field, static_cast<FilterOp>(f.op), f.value);
  };
  return inputs;
}

// Takes the largest figure, not the sum. A scan of 1000 nodes followed by a limit of 10 gives
// 1024000 and then 10240 bytes, so the peak is 1024000.
uint64_t estimate_plan_peak(const query::LogicalPlan& plan, const EstimateInputs& inputs) {
  double rows = 0.0;
  uint64_t peak = 0;
  for (const query::LogicalOperator& op : plan.operators) {
    const OperatorFigure figure = estimate_operator(op, rows, inputs);
    rows = figure.rows;
    peak = std::max(peak, figure.bytes);
  }
  return peak;
}

Result<Reservation> Reservation::reserve(uint64_t peak) {
  std::atomic<uint64_t>& counter = allocated_bytes();
  uint64_t cur = counter.load(std::memory_order_relaxed);
  while (true) {
    // Testing peak alone first keeps the subtraction from wrapping below zero, and comparing by
    // subtraction avoids an overflowing sum.
    if (peak > kSoftMemoryLimit || cur > kSoftMemoryLimit - peak) return fail(oom_guard_error());
    // A failed exchange loads the present counter value into `cur`, so the next round checks the
    // limit against it afresh.
    if (counter.compare_exchange_weak(cur, cur + peak, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      // `cur` is still the value before this peak was added. With 1.5 GiB already reserved and a
      // peak of 256 MiB, the room is 512 MiB.
      return Reservation(peak, kSoftMemoryLimit - cur);
    }
  }
}

void Reservation::release() {
  // Makes a second call, or the destructor of a moved-from object, do nothing; subtracting twice
  // could wrap the unsigned counter and block later plans.
  if (!held_) return;
  held_ = false;
  allocated_bytes().fetch_sub(peak_, std::memory_order_acq_rel);
}

}  // namespace quelm::api

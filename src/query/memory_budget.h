// The memory budget of one query: the bytes of rows its operators hold at once. The operators
// that keep rows (scan chunks, sort buffers, a join's right side, fusion, subquery results)
// charge them before holding them and give them back when they drop them; a charge past the
// limit fails the query with ResourceLimit instead of growing without bound. The executor
// chooses the limit; without one a budget is unlimited and only counts.
//
// Row sizes are estimates (row_bytes), not allocator measurements: they count what a row
// owns (fields, vector, edges) plus fixed per-entry overheads.
//
// Not thread-safe: one query's operator tree runs on one thread, and its budget with it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "model/node.h"

namespace quelm::query {

inline constexpr std::string_view kOomGuardMessage = "OOM Guard triggered: query exceeds soft memory limit.";

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit_bytes = std::numeric_limits<uint64_t>::max()) : limit_(limit_bytes) {}

  // Adds bytes to the amount held; past the limit it fails with ResourceLimit kOomGuardMessage
  // and charges nothing.
  Status charge(uint64_t bytes);
  // Gives back bytes charged earlier.
  void release(uint64_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// What one holder has charged to a budget; given back by reset and by the destructor, so an
// abandoned operator tree leaves its budget as it found it.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { reset(); }

  Status add(uint64_t bytes);
  void reset();
  uint64_t held() const { return held_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;  // never null
  uint64_t held_ = 0;
};

// The estimated bytes one row holds: the node itself, its fields (names, values and a map
// entry each), its vector, edges, label index and byte fields.
uint64_t row_bytes(const UnifiedNode& row);

}  // namespace quelm::query

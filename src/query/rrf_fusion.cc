/*
 * The fusion happens entirely in open: a FusionTable drains the legs one after another, and its
 * sorted rows move into rows_, from which next serves them. The table lives only during open but
 * charges the operator's own share_, so the charge for the rows stays until close or the next
 * open.
 */
#include "query/rrf_fusion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quelm::query {

namespace {

struct Fused {
  NodeId id;
  float score;
  UnifiedNode row;
};

// The scores and first rows of every node the legs have yielded so far.
class FusionTable {
 public:
  FusionTable(float k, BudgetShare& share) : k_(k), share_(share) {}

  Status drain(PhysicalOperator& leg) {
    QUELM_TRY(leg.open());
    // The rank restarts for each leg. With k 60, a node at rank 0 in one leg and rank 2 in another
    // scores 1/61 + 1/63, about 0.0323.
    for (uint64_t rank = 0;; ++rank) {
      std::optional<UnifiedNode> row = QUELM_TRY(leg.next());
      if (!row) break;
      QUELM_TRY(add(std::move(*row), 1.0f / ((static_cast<float>(rank) + k_) + 1.0f)));
    }
    return leg.close();
  }

  // Highest score first, NaN after every number, then ascending id: a strict total order.
  std::vector<Fused> take_sorted() {
    std::sort(fused_.begin(), fused_.end(), [](const Fused& a, const Fused& b) {
      const bool a_nan = std::isnan(a.score);
      const bool b_nan = std::isnan(b.score);
      // Decided before any score is compared, because a NaN in a plain comparison would break the
      // ordering std::sort requires.
      if (a_nan != b_nan) return b_nan;
      if (!a_nan && a.score != b.score) return a.score > b.score;
      // Ids are unique here, as slot_of_ gives each one slot, so no two entries tie.
      return a.id < b.id;
    });
    return std::move(fused_);
  }

 private:
  Status add(UnifiedNode row, float share) {
    // The current size is the index the new entry will take, so the push_back below must follow
    // before another add. If the charge is refused, open abandons the table.
    auto [it, inserted] = slot_of_.try_emplace(row.id, fused_.size());
    if (!inserted) {
      fused_[it->second].score += share;  // a repeat counts, its row is dropped
      return ok();
    }
    QUELM_TRY(share_.add(row_bytes(row)));
    const NodeId id = row.id;
    fused_.push_back({id, 0.0f + share, std::move(row)});
    return ok();
  }

  float k_;
  BudgetShare& share_;
  std::vector<Fused> fused_;
  std::unordered_map<NodeId, size_t, KeyedU128Hash> slot_of_;
};

}  // namespace

Status PhysicalRrfFusion::open() {
  QUELM_TRY(close());
  FusionTable table(k_, share_);
  for (OperatorPtr& leg : legs_) {
    Status drained = table.drain(*leg);
    if (!drained) {
      // rows_ is still empty and the table goes away on return, so nothing is left to charge for.
      share_.reset();
      return drained;
    }
  }
  for (Fused& f : table.take_sorted()) rows_.push_back(std::move(f.row));
  return ok();
}

RowResult PhysicalRrfFusion::next() {
  if (cursor_ >= rows_.size()) return std::nullopt;
  return std::optional<UnifiedNode>(std::move(rows_[cursor_++]));  // each row is served once
}

Status PhysicalRrfFusion::close() {
  rows_.clear();
  rows_.shrink_to_fit();
  cursor_ = 0;
  share_.reset();
  return ok();
}

std::vector<OperatorPtr*> PhysicalRrfFusion::child_slots() {
  std::vector<OperatorPtr*> slots;
  for (OperatorPtr& leg : legs_) slots.push_back(&leg);
  return slots;
}

std::string PhysicalRrfFusion::describe() const { return fmt::format("RrfFusion[k {}]", k_); }

}  // namespace quelm::query

// PhysicalRrfFusion: reciprocal-rank fusion of several row streams (legs). In open it drains
// each leg in order: the row at rank r (from 0, every row counting, repeats included) adds
// 1 / ((r + k) + 1) to its node's score, computed in 32-bit floats, and the first row seen for
// each node is kept (charged to the query's budget). It then serves the kept rows, unchanged,
// by score descending, NaN scores last, equal scores by ascending node id.
#pragma once

#include <string>
#include <vector>

#include "query/physical_operator.h"

namespace quelm::query {

inline constexpr float kDefaultRrfK = 60.0f;

class PhysicalRrfFusion final : public PhysicalOperator {
 public:
  PhysicalRrfFusion(std::vector<OperatorPtr> legs, float k, ExecContext ctx)
      : legs_(std::move(legs)), k_(k), share_(ctx.budget) {}

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;
  std::vector<OperatorPtr*> child_slots() override;

 private:
  std::vector<OperatorPtr> legs_;
  float k_;
  std::vector<UnifiedNode> rows_;  // fused order
  size_t cursor_ = 0;
  BudgetShare share_;
};

}  // namespace quelm::query

// The operators that reshape the row stream: PhysicalProject (keep the named fields),
// PhysicalLimit (stop after top_k rows), PhysicalSort (order by one field) and PhysicalDedup
// (one row per value of each field). Projection, limit and de-duplication stream; the sort
// holds its child's whole output, charged to the query's budget.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/field_value.h"
#include "query/physical_operator.h"

namespace quelm::query {

// Keeps only the listed fields of each row (a name the row lacks adds nothing); the id,
// vector, edges and everything else of the node stay. An empty list leaves no fields.
class PhysicalProject final : public UnaryOperator {
 public:
  PhysicalProject(OperatorPtr child, std::vector<std::string> fields)
      : UnaryOperator(std::move(child)), fields_(std::move(fields)) {}

  RowResult next() override;
  std::string describe() const override;

 private:
  std::vector<std::string> fields_;
};

// Yields the first top_k rows of its child; at the limit it reports the end without pulling
// the child again (with 0 it opens the child and never pulls it).
class PhysicalLimit final : public UnaryOperator {
 public:
  PhysicalLimit(OperatorPtr child, uint64_t top_k) : UnaryOperator(std::move(child)), top_k_(top_k) {}

  Status open() override;
  RowResult next() override;
  std::string describe() const override;

 private:
  uint64_t top_k_;
  uint64_t returned_ = 0;
};

// The row order of PhysicalSort on one field: rows without the field first, then the values
// by total_order (kinds by number, NaN after every number). A strict weak order.
std::weak_ordering field_order(const FieldValue* a, const FieldValue* b);

// Materialises its child in open and serves the rows sorted stably by field_order on `field`
// (reversed with desc, so rows without the field come last); equal rows keep their order.
class PhysicalSort final : public UnaryOperator {
 public:
  PhysicalSort(OperatorPtr child, std::string field, bool desc, ExecContext ctx)
      : UnaryOperator(std::move(child)), field_(std::move(field)), desc_(desc), share_(ctx.budget) {}

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;

 private:
  void sort_rows();

  std::string field_;
  bool desc_;
  std::vector<UnifiedNode> rows_;
  size_t cursor_ = 0;
  BudgetShare share_;
};

// A row passes when, for each field in order, its key (the field's value, or "absent") has
// not been seen; a row that passes the first fields and stops at a later one still marks the
// keys it passed, exactly as a chain of one-field de-duplications would. Keys compare by
// FieldValue equality: a NaN key never equals another, and 0.0 equals -0.0.
class PhysicalDedup final : public UnaryOperator {
 public:
  PhysicalDedup(OperatorPtr child, std::string field) : UnaryOperator(std::move(child)) { add_field(std::move(field)); }

  // One more de-duplication on top of those held (how a run of them stays one operator).
  void add_field(std::string field) { keys_.push_back({std::move(field), {}, false}); }

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;

 private:
  struct SeenKeys {
    std::string field;
    std::unordered_set<FieldValue, FieldValueHash> values;
    bool absent = false;
  };
  bool first_time(const UnifiedNode& row);
  void clear_keys();

  std::vector<SeenKeys> keys_;
};

}  // namespace quelm::query

// The operators that combine two compiled sub-plans.
//
// PhysicalNestedLoopJoin: an inner equi-join on one field of each side (the part of each ON
// name after its last "."). The right side is read whole in open, charged to the query's
// budget, and closed; the left side streams. Rows come out in left order, each left row's
// matches in right order. A joined row is a new node with the left row's id (no vector, no
// edges) holding the left row's fields plus the right row's fields the left lacks.
//
// PhysicalSubqueryFilter: a run of WHERE items that compare a field with the value a subquery
// returns. Each subquery runs to its end in open (the last item's first, as a stack of
// one-item filters would run them); its value is its first row's value of the field it
// returns (the first field its SELECT names). A subquery without rows, or whose first row
// lacks that field, has no value and passes no outer row. An outer row passes when, for every
// item, it has the field and relop_passes it against the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/physical_operator.h"

namespace quelm::query {

// The part of a field name after its last "." ("a.owner" gives "owner"); the whole name
// without one.
std::string_view join_key(std::string_view field);

// Whether two join keys match: both present and equal values of one kind (strings, integers,
// floats by IEEE so NaN matches nothing, booleans, or null on both sides); date-times, lists
// and mixed kinds never match.
bool join_keys_match(const FieldValue* left, const FieldValue* right);

class PhysicalNestedLoopJoin final : public PhysicalOperator {
 public:
  PhysicalNestedLoopJoin(OperatorPtr left, OperatorPtr right, std::string left_field, std::string right_field,
                         ExecContext ctx);

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;
  std::vector<OperatorPtr*> child_slots() override { return {&left_, &right_}; }

 private:
  UnifiedNode joined(const UnifiedNode& right) const;

  OperatorPtr left_;
  OperatorPtr right_;
  std::string left_field_;
  std::string right_field_;
  std::vector<UnifiedNode> right_rows_;
  std::vector<const FieldValue*> right_keys_;  // right_rows_[i]'s key, looked up once
  std::optional<UnifiedNode> current_left_;
  const FieldValue* current_key_ = nullptr;  // in *current_left_
  size_t inner_ = 0;
  BudgetShare share_;
};

struct SubqueryItem {
  std::string field;           // the outer row's field, compared by its join_key
  RelOp op = RelOp::Eq;
  OperatorPtr subquery;
  std::string returned_field;  // the field whose value the subquery returns
  std::optional<FieldValue> value{};  // set by open
};

class PhysicalSubqueryFilter final : public PhysicalOperator {
 public:
  PhysicalSubqueryFilter(OperatorPtr outer, std::vector<SubqueryItem> items, ExecContext ctx);

  Status open() override;
  RowResult next() override;
  Status close() override { return outer_->close(); }
  std::string describe() const override;
  std::vector<OperatorPtr*> child_slots() override;

 private:
  Status run_subquery(SubqueryItem& item);
  bool passes(const UnifiedNode& row) const;

  OperatorPtr outer_;
  std::vector<SubqueryItem> items_;
  BudgetShare share_;  // the first row of the subquery being read
};

}  // namespace quelm::query

/*
 * Two operators that match rows against results held in memory. The nested-loop join reads its
 * whole right input in open, then streams the left input and compares each left row with every
 * stored right row. The subquery filter runs its subqueries in open, keeps one value from each,
 * and then streams the outer rows that pass all the comparisons. Both need open before next, since
 * next only reads what open has gathered.
 */
#include "query/join_operator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/filter_operator.h"

namespace quelm::query {

// Keeps what follows the last dot: "a.b.c" gives "c", and a name without a dot is returned whole.
// The result is a view into field.
std::string_view join_key(std::string_view field) {
  const size_t dot = field.rfind('.');
  return dot == std::string_view::npos ? field : field.substr(dot + 1);
}

// The kinds must be equal, so Int 1 does not match Float 1.0. A missing field matches nothing, not
// even another missing field.
bool join_keys_match(const FieldValue* left, const FieldValue* right) {
  if (left == nullptr || right == nullptr || left->kind() != right->kind()) return false;
  switch (left->kind()) {
    case FieldKind::String:
    case FieldKind::Int:
    case FieldKind::Float:  // FieldValue equality is IEEE: NaN equals nothing
    case FieldKind::Bool:
    case FieldKind::Null: return *left == *right;
    default: return false;
  }
}

// ---- PhysicalNestedLoopJoin ----

PhysicalNestedLoopJoin::PhysicalNestedLoopJoin(OperatorPtr left, OperatorPtr right, std::string left_field,
                                               std::string right_field, ExecContext ctx)
    : left_(std::move(left)),
      right_(std::move(right)),
      left_field_(std::move(left_field)),
      right_field_(std::move(right_field)),
      share_(ctx.budget) {}

Status PhysicalNestedLoopJoin::open() {
  QUELM_TRY(left_->open());
  QUELM_TRY(right_->open());
  right_rows_.clear();
  right_keys_.clear();
  share_.reset();
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(right_->next());
    if (!row) break;
    QUELM_TRY(share_.add(row_bytes(*row)));
    right_rows_.push_back(std::move(*row));
  }
  QUELM_TRY(right_->close());
  const std::string_view key = join_key(right_field_);
  // The keys are pointers into right_rows_, so they are taken only once the vector is complete; an
  // earlier push_back could have moved the rows. Later code must not add or reorder rows without
  // rebuilding them.
  for (const UnifiedNode& row : right_rows_) right_keys_.push_back(row.get_field(key));
  inner_ = 0;
  current_left_.reset();
  current_key_ = nullptr;
  return ok();
}

// The joined row takes the left row's id. It copies the fields instead of moving them, because the
// same left row may match further right rows and current_key_ points into it.
UnifiedNode PhysicalNestedLoopJoin::joined(const UnifiedNode& right) const {
  UnifiedNode row(current_left_->id);
  row.fields = current_left_->fields;
  for (const auto& [name, value] : right.fields) row.fields.emplace(name, value);  // the left value stays
  return row;
}

// The left row and inner_ survive between calls, so a call resumes just after the last match. With
// one left row matching right rows 0 and 2, the first call returns at inner_ 1, the second at 3,
// and the third moves on to the next left row.
RowResult PhysicalNestedLoopJoin::next() {
  for (;;) {
    if (!current_left_) {
      current_left_ = QUELM_TRY(left_->next());
      if (!current_left_) return std::nullopt;
      current_key_ = current_left_->get_field(join_key(left_field_));
      inner_ = 0;
    }
    while (inner_ < right_rows_.size()) {
      const size_t i = inner_++;
      if (join_keys_match(current_key_, right_keys_[i])) return std::optional<UnifiedNode>(joined(right_rows_[i]));
    }
    current_left_.reset();
    current_key_ = nullptr;
  }
}

Status PhysicalNestedLoopJoin::close() {
  QUELM_TRY(left_->close());
  right_rows_.clear();
  right_rows_.shrink_to_fit();
  right_keys_.clear();
  current_left_.reset();
  current_key_ = nullptr;
  share_.reset();
  return ok();
}

std::string PhysicalNestedLoopJoin::describe() const {
  return fmt::format("NestedLoopJoin[{} = {}]", left_field_, right_field_);
}

// ---- PhysicalSubqueryFilter ----

PhysicalSubqueryFilter::PhysicalSubqueryFilter(OperatorPtr outer, std::vector<SubqueryItem> items, ExecContext ctx)
    : outer_(std::move(outer)), items_(std::move(items)), share_(ctx.budget) {}

// Only the first row counts, but the subquery is still read to its end, so an error in a later row
// fails the open. The value stays unset when there are no rows or the first one lacks the returned
// field.
Status PhysicalSubqueryFilter::run_subquery(SubqueryItem& item) {
  item.value.reset();
  QUELM_TRY(item.subquery->open());
  std::optional<UnifiedNode> first;
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(item.subquery->next());
    if (!row) break;
    if (!first) {
      QUELM_TRY(share_.add(row_bytes(*row)));
      first = std::move(row);
    }
  }
  QUELM_TRY(item.subquery->close());
  if (first) {
    if (const FieldValue* v = first->get_field(item.returned_field)) item.value = *v;
  }
  share_.reset();
  return ok();
}

Status PhysicalSubqueryFilter::open() {
  // Subqueries run from the last item to the first, all before the outer input opens; the first
  // failure ends the open.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) QUELM_TRY(run_subquery(*it));
  return outer_->open();
}

bool PhysicalSubqueryFilter::passes(const UnifiedNode& row) const {
  for (const SubqueryItem& item : items_) {
    const FieldValue* field = row.get_field(join_key(item.field));
    // An unset value or a missing field rejects the row under every operator. The explicit null
    // test matters for Neq, which relop_passes would let through on a missing field.
    if (!item.value || field == nullptr || !relop_passes(field, item.op, *item.value)) return false;
  }
  return true;
}

RowResult PhysicalSubqueryFilter::next() {
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(outer_->next());
    if (!row || passes(*row)) return row;
  }
}

std::vector<OperatorPtr*> PhysicalSubqueryFilter::child_slots() {
  std::vector<OperatorPtr*> slots{&outer_};
  // The slots are addresses inside items_, so they hold only while that vector is not resized. The
  // outer input comes first, then the subqueries in item order.
  for (SubqueryItem& item : items_) slots.push_back(&item.subquery);
  return slots;
}

std::string PhysicalSubqueryFilter::describe() const {
  std::vector<std::string> parts;
  for (const SubqueryItem& item : items_) {
    parts.push_back(fmt::format("{} {} (subquery).{}", item.field, rel_op_name(item.op), item.returned_field));
  }
  return fmt::format("SubqueryFilter[{}]", fmt::join(parts, ", "));
}

}  // namespace quelm::query

/*
 * Rows are pulled through next(), where an empty optional means the end, and child_ does the
 * reading while these operators drop, trim or reorder. Projection and limit handle one row per
 * call, the sort does its work in open and then serves from memory, and de-duplication pulls until
 * a row passes. Limit, sort and de-duplication reset their own state once the child has opened, so
 * a reopened operator starts afresh.
 */
#include "query/row_operators.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quelm::query {

// ---- PhysicalProject ----

RowResult PhysicalProject::next() {
  std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
  if (!row) return row;
  quelm::FieldMap kept;
  // Moves the listed entries out of the row: with fields_ {a, b, a} and a row holding a and c,
  // kept ends up with a alone.
  for (const std::string& name : fields_) {
    auto entry = row->fields.extract(name);  // a name listed twice finds nothing the second time
    if (entry) kept.insert(std::move(entry));
  }
  row->fields = std::move(kept);
  return row;
}

std::string PhysicalProject::describe() const { return fmt::format("Project[{}]", fmt::join(fields_, ", ")); }

// ---- PhysicalLimit ----

Status PhysicalLimit::open() {
  QUELM_TRY(child_->open());
  returned_ = 0;
  return ok();
}

RowResult PhysicalLimit::next() {
  if (returned_ >= top_k_) return std::nullopt;
  std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
  if (row) ++returned_;
  return row;
}

std::string PhysicalLimit::describe() const { return fmt::format("Limit[{}]", top_k_); }

// ---- PhysicalSort ----

std::weak_ordering field_order(const FieldValue* a, const FieldValue* b) {
  // false orders before true, so null against a value is less, and two nulls are equivalent.
  if (a == nullptr || b == nullptr) return (a != nullptr) <=> (b != nullptr);  // absent first
  return total_order(*a, *b);
}

Status PhysicalSort::open() {
  QUELM_TRY(child_->open());
  rows_.clear();
  cursor_ = 0;
  share_.reset();
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
    if (!row) break;
    // Charged before the row is stored, so a refused charge ends open without adding the row.
    QUELM_TRY(share_.add(row_bytes(*row)));
    rows_.push_back(std::move(*row));
  }
  sort_rows();
  return ok();
}

// Sorts positions by their keys, each looked up once, then moves the rows into that order.
void PhysicalSort::sort_rows() {
  // The keys point into rows_, so no row may move until the order is settled.
  std::vector<const FieldValue*> keys(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) keys[i] = rows_[i].get_field(field_);
  std::vector<size_t> order(rows_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // Descending swaps the operands, so equal keys still compare as not less and keep their input
    // order: keys 2, absent, 2 give positions 1, 0, 2 ascending and 0, 2, 1 descending.
    return desc_ ? field_order(keys[y], keys[x]) < 0 : field_order(keys[x], keys[y]) < 0;
  });
  std::vector<UnifiedNode> sorted;
  sorted.reserve(rows_.size());
  for (size_t i : order) sorted.push_back(std::move(rows_[i]));
  rows_ = std::move(sorted);
}

RowResult PhysicalSort::next() {
  if (cursor_ >= rows_.size()) return std::nullopt;
  return std::optional<UnifiedNode>(std::move(rows_[cursor_++]));  // each row is served once
}

Status PhysicalSort::close() {
  rows_.clear();
  rows_.shrink_to_fit();
  share_.reset();
  return child_->close();
}

std::string PhysicalSort::describe() const { return fmt::format("Sort[{}{}]", field_, desc_ ? " desc" : ""); }

// ---- PhysicalDedup ----

Status PhysicalDedup::open() {
  QUELM_TRY(child_->open());
  clear_keys();
  return ok();
}

namespace {

// A value holding NaN equals nothing, itself included, so it is never a repeat; it stays out
// of the set, whose lookups need an equality that is reflexive.
bool holds_nan(const FieldValue& v) {
  if (const double* d = v.get_if<FieldKind::Float>()) return std::isnan(*d);
  if (const auto* list = v.get_if<FieldKind::ListFloat>()) {
    return std::any_of(list->begin(), list->end(), [](double d) { return std::isnan(d); });
  }
  return false;
}

}  // namespace

// Marks each key while checking it. With fields a and b and rows (1,1), (2,1), (2,2), the second
// row marks a=2 before b stops it, so the third is dropped at a.
bool PhysicalDedup::first_time(const UnifiedNode& row) {
  for (SeenKeys& seen : keys_) {
    const FieldValue* value = row.get_field(seen.field);
    if (value == nullptr) {
      if (seen.absent) return false;
      seen.absent = true;
    } else if (!holds_nan(*value) && !seen.values.insert(*value).second) {
      return false;
    }
  }
  return true;
}

RowResult PhysicalDedup::next() {
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
    if (!row || first_time(*row)) return row;
  }
}

// The entries themselves must stay, since they also hold the field names.
void PhysicalDedup::clear_keys() {
  for (SeenKeys& seen : keys_) {
    seen.values.clear();
    seen.absent = false;
  }
}

Status PhysicalDedup::close() {
  clear_keys();
  return child_->close();
}

std::string PhysicalDedup::describe() const {
  std::vector<std::string_view> fields;
  for (const SeenKeys& seen : keys_) fields.push_back(seen.field);
  return fmt::format("Dedup[{}]", fmt::join(fields, ", "));
}

}  // namespace quelm::query

/*
 * Streams rows from a child operator and hands on those that meet every condition. Each next call
 * pulls rows until one passes, the child ends or the child fails, and an error goes straight to
 * the caller. Relational conditions are decided by relop_passes on the field's value, text
 * conditions by text_passes on word positions that RowWords computes once per row and field.
 */
#include "query/filter_operator.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "db/phrase.h"
#include "model/value.h"

namespace quelm::query {

namespace {

// Gte and Lte use the operators themselves, not a negated opposite: with NaN on either side !(a <
// b) would be true and let the row pass.
template <class T>
bool compare(const T& a, RelOp op, const T& b) {
  switch (op) {
    case RelOp::Eq: return a == b;
    case RelOp::Neq: return !(a == b);  // true for NaN
    case RelOp::Gt: return a > b;
    case RelOp::Lt: return a < b;
    case RelOp::Gte: return a >= b;
    case RelOp::Lte: return a <= b;
  }
  return false;
}

// The word positions of one row's text fields, each computed once however many conditions
// read it.
class RowWords {
 public:
  explicit RowWords(const UnifiedNode& row) : row_(row) {}

  // Nullptr when the field is absent or holds no string.
  const std::string* text(const std::string& field) const {
    const FieldValue* value = row_.get_field(field);
    return value ? value->get_if<FieldKind::String>() : nullptr;
  }
  // The cache is keyed by field name alone, so text must be that field's own text; on a later call
  // for the same field it is not looked at. The returned reference survives further insertions,
  // since map nodes do not move.
  const TokenPositions& positions(const std::string& field, const std::string& text) {
    auto it = positions_.find(field);
    if (it == positions_.end()) it = positions_.emplace(field, literal_token_positions(text)).first;
    return it->second;
  }

 private:
  // Only a reference is held, so the row must outlive this object.
  const UnifiedNode& row_;
  std::map<std::string, TokenPositions, std::less<>> positions_;
};

bool text_passes(const TextCondition& condition, RowWords& words) {
  const std::string* text = words.text(condition.field);
  if (text == nullptr) return false;
  const TextQueryPlan& plan = condition.plan;
  // A query without words is settled before the field's text is split into positions.
  if (plan.phrases.empty() && plan.terms.empty()) return true;
  const TokenPositions& positions = words.positions(condition.field, *text);
  if (!plan.phrases.empty()) {
    return std::all_of(plan.phrases.begin(), plan.phrases.end(),
                       [&](const std::vector<std::string>& phrase) { return text_positions_match_phrase(positions, phrase); });
  }
  return std::all_of(plan.terms.begin(), plan.terms.end(),
                     [&](const std::string& term) { return positions.contains(term); });
}


std::string rel_text(const RelCondition& c) {
  return fmt::format("{} {} {}", c.field, rel_op_name(c.op), Value::from_field_value(c.value).debug());
}

}  // namespace

bool relop_passes(const FieldValue* field, RelOp op, const FieldValue& value) {
  if (field == nullptr) return op == RelOp::Neq;
  // The kinds must match before the get_if results below are dereferenced. Int 1 against Float 1.0
  // stops here and fails, under Neq as well.
  if (field->kind() != value.kind()) return false;
  switch (value.kind()) {
    case FieldKind::String: {
      // std::string compares as unsigned bytes, a proper prefix first.
      return compare(*field->get_if<FieldKind::String>(), op, *value.get_if<FieldKind::String>());
    }
    case FieldKind::Int: return compare(*field->get_if<FieldKind::Int>(), op, *value.get_if<FieldKind::Int>());
    case FieldKind::Float: return compare(*field->get_if<FieldKind::Float>(), op, *value.get_if<FieldKind::Float>());
    case FieldKind::Bool:
      if (op != RelOp::Eq && op != RelOp::Neq) return false;
      return compare(*field->get_if<FieldKind::Bool>(), op, *value.get_if<FieldKind::Bool>());
    // Both sides are null here, as the kinds are equal, so only Eq can hold.
    case FieldKind::Null: return op == RelOp::Eq;
    default: return false;  // date-times and lists
  }
}

RowResult PhysicalFilter::next() {
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
    // The end of the child's rows is passed on as an empty optional and must be caught before the
    // row is dereferenced.
    if (!row) return row;
    // Testing stops at the first condition that fails; with no conditions at all every row passes.
    const bool pass = std::all_of(conditions_.begin(), conditions_.end(), [&](const RelCondition& c) {
      return relop_passes(row->get_field(c.field), c.op, c.value);
    });
    if (pass) return row;
  }
}

std::string PhysicalFilter::describe() const {
  std::vector<std::string> parts;
  for (const RelCondition& c : conditions_) parts.push_back(rel_text(c));
  return fmt::format("Filter[{}]", fmt::join(parts, ", "));
}

// The plan is built from the member query, not from the moved-from parameter, so query must stay
// declared before plan.
TextCondition::TextCondition(std::string field_name, std::string query_text)
    : field(std::move(field_name)), query(std::move(query_text)), plan(literal_query_plan(query)) {}

RowResult PhysicalTextFilter::next() {
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
    if (!row) return row;
    // A fresh cache for each row: one kept across rows would answer with the previous row's
    // positions.
    RowWords words(*row);
    const bool pass = std::all_of(conditions_.begin(), conditions_.end(),
                                  [&](const TextCondition& c) { return text_passes(c, words); });
    if (pass) return row;
  }
}

std::string PhysicalTextFilter::describe() const {
  std::vector<std::string> parts;
  for (const TextCondition& c : conditions_) parts.push_back(fmt::format("{} ~ {:?}", c.field, c.query));
  return fmt::format("TextFilter[{}]", fmt::join(parts, ", "));
}

}  // namespace quelm::query

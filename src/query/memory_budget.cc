/*
 * Sizes rows in bytes and keeps the running total that a query may hold. A holder passes an amount
 * such as the result of row_bytes to BudgetShare::add, which charges the shared MemoryBudget and
 * notes the amount as its own. Its reset, also run by the destructor, gives back that noted sum.
 */
#include "query/memory_budget.h"

#include <string>
#include <variant>
#include <vector>

namespace quelm::query {

namespace {

// A red-black tree or hash node around each entry, as the standard containers allocate them.
constexpr uint64_t kEntryOverhead = 48;

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, bool>) {
    // One bit per element, rounded up to whole bytes: 9 flags count as 2 bytes.
    return (v.size() + 7) / 8;
  } else if constexpr (std::is_same_v<T, std::string>) {
    uint64_t bytes = v.size() * sizeof(std::string);
    for (const std::string& s : v) bytes += s.size();
    return bytes;
  } else {
    return v.size() * sizeof(T);
  }
}

uint64_t value_bytes(const FieldValue& value) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        // The string test comes first because std::string also has a value_type and would
        // otherwise reach vector_bytes, which takes only vectors.
        if constexpr (std::is_same_v<T, std::string>) {
          return x.size();
        } else if constexpr (requires { typename T::value_type; }) {
          return vector_bytes(x);
        } else {
          // A scalar lives inside the FieldValue, whose sizeof row_bytes already adds.
          return 0;
        }
      },
      value.variant());
}

uint64_t vector_payload_bytes(const VectorRepresentations& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, vec::Full>) {
          return x.values.size() * sizeof(float);
        } else if constexpr (std::is_same_v<T, vec::Sq8>) {
          return x.data.size();
        } else if constexpr (requires { x.words; }) {
          return x.words.size() * sizeof(uint64_t);
        } else if constexpr (requires { x.codes; }) {
          return x.codes.size();
        } else {
          return 0;  // None, or a mapping the row only refers to
        }
      },
      v.variant());
}

}  // namespace

Status MemoryBudget::charge(uint64_t bytes) {
  // Testing bytes against the limit first keeps limit_ - bytes from wrapping below zero, and used_
  // + bytes is never formed before it is known to fit. With limit 100 and 70 used, a charge of 40
  // fails as 70 > 60, while 30 just fits.
  if (bytes > limit_ || used_ > limit_ - bytes) return fail(Error::resource_limit(std::string(kOomGuardMessage)));
  used_ += bytes;
  return ok();
}

Status BudgetShare::add(uint64_t bytes) {
  // A refused charge returns here, so held_ never includes bytes the budget did not take.
  QUELM_TRY(budget_->charge(bytes));
  held_ += bytes;
  return ok();
}

void BudgetShare::reset() {
  budget_->release(held_);
  // Zeroed so that a second reset, such as the destructor's, releases nothing twice.
  held_ = 0;
}

uint64_t row_bytes(const UnifiedNode& row) {
  uint64_t bytes = sizeof(UnifiedNode) + vector_payload_bytes(row.vector) + row.edges.size() * sizeof(Edge);
  for (const auto& [name, value] : row.fields) {
    bytes += kEntryOverhead + sizeof(std::string) + sizeof(FieldValue) + name.size() + value_bytes(value);
  }
  for (const auto& [label, targets] : row.label_index) bytes += kEntryOverhead + targets.size() * sizeof(NodeId);
  for (const auto& [name, value] : row.byte_fields) bytes += kEntryOverhead + name.size() + value.size();
  return bytes;
}

}  // namespace quelm::query

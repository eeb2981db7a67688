/*
 * Maps a logical operator to its name and uses that name to find the compiler and cost model of an
 * extension. The compile call hands the child tree to the entry found and returns the new root,
 * while estimate falls back to a default when there is no entry.
 */
#include "query/operator_registry.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "query/row_operators.h"

namespace quelm::query {

namespace {

// Indexed by the variant's index, so the order must match the alternatives of
// LogicalOperator::kind. The assertion below checks only the count; a swapped pair would still
// build.
constexpr std::array<std::string_view, 11> kRegistryNames = {
    "scan", "traverse", "filter_relational", "vector_search", "text_filter", "project",
    "sort", "limit",    "dedup",             "join",          "subquery_filter",
};
static_assert(std::variant_size_v<decltype(LogicalOperator::kind)> == kRegistryNames.size());

Error schema_error(std::string text) { return err::Schema{std::move(text)}; }

}  // namespace

std::string_view registry_name(const LogicalOperator& op) { return kRegistryNames[op.kind.index()]; }

uint64_t saturating_bytes(double rows) {
  const double bytes = rows * 1024.0;
  if (!(bytes > 0.0)) return 0;  // negative, zero or NaN
  // Converting a double of 2^64 or more to uint64_t is undefined, so the cap comes before the
  // cast. In range, 2.5 rows give 2560 bytes.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

Result<OperatorPtr> DedupCompiler::compile(const LogicalOperator& op, OperatorPtr child) const {
  const auto* dedup = std::get_if<LogicalOperator::Dedup>(&op.kind);
  if (dedup == nullptr) {
    child.reset();
    return fail(schema_error(fmt::format("dedup compiler cannot compile '{}'", registry_name(op))));
  }
  // A run folds into one operator: the first Dedup wraps the child, and the next adds its field to
  // that same node and returns it as the root.
  if (auto* below = dynamic_cast<PhysicalDedup*>(child.get())) {
    below->add_field(dedup->field);
    return child;
  }
  return make_operator<PhysicalDedup>(std::move(child), dedup->field);
}

OperatorRegistry::OperatorRegistry() {
  // The map's keys are views and own no text; a string literal outlives them.
  entries_.emplace("dedup", ExtensionEntry{std::make_unique<DedupCompiler>(), std::make_unique<DedupCost>()});
}

Result<OperatorPtr> OperatorRegistry::compile(const LogicalOperator& op, OperatorPtr child) const {
  auto it = entries_.find(registry_name(op));
  if (it == entries_.end()) {
    child.reset();
    return fail(schema_error(fmt::format("SCHEMA_UNKNOWN_OPERATOR: '{}' has no registered compiler", registry_name(op))));
  }
  return it->second.compiler->compile(op, std::move(child));
}

OperatorEstimate OperatorRegistry::estimate(const LogicalOperator& op, double rows) const {
  auto it = entries_.find(registry_name(op));
  if (it == entries_.end()) return {saturating_bytes(rows), rows};
  return it->second.cost->estimate(op, rows);
}

}  // namespace quelm::query

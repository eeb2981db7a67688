#include "db/cost_estimator.h"

#include <mutex>

namespace quelm {

namespace {

// The field's counts; nullptr when it has none, an emptied map included.
const CardinalityCounts::FieldCounts* field_counts(const CardinalityCounts& counts, std::string_view field) {
  auto it = counts.fields().find(std::string(field));
  if (it == counts.fields().end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string cardinality_key(const FieldValue& value) {
  std::vector<std::string> keys = value.to_cardinality_keys();
  return keys.empty() ? std::string("null") : std::move(keys.front());
}

bool is_range(FilterOp op) { return op != FilterOp::Eq && op != FilterOp::Neq; }

// The index is empty: only whether the key was ever counted is known.
float empty_index_estimate(const CardinalityCounts::FieldCounts* counts, FilterOp op, uint64_t c) {
  if (counts == nullptr) return 1.0f;
  if (is_range(op)) return 0.5f;
  const bool eq = c > 0;
  return (op == FilterOp::Eq) == eq ? 1.0f : 0.0f;
}

}  // namespace

float estimate_selectivity(const CardinalityCounts& counts, uint64_t node_count, std::string_view field,
                           FilterOp op, const FieldValue& value) {
  const CardinalityCounts::FieldCounts* fc = field_counts(counts, field);
  uint64_t c = 0;
  if (fc != nullptr) {
    auto it = fc->find(cardinality_key(value));
    if (it != fc->end()) c = it->second;
  }
  if (node_count == 0) return empty_index_estimate(fc, op, c);
  if (fc == nullptr) {
    if (op == FilterOp::Eq) return 0.0f;
    return op == FilterOp::Neq ? 1.0f : 0.5f;
  }
  if (is_range(op)) return 0.33f;
  const auto n = static_cast<float>(node_count);
  // A value never seen is absent from a field that still gains keys; past that cap it may be
  // an uncounted one, so it is taken as a single node.
  float eq = 0.0f;
  if (c > 0) {
    eq = static_cast<float>(c) / n;
  } else if (fc->size() >= CardinalityCounts::kMaxKeysPerField) {
    eq = 1.0f / n;
  }
  return op == FilterOp::Eq ? eq : 1.0f - eq;
}

float CostEstimator::selectivity(std::string_view field, FilterOp op, const FieldValue& value) const {
  std::shared_lock lock(counts_lock_);
  return estimate_selectivity(counts_, index_->node_count(), field, op, value);
}

}  // namespace quelm

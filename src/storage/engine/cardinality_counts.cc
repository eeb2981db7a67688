/*
 * Tallies value keys per field, within bounds on growth. Each change breaks a field's value into
 * keys through the same two helpers, and a rewrite subtracts the old value before adding the new.
 * Only bump ends by capping, so after the other changes the total can exceed its limit until cap
 * runs.
 */
#include "storage/engine/cardinality_counts.h"

#include "model/field_changes.h"

namespace quelm {

void CardinalityCounts::bump(const FieldMap& fields) {
  add(fields);
  cap();
}

void CardinalityCounts::add(const FieldMap& fields) {
  for (const auto& [name, value] : fields) add_field(name, value);
}

void CardinalityCounts::subtract(const FieldMap& fields) {
  for (const auto& [name, value] : fields) subtract_field(name, value);
}

void CardinalityCounts::replace(const FieldMap& previous, const FieldMap& next) {
  for_each_field_change(previous, next, [this](const std::string& name, const FieldValue* before,
                                               const FieldValue* after) {
    if (before != nullptr) subtract_field(name, *before);
    if (after != nullptr) add_field(name, *after);
  });
}

void CardinalityCounts::add_field(const std::string& name, const FieldValue& value) {
  FieldCounts& counts = fields_[name];
  for (std::string& key : value.to_cardinality_keys()) {
    auto it = counts.find(key);
    // At 100 keys a 101st distinct one is not recorded, while known ones keep counting.
    if (it != counts.end()) {
      ++it->second;
    } else if (counts.size() < kMaxKeysPerField) {
      counts.emplace(std::move(key), 1);
    }
  }
}

void CardinalityCounts::subtract_field(const std::string& name, const FieldValue& value) {
  auto field = fields_.find(name);
  if (field == fields_.end()) return;
  FieldCounts& counts = field->second;
  for (const std::string& key : value.to_cardinality_keys()) {
    auto it = counts.find(key);
    // A key turned away at the limit has no entry and is passed over; the test above 0 keeps the
    // unsigned count from wrapping.
    if (it != counts.end() && it->second > 0) --it->second;
  }
  // Sweeping the zeros makes room below kMaxKeysPerField for new keys.
  std::erase_if(counts, [](const auto& kv) { return kv.second == 0; });
}

void CardinalityCounts::cap() {
  // Past this line at least one field exists, so begin() can be dereferenced.
  if (total_keys() <= kMaxTotalKeys) return;
  auto smallest = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->second.size() < smallest->second.size()) smallest = it;
  }
  fields_.erase(smallest);
}

size_t CardinalityCounts::total_keys() const {
  size_t total = 0;
  for (const auto& [name, counts] : fields_) total += counts.size();
  return total;
}

uint64_t CardinalityCounts::count(std::string_view field, std::string_view key) const {
  auto f = fields_.find(std::string(field));
  if (f == fields_.end()) return 0;
  auto k = f->second.find(std::string(key));
  return k == f->second.end() ? 0 : k->second;
}

}  // namespace quelm

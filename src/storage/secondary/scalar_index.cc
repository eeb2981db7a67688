/*
 * Maps a field name to its values, and each value to the list of ids that carry it; the work on
 * one name's values runs inside a callback of the sharded map. Removing or replacing a single
 * field value leaves an emptied list in place, whereas the node-wide removals drop it, so a value
 * may be present with no ids.
 */
#include "storage/secondary/scalar_index.h"

#include <algorithm>

#include "model/field_changes.h"

namespace quelm {

ScalarIndex::ScalarIndex() : fields_(KeyedNameHash{}) {}

void ScalarIndex::insert(std::string_view name, const FieldValue& value, u128 id) {
  fields_.upsert(std::string(name), [&](Values& values, bool) {
    auto it = values.find(value);
    if (it == values.end()) it = values.emplace(value, ScalarIdList{}).first;
    // Nothing checks whether the id is already listed: two inserts of the same value and id count
    // as 2 until an erase takes both.
    it->second.push_back(id);
  });
}

void ScalarIndex::remove(std::string_view name, const FieldValue& value, u128 id) {
  fields_.modify(std::string(name), [&](Values& values) {
    auto it = values.find(value);
    if (it != values.end()) it->second.erase(id);
  });
}

void ScalarIndex::replace(const FieldMap& previous, const FieldMap& next, u128 id) {
  for_each_field_change(previous, next, [&](const std::string& name, const FieldValue* before,
                                            const FieldValue* after) {
    if (after == nullptr) return remove(name, *before, id);
    // Taking the id from the old value and listing it under the new one share one callback, so the
    // shard lock covers both steps for this field.
    fields_.upsert(name, [&](Values& values, bool) {
      if (before != nullptr) {
        if (auto it = values.find(*before); it != values.end()) it->second.erase(id);
      }
      auto it = values.find(*after);
      if (it == values.end()) it = values.emplace(*after, ScalarIdList{}).first;
      it->second.push_back(id);
    });
  });
}

void ScalarIndex::remove_node(u128 id) {
  fields_.for_each_mut([id](const std::string&, Values& values) {
    for (auto it = values.begin(); it != values.end();) {
      it->second.erase(id);
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = it->second.empty() ? values.erase(it) : std::next(it);
    }
  });
}

void ScalarIndex::remove_node_fields(const FieldMap& fields, u128 id) {
  // A value that differs from itself, as a floating-point NaN does, can't be found again by
  // lookup. A single such field sends the whole removal to the sweep over every list, which needs
  // no lookup by value.
  const bool findable =
      std::all_of(fields.begin(), fields.end(), [](const auto& f) { return f.second == f.second; });
  if (!findable) return remove_node(id);
  for (const auto& field : fields) {
    fields_.modify(field.first, [&](Values& values) {
      const auto it = values.find(field.second);
      if (it == values.end()) return;
      it->second.erase(id);
      if (it->second.empty()) values.erase(it);
    });
  }
}

void ScalarIndex::clear() { fields_.clear(); }

std::optional<std::vector<u128>> ScalarIndex::ids(std::string_view name, const FieldValue& value) const {
  std::optional<std::vector<u128>> out;
  fields_.read(std::string(name), [&](const Values& values) {
    // An unknown name or value leaves out empty, while a value whose list was emptied yields a
    // vector without ids.
    if (auto it = values.find(value); it != values.end()) out = it->second.ids();
  });
  return out;
}

std::optional<size_t> ScalarIndex::value_count(std::string_view name) const {
  std::optional<size_t> out;
  fields_.read(std::string(name), [&](const Values& values) { out = values.size(); });
  return out;
}

size_t ScalarIndex::listed(std::string_view name, const FieldValue& value) const {
  size_t out = 0;
  fields_.read(std::string(name), [&](const Values& values) {
    if (auto it = values.find(value); it != values.end()) out = it->second.size();
  });
  return out;
}

size_t ScalarIndex::listed_under(std::string_view name) const {
  size_t out = 0;
  fields_.read(std::string(name), [&](const Values& values) {
    // Sums list lengths, not distinct ids: lists of 2 and 3 ids give 5 even when they share one.
    for (const auto& entry : values) out += entry.second.size();
  });
  return out;
}

}  // namespace quelm

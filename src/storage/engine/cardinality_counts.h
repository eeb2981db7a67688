#pragma once

// How many stored nodes carry each value of each field: the selectivity estimate of filtered
// search reads these. Kept in memory only, rebuilt at open, bounded in size: a field gains at
// most kMaxKeysPerField distinct keys through additions, and when all fields together hold more
// than kMaxTotalKeys keys the field with the fewest keys is dropped whole.
//
// Not thread-safe: the engine keeps one behind its own reader-writer lock, and every method
// here runs with that lock held (shared for the readers, exclusive for the three changes).

#include <cstdint>
#include <string>
#include <unordered_map>

#include "model/node.h"

namespace quelm {

class CardinalityCounts {
 public:
  static constexpr size_t kMaxKeysPerField = 100;
  static constexpr size_t kMaxTotalKeys = 10'000;

  using FieldCounts = std::unordered_map<std::string, uint64_t>;

  // Adds one count per cardinality key of each field (a list counts each element), then caps.
  void bump(const FieldMap& fields);
  // The same without the cap (the rebuild at open caps once, after every node).
  void add(const FieldMap& fields);
  // Takes the node's counts away; keys reaching zero go, the field's map stays (maybe empty).
  void subtract(const FieldMap& fields);
  // A rewrite of a node from `previous` to `next` fields (without the cap): subtract and add
  // for the fields whose value changes only, so that a field a rewrite leaves as it was keeps
  // its counts as they were (a field at kMaxKeysPerField would otherwise swap one of a list's
  // counted keys for an uncounted one).
  void replace(const FieldMap& previous, const FieldMap& next);
  // Above kMaxTotalKeys keys in all, drops exactly one field: the one with the fewest keys, on
  // a tie the first such field in iteration order.
  void cap();

  size_t total_keys() const;
  const std::unordered_map<std::string, FieldCounts>& fields() const { return fields_; }
  // The count of one value key of one field; 0 when either is absent.
  uint64_t count(std::string_view field, std::string_view key) const;

 private:
  void add_field(const std::string& name, const FieldValue& value);
  void subtract_field(const std::string& name, const FieldValue& value);

  std::unordered_map<std::string, FieldCounts> fields_;
};

}  // namespace quelm

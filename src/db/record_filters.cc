/*
 * Passes a record's metadata only when it meets each condition given: the first one that fails
 * ends the loop, so conditions combine as a logical AND.
 */
#include "db/record_filters.h"

namespace quelm {

bool matches_memory_filters(const Metadata& metadata, const Metadata& filters) {
  for (const auto& [name, wanted] : filters) {
    auto it = metadata.find(name);
    if (it == metadata.end() || !(it->second == wanted)) return false;
  }
  return true;
}

bool matches_advanced_filters(const Metadata& metadata, std::span<const MemoryFilterItem> items) {
  for (const MemoryFilterItem& item : items) {
    if (!item.matches(metadata)) return false;
  }
  return true;
}

}  // namespace quelm

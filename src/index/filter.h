// The filter test of vector search: a node passes when every bit set in the filter is set in
// its bitset (filter words beyond the node's last word must be 0). A filter of exactly one
// all-ones word admits every node without reading its bitset.
#pragma once

#include <cstdint>
#include <span>

#include "model/vector.h"

namespace quelm {

inline bool is_all_pass_filter(std::span<const uint64_t> filter) {
  return filter.size() == 1 && filter[0] == ~uint64_t{0};
}

inline bool passes_filter(std::span<const uint64_t> filter, std::span<const uint64_t> bitset) {
  if (is_all_pass_filter(filter)) return true;
  size_t common = filter.size() < bitset.size() ? filter.size() : bitset.size();
  for (size_t i = 0; i < common; ++i)
    if (filter[i] & ~bitset[i]) return false;
  for (size_t i = common; i < filter.size(); ++i)
    if (filter[i] != 0) return false;
  return true;
}

}  // namespace quelm

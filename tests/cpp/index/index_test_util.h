// What the index tests share: the filter that lets every node through, and the ids of a
// result in its order.
#pragma once

#include <vector>

#include "base/id128.h"
#include "index/scored.h"
#include "model/vector.h"

namespace quelm::index_testing {

inline const FilterBitset kAll = FilterBitset::all_set();

inline std::vector<u128> ids_of(const std::vector<Scored>& hits) {
  std::vector<u128> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

}  // namespace quelm::index_testing

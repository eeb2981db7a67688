// What the index tests share: the filter that lets every node through, the ids of a result in
// its order, and a small graph index.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/id128.h"
#include "index/cp_index.h"
#include "index/scored.h"
#include "model/vector.h"

namespace quelm::index_testing {

inline const FilterBitset kAll = FilterBitset::all_set();

inline std::vector<u128> ids_of(const std::vector<Scored>& hits) {
  std::vector<u128> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// An empty in-memory graph index, Euclidean, m 4 (8 on layer 0), that never answers by a flat
// scan: small graphs with upper layers and lists that overflow.
inline std::unique_ptr<CPIndex> small_graph_index() {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.m = 4;
  c.m_max0 = 8;
  c.metric = DistanceMetric::Euclidean;
  return CPIndex::init(c, IndexBackend::in_memory()).value();
}

}  // namespace quelm::index_testing

// Small search hits for the tests of fusion, boost, MMR and grouping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/node_id.h"
#include "db/search_request.h"

namespace quelm::testing {

// A hit whose record has the node id that the namespace and key give.
inline MemorySearchHit hit(std::string_view ns, std::string_view key, float score = 0.0f) {
  MemorySearchHit h;
  h.record.namespace_ = std::string(ns);
  h.record.key = std::string(key);
  h.record.node_id = memory_node_id(ns, key);
  h.score = score;
  return h;
}

// The keys of hits, in order.
inline std::vector<std::string> keys_of(const std::vector<MemorySearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.record.key);
  return out;
}

}  // namespace quelm::testing

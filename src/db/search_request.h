// MemorySearchRequest: one search request as the search pipeline takes it, with the checks
// of its options that run before any leg. A plain value; copies are deep and independent
// (a multi-namespace search runs one copy per namespace).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/config.h"
#include "model/value.h"
#include "model/vector.h"

namespace quelm {

// At most group_size hits per value of a metadata field.
struct SearchGroupBy {
  std::string field;
  uint64_t group_size = 0;
  friend bool operator==(const SearchGroupBy&, const SearchGroupBy&) = default;
};

// Score bounds for hits, each optional.
struct SearchScoreRange {
  std::optional<float> min_score;
  std::optional<float> max_score;
  friend bool operator==(const SearchScoreRange&, const SearchScoreRange&) = default;
};

// Maximal-marginal-relevance re-ranking.
struct SearchMmr {
  float lambda = 0.0f;
  std::optional<uint64_t> fetch_k;
  friend bool operator==(const SearchMmr&, const SearchMmr&) = default;
};

inline constexpr uint64_t kDefaultSearchTopK = 10;

struct MemorySearchRequest {
  // Owned fields, in this order.
  std::string namespace_;
  std::vector<float> query_vector;  // empty: no dense leg
  std::optional<std::map<uint32_t, float>> query_sparse;
  Metadata filters;  // exact-match metadata filters
  std::optional<std::string> text_query;
  std::optional<SearchGroupBy> group_by;
  std::optional<std::string> cursor;  // continuation token of the previous page

  uint64_t top_k = kDefaultSearchTopK;
  std::optional<DistanceMetric> distance_metric;  // overrides the index's metric
  bool explain = false;
  bool exclude_superseded = false;
  bool include_quarantined = false;
  std::optional<float> min_confidence;
  std::optional<uint64_t> as_of_ms;
  std::optional<ValidWindow> valid_window;
  std::optional<SearchScoreRange> range;
  std::optional<SearchMmr> mmr;
  std::optional<SearchProfileConfig> search_profile;  // set by no entry point; fingerprinted

  // Compares floats as numbers: a request holding NaN is not equal to its copy.
  friend bool operator==(const MemorySearchRequest&, const MemorySearchRequest&) = default;
};

// The option checks of a search, in their fixed order; the first failure is InvalidInput
// with a text that starts "SEARCH_OPTIONS_INVALID: " (or "SEARCH_CURSOR_INVALID: " for a
// cursor combined with mmr or group_by). Namespace and filters are checked per pass by the
// pipeline, not here.
Status check_search_options(const MemorySearchRequest& request);

}  // namespace quelm

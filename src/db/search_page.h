// The page a search returns, and the pure steps of the search pipeline (search_pipeline.cc)
// that decide its sizes and filter its candidates.
//
// The road of one search: the option checks (check_search_options); top_k 0 gives an empty
// page before anything else is looked at; the cursor is decoded; the pool P is chosen; then
// passes of retrieval (namespace and filter checks, the legs the queries call for, each asked
// for P hits when it runs alone and for the leg limit when several are fused by reciprocal
// rank, the fused list cut to P), each followed by the post-filters, MMR, grouping and the
// cursor cut. While a filter left fewer than top_k hits of a full pool, the pass is repeated
// with a doubled pool, up to kSearchRefetchLimit. Last the page cut and the next cursor.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/search_request.h"
#include "model/config.h"

namespace quelm {

struct SearchPage {
  std::vector<MemorySearchHit> hits;  // at most top_k, in final order
  std::optional<std::string> next_cursor;
  // True when the configured confidence threshold was in force and the page is empty.
  bool empty_under_confidence_threshold = false;
  // Only beside empty_under_confidence_threshold: whether there were candidates and the
  // quarantine filter removed every one.
  std::optional<bool> all_candidates_quarantined;

  friend bool operator==(const SearchPage&, const SearchPage&) = default;
};

// The pool is never doubled past this.
inline constexpr uint64_t kSearchRefetchLimit = 10000;
// Bounds of the leg limit when the profile does not set candidate_k.
inline constexpr uint64_t kMinLegLimit = 32;
inline constexpr uint64_t kMaxLegLimit = 256;
// Below this norm a cosine query has no direction.
inline constexpr float kMinQueryNorm = 1.1920929e-7f;  // 2^-23
inline constexpr const char* kZeroNormQueryText =
    "zero-norm cosine query vector is undefined; use a non-zero vector or the euclidean distance metric "
    "(AUDREP-55, ERR-028)";

// What each leg of a fused search is asked for: candidate_k (at least P) when the profile
// sets it, else 4 P within [32, 256] and never below P; P itself from 2^62 on.
uint64_t search_leg_limit(uint64_t pool, const std::optional<SearchProfileConfig>& profile);

// The pool of the first pass: top_k, widened for MMR and to reach past a cursor's offset.
uint64_t search_first_pool(const MemorySearchRequest& request, std::optional<uint64_t> cursor_offset);

// Whether the post-filters may drop hits, so that a short page asks for a larger pool.
// exclude_superseded counts: it drops superseded records like the other life-cycle filters.
bool search_may_refetch(const MemorySearchRequest& request, std::optional<float> threshold_in_force);

// The confidence threshold of the configuration when it is finite and within [0, 1].
std::optional<float> confidence_threshold_in_force(const std::optional<float>& configured);

// The values the post-filters read once per call.
struct SearchPostFilterContext {
  uint64_t now_ms = 0;  // read only when exclude_superseded is set
  std::optional<float> threshold;
};

// The life-cycle, confidence and score filters, in their fixed order, keeping the order of the
// survivors. Returns whether there were candidates and the quarantine filter removed them all.
bool apply_search_post_filters(std::vector<MemorySearchHit>& hits, const MemorySearchRequest& request,
                               const SearchPostFilterContext& context);

}  // namespace quelm

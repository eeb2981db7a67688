// Two optional stages of search that reshape the filtered candidates before the page cut:
// maximal-marginal-relevance selection, which trades each candidate's relevance against its
// similarity to the hits already picked so that near-duplicates do not fill a page, and
// grouping, which keeps at most a fixed number of hits per value of one metadata field.
// Both take options already checked by check_search_options and never fail. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/search_request.h"

namespace quelm {

// Candidates to retrieve for MMR: max(top_k, min(fetch_k or 5 * top_k, kMmrCandidateLimit)).
uint64_t mmr_pool_size(uint64_t top_k, const SearchMmr& mmr);

// Picks at most top_k candidates (consumed, best first) one by one, each the first remaining
// candidate of greatest
//   lambda * relevance - (1 - lambda) * similarity,
// where relevance is the score scaled to [0, 1] over the candidates' non-NaN scores (1 when
// they are all equal) and similarity the greatest cosine of the candidate's record vector to
// a picked one, never below 0 (0 without vectors, for vectors of different lengths, or
// norms below 2^-23; NaN cosines are ignored). A NaN value is never chosen over another.
// lambda is clamped to [0, 1] (NaN counts as 0). Scores are unchanged; pick order is the
// new ranking.
//
// Equal to recomputing every cosine at every pick, as the rule reads, but each pair is
// computed once: a candidate keeps its greatest similarity so far and meets only the newest
// pick, and each vector's norm is computed once.
std::vector<MemorySearchHit> mmr_select(std::vector<MemorySearchHit> candidates, float lambda, uint64_t top_k);

// The group of a record: the debug text of its metadata value for the field (Value::debug,
// so Int(1), Float(1.0) and String("1") are three groups), or the empty text without it.
std::string group_key(const MemoryRecord& record, std::string_view field);

// Keeps, in input order, hits (consumed) whose group has fewer than group_size kept hits,
// stopping once top_k are kept.
std::vector<MemorySearchHit> group_hits(std::vector<MemorySearchHit> hits, std::string_view field,
                                        uint64_t group_size, uint64_t top_k);

}  // namespace quelm

// MemorySearchRequest: one search request as the search pipeline takes it, with the checks
// of its options that run before any leg; MemorySearchHit: one hit as the pipeline returns
// it, with its optional explanation; FusionKey: the identity of a record in search.
// Plain values; copies are deep and independent (a multi-namespace search runs one copy of
// the request per namespace).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// MMR picks from at most this many candidates; a request with mmr may ask for at most this
// many hits.
inline constexpr uint64_t kMmrCandidateLimit = 16384;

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
// pipeline, not here. A request with mmr and a top_k above kMmrCandidateLimit is refused
// after the mmr checks and before the cursor checks: MMR could not fill such a page.
Status check_search_options(const MemorySearchRequest& request);

// The legs a request runs, as its profile mode allows: its text query trimmed (none when
// blank), a dense leg for a non-empty query vector and a sparse leg for a non-empty sparse one.
struct RequestLegs {
  std::optional<std::string> text;
  bool dense = false;
  bool sparse = false;
};
RequestLegs request_legs(const MemorySearchRequest& request);

// One query term's share of a hit's BM25 relevance.
struct Bm25TermContribution {
  std::string token;
  uint32_t tf = 0;  // occurrences in the record
  uint64_t df = 0;  // records of the namespace holding the term
  uint32_t doc_len = 0;
  float contribution = 0.0f;

  friend bool operator==(const Bm25TermContribution&, const Bm25TermContribution&) = default;
};

// Why a hit is where it is: positions in the legs, term contributions, matches, a snippet.
struct SearchExplanationHit {
  std::string identity;  // the record identity: namespace, one 0x00 byte, key
  float score = 0.0f;
  std::optional<std::string> snippet;  // unhighlighted
  std::vector<std::string> matched_tokens;
  std::vector<std::string> matched_phrases;  // each phrase's words joined by single blanks
  std::vector<Bm25TermContribution> bm25_terms;
  std::optional<uint64_t> rrf_text_rank;  // 1-based position in the lexical leg
  std::optional<uint64_t> rrf_vector_rank;  // 1-based position in the dense leg

  friend bool operator==(const SearchExplanationHit&, const SearchExplanationHit&) = default;
};

struct MemorySearchHit {
  MemoryRecord record;
  std::optional<SearchExplanationHit> explanation;
  float score = 0.0f;  // higher is better; each leg and fusion have their own scale

  friend bool operator==(const MemorySearchHit&, const MemorySearchHit&) = default;
};

// One hit of a direct vector-index search: a stored node and its distance from the query under
// the index's metric, smaller nearer (1 - cosine similarity under cosine, the Euclidean
// distance under Euclidean, the negated dot product under the sparse dot product).
struct SearchHit {
  u128 node_id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The identity of a record in search: (namespace, key), ordered namespace first, each
// byte-wise with a proper prefix first. The same key in two namespaces names two records.
struct FusionKeyView {
  std::string_view namespace_;
  std::string_view key;

  friend auto operator<=>(const FusionKeyView&, const FusionKeyView&) = default;
  friend bool operator==(const FusionKeyView&, const FusionKeyView&) = default;
};

// The owning form, for ordered maps (use std::less<> to look up by FusionKeyView).
struct FusionKey {
  std::string namespace_;
  std::string key;

  FusionKeyView view() const { return {namespace_, key}; }
  friend auto operator<=>(const FusionKey& a, const FusionKey& b) { return a.view() <=> b.view(); }
  friend bool operator==(const FusionKey&, const FusionKey&) = default;
  friend auto operator<=>(const FusionKey& a, const FusionKeyView& b) { return a.view() <=> b; }
  friend bool operator==(const FusionKey& a, const FusionKeyView& b) { return a.view() == b; }
};

inline FusionKeyView fusion_key_of(const MemoryRecord& r) { return {r.namespace_, r.key}; }
inline FusionKey owned_fusion_key(const MemoryRecord& r) { return {r.namespace_, r.key}; }

// The text form of a record's identity: the namespace, one 0x00 byte, the key.
std::string record_identity(const MemoryRecord& r);

}  // namespace quelm

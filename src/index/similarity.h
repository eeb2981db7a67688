// Scoring: how close a stored vector is to a float query under a metric. Scores are
// similarities: higher is closer (cosine similarity, negated squared Euclidean distance, 0 under
// the sparse dot product on these dense paths). Never fails. Pure; thread-safe.
//
// `score_vector` is the one scoring unit of the index: graph search (from memory and from the
// vector store), selection and pruning at insertion and the flat scan all score through it, so
// a pair scores the same by every route. Under cosine it uses the cached inverse norms of both
// sides (one dot product); everything else goes through `calculate_similarity`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/vector.h"

namespace quelm {

struct TurboQuery {
  std::span<const uint8_t> bytes;
  float factor = 0.0f;
};

// A query prepared for scoring: its floats, its norm N and, under cosine, its inverse norm I.
struct QueryPrep {
  std::span<const float> q;
  std::optional<float> norm;      // cosine and Euclidean
  std::optional<float> inv_norm;  // cosine, when N > 2^-23
  DistanceMetric metric = DistanceMetric::Cosine;

  // N from the query's own floats.
  static QueryPrep for_metric(std::span<const float> q, DistanceMetric metric);
  // A stored node as the query (selection and pruning): N and I from its cached inverse norm,
  // none when that is not above 2^-23.
  static QueryPrep from_cached(std::span<const float> q, float inv_norm, DistanceMetric metric);
};

// The score of a float view `v` whose cached inverse norm is `inv_norm` (0 when not cached);
// `mapped` says the view lies on mapped bytes.
float score_view(const QueryPrep& p, std::span<const float> v, float inv_norm, bool mapped);
// The score of a stored vector in any form.
float score_vector(const QueryPrep& p, const VectorRepresentations& v, float inv_norm);

float calculate_similarity(std::span<const float> query, std::optional<float> query_norm,
                           std::optional<std::span<const uint64_t>> query_binary,
                           std::optional<TurboQuery> query_turbo, const VectorRepresentations& stored,
                           DistanceMetric metric);


}  // namespace quelm

// calculate_similarity: the score of one stored vector, in any encoding, against a float query
// under a metric. Scores are similarities: higher is closer (cosine similarity, negated squared
// Euclidean distance, 0 under the sparse dot product on these dense paths). Never fails.
// Pure; thread-safe.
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

float calculate_similarity(std::span<const float> query, std::optional<float> query_norm,
                           std::optional<std::span<const uint64_t>> query_binary,
                           std::optional<TurboQuery> query_turbo, const VectorRepresentations& stored,
                           DistanceMetric metric);

// Cosine of the query against a float view (the two steps shared with graph search's store path).
float cosine_against_view(std::span<const float> query, std::optional<float> query_norm, std::span<const float> v,
                          bool view_is_mapped);

}  // namespace quelm

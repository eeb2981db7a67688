// Scoring: how close a stored vector is to a float query under a metric. Scores are
// similarities: higher is closer (cosine similarity, negated squared Euclidean distance, 0 under
// the sparse dot product on these dense paths). Never fails. Pure; thread-safe.
//
// `score_vector` is the one scoring unit of the index: graph search (from memory and from the
// vector store), selection and pruning at insertion and the flat scan all score through it, so
// a pair scores the same by every route. Under cosine it uses the cached inverse norms of both
// sides (one dot product); everything else goes through `calculate_similarity`.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "index/kernels.h"
#include "model/vector.h"

namespace quelm {

struct TurboQuery {
  std::span<const uint8_t> bytes;
  float factor = 0.0f;
};

// The zero-norm rule, with EPS = 2^-23. A vector whose norm is below EPS (an empty one
// included) has no direction: a cosine against it is undefined, so cosine refuses it as a
// query or as a new node, and scores against it are 0. Only a norm above EPS keeps an inverse
// (the cached and prepared inverse norms). A norm of exactly EPS thus passes the first test
// and keeps no inverse; a not-a-number norm passes the first test and keeps no inverse.
inline bool zero_norm(float norm) { return norm < kEps; }
inline std::optional<float> inverse_norm(float norm) {
  return norm > kEps ? std::optional<float>(1.0f / norm) : std::nullopt;
}
// The norm of v as every norm of the index is computed: the square root of the squared norm
// that the dot-and-norm kernel gives for v with itself (0 for an empty v).
inline float vector_norm(std::span<const float> v) { return std::sqrt(kernels().f32_dot_and_norm_b_sq(v, v).norm_b_sq); }

// A query prepared for scoring: its floats, its norm N and, under cosine, its inverse norm I.
struct QueryPrep {
  std::span<const float> q;
  std::optional<float> norm;      // cosine and Euclidean
  std::optional<float> inv_norm;  // cosine, when N > 2^-23
  DistanceMetric metric = DistanceMetric::Cosine;
  // The kernels chosen for this processor, looked up once per query rather than per score.
  const KernelTable* kt = &kernels();

  // N from the query's own floats.
  static QueryPrep for_metric(std::span<const float> q, DistanceMetric metric);
  // A stored node as the query (selection and pruning): N and I from its cached inverse norm,
  // none when that is not above 2^-23.
  static QueryPrep from_cached(std::span<const float> q, float inv_norm, DistanceMetric metric);
};

// The cosine of the query against a float view without a cached norm on the stored side (the
// query's norm when known, else computed); `mapped` says the view lies on mapped bytes.
float cosine_against_view(std::span<const float> q, std::optional<float> query_norm, std::span<const float> v,
                          bool mapped);

// The score of a float view `v` whose cached inverse norm is `inv_norm` (0 when not cached);
// `mapped` says the view lies on mapped bytes. Inline: a graph search scores every node it
// reaches through here.
inline float score_view(const QueryPrep& p, std::span<const float> v, float inv_norm, bool mapped) {
  switch (p.metric) {
    case DistanceMetric::SparseDot:
      return 0.0f;
    case DistanceMetric::Euclidean:
      return -p.kt->euclidean_distance_sq(p.q, v);
    case DistanceMetric::Cosine:
      if (p.inv_norm && inv_norm > kEps) {
        if (p.q.empty() || *p.inv_norm < kEps || p.q.size() != v.size()) return 0.0f;
        return p.kt->f32_dot_product(p.q, v) * *p.inv_norm * inv_norm;
      }
      return cosine_against_view(p.q, p.norm, v, mapped);
  }
  return 0.0f;
}
// The score of a stored vector in any form.
float score_vector(const QueryPrep& p, const VectorRepresentations& v, float inv_norm);

float calculate_similarity(std::span<const float> query, std::optional<float> query_norm,
                           std::optional<std::span<const uint64_t>> query_binary,
                           std::optional<TurboQuery> query_turbo, const VectorRepresentations& stored,
                           DistanceMetric metric);

// The cosine similarity of two stored vectors, or nothing:
//  - two scaled 8-bit vectors: the integer dot product of their codes over the shorter length
//    (summed in 64 bits, so that long vectors do not overflow), times (scale_a / 127) times
//    (scale_b / 127); not normalised, always present;
//  - two float vectors (in memory, or mapped with a usable range) of one non-zero length:
//    dot / (|a| |b|), nothing when |a| |b| is a zero norm;
//  - any other pair (one 8-bit side included): nothing.
std::optional<float> cosine_similarity(const VectorRepresentations& a, const VectorRepresentations& b);


}  // namespace quelm

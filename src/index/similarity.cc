/*
 * Turns a query and a stored vector into one similarity, with a routine for each stored form. A
 * query is prepared first, which fixes its norms once; score_vector then sends float vectors to
 * score_view and hands other forms to calculate_similarity, which picks the routine. A missing
 * query form scores 0 rather than failing, while cosine_similarity, which compares two stored
 * vectors, returns an empty result for a pair it cannot compare.
 */
#include "index/similarity.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "index/hnsw_node.h"
#include "index/kernels.h"

namespace quelm {
namespace {

// Divides the differing bits of the shared words by the query's bit count: 2 query words with 32
// differing bits give 1 - 32 / 128 = 0.75.
float binary_score(std::optional<std::span<const uint64_t>> query, const vec::Binary& s) {
  if (!query) return 0.0f;
  // A query form without words has no meaningful Hamming fraction; it scores 0.
  if (query->empty()) return 0.0f;
  size_t n = std::min(query->size(), s.words.size());
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) h += std::popcount((*query)[i] ^ s.words[i]);
  return 1.0f - float(h) / float(64 * query->size());
}

// Reads four bits as a signed number from -8 to 7: byte 0x7F has high part 7 and low part 15 - 16
// = -1.
int nibble(uint8_t byte, bool high) {
  int v = high ? (byte >> 4) : (byte & 0xF);
  return v >= 8 ? v - 16 : v;
}

float turbo_score(std::optional<TurboQuery> query, const vec::Turbo& s) {
  if (!query) return 0.0f;
  size_t n = std::min(query->bytes.size(), s.codes.size());
  int64_t t = 0;
  // Each byte holds two components: query byte 0x21 against stored 0x3F adds 1 × -1 + 2 × 3 = 5.
  for (size_t i = 0; i < n; ++i)
    t += nibble(query->bytes[i], false) * nibble(s.codes[i], false) +
         nibble(query->bytes[i], true) * nibble(s.codes[i], true);
  return query->factor * float(t) / 49.0f;
}

float sq8_score(std::span<const float> q, const vec::Sq8& s, DistanceMetric metric) {
  if (metric == DistanceMetric::SparseDot) return 0.0f;
  // A code times step is the component's value: scale 2.54 gives step 0.02, so code 50 means 1.
  const float step = s.scale / 127.0f;
  const size_t k = std::min(q.size(), s.data.size());
  if (metric == DistanceMetric::Euclidean) {
    float sum = 0.0f;
    for (size_t i = 0; i < k; ++i) {
      float d = q[i] - float(s.data[i]) * step;
      sum += d * d;
    }
    return -sum;
  }
  float dot = 0.0f, qq = 0.0f, dd = 0.0f;
  for (size_t i = 0; i < k; ++i) {
    float d = float(s.data[i]) * step;
    dot += q[i] * d;
    qq += q[i] * q[i];
    dd += d * d;
  }
  // Both are squared norms over the k shared components. The test also covers k = 0, where the
  // division would be 0 / 0.
  if (qq <= kEps || dd <= kEps) return 0.0f;
  return dot / (std::sqrt(dd) * std::sqrt(qq));
}

}  // namespace

float cosine_against_view(std::span<const float> q, std::optional<float> query_norm, std::span<const float> v,
                          bool mapped) {
  const KernelTable& k = kernels();
  float x;
  if (query_norm) {
    if (q.empty() && !mapped) return 0.0f;
    // Used as given: q may be a cut of a longer query whose whole norm this is, as in the
    // quantised scan.
    x = *query_norm;
    if (zero_norm(x)) return 0.0f;
    if (q.size() != v.size()) return 0.0f;
  } else {
    if (q.size() != v.size() || q.empty()) return 0.0f;
    x = vector_norm(q);
    if (zero_norm(x)) return 0.0f;
  }
  DotNorm dn = k.f32_dot_and_norm_b_sq(q, v);
  float nb = std::sqrt(dn.norm_b_sq);
  if (zero_norm(nb)) return 0.0f;
  return dn.dot / (x * nb);
}

QueryPrep QueryPrep::for_metric(std::span<const float> q, DistanceMetric metric) {
  QueryPrep p;
  p.q = q;
  p.metric = metric;
  if (metric == DistanceMetric::SparseDot) return p;
  p.norm = vector_norm(q);
  // Stays unset for a norm of 2^-23 or less; score_view then takes the cosine_against_view path.
  if (metric == DistanceMetric::Cosine) p.inv_norm = inverse_norm(*p.norm);
  return p;
}

QueryPrep QueryPrep::from_cached(std::span<const float> q, float inv_norm, DistanceMetric metric) {
  QueryPrep p;
  p.q = q;
  p.metric = metric;
  // The negated test also catches a not-a-number inverse. The norm then stays unset, and cosine
  // scoring computes it from the floats.
  if (metric == DistanceMetric::SparseDot || !(inv_norm > kEps)) return p;
  p.norm = 1.0f / inv_norm;
  if (metric == DistanceMetric::Cosine) p.inv_norm = inv_norm;
  return p;
}

float score_vector(const QueryPrep& p, const VectorRepresentations& v, float inv_norm) {
  if (p.metric == DistanceMetric::SparseDot) return 0.0f;
  if (const auto* f = v.get_if<vec::Full>()) return score_view(p, f->values, inv_norm, false);
  if (v.kind() == VectorRepresentations::kMmapFull) {
    auto view = v.as_f32_slice();
    return view ? score_view(p, *view, inv_norm, true) : 0.0f;
  }
  // No binary or turbo query is passed on, so stored vectors of those two forms score 0 by this
  // route.
  return calculate_similarity(p.q, p.norm, std::nullopt, std::nullopt, v, p.metric);
}

float calculate_similarity(std::span<const float> query, std::optional<float> query_norm,
                           std::optional<std::span<const uint64_t>> query_binary,
                           std::optional<TurboQuery> query_turbo, const VectorRepresentations& stored,
                           DistanceMetric metric) {
  switch (stored.kind()) {
    case VectorRepresentations::kBinary:
      return binary_score(query_binary, *stored.get_if<vec::Binary>());
    case VectorRepresentations::kTurbo:
      return turbo_score(query_turbo, *stored.get_if<vec::Turbo>());
    case VectorRepresentations::kSq8:
      return sq8_score(query, *stored.get_if<vec::Sq8>(), metric);
    case VectorRepresentations::kFull:
    case VectorRepresentations::kMmapFull: {
      auto v = stored.as_f32_slice();
      if (!v) return 0.0f;
      if (metric == DistanceMetric::SparseDot) return 0.0f;
      // Negated so that higher is closer: a squared distance of 9 scores -9, below the -4 of a
      // nearer vector.
      if (metric == DistanceMetric::Euclidean) return -kernels().euclidean_distance_sq(query, *v);
      return cosine_against_view(query, query_norm, *v, stored.kind() == VectorRepresentations::kMmapFull);
    }
    case VectorRepresentations::kNone:
      return 0.0f;
  }
  return 0.0f;
}

std::optional<float> cosine_similarity(const VectorRepresentations& a, const VectorRepresentations& b) {
  const auto* qa = a.get_if<vec::Sq8>();
  const auto* qb = b.get_if<vec::Sq8>();
  if (qa && qb) {
    int64_t dot = 0;
    for (size_t i = 0, n = std::min(qa->data.size(), qb->data.size()); i < n; ++i)
      dot += int32_t(qa->data[i]) * int32_t(qb->data[i]);
    return float(dot) * (qa->scale / 127.0f) * (qb->scale / 127.0f);
  }
  const auto va = a.as_f32_slice(), vb = b.as_f32_slice();
  if (!va || !vb || va->size() != vb->size() || va->empty()) return std::nullopt;
  const DotNorm dn = kernels().f32_dot_and_norm_b_sq(*va, *vb);
  const float norm = vector_norm(*va) * std::sqrt(dn.norm_b_sq);
  // Tests the product, not each norm: two norms of 2^-12 multiply to 2^-24 and give nothing.
  if (zero_norm(norm)) return std::nullopt;
  return dn.dot / norm;
}

}  // namespace quelm

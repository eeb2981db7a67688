// The clustered test data shared by the index benchmarks, so that every table built from it
// describes the same points.
//
// Cluster centres are standard normal; points scatter around them with the given standard
// deviation per dimension (0.35: well separated clusters; 1.0: overlapping ones).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "index/kernels.h"

namespace quelm::bench {

inline constexpr uint32_t kClusteredSeed = 20261212;

// `clusters` centres of `dim` standard-normal coordinates, one after the other.
inline std::vector<float> cluster_centres(size_t clusters, size_t dim, std::mt19937& gen) {
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = unit(gen);
  return centres;
}

// `n` points, each around a centre picked uniformly from the `clusters` in `centres`.
inline std::vector<float> clustered(size_t n, std::mt19937& gen, const std::vector<float>& centres, size_t clusters,
                                    float spread) {
  const size_t dim = centres.size() / clusters;
  std::normal_distribution<float> noise(0.0f, spread);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[pick(gen) * dim];
    for (size_t d = 0; d < dim; ++d) out[i * dim + d] = c[d] + noise(gen);
  }
  return out;
}

// For each of the `nq` queries in `q`, the indexes of its `k` nearest points of `data` by
// Euclidean distance, nearest first: the truth recall is measured against.
inline std::vector<std::vector<uint64_t>> exact_top_k(const std::vector<float>& data, size_t n,
                                                      const std::vector<float>& q, size_t nq, size_t dim, size_t k,
                                                      unsigned threads) {
  std::vector<std::vector<uint64_t>> truth(nq);
  const auto& kern = quelm::kernels();
  parallel_for(nq, threads, [&](size_t i) {
    std::vector<std::pair<float, uint64_t>> d(n);
    std::span<const float> qs(&q[i * dim], dim);
    for (size_t j = 0; j < n; ++j) d[j] = {kern.euclidean_distance_sq(qs, std::span<const float>(&data[j * dim], dim)), j};
    std::partial_sort(d.begin(), d.begin() + ptrdiff_t(k), d.end());
    for (size_t r = 0; r < k; ++r) truth[i].push_back(d[r].second);
  });
  return truth;
}

}  // namespace quelm::bench

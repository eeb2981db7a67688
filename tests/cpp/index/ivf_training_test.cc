// The IVF training pinned to the bit: centroids, list membership and list order of builds on
// seeded data, taken from the plain assignment (every entry against every centroid with the
// exact distance kernel). Any faster assignment must reproduce them, ties and all.
//
// The data is made to tie: a block of 1,500 points with three small integer coordinates holds
// only 27 distinct points, so of the 240 seeds (drawn from all entries) some coincide: every
// copy of such a seed is then exactly as far from two centroids, and the lower-numbered one
// must win (the other, left empty, is re-seeded). Integer points are also equidistant from
// many pairs of integer seeds, exactly in floating point. Beside them: Gaussian clusters, a zero vector (no norm under cosine) and, for
// Euclidean, one vector so large that its squared distances overflow.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/hash.h"
#include "index/ivf_index.h"
#include "index/kernels.h"
#include "index/similarity.h"

namespace quelm::ivf_training_test {
namespace {

constexpr size_t kDim = 37;  // a remainder after the wide blocks of either kernel family

std::vector<IvfEntry> tied_fixture(DistanceMetric metric) {
  std::mt19937 rng(66);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  std::normal_distribution<float> centre(0.0f, 3.0f);
  std::uniform_int_distribution<int> small(-1, 1);
  std::vector<std::vector<float>> centres(16, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::vector<IvfEntry> out;
  auto add = [&](std::vector<float> v) {
    out.push_back({u128(out.size() + 1), FilterBitset{{uint64_t{1} << (out.size() % 3)}}, std::move(v), 0.0f});
  };
  // One cluster far out: its squared norms dwarf its distances, so the block product's error
  // bound cannot tell its centroids apart and the exact kernel must.
  for (float& x : centres[5]) x += 200.0f;
  for (size_t i = 0; i < 3000; ++i) {
    std::vector<float> v = centres[i % centres.size()];
    for (auto& x : v) x += noise(rng);
    add(std::move(v));
  }
  for (size_t i = 0; i < 1500; ++i) {  // 27 distinct points, each about 55 times
    std::vector<float> v(kDim, 0.0f);
    for (size_t d = 0; d < 3; ++d) v[d] = float(small(rng));
    add(std::move(v));
  }
  add(std::vector<float>(kDim, 0.0f));
  if (metric == DistanceMetric::Euclidean) add(std::vector<float>(kDim, 3e18f));
  return out;
}

// How many entries have two trained centroids at exactly their best score (under cosine the
// integer points keep tying to the end; under Euclidean the ties are in the early rounds).
size_t exact_ties(const std::vector<IvfEntry>& entries, const IvfIndex& ivf) {
  size_t ties = 0;
  for (const IvfEntry& e : entries) {
    const QueryPrep p = QueryPrep::for_metric(e.vector, ivf.metric());
    float best = -INFINITY;
    int at_best = 0;
    for (const auto& c : ivf.centroids()) {
      const float s = score_view(p, c, 0.0f, false);
      if (s > best) {
        best = s;
        at_best = 1;
      } else if (s == best) {
        ++at_best;
      }
    }
    ties += at_best > 1;
  }
  return ties;
}

struct Golden {
  DistanceMetric metric;
  unsigned lanes;  // the kernel family: their sums round differently, which can move a tie
  uint64_t bytes;  // digest of the stored form: centroids, then each list's entries in order
};

// 4,502 entries and 240 lists: above the size where the assignment runs on the pool.
TEST(IvfTraining, CentroidsAndListsArePinned) {
  const Golden golden[] = {
      {DistanceMetric::Euclidean, 16, 0x0f76d2b7cf8d87fa},
      {DistanceMetric::Cosine, 16, 0x0d23e3dbd548de6b},
      {DistanceMetric::Euclidean, 8, 0x0f76d2b7cf8d87fa},
      {DistanceMetric::Cosine, 8, 0x31f08e49c4b34f83},
  };
  for (const Golden& g : golden) {
    if (g.lanes != kernels().lanes) continue;
    const std::vector<IvfEntry> entries = tied_fixture(g.metric);
    for (int threads : {1, 3}) {
      tbb::task_arena arena(threads);
      const IvfIndex ivf = arena.execute([&] { return IvfIndex::build(entries, {240, 10, g.metric}); });
      EXPECT_EQ(hash64(ivf.serialize_to_bytes()), g.bytes)
          << distance_metric_name(g.metric) << " on " << threads << " threads";
      if (threads == 1 && g.metric == DistanceMetric::Cosine) {
        EXPECT_GT(exact_ties(entries, ivf), 0u) << "the fixture no longer ties";
      }
    }
  }
}

}  // namespace
}  // namespace quelm::ivf_training_test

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
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "index/chacha.h"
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

// The training in its plainest form: every entry scored against every centroid, one entry at a
// time, sums in one pass. The index must train exactly this.
struct Plain {
  std::vector<std::vector<float>> centroids;
  std::vector<std::vector<u128>> lists;
};

Plain plain_training(const std::vector<IvfEntry>& entries, size_t c_count, DistanceMetric metric) {
  const size_t n = entries.size(), dim = entries[0].vector.size();
  ChaCha12Rng rng(kIndexRngKey);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t i = 1; i < n; ++i) std::swap(order[i], order[uniform_below(rng, i + 1)]);
  std::vector<std::vector<float>> cs(c_count);
  for (size_t j = 0; j < c_count; ++j) cs[j] = entries[order[j]].vector;
  std::vector<uint32_t> assignment(n, 0);
  for (int round = 0; round < IvfIndex::kMaxRounds; ++round) {
    uint64_t changes = 0;
    for (size_t i = 0; i < n; ++i) {
      const float own_inv =
          metric == DistanceMetric::Cosine ? inverse_norm(vector_norm(entries[i].vector)).value_or(0.0f) : 0.0f;
      const QueryPrep p = QueryPrep::from_cached(entries[i].vector, own_inv, metric);
      uint32_t best = 0;
      float best_score = -INFINITY;
      for (size_t c = 0; c < c_count; ++c) {
        const float inv = metric == DistanceMetric::Cosine ? inverse_norm(vector_norm(cs[c])).value_or(0.0f) : 0.0f;
        const float sc = score_view(p, cs[c], inv, false);
        if (sc > best_score) {
          best_score = sc;
          best = uint32_t(c);
        }
      }
      changes += best != assignment[i];
      assignment[i] = best;
    }
    std::vector<std::vector<float>> next(c_count, std::vector<float>(dim, 0.0f));
    std::vector<uint64_t> counts(c_count, 0);
    for (size_t i = 0; i < n; ++i) {
      ++counts[assignment[i]];
      for (size_t d = 0; d < dim; ++d) next[assignment[i]][d] += entries[i].vector[d];
    }
    float max_shift = 0.0f;
    for (size_t j = 0; j < c_count; ++j) {
      if (counts[j] > 0) {
        for (float& x : next[j]) x *= 1.0f / float(counts[j]);
      } else {
        next[j] = entries[uniform_below(rng, n)].vector;
      }
      float shift = 0.0f;
      if (metric == DistanceMetric::Euclidean) {
        shift = std::sqrt(kernels().euclidean_distance_sq(cs[j], next[j]));
      } else {
        for (size_t d = 0; d < dim; ++d) shift += (cs[j][d] - next[j][d]) * (cs[j][d] - next[j][d]);
        shift = std::sqrt(shift);
      }
      if (shift > max_shift) max_shift = shift;
    }
    cs = std::move(next);
    if (changes == 0 && max_shift < IvfIndex::kShiftBound) break;
  }
  Plain out{cs, std::vector<std::vector<u128>>(c_count)};
  for (size_t i = 0; i < n; ++i) out.lists[assignment[i]].push_back(entries[i].id);
  return out;
}

// Shapes around the assignment's blocks: one component; lengths of a whole register and of a
// remainder; one centroid; centroid counts that are not whole panels, and so many that a group
// of them spans several panels; entry counts that leave part of a block of rows; coordinates on
// a coarse grid, so that distances tie exactly; enough components that the sums run on the pool;
// entries that no bound can serve (a not-a-number, an infinity, a zero vector).
// Built in an arena of three threads.
TEST(IvfTraining, TrainsWhatThePlainAssignmentTrains) {
  struct Shape {
    size_t dim, n, lists;
    DistanceMetric metric;
    float grid;           // 0: no rounding
    bool poison = false;  // entries with a not-a-number, an infinite and a zero component set
  };
  const Shape shapes[] = {
      {1, 401, 30, DistanceMetric::Euclidean, 0.0f},   {16, 3001, 600, DistanceMetric::Euclidean, 0.0f},
      {16, 3001, 600, DistanceMetric::Euclidean, 0.5f}, {8, 500, 1, DistanceMetric::Euclidean, 0.0f},
      {37, 1203, 97, DistanceMetric::Euclidean, 0.25f}, {130, 707, 50, DistanceMetric::Cosine, 0.0f},
      {7, 1500, 70, DistanceMetric::Cosine, 1.0f},
      {130, 8100, 40, DistanceMetric::Euclidean, 0.0f},  // sums on the pool
      {16, 1200, 40, DistanceMetric::Euclidean, 0.0f, true}, {16, 1200, 40, DistanceMetric::Cosine, 0.0f, true},
  };
  for (const Shape& sh : shapes) {
    std::mt19937 rng(uint32_t(sh.dim * 1000 + sh.lists));
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(sh.lists / 3 + 1, std::vector<float>(sh.dim));
    for (auto& c : centres)
      for (auto& x : c) x = 4.0f * g(rng);
    std::vector<IvfEntry> entries(sh.n);
    for (size_t i = 0; i < sh.n; ++i) {
      entries[i].id = i + 1;
      entries[i].vector = centres[i % centres.size()];
      for (auto& x : entries[i].vector) {
        x += g(rng);
        if (sh.grid > 0.0f) x = sh.grid * std::round(x / sh.grid);
      }
    }
    if (sh.poison) {
      entries[7].vector[3] = NAN;
      entries[500].vector[0] = INFINITY;
      entries[900].vector.assign(sh.dim, 0.0f);
    }
    const Plain want = plain_training(entries, sh.lists, sh.metric);
    tbb::task_arena arena(3);
    const IvfIndex got = arena.execute([&] { return IvfIndex::build(entries, {sh.lists, 10, sh.metric}); });
    const std::string shape = std::string(distance_metric_name(sh.metric)) + " dim " + std::to_string(sh.dim) +
                              " lists " + std::to_string(sh.lists) + " grid " + std::to_string(sh.grid) +
                              (sh.poison ? " poisoned" : "");
    // By their bits: a not-a-number centroid equals its like.
    ASSERT_EQ(got.centroids().size(), want.centroids.size()) << shape;
    for (size_t c = 0; c < want.centroids.size(); ++c) {
      const auto& a = got.centroids()[c];
      const auto& b = want.centroids[c];
      EXPECT_TRUE(a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0)
          << shape << " centroid " << c;
    }
    const auto lists = got.lists();
    ASSERT_EQ(lists.size(), want.lists.size()) << shape;
    for (size_t l = 0; l < lists.size(); ++l) {
      std::vector<u128> ids;
      for (const IvfEntry& e : lists[l]) ids.push_back(e.id);
      EXPECT_EQ(ids, want.lists[l]) << shape << " list " << l;
    }
  }
}

}  // namespace
}  // namespace quelm::ivf_training_test

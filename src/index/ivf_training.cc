#include "index/ivf_training.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "index/block_product.h"
#include "index/chacha.h"
#include "index/kernels.h"

namespace quelm {
namespace {

// Work below this many entry-centroid pairs (or entry components) runs on the calling thread.
constexpr uint64_t kParallelWork = uint64_t{1} << 20;
// Larger norms are left to the exact kernels: squared distances of vectors up to this norm stay
// far from overflow, so every bound below is finite.
constexpr double kMaxBoundedNorm = 1e18;

// Runs body(range) over [0, n), on the TBB pool when `work` is large. Isolated: the build runs
// under the IVF slot's lock, and a thread waiting here must not pick up unrelated tasks that
// could want that lock.
template <class Body>
void for_ranges(size_t n, size_t grain, uint64_t work, const Body& body) {
  const tbb::blocked_range<size_t> all(0, n, grain);
  if (work < kParallelWork) {
    body(all);
  } else {
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(all, body); });
  }
}

// The index of the best of `scores`: a centroid wins only with a strictly greater score, so
// ties keep the lower centroid and a not-a-number score never wins.
uint32_t best_of(const float* scores, size_t n) {
  uint32_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < n; ++c)
    if (scores[c] > best_score) {
      best_score = scores[c];
      best = uint32_t(c);
    }
  return best;
}

// |v| in double, or infinity when a component is not finite.
double norm_of(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += double(x) * double(x);
  return std::isfinite(s) ? std::sqrt(s) : std::numeric_limits<double>::infinity();
}

// Rounding of a sum of n float products (or squared differences), as a fraction of the sum of
// their magnitudes, doubled: a bound on the gap between two computations of it in any order,
// fused or not, with room to spare.
double rounding_bound(size_t n) {
  const double u = std::ldexp(1.0, -24), k = double(n + 8);
  return 4.0 * k * u / (1.0 - k * u);
}
// What underflow can lose from such a sum, twice over.
double underflow_bound(size_t n) { return double(n + 2) * std::ldexp(1.0, -146); }

// The least of v[0, n): eight running minima, so that the comparisons do not wait on each other.
double min_of(const double* v, size_t n) {
  constexpr size_t kLanes = 8;
  double m[kLanes];
  std::fill_n(m, kLanes, std::numeric_limits<double>::infinity());
  size_t c = 0;
  for (; c + kLanes <= n; c += kLanes)
    for (size_t j = 0; j < kLanes; ++j) m[j] = std::min(m[j], v[c + j]);
  for (; c < n; ++c) m[0] = std::min(m[0], v[c]);
  return *std::min_element(m, m + kLanes);
}

// The centroids of one round in the forms the assignment reads.
struct CentroidSet {
  CentroidSet(const std::vector<std::vector<float>>& cs, DistanceMetric metric, bool blocked);

  IvfRows rows;  // for the exact kernels (with the inverse norms under cosine)
  ColumnPanels panels;
  std::vector<double> norm, sq_norm;  // |c| and |c|^2
  // Cosine: the largest |c| times the stored inverse norm (about 1), over the centroids whose
  // inverse norm is usable.
  double norm_scale = 0.0;
  double max_inv_norm = 0.0;  // cosine: the largest usable inverse norm
  // Every centroid finite and of a bounded norm: the block product and the bounds may decide.
  bool bounded = false;
};

CentroidSet::CentroidSet(const std::vector<std::vector<float>>& cs, DistanceMetric metric, bool blocked)
    : rows(ivf_rows_of(cs, metric)) {
  if (!blocked) return;
  bounded = true;
  norm.resize(cs.size());
  sq_norm.resize(cs.size());
  for (size_t c = 0; c < cs.size(); ++c) {
    const double n = norm_of(cs[c]);
    norm[c] = n;
    bounded = bounded && n <= kMaxBoundedNorm;
    sq_norm[c] = n * n;
    if (metric == DistanceMetric::Cosine && rows.inv_norms[c] > kEps) {
      norm_scale = std::max(norm_scale, n * double(rows.inv_norms[c]));
      max_inv_norm = std::max(max_inv_norm, double(rows.inv_norms[c]));
    }
  }
  if (bounded) panels = ColumnPanels(cs, rows.dim);
}

// The assignment step, kept across rounds for the bounds it carries.
class Assigner {
 public:
  Assigner(const IvfRows& entries, DistanceMetric metric);
  // Assigns every entry to its best centroid of `cs`; returns how many assignments changed.
  uint64_t assign(const std::vector<std::vector<float>>& cs, std::vector<uint32_t>& assignment);

 private:
  struct Scratch {
    std::vector<size_t> pending;
    std::vector<float> block, products, scores;
    std::vector<double> approx, low, high;
  };
  // The bounds moved by the centroids' shifts since the previous round.
  void shift_bounds(const std::vector<std::vector<float>>& cs, const std::vector<uint32_t>& assignment);
  // True when the bounds show that entry i keeps centroid a (tightening the upper one first).
  bool keeps(size_t i, uint32_t a, const CentroidSet& set);
  // Scores the pending entries of a range by the block product, then exactly where it must.
  uint32_t decide_euclidean(size_t i, const float* products, const CentroidSet& set, Scratch& s);
  uint32_t decide_cosine(size_t i, const float* products, const CentroidSet& set, Scratch& s);
  uint32_t decide_exact(size_t i, const CentroidSet& set, Scratch& s) const;
  void run_pending(Scratch& s, const CentroidSet& set, std::vector<uint32_t>& assignment, uint64_t& changed);

  const IvfRows& entries_;
  const DistanceMetric metric_;
  const KernelTable& kt_ = kernels();
  const double gamma_;      // rounding_bound(dim)
  const double underflow_;  // underflow_bound(dim)
  // Entries of one length, under a metric the block product serves.
  bool blocked_ = false;
  // Per entry: |x|, and whether the block product and the bounds may decide for it.
  std::vector<double> norm_;
  std::vector<uint8_t> bounded_;
  // Euclidean, per entry: an upper bound on the true distance to its centroid and a lower bound
  // on the true distance to every other one, for the centroids of the previous round.
  std::vector<double> upper_, lower_;
  bool bounds_valid_ = false;
  std::vector<std::vector<float>> previous_;
};

Assigner::Assigner(const IvfRows& entries, DistanceMetric metric)
    : entries_(entries),
      metric_(metric),
      gamma_(rounding_bound(entries.dim == IvfRows::kMixed ? 0 : entries.dim)),
      underflow_(underflow_bound(entries.dim == IvfRows::kMixed ? 0 : entries.dim)) {
  blocked_ = entries.dim != IvfRows::kMixed && entries.dim > 0 &&
             (metric == DistanceMetric::Euclidean || metric == DistanceMetric::Cosine);
  if (!blocked_) return;
  norm_.resize(entries.size());
  bounded_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    norm_[i] = norm_of(entries.row(i));
    bounded_[i] = norm_[i] <= kMaxBoundedNorm && (metric == DistanceMetric::Euclidean || entries.inv_norms[i] > kEps);
  }
  if (metric == DistanceMetric::Euclidean) {
    upper_.resize(entries.size());
    lower_.resize(entries.size());
  }
}

void Assigner::shift_bounds(const std::vector<std::vector<float>>& cs, const std::vector<uint32_t>& assignment) {
  std::vector<double> shift(cs.size());
  double top = 0.0, second = 0.0;
  size_t top_at = 0;
  for (size_t c = 0; c < cs.size(); ++c) {
    double s = 0.0;
    for (size_t d = 0; d < cs[c].size(); ++d) {
      const double diff = double(cs[c][d]) - double(previous_[c][d]);
      s += diff * diff;
    }
    // Rounded up past the double arithmetic's own error.
    shift[c] = std::sqrt(s) * (1.0 + 1e-12);
    if (shift[c] > top) {
      second = top;
      top = shift[c];
      top_at = c;
    } else if (shift[c] > second) {
      second = shift[c];
    }
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint32_t a = assignment[i];
    upper_[i] += shift[a];
    lower_[i] -= a == top_at ? second : top;
  }
}

bool Assigner::keeps(size_t i, uint32_t a, const CentroidSet& set) {
  // The exact kernel's square of the upper bound's distance, rounded its worst way, must stay
  // below that of the lower bound's: then every other centroid scores strictly worse.
  const double lo = lower_[i];
  if (!(lo > 0.0)) return false;
  const double floor_sq = lo * lo * (1.0 - gamma_) - underflow_;
  auto below = [&](double up) { return up * up * (1.0 + gamma_) + underflow_ < floor_sq; };
  if (below(upper_[i])) return true;
  const double exact = kt_.euclidean_distance_sq(entries_.row(i), set.rows.row(a));
  upper_[i] = std::sqrt(double(exact) * (1.0 + gamma_) + underflow_);
  return below(upper_[i]);
}

uint32_t Assigner::decide_euclidean(size_t i, const float* products, const CentroidSet& set, Scratch& s) {
  const double xn = norm_[i], xx = xn * xn;
  const size_t n = set.sq_norm.size();
  // The true squared distance lies in [low, high]: the approximate |x|^2 - 2 x.c + |c|^2, give
  // or take the error of the product and of the exact kernel, both within gamma / 2
  // (|x| + |c|)^2 of the true distance.
  s.low.resize(n);
  s.high.resize(n);
  double* low = s.low.data();
  double* high = s.high.data();
  const double* sq = set.sq_norm.data();
  const double* norm = set.norm.data();
  for (size_t c = 0; c < n; ++c) {
    const double a = xx - 2.0 * double(products[c]) + sq[c];
    const double e = gamma_ * (xx + 2.0 * xn * norm[c] + sq[c]) + underflow_;
    low[c] = a - e;
    high[c] = a + e;
  }
  // A centroid whose low end lies above some centroid's high end scores strictly worse under
  // the exact kernel: only the rest are scored again, exactly, in centroid order.
  const double cut = min_of(high, n);
  uint32_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  const auto x = entries_.row(i);
  for (size_t c = 0; c < n; ++c) {
    if (low[c] > cut) continue;
    const float d = kt_.euclidean_distance_sq(x, set.rows.row(c));
    if (d < best_d) {
      best_d = d;
      best = uint32_t(c);
    }
  }
  low[best] = std::numeric_limits<double>::infinity();
  upper_[i] = std::sqrt(double(best_d) * (1.0 + gamma_) + underflow_);
  lower_[i] = std::sqrt(std::max(0.0, min_of(low, n)));
  return best;
}

uint32_t Assigner::decide_cosine(size_t i, const float* products, const CentroidSet& set, Scratch& s) {
  const size_t n = set.sq_norm.size();
  const float qi = entries_.inv_norms[i];
  const float* ri = set.rows.inv_norms.data();
  // Approximate scores, x.c times both inverse norms.
  std::vector<double>& approx = s.approx;
  approx.resize(n);
  double top = -std::numeric_limits<double>::infinity();
  for (size_t c = 0; c < n; ++c) {
    if (!(ri[c] > kEps)) continue;
    approx[c] = double(products[c]) * double(qi) * double(ri[c]);
    top = std::max(top, approx[c]);
  }
  // Both dot products are within gamma / 2 |x| |c| of the true one, and the exact score rounds
  // twice more, by a few 2^-24 of its size: all times the inverse norms, so about gamma.
  const double scale = norm_[i] * double(qi) * set.norm_scale;
  const double err = gamma_ * std::max(1.0, scale) + underflow_ * double(qi) * set.max_inv_norm;
  // Usable centroids more than twice the error below the best score lose under the exact
  // scores too; the others, and every centroid without a usable norm, are scored exactly.
  const double cut = top - 2.0 * err;
  const QueryPrep p = QueryPrep::from_cached(entries_.row(i), qi, metric_);
  uint32_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  const auto x = entries_.row(i);
  for (size_t c = 0; c < n; ++c) {
    float score;
    if (ri[c] > kEps) {
      if (approx[c] < cut) continue;
      score = kt_.f32_dot_product(x, set.rows.row(c)) * qi * ri[c];
    } else {
      score = score_view(p, set.rows.row(c), ri[c], false);
    }
    if (score > best_score) {
      best_score = score;
      best = uint32_t(c);
    }
  }
  return best;
}

uint32_t Assigner::decide_exact(size_t i, const CentroidSet& set, Scratch& s) const {
  const size_t n = set.rows.size();
  s.scores.resize(n);
  const QueryPrep p = QueryPrep::from_cached(entries_.row(i), entries_.inv_norms[i], metric_);
  score_ivf_rows(p, set.rows, 0, n, s.scores.data());
  return best_of(s.scores.data(), n);
}

void Assigner::run_pending(Scratch& s, const CentroidSet& set, std::vector<uint32_t>& assignment,
                           uint64_t& changed) {
  const size_t dim = entries_.dim, padded = set.panels.padded();
  s.block.resize(kBlockRows * dim);
  s.products.resize(kBlockRows * padded);
  for (size_t from = 0; from < s.pending.size(); from += kBlockRows) {
    const size_t rows = std::min(kBlockRows, s.pending.size() - from);
    for (size_t r = 0; r < kBlockRows; ++r) {
      float* dst = s.block.data() + r * dim;
      if (r < rows)
        std::copy_n(entries_.row(s.pending[from + r]).data(), dim, dst);
      else
        std::fill_n(dst, dim, 0.0f);
    }
    block_products(s.block.data(), set.panels, s.products.data());
    for (size_t r = 0; r < rows; ++r) {
      const size_t i = s.pending[from + r];
      const float* products = s.products.data() + r * padded;
      const uint32_t b = metric_ == DistanceMetric::Euclidean ? decide_euclidean(i, products, set, s)
                                                               : decide_cosine(i, products, set, s);
      if (b != assignment[i]) {
        assignment[i] = b;
        ++changed;
      }
    }
  }
  s.pending.clear();
}

uint64_t Assigner::assign(const std::vector<std::vector<float>>& cs, std::vector<uint32_t>& assignment) {
  const CentroidSet set(cs, metric_, blocked_);
  const bool euclidean = metric_ == DistanceMetric::Euclidean;
  const bool use_bounds = euclidean && set.bounded && bounds_valid_;
  if (use_bounds) shift_bounds(cs, assignment);
  std::atomic<uint64_t> changes{0};
  for_ranges(entries_.size(), 256, uint64_t(entries_.size()) * cs.size(), [&](const tbb::blocked_range<size_t>& range) {
    Scratch s;
    uint64_t changed = 0;
    for (size_t i = range.begin(); i < range.end(); ++i) {
      if (!set.bounded || !bounded_[i]) {
        const uint32_t b = decide_exact(i, set, s);
        changed += b != assignment[i];
        assignment[i] = b;
      } else if (!(use_bounds && keeps(i, assignment[i], set))) {
        s.pending.push_back(i);
      }
    }
    if (!s.pending.empty()) run_pending(s, set, assignment, changed);
    changes.fetch_add(changed, std::memory_order_relaxed);
  });
  bounds_valid_ = euclidean && set.bounded;
  if (bounds_valid_) previous_ = cs;
  return changes.load();
}

// The update step: each centroid becomes the mean of its entries, summed in entry order; an
// empty cluster is re-seeded with a randomly drawn entry's vector so that no list is left
// without a centroid. Centroids are summed apart (on the pool when large), each in entry order,
// so the sums are those of one pass over the entries.
std::vector<std::vector<float>> update_centroids(const IvfRows& entries, const std::vector<uint32_t>& assignment,
                                                 size_t c_count, size_t dim, ChaCha12Rng& rng) {
  std::vector<size_t> starts(c_count + 1, 0);
  for (uint32_t a : assignment) ++starts[a + 1];
  for (size_t c = 0; c < c_count; ++c) starts[c + 1] += starts[c];
  std::vector<size_t> members(entries.size());
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < entries.size(); ++i) members[next[assignment[i]]++] = i;
  }
  std::vector<std::vector<float>> sums(c_count);
  for_ranges(c_count, 4, uint64_t(entries.size()) * dim, [&](const tbb::blocked_range<size_t>& range) {
    for (size_t c = range.begin(); c < range.end(); ++c) {
      std::vector<float>& sum = sums[c];
      sum.assign(dim, 0.0f);
      for (size_t m = starts[c]; m < starts[c + 1]; ++m) {
        const auto v = entries.row(members[m]);
        // Sums have the first training vector's length; extra components of a longer vector
        // are left out and a shorter one adds to its own components only.
        const size_t n = std::min(v.size(), dim);
        for (size_t d = 0; d < n; ++d) sum[d] += v[d];
      }
      const uint64_t count = starts[c + 1] - starts[c];
      if (count > 0) {
        const float r = 1.0f / float(count);
        for (float& x : sum) x *= r;
      }
    }
  });
  for (size_t c = 0; c < c_count; ++c)
    if (starts[c + 1] == starts[c]) {
      const auto v = entries.row(uniform_below(rng, entries.size()));
      sums[c].assign(v.begin(), v.end());
    }
  return sums;
}

float centroid_shift(const std::vector<float>& a, const std::vector<float>& b, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::SparseDot:
      return 0.0f;
    case DistanceMetric::Euclidean:
      return a.size() == b.size() ? std::sqrt(kernels().euclidean_distance_sq(a, b)) : 0.0f;
    case DistanceMetric::Cosine: {
      float s = 0.0f;
      for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
      return std::sqrt(s);
    }
  }
  return 0.0f;
}

}  // namespace

IvfTraining train_ivf(const IvfRows& rows, size_t c_count, DistanceMetric metric) {
  const size_t dim = rows.row(0).size();
  ChaCha12Rng rng(kIndexRngKey);  // fresh per build: a build depends only on its entries

  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = 1; i < order.size(); ++i) std::swap(order[i], order[uniform_below(rng, i + 1)]);
  IvfTraining out;
  out.centroids.resize(c_count);
  for (size_t j = 0; j < c_count; ++j) {
    const auto v = rows.row(order[j]);
    out.centroids[j].assign(v.begin(), v.end());
  }

  out.assignment.assign(rows.size(), 0);
  Assigner assigner(rows, metric);
  for (int round = 0; round < IvfIndex::kMaxRounds; ++round) {
    const uint64_t changes = assigner.assign(out.centroids, out.assignment);
    auto next = update_centroids(rows, out.assignment, c_count, dim, rng);
    float max_shift = 0.0f;
    for (size_t j = 0; j < c_count; ++j) {
      const float s = centroid_shift(out.centroids[j], next[j], metric);
      if (s > max_shift) max_shift = s;  // a not-a-number shift is ignored
    }
    out.centroids = std::move(next);
    if (changes == 0 && max_shift < IvfIndex::kShiftBound) break;
  }
  return out;
}

}  // namespace quelm

#include "index/ivf_training.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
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
// could want that lock. Ranges of the grain exactly: a thread descheduled while it holds one
// (a busy machine) then keeps the others waiting for little work, where the automatic split
// hands out large ranges first.
template <class Body>
void for_ranges(size_t n, size_t grain, uint64_t work, const Body& body) {
  const tbb::blocked_range<size_t> all(0, n, grain);
  if (work < kParallelWork) {
    body(all);
  } else {
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(all, body, tbb::simple_partitioner()); });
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
//
// Under Euclidean distance the centroids fall into groups of whole panels, and each entry keeps
// an upper bound on its true distance to its own centroid and, per group, a lower bound on its
// true distance to the group's other centroids. A round moves the bounds by the centroids'
// shifts; a group whose lower bound stays clear of the upper one, by more than the exact
// kernel's rounding, cannot hold a centroid that scores as well as the entry's own, and is not
// scored at all. The others are scored by the block product, and exactly where it cannot decide.
class Assigner {
 public:
  Assigner(const IvfRows& entries, DistanceMetric metric, size_t c_count);
  // Assigns every entry to its best centroid of `cs`; returns how many assignments changed.
  uint64_t assign(const std::vector<std::vector<float>>& cs, std::vector<uint32_t>& assignment);

 private:
  static constexpr size_t kMaxGroups = 32;
  using GroupMask = uint32_t;

  // An entry whose groups in `mask` must be scored; `own` is the exact kernel's distance to its
  // centroid when known (from its bounds), else infinity.
  struct Pending {
    size_t i;
    GroupMask mask;
    float own;
  };
  struct Scratch {
    std::vector<Pending> pending;
    std::vector<float> block, products, scores;  // block: a zero row for a block's padding
    std::vector<double> low, high;
  };

  size_t group_begin(size_t g) const { return g * group_width_; }
  size_t group_end(size_t g, size_t c_count) const { return std::min(c_count, (g + 1) * group_width_); }
  GroupMask all_groups() const { return groups_ == kMaxGroups ? ~GroupMask{0} : (GroupMask{1} << groups_) - 1; }
  float* lower(size_t i) { return lower_.data() + i * groups_; }
  // The bounds moved by the centroids' shifts since the previous round.
  void shift_bounds(const std::vector<std::vector<float>>& cs, const std::vector<uint32_t>& assignment);
  // The groups entry i must have scored to find its centroid (none: it keeps centroid a).
  Pending groups_to_score(size_t i, uint32_t a, const CentroidSet& set);
  // Scores the pending entries' groups by the block product, then decides each.
  void run_pending(Scratch& s, const CentroidSet& set, std::vector<uint32_t>& assignment, uint64_t& changed);
  uint32_t decide_euclidean(const Pending& p, uint32_t a, const float* products, const CentroidSet& set,
                            Scratch& s);
  uint32_t decide_cosine(size_t i, const float* products, const CentroidSet& set, Scratch& s);
  uint32_t decide_exact(size_t i, const CentroidSet& set, Scratch& s) const;

  const IvfRows& entries_;
  const DistanceMetric metric_;
  const KernelTable& kt_ = kernels();
  const double gamma_;      // rounding_bound(dim)
  const double underflow_;  // underflow_bound(dim)
  // Entries of one length, under a metric the block product serves.
  bool blocked_ = false;
  size_t group_width_ = 0;  // centroids per group: a whole number of panels
  size_t groups_ = 1;
  // Per entry: |x|, and whether the block product and the bounds may decide for it.
  std::vector<double> norm_;
  std::vector<uint8_t> bounded_;
  // Euclidean, per entry, for the centroids of the previous round: the upper bound, and the
  // lower bound of each group (rounded down to floats).
  std::vector<double> upper_;
  std::vector<float> lower_;
  bool bounds_valid_ = false;
  std::vector<std::vector<float>> previous_;
  tbb::enumerable_thread_specific<Scratch> scratch_;  // buffers reused across ranges and rounds
};

Assigner::Assigner(const IvfRows& entries, DistanceMetric metric, size_t c_count)
    : entries_(entries),
      metric_(metric),
      gamma_(rounding_bound(entries.dim == IvfRows::kMixed ? 0 : entries.dim)),
      underflow_(underflow_bound(entries.dim == IvfRows::kMixed ? 0 : entries.dim)) {
  blocked_ = entries.dim != IvfRows::kMixed && entries.dim > 0 &&
             (metric == DistanceMetric::Euclidean || metric == DistanceMetric::Cosine);
  if (!blocked_) return;
  const size_t panels = (c_count + ColumnPanels::kPanelWidth - 1) / ColumnPanels::kPanelWidth;
  group_width_ = ColumnPanels::kPanelWidth * ((panels + kMaxGroups - 1) / kMaxGroups);
  groups_ = (c_count + group_width_ - 1) / group_width_;
  norm_.resize(entries.size());
  bounded_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    norm_[i] = norm_of(entries.row(i));
    bounded_[i] = norm_[i] <= kMaxBoundedNorm && (metric == DistanceMetric::Euclidean || entries.inv_norms[i] > kEps);
  }
  if (metric == DistanceMetric::Euclidean) {
    upper_.resize(entries.size());
    lower_.resize(entries.size() * groups_);
  }
}

// The largest float not above x (x >= 0), and the smallest not below it.
float float_below(double x) {
  const float f = float(x);
  return double(f) > x ? std::bit_cast<float>(std::bit_cast<uint32_t>(f) - 1) : f;
}
float float_above(double x) {
  const float f = float(x);
  return double(f) < x ? std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1) : f;
}

void Assigner::shift_bounds(const std::vector<std::vector<float>>& cs, const std::vector<uint32_t>& assignment) {
  std::vector<double> shift(cs.size());
  std::vector<float> group_shift(groups_, 0.0f);
  for (size_t c = 0; c < cs.size(); ++c) {
    double s = 0.0;
    for (size_t d = 0; d < cs[c].size(); ++d) {
      const double diff = double(cs[c][d]) - double(previous_[c][d]);
      s += diff * diff;
    }
    // Rounded up past the double arithmetic's own error.
    shift[c] = std::sqrt(s) * (1.0 + 1e-12);
    float& g = group_shift[c / group_width_];
    g = std::max(g, float_above(shift[c]));
  }
  // fl(l - s) is at most (l - s)(1 + 2^-24); times this, rounded, it is below l - s.
  constexpr float kShrink = 1.0f - 0x1p-22f;
  const float* gs = group_shift.data();
  for (size_t i = 0; i < entries_.size(); ++i) {
    upper_[i] += shift[assignment[i]];
    float* lo = lower(i);
    for (size_t g = 0; g < groups_; ++g) lo[g] = std::max(0.0f, (lo[g] - gs[g]) * kShrink);
  }
}

Assigner::Pending Assigner::groups_to_score(size_t i, uint32_t a, const CentroidSet& set) {
  const float inf = std::numeric_limits<float>::infinity();
  if (!bounds_valid_) return {i, all_groups(), inf};
  // A group is clear when the exact kernel's distance at its lower bound, rounded its worst
  // way, stays above that at the upper bound: then all its centroids score strictly worse.
  const float* lo = lower(i);
  auto unclear = [&](double up) {
    // l^2 (1 - gamma) - floor > up^2 (1 + gamma) + floor, solved for l once, rounded up.
    const float clear_above =
        float_above(std::sqrt((up * up * (1.0 + gamma_) + 2.0 * underflow_) / (1.0 - gamma_)) * (1.0 + 1e-12));
    return GroupMask(not_above(lo, groups_, clear_above));
  };
  if (unclear(upper_[i]) == 0) return {i, 0, inf};
  const float own = kt_.euclidean_distance_sq(entries_.row(i), set.rows.row(a));
  upper_[i] = std::sqrt(double(own) * (1.0 + gamma_) + underflow_);
  return {i, unclear(upper_[i]), own};
}

uint32_t Assigner::decide_euclidean(const Pending& p, uint32_t a, const float* products, const CentroidSet& set,
                                    Scratch& s) {
  const size_t i = p.i, n = set.sq_norm.size();
  const double xn = norm_[i], xx = xn * xn;
  // The true squared distance, and the exact kernel's, lie in [low, high]: the approximate
  // |x|^2 - 2 x.c + |c|^2, give or take gamma / 2 (|x| + |c|)^2 for each of the two.
  s.low.resize(n);
  s.high.resize(n);
  double* low = s.low.data();
  double* high = s.high.data();
  const double* sq = set.sq_norm.data();
  const double* norm = set.norm.data();
  double cut = p.own;  // the exact distance to its own centroid, when known
  for (size_t g = 0; g < groups_; ++g) {
    if (!(p.mask >> g & 1)) continue;
    const size_t b = group_begin(g), e = group_end(g, n);
    cut = std::min(cut, distance_brackets(products + b, e - b, xx, xn, sq + b, norm + b, gamma_, underflow_,
                                          low + b, high + b));
  }
  // A centroid whose low end lies above some centroid's high end (or the own centroid's exact
  // distance) scores strictly worse under the exact kernel: only the rest are scored again.
  uint32_t best = a;
  float best_d = p.own;  // infinity when unknown: then every group is scored
  const auto x = entries_.row(i);
  for (size_t g = 0; g < groups_; ++g) {
    if (!(p.mask >> g & 1)) continue;
    for (size_t c = group_begin(g), end = group_end(g, n); c < end; ++c) {
      if (low[c] > cut || (c == a && std::isfinite(p.own))) continue;
      const float d = kt_.euclidean_distance_sq(x, set.rows.row(c));
      if (d < best_d || (d == best_d && c < best)) {
        best_d = d;
        best = uint32_t(c);
      }
    }
  }
  upper_[i] = std::sqrt(double(best_d) * (1.0 + gamma_) + underflow_);
  float* lo = lower(i);
  low[best] = std::numeric_limits<double>::infinity();  // the others only
  for (size_t g = 0; g < groups_; ++g) {
    if (!(p.mask >> g & 1)) continue;
    const size_t b = group_begin(g);
    lo[g] = float_below(std::sqrt(std::max(0.0, least_of(low + b, group_end(g, n) - b))));
  }
  // The old centroid, now one of the others, in a group that was not scored.
  const size_t own_group = a / group_width_;
  if (best != a && std::isfinite(p.own) && !(p.mask >> own_group & 1)) {
    const double was = std::sqrt(std::max(0.0, (double(p.own) - underflow_) / (1.0 + gamma_)));
    lo[own_group] = std::min(lo[own_group], float_below(was));
  }
  return best;
}

uint32_t Assigner::decide_cosine(size_t i, const float* products, const CentroidSet& set, Scratch& s) {
  const size_t n = set.sq_norm.size();
  const float qi = entries_.inv_norms[i];
  const float* ri = set.rows.inv_norms.data();
  // Approximate scores, x.c times both inverse norms.
  std::vector<double>& approx = s.low;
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
  const size_t dim = entries_.dim, padded = set.panels.padded(), n = s.pending.size();
  s.block.assign(dim, 0.0f);  // the padding rows of a block
  // One row of products per pending entry (and one more that takes the padding rows' output).
  s.products.resize((n + 1) * padded);
  float* sink = s.products.data() + n * padded;
  // Group by group, the entries that need it, kBlockRows at a time.
  const size_t panels_per_group = group_width_ / ColumnPanels::kPanelWidth;
  for (size_t g = 0; g < groups_; ++g) {
    const size_t first = g * panels_per_group;
    const size_t count = std::min(panels_per_group, set.panels.panels() - first);
    const float* in[kBlockRows];
    float* out[kBlockRows];
    size_t rows = 0;
    auto flush = [&] {
      for (size_t r = rows; r < kBlockRows; ++r) {
        in[r] = s.block.data();
        out[r] = sink;
      }
      block_products(in, set.panels, first, count, out);
      rows = 0;
    };
    for (size_t k = 0; k < n; ++k) {
      if (!(s.pending[k].mask >> g & 1)) continue;
      in[rows] = entries_.row(s.pending[k].i).data();
      out[rows++] = s.products.data() + k * padded + first * ColumnPanels::kPanelWidth;
      if (rows == kBlockRows) flush();
    }
    if (rows > 0) flush();
  }
  for (size_t k = 0; k < n; ++k) {
    const Pending& p = s.pending[k];
    const float* products = s.products.data() + k * padded;
    const uint32_t b = metric_ == DistanceMetric::Euclidean ? decide_euclidean(p, assignment[p.i], products, set, s)
                                                             : decide_cosine(p.i, products, set, s);
    if (b != assignment[p.i]) {
      assignment[p.i] = b;
      ++changed;
    }
  }
  s.pending.clear();
}

uint64_t Assigner::assign(const std::vector<std::vector<float>>& cs, std::vector<uint32_t>& assignment) {
  const CentroidSet set(cs, metric_, blocked_);
  const bool euclidean = metric_ == DistanceMetric::Euclidean;
  if (!(euclidean && set.bounded)) bounds_valid_ = false;
  if (bounds_valid_) shift_bounds(cs, assignment);
  std::atomic<uint64_t> changes{0};
  for_ranges(entries_.size(), 256, uint64_t(entries_.size()) * cs.size(), [&](const tbb::blocked_range<size_t>& range) {
    Scratch& s = scratch_.local();
    s.pending.clear();
    uint64_t changed = 0;
    for (size_t i = range.begin(); i < range.end(); ++i) {
      if (!set.bounded || !bounded_[i]) {
        const uint32_t b = decide_exact(i, set, s);
        changed += b != assignment[i];
        assignment[i] = b;
      } else if (!euclidean) {
        s.pending.push_back({i, all_groups(), 0.0f});
      } else if (Pending p = groups_to_score(i, assignment[i], set); p.mask != 0) {
        s.pending.push_back(p);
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
// without a centroid. On the pool, each task owns a range of centroids and streams over all
// entries in order, adding only its own: every centroid's sum is still made in entry order.
// sum[d] += v[d] for d < n: each component on its own, so any vector width gives the same sums.
void add_row_plain(float* sum, const float* v, size_t n) {
  for (size_t d = 0; d < n; ++d) sum[d] += v[d];
}
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void add_row_avx512(float* sum, const float* v, size_t n) {
  for (size_t d = 0; d < n; ++d) sum[d] += v[d];
}
#endif
using AddRowFn = void (*)(float*, const float*, size_t);
AddRowFn add_row_fn() {
#if defined(__x86_64__)
  if (cpu_has_avx512f()) return add_row_avx512;
#endif
  return add_row_plain;
}

std::vector<std::vector<float>> update_centroids(const IvfRows& entries, const std::vector<uint32_t>& assignment,
                                                 size_t c_count, size_t dim, ChaCha12Rng& rng) {
  std::vector<std::vector<float>> sums(c_count, std::vector<float>(dim, 0.0f));
  std::vector<uint64_t> counts(c_count, 0);
  const uint64_t work = uint64_t(entries.size()) * dim;
  // One pass on one thread; else a few parts per thread, each scanning the assignments once.
  const size_t threads = size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t parts = work < kParallelWork || threads == 1 ? 1 : std::min(c_count, 4 * threads);
  const AddRowFn add_row = add_row_fn();
  for_ranges(parts, 1, work, [&](const tbb::blocked_range<size_t>& range) {
    const uint32_t from = uint32_t(range.begin() * c_count / parts), to = uint32_t(range.end() * c_count / parts);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t a = assignment[i];
      if (a < from || a >= to) continue;
      ++counts[a];
      const auto v = entries.row(i);
      // Sums have the first training vector's length; extra components of a longer vector
      // are left out and a shorter one adds to its own components only.
      const size_t n = std::min(v.size(), dim);
      add_row(sums[a].data(), v.data(), n);
    }
  });
  for (size_t c = 0; c < c_count; ++c) {
    if (counts[c] > 0) {
      const float r = 1.0f / float(counts[c]);
      for (float& x : sums[c]) x *= r;
    } else {
      const auto v = entries.row(uniform_below(rng, entries.size()));
      sums[c].assign(v.begin(), v.end());
    }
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

void ivf_parallel_for(size_t n, size_t grain, uint64_t work, const std::function<void(size_t, size_t)>& body) {
  for_ranges(n, grain, work, [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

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
  Assigner assigner(rows, metric, c_count);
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

#include "index/ivf_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "index/filter.h"
#include "index/hnsw_node.h"
#include "index/ivf_training.h"
#include "index/kernels.h"
#include "index/similarity.h"

namespace quelm {
namespace {

float inv_norm_for(std::span<const float> v, DistanceMetric metric) {
  return metric == DistanceMetric::Cosine ? inverse_norm(vector_norm(v)).value_or(0.0f) : 0.0f;
}

// Rows for a set of vectors (the centroids, or the training entries), with their inverse norms.
template <class Vectors, class Get>
IvfRows rows_of(const Vectors& vs, Get get, DistanceMetric metric) {
  IvfRows rows;
  size_t total = 0;
  for (const auto& v : vs) total += get(v).size();
  rows.floats.reserve(total);
  rows.starts.reserve(vs.size() + 1);
  rows.inv_norms.reserve(vs.size());
  for (const auto& v : vs) rows.push(get(v), inv_norm_for(get(v), metric));
  return rows;
}

// ---- byte form ----

class IvfFileReader {
 public:
  explicit IvfFileReader(ByteView b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = decode_fixed64(b_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  ByteView rest() const { return b_.subspan(pos_); }
  // A dimension, then that many floats; the dimension is bounded by the bytes left.
  bool floats(std::vector<float>& out) {
    uint64_t d;
    if (!u64(d) || d > remaining() / 4) return false;
    out.resize(size_t(d));
    for (size_t i = 0; i < d; ++i) out[i] = std::bit_cast<float>(decode_fixed32(b_.data() + pos_ + 4 * i));
    pos_ += 4 * size_t(d);
    return true;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

void put_floats(Bytes& out, std::span<const float> v) {
  put_fixed64(out, v.size());
  for (float x : v) put_fixed32(out, std::bit_cast<uint32_t>(x));
}

// The smallest encoded entry: id 16, bitset length 8, bitset count 4, dimension 8 bytes (36).
// The reader's bound uses 32, the length of the three fixed fields, so any valid form passes.
constexpr uint64_t kMinEntryBytes = 32;
constexpr size_t kHeaderBytes = 25;

// Rows of the entries in the order `order` gives, copied on the pool when large: from `from`
// (the entries' rows in their given order, with inverse norms) when given, else from the
// entries' own vectors (the inverse norms computed here).
IvfRows gather_rows(const std::vector<IvfEntry>& entries, const std::vector<size_t>& order, DistanceMetric metric,
                    const IvfRows* from) {
  auto row = [&](size_t i) { return from ? from->row(i) : std::span<const float>(entries[i].vector); };
  IvfRows rows;
  rows.starts.assign(order.size() + 1, 0);
  for (size_t p = 0; p < order.size(); ++p) {
    const size_t len = row(order[p]).size();
    rows.starts[p + 1] = rows.starts[p] + len;
    rows.dim = p == 0 ? len : (rows.dim == len ? rows.dim : IvfRows::kMixed);
  }
  rows.floats.resize(rows.starts.back());
  rows.inv_norms.resize(order.size());
  ivf_parallel_for(order.size(), 256, rows.floats.size(), [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      const auto v = row(order[p]);
      std::copy(v.begin(), v.end(), rows.floats.begin() + ptrdiff_t(rows.starts[p]));
      rows.inv_norms[p] = from ? from->inv_norms[order[p]] : inv_norm_for(v, metric);
    }
  });
  return rows;
}

}  // namespace

// Scores rows [from, to) of `rows` against the prepared query into out[0, to - from): what
// score_view gives for each row with its cached inverse norm. Rows of the query's length go
// through the row forms of the kernels (the same bits as the pair forms); the rest, and every
// pair that score_view would not take down the cached-norm road, are scored one by one.
void score_ivf_rows(const QueryPrep& p, const IvfRows& rows, size_t from, size_t to, float* out) {
  const size_t n = to - from;
  const bool blocked = rows.dim != IvfRows::kMixed && rows.dim == p.q.size() && !p.q.empty();
  if (blocked && p.metric == DistanceMetric::Euclidean) {
    p.kt->euclidean_distance_sq_rows(p.q, rows.floats.data() + from * rows.dim, n, out);
    for (size_t i = 0; i < n; ++i) out[i] = -out[i];
    return;
  }
  if (blocked && p.metric == DistanceMetric::Cosine && p.inv_norm && *p.inv_norm >= kEps) {
    p.kt->f32_dot_product_rows(p.q, rows.floats.data() + from * rows.dim, n, out);
    const float qi = *p.inv_norm;
    for (size_t i = 0; i < n; ++i) {
      const float ri = rows.inv_norms[from + i];
      out[i] = ri > kEps ? out[i] * qi * ri : score_view(p, rows.row(from + i), ri, false);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = score_view(p, rows.row(from + i), rows.inv_norms[from + i], false);
}

IvfRows ivf_rows_of(const std::vector<std::vector<float>>& vs, DistanceMetric metric) {
  return rows_of(vs, [](const std::vector<float>& v) { return std::span<const float>(v); }, metric);
}

void IvfRows::push(std::span<const float> v, float inv_norm) {
  dim = size() == 0 ? v.size() : (dim == v.size() ? dim : kMixed);
  floats.insert(floats.end(), v.begin(), v.end());
  starts.push_back(floats.size());
  inv_norms.push_back(inv_norm);
}

// The best k in a bounded heap, ranked as a stable sort by score would rank them (ties by
// probe order), so no more than k pairs are ever kept.
struct IvfIndex::TopK {
  struct Hit {
    float score;
    uint64_t seq;
    u128 id;
  };
  static bool before(const Hit& a, const Hit& b) {  // a ranks before b
    if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
    if (!std::isnan(a.score) && a.score != b.score) return a.score > b.score;
    return a.seq < b.seq;
  }

  explicit TopK(uint64_t k) : k(k) { heap.reserve(size_t(std::min<uint64_t>(k, 4096))); }

  void offer(float score, u128 id) { offer_at(score, seq++, id); }
  // A hit whose place in probe order is `at`: hits may come in any order when each carries its
  // own place, since (score, place) ranks them all.
  void offer_at(float score, uint64_t at, u128 id) {
    const Hit h{score, at, id};
    if (heap.size() < k) {
      heap.push_back(h);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(h, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = h;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  // Below this a full heap takes nothing: a later hit with an equal score ranks after the kept one.
  bool full_above(float score) const { return bounded() && !(score > heap.front().score); }
  // Whether the heap is full with a worst kept score that is a number.
  bool bounded() const { return heap.size() == k && !std::isnan(heap.front().score); }
  float worst() const { return heap.front().score; }

  std::vector<Scored> take() {
    std::sort_heap(heap.begin(), heap.end(), before);
    std::vector<Scored> hits(heap.size());
    for (size_t i = 0; i < heap.size(); ++i) hits[i] = {heap[i].id, heap[i].score};
    return hits;
  }

  uint64_t k;
  uint64_t seq = 0;
  std::vector<Hit> heap;  // worst on top
};

// The query on the coarse grid: its codes (clamped to the grid's range, padded with zeros as
// the rows are) and an upper bound on its distance to its grid point, in steps.
struct IvfIndex::CoarseQuery {
  std::vector<int16_t> codes;
  double slack = 0.0;
};

namespace {

// Rows shorter than this are not worth a coarse copy: the scan of their floats is already short.
constexpr size_t kMinCoarseDim = 16;
// Rows whose code distances are taken together.
constexpr size_t kCoarseChunk = 32;

// The nearest grid point's code, clamped to the grid. Any code would keep the bounds sound
// (each side's distance to its grid point is measured, not assumed); the nearest keeps them tight.
uint8_t grid_code(double x, double lo, double inv_step) {
  const double t = (x - lo) * inv_step;
  return t <= 0.0 ? 0 : t >= 255.0 ? 255 : uint8_t(t + 0.5);
}

// Margins for the double arithmetic of the distances to the grid: a relative one, and an
// absolute one for the cancellation in x - (lo + step c) on values of up to `magnitude`.
double grid_distance_up(double sum_sq, size_t dim, double magnitude) {
  return std::sqrt(sum_sq) * (1.0 + 1e-9) + double(dim) * std::ldexp(magnitude, -48);
}

}  // namespace

void IvfIndex::prepare_coarse() {
  coarse_ = Coarse{};
  const size_t n = rows_.size(), dim = rows_.dim;
  if (metric_ != DistanceMetric::Euclidean || n == 0 || n > UINT32_MAX || dim == IvfRows::kMixed ||
      dim < kMinCoarseDim)
    return;
  const size_t stride = (dim + 31) / 32 * 32;
  if (stride > kMaxCodeStride) return;
  std::vector<float> lo_f(dim, std::numeric_limits<float>::infinity()), hi_f(dim, -lo_f[0]);
  std::vector<uint8_t> finite(n);
  for (size_t r = 0; r < n; ++r) {
    const float* x = rows_.floats.data() + r * dim;
    finite[r] = std::all_of(x, x + dim, [](float v) { return std::isfinite(v); });
    if (!finite[r]) continue;
    for (size_t i = 0; i < dim; ++i) {
      lo_f[i] = x[i] < lo_f[i] ? x[i] : lo_f[i];
      hi_f[i] = x[i] > hi_f[i] ? x[i] : hi_f[i];
    }
  }
  const std::vector<double> lo(lo_f.begin(), lo_f.end()), hi(hi_f.begin(), hi_f.end());
  double range = 0.0, magnitude = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    if (lo[i] > hi[i]) return;  // no finite row
    range = std::max(range, hi[i] - lo[i]);
    magnitude = std::max({magnitude, std::abs(lo[i]), std::abs(hi[i])});
  }
  const double step = range / 255.0, inv_step = 1.0 / step;
  if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(inv_step)) return;
  Coarse c;
  c.stride = stride;
  c.step = step;
  c.lo = std::move(lo);
  c.magnitude = magnitude;
  c.codes.assign(n * stride, 0);
  c.slack.assign(n, std::numeric_limits<float>::infinity());
  ivf_parallel_for(n, 1024, n * dim, [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      if (!finite[r]) continue;
      const float* x = rows_.floats.data() + r * dim;
      uint8_t* code = c.codes.data() + r * stride;
      double sum_sq = 0.0;
      for (size_t i = 0; i < dim; ++i) {
        code[i] = grid_code(x[i], c.lo[i], inv_step);
        const double d = double(x[i]) - (c.lo[i] + step * double(code[i]));
        sum_sq += d * d;
      }
      // Rounded up into a float: the bound may only grow.
      const double slack = grid_distance_up(sum_sq, dim, magnitude) / step;
      const float f = float(slack);
      c.slack[r] = double(f) >= slack ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
    }
  });
  coarse_ = std::move(c);
}

const IvfIndex::CoarseQuery* IvfIndex::coarse_query(std::span<const float> query) const {
  if (coarse_.stride == 0 || query.size() != rows_.dim) return nullptr;
  thread_local CoarseQuery cq;
  cq.codes.assign(coarse_.stride, 0);
  double sum_sq = 0.0, magnitude = coarse_.magnitude;
  const double inv_step = 1.0 / coarse_.step;
  for (size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) return nullptr;
    const uint8_t code = grid_code(query[i], coarse_.lo[i], inv_step);
    cq.codes[i] = code;
    const double d = double(query[i]) - (coarse_.lo[i] + coarse_.step * double(code));
    sum_sq += d * d;
    magnitude = std::max(magnitude, std::abs(double(query[i])));
  }
  cq.slack = grid_distance_up(sum_sq, query.size(), magnitude) / coarse_.step;
  return &cq;
}

uint64_t IvfIndex::list_count_for(uint64_t n) { return uint64_t(std::sqrt(double(n))) + 1; }

void IvfIndex::lay_out_centroids() {
  centroid_rows_ = ivf_rows_of(centroids_, metric_);
}

void IvfIndex::push_entry(u128 id, std::span<const uint64_t> bit_words, std::span<const float> v, float inv_norm) {
  ids_.push_back(id);
  bit_words_.insert(bit_words_.end(), bit_words.begin(), bit_words.end());
  bit_starts_.push_back(bit_words_.size());
  rows_.push(v, inv_norm);
  ++list_starts_.back();
}

std::vector<std::vector<IvfEntry>> IvfIndex::lists() const {
  std::vector<std::vector<IvfEntry>> out(list_count());
  for (size_t l = 0; l < out.size(); ++l)
    for (size_t i = list_starts_[l]; i < list_starts_[l + 1]; ++i) {
      const auto v = rows_.row(i);
      out[l].push_back({ids_[i],
                        FilterBitset{{bit_words_.begin() + ptrdiff_t(bit_starts_[i]),
                                      bit_words_.begin() + ptrdiff_t(bit_starts_[i + 1])}},
                        {v.begin(), v.end()}, rows_.inv_norms[i]});
    }
  return out;
}

IvfIndex IvfIndex::build(std::vector<IvfEntry> entries, const IvfParams& params) {
  IvfIndex out;
  out.n_lists_ = params.n_lists;
  out.n_probe_ = params.n_probe;
  out.metric_ = params.metric;
  if (entries.empty()) return out;

  // The training vectors as rows; the entries keep only their ids and bitsets from here on.
  std::vector<size_t> given(entries.size());
  for (size_t i = 0; i < given.size(); ++i) given[i] = i;
  const IvfRows rows = gather_rows(entries, given, params.metric, nullptr);
  for (auto& e : entries) std::vector<float>().swap(e.vector);

  const size_t c_count = size_t(std::max<uint64_t>(1, std::min<uint64_t>(params.n_lists, entries.size())));
  IvfTraining trained = train_ivf(rows, c_count, params.metric);
  const std::vector<uint32_t>& assignment = trained.assignment;

  // Lists follow the last round's assignments (made against the centroids before its update),
  // entries in their given order within each list.
  out.list_starts_.assign(c_count + 1, 0);
  for (uint32_t a : assignment) ++out.list_starts_[a + 1];
  for (size_t l = 0; l < c_count; ++l) out.list_starts_[l + 1] += out.list_starts_[l];
  std::vector<size_t> listed(entries.size());
  {
    std::vector<size_t> next = out.list_starts_;
    for (size_t i = 0; i < entries.size(); ++i) listed[next[assignment[i]]++] = i;
  }
  out.rows_ = gather_rows(entries, listed, params.metric, &rows);
  out.ids_.resize(entries.size());
  out.bit_starts_.assign(entries.size() + 1, 0);
  for (size_t p = 0; p < listed.size(); ++p)
    out.bit_starts_[p + 1] = out.bit_starts_[p] + entries[listed[p]].bitset.words.size();
  out.bit_words_.resize(out.bit_starts_.back());
  ivf_parallel_for(listed.size(), 1024, listed.size() * 4, [&](size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) {
      const IvfEntry& e = entries[listed[p]];
      out.ids_[p] = e.id;
      std::copy(e.bitset.words.begin(), e.bitset.words.end(), out.bit_words_.begin() + ptrdiff_t(out.bit_starts_[p]));
    }
  });
  std::vector<std::vector<float>>& centroids = trained.centroids;
  out.centroids_ = std::move(centroids);
  out.lay_out_centroids();
  out.prepare_coarse();
  return out;
}

void IvfIndex::scan_rows(const QueryPrep& prep, size_t from, size_t to, const FilterBitset& filter, bool all_pass,
                         TopK& top) const {
  thread_local std::vector<float> scores;
  if (scores.size() < to - from) scores.resize(to - from);
  auto passes = [&](size_t i) {
    return all_pass || passes_filter(filter.words, std::span<const uint64_t>(bit_words_.data() + bit_starts_[i],
                                                                             bit_starts_[i + 1] - bit_starts_[i]));
  };
  if (all_pass) {
    score_ivf_rows(prep, rows_, from, to, scores.data());
  } else {
    // A filter that keeps few entries scores them one by one; else the whole list in a block.
    size_t kept = 0;
    for (size_t i = from; i < to; ++i) kept += passes(i);
    if (kept * 4 >= to - from) {
      score_ivf_rows(prep, rows_, from, to, scores.data());
    } else {
      for (size_t i = from; i < to; ++i)
        if (passes(i)) score_ivf_rows(prep, rows_, i, i + 1, &scores[i - from]);
    }
  }
  for (size_t i = from; i < to; ++i) {
    if (!passes(i)) continue;
    const float s = scores[i - from];
    if (top.full_above(s)) {
      ++top.seq;  // still counts in probe order
      continue;
    }
    top.offer(s, ids_[i]);
  }
}

void IvfIndex::scan_list(const QueryPrep& prep, size_t l, const FilterBitset& filter, bool all_pass,
                         TopK& top) const {
  scan_rows(prep, list_starts_[l], list_starts_[l + 1], filter, all_pass, top);
}

// The probed lists through their coarse copies. First every kept row's lower bound on its
// distance from the codes; then the k rows of the least bounds are scored, which brings the
// worst kept score near its final value at once; then only the rows whose bound does not
// exceed it are scored. Each row is offered with its place in probe order, so the best k come out as a
// scan of every row in probe order would give them.
void IvfIndex::scan_coarse(const QueryPrep& prep, std::span<const uint32_t> lists, const FilterBitset& filter,
                           bool all_pass, const CoarseQuery& coarse, TopK& top) const {
  struct Kept {
    uint32_t code_dist;  // squared distance between the codes, in squared steps
    uint32_t row;        // place in the rows
    uint32_t at;         // place in probe order among the kept rows
  };
  thread_local std::vector<Kept> kept;
  kept.clear();
  const size_t dim = rows_.dim, stride = coarse_.stride;
  const double step = coarse_.step;
  // A lower bound on the row's true distance to the query (not squared), from
  // |q - x| >= step sqrt(code distance) - |q - grid(q)| - |x - grid(x)|, shrunk for the
  // rounding of this double arithmetic.
  auto lower = [&](uint32_t code_dist, uint32_t row) {
    const double d = step * (std::sqrt(double(code_dist)) - coarse.slack - double(coarse_.slack[row]));
    return d > 0.0 ? d * (1.0 - 1e-12) : d;
  };
  // Whether a row's lower bound surely reaches `limit` (so a strict comparison with it fails),
  // without the square root: sqrt(c) >= a + slack  <=  c >= (a + slack)^2 (1 + 1e-9) for
  // a + slack >= 0, where a = limit / step widened for the rounding above, plus the query's slack.
  auto reaches = [&](uint32_t code_dist, uint32_t row, double a) {
    const double t = a + double(coarse_.slack[row]);
    return t >= 0.0 && double(code_dist) >= t * t * (1.0 + 1e-9);
  };
  auto widened = [&](double limit) { return limit / (step * (1.0 - 1e-12)) + coarse.slack; };

  // The k least bounds so far (a heap, greatest on top), by place in `kept`.
  thread_local std::vector<std::pair<double, uint32_t>> least;
  least.clear();
  const size_t want = size_t(std::min<uint64_t>(top.k, UINT32_MAX));
  double least_a = std::numeric_limits<double>::infinity();  // widened(least's top) when full
  uint32_t code_dist[kCoarseChunk];
  uint32_t at = 0;
  for (uint32_t l : lists) {
    const size_t from = list_starts_[l], to = list_starts_[l + 1];
    for (size_t i = from; i < to; i += kCoarseChunk) {
      const size_t end = std::min(to, i + kCoarseChunk);
      code_distance_sq_rows(coarse.codes.data(), coarse_.codes.data() + i * stride, stride, end - i, code_dist);
      for (size_t r = i; r < end; ++r) {
        if (!all_pass && !passes_filter(filter.words, std::span<const uint64_t>(bit_words_.data() + bit_starts_[r],
                                                                                bit_starts_[r + 1] - bit_starts_[r])))
          continue;
        const uint32_t c = code_dist[r - i];
        const uint32_t place = uint32_t(kept.size());
        kept.push_back({c, uint32_t(r), at++});
        if (least.size() == want && reaches(c, uint32_t(r), least_a)) continue;
        const double bound = lower(c, uint32_t(r));
        if (least.size() < want) {
          least.push_back({bound, place});
          std::push_heap(least.begin(), least.end());
        } else if (bound < least.front().first) {
          std::pop_heap(least.begin(), least.end());
          least.back() = {bound, place};
          std::push_heap(least.begin(), least.end());
        } else {
          continue;
        }
        if (least.size() == want) least_a = widened(least.front().first);
      }
    }
  }
  constexpr uint32_t kScored = UINT32_MAX;
  auto score = [&](const Kept& b) {
    const float s =
        -prep.kt->euclidean_distance_sq(prep.q, std::span<const float>(rows_.floats.data() + size_t(b.row) * dim, dim));
    top.offer_at(s, b.at, ids_[b.row]);
  };
  // The rows to score are scattered: ask for all of a batch's lines before scoring any of them.
  auto prefetch = [&](uint32_t row) {
    const char* p = reinterpret_cast<const char*>(rows_.floats.data() + size_t(row) * dim);
    for (size_t off = 0; off < dim * sizeof(float); off += 64) __builtin_prefetch(p + off);
  };
  for (const auto& b : least) prefetch(kept[b.second].row);
  for (const auto& b : least) {
    score(kept[b.second]);
    kept[b.second].row = kScored;
  }
  // The float kernel's result for a row at true squared distance D is at least
  // D (1 - (dim + 2) 2^-24) less dim 2^-126 (products that underflow); these margins are wider.
  // A row whose bound exceeds `reach` therefore scores below the worst kept one.
  const double shrink = 1.0 - double(dim + 8) * 0x1p-23, underflow = double(dim) * 0x1p-126;
  auto reach_of = [&](float worst) {
    return std::sqrt((std::max(0.0, -double(worst)) + underflow) / shrink) * (1.0 + 1e-12);
  };
  float worst = 0.0f;
  double reach_a = std::numeric_limits<double>::infinity();  // widened(reach)
  if (top.bounded()) reach_a = widened(reach_of(worst = top.worst()));
  thread_local std::vector<uint32_t> chosen;
  chosen.clear();
  for (uint32_t i = 0; i < kept.size(); ++i)
    if (kept[i].row != kScored && !reaches(kept[i].code_dist, kept[i].row, reach_a)) chosen.push_back(i);
  for (uint32_t i : chosen) prefetch(kept[i].row);
  for (uint32_t i : chosen) {
    if (reaches(kept[i].code_dist, kept[i].row, reach_a)) continue;
    score(kept[i]);
    if (top.bounded() && top.worst() != worst) reach_a = widened(reach_of(worst = top.worst()));
  }
  top.seq = at;
}

std::vector<Scored> IvfIndex::search(std::span<const float> query, uint64_t k, const FilterBitset& filter) const {
  if (k == 0 || centroids_.empty()) return {};
  const QueryPrep prep = QueryPrep::for_metric(query, metric_);
  const size_t c_count = centroids_.size();
  thread_local std::vector<float> centroid_scores;
  centroid_scores.resize(c_count);
  score_ivf_rows(prep, centroid_rows_, 0, c_count, centroid_scores.data());

  // The probed centroids are the first of a stable sort by score (not-a-number last): the same
  // as a sort by score, then centroid number, of which only the first probes are needed.
  const size_t probes = size_t(std::min<uint64_t>(c_count, n_probe_));
  thread_local std::vector<uint32_t> order;
  order.resize(c_count);
  for (size_t c = 0; c < c_count; ++c) order[c] = uint32_t(c);
  const float* sc = centroid_scores.data();
  auto ranks_before = [sc](uint32_t a, uint32_t b) {
    const float x = sc[a], y = sc[b];
    const bool x_first = !std::isnan(x) && (std::isnan(y) || x > y);
    const bool y_first = !std::isnan(y) && (std::isnan(x) || y > x);
    return x_first || (!y_first && a < b);
  };
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(probes), order.end(), ranks_before);

  TopK top(k);
  const bool all_pass = is_all_pass_filter(filter.words);
  const CoarseQuery* coarse = coarse_query(query);
  // A stored form may hold fewer lists than centroids: a centroid without a list has no entries.
  const auto listed = std::remove_if(order.begin(), order.begin() + ptrdiff_t(probes),
                                     [&](uint32_t c) { return c >= list_count(); });
  const std::span<const uint32_t> probed(order.data(), size_t(listed - order.begin()));
  if (coarse) {
    scan_coarse(prep, probed, filter, all_pass, *coarse, top);
  } else {
    for (uint32_t list : probed) scan_list(prep, list, filter, all_pass, top);
  }
  return top.take();
}

Bytes IvfIndex::serialize_to_bytes() const {
  Bytes out;
  out.reserve(kHeaderBytes + centroid_rows_.floats.size() * 4 + rows_.floats.size() * 4 + ids_.size() * 48 +
              bit_words_.size() * 8 + centroids_.size() * 8 + list_count() * 8 + 8);
  put_fixed64(out, n_lists_);
  put_fixed64(out, n_probe_);
  out.push_back(uint8_t(metric_));
  put_fixed64(out, centroids_.size());
  for (const auto& c : centroids_) put_floats(out, c);
  put_fixed64(out, list_count());
  for (size_t l = 0; l < list_count(); ++l) {
    put_fixed64(out, list_starts_[l + 1] - list_starts_[l]);
    for (size_t i = list_starts_[l]; i < list_starts_[l + 1]; ++i) {
      put_fixed64(out, uint64_t(ids_[i]));
      put_fixed64(out, uint64_t(ids_[i] >> 64));
      // The bitset's fixed-width form: its word count (32 bits), then the words.
      const size_t words = bit_starts_[i + 1] - bit_starts_[i];
      put_fixed64(out, 4 + 8 * words);
      put_fixed32(out, uint32_t(words));
      for (size_t w = bit_starts_[i]; w < bit_starts_[i + 1]; ++w) put_fixed64(out, bit_words_[w]);
      put_floats(out, rows_.row(i));
    }
  }
  return out;
}

std::optional<IvfIndex> IvfIndex::deserialize_from_bytes(ByteView bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  IvfIndex out;
  out.n_lists_ = decode_fixed64(bytes.data());
  out.n_probe_ = decode_fixed64(bytes.data() + 8);
  out.metric_ = bytes[16] == 1   ? DistanceMetric::Euclidean
                : bytes[16] == 2 ? DistanceMetric::SparseDot
                                 : DistanceMetric::Cosine;
  IvfFileReader r(bytes);
  r.skip(17);
  uint64_t c_count;
  if (!r.u64(c_count) || c_count > (bytes.size() - kHeaderBytes) / 8) return std::nullopt;
  out.centroids_.resize(size_t(c_count));
  for (auto& c : out.centroids_)
    if (!r.floats(c)) return std::nullopt;
  uint64_t l_count;
  if (!r.u64(l_count) || l_count > r.remaining() / 8) return std::nullopt;
  out.list_starts_.reserve(size_t(l_count) + 1);
  std::vector<float> v;
  for (uint64_t l = 0; l < l_count; ++l) {
    out.list_starts_.push_back(out.list_starts_.back());
    uint64_t e_count;
    if (!r.u64(e_count) || e_count > r.remaining() / kMinEntryBytes) return std::nullopt;
    for (uint64_t e = 0; e < e_count; ++e) {
      uint64_t lo, hi, b;
      if (!r.u64(lo) || !r.u64(hi) || !r.u64(b) || b > r.remaining()) return std::nullopt;
      auto bits = FilterBitset::from_bytes(r.rest().first(size_t(b)));
      if (!bits) return std::nullopt;
      r.skip(size_t(b));  // bytes of b that the bitset does not use are skipped
      if (!r.floats(v)) return std::nullopt;
      out.push_entry((u128(hi) << 64) | lo, bits->first.words, v, inv_norm_for(v, out.metric_));
    }
  }
  out.lay_out_centroids();
  out.prepare_coarse();
  return out;
}

}  // namespace quelm

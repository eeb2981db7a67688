/*
 * Stores vectors as rows of 8-bit codes and answers a query by decoding them. An add widens the
 * shared per-component bounds to cover its vector, codes the vector between them and appends the
 * row; a search ranks the rows that pass the filter, then scores the best of them again. Codes are
 * written once, under the bounds of their add, but decoded under those of the search, so a row's
 * decoded values can move as bounds widen.
 */
#include "index/scann_index.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "index/filter.h"
#include "index/hnsw_node.h"
#include "index/similarity.h"

namespace quelm {
namespace {

// Marks the held field poisoned when its holder leaves by an exception, its update unfinished.
template <class M>
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(M& m) : m_(m), depth_(std::uncaught_exceptions()) {}
  // Writes a flag that the mutex guards, so the guard must be declared after its lock and thus be
  // destroyed first. An early return raises no exception count and marks nothing.
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > depth_) m_.poisoned = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  M& m_;
  int depth_;
};

const char* poisoned_text(ScannIndex::Field f) {
  switch (f) {
    case ScannIndex::Field::MinBound:
      return "ScannIndex min_bound lock poisoned";
    case ScannIndex::Field::MaxBound:
      return "ScannIndex max_bound lock poisoned";
    case ScannIndex::Field::Dim:
      return "ScannIndex dim lock poisoned";
    case ScannIndex::Field::BoundsInitialized:
      return "ScannIndex bounds_initialized lock poisoned";
    case ScannIndex::Field::Entries:
      return "ScannIndex entries lock poisoned";
  }
  return "";
}

// The query's prepared form cut to its first m components, its norm still that of the whole
// query (both passes divide by the full query's norm).
QueryPrep first_components(const QueryPrep& full, size_t m) {
  QueryPrep p = full;
  p.q = full.q.first(std::min(m, full.q.size()));
  return p;
}

float inv_sqrt_above_eps(float sq) {
  const float n = std::sqrt(sq);
  return zero_norm(n) ? 0.0f : 1.0f / n;
}

}  // namespace

std::vector<uint8_t> quantize(std::span<const float> v, std::span<const float> lo, std::span<const float> hi) {
  const size_t n = std::min({v.size(), lo.size(), hi.size()});
  std::vector<uint8_t> codes(n);
  for (size_t i = 0; i < n; ++i) {
    const float range = hi[i] - lo[i];
    // Negated so that a not-a-number range lands here too. With hi equal to lo, code 128 decodes
    // to lo exactly.
    if (!(range >= kEps)) {
      codes[i] = 128;
      continue;
    }
    // With bounds -1 and 1, 0.5 gives 1.5 / 2 × 255 = 191.25, code 191. A not-a-number x fails
    // both tests below and codes to 0.
    const float x = std::round((v[i] - lo[i]) / range * 255.0f);  // half away from zero
    // Clamped so that no value (not even a not-a-number one) converts outside a byte.
    codes[i] = x >= 255.0f ? 255 : x > 0.0f ? uint8_t(x) : 0;
  }
  return codes;
}

ScannIndex::PoisonMutex& ScannIndex::mutex_of(Field f) const {
  switch (f) {
    case Field::MinBound:
      return min_mu_;
    case Field::MaxBound:
      return max_mu_;
    case Field::Dim:
      return dim_mu_;
    case Field::BoundsInitialized:
      return init_mu_;
    case Field::Entries:
      return entries_mu_;
  }
  return entries_mu_;
}

// Nothing in the class clears a mark, and add needs all five fields, so one mark stops later adds
// from storing rows while searches go on.
void ScannIndex::mark_poisoned(Field f) {
  PoisonMutex& m = mutex_of(f);
  std::lock_guard<std::mutex> g(m.mu);
  m.poisoned = true;
}

Result<std::unique_lock<std::mutex>> ScannIndex::take(PoisonMutex& m, Field f) {
  std::unique_lock<std::mutex> lock(m.mu);
  if (m.poisoned) return fail(Error::runtime(poisoned_text(f)));
  return lock;
}

// Undoes quantize up to rounding: under bounds -1 and 1, code 191 gives 2 × 191 / 255 - 1, about
// 0.498. The codes and both bounds must hold at least n elements; nothing checks that here.
void ScannIndex::decode(const std::vector<uint8_t>& codes, size_t n, const std::vector<float>& lo,
                        const std::vector<float>& hi, std::vector<float>& out) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = (hi[i] - lo[i]) * (float(codes[i]) / 255.0f) + lo[i];
}

Status ScannIndex::add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset) {
  const auto* full = vector.get_if<vec::Full>();
  if (!full) return fail(Error::validation("vec_data", "ScannIndex::add only accepts full vectors (ERR-031)"));
  const std::vector<float>& v = full->values;

  {  // The bounds include the vector being added, so the first vector codes to 128 throughout.
    // All four are held together so that no other add can see the flag set while bounds or dim are
    // still unset.
    auto lo = QUELM_TRY(take(min_mu_, Field::MinBound));
    auto hi = QUELM_TRY(take(max_mu_, Field::MaxBound));
    auto dim = QUELM_TRY(take(dim_mu_, Field::Dim));
    auto init = QUELM_TRY(take(init_mu_, Field::BoundsInitialized));
    PoisonOnThrow p1(min_mu_), p2(max_mu_), p3(dim_mu_), p4(init_mu_);
    if (bounds_initialized_) {
      if (v.size() == dim_) {
        for (size_t i = 0; i < v.size(); ++i) {
          if (v[i] < min_bound_[i]) min_bound_[i] = v[i];
          if (v[i] > max_bound_[i]) max_bound_[i] = v[i];
        }
      }
    } else {
      min_bound_ = v;
      max_bound_ = v;
      dim_ = v.size();
      bounds_initialized_ = true;
    }
  }  // released last taken first

  size_t dim;
  {
    auto g = QUELM_TRY(take(dim_mu_, Field::Dim));
    dim = dim_;
  }
  // An empty vector passes whatever the dim and becomes a row without codes.
  if (!v.empty() && v.size() != dim)
    return fail(Error::validation("vec_data", "ScannIndex::add vector dim " + std::to_string(v.size()) +
                                                  " != index dim " + std::to_string(dim) + " (ERR-031)"));

  ScannEntry e;
  e.id = id;
  e.bitset = std::move(bitset);
  e.storage_offset = storage_offset;
  {
    // Another add may have widened the bounds since the first block; they never shrink, so this
    // vector's values are still covered.
    auto lo = QUELM_TRY(take(min_mu_, Field::MinBound));
    auto hi = QUELM_TRY(take(max_mu_, Field::MaxBound));
    e.codes = quantize(v, min_bound_, max_bound_);
  }
  for (float x : v) e.norm_sq += x * x;

  auto g = QUELM_TRY(take(entries_mu_, Field::Entries));
  PoisonOnThrow p(entries_mu_);
  entries_.push_back(std::move(e));
  return ok();
}

std::vector<Scored> ScannIndex::search(std::span<const float> q, const FilterBitset& filter, uint64_t k) {
  if (k == 0) return {};
  // Poisoned marks are ignored here: a search only reads.
  std::lock_guard<std::mutex> ge(entries_mu_.mu);
  std::lock_guard<std::mutex> glo(min_mu_.mu);
  std::lock_guard<std::mutex> ghi(max_mu_.mu);
  bool initialized;
  {
    std::lock_guard<std::mutex> gi(init_mu_.mu);
    initialized = bounds_initialized_;
  }
  if (!initialized || min_bound_.empty() || entries_.empty()) return {};

  const QueryPrep full = QueryPrep::for_metric(q, metric_);
  const size_t bound_len = std::min(min_bound_.size(), max_bound_.size());
  std::vector<float> decoded;

  // First pass: every code row, decoded, against the query; cosine divides by the norm of the
  // full-precision vector.
  const QueryPrep first = first_components(full, bound_len);
  std::vector<Scored> pass1;
  std::vector<uint32_t> row_of;  // entry position of each pass-1 pair
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ScannEntry& e = entries_[i];
    if (!passes_filter(filter.words, e.bitset.words)) continue;
    // Kept by a row whose code count differs from the query's length: it ranks below the other
    // numbers but stays listed, and reaches the second pass if there is room.
    float s = -std::numeric_limits<float>::infinity();
    if (e.codes.size() == q.size() && !q.empty()) {
      decode(e.codes, first.q.size(), min_bound_, max_bound_, decoded);
      const float inv = inv_sqrt_above_eps(e.norm_sq);
      // The 0 is set here because score_view, given no usable inverse norm, would fall back to the
      // norm of the decoded values.
      s = metric_ == DistanceMetric::Cosine && inv == 0.0f ? 0.0f : score_view(first, decoded, inv, false);
    }
    // The id here is an index into row_of, not the entry's own, so two rows added under one id
    // stay apart.
    pass1.push_back({u128(row_of.size()), s});
    row_of.push_back(uint32_t(i));
  }
  order_by_score(pass1);
  // With k = 5, a factor of 10, 100 rows and 30 past the filter, this keeps min(50, 100, 30) = 30.
  const uint64_t keep = std::min<uint64_t>({rerank_factor_ * k, entries_.size(), pass1.size()});

  // Second pass: the kept rows re-scored against their decoded values alone.
  std::vector<Scored> pass2;
  pass2.reserve(size_t(keep));
  for (size_t j = 0; j < keep; ++j) {
    const ScannEntry& e = entries_[row_of[size_t(pass1[j].id)]];
    const size_t kdim = std::min(bound_len, e.codes.size());
    float s = 0.0f;
    if (metric_ != DistanceMetric::Cosine || kdim > 0) {
      decode(e.codes, kdim, min_bound_, max_bound_, decoded);
      float nx_sq = 0.0f;
      for (float x : decoded) nx_sq += x * x;
      const size_t m = std::min(kdim, q.size());
      const float inv = inv_sqrt_above_eps(nx_sq);
      // Under cosine a row whose decoded norm is zero keeps the score 0; the other metrics do not
      // read inv.
      if (metric_ != DistanceMetric::Cosine || inv > 0.0f)
        s = score_view(first_components(full, m), std::span<const float>(decoded).first(m), inv, false);
    }
    pass2.push_back({e.id, s});
  }
  // The sort is stable, so ties keep their first-pass order, and ties there keep row order.
  order_by_score(pass2);
  if (pass2.size() > k) pass2.resize(size_t(k));
  return pass2;
}

size_t ScannIndex::size() const {
  std::lock_guard<std::mutex> g(entries_mu_.mu);
  return entries_.size();
}

std::vector<ScannEntry> ScannIndex::entries() const {
  std::lock_guard<std::mutex> g(entries_mu_.mu);
  return entries_;
}

// Locks apart from max_bound, so an add between the two calls can yield bounds of different
// moments.
std::vector<float> ScannIndex::min_bound() const {
  std::lock_guard<std::mutex> g(min_mu_.mu);
  return min_bound_;
}

std::vector<float> ScannIndex::max_bound() const {
  std::lock_guard<std::mutex> g(max_mu_.mu);
  return max_bound_;
}

}  // namespace quelm

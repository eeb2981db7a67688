#include "index/ivf_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "index/chacha.h"
#include "index/filter.h"
#include "index/hnsw_node.h"
#include "index/kernels.h"
#include "index/similarity.h"

namespace quelm {
namespace {

float inv_norm_for(std::span<const float> v, DistanceMetric metric) {
  return metric == DistanceMetric::Cosine ? inverse_norm(vector_norm(v)).value_or(0.0f) : 0.0f;
}

// One scoring path for training and search: the index's scoring unit, with the cached inverse
// norms of both sides under cosine.
float score_pair(std::span<const float> a, float a_inv, std::span<const float> b, float b_inv, DistanceMetric metric) {
  return score_view(QueryPrep::from_cached(a, a_inv, metric), b, b_inv, false);
}

// The index of the best centroid for `e`: a centroid wins only with a strictly greater score,
// so ties keep the lower centroid and a not-a-number score never wins.
uint32_t best_centroid(const IvfEntry& e, const std::vector<std::vector<float>>& cs, const std::vector<float>& inv,
                       DistanceMetric metric) {
  uint32_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < cs.size(); ++c) {
    const float s = score_pair(e.vector, e.inv_norm, cs[c], inv[c], metric);
    if (s > best_score) {
      best_score = s;
      best = uint32_t(c);
    }
  }
  return best;
}

// The assignment step over all entries; returns how many assignments changed. Each entry's
// answer depends only on it and the centroids, so the work is split across threads when it is
// large without changing the result.
uint64_t assign_all(const std::vector<IvfEntry>& entries, const std::vector<std::vector<float>>& cs,
                    DistanceMetric metric, std::vector<uint32_t>& assignment) {
  std::vector<float> inv(cs.size());
  for (size_t c = 0; c < cs.size(); ++c) inv[c] = inv_norm_for(cs[c], metric);
  std::vector<uint8_t> changed(entries.size(), 0);
  auto run = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const uint32_t b = best_centroid(entries[i], cs, inv, metric);
      if (b != assignment[i]) {
        assignment[i] = b;
        changed[i] = 1;
      }
    }
  };
  const uint64_t work = uint64_t(entries.size()) * cs.size();
  const unsigned threads = work < (uint64_t{1} << 20) ? 1u : std::max(1u, std::thread::hardware_concurrency());
  if (threads == 1) {
    run(0, entries.size());
  } else {
    std::vector<std::thread> pool;
    const size_t chunk = (entries.size() + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
      const size_t from = std::min(entries.size(), t * chunk), to = std::min(entries.size(), from + chunk);
      pool.emplace_back(run, from, to);
    }
    for (auto& th : pool) th.join();
  }
  uint64_t n = 0;
  for (uint8_t c : changed) n += c;
  return n;
}

// The update step: each centroid becomes the mean of its entries; an empty cluster is re-seeded
// with a randomly drawn entry's vector so that no list is left without a centroid.
std::vector<std::vector<float>> update_centroids(const std::vector<IvfEntry>& entries,
                                                 const std::vector<uint32_t>& assignment, size_t c_count, size_t dim,
                                                 ChaCha12Rng& rng) {
  std::vector<std::vector<float>> sums(c_count, std::vector<float>(dim, 0.0f));
  std::vector<uint64_t> counts(c_count, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t a = assignment[i];
    ++counts[a];
    const auto& v = entries[i].vector;
    // Sums have the first training vector's length; extra components of a longer vector are
    // left out and a shorter one adds to its own components only.
    const size_t n = std::min(v.size(), dim);
    for (size_t d = 0; d < n; ++d) sums[a][d] += v[d];
  }
  for (size_t j = 0; j < c_count; ++j) {
    if (counts[j] > 0) {
      const float r = 1.0f / float(counts[j]);
      for (float& x : sums[j]) x *= r;
    } else {
      sums[j] = entries[uniform_below(rng, entries.size())].vector;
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

// ---- byte form ----

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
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
    for (size_t i = 0; i < d; ++i)
      out[i] = std::bit_cast<float>(decode_fixed32(b_.data() + pos_ + 4 * i));
    pos_ += 4 * size_t(d);
    return true;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

void put_floats(Bytes& out, const std::vector<float>& v) {
  put_fixed64(out, v.size());
  for (float x : v) put_fixed32(out, std::bit_cast<uint32_t>(x));
}

// The smallest encoded entry: id 16, bitset length 8, bitset count 4, dimension 8 bytes (36).
// The reader's bound uses 32, the length of the three fixed fields, so any valid form passes.
constexpr uint64_t kMinEntryBytes = 32;
constexpr size_t kHeaderBytes = 25;

}  // namespace

uint64_t IvfIndex::list_count_for(uint64_t n) { return uint64_t(std::sqrt(double(n))) + 1; }

void IvfIndex::cache_norms() {
  centroid_inv_norms_.resize(centroids_.size());
  for (size_t c = 0; c < centroids_.size(); ++c) centroid_inv_norms_[c] = inv_norm_for(centroids_[c], metric_);
  for (auto& list : lists_)
    for (auto& e : list) e.inv_norm = inv_norm_for(e.vector, metric_);
}

IvfIndex IvfIndex::build(std::vector<IvfEntry> entries, const IvfParams& params) {
  IvfIndex out;
  out.n_lists_ = params.n_lists;
  out.n_probe_ = params.n_probe;
  out.metric_ = params.metric;
  if (entries.empty()) return out;
  for (auto& e : entries) e.inv_norm = inv_norm_for(e.vector, params.metric);

  const size_t c_count = size_t(std::max<uint64_t>(1, std::min<uint64_t>(params.n_lists, entries.size())));
  const size_t dim = entries[0].vector.size();
  ChaCha12Rng rng(kIndexRngKey);  // fresh per build: a build depends only on its entries

  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = 1; i < order.size(); ++i) std::swap(order[i], order[uniform_below(rng, i + 1)]);
  std::vector<std::vector<float>> centroids(c_count);
  for (size_t j = 0; j < c_count; ++j) centroids[j] = entries[order[j]].vector;

  std::vector<uint32_t> assignment(entries.size(), 0);
  for (int round = 0; round < kMaxRounds; ++round) {
    const uint64_t changes = assign_all(entries, centroids, params.metric, assignment);
    auto next = update_centroids(entries, assignment, c_count, dim, rng);
    float max_shift = 0.0f;
    for (size_t j = 0; j < c_count; ++j) {
      const float s = centroid_shift(centroids[j], next[j], params.metric);
      if (s > max_shift) max_shift = s;  // a not-a-number shift is ignored
    }
    centroids = std::move(next);
    if (changes == 0 && max_shift < kShiftBound) break;
  }

  // Lists follow the last round's assignments (made against the centroids before its update).
  out.lists_.assign(c_count, {});
  for (size_t i = 0; i < entries.size(); ++i) out.lists_[assignment[i]].push_back(std::move(entries[i]));
  // A search reads a list front to back: its vectors are copied again in list order, all new
  // copies alive at once, so that each list's floats lie close together on the heap.
  std::vector<std::vector<float>> in_order;
  in_order.reserve(entries.size());
  for (const auto& list : out.lists_)
    for (const auto& e : list) in_order.emplace_back(e.vector);
  size_t next = 0;
  for (auto& list : out.lists_)
    for (auto& e : list) e.vector.swap(in_order[next++]);
  out.centroids_ = std::move(centroids);
  out.cache_norms();
  return out;
}

std::vector<Scored> IvfIndex::search(std::span<const float> query, uint64_t k, const FilterBitset& filter) const {
  if (k == 0 || centroids_.empty()) return {};
  const QueryPrep prep = QueryPrep::for_metric(query, metric_);
  std::vector<Scored> cs(centroids_.size());
  for (size_t c = 0; c < centroids_.size(); ++c)
    cs[c] = {u128(c), score_view(prep, centroids_[c], centroid_inv_norms_[c], false)};
  order_by_score(cs);

  // The best k in a bounded heap, ranked as a stable sort by score would rank them (ties by
  // probe order), so no more than k pairs are ever kept.
  struct Hit {
    float score;
    uint64_t seq;
    u128 id;
  };
  auto before = [](const Hit& a, const Hit& b) {  // a ranks before b
    if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
    if (!std::isnan(a.score) && a.score != b.score) return a.score > b.score;
    return a.seq < b.seq;
  };
  std::vector<Hit> heap;  // worst on top
  heap.reserve(size_t(std::min<uint64_t>(k, 4096)));
  uint64_t seq = 0;
  const size_t probes = size_t(std::min<uint64_t>(cs.size(), n_probe_));
  for (size_t p = 0; p < probes; ++p) {
    // A stored form may hold fewer lists than centroids: a centroid without a list has no entries.
    const size_t list = size_t(cs[p].id);
    if (list >= lists_.size()) continue;
    const auto& entries = lists_[list];
    for (size_t i = 0; i < entries.size(); ++i) {
      const IvfEntry& e = entries[i];
      if (i + 2 < entries.size()) __builtin_prefetch(entries[i + 2].vector.data());
      if (!passes_filter(filter.words, e.bitset.words)) continue;
      const Hit h{score_view(prep, e.vector, e.inv_norm, false), seq++, e.id};
      if (heap.size() < k) {
        heap.push_back(h);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(h, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = h;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<Scored> hits(heap.size());
  for (size_t i = 0; i < heap.size(); ++i) hits[i] = {heap[i].id, heap[i].score};
  return hits;
}

Bytes IvfIndex::serialize_to_bytes() const {
  Bytes out;
  put_fixed64(out, n_lists_);
  put_fixed64(out, n_probe_);
  out.push_back(uint8_t(metric_));
  put_fixed64(out, centroids_.size());
  for (const auto& c : centroids_) put_floats(out, c);
  put_fixed64(out, lists_.size());
  for (const auto& list : lists_) {
    put_fixed64(out, list.size());
    for (const auto& e : list) {
      put_fixed64(out, uint64_t(e.id));
      put_fixed64(out, uint64_t(e.id >> 64));
      const Bytes bits = e.bitset.to_bytes();
      put_fixed64(out, bits.size());
      out.insert(out.end(), bits.begin(), bits.end());
      put_floats(out, e.vector);
    }
  }
  return out;
}

std::optional<IvfIndex> IvfIndex::deserialize_from_bytes(ByteView bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  IvfIndex out;
  out.n_lists_ = decode_fixed64(bytes.data());
  out.n_probe_ = decode_fixed64(bytes.data() + 8);
  out.metric_ = bytes[16] == 1 ? DistanceMetric::Euclidean
                : bytes[16] == 2 ? DistanceMetric::SparseDot
                                 : DistanceMetric::Cosine;
  Reader r(bytes);
  r.skip(17);
  uint64_t c_count;
  if (!r.u64(c_count) || c_count > (bytes.size() - kHeaderBytes) / 8) return std::nullopt;
  out.centroids_.resize(size_t(c_count));
  for (auto& c : out.centroids_)
    if (!r.floats(c)) return std::nullopt;
  uint64_t l_count;
  if (!r.u64(l_count) || l_count > r.remaining() / 8) return std::nullopt;
  out.lists_.resize(size_t(l_count));
  for (auto& list : out.lists_) {
    uint64_t e_count;
    if (!r.u64(e_count) || e_count > r.remaining() / kMinEntryBytes) return std::nullopt;
    list.resize(size_t(e_count));
    for (auto& e : list) {
      uint64_t lo, hi, b;
      if (!r.u64(lo) || !r.u64(hi) || !r.u64(b) || b > r.remaining()) return std::nullopt;
      e.id = (u128(hi) << 64) | lo;
      auto bits = FilterBitset::from_bytes(r.rest().first(size_t(b)));
      if (!bits) return std::nullopt;
      e.bitset = std::move(bits->first);
      r.skip(size_t(b));  // bytes of b that the bitset does not use are skipped
      if (!r.floats(e.vector)) return std::nullopt;
    }
  }
  out.cache_norms();
  return out;
}

}  // namespace quelm

// IvfIndex: the inverted-file alternate of the vector index. The vectors are clustered by
// k-means into about sqrt(n) lists; a query scores the centroids, probes the best lists and
// scores only their entries. Never maintained incrementally: CPIndex rebuilds it from its nodes
// when they have changed since the last build.
//
// Entries hold their own copies of ids, bitsets and floats, so a search touches neither the node
// map nor the vector store. Scores are similarities (higher is closer), computed by the index's
// one scoring unit (`score_view`) or, for a block of rows of the query's length, by the row
// forms of the same kernels, which give the same bits.
//
// Layout: the entries of all lists lie end to end in list order, one array per field (ids,
// inverse norms, bitset words, floats); the floats are one 64-byte aligned block, so a probed
// list is one contiguous run of rows. `lists()` gives them back as `IvfEntry` values.
//
// Under Euclidean distance each row also has a coarse copy, one byte per component on a grid of
// one step for all components, and the distance in steps from the row to its grid point. A
// query bounds every probed row's distance from the codes (the code distance less both sides'
// distances to the grid), scores the k rows of the least bounds, then only the rows whose bound
// (widened by the float kernel's rounding) leaves them a chance to enter the best k: the scan
// reads a quarter of the bytes, and the answers are those of scoring every row. Made whenever
// the rows are laid out; not stored.
//
// A plain value: not thread-safe; CPIndex keeps it in a slot behind a mutex. `build` may run
// its assignment steps on the TBB pool: it honours the concurrency of the arena it is called in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/codec.h"
#include "base/id128.h"
#include "index/scored.h"
#include "model/vector.h"

namespace quelm {

struct QueryPrep;

struct IvfEntry {
  u128 id = 0;
  FilterBitset bitset;
  std::vector<float> vector;
  // 1 / |vector| under cosine when above 2^-23, else 0 (recomputed on load: not stored).
  float inv_norm = 0.0f;

  bool operator==(const IvfEntry& o) const { return id == o.id && bitset == o.bitset && vector == o.vector; }
};

// A std::allocator that aligns to 64 bytes (one cache line; one 16-lane register).
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

// Rows of floats laid end to end: row i is floats[starts[i], starts[i + 1]). `dim` is the
// common length when every row has it (then row i starts at i * dim), kMixed otherwise.
struct IvfRows {
  static constexpr size_t kMixed = ~size_t{0};
  std::vector<float, CacheLineAllocator<float>> floats;
  std::vector<size_t> starts{0};
  std::vector<float> inv_norms;  // per row: 1 / |row| under cosine when above 2^-23, else 0
  size_t dim = kMixed;

  size_t size() const { return starts.size() - 1; }
  std::span<const float> row(size_t i) const { return {floats.data() + starts[i], starts[i + 1] - starts[i]}; }
  void push(std::span<const float> v, float inv_norm);
};

struct IvfParams {
  uint64_t n_lists = 1;
  uint64_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
};

class IvfIndex {
 public:
  static constexpr uint64_t kDefaultProbe = 10;
  static constexpr int kMaxRounds = 20;
  static constexpr float kShiftBound = 1e-4f;

  // The list count asked for n nodes: floor(sqrt(n)) + 1.
  static uint64_t list_count_for(uint64_t n);

  // Trains on `entries` (in the order given) and lists them. Deterministic: the same entries in
  // the same order give the same centroids and lists.
  static IvfIndex build(std::vector<IvfEntry> entries, const IvfParams& params);

  // Best first, at most k; an entry is scored only in the first min(C, n_probe) lists.
  std::vector<Scored> search(std::span<const float> query, uint64_t k, const FilterBitset& filter) const;

  // The stored form (little-endian, no padding); see docs/ivf_format.md.
  Bytes serialize_to_bytes() const;
  // Nothing when the bytes are not a complete, valid form. Every count is bounded by the bytes
  // that remain before anything is allocated for it.
  static std::optional<IvfIndex> deserialize_from_bytes(ByteView bytes);

  const std::vector<std::vector<float>>& centroids() const { return centroids_; }
  // The lists as entries (copies; for tests and tools, not for searching).
  std::vector<std::vector<IvfEntry>> lists() const;
  // Every entry's id, the lists end to end.
  std::span<const u128> ids() const { return ids_; }
  size_t list_count() const { return list_starts_.size() - 1; }
  uint64_t n_lists() const { return n_lists_; }
  uint64_t n_probe() const { return n_probe_; }
  DistanceMetric metric() const { return metric_; }
  // Needs exclusive access (the benchmark varies it).
  void set_n_probe(uint64_t p) { n_probe_ = p; }

 private:
  // Lays the centroids out as rows with their inverse norms, for the metric.
  void lay_out_centroids();
  // Appends one entry to the last list.
  void push_entry(u128 id, std::span<const uint64_t> bit_words, std::span<const float> v, float inv_norm);
  // Scores list `l` (all of it, or only its entries that pass the filter) into the heap of the best k.
  struct TopK;
  struct CoarseQuery;
  void scan_list(const QueryPrep& prep, size_t l, const FilterBitset& filter, bool all_pass, TopK& top) const;
  // Scores the probed lists through their coarse copies, only the rows that can enter the best k.
  void scan_coarse(const QueryPrep& prep, std::span<const uint32_t> lists, const FilterBitset& filter, bool all_pass,
                   const CoarseQuery& coarse, TopK& top) const;
  // Scores rows [from, to) that pass the filter, each offered to the best k.
  void scan_rows(const QueryPrep& prep, size_t from, size_t to, const FilterBitset& filter, bool all_pass,
                 TopK& top) const;
  // Fills coarse_ from rows_ (Euclidean, rows of one length only; else leaves it unusable).
  void prepare_coarse();
  // The query on the coarse grid, or nothing when the coarse scan cannot be used for it.
  const CoarseQuery* coarse_query(std::span<const float> query) const;

  std::vector<std::vector<float>> centroids_;
  IvfRows centroid_rows_;
  // The entries of every list, end to end in list order: list l is entries
  // [list_starts_[l], list_starts_[l + 1]); an entry's bitset words are
  // bit_words_[bit_starts_[i], bit_starts_[i + 1]).
  std::vector<size_t> list_starts_{0};
  std::vector<u128> ids_;
  std::vector<uint64_t> bit_words_;
  std::vector<size_t> bit_starts_{0};
  IvfRows rows_;
  struct Coarse {
    size_t stride = 0;       // bytes per row (the dimension rounded up to 32); 0 when not usable
    double step = 0.0;       // the grid's step, the same for every component
    std::vector<double> lo;  // per component: the grid's origin (the rows' least finite value)
    double magnitude = 0.0;  // the largest |lo| or |highest value|, for the rounding margins
    std::vector<uint8_t, CacheLineAllocator<uint8_t>> codes;
    // Per row: at least its distance to its grid point, in steps; +inf for a row with a value
    // that is not finite (such a row is always scored).
    std::vector<float> slack;
  } coarse_;
  uint64_t n_lists_ = 1;
  uint64_t n_probe_ = kDefaultProbe;
  DistanceMetric metric_ = DistanceMetric::Cosine;
};

}  // namespace quelm

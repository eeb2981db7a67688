// ScannIndex: the quantised-scan alternate of the vector index. Every vector is kept as one 8-bit
// code per component, scaled between per-component bounds; a query scans all codes once and
// re-scores the best rerank_factor × k on their decoded values. Not saved in the index file:
// CPIndex rebuilds it from its nodes when they have changed since the last build.
//
// Thread-safe: each of the five fields has its own mutex. `add` takes min_bound, max_bound, dim,
// bounds_initialized (in that order), later dim alone, then min_bound and max_bound, then
// entries alone; `search` takes entries, min_bound, max_bound, bounds_initialized and holds the
// first three to its end. `add` never waits for `entries` while it holds another field, so the
// two orders cannot deadlock.
//
// A mutex is marked poisoned when an operation holding it ends by an exception with its update
// unfinished; `add` then refuses to work with that field (Runtime error), `search` ignores it.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "index/scored.h"
#include "model/vector.h"

namespace quelm {

// The interface of the quantised scan, called directly rather than through a table.
class VecIndex {
 public:
  virtual ~VecIndex() = default;
  // Takes over the bitset and the vector.
  virtual Status add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset) = 0;
  virtual std::vector<Scored> search(std::span<const float> query, const FilterBitset& filter, uint64_t k) = 0;
};

struct ScannEntry {
  u128 id = 0;
  FilterBitset bitset;
  std::vector<uint8_t> codes;
  uint64_t storage_offset = 0;  // carried only
  float norm_sq = 0.0f;         // of the floats at add time
};

// Codes of the first min(len(vector), len(min_bound), len(max_bound)) components: 128 for a
// range narrower than 2^-23, else round((x - lo) / (hi - lo) × 255) half away from zero,
// clamped to 0..255.
std::vector<uint8_t> quantize(std::span<const float> vector, std::span<const float> min_bound,
                              std::span<const float> max_bound);

class ScannIndex final : public VecIndex {
 public:
  static constexpr uint64_t kRerankFactor = 10;
  enum class Field : uint8_t { MinBound, MaxBound, Dim, BoundsInitialized, Entries };

  explicit ScannIndex(DistanceMetric metric, uint64_t rerank_factor = kRerankFactor)
      : rerank_factor_(rerank_factor), metric_(metric) {}

  Status add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset) override;
  // Best first, at most k. Never fails.
  std::vector<Scored> search(std::span<const float> query, const FilterBitset& filter, uint64_t k) override;

  size_t size() const;
  std::vector<ScannEntry> entries() const;
  std::vector<float> min_bound() const;
  std::vector<float> max_bound() const;
  DistanceMetric metric() const { return metric_; }

  // Marks a field's mutex poisoned as an interrupted update would (fault injection for tests).
  void mark_poisoned(Field f);

 private:
  struct PoisonMutex {
    std::mutex mu;
    bool poisoned = false;  // guarded by mu
  };
  PoisonMutex& mutex_of(Field f) const;
  // Takes the field; a Runtime error naming it when it is poisoned (the lock is then released).
  static Result<std::unique_lock<std::mutex>> take(PoisonMutex& m, Field f);
  // The decoded value of each of the first n codes under the current bounds.
  static void decode(const std::vector<uint8_t>& codes, size_t n, const std::vector<float>& lo,
                     const std::vector<float>& hi, std::vector<float>& out);

  mutable PoisonMutex entries_mu_, min_mu_, max_mu_, dim_mu_, init_mu_;
  std::vector<ScannEntry> entries_;  // guarded by entries_mu_
  std::vector<float> min_bound_;     // guarded by min_mu_
  std::vector<float> max_bound_;     // guarded by max_mu_
  size_t dim_ = 0;                   // guarded by dim_mu_
  bool bounds_initialized_ = false;  // guarded by init_mu_
  const uint64_t rerank_factor_;
  const DistanceMetric metric_;
};

}  // namespace quelm

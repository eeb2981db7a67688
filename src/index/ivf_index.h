// IvfIndex: the inverted-file alternate of the vector index. The vectors are clustered by
// k-means into about sqrt(n) lists; a query scores the centroids, probes the best lists and
// scores only their entries. Never maintained incrementally: CPIndex rebuilds it from its nodes
// when they have changed since the last build.
//
// Entries hold their own copies of ids, bitsets and floats, so a search touches neither the node
// map nor the vector store. Scores are similarities (higher is closer), computed by the index's
// one scoring unit (`score_view`).
//
// A plain value: not thread-safe; CPIndex keeps it in a slot behind a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/codec.h"
#include "base/id128.h"
#include "index/scored.h"
#include "model/vector.h"

namespace quelm {

struct IvfEntry {
  u128 id = 0;
  FilterBitset bitset;
  std::vector<float> vector;
  // 1 / |vector| under cosine when above 2^-23, else 0 (recomputed on load: not stored).
  float inv_norm = 0.0f;

  bool operator==(const IvfEntry& o) const { return id == o.id && bitset == o.bitset && vector == o.vector; }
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
  const std::vector<std::vector<IvfEntry>>& lists() const { return lists_; }
  uint64_t n_lists() const { return n_lists_; }
  uint64_t n_probe() const { return n_probe_; }
  DistanceMetric metric() const { return metric_; }
  // Needs exclusive access (the benchmark varies it).
  void set_n_probe(uint64_t p) { n_probe_ = p; }

 private:
  // The cached inverse norms of the centroids and entries, for the metric.
  void cache_norms();

  std::vector<std::vector<float>> centroids_;
  std::vector<float> centroid_inv_norms_;
  std::vector<std::vector<IvfEntry>> lists_;
  uint64_t n_lists_ = 1;
  uint64_t n_probe_ = kDefaultProbe;
  DistanceMetric metric_ = DistanceMetric::Cosine;
};

}  // namespace quelm

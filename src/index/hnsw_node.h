// The data of the proximity-graph index: its graph parameters, the index kind and the per-node
// record, with the cached-norm rule that insertion and the index-file reader share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/vector.h"
#include "model/vector_store_format.h"

namespace quelm {

// The kind of an index and, for the index port, a search method. An absent optional method is
// carried as the byte kNoIndexType.
enum class IndexType : uint8_t { Hnsw = 0, Ivf = 1, Flat = 2, DiskAnn = 3, Scann = 4 };
inline constexpr uint8_t kNoIndexType = 5;

// "hnsw", "ivf", "flat", "scann"; nothing for any other text.
std::optional<IndexType> index_type_from_method_name(std::string_view name);

struct HnswConfig {
  std::optional<uint64_t> flat_threshold = 10000;  // none: never scan flat
  uint64_t m = 32;                                 // list bound on layers 1 and above
  uint64_t m_max0 = 64;                            // list bound on layer 0
  uint64_t ef_construction = 100;
  uint64_t ef_search = 100;
  double ml = 0.28853900817779266;  // 1 / ln 32
  uint8_t auto_tune = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  IndexType index_kind = IndexType::Hnsw;

  bool operator==(const HnswConfig&) const = default;
};

// The highest level a node may be drawn at: it bounds the lists (and memory) of one node.
inline constexpr uint64_t kMaxHnswLevel = 255;

// The bounds of a configuration taken from outside (a caller, an index file): `m` at least 2,
// `m_max0` at least `m`, `ml` a finite number above 0 whose highest draw stays within
// kMaxHnswLevel. A Validation error names the first field out of bounds. Configurations that
// break them search badly (m 0: one hit) or exhaust memory on the first add (ml 1e30).
Status check_hnsw_config(const HnswConfig& config);

// One node as the index takes it in and hands out copies of it. Its lists are kept apart.
struct HnswNode {
  static constexpr uint32_t kDeletedFlag = kNodeFlagDeleted;

  VectorRepresentations vector;
  float inv_norm = 0.0f;
  float norm_sq = 0.0f;
  uint32_t flags = 0;
  uint64_t storage_offset = 0;
  FilterBitset bitset;
  u128 id = 0;

  bool is_deleted() const { return (flags & kDeletedFlag) != 0; }
};

struct CachedNorms {
  float inv_norm = 0.0f;
  float norm_sq = 0.0f;
};

// The float view of a vector without a call for the common `Full` form.
inline std::optional<std::span<const float>> f32_view(const VectorRepresentations& v) {
  if (const auto* f = v.get_if<vec::Full>()) return std::span<const float>(f->values);
  if (v.kind() == VectorRepresentations::kMmapFull) return v.as_f32_slice();
  return std::nullopt;
}

// Under cosine and Euclidean, for a vector with a float view: 1/norm and norm*norm when the
// norm exceeds 2^-23, else zeros. Zeros under the sparse dot product or without a view.
CachedNorms cached_norms_for_metric(const VectorRepresentations& vector, DistanceMetric metric);
// The same for floats at hand, under cosine and Euclidean.
CachedNorms cached_norms_of(std::span<const float> floats);

}  // namespace quelm

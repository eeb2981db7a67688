// The data of the proximity-graph index: its graph parameters, the index kind and the per-node
// record, with the cached-norm rule that insertion and the index-file reader share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/id128.h"
#include "core/vector.h"
#include "core/vector_store_format.h"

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

// Field order matters for speed, not meaning: what scoring a node reads (the vector's handle,
// the cached norms and the flags) comes first, so that a search step finds all of it within the
// first kNodeEntryHotBytes of the node's map entry; the id, read only off the hot path, comes
// last. The node's neighbour lists live in the neighbour store alone.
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

// The bytes at the start of a node map entry (the key, then the node) that a search step reads:
// the key, the vector's handle, the norms and the flags.
inline constexpr size_t kNodeEntryHotBytes = 128;

// The slot hint of a node in the node map: where its float vector starts, with the number of
// 64-byte lines to prefetch (at most kMaxLines) in the top byte; 0 for any other form of
// vector. A batched lookup prefetches the vector from it together with the node.
struct NodeVectorHint {
  static constexpr uint64_t kMaxLines = 16;
  static constexpr int kLineShift = 56;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kLineShift) - 1;

  static uint64_t of(const HnswNode& n) {
    const auto* f = n.vector.get_if<vec::Full>();
    if (!f || f->values.empty()) return 0;
    const uint64_t first = reinterpret_cast<uintptr_t>(f->values.data());
    const uint64_t last = first + f->values.size() * sizeof(float) - 1;
    uint64_t lines = (last >> 6) - (first >> 6) + 1;
    if (lines > kMaxLines) lines = kMaxLines;
    return (first & kAddressMask) | (lines << kLineShift);
  }
  // Asks for the lines a hint names; a stale hint costs a useless fetch, nothing more.
  static void prefetch(uint64_t hint) {
    const uint64_t lines = hint >> kLineShift;
    const char* p = reinterpret_cast<const char*>((hint & kAddressMask) & ~uint64_t{63});
    for (uint64_t i = 0; i < lines; ++i) __builtin_prefetch(p + 64 * i);
  }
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

}  // namespace quelm

// The three small value types that record nodes, vector indexes and the vector store share:
//
//  - VectorRepresentations: a node's vector in one of six encodings (the variant order is
//    the variant number of the serialised form and is fixed), with the float views that
//    indexes and search need and a cosine similarity across encodings.
//  - DistanceMetric: the metric of an index or a request; its byte is also its file code.
//  - FilterBitset: per-node filter bits, with the fixed-width byte form used by the
//    vector-index file and the IVF data.
//
// All three are plain values with no locking; copying a MmapFull vector shares its mapping,
// which the mapping's owner must keep valid only as long as any copy holds the keep-alive.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quelm {

// The smallest norm (or squared norm) the vector code treats as non-zero: the float epsilon,
// 2^-23.
inline constexpr float kEps = std::numeric_limits<float>::epsilon();

// A byte range inside a memory-mapped file owned elsewhere (the vector store). `mapping`
// keeps the mapping alive while any vector refers to it; copies share it.
struct MappedRange {
  std::shared_ptr<const void> mapping;
  const uint8_t* data = nullptr;
  size_t size = 0;

  // Present, 4 <= size < 40,000,004 and 4-byte aligned: then it holds size / 4 floats.
  bool usable() const;
  friend bool operator==(const MappedRange& a, const MappedRange& b) {
    return a.data == b.data && a.size == b.size;
  }
};

// Largest mapped range (exclusive) that is read as floats: at most 10,000,000 of them.
inline constexpr size_t kMaxMappedVectorBytes = 40'000'004;

namespace vec {
struct Binary {  // binary code, 64 bits per word
  std::vector<uint64_t> words;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Turbo {  // 4-bit codes, two per byte
  std::vector<uint8_t> codes;
  friend bool operator==(const Turbo&, const Turbo&) = default;
};
struct Sq8 {  // element i stands for data[i] * scale / 127
  std::vector<int8_t> data;
  float scale = 0.0f;
  friend bool operator==(const Sq8&, const Sq8&) = default;
};
struct Full {
  std::vector<float> values;
  friend bool operator==(const Full&, const Full&) = default;
};
struct MmapFull {  // 32-bit floats inside a mapped file; no range after deserialisation
  std::shared_ptr<const MappedRange> range;  // null: absent
  friend bool operator==(const MmapFull& a, const MmapFull& b) {
    return a.range == b.range || (a.range && b.range && *a.range == *b.range);
  }
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
}  // namespace vec

// A node's vector. The alternative's index is the serialised variant number.
class VectorRepresentations {
 public:
  using Variant = std::variant<vec::Binary, vec::Turbo, vec::Sq8, vec::Full, vec::MmapFull, vec::None>;
  enum Kind : uint8_t { kBinary = 0, kTurbo, kSq8, kFull, kMmapFull, kNone };

  VectorRepresentations() : v_(vec::None{}) {}
  VectorRepresentations(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, Variant> &&
                                              !std::is_same_v<std::decay_t<T>, VectorRepresentations>>>
  VectorRepresentations(T&& alt) : v_(std::forward<T>(alt)) {}  // NOLINT: implicit by design

  static VectorRepresentations full(std::vector<float> values) { return vec::Full{std::move(values)}; }
  static VectorRepresentations sq8(std::vector<int8_t> data, float scale) {
    return vec::Sq8{std::move(data), scale};
  }
  static VectorRepresentations binary(std::vector<uint64_t> words) { return vec::Binary{std::move(words)}; }
  static VectorRepresentations turbo(std::vector<uint8_t> codes) { return vec::Turbo{std::move(codes)}; }
  static VectorRepresentations mmap_full(MappedRange range) {
    return vec::MmapFull{std::make_shared<const MappedRange>(std::move(range))};
  }
  // A mapped vector without its mapping, as read back from the serialised form.
  static VectorRepresentations mmap_full() { return vec::MmapFull{}; }
  static VectorRepresentations none() { return vec::None{}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == kNone; }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The vector-store kind code of this tag (model/vector_kind.h): 0 none, 1 floats (Full and
  // MmapFull), 2 Binary, 3 Turbo, 4 Sq8.
  uint32_t vector_kind_code() const;

  // A view of the floats, in place: Full, and MmapFull with a usable range; else none.
  std::optional<std::span<const float>> as_f32_slice() const;
  // An owned float copy: Sq8 dequantised, Full, usable MmapFull; else none.
  std::optional<std::vector<float>> to_f32() const;
  // The number of elements the vector is scored with as floats (floats, or Sq8 codes), or none
  // for a vector not compared by length (none, packed codes, an unusable mapping, empty).
  std::optional<size_t> dense_length() const;

  friend bool operator==(const VectorRepresentations&, const VectorRepresentations&) = default;

 private:
  Variant v_;
};

// Compact varint form inside a serialised node: variant number, then the payload.
void encode_vector(Encoder& enc, const VectorRepresentations& v);
Result<VectorRepresentations> decode_vector(Decoder& dec);

// The metric of an index or request; the value is its one-byte code in files.
enum class DistanceMetric : uint8_t {
  Cosine = 0,
  Euclidean = 1,
  SparseDot = 2,
};
inline constexpr size_t kDistanceMetricCount = 3;

// "Cosine", "Euclidean" or "SparseDot".
std::string_view distance_metric_name(DistanceMetric m);
std::optional<DistanceMetric> distance_metric_from_code(uint8_t code);

// Per-node filter bits. A filter admits a node when each bit set in the filter is set in the
// node's bitset (missing node words count as zero); ALL_BITSET admits everything.
struct FilterBitset {
  // Largest word count that from_bytes accepts (262,144 bits).
  static constexpr uint32_t kMaxWords = 4096;

  std::vector<uint64_t> words;

  // One word with every bit set: equal to ALL_BITSET.
  static FilterBitset all_set() { return FilterBitset{{~uint64_t{0}}}; }

  // Word count as u32 LE, then each word as u64 LE; 4 + 8 * count bytes.
  Bytes to_bytes() const;
  void append_bytes(Bytes& out) const;
  // Reads the byte form from the start of `bytes`; returns the bitset and the number of
  // bytes consumed. Fails with Io (UnexpectedEof / InvalidData) on truncated input or a
  // count above kMaxWords.
  static Result<std::pair<FilterBitset, size_t>> from_bytes(ByteView bytes);
  // The number of bytes from_bytes would consume from the start of `bytes`, with its checks and
  // errors, without building the bitset.
  static Result<size_t> byte_length(ByteView bytes);

  // Compact varint form inside a serialised node: varint count, then one varint per word.
  void encode(Encoder& enc) const;
  static Result<FilterBitset> decode(Decoder& dec);

  friend bool operator==(const FilterBitset&, const FilterBitset&) = default;
};

// The all-pass filter: one word with all 64 bits set.
inline const FilterBitset ALL_BITSET = FilterBitset::all_set();

}  // namespace quelm

/*
 * Reads vectors out of their several stored encodings as floats, and converts both those vectors
 * and filter bitsets to and from bytes. One helper decides when an encoding can be viewed as
 * floats in place, and the slice, length and copy accessors build on it, with the scaled 8-bit
 * form handled separately. Encoding writes a variant index and then that variant's payload, and
 * decoding must read the same fields in the same order. Bitsets have two distinct byte forms: a
 * fixed-width one that reports how much it consumed, and a varint one for the codec.
 */
#include "model/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/vector_kind.h"

namespace quelm {
namespace {

// Float views of the two encodings that hold plain floats.
std::optional<std::span<const float>> float_view(const VectorRepresentations::Variant& v) {
  // The span borrows the variant's own storage, so it is valid only while that vector lives
  // unchanged. An empty vector gives an empty span, not none.
  if (const auto* f = std::get_if<vec::Full>(&v)) return std::span<const float>(f->values);
  if (const auto* m = std::get_if<vec::MmapFull>(&v)) {
    if (!m->range || !m->range->usable()) return std::nullopt;
    // The range is 4-byte aligned (checked by usable()) and the host is little-endian, so the
    // stored floats are read in place.
    return std::span<const float>(reinterpret_cast<const float*>(m->range->data), m->range->size / 4);
  }
  return std::nullopt;
}

// Shared by the count checks below, so that a count too large for the input is reported as
// truncated input.
Error end_of_input() { return serialization_error(CodecErrorKind::UnexpectedEnd); }

}  // namespace

// A size that is not a multiple of 4 still passes; float_view then drops the tail, so 10 bytes
// give 2 floats.
bool MappedRange::usable() const {
  return data != nullptr && size >= 4 && size < kMaxMappedVectorBytes &&
         reinterpret_cast<uintptr_t>(data) % alignof(float) == 0;
}

uint32_t VectorRepresentations::vector_kind_code() const { return static_cast<uint32_t>(store_kind_of(kind())); }

std::optional<std::span<const float>> VectorRepresentations::as_f32_slice() const { return float_view(v_); }

// Zero components count as no length, so an empty Full gives none here although as_f32_slice gives
// an empty span.
std::optional<size_t> VectorRepresentations::dense_length() const {
  size_t n = 0;
  if (auto floats = as_f32_slice()) {
    n = floats->size();
  } else if (const auto* q = std::get_if<vec::Sq8>(&v_)) {
    n = q->data.size();
  }
  return n == 0 ? std::nullopt : std::optional<size_t>(n);
}

std::optional<std::vector<float>> VectorRepresentations::to_f32() const {
  if (const auto* q = std::get_if<vec::Sq8>(&v_)) {
    // Code 127 maps back to about scale and -127 to about -scale: with scale 2.0, code 64 becomes
    // roughly 1.008.
    const float step = q->scale / 127.0f;
    std::vector<float> out;
    out.reserve(q->data.size());
    for (int8_t c : q->data) out.push_back(float(c) * step);
    return out;
  }
  if (auto view = float_view(v_)) return std::vector<float>(view->begin(), view->end());
  return std::nullopt;
}

void encode_vector(Encoder& enc, const VectorRepresentations& v) {
  enc.enum_index(v.kind());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, vec::Binary>) {
          enc.varint(x.words.size());
          for (uint64_t w : x.words) enc.varint(w);
        } else if constexpr (std::is_same_v<T, vec::Turbo>) {
          enc.bytes(x.codes);
        } else if constexpr (std::is_same_v<T, vec::Sq8>) {
          enc.varint(x.data.size());
          enc.raw(ByteView(reinterpret_cast<const uint8_t*>(x.data.data()), x.data.size()));
          // The scale follows the codes; decode_vector relies on this order.
          enc.f32(x.scale);
        } else if constexpr (std::is_same_v<T, vec::Full>) {
          enc.varint(x.values.size());
          for (float f : x.values) enc.f32(f);
        }
        // MmapFull and None carry no payload.
      },
      v.variant());
}

Result<VectorRepresentations> decode_vector(Decoder& dec) {
  const uint32_t variant = QUELM_TRY(dec.enum_index(6));
  switch (static_cast<VectorRepresentations::Kind>(variant)) {
    case VectorRepresentations::kBinary: {
      const uint64_t n = QUELM_TRY(dec.varint64());
      // Each word takes at least one byte, so a longer count cannot be satisfied; checking
      // first also bounds the allocation by the input's size.
      if (n > dec.remaining()) return fail(end_of_input());
      std::vector<uint64_t> words;
      words.reserve(size_t(n));
      for (uint64_t i = 0; i < n; ++i) words.push_back(QUELM_TRY(dec.varint64()));
      return VectorRepresentations::binary(std::move(words));
    }
    case VectorRepresentations::kTurbo: {
      const uint64_t n = QUELM_TRY(dec.varint64());
      if (n > dec.remaining()) return fail(end_of_input());
      const ByteView b = QUELM_TRY(dec.raw(size_t(n)));
      return VectorRepresentations::turbo(std::vector<uint8_t>(b.begin(), b.end()));
    }
    case VectorRepresentations::kSq8: {
      const uint64_t n = QUELM_TRY(dec.varint64());
      if (n > dec.remaining()) return fail(end_of_input());
      const ByteView b = QUELM_TRY(dec.raw(size_t(n)));
      std::vector<int8_t> data(b.size());
      // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
      if (!b.empty()) std::memcpy(data.data(), b.data(), b.size());
      const float scale = QUELM_TRY(dec.f32());
      return VectorRepresentations::sq8(std::move(data), scale);
    }
    case VectorRepresentations::kFull: {
      const uint64_t n = QUELM_TRY(dec.varint64());
      // Each float takes 4 bytes, so 10 remaining bytes allow at most 2. Dividing the remainder,
      // instead of multiplying n, cannot overflow on a huge count.
      if (n > dec.remaining() / 4) return fail(end_of_input());
      std::vector<float> values;
      values.reserve(size_t(n));
      for (uint64_t i = 0; i < n; ++i) values.push_back(QUELM_TRY(dec.f32()));
      return VectorRepresentations::full(std::move(values));
    }
    // Only the variant is restored, since the encoding holds nothing of the mapped range.
    case VectorRepresentations::kMmapFull: return VectorRepresentations::mmap_full();
    case VectorRepresentations::kNone: return VectorRepresentations::none();
  }
  return fail(serialization_error(CodecErrorKind::InvalidEnumIndex, std::to_string(variant)));
}

std::string_view distance_metric_name(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::SparseDot: return "SparseDot";
  }
  // Reached for a value outside the enumerators, such as one cast from an unchecked number.
  return "Unknown";
}

std::optional<DistanceMetric> distance_metric_from_code(uint8_t code) {
  // Checked before the cast, so a code outside the range gives none and not an unnamed metric.
  if (code >= kDistanceMetricCount) return std::nullopt;
  return static_cast<DistanceMetric>(code);
}

// Fixed-width form: a 4-byte word count, then 8 bytes per word, so 2 words take 20 bytes.
void FilterBitset::append_bytes(Bytes& out) const {
  put_fixed32(out, uint32_t(words.size()));
  for (uint64_t w : words) put_fixed64(out, w);
}

Bytes FilterBitset::to_bytes() const {
  Bytes out;
  out.reserve(4 + 8 * words.size());
  append_bytes(out);
  return out;
}

// Validates the header and returns the full encoded size without reading the words. Bytes beyond
// that size are accepted, which lets a bitset be followed by other data.
Result<size_t> FilterBitset::byte_length(ByteView bytes) {
  if (bytes.size() < 4) return fail(IoError::other("FilterBitset: truncated length", "UnexpectedEof"));
  const uint32_t count = decode_fixed32(bytes.data());
  if (count > kMaxWords) {
    return fail(IoError::other("FilterBitset: word_count exceeds maximum", "InvalidData"));
  }
  const size_t need = 4 + 8 * size_t(count);
  if (bytes.size() < need) return fail(IoError::other("FilterBitset: truncated words", "UnexpectedEof"));
  return need;
}

Result<std::pair<FilterBitset, size_t>> FilterBitset::from_bytes(ByteView bytes) {
  const size_t need = QUELM_TRY(byte_length(bytes));
  // Recovers the count from the validated size: 20 bytes give (20 - 4) / 8 = 2 words.
  const uint32_t count = static_cast<uint32_t>((need - 4) / 8);
  FilterBitset out;
  out.words.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.words.push_back(decode_fixed64(bytes.data() + 4 + 8 * i));
  return std::pair{std::move(out), need};
}

// Varint form, in which small words take fewer bytes; from_bytes cannot read it, only decode can.
void FilterBitset::encode(Encoder& enc) const {
  enc.varint(words.size());
  for (uint64_t w : words) enc.varint(w);
}

Result<FilterBitset> FilterBitset::decode(Decoder& dec) {
  const uint64_t n = QUELM_TRY(dec.varint64());
  // A varint takes at least one byte, so this bounds the reservation by the input left.
  if (n > dec.remaining()) return fail(end_of_input());
  FilterBitset out;
  out.words.reserve(size_t(n));
  for (uint64_t i = 0; i < n; ++i) out.words.push_back(QUELM_TRY(dec.varint64()));
  return out;
}

}  // namespace quelm

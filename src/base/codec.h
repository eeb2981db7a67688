// The compact binary serialisation shared by stored nodes, WAL records, index state records
// and version snapshots: fields in declaration order, unsigned integers as LEB128 varints,
// signed integers zigzag-encoded, floats as little-endian IEEE bytes, strings and byte
// strings behind a varint length, enum variants by their varint index and options behind a
// 0/1 byte. Decoding is strict: a varint may use at most 5, 10 or 19 bytes for 32, 64 or 128
// bits and may not set bits beyond its width.
//
// Also the fixed-width little-endian helpers used by file headers, and a big-endian one for
// numbers inside keys that must sort by value. Nobody else writes a varint or byte-order loop.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "base/result.h"

namespace quelm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- Fixed-width little-endian ----
inline void encode_fixed16(uint8_t* dst, uint16_t v) { dst[0] = uint8_t(v); dst[1] = uint8_t(v >> 8); }
inline void encode_fixed32(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = uint8_t(v >> (8 * i));
}
inline void encode_fixed64(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = uint8_t(v >> (8 * i));
}
inline uint16_t decode_fixed16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t decode_fixed32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t decode_fixed64(const uint8_t* p) {
  return uint64_t(decode_fixed32(p)) | (uint64_t(decode_fixed32(p + 4)) << 32);
}
// Big-endian, for integers inside keys that must sort by value.
inline void encode_fixed64_be(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint64_t decode_fixed64_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void put_fixed16(Bytes& out, uint16_t v);
void put_fixed32(Bytes& out, uint32_t v);
void put_fixed64(Bytes& out, uint64_t v);

inline uint64_t zigzag_encode(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t zigzag_decode(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Kinds of failure of the serialisation layer.
enum class CodecErrorKind : uint8_t {
  UnexpectedEnd,     // input ended inside a value
  VarintTooLong,     // more continuation bytes than the width allows
  VarintOverflow,    // bits set beyond the width
  InvalidBool,       // a bool byte other than 0 or 1
  InvalidOptionTag,  // an option byte other than 0 or 1
  InvalidEnumIndex,  // an enum index with no variant
  InvalidUtf8,       // a string that is not UTF-8
  LengthTooLarge,    // a length prefix larger than the remaining input
  TrailingBytes,     // input left over after a complete value
  Custom,            // a value-specific failure, described by its detail
};

// The serialisation layer's own error; its message is the kind's description (plus detail).
DynErrorPtr codec_error(CodecErrorKind kind, std::string detail = {});
// Error::Serialization holding a codec error.
Error serialization_error(CodecErrorKind kind, std::string detail = {});
// "{what} decode error: {description}" wrapped as a SerdeMsgError in Error::Serialization.
Error serde_msg_error(std::string_view what, CodecErrorKind kind, std::string detail = {});
// The same around a decoding failure a Decoder returned; its description becomes the source.
Error serde_msg_error(std::string_view what, const Error& decode_failure);
// The message alone, as the serialisation layer describes a kind.
std::string codec_error_description(CodecErrorKind kind);

// Appends encoded values to a byte vector.
class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(Bytes& out) : out_(&out) {}

  void u8(uint8_t v) { buf().push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(uint64_t v);
  void varint128(u128 v);
  void zigzag(int64_t v) { varint(zigzag_encode(v)); }
  void f32(float v) { put_fixed32(buf(), std::bit_cast<uint32_t>(v)); }
  void f64(double v) { put_fixed64(buf(), std::bit_cast<uint64_t>(v)); }
  void bytes(ByteView b);
  void string(std::string_view s) { bytes(as_bytes(s)); }
  void raw(ByteView b) { buf().insert(buf().end(), b.begin(), b.end()); }
  void enum_index(uint32_t index) { varint(index); }
  void option_tag(bool present) { u8(present ? 1 : 0); }

  Bytes& buf() { return out_ ? *out_ : own_; }
  Bytes take() { return std::move(buf()); }

 private:
  Bytes own_;
  Bytes* out_ = nullptr;
};

// Reads values from a byte range, strictly. On failure the position is unspecified.
class Decoder {
 public:
  explicit Decoder(ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

  size_t remaining() const { return size_t(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const uint8_t* position() const { return p_; }

  Result<uint8_t> u8();
  Result<bool> boolean();
  Result<uint32_t> varint32();
  Result<uint64_t> varint64();
  Result<u128> varint128();
  Result<uint16_t> varint16();
  Result<int64_t> zigzag64();
  Result<int32_t> zigzag32();
  Result<float> f32();
  Result<double> f64();
  Result<ByteView> bytes();  // a view into the input
  Result<std::string> string();  // must be UTF-8
  Result<ByteView> raw(size_t n);
  Result<uint32_t> enum_index(uint32_t variant_count);
  // A list length. Every item takes at least one byte, so a count beyond the remaining input
  // fails (UnexpectedEnd) before anything is allocated for it.
  Result<size_t> count();
  Result<bool> option_tag();
  // Fails with TrailingBytes unless all input was consumed.
  Status finish() const;

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace quelm

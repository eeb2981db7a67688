/*
 * Writes and reads the compact binary encoding and builds the errors that decoding reports. An
 * Encoder appends to one byte vector; a Decoder moves one pointer through its input, and its
 * compound reads rest on the smaller ones: a string goes through bytes(), which reads a varint
 * length and then a raw slice. The varint reads share one template that advances the Decoder's own
 * pointer. Failures leave as Error::Serialization around a codec error, which serde_msg_error can
 * wrap again with what was being decoded.
 */
#include "base/codec.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quelm {
namespace {

class CodecError final : public DynError {
 public:
  CodecError(CodecErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  std::string message() const override {
    std::string m = codec_error_description(kind_);
    // InvalidBool with the detail "2" reads "invalid boolean byte: 2"; without a detail the colon
    // is left out too.
    if (!detail_.empty()) m += ": " + detail_;
    return m;
  }
  std::string debug() const override {
    return fmt::format("CodecError {{ kind: {}, detail: {:?} }}", static_cast<int>(kind_), detail_);
  }

 private:
  CodecErrorKind kind_;
  std::string detail_;
};

class SerdeMsgError final : public DynError {
 public:
  // source must not be null, because debug() dereferences it unchecked; both serde_msg_error
  // overloads pass an existing error.
  SerdeMsgError(std::string msg, DynErrorPtr source) : msg_(std::move(msg)), source_(std::move(source)) {}
  std::string message() const override { return msg_; }
  std::string debug() const override {
    return fmt::format("SerdeMsgError {{ msg: {:?}, source: {} }}", msg_, source_->debug());
  }
  DynErrorPtr source() const override { return source_; }

 private:
  std::string msg_;
  DynErrorPtr source_;
};

// Decodes an LEB128 varint of at most `max_bytes` bytes and `width` bits.
template <class T>
Result<T> read_varint(const uint8_t*& p, const uint8_t* end, unsigned width) {
  // Rounds up to whole 7-bit groups: 16 bits take 3 bytes, 32 take 5, 64 take 10 and 128 take 19.
  const unsigned max_bytes = (width + 6) / 7;
  T v = 0;
  for (unsigned i = 0;; ++i) {
    // Tested before the end of input, so continuation bytes that use up the limit count as too
    // long even when nothing follows them.
    if (i == max_bytes) return fail(serialization_error(CodecErrorKind::VarintTooLong));
    if (p == end) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
    const uint8_t byte = *p++;
    const unsigned shift = 7 * i;
    const T chunk = T(byte & 0x7F);
    // The last permitted byte may only carry the bits that are left of the width.
    if (shift + 7 > width && (chunk >> (width - shift)) != 0) {
      // For 32 bits the fifth byte has shift 28 and only its low 4 bits fit: 0x0F passes, 0x10
      // fails here.
      return fail(serialization_error(CodecErrorKind::VarintOverflow));
    }
    v |= chunk << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

}  // namespace

std::string codec_error_description(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd: return "unexpected end of input";
    case CodecErrorKind::VarintTooLong: return "varint is longer than its width allows";
    case CodecErrorKind::VarintOverflow: return "varint overflows its width";
    case CodecErrorKind::InvalidBool: return "invalid boolean byte";
    case CodecErrorKind::InvalidOptionTag: return "invalid option tag";
    case CodecErrorKind::InvalidEnumIndex: return "invalid enum variant index";
    case CodecErrorKind::InvalidUtf8: return "string is not valid UTF-8";
    case CodecErrorKind::LengthTooLarge: return "length prefix exceeds the remaining input";
    case CodecErrorKind::TrailingBytes: return "trailing bytes after the value";
    case CodecErrorKind::Custom: return "invalid value";
  }
  // Reached only by a value outside the enum, since the switch covers every kind.
  return "invalid value";
}

DynErrorPtr codec_error(CodecErrorKind kind, std::string detail) {
  return std::make_shared<CodecError>(kind, std::move(detail));
}

Error serialization_error(CodecErrorKind kind, std::string detail) {
  return Error::serialization(codec_error(kind, std::move(detail)));
}

Error serde_msg_error(std::string_view what, CodecErrorKind kind, std::string detail) {
  DynErrorPtr source = codec_error(kind, std::move(detail));
  // The message is read now because the next statement moves source away.
  std::string msg = fmt::format("{} decode error: {}", what, source->message());
  return Error::serialization(std::make_shared<SerdeMsgError>(std::move(msg), std::move(source)));
}

Error serde_msg_error(std::string_view what, const Error& decode_failure) {
  const auto* serde = decode_failure.get_if<err::Serialization>();
  // A failure of another kind, or one without an inner error, is replaced by an error carrying its
  // message, so that source is not null below.
  DynErrorPtr source = serde && serde->inner ? serde->inner : make_dyn_error("Error", decode_failure.message());
  std::string msg = fmt::format("{} decode error: {}", what, source->message());
  return Error::serialization(std::make_shared<SerdeMsgError>(std::move(msg), std::move(source)));
}

void put_fixed16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  encode_fixed16(b, v);
  out.insert(out.end(), b, b + 2);
}
void put_fixed32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  encode_fixed32(b, v);
  out.insert(out.end(), b, b + 4);
}
void put_fixed64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  encode_fixed64(b, v);
  out.insert(out.end(), b, b + 8);
}

void Encoder::varint(uint64_t v) {
  Bytes& b = buf();
  while (v >= 0x80) {
    // The cast keeps the low 8 bits, the top one now being the continuation flag. 300 goes out as
    // 0xAC, which leaves v at 2, and ends with 0x02.
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}

void Encoder::varint128(u128 v) {
  Bytes& b = buf();
  while (v >= 0x80) {
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}

void Encoder::bytes(ByteView data) {
  varint(data.size());
  raw(data);
}

Result<uint8_t> Decoder::u8() {
  if (p_ == end_) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
  return *p_++;
}

Result<bool> Decoder::boolean() {
  const uint8_t b = QUELM_TRY(u8());
  if (b > 1) return fail(serialization_error(CodecErrorKind::InvalidBool, std::to_string(b)));
  return b == 1;
}

Result<uint16_t> Decoder::varint16() { return read_varint<uint16_t>(p_, end_, 16); }
Result<uint32_t> Decoder::varint32() { return read_varint<uint32_t>(p_, end_, 32); }
Result<uint64_t> Decoder::varint64() { return read_varint<uint64_t>(p_, end_, 64); }
Result<u128> Decoder::varint128() { return read_varint<u128>(p_, end_, 128); }

Result<size_t> Decoder::count() {
  const uint64_t n = QUELM_TRY(varint64());
  if (n > remaining()) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
  return size_t(n);
}

Result<int64_t> Decoder::zigzag64() { return zigzag_decode(QUELM_TRY(varint64())); }

Result<int32_t> Decoder::zigzag32() {
  const uint32_t v = QUELM_TRY(varint32());
  // The low bit selects a mask of all zeros or all ones: 4 gives 2 ^ 0 = 2, and 3 gives 1 ^ -1 =
  // -2.
  return int32_t(v >> 1) ^ -int32_t(v & 1);
}

Result<float> Decoder::f32() {
  const ByteView b = QUELM_TRY(raw(4));
  // Going through the integer makes the result independent of the host's byte order.
  return std::bit_cast<float>(decode_fixed32(b.data()));
}

Result<double> Decoder::f64() {
  const ByteView b = QUELM_TRY(raw(8));
  return std::bit_cast<double>(decode_fixed64(b.data()));
}

Result<ByteView> Decoder::raw(size_t n) {
  // Compares sizes instead of forming p_ + n, which a large n would put beyond the input. The view
  // returned borrows the input, which must outlive it.
  if (remaining() < n) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
  ByteView out(p_, n);
  p_ += n;
  return out;
}

Result<ByteView> Decoder::bytes() {
  const uint64_t n = QUELM_TRY(varint64());
  // Checked in 64 bits, before the cast to size_t could cut the length down to one that fits. It
  // also makes a bad length LengthTooLarge instead of the UnexpectedEnd that raw() would report.
  if (n > remaining()) return fail(serialization_error(CodecErrorKind::LengthTooLarge));
  return raw(size_t(n));
}

Result<std::string> Decoder::string() {
  const ByteView b = QUELM_TRY(bytes());
  // Copies the characters, so the result, unlike that of bytes(), does not depend on the input's
  // lifetime.
  std::string s(as_chars(b));
  if (!is_valid_utf8(s)) return fail(serialization_error(CodecErrorKind::InvalidUtf8));
  return s;
}

Result<uint32_t> Decoder::enum_index(uint32_t variant_count) {
  const uint32_t i = QUELM_TRY(varint32());
  if (i >= variant_count) {
    return fail(serialization_error(CodecErrorKind::InvalidEnumIndex, std::to_string(i)));
  }
  return i;
}

Result<bool> Decoder::option_tag() {
  const uint8_t b = QUELM_TRY(u8());
  if (b > 1) return fail(serialization_error(CodecErrorKind::InvalidOptionTag, std::to_string(b)));
  return b == 1;
}

// The reads ignore whatever follows their value, so a caller that expects the input to end there
// has to ask for it here.
Status Decoder::finish() const {
  if (!empty()) return fail(serialization_error(CodecErrorKind::TrailingBytes));
  return ok();
}

}  // namespace quelm

/*
 * Takes fixed-size fields and one-byte codes off a Decoder. The remaining length is checked before
 * each read, so short input comes back as an UnexpectedEof error.
 */
#include "store/common/encode.h"

namespace quelm::store {

StoreResult<uint8_t> decode_byte(Decoder& in) {
  if (in.empty()) return store::fail(unexpected_eof("failed to fill whole buffer"));
  return *in.u8();
}

StoreResult<ByteView> decode_raw(Decoder& in, size_t n) {
  if (in.remaining() < n) return store::fail(unexpected_eof("failed to fill whole buffer"));
  return *in.raw(n);
}

StoreResult<uint32_t> decode_u32_le(Decoder& in) {
  const ByteView b = QUELM_TRY(decode_raw(in, 4));
  return decode_fixed32(b.data());
}

StoreResult<uint64_t> decode_u64_le(Decoder& in) {
  const ByteView b = QUELM_TRY(decode_raw(in, 8));
  return decode_fixed64(b.data());
}

StoreStatus decode_from(Decoder& in, CompressionType& out) {
  const uint8_t b = QUELM_TRY(decode_byte(in));
  // An unknown byte returns from this line before the assignment, so `out` keeps its earlier
  // value.
  out = QUELM_TRY(compression_type_from_byte(b));
  return {};
}

StoreStatus decode_from(Decoder& in, ValueType& out) {
  const uint8_t b = QUELM_TRY(decode_byte(in));
  out = QUELM_TRY(value_type_from_byte(b));
  return {};
}

}  // namespace quelm::store

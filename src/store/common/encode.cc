#include "store/common/encode.h"

namespace quelm::store {

StoreResult<uint8_t> decode_byte(Decoder& in) {
  if (in.empty()) return store::fail(unexpected_eof("failed to fill whole buffer"));
  return *in.u8();
}

StoreStatus decode_from(Decoder& in, CompressionType& out) {
  const uint8_t b = QUELM_TRY(decode_byte(in));
  out = QUELM_TRY(compression_type_from_byte(b));
  return {};
}

StoreStatus decode_from(Decoder& in, ValueType& out) {
  const uint8_t b = QUELM_TRY(decode_byte(in));
  out = QUELM_TRY(value_type_from_byte(b));
  return {};
}

}  // namespace quelm::store

/*
 * Reads variable-length integers with the base decoder and turns any failure into one InvalidData
 * error, so truncated and malformed input look the same to callers.
 */
#include "store/common/leb128.h"

namespace quelm::store::leb128 {

namespace {

template <class T>
StoreResult<T> convert(quelm::Result<T> r) {
  if (!r) return store::fail(invalid_data("malformed LEB128 integer"));
  return *r;
}

}  // namespace

StoreResult<uint16_t> read_u16(Decoder& in) { return convert(in.varint16()); }
StoreResult<uint32_t> read_u32(Decoder& in) { return convert(in.varint32()); }
StoreResult<uint64_t> read_u64(Decoder& in) { return convert(in.varint64()); }

}  // namespace quelm::store::leb128

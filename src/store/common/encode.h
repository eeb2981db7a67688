// The serialisation roles of the store's records. A record is encodable when a free function
// `encode_into(Bytes&, const T&)` appends its bytes (found by argument-dependent lookup), and
// decodable when `decode_from(Decoder&, T&)` reads it back, failing with a store Error
// (input that ends early is an UnexpectedEof I/O error). The one-byte codes are here;
// larger records define theirs beside them.
#pragma once

#include "base/codec.h"
#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/common/value_type.h"

namespace quelm::store {

template <class T>
concept Encode = requires(Bytes& out, const T& value) { encode_into(out, value); };

// Serialises `value` into a new byte vector.
template <Encode T>
Bytes encode_into_vec(const T& value) {
  Bytes out;
  encode_into(out, value);
  return out;
}

inline void encode_into(Bytes& out, CompressionType t) { out.push_back(static_cast<uint8_t>(t)); }
inline void encode_into(Bytes& out, ValueType t) { out.push_back(static_cast<uint8_t>(t)); }

// One byte, or UnexpectedEof at the end of the input.
StoreResult<uint8_t> decode_byte(Decoder& in);
// Fixed-width little-endian fields and raw byte runs of file sections; UnexpectedEof when
// fewer bytes are left.
StoreResult<ByteView> decode_raw(Decoder& in, size_t n);
StoreResult<uint32_t> decode_u32_le(Decoder& in);
StoreResult<uint64_t> decode_u64_le(Decoder& in);
StoreStatus decode_from(Decoder& in, CompressionType& out);
StoreStatus decode_from(Decoder& in, ValueType& out);

}  // namespace quelm::store

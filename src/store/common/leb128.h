// Unsigned LEB128 integers of the store's file formats: seven value bits a byte, least
// significant group first, the high bit set on every byte but the last; at most 3, 5 or 10
// bytes for 16, 32 or 64 bits. These are exactly the varints of base/codec.h, so the store
// uses that encoder and decoder and only turns decoder failures into store errors.
#pragma once

#include <cstdint>

#include "base/codec.h"
#include "store/common/error.h"

namespace quelm::store::leb128 {

inline void put(Bytes& out, uint64_t v) { Encoder(out).varint(v); }

// A malformed or truncated integer is an InvalidData I/O error.
StoreResult<uint16_t> read_u16(Decoder& in);
StoreResult<uint32_t> read_u32(Decoder& in);
StoreResult<uint64_t> read_u64(Decoder& in);

}  // namespace quelm::store::leb128

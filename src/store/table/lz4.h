// LZ4 as the store uses it: one raw LZ4 block, no frame and no length prefix (the length
// lives in the block header or the blob record). Stateless; thread-safe.
#pragma once

#include <cstdint>

#include "core/codec.h"
#include "store/common/error.h"
#include "store/common/slice.h"

namespace quelm::store {

// Inputs above LZ4's limit (about 2 GiB) are refused as InvalidInput.
StoreResult<Bytes> compress_lz4(ByteView input);

// Exactly `uncompressed_length` bytes, or Decompress(Lz4). A length that LZ4 could not have
// produced from `stored` is refused before anything is allocated, so a damaged length read
// from a file never causes a huge allocation.
StoreResult<Slice> decompress_lz4(ByteView stored, uint32_t uncompressed_length);

}  // namespace quelm::store

// CompressionType: how a block payload or a journal value is stored, one byte on disk.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "base/codec.h"
#include "store/common/error.h"

namespace quelm::store {

enum class CompressionType : uint8_t {
  None = 0,
  Lz4 = 1,  // one LZ4 block: no frame, no length prefix
};

std::string_view compression_type_name(CompressionType t);
// Fails with InvalidTag(("CompressionType", byte)) for an unknown byte.
tl::expected<CompressionType, Error> compression_type_from_byte(uint8_t byte);

class Slice;

// One LZ4 block (no frame, no length prefix). The compressor is deterministic: equal input
// gives equal bytes, which checksums computed over compressed bytes rely on. Fails with an
// InvalidInput I/O error for input beyond LZ4's limit, and with out_of_memory when the output
// buffer is refused.
tl::expected<Bytes, Error> lz4_compress(ByteView input);
// Decodes one LZ4 block into exactly `uncompressed_length` bytes, never reading or writing
// outside the given buffers. A length LZ4 could not have produced from `stored` is refused
// before anything is allocated; any failure is Decompress(Lz4).
tl::expected<Slice, Error> lz4_decompress(ByteView stored, uint32_t uncompressed_length);

}  // namespace quelm::store

// CompressionType: how a block payload or a journal value is stored, one byte on disk.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

namespace quelm::store {

class Error;

enum class CompressionType : uint8_t {
  None = 0,
  Lz4 = 1,  // one LZ4 block: no frame, no length prefix
};

std::string_view compression_type_name(CompressionType t);
// Fails with InvalidTag(("CompressionType", byte)) for an unknown byte.
tl::expected<CompressionType, Error> compression_type_from_byte(uint8_t byte);

}  // namespace quelm::store

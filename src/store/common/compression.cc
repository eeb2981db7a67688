#include "store/common/compression.h"

#include "store/common/error.h"

namespace quelm::store {

std::string_view compression_type_name(CompressionType t) {
  switch (t) {
    case CompressionType::None: return "None";
    case CompressionType::Lz4: return "Lz4";
  }
  return "?";
}

tl::expected<CompressionType, Error> compression_type_from_byte(uint8_t byte) {
  switch (byte) {
    case 0: return CompressionType::None;
    case 1: return CompressionType::Lz4;
    default: return store::fail(Error::invalid_tag("CompressionType", byte));
  }
}

}  // namespace quelm::store

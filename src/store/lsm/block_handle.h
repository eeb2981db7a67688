// BlockHandle: where a block lies in its table file: the offset of its 33-byte header and
// the bytes it takes on disk, header included. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace quelm::store {

// Absolute offset of a block's header within its file.
using BlockOffset = uint64_t;

// "BlockOffset(42)".
std::string block_offset_debug(BlockOffset offset);

struct BlockHandle {
  BlockOffset offset = 0;
  uint32_t size = 0;

  // "BlockHandle { offset: BlockOffset(0), size: 40 }".
  std::string debug() const;

  friend bool operator==(const BlockHandle&, const BlockHandle&) = default;
};

}  // namespace quelm::store

// BlockHandle: where a block lies in its table file: the offset of its 33-byte header and
// the bytes it takes on disk, header included. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "store/common/slice.h"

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

// A BlockHandle with the last key of the block it names: the user key and seqno of the
// block's last item (seqno 0 for filter partitions). Handles in an index block are in the
// order of the items they cover. Plain value; the key may share an index block's buffer.
struct KeyedBlockHandle {
  Slice end_key;
  uint64_t seqno = 0;
  BlockHandle handle;

  std::string debug() const;

  friend bool operator==(const KeyedBlockHandle&, const KeyedBlockHandle&) = default;
};

}  // namespace quelm::store

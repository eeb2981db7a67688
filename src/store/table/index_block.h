// Index blocks: a sorted list of keyed block handles stored in the data block layout with
// restart interval 1 and no hash index, so every item is a restart head. Layout in
// docs/block_format.md.
//
// An IndexBlock is an immutable view of a loaded Block, readable from many threads; each
// IndexBlockIter belongs to one thread.
#pragma once

#include <optional>
#include <span>

#include "store/common/internal_key.h"
#include "store/table/block.h"
#include "store/table/block_decoder.h"

namespace quelm::store {

struct IndexBlockParsedItem {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t seqno = 0;
  uint32_t key_pos = 0;
  uint32_t key_len = 0;
  uint32_t end = 0;
};

struct IndexBlockHooks {
  using Parsed = IndexBlockParsedItem;
  static Step parse_full(ByteView items, uint32_t pos, Parsed& out);
  // Index blocks have no truncated items.
  static Step parse_truncated(ByteView, uint32_t, uint32_t, uint32_t, Parsed&) { return Step::Corrupt; }
  static Step parse_restart_key(ByteView items, uint32_t pos, ByteView& key, uint64_t& seqno);
};

class IndexBlockIter;

class IndexBlock {
 public:
  // Checks the trailer; a restart interval other than 1 is refused as InvalidData.
  static StoreResult<IndexBlock> open(Block block);

  // Appends the payload for `handles` (non-empty, in order).
  static void encode_into(Bytes& buffer, std::span<const KeyedBlockHandle> handles);

  IndexBlockIter iter() const;
  const Block& block() const { return block_; }
  const BlockTrailer& trailer() const { return trailer_; }

 private:
  IndexBlock(Block block, BlockTrailer trailer) : block_(std::move(block)), trailer_(trailer) {}
  Block block_;
  BlockTrailer trailer_;
};

// Double-ended iteration over the handles of an index block. Seeks go first, on a fresh
// iterator. A malformed item ends the iteration; status() then holds the error.
class IndexBlockIter {
 public:
  IndexBlockIter(Slice payload, const BlockTrailer& trailer) : dec_(std::move(payload), trailer) {}

  // Front to the first handle that can hold the newest version of `key` visible below
  // `seqno`: the first handle whose end key is above `key`, or equal with a seqno below
  // `seqno`. False (and the iteration exhausted) when no handle can.
  bool seek(ByteView key, uint64_t seqno);
  // Back to the first handle whose end key is above `key` (the last handle if none), kept
  // in the iteration.
  bool seek_upper(ByteView key);

  std::optional<KeyedBlockHandle> next();
  std::optional<KeyedBlockHandle> next_back();

  StoreStatus status() const { return dec_.status(); }

 private:
  KeyedBlockHandle materialize(const IndexBlockParsedItem& p) const;
  // Index of the first head for which `after` holds, or the count when none does.
  template <class Pred>
  std::optional<size_t> partition_point(Pred after);

  BlockDecoder<IndexBlockHooks> dec_;
};

}  // namespace quelm::store

// Data blocks: a run of consecutive entries in internal key order, with keys stored whole at
// restart heads and prefix-truncated against the head in between, a binary index of the
// heads, an optional hash index from user-key hash to restart interval, and the 31-byte
// trailer. Layout in docs/block_format.md.
//
// A DataBlock is an immutable view of a loaded Block and may be read by many threads at
// once; each DataBlockIter belongs to one thread. Entries handed out share the block's
// buffer (only truncated keys are rebuilt).
#pragma once

#include <optional>
#include <span>

#include "store/common/internal_key.h"
#include "store/table/block.h"
#include "store/table/block_decoder.h"

namespace quelm::store {

// One item as the decoder sees it, before it becomes an InternalValue. Positions are offsets
// into the payload.
struct DataBlockParsedItem {
  ValueType type = ValueType::Value;
  uint64_t seqno = 0;
  uint32_t prefix_pos = 0;  // shared prefix, taken from the restart head's key
  uint32_t prefix_len = 0;
  uint32_t key_pos = 0;  // stored key bytes: the whole key of a head, the rest of a truncated item
  uint32_t key_len = 0;
  uint32_t value_pos = 0;
  uint32_t value_len = 0;
  uint32_t end = 0;  // position after the item
};

struct DataBlockHooks {
  using Parsed = DataBlockParsedItem;
  static Step parse_full(ByteView items, uint32_t pos, Parsed& out);
  static Step parse_truncated(ByteView items, uint32_t pos, uint32_t base_pos, uint32_t base_len, Parsed& out);
  static Step parse_restart_key(ByteView items, uint32_t pos, ByteView& key, uint64_t& seqno);
};

class DataBlockIter;

class DataBlock {
 public:
  // Checks the trailer against the payload.
  static StoreResult<DataBlock> open(Block block);

  // Appends the payload of a block holding `items` (non-empty, in internal key order).
  // Every `restart_interval`-th item is a restart head. With `hash_ratio` above 0 a hash
  // index of ratio x item-count buckets is added when the block has at most 254 heads.
  static void encode_into(Bytes& buffer, std::span<const InternalValue> items, uint8_t restart_interval,
                          float hash_ratio);

  // The newest version of `needle` whose seqno is below `seqno`, if any; tombstones are
  // returned as they are. A block whose items do not parse is an InvalidData error.
  StoreResult<std::optional<InternalValue>> point_read(ByteView needle, SeqNo seqno) const;

  DataBlockIter iter() const;

  const Block& block() const { return block_; }
  const BlockTrailer& trailer() const { return trailer_; }

 private:
  DataBlock(Block block, BlockTrailer trailer) : block_(std::move(block)), trailer_(trailer) {}
  Block block_;
  BlockTrailer trailer_;
};

// Double-ended iteration over a data block, with lower and upper seeks. Seeks are applied to
// a fresh iterator, before any item is taken (a lower and an upper seek, in either order).
// Iteration stops early on a malformed item; status() then holds the error.
class DataBlockIter {
 public:
  DataBlockIter(Slice payload, const BlockTrailer& trailer) : dec_(std::move(payload), trailer) {}

  std::optional<InternalValue> next();
  std::optional<InternalValue> next_back();

  // Front to the first item whose key is >= needle; true when that key equals needle.
  bool seek(ByteView needle);
  // Front to the first item whose key is > needle; true when there is one.
  bool seek_exclusive(ByteView needle);
  // Back to the last item whose key is <= needle; true when that key equals needle.
  bool seek_upper(ByteView needle);
  // Back to the last item whose key is < needle; true when there is one.
  bool seek_upper_exclusive(ByteView needle);

  StoreStatus status() const;

 private:
  friend class DataBlock;
  using Parsed = DataBlockParsedItem;

  // The first restart interval that can hold the needle: one before the first head failing
  // the test (key < needle for lower seeks, key <= needle for upper ones).
  std::optional<size_t> starting_interval(ByteView needle, bool upper);
  bool next_parsed(Parsed& out);
  bool next_back_parsed(Parsed& out);
  std::optional<InternalValue> materialize(const Parsed& p);
  int compare(const Parsed& p, ByteView needle) const;
  bool lower_seek(ByteView needle, bool exclusive);
  bool upper_seek(ByteView needle, bool exclusive);

  BlockDecoder<DataBlockHooks> dec_;
  std::optional<Parsed> front_held_;
  std::optional<Parsed> back_held_;
  bool key_too_long_ = false;
};

}  // namespace quelm::store

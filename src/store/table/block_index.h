// The block index of an open table: which data blocks can hold a key at a snapshot (point
// reads) and which lie between two keys, from either end (range reads). Three kinds:
//
//  - full: the "tli" block holds every data block handle and stays in memory (pinned);
//  - volatile: the same layout, but the "tli" block is loaded through the block cache each
//    time an iterator first needs it;
//  - two-level: for a partitioned index; the small "tli" block stays in memory and the index
//    partitions it names are loaded through the block cache when an iterator reaches them.
//
// A BlockIndex is immutable and shared by all readers of its table (thread-safe); each
// BlockIndexIter belongs to one thread. Iterators hold what they need (blocks, loader), not
// the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "store/common/internal_key.h"
#include "store/table/cache.h"
#include "store/table/index_block.h"
#include "store/table/pinned_blocks.h"

namespace quelm::store {

// What loading one block of one table takes: its identity, file access, the cache, the
// calls that reopen the file (never null) and the table's pinned blocks (may be null).
struct BlockLoader {
  GlobalTableId id;
  std::shared_ptr<const std::string> path;
  FileAccessor accessor;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<FileOps> ops;
  std::shared_ptr<PinnedBlocks> pinned;

  // Filter and index blocks come from the table's pinned blocks, and are kept there once
  // loaded while the budget allows; data blocks go through the cache alone.
  StoreResult<Block> load(BlockHandle handle, BlockType expected, CompressionType compression) const {
    const bool pinnable = pinned && (expected == BlockType::Filter || expected == BlockType::Index);
    if (pinnable) {
      if (std::optional<Block> kept = pinned->find(handle.offset)) return std::move(*kept);
    }
    Block block = QUELM_TRY(
        load_block(id.tree_id, id.table_id, *path, accessor, *cache, handle, expected, compression, *ops));
    if (pinnable) pinned->keep(handle.offset, block);
    return block;
  }
};

// A bound stored by an iterator: an owned copy of the key, and a seqno.
struct IndexBound {
  Bytes key;
  SeqNo seqno = 0;
};

class BlockIndexIter {
 public:
  // Moves the front to the first handle that can hold `key` below `seqno`. For the full
  // index the seek happens now and its result is returned; the other kinds store the bound,
  // apply it to each block they load, and return true.
  bool seek_lower(ByteView key, SeqNo seqno);
  // Moves the back to the first handle whose end key is above `key` (the seqno is unused).
  bool seek_upper(ByteView key, SeqNo seqno);

  // The next data block handle from the front / back; nothing at the end. A failed load is
  // returned as an error and leaves the iterator as it was, so the next call retries it.
  StoreResult<std::optional<KeyedBlockHandle>> next();
  StoreResult<std::optional<KeyedBlockHandle>> next_back();

 private:
  friend class BlockIndex;
  struct Full {
    IndexBlockIter it;
  };
  struct Volatile {
    BlockLoader loader;
    BlockHandle tli;
    CompressionType compression;
    std::optional<IndexBound> lower, upper;
    std::optional<IndexBlockIter> it;
    bool ended = false;  // a bound excluded every handle
  };
  struct TwoLevel {
    BlockLoader loader;
    CompressionType compression;
    std::shared_ptr<const IndexBlock> tli;
    std::optional<IndexBound> lower, upper;
    std::optional<IndexBlockIter> top;
    std::optional<IndexBlockIter> front, back;
    bool ended = false;
  };
  using Impl = std::variant<Full, Volatile, TwoLevel>;
  explicit BlockIndexIter(Impl impl) : impl_(std::move(impl)) {}

  StoreResult<std::optional<KeyedBlockHandle>> step(bool forward);
  static StoreResult<std::optional<KeyedBlockHandle>> step(Volatile& v, bool forward);
  static StoreResult<std::optional<KeyedBlockHandle>> step(TwoLevel& t, bool forward);

  Impl impl_;
};

class BlockIndex {
 public:
  static BlockIndex full(IndexBlock tli);
  static BlockIndex volatile_full(BlockLoader loader, BlockHandle tli, CompressionType compression);
  static BlockIndex two_level(IndexBlock tli, BlockLoader loader, CompressionType compression);

  // An iterator positioned for a point read of `key` below `seqno`; for the full index,
  // nothing when no handle can hold the key.
  std::optional<BlockIndexIter> forward_reader(ByteView key, SeqNo seqno) const;
  // Every handle, unbounded.
  BlockIndexIter iter() const;

  enum class Kind : uint8_t { Full, Volatile, TwoLevel };
  Kind kind() const { return kind_; }

 private:
  BlockIndex() = default;
  Kind kind_ = Kind::Full;
  std::shared_ptr<const IndexBlock> tli_;  // full and two-level
  BlockLoader loader_;                     // volatile and two-level
  BlockHandle tli_handle_;                 // volatile
  CompressionType compression_ = CompressionType::None;
};

// An index block's next handle from one end; its decoder's error when it ends on a
// malformed item.
StoreResult<std::optional<KeyedBlockHandle>> next_handle(IndexBlockIter& it, bool forward);

}  // namespace quelm::store

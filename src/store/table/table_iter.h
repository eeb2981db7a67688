// Readers that walk a table's items in key order.
//
// Iter (from Table::range) reads from both ends between two bounds, loading data blocks
// lazily through the block cache, one block per end at a time; both ends draw handles from
// one block index iterator, so they meet without loading a block twice.
//
// Scanner reads a whole table front to back for compaction: its own file handle, a
// 32,768-byte buffered reader, no cache, no index.
//
// Both report stored sequence numbers plus the table's global sequence number and do not
// filter by snapshot. Each belongs to one thread at a time; they hold what they read from,
// not the table (whoever iterates keeps the table alive).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/common/file.h"
#include "store/table/block_index.h"
#include "store/table/data_block.h"
#include "store/table/table.h"

namespace quelm::store::table {

class Iter {
 public:
  Iter(BlockLoader loader, SeqNo global_seqno, CompressionType data_compression, BlockIndexIter index, Bound lower,
       Bound upper);

  // The next item from the front / back, an error, or nothing at the end.
  StoreResult<std::optional<InternalValue>> next();
  StoreResult<std::optional<InternalValue>> next_back();

 private:
  // Seeks the index to the bounds once; false when no block can qualify.
  bool apply_bounds();
  StoreResult<DataBlockIter> open_block(const KeyedBlockHandle& handle, bool forward) const;
  InternalValue adjusted(InternalValue v) const;

  BlockLoader loader_;
  SeqNo global_seqno_;
  CompressionType data_compression_;
  BlockIndexIter index_;
  Bound lower_, upper_;
  std::optional<DataBlockIter> front_, back_;
  bool bounds_applied_ = false;
  bool ended_ = false;
};

class Scanner {
 public:
  static constexpr size_t kBufferSize = 32768;

  // Opens its own handle on `path` and reads the first data block (when there is one); every
  // read goes through `ops`, which must outlive the scanner.
  static StoreResult<Scanner> create(const std::string& path, uint64_t data_block_count, CompressionType compression,
                                SeqNo global_seqno, FileOps& ops);

  // The next item, an error, or nothing after the last data block.
  StoreResult<std::optional<InternalValue>> next();

 private:
  Scanner(FileReader reader, uint64_t block_count, CompressionType compression, SeqNo global_seqno)
      : reader_(std::move(reader)), block_count_(block_count), compression_(compression), global_seqno_(global_seqno) {}
  StoreResult<Block> fetch_next_block();

  FileReader reader_;
  std::optional<DataBlockIter> current_;
  uint64_t block_count_;
  uint64_t blocks_read_ = 0;
  CompressionType compression_;
  SeqNo global_seqno_;
};

}  // namespace quelm::store::table

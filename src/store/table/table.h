// Table: an open, immutable table file (layout in docs/table_format.md), shared by the
// versions, reads and compactions that hold it. Recovery reads the container's table of
// contents and the meta block, builds the block index and pins the blocks asked for; reads
// then go through the shared block cache.
//
// Every sequence number stored in the table is reported increased by the table's global
// sequence number G, and a snapshot S given to it is compared as S - G (0 below G).
//
// Everything read from the file is checked before it is trusted: region bounds against the
// file, block handles against the file (by the block reader), counts against the bytes that
// hold them. A damaged file gives a store error, never a read out of bounds or an
// allocation beyond the file's size.
//
// Thread-safety: a Table is read from many threads at once without locks. The deleted flag
// is atomic; the referenced-blob-bytes count is stored once (atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/id128.h"
#include "store/common/checksum.h"
#include "store/common/internal_key.h"
#include "store/common/key_range.h"
#include "store/packlet/toc.h"
#include "store/table/block_index.h"
#include "store/table/data_block.h"
#include "store/table/cache.h"
#include "store/table/table_writer.h"

namespace quelm::store::table {

// The table's sections that reads use, as block handles (absolute offset, length).
struct ParsedRegions {
  BlockHandle tli;
  BlockHandle meta;
  std::optional<BlockHandle> index;
  std::optional<BlockHandle> filter;
  std::optional<BlockHandle> filter_tli;
  std::optional<BlockHandle> linked_blob_files;

  // Fails with Unrecoverable when "tli" or "meta" is missing (logging "TLI should exist" or
  // "Metadata should exist"), and with InvalidData when a region reaches past `file_size`
  // or is 4 GiB or longer.
  static StoreResult<ParsedRegions> parse_from_toc(const packlet::Toc& toc, uint64_t file_size);
};

// What reads need from the meta block.
struct ParsedMeta {
  uint64_t id = 0;
  uint64_t item_count = 0;
  uint64_t tombstone_count = 0;
  uint64_t data_block_count = 0;
  uint64_t index_block_count = 0;
  uint64_t file_size = 0;  // of the data section
  uint64_t weak_tombstone_count = 0;
  uint64_t weak_tombstone_reclaimable = 0;
  u128 created_at = 0;
  Slice key_min;
  Slice key_max;
  SeqNo seqno_min = 0;
  SeqNo seqno_max = 0;
  CompressionType data_compression = CompressionType::None;
  CompressionType index_compression = CompressionType::None;

  static StoreResult<ParsedMeta> load_with_handle(const File& file, BlockHandle handle);
};

using store::Bound;  // one end of a key range (store/common/key_range.h)

class Iter;

// What a run of point reads of one table at one snapshot keeps between two reads: the data
// block where the last read that sought the index ended, when that block ends past the key
// read. A later key above that one and below the block's end key can only lie in that block,
// and the index leads a read of it there first: it is read there without seeking the index or
// loading the block again (keys read in ascending order mostly are).
struct LastDataBlock {
  Bytes after;    // the key whose read ended in the block
  Bytes end_key;  // the block's end key (a user key)
  SeqNo snapshot = 0;
  std::optional<DataBlock> block;

  bool holds(ByteView key, SeqNo at) const;
};

class Table {
 public:
  struct Inner;

  // Opens the table file at `path`. With a descriptor table the file is closed again at the
  // end and reopened through it on the first block load. Every file call, the removal of a
  // deleted table's file included, goes through `file_ops`.
  static StoreResult<Table> recover(std::string path, Checksum checksum, SeqNo global_seqno, uint64_t tree_id,
                               std::shared_ptr<Cache> cache, std::shared_ptr<DescriptorTable> descriptor_table,
                               bool pin_filter, bool pin_index, std::shared_ptr<FileOps> file_ops);

  uint64_t id() const;
  GlobalTableId global_id() const;
  const ParsedMeta& metadata() const;
  const ParsedRegions& regions() const;
  Checksum checksum() const;
  const std::string& path() const;
  SeqNo global_seqno() const;
  // Bytes of the whole table file, as found when it was opened (the meta block's
  // "file_size" counts only the data blocks).
  uint64_t file_size() const;
  const BlockIndex& block_index() const;
  const FileAccessor& accessor() const;
  // The calls the table's file is read through.
  FileOps& file_ops() const;
  bool has_pinned_filter() const;
  bool has_pinned_filter_index() const;

  // Marks the file for removal when the last holder of the table lets go.
  void set_deleted() const;
  bool is_deleted() const;

  // The newest version of `key` visible to snapshot `seqno` (stored seqno + G < seqno),
  // tombstones included; `key_hash` is hash64(key).
  StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash) const;
  // The same, reading in `last`'s block when it holds the key, and leaving there the block this
  // read ended in (LastDataBlock).
  StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash,
                                                LastDataBlock* last) const;

  // The "linked_blob_files" entries in file order; nothing without that section.
  StoreResult<std::optional<std::vector<LinkedFile>>> list_blob_file_references() const;
  // Sum of the on-disk bytes of all linked blob files; computed once.
  StoreResult<uint64_t> referenced_blob_bytes() const;

  // Items between the bounds, from either end; no I/O until the first step.
  Iter range(Bound lower, Bound upper) const;
  // Loads every block a read of the whole table loads (its index blocks and every data block
  // they name) as such a read loads them, through the block cache, checked and named by the
  // table's file when damaged; their items are neither decoded nor merged.
  StoreStatus check_blocks() const;

 private:
  explicit Table(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  StoreResult<std::optional<bool>> filter_says_maybe(ByteView key, SeqNo seqno, uint64_t key_hash) const;
  StoreResult<std::shared_ptr<const File>> file_handle() const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace quelm::store::table

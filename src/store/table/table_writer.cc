/*
 * Builds one table file from entries in key order. write() gathers entries in pending_ and updates
 * the counters in meta_; once enough bytes are gathered, spill_block() encodes them as a data
 * block, appends it and registers it with the index writer. finish() spills the rest, then adds
 * the index, the filter, the blob file list, the version and the meta block, and keeps the file
 * once all of it is synced. Settings belong before the first write, since choosing a partitioned
 * index or filter replaces a writer that may already have taken entries.
 */
#include "store/table/table_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/alloc.h"
#include "base/log.h"
#include "store/common/time.h"
#include "store/table/block.h"
#include "store/table/data_block.h"
#include "store/table/log_targets.h"
#include "store/table/meta_block.h"

namespace quelm::store::table {

StoreResult<Writer> Writer::create(const std::string& path, uint64_t table_id, uint8_t initial_level,
                              std::shared_ptr<FileOps> file_ops) {
  auto file = QUELM_TRY(NewFile::create(path, NewFile::Mode::Exclusive, kWriteBufferSize, std::move(file_ops)));
  auto out = std::make_unique<Output>(std::move(file));
  // The section is opened at once so that data blocks can be appended as they fill. They come
  // first in the file, where Scanner starts reading.
  QUELM_TRY(out->archive.start("data"));
  return Writer(std::move(out), table_id, initial_level);
}

Writer::Writer(std::unique_ptr<Output> out, uint64_t table_id, uint8_t initial_level)
    : out_(std::move(out)),
      table_id_(table_id),
      initial_level_(initial_level),
      index_writer_(std::make_unique<FullIndexWriter>()),
      filter_writer_(std::make_unique<FullFilterWriter>(bloom_policy_)) {}

Writer::~Writer() = default;

StoreStatus Writer::use_bloom_policy(BloomConstructionPolicy policy) {
  // Checked before anything is stored, so a refused policy leaves the old one in force here and in
  // the filter writer.
  QUELM_TRY(policy.validate());
  bloom_policy_ = policy;
  filter_writer_->set_filter_policy(policy);
  return {};
}

void Writer::use_partitioned_index() {
  // The new writer starts with the compression set so far; a later use_index_block_compression()
  // still reaches it.
  index_writer_ = std::make_unique<PartitionedIndexWriter>(index_block_compression_, kDefaultPartitionSize);
}

void Writer::use_partitioned_filter() {
  filter_writer_ =
      std::make_unique<PartitionedFilterWriter>(bloom_policy_, index_block_compression_, kDefaultPartitionSize);
}

void Writer::use_index_block_compression(CompressionType compression) {
  index_block_compression_ = compression;
  index_writer_->use_compression(compression);
  filter_writer_->use_tli_compression(compression);
}

StoreStatus Writer::write(InternalValue entry) {
  const ValueType type = entry.key.value_type;
  if (is_tombstone(type)) ++meta_.tombstone_count;
  if (type == ValueType::WeakTombstone) ++meta_.weak_tombstone_count;
  // Counts a value that comes directly behind a weak tombstone of its key. For k at 9 as a weak
  // tombstone, then k at 5 and k at 3 as values, it adds one: at k at 3 the last entry is a value.
  // This has to run before last_entry_ is replaced below.
  if (type == ValueType::Value && last_entry_ && last_entry_->value_type == ValueType::WeakTombstone &&
      last_entry_->user_key == entry.key.user_key) {
    ++meta_.weak_tombstone_reclaimable;
  }

  // Versions of a key arrive next to each other, so comparing with the last key is enough to count
  // and register it once. With a policy param of 0 the filter writer gets no keys.
  if (!last_user_key_ || !(*last_user_key_ == entry.key.user_key)) {
    ++meta_.key_count;
    last_user_key_ = entry.key.user_key;
    if (bloom_policy_.param > 0.0f) QUELM_TRY(filter_writer_->register_key(entry.key.user_key));
  }
  if (!meta_.first_key) meta_.first_key = entry.key.user_key;

  // Copied now, because the entry is moved into pending_ before the seqno range is updated.
  const SeqNo seqno = entry.key.seqno;
  pending_size_ += uint64_t{entry.key.user_key.size()} + entry.value.size();
  last_entry_ = entry.key;
  pending_.push_back(std::move(entry));
  // Tested after the entry is added, so a block ends with the entry that crosses the limit. With a
  // block size of 4096, 4000 bytes pending and an entry of 200, the block holds 4200 bytes of keys
  // and values.
  if (pending_size_ >= settings_.data_block_size) QUELM_TRY(spill_block());

  meta_.lowest_seqno = std::min(meta_.lowest_seqno, seqno);
  meta_.highest_seqno = std::max(meta_.highest_seqno, seqno);
  return {};
}

StoreStatus Writer::spill_block() {
  // finish_file() calls this even when the last write() has just spilled, and an empty block must
  // not be written or indexed.
  if (pending_.empty()) return {};
  block_buffer_.clear();
  // The block's memory is sized by the caller's keys and values. Reserved up front, with room
  // for every item's framing, restart index and hash buckets, so that refused memory is the
  // store's resource error before any byte of the block is written, never an exception.
  const uint64_t per_item = 80 + uint64_t(std::max(0.0f, std::ceil(settings_.data_block_hash_ratio)));
  // Ten items of 4200 bytes in all with a hash ratio of 1.33: the ratio rounds up to 2, per_item
  // is 82, and the bound is 4200 + 820 + 64 = 5084 bytes.
  const uint64_t bound = pending_size_ + per_item * pending_.size() + 64;
  if (!try_reserve(block_buffer_, bound)) {
    return store::fail(out_of_memory(fmt::format("data block of up to {} bytes", bound)));
  }
  DataBlock::encode_into(block_buffer_, pending_, settings_.data_block_restart_interval,
                         settings_.data_block_hash_ratio);
  const Header header =
      QUELM_TRY(Block::write_into(out_->archive, block_buffer_, BlockType::Data, settings_.data_block_compression));
  meta_.uncompressed_size += header.uncompressed_length;

  const InternalValue& last = pending_.back();
  const uint32_t size = static_cast<uint32_t>(Header::kSize) + header.data_length;
  // file_pos is still the start of the block just written and moves on after this call. The size
  // counts the header and the stored payload, so a block at 0 with size 3000 puts the next one at
  // 3000.
  QUELM_TRY(index_writer_->register_data_block(
      KeyedBlockHandle{last.key.user_key, last.key.seqno, BlockHandle{meta_.file_pos, size}}));

  meta_.file_pos += size;
  ++meta_.data_block_count;
  meta_.item_count += pending_.size();
  meta_.last_key = last.key.user_key;
  // `last` refers into pending_, so the list is emptied after its key has been used. The size has
  // to be reset with it, or the next write() would spill too early.
  pending_.clear();
  pending_size_ = 0;
  return {};
}

StoreStatus Writer::write_blob_file_list() {
  // A table without blob pointers gets no such section. Otherwise a 4-byte count is followed by
  // four 8-byte fields per blob file: three files take 4 + 3 * 32 = 100 bytes.
  if (linked_blob_files_.empty()) return {};
  QUELM_TRY(out_->archive.start("linked_blob_files"));
  Bytes list;
  put_fixed32(list, static_cast<uint32_t>(linked_blob_files_.size()));
  for (const auto& [id, f] : linked_blob_files_) {
    put_fixed64(list, f.blob_file_id);
    put_fixed64(list, f.len);
    put_fixed64(list, f.bytes);
    put_fixed64(list, f.on_disk_bytes);
  }
  QUELM_TRY(out_->archive.write(list));
  return {};
}

// Needs a table with at least one entry, since first_key is dereferenced, and has to follow the
// last spill_block(), which brings last_key, file_pos and the block and item counts up to date.
StoreStatus Writer::write_meta_block(uint64_t index_blocks, uint64_t filter_blocks) {
  const auto now = QUELM_TRY(unix_timestamp());
  MetaBlockBuilder m;
  // The names go in ascending byte order, in which '#' sorts before '_': key#max, key#min,
  // key_count.
  m.u64("block_count#data", meta_.data_block_count);
  m.u64("block_count#filter", filter_blocks);
  m.u64("block_count#index", index_blocks);
  m.u8("checksum_type", 0);
  m.u8("compression#data", static_cast<uint8_t>(settings_.data_block_compression));
  m.u8("compression#index", static_cast<uint8_t>(index_block_compression_));
  m.bytes("crate_version", as_bytes(kCrateVersion));
  m.u128("created_at", static_cast<quelm::u128>(now.count()));
  m.f32("data_block_hash_ratio", settings_.data_block_hash_ratio);
  m.u64("file_size", meta_.file_pos);
  m.u8("filter_hash_type", 0);
  m.u8("index_keys_have_seqno", 1);
  m.u8("initial_level", initial_level_);
  m.u64("item_count", meta_.item_count);
  m.bytes("key#max", meta_.last_key.view());
  m.bytes("key#min", meta_.first_key->view());
  m.u64("key_count", meta_.key_count);
  m.u8("prefix_truncation#data", 1);
  m.u8("prefix_truncation#index", 1);
  m.u8("restart_interval#data", settings_.data_block_restart_interval);
  m.u8("restart_interval#index", settings_.index_block_restart_interval);
  m.u64("seqno#max", meta_.highest_seqno);
  m.u64("seqno#min", meta_.lowest_seqno);
  m.u64("table_id", table_id_);
  m.u8("table_version", kTableVersion);
  m.u64("tombstone_count", meta_.tombstone_count);
  // The sum of the encoded data blocks before compression, so it includes the items' framing and
  // not just keys and values.
  m.u64("user_data_size", meta_.uncompressed_size);
  m.u64("weak_tombstone_count", meta_.weak_tombstone_count);
  m.u64("weak_tombstone_reclaimable", meta_.weak_tombstone_reclaimable);
  const Bytes payload = std::move(m).encode();

  QUELM_TRY(out_->archive.start("meta"));
  // Stored uncompressed whatever the settings say, since this block is what names the compression
  // of the others.
  QUELM_TRY(Block::write_into(out_->archive, payload, BlockType::Meta, CompressionType::None));
  return {};
}

StoreResult<std::optional<WrittenTable>> Writer::finish() && {
  auto result = finish_file();
  // The writer is used up; a file that did not get through every step goes with it now.
  out_.reset();
  return result;
}

StoreResult<std::optional<WrittenTable>> Writer::finish_file() {
  QUELM_TRY(spill_block());
  // item_count grows in spill_block(), so the test is right only after the spill above; before it,
  // a small table would look empty and be removed.
  if (meta_.item_count == 0) {
    QUELM_TRY(out_->file->remove());
    return std::nullopt;
  }
  log_event(LogLevel::Trace, kTableWriterTarget, "Finishing index writer");
  const uint64_t index_blocks = QUELM_TRY(index_writer_->finish(out_->archive));
  log_event(LogLevel::Trace, kTableWriterTarget, "Finishing filter writer");
  const uint64_t filter_blocks = QUELM_TRY(filter_writer_->finish(out_->archive));
  QUELM_TRY(write_blob_file_list());

  QUELM_TRY(out_->archive.start("table_version"));
  const uint8_t version = kTableVersion;
  QUELM_TRY(out_->archive.write(ByteView(&version, 1)));
  QUELM_TRY(write_meta_block(index_blocks, filter_blocks));
  QUELM_TRY(out_->archive.into_inner());

  QUELM_TRY(out_->file->sync());
  // Taken after the archive is ended, as a checksum taken earlier would miss the last bytes
  // written.
  const Checksum checksum = out_->checksum.checksum();
  QUELM_TRY(out_->file->sync_folder());
  // Comes after both syncs, so a failure in an earlier step returns with the file not yet kept,
  // and finish() then lets it go.
  out_->file->keep();

  if (log_enabled()) {
    // Whole MiB of data blocks, rounded down: 1.5 MiB is logged as 1.
    log_debug(kTableWriterTarget, fmt::format("Written {} items in {} blocks into new table #{}, written {} MiB",
                                   meta_.item_count, meta_.data_block_count, table_id_, meta_.file_pos / 1024 / 1024));
  }
  return WrittenTable{table_id_, checksum};
}

}  // namespace quelm::store::table

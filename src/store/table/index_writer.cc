/*
 * Gathers data block handles and writes them as index blocks, either one block for all or
 * partitions under a top-level index. Partitions are encoded and enveloped in memory with offsets
 * counted from the first one; finish cuts the remainder, and write_partitions then appends them
 * and shifts the offsets to file positions.
 */
#include "store/table/index_writer.h"

#include "base/log.h"
#include "store/table/block.h"
#include "store/table/index_block.h"
#include "store/table/log_targets.h"

namespace quelm::store {

StoreStatus write_index_block(Writer& out, std::span<const KeyedBlockHandle> handles, CompressionType compression) {
  Bytes payload;
  IndexBlock::encode_into(payload, handles);
  QUELM_TRY(Block::write_into(out, payload, BlockType::Index, compression));
  return {};
}

StoreStatus write_partitions(packlet::Writer& file, std::string_view section, ByteView partitions,
                             std::string_view tli_section, std::vector<KeyedBlockHandle>& top_level,
                             CompressionType tli_compression) {
  QUELM_TRY(file.flush());
  // Taken after the flush and before the section starts, so that it is where the first partition
  // will lie.
  const uint64_t start = QUELM_TRY(file.position());
  QUELM_TRY(file.start(section));
  QUELM_TRY(file.write(partitions));
  QUELM_TRY(file.start(tli_section));
  // With start 10000, partitions at 0 and 4100 become 10000 and 14100. The handles are changed in
  // place, so a list may go through here only once.
  for (KeyedBlockHandle& h : top_level) h.handle.offset += start;
  return write_index_block(file, top_level, tli_compression);
}

StoreStatus FullIndexWriter::register_data_block(KeyedBlockHandle handle) {
  handles_.push_back(std::move(handle));
  return {};
}

StoreResult<uint64_t> FullIndexWriter::finish(packlet::Writer& file) {
  QUELM_TRY(file.start("tli"));
  QUELM_TRY(write_index_block(file, handles_, compression_));
  return 1;
}

StoreStatus PartitionedIndexWriter::register_data_block(KeyedBlockHandle handle) {
  // The key length is read before the handle is moved away. With 16-byte end keys each handle
  // counts 64, so the default limit of 4096 cuts after 64 handles.
  approximate_size_ += handle.end_key.size() + kHandleOverhead;
  partition_.push_back(std::move(handle));
  if (approximate_size_ >= partition_size_) return cut_partition();
  return {};
}

StoreStatus PartitionedIndexWriter::cut_partition() {
  payload_.clear();
  IndexBlock::encode_into(payload_, partition_);
  const Header header = QUELM_TRY(Block::write_into(scratch_, payload_, BlockType::Index, compression_));
  const uint32_t size = static_cast<uint32_t>(Header::kSize) + header.data_length;
  // Refers into partition_, so the handle must be copied out before the clear below.
  const KeyedBlockHandle& last = partition_.back();
  top_level_.push_back(KeyedBlockHandle{last.end_key, last.seqno, BlockHandle{next_offset_, size}});
  partitions_.insert(partitions_.end(), scratch_.begin(), scratch_.end());
  scratch_.clear();
  next_offset_ += size;
  ++partition_count_;
  partition_.clear();
  approximate_size_ = 0;
  return {};
}

StoreResult<uint64_t> PartitionedIndexWriter::finish(packlet::Writer& file) {
  // Each handle adds at least kHandleOverhead, so a nonzero size means handles are still waiting.
  if (approximate_size_ != 0) QUELM_TRY(cut_partition());
  QUELM_TRY(write_partitions(file, "index", partitions_, "tli", top_level_, compression_));
  log_event(LogLevel::Trace, kIndexWriterTarget, "Concatted index partitions onto blocks file");
  return partition_count_;
}

}  // namespace quelm::store

/*
 * Buffers one 64-bit hash per registered key and turns the hashes into Bloom filter blocks. The
 * full writer holds every hash until finish; the partitioned one spills a filter block into memory
 * whenever its size estimate reaches the limit, then passes blocks and handles to
 * write_partitions. Keys must be registered in ascending order, or the top-level index of the
 * partitions would not be sorted.
 */
#include "store/table/filter_writer.h"

#include "base/log.h"
#include "store/common/hash.h"
#include "store/table/block.h"
#include "store/table/log_targets.h"

namespace quelm::store {

namespace {

// The hashes must be complete before the call, because the policy is given their count before the
// first insert.
StoreResult<Bytes> build_filter(const BloomConstructionPolicy& policy, const std::vector<uint64_t>& hashes) {
  BloomBuilder builder = QUELM_TRY(policy.init(hashes.size()));
  for (uint64_t h : hashes) builder.insert_hash(h);
  return builder.build();
}

}  // namespace

StoreStatus FullFilterWriter::register_key(const Slice& key) {
  hashes_.push_back(hash64(key.view()));
  return {};
}

StoreResult<uint64_t> FullFilterWriter::finish(packlet::Writer& file) {
  if (hashes_.empty()) {
    log_event(LogLevel::Trace, kFilterWriterTarget, "Filter writer has no buffered hashes - not building filter");
    return 0;
  }
  QUELM_TRY(file.start("filter"));
  const Bytes filter = QUELM_TRY(build_filter(policy_, hashes_));
  QUELM_TRY(Block::write_into(file, filter, BlockType::Filter, CompressionType::None));
  return 1;
}

StoreStatus PartitionedFilterWriter::register_key(const Slice& key) {
  hashes_.push_back(hash64(key.view()));
  approximate_size_ = policy_.estimated_bytes(hashes_.size());
  // Kept across spills: finish takes it as the last partition's end key, and it still shows that
  // keys were seen when a spill has just emptied hashes_.
  last_key_ = key;
  if (approximate_size_ >= partition_size_) return spill(key);
  return {};
}

StoreStatus PartitionedFilterWriter::spill(const Slice& end_key) {
  const Bytes filter = QUELM_TRY(build_filter(policy_, hashes_));
  const Header header = QUELM_TRY(Block::write_into(partitions_, filter, BlockType::Filter, CompressionType::None));
  const uint32_t size = static_cast<uint32_t>(Header::kSize) + header.data_length;
  top_level_.push_back(KeyedBlockHandle{end_key, 0, BlockHandle{next_offset_, size}});
  hashes_.clear();
  approximate_size_ = 0;
  next_offset_ += size;
  return {};
}

StoreResult<uint64_t> PartitionedFilterWriter::finish(packlet::Writer& file) {
  if (!last_key_) {
    log_event(LogLevel::Trace, kFilterWriterTarget, "Filter writer has not seen any writes - not building filter");
    return 0;
  }
  // Nothing is pending when the last key itself caused a spill. Either way top_level_ holds a
  // handle from here on, which the index block encoding requires.
  if (!hashes_.empty()) QUELM_TRY(spill(*last_key_));
  QUELM_TRY(write_partitions(file, "filter", partitions_, "filter_tli", top_level_, tli_compression_));
  log_event(LogLevel::Trace, kFilterWriterTarget, "Concatted filter partitions onto blocks file");
  return top_level_.size();
}

}  // namespace quelm::store

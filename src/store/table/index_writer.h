// The block index writers of a table: they collect the handle of every data block the table
// writer finishes and, when the table is finished, append the index sections to the file.
//
// FullIndexWriter writes one "tli" block holding every handle. PartitionedIndexWriter cuts
// the handles into index blocks ("partitions") of about `partition_size` bytes, keeps them in
// memory until the table is finished so that they follow the data blocks contiguously, and
// writes them as the "index" section followed by a "tli" block of one handle per partition.
// Handle offsets in "tli" are absolute file offsets.
//
// Both are used by one thread (the table writer's) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/table/block_handle.h"
#include "store/packlet/writer.h"

namespace quelm::store {

// Partition size that the table writer gives its partitioned index and filter writers.
inline constexpr uint32_t kDefaultPartitionSize = 4096;

class BlockIndexWriter {
 public:
  virtual ~BlockIndexWriter() = default;

  // Records the handle of a data block just written. Fails only when cutting a partition
  // fails.
  virtual StoreStatus register_data_block(KeyedBlockHandle handle) = 0;
  // Starts the index sections on `file` (the "data" section still open) and writes them;
  // the last section is left open. Returns the number of index blocks: 1 for a full index,
  // the number of partitions for a partitioned one. Called only after at least one handle.
  virtual StoreResult<uint64_t> finish(packlet::Writer& file) = 0;
  virtual void use_compression(CompressionType compression) = 0;
  virtual void use_partition_size(uint32_t size) = 0;
};

class FullIndexWriter final : public BlockIndexWriter {
 public:
  explicit FullIndexWriter(CompressionType compression = CompressionType::None) : compression_(compression) {}

  StoreStatus register_data_block(KeyedBlockHandle handle) override;
  StoreResult<uint64_t> finish(packlet::Writer& file) override;
  void use_compression(CompressionType compression) override { compression_ = compression; }
  void use_partition_size(uint32_t) override {}

 private:
  std::vector<KeyedBlockHandle> handles_;
  CompressionType compression_;
};

class PartitionedIndexWriter final : public BlockIndexWriter {
 public:
  explicit PartitionedIndexWriter(CompressionType compression = CompressionType::None,
                                  uint32_t partition_size = kDefaultPartitionSize)
      : compression_(compression), partition_size_(partition_size) {
    scratch_.reserve(4096);
  }

  StoreStatus register_data_block(KeyedBlockHandle handle) override;
  StoreResult<uint64_t> finish(packlet::Writer& file) override;
  void use_compression(CompressionType compression) override { compression_ = compression; }
  void use_partition_size(uint32_t size) override { partition_size_ = size; }

  // Each handle adds its end key's length plus this to the partition's approximate size.
  static constexpr uint32_t kHandleOverhead = 48;

 private:
  StoreStatus cut_partition();

  std::vector<KeyedBlockHandle> partition_;
  uint32_t approximate_size_ = 0;
  CompressionType compression_;
  uint32_t partition_size_;
  Bytes payload_;  // encoding buffer for one partition's payload
  Bytes scratch_;  // one enveloped partition block
  Bytes partitions_;
  uint64_t next_offset_ = 0;  // of the next partition within partitions_
  uint64_t partition_count_ = 0;
  std::vector<KeyedBlockHandle> top_level_;  // offsets relative to partitions_ until finish
};

// Writes `handles` as one index block: the shared tail of both index writers and of the
// partitioned filter writer's top-level index.
StoreStatus write_index_block(Writer& out, std::span<const KeyedBlockHandle> handles, CompressionType compression);

// The end both partitioned writers share: the partition blocks gathered in memory go to section
// `section`, then their top-level index to section `tli_section`, its handles (offsets counted
// from the first partition until now) moved to where the partitions landed in the file.
StoreStatus write_partitions(packlet::Writer& file, std::string_view section, ByteView partitions,
                             std::string_view tli_section, std::vector<KeyedBlockHandle>& top_level,
                             CompressionType tli_compression);

}  // namespace quelm::store

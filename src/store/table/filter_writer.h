// The filter writers of a table: they take the hash of every new user key the table writer
// sees and, when the table is finished, append the Bloom filter sections to the file.
//
// FullFilterWriter writes one "filter" block over all keys. PartitionedFilterWriter builds a
// filter partition as soon as its size estimate reaches `partition_size` bytes (so at most
// one partition's hashes are held), keeps the partitions in memory, and writes them as the
// "filter" section followed by a "filter_tli" index block with one handle per partition (the
// partition's last key, seqno 0, absolute offset). Without any key neither writes anything.
//
// Both are used by one thread (the table writer's) at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/table/block_handle.h"
#include "store/table/bloom_filter.h"
#include "store/table/index_writer.h"
#include "store/packlet/writer.h"

namespace quelm::store {

class FilterWriter {
 public:
  virtual ~FilterWriter() = default;

  // Records a user key; fails only when building a partition fails.
  virtual StoreStatus register_key(const Slice& key) = 0;
  // Starts the filter sections on `file` (the index writer's last section still open) and
  // writes them, leaving the last one open. Returns the number of filter blocks, 0 when no
  // key was registered (then nothing is written).
  virtual StoreResult<uint64_t> finish(packlet::Writer& file) = 0;
  virtual void set_filter_policy(BloomConstructionPolicy policy) = 0;
  virtual void use_tli_compression(CompressionType compression) = 0;
  virtual void use_partition_size(uint32_t size) = 0;
};

class FullFilterWriter final : public FilterWriter {
 public:
  explicit FullFilterWriter(BloomConstructionPolicy policy = {}) : policy_(policy) {}

  StoreStatus register_key(const Slice& key) override;
  StoreResult<uint64_t> finish(packlet::Writer& file) override;
  void set_filter_policy(BloomConstructionPolicy policy) override { policy_ = policy; }
  void use_tli_compression(CompressionType) override {}
  void use_partition_size(uint32_t) override {}

 private:
  std::vector<uint64_t> hashes_;
  BloomConstructionPolicy policy_;
};

class PartitionedFilterWriter final : public FilterWriter {
 public:
  PartitionedFilterWriter(BloomConstructionPolicy policy, CompressionType tli_compression,
                          uint32_t partition_size = kDefaultPartitionSize)
      : policy_(policy), tli_compression_(tli_compression), partition_size_(partition_size) {}

  StoreStatus register_key(const Slice& key) override;
  StoreResult<uint64_t> finish(packlet::Writer& file) override;
  void set_filter_policy(BloomConstructionPolicy policy) override { policy_ = policy; }
  void use_tli_compression(CompressionType compression) override { tli_compression_ = compression; }
  void use_partition_size(uint32_t size) override { partition_size_ = size; }

 private:
  StoreStatus spill(const Slice& end_key);

  std::optional<Slice> last_key_;
  std::vector<uint64_t> hashes_;  // of the current partition
  uint64_t approximate_size_ = 0;
  BloomConstructionPolicy policy_;
  CompressionType tli_compression_;
  uint32_t partition_size_;
  Bytes partitions_;
  uint64_t next_offset_ = 0;
  std::vector<KeyedBlockHandle> top_level_;  // offsets relative to partitions_ until finish
};

}  // namespace quelm::store

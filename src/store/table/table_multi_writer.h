// table::MultiWriter writes a sorted stream of entries (a flush, a compaction, an ingestion)
// into a run of table files of about a target size. A new table starts only at a new user
// key once the current table's data blocks reach the target, so every version of a key lands
// in one table. Tables get their ids from the tree's shared table-id counter when their
// writer is created, so a run's ids increase in key order; an id whose table stays empty is
// not reused.
//
// Failure: after any error the multi-writer is not used again. `finished()` then lists the
// tables that are complete on disk; a caller that installs nothing removes them. The table
// being written when the error happened is removed by its writer.
//
// One thread drives a MultiWriter; the id counter is shared and atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/common/seqno.h"
#include "store/table/table_writer.h"
#include "store/table/value_handle.h"

namespace quelm::store::table {

inline constexpr uint32_t kMaxDataBlockSize = 4 * 1024 * 1024;

class MultiWriter {
 public:
  // Takes an id and creates the first table at base_folder/<id>.
  static StoreResult<MultiWriter> create(std::string base_folder, SequenceNumberCounter table_id_counter,
                                         uint64_t target_size, uint8_t initial_level,
                                         std::shared_ptr<FileOps> file_ops);

  // Settings, applied to the current table and to every later one; before the first write.
  // A data block size above 4 MiB is refused with "data block size must be <= 4 MiB", a
  // Bloom policy that cannot size a filter as BloomConstructionPolicy::validate says.
  StoreStatus use_data_block_size(uint32_t size);
  StoreStatus use_bloom_policy(BloomConstructionPolicy policy);
  void use_index_block_compression(CompressionType compression);
  void use_partitioned_index();
  void use_partitioned_filter();
  void use_data_block_compression(CompressionType compression);
  void use_data_block_restart_interval(uint8_t interval);
  void use_index_block_restart_interval(uint8_t interval);
  void use_data_block_hash_ratio(float ratio);

  // Counts one more pointer of the current table into the indirection's blob file; called
  // right after the `write` of the entry holding it.
  void register_blob(const blob::BlobIndirection& indirection);

  // Writes one entry, first starting a new table when one is due.
  StoreStatus write(InternalValue entry);

  // Finishes the last table and returns every table written, in order; a last table without
  // entries is removed and not listed.
  StoreResult<std::vector<WrittenTable>> finish() &&;

  // Tables complete on disk so far, in the order they were finished.
  const std::vector<WrittenTable>& finished() const { return results_; }

 private:
  MultiWriter(Writer writer, std::string base_folder, SequenceNumberCounter counter, uint64_t target_size,
              uint8_t initial_level, std::shared_ptr<FileOps> file_ops);
  StoreResult<Writer> new_writer();
  StoreStatus rotate();

  std::optional<Writer> writer_;
  std::string base_folder_;
  SequenceNumberCounter table_id_counter_;
  uint64_t target_size_;
  uint8_t initial_level_;
  std::shared_ptr<FileOps> file_ops_;
  std::optional<Slice> current_key_;
  LinkedFiles linked_blob_files_;
  std::vector<WrittenTable> results_;

  WriterSettings settings_;
  CompressionType index_block_compression_ = CompressionType::None;
  bool partitioned_index_ = false;
  bool partitioned_filter_ = false;
  BloomConstructionPolicy bloom_policy_;
};

}  // namespace quelm::store::table

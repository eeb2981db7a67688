// Compaction flavours: what a merge does with the entries that leave its compaction stream,
// and how it installs the result. StandardCompaction writes them into new tables of the
// destination level and, on finish, opens those tables and publishes the next version with
// the input tables replaced by them, then marks the inputs (and blob files whose every value
// is dead) deleted. An indirection passing through keeps its blob file referenced by the new
// table (register_blob).
//
// A flavour dropped without a successful finish (the merge failed, stopped or was not
// installed) deletes the tables it wrote: no version holds them. When finish fails to
// persist the version, the tables stay (`current` may name them; the next open decides).
//
// One merge owns a flavour: `write` runs on its thread without locks, `finish` with the
// tree's compaction-state mutex held.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/lsm/compaction_worker.h"
#include "store/lsm/fragmentation_map.h"
#include "store/lsm/pending_files.h"
#include "store/table/table_multi_writer.h"

namespace quelm::store::compaction {

class CompactionFlavour {
 public:
  virtual ~CompactionFlavour() = default;
  virtual StoreStatus write(InternalValue entry) = 0;
  // Publishes the merge: `level` selects the pinning policies of the new tables (the merge
  // passes the canonical level); `diff` is what the stream counted dead per blob file;
  // `filter_blob_files` are blob files a compaction filter wrote. The caller holds the
  // compaction-state mutex and has checked that the inputs are still current.
  virtual StoreStatus finish(const Options& options, const Input& input, size_t level, FragmentationMap diff,
                             std::vector<BlobFilePtr> filter_blob_files) = 0;
};

class StandardCompaction final : public CompactionFlavour {
 public:
  StandardCompaction(table::MultiWriter table_writer, std::string tables_folder, std::vector<TablePtr> input_tables,
                     std::shared_ptr<FileOps> file_ops);
  ~StandardCompaction() override;
  StandardCompaction(const StandardCompaction&) = delete;
  StandardCompaction& operator=(const StandardCompaction&) = delete;

  StoreStatus write(InternalValue entry) override;
  // Finishes the table writer and opens the tables it wrote, in writing order.
  StoreResult<std::vector<TablePtr>> consume_writer(const Options& options, size_t level);
  StoreStatus finish(const Options& options, const Input& input, size_t level, FragmentationMap diff,
                     std::vector<BlobFilePtr> filter_blob_files) override;

 private:
  std::optional<table::MultiWriter> table_writer_;
  std::string tables_folder_;
  std::chrono::steady_clock::time_point start_;
  std::vector<TablePtr> input_tables_;
  PendingFiles output_;  // written, not yet in a version
};

// The blob files of `version` whose statistics count every value dead.
std::vector<BlobFilePtr> dead_blob_files(const Version& version);

}  // namespace quelm::store::compaction

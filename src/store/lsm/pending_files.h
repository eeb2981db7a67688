// PendingFiles: the table and blob files a flush or a bulk ingestion has finished but not yet
// handed to a version. If the operation fails before its install, discard() (or the
// destructor) removes them at once: no version will ever list them, so leaving them for the
// next open's orphan clean-up would only hold disk space. Once the files go to the install,
// release() hands them over; the install itself marks them deleted when it is skipped or
// fails short of replacing `current`, and keeps them when it fails later, since `current` may
// then name them.
//
// Tables are removed through the tree's file layer while unopened, and marked deleted once
// opened (the last holder removes the file). Blob files are marked deleted.
//
// One thread: the flush or ingestion that owns it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "store/lsm/table_handle.h"
#include "store/table/blob_file.h"
#include "store/table/table_writer.h"

namespace quelm::store {

class PendingFiles {
 public:
  PendingFiles(std::string tables_folder, std::shared_ptr<FileOps> ops)
      : tables_folder_(std::move(tables_folder)), ops_(std::move(ops)) {}
  ~PendingFiles() { discard(); }
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  void add_written(const std::vector<table::WrittenTable>& tables) {
    written_.insert(written_.end(), tables.begin(), tables.end());
  }
  // The written table `id` is now open as `table`.
  void opened(uint64_t id, TablePtr table);
  void add_blob_files(const std::vector<blob::BlobFile>& files) {
    blob_files_.insert(blob_files_.end(), files.begin(), files.end());
  }

  // Removes every file held (a failed removal is logged) and forgets them.
  void discard();
  // The files now belong to an install.
  void release();

 private:
  std::string tables_folder_;
  std::shared_ptr<FileOps> ops_;
  std::vector<table::WrittenTable> written_;  // finished, not opened
  std::vector<TablePtr> opened_;
  std::vector<blob::BlobFile> blob_files_;
};

}  // namespace quelm::store

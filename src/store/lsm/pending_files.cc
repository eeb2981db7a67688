/*
 * Holds finished files until they are either released to an install or discarded, which deletes
 * them.
 */
#include "store/lsm/pending_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "store/lsm/log_targets.h"

namespace quelm::store {

void PendingFiles::opened(uint64_t id, TablePtr table) {
  // The id leaves written_ so that discard() handles the table once, through its handle, and does
  // not also remove its path.
  std::erase_if(written_, [&](const table::WrittenTable& w) { return w.id == id; });
  opened_.push_back(std::move(table));
}

void PendingFiles::discard() {
  FileOps& ops = *ops_;
  for (const table::WrittenTable& w : written_) {
    const std::string path = (std::filesystem::path(tables_folder_) / std::to_string(w.id)).string();
    log_debug(kTreeTarget, fmt::format("Deleting uninstalled table {}", path));
    // A failed removal is only logged, so the remaining files still get their turn.
    if (auto removed = remove_file(path, ops); !removed) {
      log_warn(kTreeTarget,
               fmt::format("Failed to delete uninstalled table {}: {}", path, Error(removed.error()).debug()));
    }
  }
  for (const TablePtr& t : opened_) t->mark_deleted();
  for (const blob::BlobFile& b : blob_files_) b.mark_as_deleted();
  // Emptying the lists makes a second discard(), such as the destructor's, do nothing.
  release();
}

void PendingFiles::release() {
  written_.clear();
  opened_.clear();
  blob_files_.clear();
}

}  // namespace quelm::store

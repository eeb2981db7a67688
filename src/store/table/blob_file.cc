/*
 * Holds the cleanup that runs when a blob file's last handle goes; it does nothing unless the
 * deleted flag was set.
 */
#include "store/table/blob_file.h"

#include "base/file_io.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/log.h"
#include "store/common/error.h"
#include "store/table/log_targets.h"

namespace quelm::store::blob {

BlobFile::Inner::~Inner() {
  if (!deleted.load(std::memory_order_acquire)) return;
  // A file held directly by the accessor has no table entry to forget.
  if (auto* table = std::get_if<std::shared_ptr<DescriptorTable>>(&accessor); table && *table) {
    (*table)->forget_file(GlobalTableId{tree_id, id}, kDescriptorKindBlob);
  }
  log_event(LogLevel::Trace, kBlobFileTarget, fmt::format("Cleanup deleted blob file {} at {}", id, path));
  // A destructor cannot return an error, so a failed unlink is only logged.
  if (ops->unlink(path.c_str()) != 0 && log_enabled()) {
    log_warn(kBlobFileTarget, fmt::format("Failed to cleanup deleted blob file {} at {}: {}", id, path,
                                  last_os_error(path).debug()));
  }
}

}  // namespace quelm::store::blob

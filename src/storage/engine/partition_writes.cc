/*
 * Both writes test the caller's read_only flag first and share one validation error for the
 * refusal; past that test they hand the write to the backend and return its status.
 */
#include "storage/engine/partition_writes.h"

namespace quelm {

Error read_only_error() {
  return Error::validation("read_only", "StorageEngine is read-only; write operation rejected");
}

Status put_to_partition(StorageBackend& backend, bool read_only, BackendPartition p, std::string_view key,
                        std::string_view value) {
  if (read_only) return tl::unexpected(read_only_error());
  return backend.put(p, key, value);
}

Status write_backend_batch(StorageBackend& backend, bool read_only, std::vector<BackendWriteOp> ops) {
  if (read_only) return tl::unexpected(read_only_error());
  return backend.write_batch(std::move(ops));
}

}  // namespace quelm

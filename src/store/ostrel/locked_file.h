// LockedFileGuard: the store folder's advisory locks, held while the database is open: the
// `lock` file's, and the `keyspaces` folder's own; exclusive for a writable open, shared for a
// read-only one, so that one writer or many readers hold a folder. A lock file can be deleted
// under a live database and made again by the next open, which then locks a new file; the
// keyspaces folder cannot be swapped while it holds the store's data, so its lock keeps a
// conflicting opener out whatever happened to the file. A reader that found no lock file
// holds the folder's lock alone. The store's own folder is left to the database that keeps its
// files beside the store's: it locks that folder, and a writer's two locks of one folder taken
// in one process would exclude each other.
//
// The database state and every keyspace hold a copy, so the locks last while any of them
// lives; the last copy unlocks (a failure is only logged: closing the descriptors releases the
// locks anyway) and closes both, and the lock file stays in the folder.
//
// Thread-safe: copies may be released on any thread.
#pragma once

#include <memory>

#include "base/file_io.h"

namespace quelm::ostrel {

class LockedFileGuardInner {
 public:
  // `file` may be empty (a reader that found no lock file).
  LockedFileGuardInner(ScopedFd file, ScopedFd folder, std::shared_ptr<FileOps> ops)
      : file_(std::move(file)), folder_(std::move(folder)), ops_(std::move(ops)) {}
  ~LockedFileGuardInner();
  LockedFileGuardInner(const LockedFileGuardInner&) = delete;
  LockedFileGuardInner& operator=(const LockedFileGuardInner&) = delete;

 private:
  ScopedFd file_;
  ScopedFd folder_;
  std::shared_ptr<FileOps> ops_;
};

using LockedFileGuard = std::shared_ptr<LockedFileGuardInner>;

}  // namespace quelm::ostrel

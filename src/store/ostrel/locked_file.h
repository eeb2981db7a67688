// LockedFileGuard: the store folder's exclusive advisory locks, held while the database is
// open: the `lock` file's, and the `keyspaces` folder's own. A lock file can be deleted under a
// live database and made again by the next open, which then locks a new file; the keyspaces
// folder cannot be swapped while it holds the store's data, so its lock keeps a second opener
// out whatever happened to the file. The store's own folder is left to the database that keeps
// its files beside the store's: it locks that folder, and two locks of one folder taken in one
// process would exclude each other.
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

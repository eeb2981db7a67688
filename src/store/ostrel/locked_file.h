// LockedFileGuard: the open `lock` file of a store folder, held with an exclusive advisory
// lock. The database state and every keyspace hold a copy, so the lock lasts while any of
// them lives; the last copy unlocks (a failure is only logged: closing the file releases the
// lock anyway) and closes the file, which stays in the folder.
//
// Thread-safe: copies may be released on any thread.
#pragma once

#include <memory>

#include "base/file_io.h"

namespace quelm::ostrel {

class LockedFileGuardInner {
 public:
  LockedFileGuardInner(ScopedFd file, std::shared_ptr<FileOps> ops) : file_(std::move(file)), ops_(std::move(ops)) {}
  ~LockedFileGuardInner();
  LockedFileGuardInner(const LockedFileGuardInner&) = delete;
  LockedFileGuardInner& operator=(const LockedFileGuardInner&) = delete;

 private:
  ScopedFd file_;
  std::shared_ptr<FileOps> ops_;
};

using LockedFileGuard = std::shared_ptr<LockedFileGuardInner>;

}  // namespace quelm::ostrel

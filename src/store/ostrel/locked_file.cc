/*
 * Releases the folder's advisory locks when the last guard goes, the lock file's first, skipping
 * an empty descriptor and going on after a failed unlock.
 */
#include "store/ostrel/locked_file.h"

#include <sys/file.h>

#include <cerrno>

#include "base/log.h"

namespace quelm::ostrel {

LockedFileGuardInner::~LockedFileGuardInner() {
  log_debug("ostrel::locked_file", "Unlocking database lock");
  for (const ScopedFd* fd : {&file_, &folder_}) {
    if (fd->valid() && ops_->flock(fd->get(), LOCK_UN) != 0) {
      log_warn("ostrel::locked_file",
               "Failed to unlock database lock: " + IoError::from_errno(errno, "unlock").debug());
    }
  }
}

}  // namespace quelm::ostrel

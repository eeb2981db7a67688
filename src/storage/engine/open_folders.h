// The database folders that the engines of this process hold open.
//
// The lock file keeps a second writer out, but its advisory lock belongs to an open file, not
// to a process: a second open in this process contends exactly as another process would, and
// could only report "another process". An engine therefore claims its folder here first, so
// that an open of a folder this process holds already waits for that engine to go and, when
// it does not go in time, says that this process holds it. Claims follow the lock file's rule:
// a writer excludes every other engine, readers exclude only a writer. Whether another
// process holds the folder is still for the locks to find.
//
// A folder is known by its device and inode, not by its path: renamed under a live engine it
// is the same folder under its new name, and a new folder made where a held one stood is
// another. A held folder's inode is not reused while its engine lives, as the engine keeps its
// lock file in the folder open; the claim goes just after that file is closed.
//
// Thread-safe: one mutex guards the claims of the whole process, held only to count or to
// wait; opens on several threads may claim and release at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/file_io.h"
#include "base/result.h"

namespace quelm {

// One engine's hold on its folder; released when it goes. Move-only.
class FolderClaim {
 public:
  FolderClaim() = default;  // holds nothing
  FolderClaim(FolderClaim&& other) noexcept;
  FolderClaim& operator=(FolderClaim&& other) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim();

  bool held() const { return held_; }

 private:
  friend Result<FolderClaim> claim_database_folder(const std::filesystem::path& path, bool read_only,
                                                   std::chrono::steady_clock::time_point deadline, FileOps& ops);
  FolderClaim(uint64_t device, uint64_t inode, bool exclusive);
  void release() noexcept;

  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool exclusive_ = false;
  bool held_ = false;
};

// The moment an open's lock waits end, `timeout_ms` from now (at most a century away): one
// deadline for every lock the open waits for, so that the whole open waits no longer.
std::chrono::steady_clock::time_point lock_deadline_after(uint64_t timeout_ms);

// Claims the existing folder at `path` for one engine: shared when `read_only`, else
// exclusive. While another engine of this process holds a claim that conflicts, waits for it
// to be released until `deadline` (past: no wait), then fails with DatabaseBusy
// "Database at '<path>' is already open in this process. ..." (a writer) or "... is open for
// writing in this process. ..." (a reader). A folder that cannot be looked at is an Io error.
Result<FolderClaim> claim_database_folder(const std::filesystem::path& path, bool read_only,
                                          std::chrono::steady_clock::time_point deadline, FileOps& ops);

}  // namespace quelm

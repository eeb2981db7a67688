/*
 * Keeps one process-wide map from device and inode to the readers and writer that hold the folder,
 * guarded by one mutex. claim_database_folder waits on the condition variable until no conflicting
 * claim is left, enters itself in the map and returns a FolderClaim. Releasing that claim takes
 * the entry back and wakes the waiters, whose predicate looks at the map again.
 */
#include "storage/engine/open_folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quelm {
namespace {

// The longest wait, a century: a longer timeout would overflow the clock's deadline.
constexpr uint64_t kLongestWaitMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

struct Holders {
  uint32_t readers = 0;
  bool writer = false;
};

// A folder as its device and inode.
using FolderId = std::pair<uint64_t, uint64_t>;

struct OpenFolders {
  std::mutex mu;
  std::condition_variable released;  // notified after a claim is released
  std::map<FolderId, Holders> held;  // guarded by mu; a folder no claim holds has no entry
};

// Never destroyed: an engine dropped while the process exits may still release its claim.
OpenFolders& open_folders() {
  static OpenFolders* folders = new OpenFolders;
  return *folders;
}

// A present writer conflicts with every request, present readers only with an exclusive one: with
// two readers in, a third may join while a writer waits.
bool conflicts(const Holders& h, bool exclusive) { return h.writer || (exclusive && h.readers != 0); }

// A refused reader can only have met a writer, so its text says "open for writing"; a refused
// writer may have met either kind.
Error held_in_this_process(const std::filesystem::path& path, bool read_only) {
  return err::DatabaseBusy{
      read_only ? fmt::format("Database at '{}' is open for writing in this process. Cannot acquire shared read-only "
                              "lock within timeout: close the other handle first.",
                              path.string())
                : fmt::format("Database at '{}' is already open in this process. Cannot acquire exclusive writer "
                              "lock within timeout: close the other handle first.",
                              path.string())};
}

}  // namespace

FolderClaim::FolderClaim(uint64_t device, uint64_t inode, bool exclusive)
    : device_(device), inode_(inode), exclusive_(exclusive), held_(true) {}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept
    : device_(other.device_),
      inode_(other.inode_),
      exclusive_(other.exclusive_),
      held_(std::exchange(other.held_, false)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  // A self-move would otherwise release the claim and leave the object holding nothing.
  if (this != &other) {
    // Must come before the fields are overwritten, as they are the only key to the entry being
    // given back.
    release();
    device_ = other.device_;
    inode_ = other.inode_;
    exclusive_ = other.exclusive_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

FolderClaim::~FolderClaim() { release(); }

void FolderClaim::release() noexcept {
  // Clearing the flag first makes a release happen once: a moved-from or empty claim stops here
  // and cannot lower another reader's count.
  if (!std::exchange(held_, false)) return;
  OpenFolders& folders = open_folders();
  {
    const std::lock_guard lock(folders.mu);
    const auto it = folders.held.find({device_, inode_});
    if (it != folders.held.end()) {
      if (exclusive_) {
        it->second.writer = false;
      } else {
        --it->second.readers;
      }
      if (!it->second.writer && it->second.readers == 0) folders.held.erase(it);
    }
  }
  folders.released.notify_all();  // every waiter re-checks: several readers may now go on
}

std::chrono::steady_clock::time_point lock_deadline_after(uint64_t timeout_ms) {
  // The smaller value is taken before the conversion, so even the largest uint64_t becomes
  // 3,153,600,000,000 ms.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
}

Result<FolderClaim> claim_database_folder(const std::filesystem::path& path, bool read_only,
                                          std::chrono::steady_clock::time_point deadline, FileOps& ops) {
  const std::optional<FileStatus> status = QUELM_TRY(file_status(path, ops));
  if (!status) return fail(IoError::from_errno(ENOENT, path.string()));
  const bool exclusive = !read_only;
  const FolderId key{status->device, status->inode};
  OpenFolders& folders = open_folders();
  std::unique_lock lock(folders.mu);
  const auto free = [&] {
    const auto it = folders.held.find(key);
    return it == folders.held.end() || !conflicts(it->second, exclusive);
  };
  // The predicate is tested before any waiting, so a free folder is claimed even when the deadline
  // has passed.
  if (!folders.released.wait_until(lock, deadline, free)) return fail(held_in_this_process(path, read_only));
  // Still under the mutex the predicate ran under, so no other claim can slip in; a first claim
  // creates its entry here.
  Holders& holders = folders.held[key];
  if (exclusive) {
    holders.writer = true;
  } else {
    ++holders.readers;
  }
  return FolderClaim(status->device, status->inode, exclusive);
}

}  // namespace quelm

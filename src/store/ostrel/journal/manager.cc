#include "store/ostrel/journal/manager.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel::journal {

JournalManager::JournalManager(std::shared_ptr<FileOps> ops) : ops_(std::move(ops)) {}

JournalManager::~JournalManager() { log_event(LogLevel::Trace, kJournalManagerTarget, "Dropping journal manager"); }

void JournalManager::enqueue(manager::Item item) {
  const uint64_t size = item.size_in_bytes;
  disk_space_ = disk_space_ > UINT64_MAX - size ? UINT64_MAX : disk_space_ + size;
  sealed_.push_back(std::move(item));
}

bool JournalManager::fully_flushed(const manager::Item& item, std::optional<std::optional<uint64_t>>& reach) const {
  for (const EvictionWatermark& w : item.watermarks) {
    if (w.keyspace->is_deleted()) continue;
    const std::optional<uint64_t> persisted = w.keyspace->highest_persisted_seqno();
    if (persisted && *persisted >= w.seqno) continue;
    const std::optional<uint64_t> flushed = w.keyspace->highest_flushed_seqno();
    if (tables_reach_ && flushed && *flushed >= w.seqno) {
      if (!reach) reach = tables_reach_();
      if (*reach && **reach >= w.seqno) continue;
    }
    log_event(LogLevel::Trace, kJournalManagerTarget,
              fmt::format("Keyspace {:?} not flushed enough to evict journal", w.keyspace->name()));
    return false;
  }
  return true;
}

KeyspaceStatus JournalManager::maintenance(const BeforeRelease& before_release) {
  log_debug(kJournalManagerTarget, "Running journal maintenance");
  std::optional<std::string> removed_one;
  size_t releasable = 0;
  std::optional<std::optional<uint64_t>> reach;
  // Stops at the journal a close kept (and so keeps every later one too).
  while (releasable < sealed_.size() && fully_flushed(sealed_[releasable], reach) &&
         !(kept_ && sealed_[releasable].path == *kept_)) {
    ++releasable;
  }
  if (releasable == 0) return {};
  if (before_release) {
    const manager::Item* kept = releasable < sealed_.size() ? &sealed_[releasable] : nullptr;
    if (!QUELM_TRY(before_release(kept))) return {};
  }
  for (; releasable > 0; --releasable) {
    const manager::Item& oldest = sealed_.front();
    log_event(LogLevel::Trace, kJournalManagerTarget, fmt::format("Removing fully flushed journal at {}", oldest.path));
    if (auto removed = remove_file(oldest.path, *ops_); !removed) {
      log_error(kJournalManagerTarget,
                fmt::format("Failed to clean up stale journal file at {}: {}", oldest.path, removed.error().debug()));
      return ostrel::fail(removed.error());
    }
    removed_one = oldest.path;
    disk_space_ = disk_space_ > oldest.size_in_bytes ? disk_space_ - oldest.size_in_bytes : 0;
    sealed_.pop_front();
  }
  // The deletions made durable before anything goes on. A deleted journal that a power cut
  // brought back would be replayed with sequence numbers the tables may no longer reach (a
  // compaction drops a deleted key's last versions), and which the next open, not seeing the
  // journal, hands out again: the open after that would find two journals out of order.
  if (removed_one) {
    if (auto synced = sync_parent_dir(*removed_one, *ops_); !synced) {
      log_error(kJournalManagerTarget, fmt::format("Failed to sync the folder of deleted journal {}: {}", *removed_one,
                                                   synced.error().debug()));
      return ostrel::fail(synced.error());
    }
  }
  return {};
}

void JournalManager::clear() {
  sealed_.clear();
  disk_space_ = 0;
}

}  // namespace quelm::ostrel::journal

// JournalManager: the list of sealed journals, oldest first, each with the sequence numbers
// its keyspaces must reach in their tables before the file may be deleted, and their total
// size on disk. Maintenance deletes sealed journals strictly in age order.
//
// Not thread-safe by itself: the supervisor keeps it behind a reader-writer lock
// (SharedJournalManager), taken after the journal's mutex when both are needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/keyspace_view.h"

namespace quelm::ostrel::journal {

// The highest sequence number in a keyspace's memtables when a journal was sealed.
struct EvictionWatermark {
  KeyspaceRef keyspace;
  uint64_t seqno;
};

namespace manager {
// One sealed journal.
struct Item {
  std::string path;
  std::vector<EvictionWatermark> watermarks;
  uint64_t size_in_bytes;  // the file's length when sealed, preallocation included
};
}  // namespace manager

class JournalManager {
 public:
  explicit JournalManager(std::shared_ptr<FileOps> ops);
  ~JournalManager();
  JournalManager(const JournalManager&) = delete;
  JournalManager& operator=(const JournalManager&) = delete;

  // Lists a sealed journal as the youngest; its size is added (saturating).
  void enqueue(manager::Item item);
  // The highest sequence number in the tables of every keyspace of the store, none when no
  // table holds one; called by maintenance, under the journal's lock and the manager's.
  using TablesReach = std::function<std::optional<uint64_t>()>;
  // Lets a journal go by a keyspace's flushed writes, not only its tables (fully_flushed);
  // without it, maintenance goes by the tables alone.
  void set_tables_reach(TablesReach reach) { tables_reach_ = std::move(reach); }
  // Raises every tree's journal mark to the journal given (Tree::raise_journal_mark): called
  // by the release before it records the oldest journal still needed and deletes the older
  // ones. Without it, nothing is raised.
  using RaiseMarks = std::function<KeyspaceStatus(uint64_t oldest_needed)>;
  void set_raise_marks(RaiseMarks raise) { raise_marks_ = std::move(raise); }
  KeyspaceStatus raise_marks(uint64_t oldest_needed) const {
    return raise_marks_ ? raise_marks_(oldest_needed) : KeyspaceStatus{};
  }
  // Called once before a maintenance deletes anything, with the oldest journal that stays
  // listed (none when every one goes): it makes the store's record of the oldest journal still
  // needed durable, or fails, and then nothing is deleted. False: delete nothing for now.
  using BeforeRelease = std::function<KeyspaceResult<bool>(const manager::Item* oldest_kept)>;
  // Deletes the oldest journals whose watermarks are all reached, stopping at the first that
  // is still needed, after `before_release` (when given) allowed it, then syncs their folder. Io
  // when a deletion fails (that journal stays listed) or the sync does.
  KeyspaceStatus maintenance(const BeforeRelease& before_release = {});
  // Keeps the journal at `path` (the one a close left its writes in, which the next open checks
  // is there) and every later one: maintenance deletes none of them from now on, even once
  // rotated and flushed. The journal is not rotated either (Journal::maybe_rotate_with): the
  // close's own writes after it (its mark) may take it past the threshold, and sealed, the next
  // open would flush what it holds and delete it before the opener's removal of the mark was
  // durable, and a crash then would leave a mark naming a journal that is gone.
  void keep(std::string path) { kept_ = std::move(path); }
  // Whether the journal at `path` is the one kept.
  bool keeps(const std::string& path) const { return kept_ && *kept_ == path; }

  const std::deque<manager::Item>& sealed_journals() const { return sealed_; }
  uint64_t disk_space_in_bytes() const { return disk_space_; }
  // Forgets every listed journal without deleting files (shutdown).
  void clear();

 private:
  // Whether every watermark of `item` is reached (watermarks of deleted keyspaces count as
  // reached): the keyspace's tables hold its writes up to it, or it flushed them and a
  // compaction dropped the newest since (a deleted key's last versions at the last level), while
  // some keyspace's tables still reach the watermark. That last bound matters: the next open,
  // not finding the journal, numbers its writes from the tables and the journals left, and it
  // must not hand out the numbers of a deleted journal again. `reach` caches tables_reach_.
  bool fully_flushed(const manager::Item& item, std::optional<std::optional<uint64_t>>& reach) const;

  std::shared_ptr<FileOps> ops_;
  std::deque<manager::Item> sealed_;
  uint64_t disk_space_ = 0;
  std::optional<std::string> kept_;
  TablesReach tables_reach_;
  RaiseMarks raise_marks_;
};

// The manager with its lock, as the supervisor shares it.
struct SharedJournalManager {
  explicit SharedJournalManager(std::shared_ptr<FileOps> ops) : manager(std::move(ops)) {}
  std::shared_mutex lock;
  JournalManager manager;  // guarded by lock
  // A request to release the oldest journal was dropped: the workers ask again.
  std::atomic<bool> release_dropped{false};

  // Whether a sealed journal is still listed, waiting for its keyspaces' flushes to let it go.
  // Takes the lock shared (after the journal's, when both are held).
  bool lists_sealed() {
    const std::shared_lock<std::shared_mutex> held(lock);
    return !manager.sealed_journals().empty();
  }
};

}  // namespace quelm::ostrel::journal

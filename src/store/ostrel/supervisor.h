// The database-wide state that keyspaces, write batches and workers share: the keyspace map,
// the journal and its manager, the flush queue, the sequence-number counters and gate, the
// snapshot tracker, the write-buffer count, the poison flag and the compaction statistics.
//
// Lock order of the store: the journal's mutex -> the journal manager's lock -> the keyspace
// map -> a tree's flush lock -> its compaction-state mutex -> the sequence gate -> the tree's
// version history. Database::keyspace holds the map exclusively while its meta-keyspace
// write takes the gate, so a batch takes the map before the gate, never after.
//
// Thread-safe: the counters and flags are atomics; the map is guarded by its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/common/seqno.h"
#include "store/ostrel/db_config.h"
#include "store/ostrel/error.h"
#include "store/ostrel/flush_manager.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/manager.h"
#include "store/ostrel/keyspace_handle.h"
#include "store/ostrel/snapshot_tracker.h"

namespace quelm::ostrel {

// Keyspace name -> keyspace.
class KeyspaceMap {
 public:
  mutable std::shared_mutex mu;

  // Adds a keyspace under its name. A name already held is refused with Unrecoverable and
  // the held handle stays: two keyspaces must never share a name. The caller holds mu
  // exclusively.
  KeyspaceStatus insert(Keyspace keyspace);
  // The caller holds mu.
  const Keyspace* find(const std::string& name) const;
  const std::unordered_map<std::string, Keyspace>& all() const { return map_; }
  // Releases every handle. Keyspaces hold the supervisor that holds this map: shutdown
  // empties it to let both go. The caller holds mu exclusively.
  void clear() { map_.clear(); }

 private:
  std::unordered_map<std::string, Keyspace> map_;  // guarded by mu
};

// The memory the database's memtables hold (Memtable::memory_usage): writes add what their
// inserts took, flushes subtract what they wrote out (saturating at 0), and a recount of the
// trees (write_buffer.h) replaces the figure whenever it decides anything, so a count that
// drifted (a flush that took one memtable more than it was charged for) never decides alone.
// Writers stalled by the database-wide limit wait here for a flush to end.
class WriteBufferManager {
 public:
  uint64_t get() const { return state_->bytes.load(std::memory_order_relaxed); }
  void allocate(uint64_t n) const { state_->bytes.fetch_add(n, std::memory_order_relaxed); }
  // The new total; wakes the stalled writers.
  uint64_t free(uint64_t n) const;
  // Replaces the figure with a recount.
  void reset(uint64_t n) const { state_->bytes.store(n, std::memory_order_relaxed); }
  // Waits until a flush frees memory or `timeout` passes, whichever comes first.
  void wait_for_free(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::atomic<uint64_t> bytes{0};
    std::mutex mu;
    std::condition_variable freed;
    uint64_t frees = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The database's poison flag: set by a failed journal write or persist or a failed worker;
// from then on writes, batches and persists give Poisoned, carrying the failure that set the
// flag first, so that a caller who meets only the refusal still learns its cause (a full
// disk, say, met by a worker's flush). Nothing clears it.
class PoisonSignal {
 public:
  bool is_set() const { return state_->flag.load(std::memory_order_acquire); }
  // Sets the flag; the first cause given is the one every later refusal carries.
  void set(const Error& cause) const;
  // Sets the flag with a cause told in words.
  void set(std::string_view cause) const;
  // The refusal: Poisoned with the first cause.
  Error refusal() const;

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mu;
    std::string cause;  // guarded by mu; set once
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The error a write whose journal record failed gives its caller: the failure, with the words
// that the write may or may not be applied (part of its record may have reached the journal,
// to be replayed at the next open) and that the store takes no more writes. A cause that is
// not an I/O failure is returned unchanged.
Error write_in_doubt(const Error& cause);

// Compaction statistics the workers keep, and what the write buffer's limit did to writers.
struct Stats {
  std::atomic<uint64_t> active_compaction_count{0};
  std::atomic<uint64_t> time_compacting_us{0};
  std::atomic<uint64_t> compactions_completed{0};
  // Writes that waited at the database-wide write buffer's limit (write_buffer.h).
  std::atomic<uint64_t> write_buffer_stalls{0};
};

struct SupervisorInner {
  Config db_config;
  std::shared_ptr<KeyspaceMap> keyspace_map = std::make_shared<KeyspaceMap>();
  WriteBufferManager write_buffer_manager;
  std::shared_ptr<FlushManager> flush_manager = std::make_shared<FlushManager>();
  store::SequenceNumberCounter seqno;
  store::SequenceNumberCounter visible_seqno;  // the tracker's
  // One past the number of the last write (a batch, a single write, the meta keyspace's
  // ingestion of a keyspace's creation): raised by the writers inside the gate, set by a
  // recovery to `seqno`. A tree's installs (a flush's tables, a compaction, a journal mark
  // raised) draw from `seqno` too, but leave this alone: it moves only when something is written.
  store::SequenceNumberCounter written_seqno;
  // Held by writers from drawing a sequence number to raising the visible one, and by tree
  // installs: a reader at the visible sequence number never sees part of a write.
  std::shared_ptr<store::SeqnoGate> seqno_gate = std::make_shared<store::SeqnoGate>();
  SnapshotTracker snapshot_tracker{visible_seqno};
  std::shared_ptr<journal::Journal> journal;
  std::shared_ptr<journal::SharedJournalManager> journal_manager;
  // The calls the keyspaces' folders and trees go through; tests fail them here.
  std::shared_ptr<FileOps> file_ops;
};

using Supervisor = std::shared_ptr<SupervisorInner>;

}  // namespace quelm::ostrel

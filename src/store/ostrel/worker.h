// The store's background workers: a fixed pool of threads named "ostrel:worker" that take
// WorkerMessages from the pool's channel and seal memtables (Rotate), flush them to tables
// (Flush, with the journal's rotation before and its maintenance after), compact trees
// (Compact) and end (Close, or the channel closed by shutdown). In a pool of two or more,
// worker 0 only flushes and rotates: it offers every Compact back to the channel. After a
// rotation and after a flush the snapshot watermark rises and every tree drops the versions no
// snapshot reads, so a flushed memtable's memory goes back at once.
//
// A worker never waits on its own channel: Compact is offered back without waiting (a full
// channel drops it; the next flush asks again), and a Flush that does not fit is run by the
// worker that sealed the memtable, at once. So a pool whose channel is full cannot block on
// itself, and shutdown can always close the channel.
//
// A failure in handling a message ends the worker ("Worker #{} crashed: {:?}") and poisons the
// database; the other workers go on. Each worker lowers the database's active thread counter
// when it ends.
//
// Thread-safe: the workers share only thread-safe state (supervisor.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/ostrel/error.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/manager.h"
#include "store/ostrel/keyspace_handle.h"
#include "store/ostrel/snapshot_tracker.h"
#include "store/ostrel/supervisor.h"
#include "store/ostrel/worker_pool.h"

namespace quelm::ostrel {

// A worker's hold of the database's poison flag: set when the worker's thread ends by an
// exception rather than through its own crash path.
class PoisonDart {
 public:
  explicit PoisonDart(PoisonSignal signal) : signal_(std::move(signal)) {}
  // "Poisoning database because of panic in background worker", and the flag set.
  void poison_after_panic() const;
  const PoisonSignal& signal() const { return signal_; }

 private:
  PoisonSignal signal_;
};

// Starts `thread_count` workers on `pool`'s channel ("Starting worker pool with {} threads").
// Each raises `active_thread_counter` before it starts. Io when a thread cannot be created:
// the threads already started keep running and stay in the pool's list, for shutdown to end.
KeyspaceStatus start_workers(WorkerPool& pool, size_t thread_count, const Supervisor& supervisor,
                             const std::shared_ptr<Stats>& stats, const PoisonDart& dart,
                             const std::shared_ptr<std::atomic<uint64_t>>& active_thread_counter);

// For every keyspace of the map with data in its memtables, its highest memtable sequence
// number, in the map's order. The caller holds the map's lock.
std::vector<journal::EvictionWatermark> build_seqno_map(const KeyspaceMap& keyspaces);

// Seals the active journal and starts the next one when the batches in the active one take more
// than `rotation_threshold` bytes (0: whenever it holds one), with every keyspace's memtable
// watermark; true when it rotated. The workers rotate at the database's configured threshold.
// With kWait, not while a sealed journal is still listed (the rotation a write asks for).
KeyspaceResult<bool> rotate_journal_past(const SupervisorInner& sup, uint64_t rotation_threshold,
                                         journal::WhileSealedListed while_listed = journal::WhileSealedListed::kRotate);

// Flushes `keyspace`'s sealed memtables to level-0 tables with the tracker's watermark, under
// the tree's flush lock, and lowers the write-buffer count by the flushed memtables' memory
// (never below 0), waking the writers the write-buffer limit stalls. Storage on a flush failure; the memtables stay sealed for a later flush.
KeyspaceStatus run_flush_worker(const Keyspace& keyspace, const WriteBufferManager& write_buffer_manager,
                                const SnapshotTracker& snapshot_tracker);

// Before a memtable is written to a table: the journal written out and synced (data) through
// every write appended so far, behind a log gate the log made durable first
// (journal::Writer::persist). A table then never holds a write that a crash can take from the
// journal, so a recovery that finds the journals ending below a table's writes found damage,
// never a crash (recover_active_journal). A failure poisons nothing here: the caller's.
KeyspaceStatus make_journal_durable_for_table(const SupervisorInner& sup);

// Steps 2 to 4 of a Rotate: under the journal's lock, seals `keyspace`'s active memtable when
// it is still memtable `memtable_id` and holds a write (false otherwise: another rotation came
// first), and syncs the journal through its writes (as make_journal_durable_for_table does)
// before the lock goes. A flush writes every sealed memtable of its tree, also one sealed after
// its own sync of the journal: sealed so, each is durable in the journal before any flush can
// take it. A failed sync leaves the memtable sealed; the caller poisons the database.
KeyspaceResult<bool> seal_active_memtable(const SupervisorInner& sup, const Keyspace& keyspace, uint64_t memtable_id);

// A clean close's flush, on the calling thread: seals every keyspace's active memtable (under
// the journal's lock, the journal synced through it, as a worker's Rotate does) and flushes each keyspace's sealed memtables
// to tables, then seals the active journal whatever its size and deletes every sealed journal
// whose writes all lie in tables. A recovery afterwards replays nothing written before the
// call. Writes may go on meanwhile: one that lands after its keyspace's seal stays in the
// memtable and keeps its journal. On a failure the memtables stay sealed for a worker's flush
// and every journal still needed stays.
KeyspaceStatus flush_all_to_tables(const SupervisorInner& sup);

// What one worker handles and with what; exposed so that tests drive a worker's handling of
// one message on their own thread.
struct WorkerContext {
  size_t index = 0;
  size_t thread_count = 1;
  Supervisor supervisor;
  MessageReceiver receiver;
  MessageSender sender;
  std::shared_ptr<Stats> stats;
  PoisonDart dart{PoisonSignal{}};
};

// Handles one message; an error is what the crash path reports.
KeyspaceStatus handle_worker_message(const WorkerContext& worker, WorkerMessage message);

}  // namespace quelm::ostrel

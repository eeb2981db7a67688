// The clean-close mark and the ledger that decides whether a close may leave it.
//
// The database layer keeps derived indexes (namespace, payload, text, sparse) beside the
// records, and every writable open checks that they agree with the records, which reads every
// record and every derived entry. A close that knows they agree leaves a mark saying so, and the
// next writable open that finds the mark valid skips that check.
//
// The mark is one key of the internal-metadata partition, written through the backend's own
// write path (its journal, its tables), only by a backend that numbers its writes in one
// sequence a reopen continues (StorageBackend::write_sequence). Its value vouches for one state
// of the store, named by the sequence number the mark's own write takes: a reopen finds the mark
// valid only when its checksum holds and the backend's written sequence (one past the number of
// its last write, StorageBackend::written_sequence) is exactly one past it, i.e. nothing was
// written after the mark. Of a mark copied beside another state, or damaged, the open makes
// nothing; the full check runs. The close draws the number with the write
// (StorageBackend::put_numbered): the keyspace store's installs (a flush's tables, a compaction,
// a journal mark raised) draw numbers of the same sequence, and one drawn between a number the
// close read and the mark's write would leave a mark one below its own write's, which no open
// finds valid. The number means what it meant to the releases before, which find this release's
// marks valid as it finds theirs: the format stays.
//
// Life cycle: every writable open takes the mark out (StorageEngine::open_with_config): it
// reads it and its identity before anything is written, deletes it and makes the delete durable
// before the engine exists, so that a session that writes and then dies leaves no mark behind;
// a failed delete fails the open. The mark is trusted only when, besides, the open replayed
// nothing from the engine's log. A read-only open only checks the journal a mark names (below)
// and never removes it. A close writes it last, after everything else of the close succeeded,
// when the ledger vouches for the session.
//
// Value (13 bytes): the format byte 1, the sequence number (8 bytes, little-endian) and the
// CRC-32C of those nine bytes (4 bytes, little-endian).
//
// A close may leave the backend's writes in its synced journal instead of writing tables
// (StorageBackend::keep_journal_for_close). The engine's log is emptied at a close, so that
// journal is then their only copy, and a journal lost, cut or changed afterwards would read as a
// torn tail: a recovery cannot tell it from a write that never completed. Such a close writes a
// mark of format 2 that names what the journal held, and makes the internal-metadata partition
// (the mark with it) durable in the backend's tables, apart from the journal. Every open, the
// read-only one too, that finds such a mark has the backend check the journal against it and
// fails when it no longer holds those bytes, whatever else the mark says. A value that begins
// with the format byte 2 but does not decode fails the open as well, and so does a mark that
// cannot be read: either may stand for a journal that holds writes no table does.
// Value (37 bytes): the format byte 2, the sequence number, the journal's id, its length and
// its checksum (8 bytes each, little-endian) and the CRC-32C of those 33 bytes (4 bytes).
//
// A close of this version writes format 3, which records besides what the close left of the
// other parts of the folder (folder_stamps.h): the flush stamp of its last flush and each
// segment's cursor, synced by that flush. An open that finds such a mark valid requires every
// stamped part at that stamp, each segment's stored and synced cursor at the recorded one, and
// a log holding no record past the checkpoint; a part that differs is from another moment, and
// the open is refused naming it. Marks of formats 1 and 2 keep the rules above. A value that
// begins with the format byte 3 but does not decode fails the open as format 2 does (it may name
// a journal).
// Value: the format byte 3, the sequence number (8 bytes), one byte 1 when a journal follows
// (else 0), the journal's id, length and checksum when it does (8 bytes each), the flush stamp
// (8 bytes), the number of segments (1 byte) and each one's cursor (8 bytes each), all
// little-endian, then the CRC-32C of everything before it (4 bytes): 31 bytes and 8 a segment,
// 24 more with a journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "storage/backend/storage_backend.h"
#include "storage/engine/folder_stamps.h"

namespace quelm {

// The mark's key in the internal-metadata partition.
inline constexpr std::string_view kCleanCloseMarkKey = "clean_close_mark";
inline constexpr uint8_t kCleanCloseMarkFormat = 1;
inline constexpr size_t kCleanCloseMarkSize = 13;
inline constexpr uint8_t kCleanCloseMarkWithJournalFormat = 2;
inline constexpr size_t kCleanCloseMarkWithJournalSize = 37;
inline constexpr uint8_t kCleanCloseMarkWithPartsFormat = 3;
// The reason the engine notes for a node written by a thread that owes its ledger nothing.
inline constexpr std::string_view kNodeWriteOutsideLedger = "a node written outside a derived-index writer";

struct CleanCloseMark {
  uint64_t sequence = 0;
  std::optional<KeptJournal> journal;  // what the close left in the backend's journal
  std::optional<ClosedParts> parts;    // format 3: the flush stamp and the segments' cursors
};

// The mark's value for the state the write numbered `sequence` leaves: format 3 with `parts`,
// else format 2 with a journal, else 1.
std::string encode_clean_close_mark(uint64_t sequence, const std::optional<KeptJournal>& journal = std::nullopt,
                                    const std::optional<ClosedParts>& parts = std::nullopt);
// Whether a mark's value begins with the byte of a format that may name a journal (2 or 3).
bool clean_close_mark_may_name_journal(std::string_view value);
// What a mark's value names; nothing for a value of another size or format, or whose checksum
// does not hold.
std::optional<CleanCloseMark> decode_clean_close_mark(std::string_view value);
// Whether a mark's value vouches for the store whose next write would take `next_sequence`.
bool clean_close_mark_matches(std::string_view value, uint64_t next_sequence);

// The derived indexes' reach, in the internal-metadata partition under "derived_reach": one
// unsigned LEB128 log position R, saying that the derived indexes agree with the stored
// records except for the writes logged at positions R and beyond, which a crash may have left
// with their records stored (or replayed) and their derived batches lost. Absent, the derived
// indexes are vouched for nowhere: the open after a crash checks them whole.
//
// Writers, each while what it claims holds: a derived batch of an operation that logged its
// node writes (the end of what it logged, in the same batch; the batches are serialised by the
// derived-index writer lock, and each operation logs under that lock, so a later batch never
// claims an earlier write whose batch is missing); a flush, just before its checkpoint, the
// checkpoint's position (its cut keeps the checkpoint below every write whose derived batch is
// still to come); the
// open, once its check has brought every replayed write's entries in step. A writer that finds
// the session behind (DerivedIndexLedger::vouches) deletes the key instead, and so does every
// write of the derived partitions that no log record names (a rebuild, a batch that skips the
// log) before its first write.
inline constexpr std::string_view kDerivedReachKey = "derived_reach";
std::string encode_derived_reach(uint64_t position);
// None for a value that does not decode.
std::optional<uint64_t> decode_derived_reach(std::string_view value);

// What the session has done that a close must know before it vouches for the derived indexes.
// The engine holds one; the database layer tells it, and only it, every reason:
//  - the open established that they agree (ran the check, or trusted a valid mark):
//    note_verified_at_open; until then nothing is vouched for, so an engine opened without the
//    database layer never leaves a mark;
//  - an operation that writes records or derived entries owes from just before its first write
//    until its last derived write succeeded (owe, then Debt::settle). A debt dropped unsettled
//    (the operation failed or stopped part-way: a failed derived write, a failed or partial
//    rebuild) leaves the session behind for good; one still owed at close (an operation in
//    flight) also keeps the mark away;
//  - anything else that leaves them out of step or a repair pending: note_behind. The engine
//    notes it itself for a node written through its write road (insert, del, batch insert,
//    archive recovery) by a thread that owes nothing, and the partition port for a write to a
//    derived partition or the internal metadata by such a thread: a writer the ledger was not
//    told of (a caller that forgot to owe, a test that writes nodes or entries by hand) keeps
//    the mark away rather than leave one that may be false.
//
// Thread-safety: every member may be called from any thread at once. A writer's owe comes before
// its first write, so a close that reads the backend's written sequence and then finds nothing
// owed knows every write numbered before it belongs to a settled operation; a write numbered
// after it keeps the mark from being written (put_numbered) or voids it by its identity.
class DerivedIndexLedger {
 public:
  class [[nodiscard]] Debt {
   public:
    Debt(Debt&& other) noexcept
        : ledger_(other.ledger_), operation_(other.operation_), on_thread_(other.on_thread_) {
      other.ledger_ = nullptr;
    }
    Debt(const Debt&) = delete;
    Debt& operator=(const Debt&) = delete;
    Debt& operator=(Debt&&) = delete;
    ~Debt();
    // The operation's derived writes all succeeded.
    void settle();

   private:
    friend class DerivedIndexLedger;
    Debt(DerivedIndexLedger& ledger, std::string_view operation, bool on_thread)
        : ledger_(&ledger), operation_(operation), on_thread_(on_thread) {}
    // Pays the debt off the ledger's count and this thread's.
    void release();
    DerivedIndexLedger* ledger_;
    std::string_view operation_;  // a literal: outlives the debt
    bool on_thread_;              // counted in this thread's debts
  };

  // Owed on the calling thread (debts nest); settle or drop the debt on that thread.
  Debt owe(std::string_view operation);
  void note_behind(std::string_view why);
  void note_verified_at_open() { verified_.store(true); }
  // Whether the calling thread owes this ledger a debt: it runs an operation that said so.
  bool owed_on_this_thread() const;
  // note_behind(why) on the ledger the calling thread owes, for a writer that finds the indexes
  // out of step (a statistic that drifted) deep in a call that does not know the engine. A
  // thread that owes nothing wrote nothing the ledger vouches for without it noting so.
  static void note_behind_on_this_thread(std::string_view why);
  // note_behind(why) unless the calling thread owes a debt.
  void note_write(std::string_view why) {
    if (!owed_on_this_thread()) note_behind(why);
  }

  // Nothing when a close may vouch for the derived indexes; else why not.
  std::optional<std::string> why_not_current() const;

  // ---- the reach (kDerivedReachKey) ----
  // Whether the session's derived indexes are in step apart from what operations still owe:
  // the open established it and nothing noted them behind since.
  bool vouches() const;
  // The engine, under its insert lock, when the calling thread logged the records at positions
  // [first, end): an operation it owes keeps every checkpoint cut below `first` until it is
  // released, so that its writes are replayed if its derived batch is lost. A thread that owes
  // nothing is not followed (its writes noted the session behind).
  void note_logged(uint64_t first, uint64_t end);
  // The first position an operation still owed has logged; none when none has.
  std::optional<uint64_t> earliest_logged_in_flight() const;
  // The end of what the calling thread's operation has logged; none when it logged nothing.
  std::optional<uint64_t> logged_end_on_this_thread() const;
  // The reach a derived batch of the calling thread's operation carries, once written: the
  // put of what it logged, or the key's delete when the session is behind; none for a thread
  // that logged nothing (its batch claims nothing).
  std::optional<BackendWriteOp> reach_op_on_this_thread() const;
  // After such a batch was written: the reach a flush may name at least.
  void note_reach_written(uint64_t reach);
  // The calling thread's operation writes what no log record names (a rebuild, an unlogged
  // batch): `unclaim` (the reach's durable delete) runs first, and until the operation is
  // released no flush claims a reach. Fails with unclaim's error, the operation not followed.
  Status note_unlogged_write(const std::function<Status()>& unclaim);
  // What a flush whose cut is at `checkpoint` stores before its checkpoint: `write` gets the
  // reach to put, or none for the delete, and runs under the lock of note_unlogged_write, so
  // that no unlogged write begins between the decision and its write.
  Status settle_reach(uint64_t checkpoint, const std::function<Status(std::optional<uint64_t>)>& write);

  // ---- flushes a writer's own operation must not split ----
  // A flush due on a thread whose operation is owed waits for the operation's release (its node
  // writes and derived batch then lie on one side of the cut): true when deferred.
  bool defer_flush_on_this_thread();
  // What runs a deferred flush, on the thread, once its last debt is released.
  void on_release(std::function<void()> run_deferred_flush) { run_deferred_flush_ = std::move(run_deferred_flush); }

 private:
  // The calling thread's outermost debt ends: its logged positions and unlogged writes forgotten.
  void release_on_thread();

  std::atomic<bool> verified_{false};
  std::atomic<uint64_t> owed_{0};
  mutable std::mutex mu_;
  std::string behind_;  // guarded by mu_: the first reason, empty while none
  std::multiset<uint64_t> logged_in_flight_;  // guarded by mu_: first positions of owed operations
  mutable std::mutex reach_mu_;
  uint64_t unlogged_in_flight_ = 0;  // guarded by reach_mu_
  std::atomic<uint64_t> reach_written_{0};
  std::function<void()> run_deferred_flush_;  // set once, before any debt
};

}  // namespace quelm

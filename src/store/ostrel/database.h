// Database: a cheap shared handle to an open keyspace store (DatabaseInner): the keyspaces of
// one folder sharing one journal, one pair of sequence-number counters, one block cache, one
// worker pool and one poison flag. Keyspaces are found or created by name; write batches
// (write_batch.h) write to several at once.
//
// Database::open creates the folder's store or recovers it (database_open.cc, recovery.h) and
// starts the workers (worker.h). A caller with checks of its own to run before any file
// changes opens in two steps instead: open_before_writing recovers into memory, changing no
// file, and begin_writing does the recovery's writes and starts the workers. There is no
// close: when the last handle goes, the state's destructor shuts the store down: it closes the
// workers' channel, waits for every worker to end, drops queued work and empties the keyspace
// map (keyspaces and the supervisor hold each other). The journal is synced and the lock
// released when the last keyspace handle goes too.
//
// Store folder: "version" ("OSV" and the format byte 3), "lock" (empty; held with an advisory
// lock while open, exclusive for a writer and shared by readers), journals "<n>.jnl", and
// "keyspaces/<id>" with one tree each (docs/store_folder.md).
//
// Thread-safe: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/common/seqno.h"
#include "store/ostrel/db_config.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/entry.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/locked_file.h"
#include "store/ostrel/meta_keyspace.h"
#include "store/ostrel/supervisor.h"
#include "store/ostrel/worker_pool.h"

namespace quelm::ostrel {

// The store folder's subfolder of keyspace folders; the meta keyspace is its folder "0".
inline constexpr std::string_view kKeyspacesFolder = "keyspaces";
inline constexpr uint64_t kMetaKeyspaceId = 0;
inline constexpr std::string_view kVersionFileName = "version";
inline constexpr std::string_view kLockFileName = "lock";
// The version file: the magic "OSV", then the format version.
inline constexpr std::string_view kVersionMagic = "OSV";
inline constexpr FormatVersion kFormatVersion = FormatVersion::V3;

// What a writable recovery leaves for Database::begin_writing: the changes to the folder a
// recovery makes once it is sure the store opens.
struct DeferredWrites {
  std::vector<std::string> unnamed_keyspace_folders;  // interrupted creations, to delete
  std::optional<std::string> active_journal;          // continued; none: a new journal 1 is made
  std::optional<uint64_t> cut_journal_at;             // where its torn tail or unwritten space begins
  std::optional<journal::Entry::Head> active_head;    // its head, none without one
  std::optional<uint64_t> active_last_seqno;          // of its last whole batch
};

struct DatabaseInner {
  DatabaseInner(Config c, MetaKeyspace meta, Supervisor sup)
      : config(std::move(c)), meta_keyspace(std::move(meta)), supervisor(std::move(sup)) {}
  // The shutdown (above). Waits, without a time limit, for running work to end.
  ~DatabaseInner();
  DatabaseInner(const DatabaseInner&) = delete;
  DatabaseInner& operator=(const DatabaseInner&) = delete;

  Config config;
  MetaKeyspace meta_keyspace;
  Supervisor supervisor;
  // Live worker threads; throttled writers stop waiting when none is left.
  std::shared_ptr<std::atomic<uint64_t>> active_thread_counter = std::make_shared<std::atomic<uint64_t>>(0);
  PoisonSignal poison;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  // The next keyspace id: 1 in a new database.
  store::SequenceNumberCounter keyspace_id_counter{1};
  std::shared_ptr<WorkerPool> worker_pool = WorkerPool::prepare();
  LockedFileGuard locked_file;  // may be null (tests)
  // Whether the store writes its files: false in a recovered store until begin_writing, and in
  // a read-only one. Trees opened while it is false open for reading only (their leftovers
  // wait for begin_writing).
  std::atomic<bool> writing{true};
  // Taken before any other lock of the store: begin_writing holds it while it takes the
  // keyspace map and each tree's flush lock.
  std::mutex deferred_mu;
  std::optional<DeferredWrites> deferred;  // guarded by deferred_mu; none once begin_writing ran
};

// What a close left in the active journal (Database::keep_journal_for_close): the journal's id,
// its length in bytes and the XXH3-64 of those bytes.
struct KeptJournal {
  uint64_t id = 0;
  uint64_t length = 0;
  uint64_t checksum = 0;
  bool operator==(const KeptJournal&) const = default;
};

class Database {
 public:
  explicit Database(std::shared_ptr<DatabaseInner> inner) : inner_(std::move(inner)) {}

  // Creates the store in `config.path` when it has no "version" file, else recovers it; then
  // the workers run. Locked when another open holds the folder in a way this one conflicts
  // with: a writer beside anyone, a reader beside a writer (a recovery tries three times, 100
  // ms apart; readers beside readers take their shared locks at the first); InvalidVersion for
  // a version file that is not "OSV" 3.
  static KeyspaceResult<Database> open(Config config);
  // The first step of a writable open in two (a read-only one is open itself): creates a new
  // store as open does, but recovers an existing one into memory only, as a read-only open
  // recovers it, holding the writer's lock: no file of it is changed, made or deleted (but a
  // lost lock file or keyspaces folder, made again to be locked), and no worker runs, so that
  // an open refused by the store or by the caller's own checks after it leaves the folder as
  // it found it. Reads serve the recovered store. Nothing may be written
  // before begin_writing, whose writes (a torn tail cut, the journal continued) must come
  // first; a keyspace() that has to create a keyspace runs begin_writing itself.
  static KeyspaceResult<Database> open_before_writing(Config config);
  // The second step: what the recovery left for a writer, in the order a one-step open does it:
  // unnamed keyspace folders deleted, what no tree's version refers to removed and the folders
  // the trees lack made, the active journal's torn tail set aside and cut (or a new journal
  // made when none was left), then the work the sealed journals left queued and the workers
  // started. Nothing for a store that was created, opened read-only or already began. Called
  // by the opener before any other thread uses the store. A failure is the open's: the caller
  // drops the store.
  KeyspaceStatus begin_writing() const;

  // Makes the journal durable to `mode`. Poisoned once the database is; a failure poisons it.
  KeyspaceStatus persist(journal::PersistMode mode) const;

  // Every write so far into tables, and every journal that held only those writes deleted
  // (flush_all_to_tables, worker.h), for a clean close: a recovery afterwards replays nothing
  // written before the call. Poisoned once the database is; a failed flush or journal write
  // poisons it, as a worker's would.
  KeyspaceStatus flush_to_tables() const;
  // Every write so far made durable for a close: when the journals a recovery would read hold
  // at most `max_replay_bytes` (the active journal's bytes and the sealed ones'), the journal is
  // synced and the writes stay there for the next open to replay; past that, flush_to_tables.
  // Either way a recovery afterwards finds every write made before the call. Poisoned once the
  // database is; a failure poisons it.
  KeyspaceStatus flush_for_close(uint64_t max_replay_bytes) const;
  // For a close that leaves its writes in the journal: when no journal is sealed and the active
  // one holds at most `max_bytes` and at most the rotation threshold, syncs it in full (data and
  // metadata) and returns what it then holds, its id, length and the checksum of those bytes;
  // nothing otherwise (the caller then writes tables). Whoever keeps the description away from
  // the journal (a table of its own) can later tell a journal lost, cut or changed since from a
  // torn tail (check_kept_journal). A journal past the threshold is not kept: the next open's
  // first flush would rotate it and, with every write it holds in tables, delete it before the
  // opener's first write (the removal of the description) was durable, and a crash then would
  // leave a description of a journal that is gone. Below it, the journal rotates only once the
  // opener has written to it, and goes only once those writes are in tables too. Poisoned once
  // the database is; a failed sync poisons it.
  KeyspaceResult<std::optional<KeptJournal>> keep_journal_for_close(uint64_t max_bytes) const;
  // Fails as a corrupt store, naming the journal, unless journal `kept.id` still begins with the
  // `kept.length` bytes whose checksum `kept.checksum` names: it was lost, cut (a recovery cuts a
  // torn tail) or changed. Reads only; Io when the file cannot be read.
  KeyspaceStatus check_kept_journal(const KeptJournal& kept) const;
  // From now on the journal holds its bytes back behind `gate`, and a memtable is written to
  // a table only once the gate's log is durable and the journal is synced through it
  // (journal::WriteOutGate, make_journal_durable_for_table).
  KeyspaceStatus hold_journal_behind(std::shared_ptr<const journal::WriteOutGate> gate) const;
  // Where the journal's appends have come to, when it holds bytes back (for
  // write_out_journal_through); nothing when it holds none.
  KeyspaceResult<std::optional<journal::JournalMark>> held_journal_mark() const;
  // Hands the journal's bytes before `mark` to the operating system: the caller has made the
  // log records they follow from durable. A failure poisons the database.
  KeyspaceStatus write_out_journal_through(const journal::JournalMark& mark) const;
  // `keyspace`'s memtables into tables (flush_to_tables for one keyspace; the journal is kept).
  // A failure poisons the database.
  KeyspaceStatus flush_keyspace_to_tables(const Keyspace& keyspace) const;

  // The keyspace named `name`, created with the default options (and the configuration's
  // compaction filter for the name) when there is none: a new id, its folder, its tree and
  // its entries in the meta keyspace. The map is held exclusively throughout, so racing
  // callers get one keyspace. A failed creation uses up the id drawn; a folder made stays.
  // After a creation the meta keyspace's tree is compacted once (a failure only warns). A
  // read-only database creates none: a missing keyspace is Io Unsupported, nothing written.
  KeyspaceResult<Keyspace> keyspace(std::string_view name) const;
  // The keyspaces named `names`, in that order, each as keyspace(name) gives it; those missing
  // are created together: ids drawn in the order of `names`, their folders made, the
  // "keyspaces" folder synced once, their entries stored in one ingestion and the meta keyspace
  // compacted once (when it holds more than one run), so that opening a new database registers
  // all its keyspaces at the cost of one. A name given twice is one keyspace. On failure none
  // of the missing ones is in the map (their folders stay).
  KeyspaceResult<std::vector<Keyspace>> keyspaces(std::span<const std::string_view> names) const;

  const DatabaseInner& inner() const { return *inner_; }
  const std::shared_ptr<DatabaseInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<DatabaseInner> inner_;
};

// Creates keyspace `id`'s folder and opens its (empty) tree with `options` applied. Nothing is
// synced and nothing is written to the meta keyspace: the caller syncs the "keyspaces" folder
// once for all the folders it made before it names any of them there (Database::keyspaces).
// Io when the folder cannot be made; Storage when the tree cannot be opened (the folder stays).
KeyspaceResult<Keyspace> create_new_keyspace(uint64_t id, const Database& db, std::string name,
                                             CreateOptions options);
// Opens keyspace `id`'s tree in its existing folder with `options` applied (recovery).
// Storage when the tree cannot be opened.
KeyspaceResult<Keyspace> open_keyspace(uint64_t id, const Database& db, std::string name, CreateOptions options);

}  // namespace quelm::ostrel

// Tree: the handle of one LSM tree, a keyspace of the keyspace store. Copies share one
// TreeInner. The tree owns no thread; the store's callers and workers call it.
//
// Writes go to the active memtable (append_entry); a rotation seals it, a flush writes the
// sealed memtables to tables and installs them (register_tables); reads pick the super
// version of their snapshot and read it without locks (super_version.h).
//
// Installing a version (register_tables, clear, ingestion, compaction) follows one
// protocol, so that a reader at the visible sequence number never sees part of a write batch:
//   1. under the compaction-state mutex, build the next version and persist it (file I/O,
//      no other lock held);
//   2. enter the sequence gate shared with the store's writers (Config::seqno_gate), draw the
//      install's sequence number, take the version history for writing, append the super
//      version, raise the visible sequence number past it, leave the gate;
//   3. still holding the history, run the manifest GC where the operation asks for it.
// A failed persist changes nothing in memory. A bulk ingestion draws its number first and
// persists inside the gate, since the number is written into its version (install_ingestion).
//
// Lock order, per tree: flush_lock -> compaction-state mutex -> sequence gate -> version
// history. Reads, appends and point reads take the history shared, only to copy a super
// version or to insert one entry; rotation takes it exclusively. clear, register_tables,
// clear_active_memtable and every install hold the compaction-state mutex, so the sealed
// memtables a registration checks cannot vanish before it installs, and versions are built
// and persisted one at a time. Locks are never left poisoned: every lock is a scoped guard,
// released on every return, errors included (and on the unwinding of an allocation failure,
// the only exception that can pass through).
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/common/seqno.h"
#include "store/lsm/config.h"
#include "store/lsm/fragmentation_map.h"
#include "store/lsm/hidden_set.h"
#include "store/lsm/memtable.h"
#include "store/lsm/super_version.h"
#include "store/lsm/tree_iter.h"
#include "store/lsm/version.h"

namespace quelm::store {

class CompactionStrategy;

// The super-version history behind its reader-writer lock.
struct VersionHistory {
  explicit VersionHistory(Version version) : super_versions(std::move(version)) {}

  mutable std::shared_mutex mu;
  SuperVersions super_versions;  // guarded by mu
};

// The compaction state behind its mutex.
struct SharedCompactionState {
  std::mutex mu;
  CompactionState state;  // guarded by mu
};

// The exclusive hold of a tree's version history (get_version_history_lock).
class VersionHistoryLock {
 public:
  explicit VersionHistoryLock(std::shared_ptr<VersionHistory> history)
      : history_(std::move(history)), lock_(history_->mu) {}

  SuperVersions& super_versions() { return history_->super_versions; }

 private:
  std::shared_ptr<VersionHistory> history_;
  std::unique_lock<std::shared_mutex> lock_;
};

// Takes a process-wide tree id: 0, 1, 2, ... It keeps the cache entries of trees apart.
uint64_t get_next_tree_id();

// What a tree's open found that only a writer changes in the tree's folder: folders the tree
// lacks, to be made (synced or not, as the open would have made them), and files no version
// refers to (stray version files, orphaned tables and blob files), to be removed. A writable
// open does it before it returns; one that changes no file (Config::read_only) keeps it in the
// tree for Tree::clean_up_after_open.
struct OpenCleanup {
  struct Folder {
    std::string path;
    bool synced = false;
  };
  std::vector<Folder> folders;
  std::vector<std::string> files;
};

// The state one tree's handles share. Each shared field is its own shared pointer, so that a
// running compaction can keep what it uses after the last handle is gone.
struct TreeInner {
  TreeInner(std::shared_ptr<const lsm::Config> config, Version version, uint64_t next_table_id, uint64_t tree_id);
  // Raises the stop signal, which running compactions watch.
  ~TreeInner();
  TreeInner(const TreeInner&) = delete;
  TreeInner& operator=(const TreeInner&) = delete;

  SequenceNumberCounter memtable_id_counter{1};  // the first memtable has id 0
  SequenceNumberCounter table_id_counter;
  SequenceNumberCounter blob_file_id_counter{0};
  std::shared_ptr<VersionHistory> version_history;
  std::shared_ptr<SharedCompactionState> compaction_state;
  std::shared_ptr<const lsm::Config> config;
  std::shared_ptr<std::atomic<bool>> stop_signal;
  uint64_t id;
  // Serialises the flushes and bulk-ingestion installs of the tree.
  std::mutex flush_lock;
  // Whether the folder holds `current`: false for a new tree until persist_first_version or
  // its first install writes one.
  std::atomic<bool> version_on_disk{true};
  // One past the highest sequence number a flush of this tree has installed in its tables in
  // this process (0: none yet). Unlike the tables' own highest, a compaction never lowers it:
  // a merge into the last level drops a deleted key's last versions, and with them, when they
  // were the newest writes, the tables' highest number.
  std::atomic<SeqNo> flushed_through{0};
  OpenCleanup open_cleanup;  // guarded by flush_lock; empty once done
};

class Tree {
 public:
  using InsertResult = Memtable::InsertResult;

  // Opens the tree in config.path, creating it when the folder holds no tree yet (tree_open.cc).
  // A new tree writes no file but its empty "tables" folder and syncs nothing: its empty
  // version and `current` are written before its first table (persist_first_version). With
  // config.read_only the open changes no file and makes none: what it would have changed
  // waits for clean_up_after_open.
  static StoreResult<Tree> open(lsm::Config config);
  // Does what an open for reading only left (OpenCleanup): makes the folders the tree lacks and
  // removes the files no version refers to, for a store that opened to read and then goes on
  // to write. Before anything writes to the tree: an orphaned table may bear the id of a table
  // the next flush makes. Later calls do nothing; on failure what is left undone stays listed
  // (Io).
  StoreStatus clean_up_after_open() const;

  uint64_t id() const { return inner_->id; }
  const lsm::Config& config() const { return *inner_->config; }
  const std::shared_ptr<TreeInner>& inner() const { return inner_; }

  // ---- Writes. Callers draw the sequence numbers and raise the visible one afterwards. ----

  // Keys must be 1 to 65,535 bytes long; another length is an InvalidInput error.
  StoreResult<InsertResult> insert(Slice key, Slice value, SeqNo seqno) const;
  StoreResult<InsertResult> remove(Slice key, SeqNo seqno) const;
  // A weak tombstone cancels exactly one older value of the key, wherever compaction meets
  // the two, and then disappears with it. Only correct for a key written once since its last
  // removal: with two older values, compaction may drop the newer one with the weak
  // tombstone and let the older one come back.
  StoreResult<InsertResult> remove_weak(Slice key, SeqNo seqno) const;
  // The one path into the active memtable: holds the history shared for the insert, so an
  // entry lands in the memtable a rotation seals or in the new one, never in a memtable
  // already handed to a flush.
  InsertResult append_entry(InternalValue item) const;

  // ---- Reads ----

  // The super version serving snapshot `seqno` (super_version.h). `seqno` must be held by an
  // open snapshot, or the collection of old versions may drop every version below it.
  StoreResult<SuperVersion> get_version_for_snapshot(SeqNo seqno) const;
  // The newest visible state for a read that opens no snapshot: the visible sequence number
  // and the super version serving it, both taken under the history lock, so no collection
  // runs between the two.
  struct ReadPoint {
    SuperVersion super_version;
    SeqNo seqno;
  };
  StoreResult<ReadPoint> visible_read_point() const;
  // The newest entry of `key` below `seqno`, tombstones as none; Indirection entries come
  // back unresolved.
  StoreResult<std::optional<InternalValue>> get_internal_entry(ByteView key, SeqNo seqno) const;

  // The range read over `super_version` at read sequence number `seqno`, with `extra` read
  // beside its memtables (tree_iter.h). Bound keys over 65,535 bytes are refused.
  static StoreResult<TreeIter> create_internal_range(SuperVersion super_version, const Bound& start, const Bound& end,
                                                     SeqNo seqno, std::optional<ExtraMemtable> extra = std::nullopt);
  // The range read at snapshot `seqno` through the super version serving it.
  StoreResult<RangeIter> range(const Bound& start, const Bound& end, SeqNo seqno) const;
  // Loads and checks every table block a read of the whole tree would load (table::Table::
  // check_blocks, for each table of the current version) and fails as that read would on the
  // first damaged one. The memtables are not read: they hold nothing of the files. A blob
  // tree's values in its blob files are not read either.
  StoreStatus check_table_blocks() const;

  SuperVersion newest_super_version() const;
  Version current_version() const { return newest_super_version().version; }
  MemtablePtr active_memtable() const { return newest_super_version().active_memtable; }
  size_t sealed_memtable_count() const { return newest_super_version().sealed_memtables->size(); }
  // SuperVersions::memtable_memory, under the history's shared lock.
  SuperVersions::MemtableMemory memtable_memory() const;
  size_t l0_run_count() const;

  // Highest sequence number in the memtables (active and sealed), in the tables of the
  // current version, and over both; none when there is nothing.
  std::optional<SeqNo> get_highest_memtable_seqno() const;
  std::optional<SeqNo> get_highest_persisted_seqno() const;
  std::optional<SeqNo> get_highest_seqno() const;
  // The highest sequence number up to which every write of the tree has reached its tables:
  // the tables' highest, or the highest a flush installed in this process when a compaction
  // has since dropped it; none when neither is known.
  std::optional<SeqNo> get_highest_flushed_seqno() const;

  // ---- Locks the store holds across several calls ----

  std::unique_lock<std::mutex> get_flush_lock() const { return std::unique_lock<std::mutex>(inner_->flush_lock); }
  VersionHistoryLock get_version_history_lock() const { return VersionHistoryLock(inner_->version_history); }

  // ---- Memtables ----

  // Seals the active memtable and starts an empty one with the next id; returns the sealed
  // memtable, or nullptr when the active memtable is empty (nothing changes then). The store
  // names the journal taking writes at the seal (`journal`): the flush of the memtable then
  // records it in the version's journal mark.
  StoreResult<MemtablePtr> rotate_memtable(std::optional<uint64_t> journal = std::nullopt) const;
  // Journal recovery's: when the replayed writes all lie in tables already, drops the active
  // memtable and every sealed one, and starts an empty active memtable. Nothing is flushed.
  // Fails only when memtable ids run out.
  StoreStatus clear_active_memtable() const;

  // ---- Flush (flush.cc) ----

  // Writes every sealed memtable into one new run of level-0 tables and installs it through
  // register_tables, dropping versions of a key below `gc_watermark` as compaction_stream.h
  // says (0 keeps every version). Returns the flushed bytes (the memtables' sizes), or none
  // when nothing was sealed. The caller holds the flush lock. On a failure before the install
  // the files it finished are removed at once and the memtables stay sealed and readable, for
  // a later flush to write again. The active memtable is never touched.
  StoreResult<std::optional<uint64_t>> flush(SeqNo gc_watermark) const;

  // ---- Compaction (compaction.cc) ----

  // Asks `strategy` for a choice over the current version and carries it out: nothing, a move
  // of tables to another level, a drop, or a merge into new tables, dropping versions of a
  // key below `gc_watermark`. The store's workers call it; several may run on one tree.
  StoreStatus compact(std::shared_ptr<const CompactionStrategy> strategy, SeqNo gc_watermark) const;

  // ---- Installs ----

  // Installs a flush's tables as the newest run of level 0 (with its blob files and garbage
  // statistics), releases the flushed sealed memtables and runs the manifest GC with
  // `gc_watermark` (a GC failure is logged; the install stands). When a memtable of
  // `sealed_ids` is no longer sealed (a clear took it), nothing is installed and the given
  // tables and blob files are marked deleted: no version will ever hold them. A persist
  // failure is returned and changes nothing in memory; the files stay on disk, since
  // `current` may already name them, and the next open deletes them if it does not.
  StoreStatus register_tables(std::vector<TablePtr> tables, std::optional<std::vector<BlobFilePtr>> blob_files,
                              std::optional<FragmentationMap> fragmentation, const std::vector<uint64_t>& sealed_ids,
                              SeqNo gc_watermark) const;

  // Empties the tree for every later snapshot: a new empty version, memtables and sealed list.
  // Snapshots from before keep reading the old state until the manifest GC drops it; the old
  // tables and blob files are marked deleted and go with their last holder. A persist
  // failure is returned and changes nothing.
  StoreStatus clear() const;

  // The journal mark of the current version (none: no version since marks were written).
  std::optional<JournalMark> journal_mark() const { return current_version().journal_mark(); }
  // Before the store lets its journals below `journal` go: when the tree has a version file
  // whose mark names an older journal (or none), installs the same version under the next id
  // with the mark (journal, its tables' highest sequence number), written and synced like any
  // version. The caller vouches that no write of the tree lies only in a journal below
  // `journal`. Returns whether a version was written; a persist failure changes nothing. With
  // `gc_watermark` the manifest GC runs after the install, as after a flush's (the version it
  // replaces goes with its file once no snapshot reads it).
  StoreResult<bool> raise_journal_mark(uint64_t journal, std::optional<SeqNo> gc_watermark = std::nullopt) const;

  // Writes the tree's current version and `current` when the folder has none yet (a new tree
  // writes neither). Runs before a flush or an ingestion writes the tree's first file: a table
  // beside no `current` is what a lost pointer leaves, which an open refuses, so a crash in the
  // first flush must find the empty version there and delete the flush's files as orphans.
  StoreStatus persist_first_version() const;

  // What an install publishes.
  struct Install {
    Version next;
    // Sealed memtables whose contents `next` now holds (a flush's), by id.
    std::vector<uint64_t> released_memtables;
    // Start over with an empty active memtable and no sealed ones (a clear).
    bool reset_memtables = false;
    // Run the manifest GC with this watermark after publishing; a failure is logged.
    std::optional<SeqNo> gc_watermark;
    // How that failure is logged: a flush's as a warning ("Version GC failed: {}"), a
    // compaction's as an error ("Manifest maintenance failed: {}"). Neither is returned: the
    // version it follows is live, and a caller reporting failure would be taken at its word.
    enum class GcFailureLog : uint8_t { Flush, Compaction };
    GcFailureLog gc_failure_log = GcFailureLog::Flush;
  };
  // The install protocol of the header comment, for every operation that changes the tables
  // (flush, ingestion, compaction): persists `next`, then publishes it behind the sequence
  // gate. The caller holds the compaction-state mutex (and built `next` from the current
  // version under it). Returns the install's sequence number; a persist failure changes
  // nothing in memory.
  StoreResult<SeqNo> install_version(Install install) const;

  // The install of a bulk ingestion (ingestion.cc), which differs in one step: its sequence
  // number S is the global sequence number of the new tables and is written into the version
  // file, so S is drawn first, inside the sequence gate, and the gate is held while
  // `open_tables(S)` opens the tables, the version with them as the newest run of level 0
  // (and `blob_files`) is persisted, and it is published at S with the visible sequence number
  // raised to S + 1. Writers wait at the gate for that long. No manifest GC. Takes the
  // compaction-state mutex; the caller holds the flush lock. Returns S.
  StoreResult<SeqNo> install_ingestion(const std::function<StoreResult<std::vector<TablePtr>>(SeqNo)>& open_tables,
                                       std::vector<BlobFilePtr> blob_files) const;

  explicit Tree(std::shared_ptr<TreeInner> inner) : inner_(std::move(inner)) {}

  // The calls the tree's files go through (its configuration's).
  FileOps& file_ops() const;

 private:
  std::shared_ptr<TreeInner> inner_;
};

}  // namespace quelm::store

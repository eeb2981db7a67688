#pragma once

// OstrelBackend: the engine's default backend, the ten partitions kept in one keyspace-store
// database that lives in the product's database folder, partition p in the keyspace named
// partition_name(p) (ids 1 to 10 in a new store, in partition order). The adapter adds no
// state and no lock: each call runs one store operation on the partition's keyspace.
//
// Visibility: get, get_many and every scan read at the store's visible sequence number, so
// they never see part of a write batch; scan and scan_prefix_iter hold a snapshot for their
// whole run, and scan_prefix_iter streams: it holds one position of the tree's range read,
// never a copy of the partition. put, del and write_batch return once the journal bytes are
// handed to the operating system; flush syncs the journal (data and metadata); flush_to_tables
// writes every memtable out to tables and deletes the journals that held them
// (Database::flush_to_tables); flush_for_close does either, by the size of the journals.
//
// Errors: damage to the store's files (ostrel::is_damage: a journal, version file, tree
// pointer or table that fails its checks, is cut or is missing where the store's records name
// it) becomes Wal with the store's own text, which names the file; the store's lock held by
// another open (Locked) is DatabaseBusy naming the folder, as the engine's own lock says it
// (database_busy); every other store error (a failed file call such as a full disk, a poisoned
// store) becomes Io "OstrelError: <the store error's debug form>". Keys
// must be 1 to 65,535 bytes and values at most 2^32 - 1 bytes; others are refused before
// anything reaches the journal. A scan by a prefix longer than any key finds nothing. A failed journal write or sync poisons the store: writes and
// flush then fail with "OstrelError: Poisoned" while reads go on.
//
// Lifetime: dropping the adapter releases the database handle, then the keyspaces; the store
// then stops its workers, syncs its journal and releases its lock.
//
// Thread-safety: every operation may be called from any thread at once.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "model/config.h"
#include "storage/backend/storage_backend.h"
#include "store/ostrel/database.h"

namespace quelm {

class OstrelBackend final : public StorageBackend {
 public:
  static constexpr uint32_t kCapabilities = 0x10000;
  // The journals the store keeps on disk: once its sealed journals total this much, the
  // keyspaces whose memtables still hold writes of the oldest are flushed, so that journal can
  // go. The store's own bound (512 MiB) let a keyspace that receives little (the node
  // metadata, the namespace index) pin every journal of an ingest: 445 MiB of them, beside the
  // same writes in the tables, after 100,000 records. The cost is a few small tables of those
  // keyspaces, which compaction merges.
  static constexpr uint64_t kMaxJournalingBytes = uint64_t{64} << 20;

  // The memory all the keyspaces' memtables may hold together (the store's default is 64
  // MiB). A memtable's real size is its counted size and about as much again in its entries'
  // buffers, and a sealed one stays until its flush ends, so at the store's default an ingest
  // held about 130 MiB of memtables at its peak; writes to the product's ten keyspaces rarely
  // fill even a small memtable of most of them.
  static constexpr uint64_t kWriteBufferBytes = uint64_t{32} << 20;

  // The store's configuration for the product's database folder `dir`: its defaults, the
  // journals bounded by kMaxJournalingBytes, every file going through `file_ops`, and LZ4 for
  // the data blocks of every level of the keyspaces it creates. The store's default leaves
  // levels 0 and 1 uncompressed, and an ingest's tables sit there until compaction merges them
  // (the text index's alone took about 96 MiB more at 100,000 records than once compacted);
  // compressing them cost no ingest speed the runs could tell, as the store's workers write the
  // tables. A keyspace made by an older build keeps the policy stored with it.
  static Result<ostrel::Config> store_config(const std::filesystem::path& dir, const std::shared_ptr<FileOps>& file_ops);
  // Test seam: the journal rotation threshold store_config gives from now on in this process
  // (0: the store's own), so that tests through the product reach journal rotations and releases
  // with little data. Thread-safe.
  static void set_journal_rotation_for_testing(uint64_t bytes);

  // Opens (creating or recovering) the store `config` describes and its ten keyspaces.
  static Result<std::shared_ptr<OstrelBackend>> open(ostrel::Config config);
  // The same in two steps (ostrel::Database::open_before_writing): an existing store is
  // recovered into memory with no file changed, to be read, and written only after
  // begin_writing. What the registry's factory gives the engine.
  static Result<std::shared_ptr<OstrelBackend>> open_before_writing(ostrel::Config config);

  OstrelBackend(ostrel::Database db, std::vector<ostrel::Keyspace> keyspaces)
      : keyspaces_(std::move(keyspaces)), db_(std::move(db)) {}

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override;
  // Starts the tree's range read just past `after`, so that a paged reader (the node scan)
  // costs one seek a page instead of a walk from the partition's start.
  Result<std::unique_ptr<KeyValueIterator>> scan_after_iter(BackendPartition p,
                                                            std::string_view after) const override;
  Status put(BackendPartition p, std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override;
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override;
  Status del(BackendPartition p, std::string_view key) override;
  Status write_batch(std::vector<BackendWriteOp> ops) override;
  // ostrel::Database::begin_writing.
  Status begin_writing() override;
  Status flush() override;
  Status flush_to_tables() override;
  // Database::flush_for_close with no journal to keep: tables whenever the journal holds writes.
  Status flush_for_close() override;
  // Database::keep_journal_for_close. After a clean close the engine's log is empty, so the
  // journal kept is the writes' only copy: the close's mark names it, from the
  // internal-metadata partition's tables, and the next open checks it (check_kept_journal).
  // flush_for_close, which leaves no description, writes tables unless the journal holds
  // nothing (and then only syncs).
  Result<std::optional<KeptJournal>> keep_journal_for_close(uint64_t max_bytes) override;
  Status flush_internal_metadata_to_tables() override;
  Status check_kept_journal(const KeptJournal& kept) const override;
  // The keyspace's table blocks (ostrel::Keyspace::check_table_blocks): its journal was read
  // whole and checked when the store opened, and its memtables are in memory. A keyspace that
  // keeps values in blob files is read through.
  Status check_partition_files(BackendPartition p) const override;
  // The store's sequence counter: each put, delete and batch draws one number, and a recovery
  // sets the counter one past the highest number its tables and journals hold. The trees'
  // installs (a flush's tables, a compaction, a journal mark raised) draw from it too.
  std::optional<uint64_t> write_sequence() const override { return db_.inner().supervisor->seqno.get(); }
  // One past the number of the last put, delete, batch or keyspace creation: the installs leave
  // it alone.
  std::optional<uint64_t> written_sequence() const override {
    return db_.inner().supervisor->written_seqno.get();
  }
  // ostrel::Keyspace::insert_numbered: the number drawn, the value made of it and the write
  // applied inside the store's sequence gate, where installs draw theirs too. For small values
  // (a mark): the value is made once the journal's lock is held, and not checked for length.
  Result<bool> put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                            const std::function<std::string(uint64_t)>& value_of) override;
  bool persistent() const override { return true; }
  // The journal's bytes held in memory behind the log (Database::hold_journal_behind).
  Status hold_writes_behind(LogDurability log) override;
  Result<std::optional<HeldWrites>> held_writes() const override;
  Status write_out_held(const HeldWrites& through) override;
  std::string journal_description() const override;
  uint32_t capabilities() const override { return kCapabilities; }
  // A range read holds the keyspace's snapshot for its whole life.
  bool scans_hold_a_snapshot() const override { return true; }

  const ostrel::Database& database() const { return db_; }
  const ostrel::Keyspace& keyspace(BackendPartition p) const { return keyspaces_[size_t(p)]; }

 private:
  // Declared first, released last: the database handle goes before the keyspaces.
  std::vector<ostrel::Keyspace> keyspaces_;
  ostrel::Database db_;
};

// The product's error for a store error: Wal with the store's text for damage, else Io
// "OstrelError: " and its debug form (Locked, which the open maps itself, included).
Error ostrel_error(const ostrel::Error& e);

// The registry's factory: the store with OstrelBackend::store_config in `dir`, opened before
// writing (open_before_writing).
Result<std::shared_ptr<StorageBackend>> ostrel_factory(const std::filesystem::path& dir, const Config& config,
                                                       const std::shared_ptr<FileOps>& file_ops);

}  // namespace quelm

#pragma once

// The key-value backend behind the storage engine: ten fixed partitions of byte-string keys
// and values, point reads and writes, ordered scans and atomic batches. The persistent keyspace
// store and the in-memory backend both implement it; the engine sees only this interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/id128.h"
#include "base/result.h"

namespace quelm {

// The refusal of an open that meets a conflicting lock on a database folder (DatabaseBusy
// naming the folder): a writer's exclusive lock for a reader, any lock for a writer. The
// engine's lock file and a persistent backend's own locks answer alike.
Error database_busy(const std::filesystem::path& folder, bool read_only);

// The ten partitions, numbered as every backend stores them.
enum class BackendPartition : uint8_t {
  Default = 0,
  TombstoneStorage = 1,
  CompressedArchive = 2,
  Tombstones = 3,
  NamespaceIndex = 4,
  PayloadIndex = 5,
  TextIndex = 6,
  SparseIndex = 7,
  InternalMetadata = 8,
  Versions = 9,
};
inline constexpr size_t kBackendPartitionCount = 10;

// "default", "tombstone_storage", ...: the partition's name, as keyspaces are named.
std::string_view partition_name(BackendPartition p);

// Keys and values are byte strings held in std::string, which compares as unsigned bytes.
using KeyValue = std::pair<std::string, std::string>;

// The longest key a caller may hand any backend: the keyspace store holds keys of 1 to 65535
// bytes and refuses a batch holding a longer one. Whoever derives keys from a caller's values
// checks them against this before the first write of an operation, so that no backend's
// refusal comes half-way through it.
inline constexpr size_t kMaxBackendKeyBytes = 65535;

// The key of a node in the partitions keyed by node (default, tombstones, ...): the id's 16
// bytes, least significant first.
inline constexpr size_t kNodeKeySize = 16;
std::string node_key(NodeId id);
// A number whose order is the order of node_key(id): the id with its bytes reversed, for sorting
// ids as a scan of the partition lists them without building their keys. Its own inverse.
NodeId node_key_rank(NodeId id);

// One operation of an atomic batch.
struct BackendWriteOp {
  struct Put { BackendPartition partition; std::string key; std::string value; };
  struct Delete { BackendPartition partition; std::string key; };
  std::variant<Put, Delete> op;

  static BackendWriteOp put(BackendPartition p, std::string key, std::string value) {
    return {Put{p, std::move(key), std::move(value)}};
  }
  static BackendWriteOp del(BackendPartition p, std::string key) { return {Delete{p, std::move(key)}}; }
};

// An owned, forward-only sequence of scanned pairs. Each item may be an error (a persistent
// store may fail part way); the iterator holds no lock of the backend that made it between
// calls, but may read the backend as it goes, so it must not outlive it.
class KeyValueIterator {
 public:
  virtual ~KeyValueIterator() = default;
  // The next item, or nullopt at the end.
  virtual std::optional<Result<KeyValue>> next() = 0;
};

// An iterator over pairs already copied out of a backend.
class VectorKeyValueIterator final : public KeyValueIterator {
 public:
  explicit VectorKeyValueIterator(std::vector<KeyValue> items) : items_(std::move(items)) {}
  std::optional<Result<KeyValue>> next() override;

 private:
  std::vector<KeyValue> items_;
  size_t pos_ = 0;
};

// The scanning half of a backend.
class Scannable {
 public:
  virtual ~Scannable() = default;
  // Every pair of the partition, ascending by key (unsigned bytewise).
  virtual Result<std::vector<KeyValue>> scan(BackendPartition p) const = 0;
  // Every pair whose key begins with prefix, ascending by key; the empty prefix gives all.
  virtual Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                                     std::string_view prefix) const = 0;
  // scan_prefix_iter collected into a list; the first error item fails the whole call.
  virtual Result<std::vector<KeyValue>> scan_prefix(BackendPartition p, std::string_view prefix) const;
  // Every pair whose key sorts after `after`, ascending by key: where a paged reader resumes.
  // This one walks scan_prefix_iter from the partition's start; a backend that can seek
  // overrides it.
  virtual Result<std::unique_ptr<KeyValueIterator>> scan_after_iter(BackendPartition p, std::string_view after) const;
};

class Compactable;  // implemented by backends that can compact on request

// What a close left in a backend's journal: the journal's id, its length in bytes and a
// checksum of those bytes (StorageBackend::keep_journal_for_close).
struct KeptJournal {
  uint64_t id = 0;
  uint64_t length = 0;
  uint64_t checksum = 0;
  bool operator==(const KeptJournal&) const = default;
};

// What the engine's write-ahead log says of its records, for a backend that holds its writes
// back behind it (StorageBackend::hold_writes_behind).
struct LogDurability {
  // Whether every record appended to the log so far is durable; cheap.
  std::function<bool()> durable;
  // Makes every record appended to the log so far durable.
  std::function<Status()> make_durable;
};

// A point in the writes a backend holds back (StorageBackend::held_writes).
struct HeldWrites {
  uint64_t file = 0;
  uint64_t position = 0;
};

// The key-value backend. Implementations are shared by every thread of an engine and must be
// safe for concurrent use; each says how.
class StorageBackend : public Scannable {
 public:
  virtual Status put(BackendPartition p, std::string_view key, std::string_view value) = 0;
  virtual Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const = 0;
  // One pair per requested key that is present, in request order (a key asked twice comes twice).
  virtual Result<std::vector<KeyValue>> get_many(BackendPartition p,
                                                 const std::vector<std::string>& keys) const = 0;
  // Succeeds also when the key is absent.
  virtual Status del(BackendPartition p, std::string_view key) = 0;
  // Applies every operation in list order as one atomic step: readers see all or none of it,
  // and of two operations on the same partition and key the later one decides.
  virtual Status write_batch(std::vector<BackendWriteOp> ops) = 0;
  // A backend opened for writing may recover into memory first and change none of its files
  // until this call, which makes the changes its recovery left (a torn tail cut, leftovers
  // removed) and lets it take writes: the engine calls it once every check that can refuse its
  // open has passed, before its first write, so that a refused open leaves the backend's files
  // as it found them. Once; by default nothing.
  virtual Status begin_writing() { return ok(); }
  // Makes every write so far durable.
  virtual Status flush() { return ok(); }
  // Makes every write so far durable where a reopen finds it without replaying a journal, and
  // lets go of the journal that held it (a clean close): after it, a journal cut or lost loses
  // nothing written before the call. A backend without a journal of its own flushes.
  virtual Status flush_to_tables() { return flush(); }
  // Makes every write so far durable for a close, where a reopen finds it: in the backend's
  // tables, or in a journal the reopen replays when that replay is small enough to cost less
  // than the writing of tables would now. After it, as after flush_to_tables, nothing written
  // before the call depends on any other log. By default flush_to_tables.
  virtual Status flush_for_close() { return flush_to_tables(); }
  // For a close that leaves the backend's writes in its journal rather than write tables: when
  // the next open would replay at most `max_bytes` of it, makes every write so far durable in
  // the journal and describes what the journal then holds; nothing when the backend will not (no
  // journal of its own, or one past `max_bytes`), and the caller writes tables. The description
  // must be kept apart from the journal (flush_internal_metadata_to_tables) and checked at the
  // next open (check_kept_journal): after the close the journal may be the writes' only copy.
  virtual Result<std::optional<KeptJournal>> keep_journal_for_close(uint64_t max_bytes) {
    (void)max_bytes;
    return std::optional<KeptJournal>();
  }
  // The internal-metadata partition's writes made durable in the backend's tables, where a
  // journal lost afterwards cannot take them. By default flush_to_tables.
  virtual Status flush_internal_metadata_to_tables() { return flush_to_tables(); }
  // Fails (as damage) unless the backend's journal still holds what `kept` describes. A backend
  // that never keeps a journal cannot vouch for one: it fails too.
  virtual Status check_kept_journal(const KeptJournal& kept) const;
  // Fails as a read of the whole partition would on damage in the backend's files, reading
  // from them what such a read reads and checking it, without handing out pairs: a check before
  // the first write of what is read in full only after it. What the backend holds in memory
  // alone needs no check. By default the partition is read through.
  virtual Status check_partition_files(BackendPartition p) const;
  // The number the backend's next write will take, for a backend that numbers its writes in
  // one sequence that a reopen continues exactly where the last write kept left it (every put,
  // delete and batch takes one number); nothing for one that does not. A backend whose own work
  // (a compaction, a flush of its memory to tables) draws numbers of the same sequence gives
  // the next free one, which that work may take before the next write does.
  virtual std::optional<uint64_t> write_sequence() const { return std::nullopt; }
  // One past the number of the backend's last write, for a backend that numbers them: moved by
  // its writes alone, never by its own work. A reopen starts it one past the highest number
  // kept. The engine compares it to tell whether anything was written since
  // (StorageEngine::changed_since_stamp), and an open whether the clean-close mark is the last
  // write (storage/engine/clean_close.h). By default write_sequence, for a backend whose
  // numbers only its writes draw.
  virtual std::optional<uint64_t> written_sequence() const { return write_sequence(); }
  // Puts `value_of(n)` under `key`, n being the number the put itself takes, with nothing else
  // drawing a number between the two; unless a write took a number since written_sequence gave
  // `since`: then writes nothing and returns false. The clean-close mark names itself so. A
  // backend that does not number its writes writes nothing and returns false. By default the
  // put takes the number write_sequence gives: right for a backend whose numbers only its writes
  // draw, called with no other writer at work.
  virtual Result<bool> put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                                    const std::function<std::string(uint64_t)>& value_of);
  // Whether what it holds outlives it: a reopen of the same folder finds it again. A backend
  // kept in memory starts empty at every open, so it can never be behind the engine's log.
  virtual bool persistent() const { return false; }
  // The files that make this backend's writes durable between flushes to its tables (its
  // journal), for an error that must tell the user which file was lost or damaged.
  virtual std::string journal_description() const { return "the backend's own files"; }
  // The engine writes a log record (handed to the operating system) before the backend writes
  // that follow from it, and syncs the log later, once for many writes. A backend whose writes
  // could reach the disk before that sync would, after a power cut, hold a write the log lost,
  // and serve it beside what the log gave back (a record of two writes). Such a backend holds
  // its writes back behind `log` from this call on: in memory until the log is durable, or until
  // write_out_held says how far they may go; a sync of its own (flush) first makes the log
  // durable. A backend that keeps nothing on disk ignores it.
  virtual Status hold_writes_behind(LogDurability log) {
    (void)log;
    return ok();
  }
  // Where the writes it holds back end now; nothing when it holds none.
  virtual Result<std::optional<HeldWrites>> held_writes() const { return std::optional<HeldWrites>(); }
  // Hands the writes held before `through` to the operating system: the caller made durable the
  // log records of every write made before it took `through`.
  virtual Status write_out_held(const HeldWrites& through) {
    (void)through;
    return ok();
  }
  // Whether every iterator a scan gives reads the partition as it stood when the iterator was
  // made, whatever is written while it is read. By default not.
  virtual bool scans_hold_a_snapshot() const { return false; }
  virtual uint32_t capabilities() const = 0;
  virtual Compactable* as_compactable() { return nullptr; }
};

}  // namespace quelm

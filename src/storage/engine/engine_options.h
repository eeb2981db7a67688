// What a caller decides of the engine's work beyond the configuration: the options of an open,
// of a batch insert, of a multi-node read and of the pressure check, with the engine's file
// names and fixed figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "storage/backend/backend_registry.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/engine_probes.h"
#include "storage/engine/wal_replay.h"

namespace quelm {

inline constexpr std::string_view kLockFileName = ".quelm.lock";
inline constexpr std::string_view kDataDirName = "data";
inline constexpr std::string_view kIndexFileName = "vector_index.bin";
inline constexpr std::string_view kWalBaseName = "quelm.wal";
inline constexpr std::string_view kCheckpointKey = "checkpoint_seq";
// The checkpoint WAL compaction stores (a varint reader takes it as 0).
inline constexpr std::string_view kZeroCheckpoint{"\0\0\0\0\0\0\0\0", 8};
// Memory budgets below this map the index file instead of reading it into memory.
inline constexpr uint64_t kIndexMmapBudget = uint64_t{1} << 34;  // 16 GiB
inline constexpr uint64_t kDefaultWalBufferSize = 65536;

// The advisory locks an open engine holds, exclusive for a writer and shared for a reader:
// `.quelm.lock`'s, and the database folder's own. A lock file can be deleted under a live
// writer and made again by the next open, which then locks a new file; the folder cannot be
// swapped while it holds the files the lock guards, so its lock keeps a second writer out
// whatever happened to the file. Both go when their descriptors close.
struct DatabaseLock {
  ScopedFd file;
  ScopedFd folder;
};

// What a writable open is about to replay, as read_derived_partitions sees it before the first
// write: the log's records from the checkpoint on, in position order, those of transactions
// that never committed marked (they are not applied).
struct ReplayedWrites {
  bool after_crash = false;  // no clean-close mark: the last session ended without a close
  uint64_t checkpoint = 0;
  std::span<const TimedRecord> records;
  const std::vector<bool>* unfinished = nullptr;  // parallel to records; none: no records
  // The ids the replay writes anew or deletes (ids_replay_rewrites), in id order, and the nodes
  // the default partition holds of them (each id with its node key's value), in key order, as the
  // open's scan of the stored nodes passed them: a node of these ids that is not among them is not
  // stored. The check may take the values and reorder the pairs (nothing else reads them), rather
  // than hold a second copy. Ids rather than the keys' strings: every replayed key's pair is held
  // at the open's peak.
  std::span<const u128> rewritten;
  std::span<std::pair<u128, std::string>> rewritten_stored;
};

// The stored records' check before a writable open's first write (check_records_before_writes,
// engine_open.cc) holds the store's nodes a window at a time, in key order, so that its memory
// stays flat as the store grows, and checks each window's records in slices side by side on the
// worker pool. A window of 4,096 pairs (8 slices) keeps the cores busy and holds few of the
// values at once.
inline constexpr size_t kRecordCheckWindow = 4096;
inline constexpr size_t kRecordCheckSlice = 512;

// What the caller decides of an open beyond the configuration.
struct EngineOpenOptions {
  // The factories by backend kind. The keyspace store lives above this library, so its caller
  // registers it for BackendKind::Ostrel; without it the default kind is refused.
  BackendRegistry registry = BackendRegistry::default_registry();
  EngineProbes probes;
  // Every file call of the engine and of its backend. The operating system's unless a caller
  // (a test failing calls) gives its own; never null.
  std::shared_ptr<FileOps> file_ops = FileOps::system();
  // Removals from the index between two orphan repairs; none: 1000, or a tenth of the indexed
  // nodes when that is more. Set only by tools that must race repairs in short runs.
  std::optional<uint64_t> repair_after_removals;
  // Reads, before a writable open's first write, what the caller's check of the derived
  // partitions (namespace, payload, text and sparse indexes) after the open will read of them,
  // failing as those reads fail: the whole partitions, or, after a crash, the entries of the
  // keys the replay writes (ReplayedWrites). Given, the open calls it there in place of its own
  // check of their files (StorageBackend::check_partition_files, which reads every block and
  // fails alike), so that damage in what the check reads refuses the open before any file
  // changed, and each block the check needs is read once, not twice.
  std::function<Status(const StorageBackend&, const ReplayedWrites&)> read_derived_partitions;
  // The caller runs open steps of its own on the engine before it hands it out (the check of the
  // derived indexes after a crash) and starts the engine's background passes itself once they
  // are done (StorageEngine::start_background): the fill of the field indexes and the linking of
  // the nodes the open registered without links. On two cores those two took the processor from
  // the caller's last step, which every connect waits for. Neither may be needed before: the
  // caller's steps write no node (the fill's claims and the linker's lock are for node writes).
  bool caller_starts_background = false;
};

// What check_pressure does above the hard threshold: refuse the write (inserts), or only
// evict and let it go on (deletes, which free memory rather than take it).
enum class PressureMode : uint8_t { Refuse, EvictOnly };

// How a batch insert updates the vector index: Incremental adds the batch's vectors one by one
// under the insert lock; Rebuild writes the batch without them and then, still holding the lock
// and the batch's node stripes, rebuilds the whole index from the store once, so that no read
// pairs a batch node's new metadata with the record the old index points at, and the batch's
// nodes are searchable when the call returns; Auto is Incremental below the threshold and
// Rebuild from it on.
enum class InsertMode : uint8_t { Incremental = 0, Rebuild = 1, Auto = 2 };
std::string_view insert_mode_name(InsertMode mode);

inline constexpr uint64_t kDefaultIncrementalThreshold = 1000;

// Records logged since the last checkpoint after which a write flushes (or the index's node
// count, when larger, up to kAutoFlushRecordsBound).
inline constexpr uint64_t kAutoFlushRecords = 100'000;
// The most records a write leaves logged since the last checkpoint before it flushes, whatever
// the index's size: what an open after a crash may have to replay (with the records of the
// last write, which a flush never splits).
inline constexpr uint64_t kAutoFlushRecordsBound = 250'000;

// The automatic flush's rule, for `since` records logged since the last checkpoint and an index
// of `indexed_nodes` nodes: due at max(kAutoFlushRecords, indexed_nodes) records, and at
// kAutoFlushRecordsBound at the latest. Below kAutoFlushRecords the node count is not needed.
constexpr bool auto_flush_due_after(uint64_t since, uint64_t indexed_nodes) {
  return since >= kAutoFlushRecords && (since >= indexed_nodes || since >= kAutoFlushRecordsBound);
}

// The journal a clean close may leave for the next open to replay instead of writing the
// keyspace store's memtables to tables (StorageBackend::keep_journal_for_close). Its replay
// costs the next open and every open after it until one writes tables (each close keeps it
// again while it stays small), so it is bounded by what replays in a small fraction of a clean
// open: kCloseJournalBytesPerNode for each node of the index (a clean open's passes are per
// node, about 2.3 us each; the journal replays at about 10 ns a byte), at least
// kCloseJournalFloorBytes (a small session's writes, a few hundred puts replayed in a few
// milliseconds: its close syncs the journal alone instead of writing a table in each of the
// store's trees) and at most kCloseJournalMaxBytes. An open after a crash rewrites the replayed
// records' entries, far past the bound, so the close after it writes tables.
inline constexpr uint64_t kCloseJournalFloorBytes = uint64_t{512} << 10;
inline constexpr uint64_t kCloseJournalBytesPerNode = 16;
inline constexpr uint64_t kCloseJournalMaxBytes = uint64_t{32} << 20;

constexpr uint64_t close_journal_bound(uint64_t indexed_nodes) {
  const uint64_t per_node =
      indexed_nodes > kCloseJournalMaxBytes / kCloseJournalBytesPerNode ? kCloseJournalMaxBytes
                                                                         : indexed_nodes * kCloseJournalBytesPerNode;
  return per_node < kCloseJournalFloorBytes ? kCloseJournalFloorBytes : per_node;
}

struct BatchInsertOptions {
  // A promise that no node of the batch replaces a stored one: no previous version is looked
  // up, so a replaced node's old fields and edges would stay counted and indexed.
  bool skip_existing_check = false;
  // Nothing of the batch is logged: the batch flushes before it returns, so that it is durable
  // and no older logged version of its nodes is replayed over it at the next open.
  bool skip_wal = false;
  InsertMode insert_mode = InsertMode::Auto;
  std::optional<uint64_t> incremental_threshold;  // for Auto; none means 1000
};

// What a multi-node read does beside returning the nodes.
struct NodeReadOptions {
  // Report the nodes read together to the co-access statistics (CacheWarmer), which the
  // prefetch of single reads learns from. Off for reads whose sets say nothing of what is used
  // together (a graph walk's levels, a whole reachable subgraph): recording them costs time
  // quadratic in the set under the statistics' write lock, which every concurrent multi-read
  // also needs, and floods the pairs with noise.
  bool record_co_access = true;
  // Return each node's vector. Off, every node comes with no vector (VectorRepresentations
  // none) and without the copy of it, for readers of edges and fields alone; which nodes are
  // returned does not change (a record whose vector could not be read still gives none).
  bool with_vectors = true;
};

// The fewest node reads of one call for which graph_view builds a stale snapshot again.
inline constexpr uint64_t kGraphViewBuildReads = 1024;

// Nodes per task of the previous-version lookup of a batch.
inline constexpr size_t kBatchProbeChunk = 256;

}  // namespace quelm

// StorageEngine: one open database directory (or one database kept in memory) as a running
// engine. It owns the key-value backend of the ten partitions, the vector index, the
// vector-store segments, the write-ahead log, the caches, the edge and scalar indexes and the
// lock file that keeps other processes out.
//
// open_with_config builds it from disk in three stages: init_storage (directory, lock file,
// schema, backend), init_indexes (index file, segments, rebuild of an empty index from segment
// 0) and recover_state (replay of the write-ahead log beyond the last checkpoint); then the
// cardinality counts and the scalar index are rebuilt from the default partition. There is no
// half-open engine: a failed open releases everything it opened (files and directories it
// created stay). The operations live in files named after them beside this one
// (engine_open.cc, engine_recovery.cc, engine_stats.cc, ...).
//
// Thread-safety: every public operation may run on any thread once the engine is shared.
// What guards what:
//  - insert_lock_ serialises the writers of the node road (insert, delete, batch insert,
//    flush, compactions, rebuilds, eviction); it is not re-entrant and is taken with
//    config().insert_lock_timeout_ms. Under it a writer takes, one at a time and never
//    nested, a segment's lock, the pending queue's mutex and the node cache's lock.
//  - each segment's reader-writer lock guards that segment's File (VstoreSegments);
//  - pending_index_ops_, txn_, each member of cache_, labels_mu_ (for labels_): their own;
//  - index_ needs no engine lock: readers take a snapshot (index()), rebuilds swap in a new
//    index whole; the old one lives until its last reader drops it;
//  - memory_governor_: single words without a lock, and an atomic busy flag;
//  - everything else is fixed at open.
// check_pressure must not be called with insert_lock_ held (its eviction takes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/file_io.h"
#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/config.h"
#include "model/label_intern.h"
#include "model/quant_governor.h"
#include "storage/backend/backend_registry.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/cache_layer.h"
#include "storage/engine/engine_probes.h"
#include "storage/engine/memory_governor.h"
#include "storage/engine/pending_index_queue.h"
#include "storage/engine/vstore_segments.h"
#include "storage/secondary/edge_index.h"
#include "storage/secondary/scalar_index.h"
#include "storage/vstore/segments.h"
#include "storage/wal/sharded_wal.h"

namespace quelm {

inline constexpr std::string_view kLockFileName = ".quelm.lock";
inline constexpr std::string_view kDataDirName = "data";
inline constexpr std::string_view kIndexFileName = "vector_index.bin";
inline constexpr std::string_view kWalBaseName = "quelm.wal";
inline constexpr std::string_view kCheckpointKey = "checkpoint_seq";
// Memory budgets below this map the index file instead of reading it into memory.
inline constexpr uint64_t kIndexMmapBudget = uint64_t{1} << 34;  // 16 GiB
inline constexpr uint64_t kDefaultWalBufferSize = 65536;

// What the caller decides of an open beyond the configuration.
struct EngineOpenOptions {
  // The factories by backend kind. The keyspace store lives above this library, so its caller
  // registers it for BackendKind::Ostrel; without it the default kind is refused.
  BackendRegistry registry = BackendRegistry::default_registry();
  EngineProbes probes;
  std::shared_ptr<FileOps> file_ops;  // null: the operating system's
};

// A snapshot of the engine's memory figures (stats()).
struct EngineStats {
  std::optional<uint64_t> mapped_resident_bytes;  // segments and index mapping; none when unmeasurable
  uint64_t estimated_memory_bytes = 0;  // cache entries x 1536 + index estimate + segment capacities
  uint64_t index_nodes = 0;
  uint64_t volatile_cache_entries = 0;
  uint64_t evictions_total = 0;
  uint64_t eviction_bytes_total = 0;
  uint64_t memory_limit_bytes = 0;  // the configured limit, else the detected memory
  uint64_t quantized_nodes = 0;

  friend bool operator==(const EngineStats&, const EngineStats&) = default;
};

// What check_pressure does above the hard threshold: refuse the write (inserts), or only
// evict and let it go on (deletes, which free memory rather than take it).
enum class PressureMode : uint8_t { Refuse, EvictOnly };

struct EvictionOutcome {
  uint64_t evicted = 0;
  uint64_t scanned = 0;
};

// What the replay at open did.
struct ReplayOutcome {
  uint64_t replayed = 0;     // records applied after the transaction filter, any kind
  uint64_t skipped = 0;      // logged node writes that could never be applied (node_write_check.h)
  uint64_t duration_ms = 0;
  uint64_t checkpoint = 0;   // the checkpoint_seq the replay started from
};

class StorageEngine {
 public:
  // Opens the database directory at `path` (the configuration: `config`, else read from the
  // environment). Failure texts and the stages are those of the header comment; the error of a
  // failing step is returned unchanged unless said otherwise:
  //  - a ".." component: Validation "path";
  //  - read-only: NotFound "database_path" (the path), "lock_file" (the lock file's path),
  //    "data_directory" (the data path); writable: Io when a directory or the lock file
  //    cannot be made;
  //  - the lock held elsewhere past file_lock_timeout_ms: DatabaseBusy; a lock failure that is
  //    not contention: Io.
  static Result<std::shared_ptr<StorageEngine>> open_with_config(const std::filesystem::path& path,
                                                                 std::optional<Config> config,
                                                                 EngineOpenOptions options = {});

  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  ~StorageEngine();

  // ---- recovery (engine_recovery.cc, engine_scalar_rebuild.cc) ----

  // The replay of the write-ahead log at open, before the WAL writer opens the same files.
  // Nothing on a read-only open. Otherwise the log at data_dir/quelm.wal is first brought into
  // a readable shape (ShardedWal::prepare_for_replay: torn tails cut, gaps closed), then every
  // record beyond "checkpoint_seq" (partition internal_metadata) that is not part of an aborted
  // or unfinished transaction is applied in log order: node writes with replay_write_node,
  // deletes by marking the node's record dead, removing it from the index and deleting its
  // metadata. A node write that could never be applied (check_node_write) is skipped with a
  // warning; any other failure fails the open, and the next open replays again.
  static Result<ReplayOutcome> recover_state(StorageBackend& backend, IndexPort& index, VstoreSegments& segments,
                                             const std::filesystem::path& data_dir, const Config& config,
                                             bool read_only, const std::shared_ptr<FileOps>& file_ops = nullptr);

  // Re-applies one logged node write: appends its record to segment 0 (under its write lock),
  // adds it to the index under `id` at that record, and puts its metadata (transaction number
  // 0) into the default partition under the node's id. The first failure is returned; what
  // was done before it stays.
  static Status replay_write_node(VstoreSegments& segments, IndexPort& index, StorageBackend& backend, u128 id,
                                  const UnifiedNode& node);

  // Empties the scalar index and fills it from the default partition: every 16-byte key whose
  // value decodes, each field of it in name order. Fails only when the scan fails.
  Status rebuild_scalar_index();

  // ---- statistics and memory pressure (engine_stats.cc, engine_eviction.cc) ----

  // Never fails. Holds the node cache's read lock throughout, and each segment's read lock
  // while that segment is measured.
  EngineStats stats() const;

  // Run by writers before they change anything (never under insert_lock_). Compares the
  // process's resident size E (else the mapped resident bytes, else the estimate of stats())
  // with the memory limit L: above L x memory_pressure_ratio it evicts and, in Refuse mode,
  // fails with ResourceLimit "Memory pressure: {E} bytes used ({pct}% of {L} limit,
  // threshold {80}%)"; above the governor's high mark it runs one governed eviction at a time
  // and succeeds. Each check is decided on the current reading alone.
  Status check_pressure(PressureMode mode = PressureMode::Refuse);

  // Evicts the coldest share of the node cache. Read-only engine: Validation "read_only".
  // This version keeps no evictable state: it counts Oom runs and evicts nothing.
  Result<EvictionOutcome> evict_cold_nodes_inner(double fraction, EvictionReason reason, bool insert_lock_held);

  // ---- warm-up (engine_warm_up.cc) ----

  // The ids the open reads once to warm the caches: the index's entry point and its
  // neighbours on the top layer (when above layer 0), each once.
  static std::vector<u128> warm_up_ids(const IndexPort& index);
  // Reads each id once, ignoring the results.
  void warm_up(std::span<const u128> ids);

  // ---- the engine's parts ----

  const Config& config() const { return config_; }
  bool read_only() const { return read_only_; }
  // The memory budget: the configured limit, else the detected memory.
  uint64_t memory_budget() const { return memory_budget_; }
  // A snapshot of the current index, kept alive while the caller holds it.
  std::shared_ptr<IndexPort> index() const { return index_.load(); }
  // Replaces the index whole; readers of the old one finish with it.
  void swap_index(std::shared_ptr<IndexPort> fresh) { index_.store(std::move(fresh)); }
  StorageBackend& backend() const { return *backend_; }
  const std::shared_ptr<StorageBackend>& backend_share() const { return backend_; }
  VstoreSegments& segments() const { return *segments_; }
  const SegmentRegistry& segment_registry() const { return segment_registry_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Absent for a read-only engine and for one kept in memory.
  ShardedWal* wal() const { return wal_.get(); }
  CacheLayer& cache() const { return cache_; }
  PendingIndexQueue& pending_index_ops() const { return pending_index_ops_; }
  TxnManager& txn() const { return txn_; }
  MemoryGovernor& memory_governor() const { return *memory_governor_; }
  QuantizationGovernor& quantization_governor() const { return *quantization_governor_; }
  EdgeIndex& edge_index() const { return *edge_index_; }
  ScalarIndex& scalar_index() const { return *scalar_index_; }
  std::timed_mutex& insert_lock() const { return insert_lock_; }
  // The id of an edge label, assigning the next one to a new label (under labels_mu_).
  uint32_t intern_label(std::string_view label) {
    std::lock_guard lock(labels_mu_);
    return labels_.intern(label);
  }
  const EngineProbes& probes() const { return probes_; }
  bool holds_lock_file() const { return lock_file_.valid(); }

 private:
  struct OpenParts;
  explicit StorageEngine(OpenParts&& parts);

  // Members are destroyed in reverse order of declaration, so they are declared from the last
  // to be released to the first: the backend goes first, then the index, the queues and
  // caches, the segments (unmapped and closed), the log writer, the governors and indexes, and
  // the lock file only after every file it protects.
  const EngineProbes probes_;                // holds no resource
  mutable std::timed_mutex insert_lock_;
  const bool read_only_;
  const uint64_t memory_budget_;             // the configured limit, else the detected memory
  mutable std::mutex labels_mu_;
  LabelIntern labels_;                       // guarded by labels_mu_
  ScopedFd lock_file_;                       // invalid for a database kept in memory
  std::shared_ptr<ScalarIndex> scalar_index_;
  std::shared_ptr<EdgeIndex> edge_index_;
  std::shared_ptr<QuantizationGovernor> quantization_governor_;
  std::shared_ptr<MemoryGovernor> memory_governor_;
  std::shared_ptr<ShardedWal> wal_;
  SegmentRegistry segment_registry_;
  std::unique_ptr<VstoreSegments> segments_;
  const std::filesystem::path data_dir_;     // empty for a database kept in memory
  mutable TxnManager txn_;
  mutable CacheLayer cache_;
  mutable PendingIndexQueue pending_index_ops_;
  std::atomic<std::shared_ptr<IndexPort>> index_;
  const Config config_;
  std::shared_ptr<StorageBackend> backend_;
  std::atomic<uint64_t> last_access_ms_{0};  // set by point reads
};

}  // namespace quelm

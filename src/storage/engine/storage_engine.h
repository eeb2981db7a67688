// StorageEngine: one open database directory (or one database kept in memory) as a running
// engine. It owns the key-value backend of the ten partitions, the vector index, the
// vector-store segments, the write-ahead log, the caches, the edge and scalar indexes and the
// locks that keep other writers out. The operations live in files named after them
// beside this one (engine_open.cc, engine_flush.cc, engine_read.cc, ...).
//
// Thread-safety: every public operation may run on any thread once the engine is shared. The
// libraries above reach the engine through its operations and the ports at the end of the
// public section, each of which says what it holds; none hands out a lock of the engine's own.
// The locks of the private parts and their order are in insert_lock.h, which binds the engine's
// own files (and tests/cpp/testing's EngineInternals) alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/config.h"
#include "model/label_intern.h"
#include "model/quant_governor.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/adjacency_journal.h"
#include "storage/engine/adjacency_snapshot.h"
#include "storage/engine/cache_layer.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/engine_probes.h"
#include "storage/engine/engine_results.h"
#include "storage/engine/deferred_linker.h"
#include "storage/engine/field_indexes.h"
#include "storage/engine/index_rebuild_report.h"
#include "storage/engine/memory_governor.h"
#include "storage/engine/node_stripes.h"
#include "storage/engine/open_folders.h"
#include "storage/engine/partition_port.h"
#include "storage/engine/pending_index_queue.h"
#include "storage/engine/vstore_segments.h"
#include "storage/engine/wal_replay.h"
#include "storage/secondary/edge_index.h"
#include "storage/secondary/scalar_index.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/segments.h"
#include "storage/wal/sharded_wal.h"

namespace quelm {

namespace testing {
struct EngineInternals;  // tests/cpp/testing/engine_internals.h
}  // namespace testing

class InsertLock;  // insert_lock.h

class StorageEngine {
 public:
  // Opens the database at `path` (`config`, else the environment's); a failed open releases all
  // it opened. Errors: Validation "path" (a ".." component); read-only: NotFound
  // "database_path", "lock_file" or "data_directory"; Io when a directory or the lock file
  // cannot be made; DatabaseBusy past file_lock_timeout_ms, saying whether this process holds
  // the database already (open_folders.h) or another one does; else the failing step's error.
  static Result<std::shared_ptr<StorageEngine>> open_with_config(const std::filesystem::path& path,
                                                                 std::optional<Config> config,
                                                                 EngineOpenOptions options = {});

  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  ~StorageEngine();

  // ---- writes (engine_insert.cc, engine_delete.cc, engine_batch.cc) ----
  //
  // A write happens whole or not at all, also across a restart; when its undo cannot be logged,
  // every later write is refused until reopened. Waiting for the insert lock past
  // insert_lock_timeout_ms (0: not at all) fails with Timeout "acquire insert_lock in {op}".

  // Stores the node under its id, replacing a stored one. Errors: Validation "read_only",
  // refused writes, ResourceLimit (memory pressure), check_node_write's, DimensionMismatch,
  // the lock timeout, then the log's, the store's, the index's or the backend's. Under the log's
  // group commit the log sync is waited for after the insert lock is let go, shared with the
  // writers waiting then; a failed shared sync fails the write (applied, but it may be lost at a
  // crash) and refuses later writes until reopened. Readers may see a write before its sync.
  Status insert(const UnifiedNode& node);
  // insert for several nodes of distinct ids (else Validation on "ids"), as one write: one log
  // transaction (replayed whole or not at all), one backend batch, one sync.
  Status insert_all(std::span<const UnifiedNode> nodes);
  // insert without waiting for the log's sync: the caller holds a lock other writers wait for,
  // and passes the sequence returned to await_log_sync once it lets that lock go, before it
  // acknowledges the write.
  Result<uint64_t> insert_unsynced(const UnifiedNode& node);
  // Waits until the log's sync covers every record up to `sequence`, when the log's sync mode
  // asks it now (ShardedWal::sync_due: a threshold of 1 always, threshold N once N records per
  // shard are unsynced, and then only until fewer than that many of its records are, mode 2
  // never); otherwise returns at once, the write's backend bytes held behind the log. A failure refuses later writes and is an Io error saying the write (`what`) is
  // applied but may be lost at a crash.
  Status await_log_sync(uint64_t sequence, std::string_view what);
  // Removes the node stored under `id` everywhere (an id not stored succeeds); `reason` names
  // the caller in diagnostics. Memory pressure never refuses it; it may run an orphan repair.
  Status del(u128 id, std::string_view reason);
  // del without waiting for the log's sync, as insert_unsynced: the caller passes the sequence
  // returned to await_log_sync once it lets its own lock go, before it acknowledges the delete.
  Result<uint64_t> del_unsynced(u128 id, std::string_view reason);
  // Inserts or replaces many nodes as one write (one log batch, one backend batch); an id twice
  // in the batch ends as two inserts would. An empty list succeeds at once. A batch of 256
  // index adds or more adds its layer-0 nodes on the worker pool, searches running beside them
  // as beside any insert: its graph then depends on the interleaving, where a smaller batch
  // builds the same graph on every run.
  Status batch_insert_with_opts(std::span<const UnifiedNode> nodes, BatchInsertOptions options);
  // batch_insert_with_opts without waiting for the log's sync, as insert_unsynced (0 when
  // nothing was logged). A batch the index leaves out is flushed, and so durable, on return.
  Result<uint64_t> batch_insert_unsynced(std::span<const UnifiedNode> nodes, BatchInsertOptions options);
  // The previous version of each node of `chunk`, in order (the open transaction's buffered
  // writes, else the node cache, else the default partition); a read failure counts as none.
  std::vector<std::optional<ExistingMeta>> probe_existing_for_batch(std::span<const UnifiedNode> chunk) const;
  // probe_existing_for_batch over chunks on the shared worker pool, in input order.
  std::vector<std::optional<ExistingMeta>> probe_existing(std::span<const UnifiedNode> nodes) const;

  // ---- flush, checkpoint and maintenance (engine_flush.cc, engine_quantization.cc,
  //      vector_index_rebuild.cc, engine_compaction.cc, engine_scalar_rebuild.cc) ----
  //
  // Each takes the insert lock itself (the Timeout names the operation), so the caller must not
  // hold it. A read-only engine refuses them with Validation "read_only".

  // Makes everything accepted durable and stores the checkpoint, rotating the log when due;
  // then quantisation maintenance (its failure only logged). The first failure is returned.
  // Writers wait only for its cut (engine_flush.cc).
  Status flush();
  // flush's work, then every log shard emptied: the next open replays nothing. The rotation
  // waits for a hold in which no record was logged since the cut (engine_flush.cc).
  Status compact_wal();
  // The flush of a clean close: the backend's writes made durable (in its tables, or in its
  // synced journal while that stays small), the log emptied, the clean-close mark left when
  // earned (clean_close.h). The first failure stops it, nothing lost. It stops the background
  // linker first, after its step in flight, and never waits for the links left undone: the
  // index file saves the nodes still waiting, and the next open links them.
  Status flush_for_close();
  // Quantises the entries the governor finds cold, restores hot ones. Fails with the lock
  // timeout or an index failure, after the conversions before it.
  Result<QuantizationOutcome> run_quantization_maintenance();
  // Builds a fresh index from segment 0 beside writers, swaps it in and saves it. A failure
  // before the swap leaves the old index serving.
  Result<storage::IndexRebuildReport> rebuild_vector_index();
  // Fills the scalar index anew from the default partition, writers waiting.
  Status rebuild_scalar_index();
  // Whether a write should flush once it has let the insert lock go. Never without a log.
  bool auto_flush_due() const;
  // Flushes, then rewrites segment 0 in the index graph's breadth-first order
  // (layout_compaction.h); the records placed. A late failure refuses writes until reopened.
  Result<uint64_t> compact_layout_bfs();

  // Why writes are refused until the engine is reopened, or nothing.
  std::optional<std::string> write_refusal() const;
  // Orphan repairs run by deletes since the open.
  uint64_t orphan_repairs() const { return orphan_repairs_.load(std::memory_order_relaxed); }
  // The longest hold of the insert lock by the engine's writers since the open, in microseconds.
  uint64_t longest_insert_lock_hold_us() const { return longest_insert_hold_us_.load(std::memory_order_relaxed); }

  // ---- statistics and memory pressure (engine_stats.cc, engine_eviction.cc) ----
  // Never fails; holds the node cache's read lock, and each segment's while it is measured.
  EngineStats stats() const;
  // Run by writers before they change anything, never under the insert lock: evicts under
  // pressure and, in Refuse mode, fails with ResourceLimit "Memory pressure: ..." (engine_stats.cc).
  Status check_pressure(PressureMode mode = PressureMode::Refuse);
  // Evicts the coldest share of the Hot cached nodes as a memory-pressure run does, taking the
  // insert lock per node (a node that fails stays cached). Read-only: Validation "read_only".
  Result<EvictionOutcome> evict_cold_nodes(double fraction, EvictionReason reason) {
    return evict_cold_nodes_inner(fraction, reason, false);
  }

  // ---- archive recovery (engine_archive.cc) ----
  // Re-inserts the nodes archived with a "belonged_to" edge to the summary, unless stored live.
  // Read-only: Validation "read_only"; else the scan's or the first failing insert's error.
  Result<std::vector<UnifiedNode>> recover_archived_nodes(u128 summary_id);

  // ---- node reads (engine_read.cc) ----
  //
  // Reads run concurrently with each other and with writers; a node read beside a write of it
  // is one version whole, and the nodes of one get_many beside a batch of them are all from
  // before the batch or all from after it (node_stripes.h). Every error returned is also logged.

  // The node, nothing when absent or deleted. Errors: the backend's; Serialization for metadata
  // that does not decode; Generic "corrupt storage: segment {} out of range for node {}".
  Result<std::optional<UnifiedNode>> get(u128 id) const;
  // The nodes among `ids` found (cached ones first, each group in argument order). Errors:
  // those of get, and Backend "corrupt backend: key length {} != 16".
  Result<std::vector<UnifiedNode>> get_many(std::span<const u128> ids, NodeReadOptions options = {}) const;

  // ---- graph adjacency (engine_graph_view.cc) ----
  // The records of every node get_many would return now (adjacency_snapshot.h), for a call
  // that reads `nodes_read` nodes; holds no lock a writer waits for. Nothing when not worth it
  // or not consistent: the caller then reads with get_many.
  std::optional<GraphView> graph_view(uint64_t nodes_read) const;

  // Segment `segment` (an index offset's low 6 bits) with its lock taken shared; get's error.
  Result<SegmentReadGuard> vstore_segment_reader(uint32_t segment, u128 id) const;
  // The vector a record header names, read under its segment's shared lock: nothing when it
  // cannot be decoded. Kind 0 with length 0 is None, kind 1 with length 0 an empty Full.
  Result<std::optional<VectorRepresentations>> decode_vector_at(uint64_t index_offset,
                                                                const DiskNodeHeader& header) const;
  // A record of an old version without kind code and vector takes the index's vector of the node.
  static VectorRepresentations rescue_legacy_vector(const IndexPort& index, u128 id, VectorKind kind,
                                                    VectorRepresentations vector);
  // The node of a header, its vector and its metadata, last accessed at `now_ms`.
  static UnifiedNode assemble_node(u128 id, const DiskNodeHeader& header, VectorRepresentations vector,
                                   NodeMetadata metadata, uint64_t now_ms);
  // When a point read last ran (ms since the Unix epoch; 0 before any).
  uint64_t last_access_ms() const { return last_access_ms_.load(std::memory_order_relaxed); }

  // ---- scans (engine_scan.cc) ----
  //
  // The default partition in key order joined with the records, streamed, holding no lock
  // across the scan; pairs that make no node are skipped. A segment beyond the segments fails.
  // A page is of one moment: beside a batch, all of the batch's nodes it holds or none.

  // Up to `limit` nodes after `cursor` (the previous page's last id; empty: from the start);
  // the next cursor is set when the page is full and `limit` is not 0.
  Result<NodePage> scan_nodes_page(std::string_view cursor, uint64_t limit) const;
  // Every node: one page without limit.
  Result<std::vector<UnifiedNode>> scan_nodes() const;

  // ---- deferred links (engine_deferred_links.cc) ----
  // The open registers the many new nodes of a replay, or of an index rebuilt from the records,
  // without links (CPIndex::add_deferred), and so does the load of an index file saved before
  // they were linked: every lookup, delete and search sees them at once (a search scans those
  // still waiting, exactly). A background linker (deferred_linker.h) links them after the open,
  // at most a chunk of kDeferredLinkChunk per hold of the insert lock, in steps of a node per
  // worker between which it lets the lock go as soon as a writer waits for it (and on one
  // worker fewer while writes or searches run beside it): writers, the flush's cut, the rebuilds
  // and the compactions wait at most for a step, and never see a node half linked. A
  // flush saves waiting nodes with their levels' empty lists, which a load registers again;
  // a close's flush stops the linker before it takes the insert lock, and the teardown before
  // anything the linker uses is released.
  //
  // Starts the linker when the index holds waiting nodes (the open; a mapped index's save,
  // which swaps in an index loaded from the file).
  void start_deferred_links();
  // Blocks until the linker has nothing more to link or was stopped (tests and benchmarks).
  void wait_for_deferred_links();
  // Starts what an open with EngineOpenOptions::caller_starts_background left to its caller: the
  // fill of the field indexes from the pairs the open took, then the linker. Once; a call after
  // the first, or after an open that started them itself, does nothing.
  void start_background();

  // ---- warm-up (engine_warm_up.cc) ----
  // The ids the open reads once to warm the caches (the entry point and its top neighbours).
  static std::vector<u128> warm_up_ids(const IndexPort& index);
  // Reads each id once with get, ignoring the results and errors.
  void warm_up(std::span<const u128> ids) const;

  // ---- the engine's parts ----

  const Config& config() const { return config_; }
  bool read_only() const { return read_only_; }
  uint64_t memory_budget() const { return memory_budget_; }  // the configured limit, else detected
  std::shared_ptr<IndexPort> index() const { return index_.load(); }  // a snapshot, alive while held
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The id of an edge label; a new label's entry is durable in the backend first (or fails).
  Result<uint32_t> intern_label(std::string_view label);
  // The label names (names[i] is label id i): every label of a node read before has its name.
  std::vector<std::string> label_names() const {
    std::lock_guard lock(labels_mu_);
    return labels_.names();
  }
  const EngineProbes& probes() const { return probes_; }
  bool holds_lock_file() const { return lock_.file.valid(); }

  // ---- the clean-close mark (clean_close.h) ----
  // Whether this open took a valid clean-close mark and replayed nothing: the derived indexes
  // agree with the records. Always false for a read-only engine, which never looks.
  bool opened_after_clean_close() const { return opened_after_clean_close_; }
  // What the session has done that decides whether its close leaves the mark.
  DerivedIndexLedger& derived_index_ledger() const { return derived_ledger_; }
  // The position the next logged record takes; none without a log (read-only, in memory).
  std::optional<uint64_t> log_end_position() const {
    return wal_ ? std::optional<uint64_t>(wal_->end_position()) : std::nullopt;
  }

  // ---- the ports of the libraries above ----
  // Reads of every partition; writes only to the derived indexes', the version history's and
  // the internal metadata's (partition_port.h).
  StorageBackend& partitions() const { return *partition_port_; }
  // The derived-index writer lock (cache_layer.h), held until released; waits without limit.
  std::unique_lock<std::mutex> lock_derived_index_writer() const {
    return std::unique_lock(cache_.derived_index_writer);
  }
  // The text index's statistics caches the database layer keeps (each under its own lock).
  TextStatsCaches& text_stats_caches() const { return cache_.text_stats; }
  // The counts of stored field values that the planner's selectivity estimates read: hold
  // `mu` shared around every read of `value`. Only the engine's writers and the open's fill
  // change them; while that fill runs, or after it failed, they are partial, which only
  // estimates read.
  const RwGuarded<CardinalityCounts>& field_counts() const { return cache_.cardinality; }
  // Tells the co-access statistics (and so the prefetch) that a search returned these together.
  void note_read_together(std::span<const u128> ids) const { cache_.warmer.record_co_access(ids); }
  // The ids of the nodes whose stored field `name` has a value `admit` accepts, from the
  // scalar index (`admit` must not call back into the engine). Empty for a field never stored.
  // Both wait for the open's fill of the index, and fail with its error when it failed.
  template <typename Admit>
  Result<std::vector<u128>> ids_where_field(std::string_view name, Admit&& admit) const {
    QUELM_TRY(field_fill_.wait());
    return scalar_index_->ids_where(name, std::forward<Admit>(admit));
  }
  // The ids the scalar index lists under (name, value): the nodes written with a value equal to
  // it (FieldValue's equality). Empty when either entry is absent.
  Result<std::vector<u128>> ids_with_field_value(std::string_view name, const FieldValue& value) const {
    QUELM_TRY(field_fill_.wait());
    return scalar_index_->ids(name, value).value_or(std::vector<u128>{});
  }
  // The lengths of the scalar index's list of (name, value) and of every list under `name`
  // (ScalarIndex::listed, listed_under), and its refill mark (ScalarIndex::refill_mark: a
  // reader that must not miss an id trusts its reads only when the mark was even before them
  // and unchanged after). The lengths wait for the open's fill of the lists. The mark does not:
  // it is odd while that fill runs and after it failed, as during a refill and after one that
  // failed: the lists are short.
  size_t field_value_listed(std::string_view name, const FieldValue& value) const {
    (void)field_fill_.wait();
    return scalar_index_->listed(name, value);
  }
  size_t field_listed(std::string_view name) const {
    (void)field_fill_.wait();
    return scalar_index_->listed_under(name);
  }
  uint64_t field_lists_refill_mark() const {
    const std::optional<Status> filled = field_fill_.outcome();
    if (!filled || !*filled) return 1;
    return scalar_index_->refill_mark();
  }
  // Segment 0 with its lock taken shared, for a search that scores the index's entries from
  // their stored vectors. Fails when the store has no segment 0.
  Result<SegmentReadGuard> vstore0_for_search() const { return segments_->vstore0_shared(); }
  // The writer counts of the node stripes (NodeStripes), for a search that later asks whether a
  // node may have been written since it began: node_unwritten_since holds only when no writer
  // of the node's stripe held it when the marks were taken or has taken it since, so that the
  // node's index entry and its record, as any read between the two calls saw them, are of the
  // one write they held at the marks. Lock-free.
  NodeStripes::Snapshot node_write_marks() const { return node_stripes_.snapshot(); }
  bool node_unwritten_since(const NodeStripes::Snapshot& marks, u128 id) const {
    return node_stripes_.unchanged_since(marks, id);
  }
  // The node stripes' count of writes of several nodes (NodeStripes::batch_mark), lock-free:
  // no_node_batch_since holds when no batch held its stripes since the mark was taken, nor then.
  uint64_t node_batch_mark() const { return node_stripes_.batch_mark(); }
  bool no_node_batch_since(uint64_t mark) const { return node_stripes_.no_batch_since(mark); }
  // Every node stripe held shared for as long as the hold lives: the writers of the node road
  // wait at their first index change, so that the reads made meanwhile, in however many calls,
  // are of one moment (and node_unwritten_since holds for marks taken under it). For a reader
  // of many nodes in several calls that found writers of them beside it time after time (a
  // search's rounds and legs). The holder must not write, nor read with get, on its thread.
  NodeStripes::ReadHold hold_off_node_writers() const { return node_stripes_.read_many(std::nullopt); }

 private:
  friend struct testing::EngineInternals;  // the test-only reach into the parts below

  StorageBackend& backend() const { return *backend_; }
  VstoreSegments& segments() const { return *segments_; }
  CacheLayer& cache() const {
    (void)field_fill_.wait();  // whole once the open's fill has ended
    return cache_;
  }
  ScalarIndex& scalar_index() const {
    (void)field_fill_.wait();
    return *scalar_index_;
  }
  std::timed_mutex& insert_lock() const { return insert_lock_; }
  ShardedWal* wal() const { return wal_.get(); }  // absent when read-only or kept in memory
  TxnManager& txn() const { return txn_; }
  PendingIndexQueue& pending_index_ops() const { return pending_index_ops_; }
  MemoryGovernor& memory_governor() const { return *memory_governor_; }
  QuantizationGovernor& quantization_governor() const { return *quantization_governor_; }
  EdgeIndex& edge_index() const { return *edge_index_; }
  const SegmentRegistry& segment_registry() const { return segment_registry_; }
  // Replaces the index whole; readers of the old one finish with it.
  void swap_index(std::shared_ptr<IndexPort> fresh) { index_.store(std::move(fresh)); }

  struct OpenParts;  // engine_open.cc
  explicit StorageEngine(OpenParts&& parts);
  class WriteUndo;  // write_undo.h

  // The open's replay of the log beyond the checkpoint, before the log's writer opens, in two
  // halves so that the open can run every check before its first write: plan_recovery checks
  // the log (and the store against it) and reads what the replay will apply, changing no file;
  // apply_recovery prepares the log (the writes of a crash's repair) and applies the plan.
  // recover_state runs both (a read-only open only the first).
  // `closed_cleanly`: a valid clean-close mark vouches that nothing was written since a close
  // that left the log empty, so the log holds nothing the store needs.
  static Result<RecoveryPlan> plan_recovery(const StorageBackend& backend, const std::filesystem::path& data_dir,
                                            const Config& config, bool read_only, bool closed_cleanly,
                                            const std::shared_ptr<FileOps>& file_ops);
  static Result<ReplayOutcome> apply_recovery(RecoveryPlan& plan, StorageBackend& backend, IndexPort& index,
                                              VstoreSegments& segments, const std::filesystem::path& data_dir,
                                              const Config& config, const std::shared_ptr<FileOps>& file_ops);
  static Result<ReplayOutcome> recover_state(StorageBackend& backend, IndexPort& index,
                                             VstoreSegments& segments, const std::filesystem::path& data_dir,
                                             const Config& config, bool read_only, bool closed_cleanly,
                                             const std::shared_ptr<FileOps>& file_ops);
  // The open's verdict on segments whose stored cursor lies past the end of their file
  // (File::cut_tail), among the checks before the first write: a crash tail that the replay
  // repairs, recorded in `plan`, or damage that refuses the open (a Wal error naming the segment).
  // `index` as loaded, before an empty one is rebuilt; `segments` as opened to be checked.
  static Status judge_cut_tails(RecoveryPlan& plan, const IndexPort& index, VstoreSegments& segments);
  // apply_recovery's first write: the tail the plan accepted, set aside in the segments opened to
  // write (File::accept_cut_tail).
  static Status settle_cut_tails(const RecoveryPlan& plan, VstoreSegments& segments);
  // Re-applies one logged node write; whether its vector's length matched the index's.
  static Result<bool> replay_write_node(VstoreSegments& segments, IndexPort& index, StorageBackend& backend,
                                        u128 id, const UnifiedNode& node);
  // Writes the index file (engine_compaction.cc). Needs the insert lock.
  Status save_vector_index();
  // evict_cold_nodes, for a caller that says whether it holds the insert lock.
  Result<EvictionOutcome> evict_cold_nodes_inner(double fraction, EvictionReason reason, bool insert_lock_held);

  // ---- write admission (engine_write_admission.cc) ----
  Status check_writable() const;  // read-only or refused: the error
  Result<InsertLock> lock_insert(std::string_view operation);  // else Timeout naming `operation`
  void refuse_writes(std::string why);  // every later write fails, naming `why`
  // DimensionMismatch for a dense vector of another length. Needs the insert lock.
  Status check_dimension(const IndexPort& index, std::span<const UnifiedNode* const> nodes);
  struct DerivedChange {
    u128 id = 0;
    const std::optional<ExistingMeta>* previous = nullptr;
    const UnifiedNode* node = nullptr;
  };
  // After a successful write: the counts, edge and scalar indexes follow. Needs the insert lock.
  void apply_derived(std::span<const DerivedChange> changes);
  // The node cache follows a successful write. Needs the insert lock.
  void cache_written(std::span<const UnifiedNode> nodes);
  // Appends `records` as one transaction of the log; `first_position`, when given, gets the
  // position of records[0] (the others follow it). Needs the insert lock.
  Status log_atomically(std::span<const WalRecord> records, uint64_t* first_position = nullptr);
  // ---- eviction (engine_eviction.cc) ----
  struct EvictedPages {  // a stored vector whose pages an eviction releases: [begin, end)
    uint32_t segment = 0;
    uint64_t begin = 0, end = 0;
  };
  std::vector<u128> eviction_order(double fraction, uint64_t& scanned) const;
  void evict_chunk(std::span<const u128> ids, bool insert_lock_held, EvictionOutcome& outcome, uint64_t& freed);
  Result<uint64_t> index_from_mapping(IndexPort& index, u128 id, const FilterBitset& bitset, uint64_t offset,
                                      bool keep_vector, std::optional<EvictedPages>& pages);
  void release_evicted_pages(std::vector<EvictedPages> pages, u128 any_id) const;
  // ---- orphan repair (engine_orphan_repair.cc), labels (engine_labels.cc) ----
  bool note_index_removal(const IndexPort& index);  // whether a repair is due
  void repair_orphans_if_due();                     // not under the insert lock
  // The stored label table, read at open before its first write (a damaged table is refused
  // before any file changes).
  static Result<LabelIntern> read_labels(const StorageBackend& backend);
  // At open, once the replay is done: in every sync mode that defers the log's syncs (1,
  // whatever the threshold, and 2), the backend's writes wait behind the log's syncs
  // (StorageBackend::hold_writes_behind); in mode 0 each append is synced before the backend
  // takes the write.
  Status hold_backend_behind_log();
  // At a writable open that rebuilt the index from records, once the engine stands: the index
  // saved by a flush, so that no later crash's open rebuilds it again (engine_open.cc).
  Status save_rebuilt_index();
  // ---- flush (engine_flush.cc) ----
  // What a flush's checkpoint names: the log's end position at the cut (every record before it
  // is covered) and, for an index kept in memory and small enough to copy, the index file's
  // bytes as they stood then.
  // The flush stamp it writes into the segments, the index file and the checkpoint
  // (folder_stamps.h): one past the stored one when something changed since that was stored,
  // else the stored one (and then no checkpoint is stored unless the log moved).
  struct FlushCut {
    uint64_t position = 0;
    uint64_t stamp = 0;
    std::optional<Bytes> index_bytes;  // none: the save reads the live index, under the hold
  };
  Result<FlushCut> take_flush_cut(bool copy_index);  // needs the insert lock
  // Syncs `segment` (held by the caller, so that nothing is appended meanwhile) with its synced
  // cursor, once the log is durable through every write whose records lie below its cursor: a
  // synced cursor vouches for the writes below it, and a power cut must not leave one over a
  // record whose write the log lost (the rebuild of a lost index file would take that record
  // for the node). Every append follows its write's log records, so the records appended so
  // far cover them.
  Status sync_segment(File& segment);
  // Every record appended to the log so far durable: nothing to do when the log syncs each
  // append, or when a group sync covered them already.
  Status make_appended_durable();
  Status persist_flush_cut(const FlushCut& cut);     // needs checkpoint_mu_ (and, without a copy, the insert lock)
  // Both need checkpoint_mu_; flush_locked also the insert lock, which flush_beside_writers
  // takes itself, for the cut and for the rotation.
  Status flush_locked(std::optional<ShardedWal::RotateWhen> rotate);
  Status flush_beside_writers(ShardedWal::RotateWhen rotate, std::string_view operation);
  void after_flush();                                                 // not under the insert lock
  Status flush_for_close_locked();                                    // takes the insert lock
  Status store_checkpoint(std::string_view value, std::optional<uint64_t> position = std::nullopt);
  // Whether anything was written since the stored flush stamp (the log, the backend, a
  // segment's records): a flush then raises the stamp. Needs checkpoint_mu_ and the insert lock.
  bool changed_since_stamp(uint64_t position) const;
  // Records in the backend the log's durable position as its reach (folder_stamps.h), once per
  // raise: after a group sync, by whoever finds it moved.
  void note_log_reach();
  // Replaces the log's files when the stored checkpoint covers every record in them (with
  // `when` Due, only once a shard is due). Needs checkpoint_mu_ and the insert lock.
  Status rotate_after_stored_checkpoint(ShardedWal::RotateWhen when);
  // Why the close may not leave a mark; nothing when it may. Needs the insert lock.
  std::optional<std::string> why_no_clean_close_mark() const;
  // Puts the mark (naming `journal` when given), numbered by its own write
  // (StorageBackend::put_numbered); whether it did. Needs the insert lock.
  Result<bool> leave_clean_close_mark(const std::optional<KeptJournal>& journal);
  void flush_after_write(bool forced);    // not under the insert lock
  // ---- quantisation (engine_quantization.cc): not under the insert lock ----
  Result<QuantizationOutcome> quantization_pass();
  // A candidate as its conversion read it, without the insert lock: the offset the index gave,
  // the node the store gave after it, and the form made of that node's vector.
  struct QuantCandidateRead {
    u128 id = 0;
    uint64_t offset = 0;
    UnifiedNode node;
    VectorRepresentations form;
  };
  // read_quant_candidate, then install_quant_candidate: whether the entry was converted.
  Result<bool> convert_candidate(u128 id, QuantConversion conversion);
  // Nothing when the node is gone or its vector has no such form.
  std::optional<QuantCandidateRead> read_quant_candidate(u128 id, QuantConversion conversion);
  // Installs the form under the insert lock, only while the index still points at the record
  // read and that record still holds the vector read; whether it did.
  Result<bool> install_quant_candidate(QuantCandidateRead read);
  // ---- the write road's bodies (engine_insert.cc, engine_batch.cc): no flush after ----
  Status insert_unflushed(const UnifiedNode& node, bool* stored_live = nullptr);
  // Returns the log sequence of the write (0 when nothing was logged) for await_log_sync.
  Result<uint64_t> insert_all_logged(std::span<const UnifiedNode> nodes, bool* stored_live);
  Result<uint64_t> batch_insert_unflushed(std::span<const UnifiedNode> nodes, const BatchInsertOptions& options);
  // Segment 0 grown and its disk blocks held for the records of the logged inserts, before
  // they are logged: a full disk refuses the write with nothing of it anywhere. Needs the
  // insert lock (held until the appends, so that the room is theirs).
  Status make_room_in_vstore(std::span<const WalRecord> inserts);
  // ---- vector-index rebuild (vector_index_rebuild.cc) ----
  Result<storage::IndexRebuildReport> rebuild_vector_index_locked();  // needs the insert lock
  Result<storage::IndexRebuildReport> finish_rebuild(storage::IndexRebuildReport report);
  // ---- reads (engine_read.cc) ----
  Result<std::optional<UnifiedNode>> get_unlogged(u128 id) const;
  Result<std::vector<UnifiedNode>> get_many_unlogged(std::span<const u128> ids, NodeReadOptions options) const;
  Result<std::optional<UnifiedNode>> read_stored(u128 id, uint64_t now_ms) const;
  Result<std::vector<UnifiedNode>> read_many(std::span<const u128> ids, NodeReadOptions options, uint64_t now,
                                             bool count_hits) const;
  Result<std::optional<UnifiedNode>> read_from_store(const IndexPort& index, u128 id, NodeMetadata metadata,
                                                     uint64_t now_ms, bool with_vector = true) const;
  void prefetch_companions(u128 id) const;
  Result<bool> record_makes_node(const IndexPort& index, u128 id) const;
  // ---- scans (engine_scan.cc) ----
  Result<NodePage> scan_page(std::string_view cursor, uint64_t limit, std::vector<u128>* seen) const;
  // ---- graph adjacency (engine_graph_view.cc) ----
  struct AdjacencyState {
    bool built = false;
    std::shared_ptr<const AdjacencySnapshot> graph;  // null when the build failed
    uint64_t holds = 0;                              // the insert lock's hold count at the build
    std::weak_ptr<IndexPort> index;                  // the index at the build
    uint64_t held = 0;  // the nodes of the last snapshot built, kept when a later build fails
  };
  std::shared_ptr<const AdjacencySnapshot> adjacency_at(uint64_t holds, uint64_t nodes_read) const;
  Result<std::shared_ptr<const AdjacencySnapshot>> build_adjacency(const IndexPort& index) const;
  Result<std::shared_ptr<const AdjacencySnapshot>> refresh_adjacency(const IndexPort& index,
                                                                     const AdjacencySnapshot& stale,
                                                                     std::span<const u128> written) const;
  Result<std::optional<std::vector<Edge>>> held_records(const IndexPort& index, u128 id, std::string_view value) const;
  bool note_cached_nodes(GraphView& view) const;
  // One step of the background linker: a chunk linked under the insert lock, let go early for a
  // writer that waits for it; false when nothing waits any more (or `stop` was set while it
  // waited for the lock).
  bool link_deferred_chunk(const std::atomic<bool>& stop);
  FileOps& file_ops() const { return *file_ops_; }  // the file layer the engine was opened with

  // Declared from the last to be released (the folder's claim, then the locks, after every file
  // they protect) to the first (the backend; then the index, the queues and caches, the
  // segments, the log writer).
  FolderClaim folder_claim_;                 // holds nothing for a database kept in memory
  const EngineProbes probes_;                // holds no resource
  const std::shared_ptr<FileOps> file_ops_;  // never null
  std::mutex checkpoint_mu_;  // one writer of the index file from its cut to its checkpoint (insert_lock.h)
  mutable std::timed_mutex insert_lock_;
  std::atomic<uint64_t> longest_insert_hold_us_{0};  // see longest_insert_lock_hold_us
  std::atomic<uint64_t> insert_lock_holds_{0};       // odd while InsertLock holds insert_lock_
  std::atomic<uint32_t> insert_waiters_{0};          // writers blocked in lock_insert (the linker gives way)
  const bool read_only_;
  const uint64_t memory_budget_;             // the configured limit, else the detected memory
  mutable std::mutex labels_mu_;
  LabelIntern labels_;                       // guarded by labels_mu_
  DatabaseLock lock_;                        // none for a database kept in memory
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
  mutable NodeStripes node_stripes_;
  std::atomic<std::shared_ptr<IndexPort>> index_;
  const Config config_;
  std::shared_ptr<StorageBackend> backend_;
  std::unique_ptr<PartitionPort> partition_port_;    // over backend_, released just before it
  mutable std::atomic<uint64_t> last_access_ms_{0};  // set by point reads
  std::optional<u128> dim_witness_;          // a dense node of the index; guarded by insert_lock_
  uint64_t last_log_txn_ = 0;                // the last batch transaction logged; guarded by insert_lock_
  // Layout compactions begun since the open: segment 0's offsets are renumbered by each, and
  // never reused between two. Guarded by insert_lock_.
  uint64_t layout_compactions_ = 0;
  const bool opened_after_clean_close_;
  mutable DerivedIndexLedger derived_ledger_;
  std::atomic<bool> write_refused_{false};
  mutable std::mutex refusal_mu_;
  std::string refusal_;                      // guarded by refusal_mu_
  std::atomic<uint64_t> checkpoint_position_{0};  // the checkpoint stored last: a position of the log
  std::atomic<uint64_t> flush_stamp_{0};  // stored with the last checkpoint (folder_stamps.h)
  // Whether the stamp stored is current (from the open's end, until a layout compaction), and
  // the backend's written sequence (StorageBackend::written_sequence) when it last was made so
  // (none for a backend that does not number its writes). Guarded by checkpoint_mu_.
  bool stamped_since_open_ = false;
  std::optional<uint64_t> sequence_at_stamp_;
  std::atomic<uint64_t> log_reach_{0};  // the reach recorded last (folder_stamps.h)
  const std::optional<uint64_t> repair_after_removals_;
  std::atomic<uint64_t> removals_since_repair_{0};
  std::atomic<uint64_t> orphan_repairs_{0};
  std::mutex repair_mu_;
  mutable std::mutex adjacency_build_mu_;  // one build at a time; taken before adjacency_mu_
  mutable std::mutex adjacency_mu_;
  mutable AdjacencyState adjacency_;  // guarded by adjacency_mu_
  mutable AdjacencyJournal adjacency_journal_;  // the nodes written, by hold of the insert lock
  // The open's fill of cache_.cardinality and scalar_index_ (field_indexes.h), waited for by
  // the readers of the whole lists; writers go on beside it, under the counts' lock. Declared
  // last: its thread ends before anything it fills or reads is released.
  FieldIndexFill field_fill_;
  // The pairs the open took for the field indexes' fill, until start_background starts it.
  std::unique_ptr<KeyValueIterator> pending_field_pairs_;
  bool background_pending_ = false;
  // The background linker (start_deferred_links). Declared last: its thread ends first.
  std::atomic<int64_t> deferred_links_start_ms_{0};  // steady-clock ms at the linker's start
  uint64_t linker_activity_ = 0;  // writers' holds and waiting scans at its last step; the linker's own
  DeferredLinker deferred_linker_;
};

}  // namespace quelm

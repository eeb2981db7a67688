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
// The libraries above reach the engine through its operations and the ports at the end of the
// public section (partitions, the derived-index writer lock, the text statistics caches, the
// field counts, ...), each of which says what it holds; the parts below and their locks are
// kept to the engine's own files (and tests/cpp/testing's EngineInternals), so the rules that
// follow bind those files alone. What guards what:
//  - insert_lock_ serialises the writers of the node road (insert, delete, batch insert,
//    flush, compactions, rebuilds, quantisation, eviction); it is not re-entrant and is taken
//    with config().insert_lock_timeout_ms. The writes flush or rebuild, when they do, only
//    after letting it go. Under it a writer takes, one at a time and never
//    nested, a segment's lock, the pending queue's mutex, the node cache's lock and the
//    counts' lock (never the insert lock inside any of them). dim_witness_ is guarded by it.
//  - refusal_mu_ guards refusal_ (write_refused_ is its lock-free flag); repair_mu_ lets one
//    orphan repair run at a time (never taken under insert_lock_).
//  - each segment's reader-writer lock guards that segment's File (VstoreSegments);
//  - node_stripes_ keeps a node's metadata and its indexed record one version's for readers
//    (node_stripes.h): a writer of the node road holds its nodes' stripes from its first index
//    change to its last metadata change, inside the insert lock; a read holds its node's
//    stripe around its metadata and record reads. A stripe is taken before any segment's lock;
//  - pending_index_ops_, txn_, each member of cache_, labels_mu_ (for labels_): their own;
//    cache_.derived_index_writer serialises the writers of the derived indexes of the
//    database layer, which take it through lock_derived_index_writer; the engine's own
//    operations never take it, so no engine lock is ever held under it by the engine, and it
//    is never taken under insert_lock_ (see cache_layer.h);
//  - index_ needs no engine lock: readers take a snapshot (index()), rebuilds swap in a new
//    index whole; the old one lives until its last reader drops it;
//  - adjacency_mu_ guards adjacency_ (the graph calls' snapshot); adjacency_build_mu_ lets one
//    build of it run at a time, is taken before adjacency_mu_ and never under the insert lock,
//    which a build never takes (engine_graph_view.cc); adjacency_journal_ has its own lock,
//    taken last (writers note their nodes in it under the insert lock);
//  - memory_governor_: single words without a lock, and an atomic busy flag;
//  - everything else is fixed at open.
// check_pressure must not be called with insert_lock_ held (its eviction takes it).
#pragma once

#include <atomic>
#include <chrono>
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
#include "storage/backend/backend_registry.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/adjacency_journal.h"
#include "storage/engine/adjacency_snapshot.h"
#include "storage/engine/cache_layer.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/engine_probes.h"
#include "storage/engine/engine_results.h"
#include "storage/engine/index_rebuild_report.h"
#include "storage/engine/memory_governor.h"
#include "storage/engine/node_stripes.h"
#include "storage/engine/partition_port.h"
#include "storage/engine/pending_index_queue.h"
#include "storage/engine/vstore_segments.h"
#include "storage/secondary/edge_index.h"
#include "storage/secondary/scalar_index.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/segments.h"
#include "storage/wal/sharded_wal.h"

namespace quelm {

namespace testing {
struct EngineInternals;  // tests/cpp/testing/engine_internals.h
}  // namespace testing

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

  // Empties the scalar index and fills it from the default partition: every 16-byte key whose
  // value decodes, each field of it in name order, under the insert lock (writers wait, so
  // none is lost; the caller must not hold it). Fails with the lock timeout ("acquire
  // insert_lock in rebuild_scalar_index") or when the scan fails.
  Status rebuild_scalar_index();

  // ---- the node write road (engine_insert.cc, engine_delete.cc, engine_batch.cc) ----
  //
  // A write happens whole or not at all, also across a restart. Everything that could refuse
  // it is checked before it is logged (read-only, pressure, check_node_write, the index's
  // dimension); the in-memory counts, edge and scalar indexes and the node cache change only
  // once it is sure. A failure after the log append undoes what was done (the new vector-store
  // records marked dead, the index entries put back) and logs a compensating record (the
  // previous version, or a delete) so that the replay at the next open does not bring the
  // failed write back. When that record cannot be logged either, the engine refuses every
  // write until it is reopened, and the error says the write may come back.
  //
  // Waiting for the insert lock past insert_lock_timeout_ms fails with Timeout naming the
  // operation ("acquire insert_lock in insert (WAL + queue)", "... in delete (WAL + apply)",
  // "... in batch_insert"); a timeout of 0 fails at once when the lock is held.

  // Stores the node under its id, replacing a stored one. Failures: read-only (Validation
  // "read_only"), refused writes, memory pressure (ResourceLimit), the node's own limits
  // (check_node_write), a dense vector of another length than the index's
  // (DimensionMismatch), the lock timeout, then the log's, the store's, the index's or the
  // backend's error.
  //
  // Durability: under the log's group commit (sync mode 1, the default threshold) the write
  // is applied under the insert lock and the log synced after it is let go, one sync shared
  // with every writer waiting at that moment; the call returns only once that sync covers
  // its records. A failed shared sync fails every write it had to cover: each is applied in
  // memory but may be lost at a crash, so the engine then refuses writes until it is reopened
  // and the error says so. Readers may see a write before its sync completes.
  Status insert(const UnifiedNode& node);
  // insert for several nodes of distinct ids (a Validation error on "ids" otherwise), written
  // as one: one log transaction (replayed whole or not at all), one backend batch and one
  // sync, each node through insert's road (its index entry updated in place).
  Status insert_all(std::span<const UnifiedNode> nodes);
  // insert without the wait for the log's sync, for a caller that holds a lock other writers
  // wait for: it returns the sequence that the caller passes to await_log_sync once that lock
  // is let go, before it acknowledges the write, so that writers waiting at once share a sync.
  Result<uint64_t> insert_unsynced(const UnifiedNode& node);
  // Waits until the log's sync covers every record up to `sequence` (ShardedWal::sync_through).
  // A failure refuses writes from then on and is returned as an Io error saying that the write
  // (`what` names it) is applied but may be lost at a crash.
  Status await_log_sync(uint64_t sequence, std::string_view what);

  // Removes the node stored under `id` everywhere; an id that is not stored succeeds (and is
  // logged). `reason` only names the caller in the diagnostics. Memory pressure never refuses
  // a delete (it evicts and goes on). Every removal from the index counts towards the next
  // orphan repair: the delete that brings the removals since the last one to
  // max(1000, nodes / 10) (or the open's repair_after_removals) runs repair_orphan_links after releasing the insert lock, one run
  // at a time.
  Status del(u128 id, std::string_view reason);

  // Inserts or replaces many nodes as one write: one log batch, one backend batch, the index
  // adds in level order (levels from bulk_levels_seeded(42, n), highest first, stable). An
  // id twice in one batch ends as two inserts would: the last one wins. An empty list
  // succeeds at once.
  Status batch_insert_with_opts(std::span<const UnifiedNode> nodes, BatchInsertOptions options);

  // The previous version of each node of `chunk`, in order: from the single open
  // transaction's buffered writes, else the node cache (a deleted copy means none), else the
  // default partition. Read failures count as no previous version.
  std::vector<std::optional<ExistingMeta>> probe_existing_for_batch(std::span<const UnifiedNode> chunk) const;
  // probe_existing_for_batch over chunks of kBatchProbeChunk nodes on the shared worker pool,
  // joined in input order.
  std::vector<std::optional<ExistingMeta>> probe_existing(std::span<const UnifiedNode> nodes) const;

  // ---- flush, checkpoint and maintenance (engine_flush.cc, engine_quantization.cc,
  //      vector_index_rebuild.cc) ----
  //
  // Each takes the insert lock itself (the name of the wait is in its error: "acquire
  // insert_lock in flush (ERR-010 checkpoint)", "... in compact_wal", "... in
  // rebuild_vector_index", "... in quantization maintenance"), so a caller must not hold it.
  // Read-only engines refuse them with Validation "read_only".

  // Makes everything accepted durable and records the checkpoint: pending index work applied,
  // the backend flushed, every writable mapped segment synced, the index saved, then the sum
  // of the shards' record counts stored under "checkpoint_seq" (internal_metadata, LEB128;
  // nothing when 0) and the backend flushed again. When a shard is due for rotation, every
  // shard is then replaced by a fresh file and the checkpoint set to 0. Then, with the insert
  // lock let go, quantisation maintenance (its failure only logged) and the seven process
  // gauges. The first failure up to the checkpoint is returned; what was done before it stays.
  Status flush();

  // Empties the log: under one hold of the insert lock, the flush's work and then every shard
  // replaced by a file holding only its header, with the checkpoint stored as eight zero
  // bytes. The next open replays nothing. An engine without a log flushes and stores the same
  // checkpoint.
  Status compact_wal();

  // The flush of a clean close (insert lock: "... in flush_for_close"): flush's work without a
  // rotation, then the backend's writes into its tables and its journal let go
  // (flush_to_tables), and only then, when the log holds records, every shard replaced by a
  // fresh file (the checkpoint stored as eight zero bytes) and the tables flushed once more for
  // that checkpoint. The next open then reads no log record and replays no journal, and a log
  // or journal cut after the close loses nothing. The first failure is returned and stops it
  // there: before the rotation the log still holds every record, and the stored checkpoint
  // says which of them the backend holds. Last, when the backend numbers its writes and the
  // ledger vouches for the session, the clean-close mark is written (before that final flush of
  // the tables, which then always runs).
  Status flush_for_close();

  // Moves index entries between 32-bit floats and 8-bit codes by the governor's history:
  // entries not read for more than its cold threshold of runs are quantised, quantised ones
  // read at least its hot threshold of times are restored. Advances the governor's tick first
  // (also when it is disabled). A candidate written since it was looked at is left alone.
  // Fails only with the lock timeout or an index failure, after the conversions before it.
  Result<QuantizationOutcome> run_quantization_maintenance();

  // Builds a fresh index from segment 0 (after a flush), saves it and swaps it in; raises
  // LAST_ANN_REBUILD_MS and LAST_ANN_REBUILD_SCANNED_NODES to the run's figures. On any
  // failure before the swap the old index keeps serving. The adds run without the insert lock:
  // one hold reads the store; the fresh index then takes the entries written, moved or removed
  // meanwhile (from their records) in rounds without the lock, and the last few under one hold
  // that swaps it in; a flush (its own hold) then saves it, and its failure is returned with
  // the fresh index serving and the file as the last flush left it.
  Result<storage::IndexRebuildReport> rebuild_vector_index();

  // Whether a write should flush once it has let go of the insert lock: the records logged
  // since the last checkpoint reach max(kAutoFlushRecords, indexed nodes), or a shard is due
  // for rotation. Never for an engine without a log.
  bool auto_flush_due() const;

  // Flushes, then rewrites segment 0 in breadth-first order of the index graph from its entry
  // point (layout_compaction.h), points the index at the new positions and saves the index file.
  // Returns the number of records placed. An index without an entry point leaves the store
  // alone and returns 0. A failure after the new file has replaced the old one refuses every
  // write until the engine is reopened (whose open rebuilds the index from the new file).
  Result<uint64_t> compact_layout_bfs();

  // Why writes are refused until the engine is reopened, or nothing.
  std::optional<std::string> write_refusal() const;
  // Orphan repairs run by deletes since the open.
  uint64_t orphan_repairs() const { return orphan_repairs_.load(std::memory_order_relaxed); }
  // The longest time the engine's own writers held the insert lock since the open, in
  // microseconds: tells a real stall from a slow machine (or sanitizer) when a lock times out.
  uint64_t longest_insert_lock_hold_us() const { return longest_insert_hold_us_.load(std::memory_order_relaxed); }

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

  // Evicts the coldest share of the Hot nodes as a memory-pressure run does, taking the insert
  // lock for each node (evict_cold_nodes_inner, below, says what a run does). Read-only engine:
  // Validation "read_only".
  Result<EvictionOutcome> evict_cold_nodes(double fraction, EvictionReason reason) {
    return evict_cold_nodes_inner(fraction, reason, false);
  }

  // ---- archive recovery (engine_archive.cc) ----

  // Re-inserts every node archived in tombstone_storage with a "belonged_to" edge to the
  // summary, in scan order: live and restored (bits 0 and 7 set, the deleted bit 3 cleared),
  // tier Hot, through insert. Skipped silently: values over 128 MiB, values that do not
  // decode, other summaries' nodes, and nodes whose id is stored live (so a second call
  // re-inserts nothing and never overwrites a later write, also one landing during the call:
  // the id is looked up again under the insert lock). The archive is left as it is.
  // Read-only: Validation "read_only". The scan's error or the first failing insert is
  // returned; the inserts before it stay.
  Result<std::vector<UnifiedNode>> recover_archived_nodes(u128 summary_id);

  // ---- node reads (engine_read.cc) ----
  //
  // A node is read from three places: the node cache (whole Hot nodes), else its metadata in
  // the default partition joined with its record in the vector store, which the index's offset
  // locates (record_locator.h checks that the record found is the node's own, so a layout
  // compaction running meanwhile never yields another node's data). Reads run concurrently with
  // each other and with writers, and a node read beside a write of it is one version whole,
  // never one version's metadata with another's record (node_stripes.h). Lock order: the node
  // cache's lock is released before the backend is called; the node's stripe is taken before a
  // segment's lock, which is held only while one record's header and vector are read; the
  // prefetch of get takes the node cache's lock before the co-access statistics'.
  // Every error returned is also logged as an error event with the field "error".

  // The node, nothing when it is absent or deleted. A cached node ends the read (its hits
  // grow by 1 when the cache's write lock is free); otherwise the store is read and, after a
  // node was found there, its frequent companions (CacheWarmer) are read into the node cache.
  // Errors: the backend's; Serialization for metadata that does not decode; Generic "corrupt
  // storage: segment {} out of range for node {}".
  Result<std::optional<UnifiedNode>> get(u128 id) const;
  // The nodes among `ids`: cached nodes first, in argument order, then those read from the
  // store, in argument order; an id given twice yields its node twice; ids that are absent,
  // deleted or do not decode are left out. Two or more nodes found are reported together to
  // the co-access statistics unless `options` says otherwise. Errors: the backend's; Backend
  // "corrupt backend: key length {} != 16"; the segment error of get.
  Result<std::vector<UnifiedNode>> get_many(std::span<const u128> ids, NodeReadOptions options = {}) const;

  // ---- graph adjacency (engine_graph_view.cc) ----
  //
  // The records of every node get_many would return now, for the graph calls that read much of
  // the graph: a snapshot the engine keeps (adjacency_snapshot.h), with the node cache's state
  // at this call. The snapshot is current until a writer of the node road holds the insert lock
  // or the index is swapped. After inserts, deletes and batches alone, a stale one is brought
  // forward by reading again the nodes they wrote, while those are few (at most
  // kGraphViewBuildReads, or `nodes_read`). Otherwise it is built again from one scan of the
  // default partition, and so is it after any other write (a flush, a compaction, a rebuild),
  // holding no lock a writer waits for, but only for a call that has read (or is about to read)
  // `nodes_read` nodes one by one, at least an eighth of the nodes the last snapshot held (at
  // least kGraphViewBuildReads): a small walk after a write reads its few nodes rather than
  // pay for a scan of them all. Readers share one snapshot; reads through a view update no
  // access statistics. Nothing when the snapshot is stale and not worth building, or when no
  // consistent view can be had: a writer holds the insert lock or took it during the build or
  // the view (twice over), the build met an error (a read of that node would report it), or the
  // node cache holds a live node the store does not give. The caller then reads with get_many.
  std::optional<GraphView> graph_view(uint64_t nodes_read) const;

  // Segment `segment` (an index offset's low 6 bits) with its lock taken shared; the segment
  // error of get beyond the segments.
  Result<SegmentReadGuard> vstore_segment_reader(uint32_t segment, u128 id) const;
  // The vector a record header names, read from the segment the index offset names (under its
  // shared lock): nothing when it cannot be decoded (bytes past the segment, an Sq8 scale that is
  // not finite). Kind 0 with length 0 is None, kind 1 with length 0 an empty Full.
  Result<std::optional<VectorRepresentations>> decode_vector_at(uint64_t index_offset,
                                                                const DiskNodeHeader& header) const;
  // A record written without a kind code and without a vector takes the index's Binary, Turbo
  // or Sq8 vector of the node; anything else is returned unchanged.
  static VectorRepresentations rescue_legacy_vector(const IndexPort& index, u128 id, VectorKind kind,
                                                    VectorRepresentations vector);
  // The node of a header, its vector and its metadata, last accessed at `now_ms`: one bitset
  // word when the second is 0, the header's scores and flags (kind bits included), Hot when the
  // hot byte is 1.
  static UnifiedNode assemble_node(u128 id, const DiskNodeHeader& header, VectorRepresentations vector,
                                   NodeMetadata metadata, uint64_t now_ms);

  // When a point read last ran (ms since the Unix epoch; 0 before any).
  uint64_t last_access_ms() const { return last_access_ms_.load(std::memory_order_relaxed); }

  // ---- scans (engine_scan.cc) ----
  //
  // Whole-database passes over the default partition in key order (the ids' little-endian
  // bytes), joined with the records as get does, without the node cache, access counts or
  // prefetch. A scan streams the partition through the backend's iterator (from the cursor
  // on, never the whole partition), holds no lock of its own across it, and one node's stripe
  // and one segment's shared lock per record (a value a writer of its node changed meanwhile
  // is read again under the stripe). Pairs that do not make a node (a key not 16 bytes long, metadata that does not
  // decode, no index entry, no valid live record, an undecodable vector) are skipped
  // silently; a segment number beyond the segments fails the whole scan. A node without a
  // vector comes back with an empty Full vector, and there is no legacy rescue.

  // Up to `limit` nodes after `cursor`: the decimal id of the last node of the previous page
  // (empty: from the start; text that is no decimal number: from after id 0). The cursor is
  // compared as the 16-byte key in the scan's byte order, so paging yields every node once.
  // The next cursor is the last node's id when the page is full and `limit` is not 0.
  Result<NodePage> scan_nodes_page(std::string_view cursor, uint64_t limit) const;
  // Every node: one page without limit.
  Result<std::vector<UnifiedNode>> scan_nodes() const;

  // ---- warm-up (engine_warm_up.cc) ----

  // The ids the open reads once to warm the caches: the index's entry point and its
  // neighbours on the top layer (when above layer 0), each once.
  static std::vector<u128> warm_up_ids(const IndexPort& index);
  // Reads each id once with get, ignoring the results and errors.
  void warm_up(std::span<const u128> ids) const;

  // ---- the engine's parts ----

  const Config& config() const { return config_; }
  bool read_only() const { return read_only_; }
  // The memory budget: the configured limit, else the detected memory.
  uint64_t memory_budget() const { return memory_budget_; }
  // A snapshot of the current index, kept alive while the caller holds it.
  std::shared_ptr<IndexPort> index() const { return index_.load(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The id of an edge label, assigning the next one to a new label, whose entry is durable in
  // the backend first (engine_labels.cc; under labels_mu_). A backend error fails a new label.
  Result<uint32_t> intern_label(std::string_view label);
  // A copy of the label names (names[i] is label id i), taken under labels_mu_: every label id
  // of a node read before the call has its name in it.
  std::vector<std::string> label_names() const {
    std::lock_guard lock(labels_mu_);
    return labels_.names();
  }
  const EngineProbes& probes() const { return probes_; }
  bool holds_lock_file() const { return lock_file_.valid(); }

  // ---- the clean-close mark (clean_close.h) ----

  // Whether this open took a valid clean-close mark and replayed nothing from the log: the
  // derived indexes agreed with the records when the store reached this state. Always false
  // for a read-only engine, which never looks.
  bool opened_after_clean_close() const { return opened_after_clean_close_; }
  // What the session has done that decides whether its close leaves the mark.
  DerivedIndexLedger& derived_index_ledger() const { return derived_ledger_; }

  // ---- the ports of the libraries above ----
  //
  // What the database, query and module layers need of the engine beyond its operations, each
  // said by what they do with it. None of them hands out a lock of the engine's own: the
  // lock rules of this header bind the engine's files alone.

  // Reads of every partition and writes to the partitions of the derived indexes, the version
  // history and the internal metadata (partition_port.h); writes to the partitions of the node
  // write road are refused.
  StorageBackend& partitions() const { return *partition_port_; }

  // Holds the derived-index writer lock (cache_layer.h) until the returned lock is released:
  // the writers of the derived indexes run one at a time under it. Waits without limit.
  std::unique_lock<std::mutex> lock_derived_index_writer() const {
    return std::unique_lock(cache_.derived_index_writer);
  }

  // The text index's term and namespace statistics caches, which the database layer fills,
  // bounds and clears (each under its own lock, as cache_layer.h says).
  TextStatsCaches& text_stats_caches() const { return cache_.text_stats; }

  // The counts of stored field values that the planner's selectivity estimates read: hold
  // `mu` shared around every read of `value`. Only the engine's writers change them.
  const RwGuarded<CardinalityCounts>& field_counts() const { return cache_.cardinality; }

  // Tells the co-access statistics that a search returned these nodes together (the prefetch
  // of single reads learns from them).
  void note_read_together(std::span<const u128> ids) const { cache_.warmer.record_co_access(ids); }

  // The ids of the nodes whose stored field `name` has a value `admit` accepts, from the
  // scalar index (`admit` must not call back into the engine). Empty for a field never stored.
  template <typename Admit>
  std::vector<u128> ids_where_field(std::string_view name, Admit&& admit) const {
    return scalar_index_->ids_where(name, std::forward<Admit>(admit));
  }

  // Segment 0 of the vector store with its lock taken shared, for a search that scores the
  // index's entries from their stored vectors (a layout compaction rewrites it under its
  // exclusive lock). Fails when the store has no segment 0.
  Result<SegmentReadGuard> vstore0_for_search() const { return segments_->vstore0_shared(); }

 private:
  friend struct testing::EngineInternals;  // the test-only reach into the parts below

  StorageBackend& backend() const { return *backend_; }
  VstoreSegments& segments() const { return *segments_; }
  CacheLayer& cache() const { return cache_; }
  ScalarIndex& scalar_index() const { return *scalar_index_; }
  std::timed_mutex& insert_lock() const { return insert_lock_; }
  // Absent for a read-only engine and for one kept in memory.
  ShardedWal* wal() const { return wal_.get(); }
  TxnManager& txn() const { return txn_; }
  PendingIndexQueue& pending_index_ops() const { return pending_index_ops_; }
  MemoryGovernor& memory_governor() const { return *memory_governor_; }
  QuantizationGovernor& quantization_governor() const { return *quantization_governor_; }
  EdgeIndex& edge_index() const { return *edge_index_; }
  const SegmentRegistry& segment_registry() const { return segment_registry_; }
  // Replaces the index whole; readers of the old one finish with it.
  void swap_index(std::shared_ptr<IndexPort> fresh) { index_.store(std::move(fresh)); }

  // ---- recovery, eviction and the index file, for callers inside the engine ----

  // The replay of the write-ahead log at open, before the WAL writer opens the same files.
  // Nothing on a read-only open. Otherwise the log at data_dir/quelm.wal is first brought into
  // a readable shape (ShardedWal::prepare_for_replay: torn tails cut, gaps closed), then every
  // record beyond "checkpoint_seq" (partition internal_metadata) that is not part of an aborted
  // or unfinished transaction is applied in log order: node writes with replay_write_node,
  // deletes by marking the node's record dead, removing it from the index and deleting its
  // metadata. A node write that could never be applied (check_node_write) is skipped with a
  // warning; any other failure fails the open, and the next open replays again.
  static Result<ReplayOutcome> recover_state(StorageBackend& backend, IndexPort& index,
                                             VstoreSegments& segments, const std::filesystem::path& data_dir,
                                             const Config& config, bool read_only,
                                             const std::shared_ptr<FileOps>& file_ops);

  // Re-applies one logged node write: appends its record to segment 0 (under its write lock),
  // adds it to the index under `id` at that record, and puts its metadata (transaction number
  // 0) into the default partition under the node's id. The write was acknowledged: a dense
  // vector of another length than the index's (check_vector_length) is indexed as well, with a
  // warning (add_stored_node). Whether its length matched; the first failure is returned, and
  // what was done before it stays.
  static Result<bool> replay_write_node(VstoreSegments& segments, IndexPort& index, StorageBackend& backend, u128 id,
                                  const UnifiedNode& node);

  // Writes the index to data/vector_index.bin (a mapped index is replaced by its saved form);
  // nothing for an engine without a log. The caller holds the insert lock.
  Status save_vector_index();

  // Evicts the coldest share (fraction, clamped to 1; at least one node) of the Hot nodes in the
  // node cache: each one's metadata written back as the cache holds it under the insert lock,
  // then dropped from the cache. Its index entry keeps a vector that scores the same: in any
  // segment of a mapped store the entry's heap floats give way to a view of the stored
  // record's floats (unless the node's flags keep the vector); in a store kept in memory the
  // entry stays as it is. The pages of the stored vector are released from memory (read back
  // on the next access). The bytes counted as freed are the cached node's and the entry's
  // floats that left the heap. A node never read scores as one read a second ago. A node that
  // fails (insert-lock timeout, backend, index) stays cached and the run goes on.
  // Read-only engine: Validation "read_only".
  Result<EvictionOutcome> evict_cold_nodes_inner(double fraction, EvictionReason reason, bool insert_lock_held);

  struct OpenParts;
  explicit StorageEngine(OpenParts&& parts);

  class WriteUndo;  // engine_write_undo.cc
  // The insert lock as the engine's writers hold it: on release, the time it was held goes
  // into longest_insert_hold_us_. `writes` moves on by one when the lock is taken and by one
  // when it is let go, so it is odd exactly while a writer of the node road holds it.
  class InsertLock {
   public:
    InsertLock() = default;  // holds nothing (a caller that already holds the lock)
    InsertLock(std::timed_mutex& mu, std::atomic<uint64_t>& longest, std::atomic<uint64_t>& writes)
        : lock_(mu, std::defer_lock), longest_(&longest), writes_(&writes) {}
    InsertLock(InsertLock&&) noexcept = default;
    InsertLock& operator=(InsertLock&& other) noexcept {
      if (this != &other) {
        unlock();  // a hold given up by the assignment counts too
        lock_ = std::move(other.lock_);
        longest_ = other.longest_;
        writes_ = other.writes_;
        since_ = other.since_;
      }
      return *this;
    }
    ~InsertLock() { unlock(); }
    bool try_lock() { return taken(lock_.try_lock()); }
    void lock() {
      lock_.lock();
      taken(true);
    }
    bool try_lock_for(std::chrono::milliseconds wait) { return taken(lock_.try_lock_for(wait)); }
    bool owns_lock() const { return lock_.owns_lock(); }
    void unlock() {
      if (!lock_.owns_lock()) return;
      const auto held = std::chrono::steady_clock::now() - since_;
      const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(held).count());
      uint64_t seen = longest_->load(std::memory_order_relaxed);
      while (us > seen && !longest_->compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
      }
      writes_->fetch_add(1);
      lock_.unlock();
    }

   private:
    bool taken(bool got) {
      if (got) {
        writes_->fetch_add(1);
        since_ = std::chrono::steady_clock::now();
      }
      return got;
    }
    std::unique_lock<std::timed_mutex> lock_;
    std::atomic<uint64_t>* longest_ = nullptr;
    std::atomic<uint64_t>* writes_ = nullptr;
    std::chrono::steady_clock::time_point since_{};
  };

  // Read-only, or writes refused until reopened: the error; else nothing.
  Status check_writable() const;
  // The insert lock within the configured timeout, else Timeout naming `operation`.
  Result<InsertLock> lock_insert(std::string_view operation);
  // From now on every write fails, naming `why`.
  void refuse_writes(std::string why);
  // DimensionMismatch when a dense vector of the nodes differs in length from the index's or
  // from an earlier one of the list. Needs the insert lock.
  Status check_dimension(const IndexPort& index, std::span<const UnifiedNode* const> nodes);
  // After a successful write, for each change in order: the counts, the edge and scalar
  // indexes lose the previous version and take the new one; then the counts are capped once.
  // Needs the insert lock; takes the counts' lock.
  struct DerivedChange {
    u128 id = 0;
    const std::optional<ExistingMeta>* previous = nullptr;
    const UnifiedNode* node = nullptr;
  };
  void apply_derived(std::span<const DerivedChange> changes);
  // The node cache keeps a Hot node (a copy) and drops a Cold one; a cache grown past the
  // watermark is asked to shrink. Needs the insert lock.
  void cache_written(std::span<const UnifiedNode> nodes);
  // Eviction's steps: the ids of the Hot cached nodes to evict, lowest score first, within the
  // run's budget (`scanned` gets the Hot count); and one node's eviction, giving the bytes freed.
  std::vector<u128> eviction_order(double fraction, uint64_t& scanned) const;
  Result<uint64_t> evict_one(u128 id, bool insert_lock_held);
  // Two of evict_one's steps: the entry's heap floats replaced by a view of the stored ones in
  // whichever mapped segment holds them (giving the heap bytes freed), and the release of the
  // stored vector's pages (engine_eviction.cc).
  Result<uint64_t> index_from_mapping(IndexPort& index, u128 id, const FilterBitset& bitset, uint64_t offset);
  void release_record_pages(u128 id, uint64_t offset) const;
  // Appends `records` so that a replay applies all of them or none (the log's
  // append_transaction), under a transaction id of its own. Needs the insert lock.
  Status log_atomically(std::span<const WalRecord> records);
  // Counts a removal from the index; returns whether an orphan repair is due.
  bool note_index_removal(const IndexPort& index);
  // Runs an orphan repair when one is due and none runs. Not under the insert lock.
  void repair_orphans_if_due();
  // Restores the edge-label table from the backend (at open).
  Status load_labels();

  // The flush's work after the insert lock is taken: everything up to and including the
  // checkpoint (and a rotation due, or forced by compact_wal). Needs the insert lock.
  // Without `rotate`, never rotates (the close rotates after the backend's tables).
  Status flush_locked(std::optional<ShardedWal::RotateWhen> rotate);
  // What a flush does once it has let the insert lock go: quantisation maintenance (taking the
  // lock per candidate; its failure only logged) and the gauges. Not under the insert lock.
  void after_flush();
  // flush_for_close's work under one hold of the insert lock.
  Status flush_for_close_locked();
  // Stores `value` under "checkpoint_seq" and flushes the backend.
  Status store_checkpoint(std::string_view value);
  // Puts the clean-close mark when the backend numbers its writes, the ledger vouches for the
  // session and writes are not refused; whether it did. Needs the insert lock.
  Result<bool> leave_clean_close_mark();
  // The flush a write runs after releasing the insert lock when it is due (or `forced`); a
  // failure is logged, the write stands.
  void flush_after_write(bool forced);
  // The pass of run_quantization_maintenance (and of a flush, after its hold): it takes the
  // insert lock once per candidate. Not under the insert lock.
  Result<QuantizationOutcome> quantization_pass();
  // One candidate converted by quantization_pass: the form built from what `get` read, applied
  // under the insert lock only while the index still points where it did when the node was read.
  Result<bool> convert_candidate(u128 id, QuantConversion conversion);
  // The write road's bodies; their public callers flush or rebuild afterwards. With
  // `stored_live`, a node already stored under the id (looked up under the insert lock) is left
  // as it is: the flag is set and nothing is written.
  Status insert_unflushed(const UnifiedNode& node, bool* stored_live = nullptr);
  // Returns the log sequence of the write (0 when nothing was logged) for await_log_sync.
  Result<uint64_t> insert_all_logged(std::span<const UnifiedNode> nodes, bool* stored_live);
  Status batch_insert_unflushed(std::span<const UnifiedNode> nodes, const BatchInsertOptions& options);

  // rebuild_vector_index's build, save and swap, for a caller holding the insert lock
  // (vector_index_rebuild.cc). Failures are logged.
  Result<storage::IndexRebuildReport> rebuild_vector_index_locked();
  // A rebuild's figures into the gauges and the log; returns the report.
  Result<storage::IndexRebuildReport> finish_rebuild(storage::IndexRebuildReport report);

  Result<std::optional<UnifiedNode>> get_unlogged(u128 id) const;
  Result<std::vector<UnifiedNode>> get_many_unlogged(std::span<const u128> ids, NodeReadOptions options) const;
  // The stored node read from the default partition and the vector store (not the cache), or
  // nothing, holding the node's stripe throughout (engine_read.cc).
  Result<std::optional<UnifiedNode>> read_stored(u128 id, uint64_t now_ms) const;
  // The same from `value`, read by the caller after taking `before`: read again when a writer
  // of the node has held its stripe since. Metadata that does not decode gives nothing. The
  // index is the current one, taken under the stripe.
  Result<std::optional<UnifiedNode>> read_joined(const NodeStripes::Snapshot& before, u128 id,
                                                 std::string_view value, uint64_t now_ms,
                                                 bool with_vector = true) const;
  // The node's record joined with its metadata, or nothing (engine_read.cc); without its vector
  // unless `with_vector`.
  Result<std::optional<UnifiedNode>> read_from_store(const IndexPort& index, u128 id, NodeMetadata metadata,
                                                     uint64_t now_ms, bool with_vector = true) const;
  // Reads the frequent companions of `id` into the node cache (engine_read.cc).
  void prefetch_companions(u128 id) const;
  // Whether the record the index locates for `id` makes a node for a read without its vector:
  // the test read_from_store makes, with its errors (engine_read.cc).
  Result<bool> record_makes_node(const IndexPort& index, u128 id) const;

  // The last adjacency snapshot built, and what it was built at: the insert lock's hold count
  // and the index. `graph` is null when that build failed; nothing is built again until a
  // writer has held the lock or the index was swapped.
  struct AdjacencyState {
    bool built = false;
    std::shared_ptr<const AdjacencySnapshot> graph;
    uint64_t holds = 0;
    std::weak_ptr<IndexPort> index;
    uint64_t held = 0;  // the nodes of the last snapshot built, kept when a later build fails
  };
  // The snapshot current at hold count `holds` (even), built when the last one is older and
  // `nodes_read` is worth it; null when it is not, when the build fails or when a writer took
  // the insert lock meanwhile (engine_graph_view.cc).
  std::shared_ptr<const AdjacencySnapshot> adjacency_at(uint64_t holds, uint64_t nodes_read) const;
  // Every held node of the partition, as a node read without its vector would find it.
  Result<std::shared_ptr<const AdjacencySnapshot>> build_adjacency(const IndexPort& index) const;
  // `stale` with the nodes `written` as a node read without its vector finds them now.
  Result<std::shared_ptr<const AdjacencySnapshot>> refresh_adjacency(const IndexPort& index,
                                                                     const AdjacencySnapshot& stale,
                                                                     std::span<const u128> written) const;
  // The records of the node whose stored value is `value`, or nothing when a read gives no node.
  Result<std::optional<std::vector<Edge>>> held_records(const IndexPort& index, u128 id, std::string_view value) const;
  // Notes in `view` which of its nodes the node cache answers for; false when the cache holds a
  // live node the snapshot does not hold (a read would return what the snapshot lacks).
  bool note_cached_nodes(GraphView& view) const;
  // The file layer the engine was opened with.
  FileOps& file_ops() const { return *file_ops_; }

  // Members are destroyed in reverse order of declaration, so they are declared from the last
  // to be released to the first: the backend goes first, then the index, the queues and
  // caches, the segments (unmapped and closed), the log writer, the governors and indexes, and
  // the lock file only after every file it protects.
  const EngineProbes probes_;                // holds no resource
  const std::shared_ptr<FileOps> file_ops_;  // never null
  mutable std::timed_mutex insert_lock_;
  std::atomic<uint64_t> longest_insert_hold_us_{0};  // see longest_insert_lock_hold_us
  std::atomic<uint64_t> insert_lock_holds_{0};       // odd while InsertLock holds insert_lock_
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
  mutable NodeStripes node_stripes_;
  std::atomic<std::shared_ptr<IndexPort>> index_;
  const Config config_;
  std::shared_ptr<StorageBackend> backend_;
  std::unique_ptr<PartitionPort> partition_port_;    // over backend_, released just before it
  mutable std::atomic<uint64_t> last_access_ms_{0};  // set by point reads
  std::optional<u128> dim_witness_;          // a dense node of the index; guarded by insert_lock_
  uint64_t last_log_txn_ = 0;                // the last batch transaction logged; guarded by insert_lock_
  const bool opened_after_clean_close_;
  mutable DerivedIndexLedger derived_ledger_;
  std::atomic<bool> write_refused_{false};
  mutable std::mutex refusal_mu_;
  std::string refusal_;                      // guarded by refusal_mu_
  // The records the last stored checkpoint covers (0 after a rotation): the automatic flush
  // counts the records logged since.
  std::atomic<uint64_t> checkpoint_records_{0};
  const std::optional<uint64_t> repair_after_removals_;
  std::atomic<uint64_t> removals_since_repair_{0};
  std::atomic<uint64_t> orphan_repairs_{0};
  std::mutex repair_mu_;
  // The graph calls' adjacency (engine_graph_view.cc). adjacency_build_mu_ lets one build run
  // at a time and is taken before adjacency_mu_, which is held only to read or replace the state.
  mutable std::mutex adjacency_build_mu_;
  mutable std::mutex adjacency_mu_;
  mutable AdjacencyState adjacency_;  // guarded by adjacency_mu_
  // The nodes the inserts, deletes and batches wrote, by hold of the insert lock.
  mutable AdjacencyJournal adjacency_journal_;
};

}  // namespace quelm

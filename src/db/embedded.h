// Embedded: the database handle. Every operation of the database API is a method of it (or a
// function taking it) and starts by asking it for the open engine with engine_handle.
//
// A handle is five things: the engine slot (a reader-writer lock over the shared engine, empty
// once closed), its own copy of the configuration, the audit logger when auditing is on, the
// supersede lock and the file layer it was opened with. Copying a handle copies the
// configuration and shares the other four, so closing through one copy closes the database
// for every copy. There is no half-open handle: open_with_config returns an open one or an
// error, having released what it acquired.
//
// Thread-safety: every method may run on any thread on any copy.
//  - slot mu guards slot engine: engine_handle holds it shared only while it copies the
//    reference; close holds it exclusive while it empties the slot and drops its reference,
//    so an engine torn down by close is torn down under that lock and engine_handle callers
//    wait for it. Nobody holds it while using the engine.
//  - the audit logger guards itself.
//  - the supersede lock is held by supersede for its whole run and by nothing else.
//  - the record writers (put, delete_, supersede, record_api.cc) hold the engine's
//    derived-index writer lock from their read of the stored record to their last write of
//    it, so that writes of one key reach the engine, the version history and the derived
//    indexes in one order. Lock order: the supersede lock, the derived-index writer lock, then
//    the engine's own locks inside its insert and delete. Audit records are written after
//    both are released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backends/ostrel_backend.h"
#include "base/file_io.h"
#include "base/result.h"
#include "db/entity_boost.h"
#include "db/graph_record.h"
#include "db/handle_results.h"
#include "db/rank_fusion.h"
#include "db/record_mapping.h"
#include "db/search_page.h"
#include "index/hnsw_node.h"
#include "model/audit.h"
#include "model/config.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

namespace testing {
struct EmbeddedInternals;  // tests/cpp/testing/embedded_internals.h
}  // namespace testing

// The engine's options with every backend registered: the keyspace store's for
// BackendKind::Ostrel beside the in-memory one.
inline EngineOpenOptions default_engine_options() {
  EngineOpenOptions options;
  options.registry = BackendRegistry::default_registry(&ostrel_factory);
  return options;
}

// How an open settled the derived indexes: checked against the records (ensure_indexes_current),
// trusted from the mark of a clean close (storage/engine/clean_close.h), or neither (read-only).
enum class DerivedCheckAtOpen : uint8_t { Ran, SkippedAfterCleanClose, NotRun };

// What the caller decides of an open beyond the configuration.
struct EmbeddedOpenOptions {
  EngineOpenOptions engine = default_engine_options();  // backend factories, probes, file layer
  std::shared_ptr<FileOps> audit_file_ops;  // null: the engine's file layer
};

class Embedded {
 public:
  // Opens the database the configuration names: fixes the process-wide
  // prefetch mode the first time any handle opens, opens the engine at config.storage_path,
  // sets up auditing when audit_log_path is set (a failure only warns "audit log disabled:
  // could not open audit_log_path" and leaves auditing off) and, unless read-only, brings the
  // derived indexes up to date (ensure_indexes_current), a check it skips when the engine took a
  // valid clean-close mark. The first failing step's error is returned, after an error event,
  // with everything released.
  static Result<Embedded> open_with_config(Config config, EmbeddedOpenOptions options = {});

  // A new reference to the open engine, or NotInitialized ("Engine not initialized") once the
  // handle is closed. The reference keeps the engine alive past a concurrent close.
  Result<std::shared_ptr<StorageEngine>> engine_handle() const;

  // Writes one audit record when auditing is on. Never fails the caller: a failed record is
  // only warned ("audit record failed" with op and error).
  void audit(const AuditEvent& event) const;

  // Read-only: Validation "read_only". Otherwise flushes the engine (StorageEngine::flush: the
  // backend, the vector store and the index file made durable and the log's checkpoint
  // stored, so the next open replays nothing of it). A closed handle gives NotInitialized.
  Status flush() const;

  // ---- administration (admin_ops.cc) ----
  //
  // The four that change state refuse a read-only handle (Validation "read_only") before
  // anything else, as flush does; a closed handle gives NotInitialized. Each logs its name on
  // entry and an error event ("{op} failed", with "error") when it fails.

  // The engine's compact_wal, once.
  Status compact_wal() const;
  // The engine's layout compaction (compact_layout_bfs): the count it reports, 0 without vectors.
  Result<uint64_t> compact_layout() const;
  // Rebuilds, in this order, the vector index, the namespace and payload indexes, the text
  // index, the sparse index and the engine's scalar index. The first error is returned and the
  // rebuilds before it stay done. The report is the vector rebuild's, with derived_rebuild_ms
  // the namespace and payload rebuild's duration.
  Result<IndexRebuildReport> rebuild_index() const;
  // Validates the namespace, counts its records through list() by pages of page_size clamped
  // to [1, 1000] (1000 when absent), then rebuilds the whole vector index (every namespace).
  // derived_rebuild_ms is the listing time. Warns when the listing found records but the
  // rebuild scanned none.
  Result<IndexRebuildReport> reindex_hnsw_from_text(std::string_view namespace_,
                                                    std::optional<uint64_t> page_size) const;
  // Reads only the configuration: answers on a closed handle too.
  Capabilities capabilities() const;
  // Refreshes the gauges from the open engine (skipped on a closed handle), then reads every
  // counter. Cannot fail.
  OperationalMetrics operational_metrics() const;
  // The nodes of this database's vector index that the open registered without links and the
  // background linker has still to link (0 once every one is linked): one atomic read, for a
  // caller that polls for the links to be done. Fails only on a closed handle.
  Result<uint64_t> deferred_links_waiting() const;

  // ---- archive recovery (archive_recovery.cc) ----

  // The engine's recover_archived_nodes, each node returned converted with unified_to_record
  // against the label names read for it. An error is returned after an error event; nodes
  // the engine restored before it stay restored.
  Result<std::vector<NodeRecord>> recover_archived_nodes(u128 summary_id) const;

  // Flushes for a clean close (the engine's flush_for_close: the next open replays neither the
  // log nor the store's journal; a failure is only warned, "flush failed: {}"), then empties
  // the slot and drops this handle's engine reference under the slot's write lock. Always
  // succeeds; closing again only warns "flush failed: Engine not initialized". The flush leaves
  // the clean-close mark when the engine's ledger vouches for the session: its open checked (or
  // trusted) the derived indexes, and since then every write of records or derived entries
  // settled and none is in flight (storage/engine/clean_close.h).
  void close() const;

  // ---- records (record_api.cc) ----

  // Writes one record: creates it as version 1, or replaces the visible record of its
  // namespace and key as its next version, keeping only the creation time, the version count
  // and the quarantine state of the record it replaces. In order: read-only refusal; the
  // namespace, key and metadata checks; the stored node under the record's id (a node of
  // another record, or not a record, is NodeIdCollision; an expired record of this key counts
  // as deleted: its history is purged first and the write starts at version 1); the clock,
  // read once; expiry, confidence, validity and quarantine (record_lifecycle.h); the storable
  // check; the history read for the snapshot; the engine's insert; one batch of the derived
  // indexes with the shredded row and the version-history snapshot, so that a put is never
  // acknowledged with either missing. Nothing stored changes before the insert. Audits "quarantine_enter"
  // when the record entered quarantine and the call succeeded, then "put" for every call
  // with the namespace and key as passed.
  Result<MemoryRecord> put(MemoryInput input) const;

  // The visible record of namespace and key: none when nothing is stored or the record has
  // expired; NodeIdCollision when the node under the id is another record's.
  Result<std::optional<MemoryRecord>> get(std::string_view namespace_, std::string_view key) const;

  // Deletes the visible record of namespace and key: its node, its derived index entries and
  // its version history. False when there is no visible record (a history left behind by an
  // earlier failed delete is purged then, without an audit record). The read-only refusal
  // comes before the argument checks. Audits "delete" once the engine's delete ran, with its
  // outcome; a failed history purge is returned after that record.
  Result<bool> delete_(std::string_view namespace_, std::string_view key) const;

  // Marks the visible record old_key as replaced by the visible record new_key of the same
  // namespace, as its next version: superseded_by, and superseded_at_ms, invalid_at_ms and
  // updated_at_ms at the time of the call. Serialised with every other supersede through the
  // supersede lock. Touches no derived index and audits nothing. A snapshot that cannot be
  // written fails the call, the node already written.
  Status supersede(std::string_view namespace_, std::string_view old_key, std::string_view new_key) const;

  // ---- listings (record_listing.cc) ----
  //
  // They read the derived indexes and then the nodes, without a snapshot, and take no lock:
  // each record is re-checked against its stored node (namespace, filters, expiry).

  // Every live record of the namespace matching the equality filters, by key bytes then id.
  // The smallest filter field chooses the payload-index range; with no filters the namespace
  // index. Only when nothing matched and the indexes were never built are all nodes scanned
  // (DERIVED_FULL_SCAN_FALLBACKS_TOTAL).
  Result<std::vector<MemoryRecord>> records_for_namespace(std::string_view namespace_, const Metadata& filters) const;

  // One page: candidates from one index walk that skips `cursor` ids and stops after `limit`,
  // re-checked, then the validity, quarantine and confidence filters. next_cursor is
  // cursor + limit exactly when the walk returned `limit` ids, even if every record was
  // filtered out. InvalidInput for an empty or reversed valid_window and for a min_confidence
  // outside [0, 1].
  Result<MemoryListPage> list(std::string_view namespace_, const MemoryListOptions& options) const;

  // The records of the namespace passing every item (quarantined and superseded included,
  // expired not), as list() would list them page after page: counted in one walk of the index
  // entries, read and judged in runs of kCountPageSize. Never waits for the insert lock, and so
  // never for the background linker.
  Result<uint64_t> count(std::string_view namespace_,
                         const std::optional<std::vector<MemoryFilterItem>>& filters) const;

  // Every namespace holding an entry of the namespace index, ascending by bytes; when that
  // index is empty, the namespaces of the live records.
  Result<std::vector<std::string>> list_namespaces() const;

  // Deletes every record of the namespace passing every item: collects all their keys first
  // (pages of kDeleteByFilterPageSize), then deletes them one by one with delete_. Returns how
  // many were deleted; the first failing delete ends it, the earlier ones stay. Refused on a
  // read-only handle and with no items. Audits "delete_by_filter" with "{n} records" on success.
  Result<uint64_t> delete_by_filter(std::string_view namespace_, const std::vector<MemoryFilterItem>& filters) const;

  // ---- batch put (put_batch.cc) ----

  // Writes every input as put would, by chunks of config().batch_size (1000 when unset): all
  // inputs are checked first; each chunk reads the clock once, is stored with one engine batch
  // insert and one snapshot batch, and counts a key written earlier in the call as existing.
  // The namespace, payload, text and sparse indexes are then rebuilt from every stored record
  // (also for an empty list, and also after a failure past the first batch insert, so that
  // what was stored is listed and found). Chunks write outside the derived-index writer lock;
  // the rebuilds take it. Audits "put_batch" with the first input's namespace and key.
  Result<std::vector<MemoryRecord>> put_batch(std::vector<MemoryInput> inputs) const;

  // ---- expiry purge (expiry_purge.cc) ----

  // Deletes every record whose expiry lies before now, found through the engine's scalar index:
  // the node, its history, its namespace, payload, text and sparse entries, and its share of
  // the statistics and state records. Holds the derived-index writer lock from the reads of the
  // candidates to the state records, so no put or delete interleaves. Returns the count.
  Result<uint64_t> purge_expired() const;

  // ---- search (lexical_search.cc, vector_search.cc, sparse_search.cc, search_pipeline.cc,
  //      search_multi.cc, search_explain.cc) ----
  //
  // Any number of searches may run at once, beside writers: each leg reads the derived indexes,
  // then the nodes with one get_many, and re-checks every record against its stored node
  // (namespace, expiry, filters), so a record is returned only as it was at that read. They
  // take no lock but the engine slot's, briefly; metrics and AUTO_TUNE are atomics.

  // BM25 (k1 1.2, b 0.75, 32-bit floats) over the text index of one namespace: at most `limit`
  // hits in the hit order, after the phrase, expiry, namespace and filter checks. NotFound
  // ("text_index", "bm25") without an index state; Validation "text_index_schema" for a state of
  // another build; a failed read of the state is returned as it is.
  Result<std::vector<MemorySearchHit>> lexical_search(std::string_view namespace_, std::string_view text,
                                                      const Metadata& filters, uint64_t limit) const;

  // The k records of the namespace nearest to `query`: a direct scan for filters estimated to
  // admit under 1%, the index restricted to the records whose rows pass them under 10%, else
  // the index with the filters checked afterwards. DimensionMismatch for a query of another
  // length than the indexed vectors.
  Result<std::vector<MemorySearchHit>> vector_memory_search(std::string_view namespace_, std::span<const float> query,
                                                            const Metadata& filters, uint64_t k,
                                                            DistanceMetric metric,
                                                            std::optional<IndexType> method) const;

  // Dot products of the query with the records' sparse vectors, from the sparse postings.
  Result<std::vector<MemorySearchHit>> sparse_memory_search(std::string_view namespace_,
                                                            const std::map<uint32_t, float>& query,
                                                            const Metadata& filters, uint64_t k) const;

  // The same three legs for fusion: the list, the count asked and a rescorer that places a
  // record the leg read at another write, or left out for having read another (rank_fusion.h).
  // `marks` are the engine's node write marks (node_write_marks) taken before the first leg of
  // the fused search read anything: the dense leg tells by them which nodes were written since.
  Result<RankedLeg> lexical_leg(std::string_view namespace_, std::string_view text, const Metadata& filters,
                                uint64_t limit) const;
  Result<RankedLeg> vector_leg(std::string_view namespace_, std::span<const float> query, const Metadata& filters,
                               uint64_t k, DistanceMetric metric, std::optional<IndexType> method,
                               const NodeStripes::Snapshot& marks) const;
  Result<RankedLeg> sparse_leg(std::string_view namespace_, const std::map<uint32_t, float>& query,
                               const Metadata& filters, uint64_t k) const;

  // One page of a search (search_page.h describes the road); no explicit index method.
  Result<SearchPage> search_page(MemorySearchRequest request) const;
  // The page's hits only, never a cursor; `method` goes to the dense leg.
  Result<std::vector<MemorySearchHit>> search_with_method(MemorySearchRequest request,
                                                          std::optional<IndexType> method) const;
  // The page and the boost report of the last fusion (always empty: no search boosts).
  Result<std::pair<SearchPage, EntityBoostReport>> run_search_page(MemorySearchRequest request,
                                                                   std::optional<IndexType> method) const;

  // Runs the request over each namespace of the list in turn (search_page with the request's
  // namespace replaced; namespaces that fail validation are skipped, the first search error
  // fails the call) and merges the pages by the hit order's score rule: higher first, NaN
  // last; equal scores keep list order, then page order. Cut to top_k; no cursor.
  Result<std::vector<MemorySearchHit>> search_multi(std::span<const std::string> namespaces,
                                                    MemorySearchRequest request) const;

  // Runs the legs the request calls for, as one pass of the pipeline would, fuses them, cuts to
  // top_k and explains each hit (search_explain.h). Post-filters, MMR, grouping and paging are
  // not applied. top_k 0 answers route "empty" without touching the engine.
  Result<SearchExplanation> explain_memory_search(MemorySearchRequest request) const;

  // ---- direct vector search (vector_api.cc) ----
  //
  // Any number may run at once, beside writers: each holds one index snapshot and the tier-0
  // segment's shared lock only around the index search.

  // The top_k stored nodes nearest to the query under the index's metric, nearest first, with
  // distances (SearchHit). An empty query or top_k 0 gives nothing without touching the engine.
  // InvalidInput for a cosine query of norm below 2^-23; DimensionMismatch for a query of
  // another length than the indexed vectors.
  Result<std::vector<SearchHit>> search_vector(std::span<const float> query, uint64_t top_k) const;

  // The records of the namespace nearest to the stored vector of namespace/key, scored
  // 1 - distance (an exact duplicate scores 1), never the record itself. NotFound ("memory
  // record", "{namespace}/{key}") without a visible record, NoVectorForKey without a vector.
  // Candidates of other namespaces take places among the top_k + 1 asked of the index, so
  // fewer than top_k hits may come back.
  Result<std::vector<MemorySearchHit>> similar_to_key(std::string_view namespace_, std::string_view key,
                                                      uint64_t top_k) const;

  // The snippet of a payload for a text query (snippet.h). Reads nothing of the handle, so it
  // answers on a closed handle too.
  std::optional<std::string> generate_snippet(std::string_view payload, std::string_view text_query,
                                              bool with_highlighting) const;

  // The clock of the record operations (write times, expiry of reads). Tests replace it; it
  // is copied with the handle, so set it before copying.
  void set_clock(ClockMs clock) { clock_ = clock; }
  ClockMs clock() const { return clock_; }
  uint64_t now() const { return clock_(); }

  const Config& config() const { return config_; }
  bool read_only() const { return config_.read_only; }
  // How this handle's open settled the derived indexes.
  DerivedCheckAtOpen derived_check_at_open() const { return derived_check_; }
  // Present only while auditing is on.
  const std::shared_ptr<AuditLogger>& audit_logger() const { return audit_; }
  // The file layer the engine was opened with; exports and imports go through it too.
  FileOps& file_ops() const { return *file_ops_; }

 private:
  friend struct testing::EmbeddedInternals;  // the tests' reach into the shared parts below

  struct EngineSlot {
    mutable std::shared_mutex mu;
    std::shared_ptr<StorageEngine> engine;  // guarded by mu; empty once closed
  };

  Embedded(std::shared_ptr<StorageEngine> engine, Config config, std::shared_ptr<AuditLogger> audit,
           std::shared_ptr<FileOps> file_ops);

  std::shared_ptr<EngineSlot> slot_;
  Config config_;
  std::shared_ptr<AuditLogger> audit_;
  std::shared_ptr<FileOps> file_ops_;  // never null
  std::shared_ptr<std::mutex> supersede_;  // held by supersede for its whole run, through every copy
  ClockMs clock_ = now_ms;
  DerivedCheckAtOpen derived_check_ = DerivedCheckAtOpen::NotRun;
};

// The refusal of an operation the handle does not offer on a read-only database.
Error read_only_handle_error();

}  // namespace quelm

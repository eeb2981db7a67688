// The handle's maintenance and introspection operations: thin layers over the engine and the
// derived-index rebuilds, each logged under its own name with an error event on failure.

#include "db/admin_ops.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "base/log.h"
#include "db/embedded.h"
#include "db/graph_record.h"
#include "db/index_rebuild.h"
#include "db/log_targets.h"
#include "db/record_listing.h"
#include "db/validation.h"
#include "index/index_port.h"
#include "model/hardware.h"

namespace quelm {

// A plain copy that asks the engine nothing: the gauges are only as fresh as the last refresh
// before the snapshot was taken.
OperationalMetrics operational_metrics_from(const metrics::MetricsSnapshot& s) {
  OperationalMetrics m;
  m.startup_ms = s.LAST_STARTUP_MS;
  m.wal_replay_ms = s.LAST_WAL_REPLAY_MS;
  m.wal_records_replayed = s.LAST_WAL_RECORDS_REPLAYED;
  m.ann_rebuild_ms = s.LAST_ANN_REBUILD_MS;
  m.ann_rebuild_scanned_nodes = s.LAST_ANN_REBUILD_SCANNED_NODES;
  m.derived_rebuild_ms = s.LAST_DERIVED_REBUILD_MS;
  m.text_index_rebuild_ms = s.LAST_TEXT_INDEX_REBUILD_MS;
  m.text_postings_written = s.TEXT_POSTINGS_WRITTEN_TOTAL;
  m.text_index_repairs = s.TEXT_INDEX_REPAIRS_TOTAL;
  m.text_lexical_queries = s.TEXT_LEXICAL_QUERIES_TOTAL;
  m.text_lexical_query_ms = s.LAST_TEXT_LEXICAL_QUERY_MS;
  m.text_candidates_scored = s.TEXT_CANDIDATES_SCORED_TOTAL;
  m.text_consistency_audits = s.TEXT_CONSISTENCY_AUDITS_TOTAL;
  m.text_consistency_audit_failures = s.TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL;
  m.hybrid_query_ms = s.LAST_HYBRID_QUERY_MS;
  m.hybrid_candidates_fused = s.HYBRID_CANDIDATES_FUSED_TOTAL;
  m.planner_hybrid_queries = s.PLANNER_HYBRID_QUERIES_TOTAL;
  m.planner_text_only_queries = s.PLANNER_TEXT_ONLY_QUERIES_TOTAL;
  m.planner_vector_only_queries = s.PLANNER_VECTOR_ONLY_QUERIES_TOTAL;
  m.records_exported = s.RECORDS_EXPORTED_TOTAL;
  m.records_imported = s.RECORDS_IMPORTED_TOTAL;
  m.import_errors = s.IMPORT_ERRORS_TOTAL;
  m.derived_prefix_scans = s.DERIVED_PREFIX_SCANS_TOTAL;
  m.derived_full_scan_fallbacks = s.DERIVED_FULL_SCAN_FALLBACKS_TOTAL;
  m.process_rss_bytes = s.LAST_PROCESS_RSS_BYTES;
  m.process_virtual_bytes = s.LAST_PROCESS_VIRTUAL_BYTES;
  m.hnsw_nodes_count = s.LAST_HNSW_NODES_COUNT;
  m.hnsw_logical_bytes = s.LAST_HNSW_LOGICAL_BYTES;
  // Left at its default unless the snapshot marks the number as present, so that an absent
  // measurement is not reported as a measured size.
  if (s.LAST_MMAP_RESIDENT_BYTES_PRESENT) m.mmap_resident_bytes = s.LAST_MMAP_RESIDENT_BYTES;
  m.volatile_cache_entries = s.LAST_VOLATILE_CACHE_ENTRIES;
  m.index_routing_hnsw = s.INDEX_ROUTING_HNSW_TOTAL;
  m.index_routing_ivf = s.INDEX_ROUTING_IVF_TOTAL;
  m.index_routing_flat = s.INDEX_ROUTING_FLAT_TOTAL;
  m.deferred_links_waiting = s.DEFERRED_LINKS_WAITING;
  m.deferred_links_ms = s.LAST_DEFERRED_LINKS_MS;
  return m;
}

uint64_t reindex_page_size(std::optional<uint64_t> page_size) {
  // For example 0 becomes 1, 5000 becomes 1000 and 250 stays. The lower bound keeps a listing from
  // being asked for pages of no records.
  return std::clamp<uint64_t>(page_size.value_or(kReindexMaxPageSize), 1, kReindexMaxPageSize);
}

namespace {

// Passes a result through, with the error event every state-changing operation emits.
template <typename R>
R logged(std::string_view op, R result) {
  // Success adds no event here; an operation that wants one on completion logs it itself, as
  // reindex_hnsw_from_text does.
  if (!result) log_error(kEmbeddedTarget, fmt::format("{} failed", op), {{"error", result.error().message()}});
  return result;
}

uint64_t admin_elapsed_ms(std::chrono::steady_clock::time_point start) {
  // The steady clock never runs backwards, so the difference is not negative and the cast to
  // unsigned cannot wrap. Part milliseconds are dropped: 1.9 ms gives 1.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Status Embedded::compact_wal() const {
  log_info(kEmbeddedTarget, "compact_wal");
  // The body is a lambda called at once, so that an early return, by fail or by QUELM_TRY, leaves
  // only the lambda and its error still reaches logged. Returning from the method directly would
  // skip the error event.
  return logged("compact_wal", [&]() -> Status {
    // Asked before the engine is fetched, so a read-only handle gets its own error even when
    // engine_handle would fail.
    if (read_only()) return fail(read_only_handle_error());
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    return engine->compact_wal();
  }());
}

Result<uint64_t> Embedded::compact_layout() const {
  log_info(kEmbeddedTarget, "compact_layout");
  return logged("compact_layout", [&]() -> Result<uint64_t> {
    if (read_only()) return fail(read_only_handle_error());
    // The local shared_ptr keeps the engine alive until the call returns, whatever else lets go of
    // it meanwhile.
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    return engine->compact_layout_bfs();
  }());
}

Result<IndexRebuildReport> Embedded::rebuild_index() const {
  log_info(kEmbeddedTarget, "rebuild_index");
  return logged("rebuild_index", [&]() -> Result<IndexRebuildReport> {
    if (read_only()) return fail(read_only_handle_error());
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    // The rebuilds run one after the other and the first failure ends the operation; those already
    // finished are not undone here, so a failed call can leave some indexes rebuilt and others
    // not.
    storage::IndexRebuildReport vector = QUELM_TRY(engine->rebuild_vector_index());
    const DerivedIndexRebuildReport derived = QUELM_TRY(rebuild_derived_indexes_with_report(*engine));
    QUELM_TRY(rebuild_text_index_with_report(*engine));
    QUELM_TRY(rebuild_sparse_index_with_report(*engine));
    QUELM_TRY(engine->rebuild_scalar_index());
    // The report describes the vector rebuild, with the derived rebuild's duration added. The
    // text, sparse and scalar rebuilds affect the result only by failing.
    IndexRebuildReport report = to_api_report(std::move(vector));
    report.derived_rebuild_ms = derived.duration_ms;
    return report;
  }());
}

Result<IndexRebuildReport> Embedded::reindex_hnsw_from_text(std::string_view namespace_,
                                                             std::optional<uint64_t> page_size) const {
  log_info(kEmbeddedTarget, "reindex_hnsw_from_text",
           {{"namespace", namespace_}, {"page_size", page_size ? fmt::format("{}", *page_size) : "none"}});
  return logged("reindex_hnsw_from_text", [&]() -> Result<IndexRebuildReport> {
    if (read_only()) return fail(read_only_handle_error());
    QUELM_TRY(validate_namespace(namespace_));
    const auto start = std::chrono::steady_clock::now();
    MemoryListOptions listed;  // what list() returns page after page, quarantined records too
    listed.limit = reindex_page_size(page_size);
    listed.include_quarantined = true;
    const uint64_t total = QUELM_TRY(count_listed(*this, namespace_, listed));
    const uint64_t listing_ms = admin_elapsed_ms(start);
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    IndexRebuildReport report = to_api_report(QUELM_TRY(engine->rebuild_vector_index()));
    // No derived index is rebuilt by this method; the field carries the time the count took.
    report.derived_rebuild_ms = listing_ms;
    // A mismatch is only warned about: the call still succeeds with the engine's report. A
    // namespace with nothing listed has total 0 and raises no warning.
    if (total > 0 && report.scanned_nodes == 0) {
      log_warn(kEmbeddedTarget, "reindex_hnsw_from_text: list() found records but engine scanned zero nodes",
               {{"namespace", namespace_}, {"total_found", total}});
    }
    // The logged duration is the sum of both phases: 40 ms of counting and 200 ms of rebuild give
    // 240.
    log_info(kEmbeddedTarget, "reindex_hnsw_from_text completed",
             {{"namespace", namespace_},
              {"total_found", total},
              {"scanned_nodes", report.scanned_nodes},
              {"duration_ms", listing_ms + report.duration_ms}});
    return report;
  }());
}

Capabilities Embedded::capabilities() const {
  log_info(kEmbeddedTarget, "capabilities");
  // Data of the in-memory kind is gone at close: a caller deciding where to keep its data must
  // not be told it persists.
  return Capabilities{.persistence = config().backend != BackendKind::InMemory, .read_only = read_only()};
}

OperationalMetrics Embedded::operational_metrics() const {
  log_info(kEmbeddedTarget, "operational_metrics");
  // With no engine to ask, the refresh is skipped and the answer still comes, with the gauges as
  // last set; the return type has no place for an error.
  if (auto engine = engine_handle()) {
    const StorageEngine& e = **engine;
    const std::shared_ptr<IndexPort> index = e.index();
    const EngineStats stats = e.stats();
    // Must come before the snapshot below, or the report would show the gauges of an earlier
    // refresh.
    metrics::refresh_gauges({.hnsw_nodes = index->total_nodes(),
                             .hnsw_logical_bytes = index->estimate_memory_bytes(),
                             .mmap_resident_bytes = stats.mapped_resident_bytes,
                             .volatile_cache_entries = stats.volatile_cache_entries});
  }
  return operational_metrics_from(metrics::snapshot());
}

Result<uint64_t> Embedded::deferred_links_waiting() const {
  // Without an engine this is an error, where operational_metrics answers anyway.
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
  return deferred_count(*engine->index());
}

}  // namespace quelm

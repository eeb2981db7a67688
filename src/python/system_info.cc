#include "system_info.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "client.h"
#include "frame.h"
#include "model/metrics.h"

namespace quelm::py {

const char kFlushDoc[] =
    "flush($self)\n--\n\n"
    "Flush WAL and HNSW index to disk for durability.\n\n"
    "Makes every accepted write durable. Raises ValidationError on a read-only database and\n"
    "RuntimeError \"database is closing\" once close has begun.";
const char kCapabilitiesDoc[] =
    "capabilities($self)\n--\n\n"
    "Introspect the stable runtime capabilities exposed by the SDK boundary.\n\n"
    "Returns {\"profile\", \"read_only\", \"persistence\", \"vector_search\", \"iql_queries\"}. Reads only\n"
    "the configuration the database was opened with, so it also works after close.";
const char kOperationalMetricsDoc[] =
    "operational_metrics($self)\n--\n\n"
    "Return operational metrics for startup, replay, rebuild, export, and import.\n\n"
    "A dict of 37 process-wide figures (durations in ms, sizes in bytes, counts); figures the\n"
    "engine does not measure are None.";
const char kHardwareProfileDoc[] =
    "hardware_profile($self)\n--\n\n"
    "Return capabilities and system memory telemetry.\n\n"
    "The capabilities() entries followed by the process and index memory figures of\n"
    "operational_metrics().";

namespace {

using metrics::MetricsSnapshot;

// The operational-metrics dict: its keys in their order, each with the figure it reports.
struct MetricEntry {
  const char* key;
  uint64_t MetricsSnapshot::*value;  // nullptr: a figure of its own (see metrics_dict)
};
constexpr MetricEntry kMetricEntries[] = {
    {"startup_ms", &MetricsSnapshot::LAST_STARTUP_MS},
    {"wal_replay_ms", &MetricsSnapshot::LAST_WAL_REPLAY_MS},
    {"wal_records_replayed", &MetricsSnapshot::LAST_WAL_RECORDS_REPLAYED},
    {"ann_rebuild_ms", &MetricsSnapshot::LAST_ANN_REBUILD_MS},
    {"ann_rebuild_scanned_nodes", &MetricsSnapshot::LAST_ANN_REBUILD_SCANNED_NODES},
    {"derived_rebuild_ms", &MetricsSnapshot::LAST_DERIVED_REBUILD_MS},
    {"text_index_rebuild_ms", &MetricsSnapshot::LAST_TEXT_INDEX_REBUILD_MS},
    {"text_postings_written", &MetricsSnapshot::TEXT_POSTINGS_WRITTEN_TOTAL},
    {"text_index_repairs", &MetricsSnapshot::TEXT_INDEX_REPAIRS_TOTAL},
    {"text_lexical_queries", &MetricsSnapshot::TEXT_LEXICAL_QUERIES_TOTAL},
    {"text_lexical_query_ms", &MetricsSnapshot::LAST_TEXT_LEXICAL_QUERY_MS},
    {"text_candidates_scored", &MetricsSnapshot::TEXT_CANDIDATES_SCORED_TOTAL},
    {"text_consistency_audits", &MetricsSnapshot::TEXT_CONSISTENCY_AUDITS_TOTAL},
    {"text_consistency_audit_failures", &MetricsSnapshot::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL},
    {"hybrid_query_ms", &MetricsSnapshot::LAST_HYBRID_QUERY_MS},
    {"hybrid_candidates_fused", &MetricsSnapshot::HYBRID_CANDIDATES_FUSED_TOTAL},
    {"planner_hybrid_queries", &MetricsSnapshot::PLANNER_HYBRID_QUERIES_TOTAL},
    {"planner_text_only_queries", &MetricsSnapshot::PLANNER_TEXT_ONLY_QUERIES_TOTAL},
    {"planner_vector_only_queries", &MetricsSnapshot::PLANNER_VECTOR_ONLY_QUERIES_TOTAL},
    {"records_exported", &MetricsSnapshot::RECORDS_EXPORTED_TOTAL},
    {"records_imported", &MetricsSnapshot::RECORDS_IMPORTED_TOTAL},
    {"import_errors", &MetricsSnapshot::IMPORT_ERRORS_TOTAL},
    {"derived_prefix_scans", &MetricsSnapshot::DERIVED_PREFIX_SCANS_TOTAL},
    {"derived_full_scan_fallbacks", &MetricsSnapshot::DERIVED_FULL_SCAN_FALLBACKS_TOTAL},
    {"process_rss_bytes", &MetricsSnapshot::LAST_PROCESS_RSS_BYTES},
    {"process_virtual_bytes", &MetricsSnapshot::LAST_PROCESS_VIRTUAL_BYTES},
    {"hnsw_nodes_count", &MetricsSnapshot::LAST_HNSW_NODES_COUNT},
    {"hnsw_logical_bytes", &MetricsSnapshot::LAST_HNSW_LOGICAL_BYTES},
    {"mmap_resident_bytes", nullptr},       // None when nothing mapped was measured
    {"volatile_cache_entries", &MetricsSnapshot::LAST_VOLATILE_CACHE_ENTRIES},
    {"volatile_cache_cap_bytes", nullptr},  // the cache has no byte cap: 0
    {"jemalloc_allocated_bytes", nullptr},  // the allocator keeps no statistics: None
    {"jemalloc_active_bytes", nullptr},
    {"jemalloc_metadata_bytes", nullptr},
    {"jemalloc_resident_bytes", nullptr},
    {"jemalloc_mapped_bytes", nullptr},
    {"jemalloc_retained_bytes", nullptr},
};

// The keys of the metrics that hardware_profile adds to the capabilities, in order.
constexpr const char* kHardwareKeys[] = {
    "process_rss_bytes",  "process_virtual_bytes",  "hnsw_nodes_count",        "hnsw_logical_bytes",
    "mmap_resident_bytes", "volatile_cache_entries", "volatile_cache_cap_bytes",
};

// Refreshes the process and index gauges from the open engine (nothing on a closed handle),
// then loads every figure. Runs without the interpreter lock; cannot fail.
MetricsSnapshot read_operational_metrics(const Embedded& handle) {
  if (auto engine = handle.engine_handle()) {
    const StorageEngine& e = **engine;
    const std::shared_ptr<IndexPort> index = e.index();
    const EngineStats stats = e.stats();
    metrics::refresh_gauges({.hnsw_nodes = index->total_nodes(),
                             .hnsw_logical_bytes = index->estimate_memory_bytes(),
                             .mmap_resident_bytes = stats.mapped_resident_bytes,
                             .volatile_cache_entries = stats.volatile_cache_entries});
  }
  return metrics::snapshot();
}

PyObject* figure(const MetricsSnapshot& s, const MetricEntry& entry) {
  if (entry.value != nullptr) return PyLong_FromUnsignedLongLong(s.*entry.value);
  const std::string_view key = entry.key;
  if (key == "mmap_resident_bytes") {
    if (s.LAST_MMAP_RESIDENT_BYTES_PRESENT) return PyLong_FromUnsignedLongLong(s.LAST_MMAP_RESIDENT_BYTES);
    Py_RETURN_NONE;
  }
  if (key == "volatile_cache_cap_bytes") return PyLong_FromUnsignedLongLong(0);
  Py_RETURN_NONE;
}

PyRef metrics_dict(const MetricsSnapshot& s) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  for (const MetricEntry& entry : kMetricEntries) {
    PyRef value(figure(s, entry));
    if (!value || PyDict_SetItemString(dict.get(), entry.key, value.get()) < 0) return PyRef();
  }
  return dict;
}

PyRef capabilities_dict(const Capabilities& c) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  const std::pair<const char*, PyObject*> entries[] = {
      {"profile", PyUnicode_FromString("PERFORMANCE")},  {"read_only", PyBool_FromLong(c.read_only)},
      {"persistence", PyBool_FromLong(c.persistence)},   {"vector_search", PyBool_FromLong(c.vector_search)},
      {"iql_queries", PyBool_FromLong(c.iql_queries)},
  };
  bool ok = true;
  for (const auto& [key, value] : entries) {
    PyRef owned(value);  // every value is taken over, also after a failure
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? std::move(dict) : PyRef();
}

struct NoArgs {
  Embedded handle;
};

// The gated metrics read; the dict is built while the guard is still held.
PyRef gated_metrics(ClientBody& client) {
  std::optional<OpGuard> guard = client.gate->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return PyRef();
  }
  MetricsSnapshot snapshot;
  Embedded handle = client.handle;
  Py_BEGIN_ALLOW_THREADS
  snapshot = read_operational_metrics(handle);
  Py_END_ALLOW_THREADS
  return metrics_dict(snapshot);
}

}  // namespace

Capabilities capabilities_of(const Embedded& handle) {
  const Config& config = handle.config();
  return {.read_only = config.read_only, .persistence = config.backend != BackendKind::InMemory};
}

PyObject* client_flush(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<NoArgs> { return NoArgs{client.handle}; },
      [](NoArgs& a) { return a.handle.flush(); }, []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* client_capabilities(PyObject* self, PyObject*) {
  return capabilities_dict(capabilities_of(client_of(self).handle)).release();
}

PyObject* client_operational_metrics(PyObject* self, PyObject*) {
  return gated_metrics(client_of(self)).release();
}

PyObject* client_hardware_profile(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  PyRef profile = capabilities_dict(capabilities_of(client.handle));
  if (!profile) return nullptr;
  PyRef metrics = gated_metrics(client);
  if (!metrics) return nullptr;
  for (const char* key : kHardwareKeys) {
    PyObject* value = PyDict_GetItemString(metrics.get(), key);  // borrowed
    if (value != nullptr && PyDict_SetItemString(profile.get(), key, value) < 0) return nullptr;
  }
  return profile.release();
}

}  // namespace quelm::py

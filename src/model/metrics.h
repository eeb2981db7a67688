// Process-wide metrics: counters, high-water marks and gauges describing what the database
// has done since the process started. Plain atomics in static storage, shared by every
// database opened in the process, never reset and never persisted.
//
// Kinds, and the one update each kind uses:
//  - counter: add() of the amount;
//  - high-water mark (most names starting LAST_ that record durations or sizes of a run):
//    raise_to_max(), so it holds the largest reading so far, not the latest;
//  - gauge: a plain store, done together for the seven gauges by refresh_gauges();
//  - up-down gauge (CURRENT_QUANTIZED_NODES): add() or subtract one;
//  - DEFERRED_LINKS_WAITING: a plain store by the engine's background linker (the nodes an open
//    registered without links that it has still to link, as the last engine to report saw them);
//  - unwritten (the L1/L2/L3 latencies, LAST_L2_LLM_DURATION_MS, LAST_OFFLOAD_LATENCY_MS):
//    nothing writes them; they read 0.
//
// Thread-safety: every update is an atomic read-modify-write or store, sequentially
// consistent, with no lock, so they are cheap enough for hot paths. A snapshot loads each
// value separately and is not consistent across values.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::metrics {

// The unsigned values in layout order, split around the one boolean gauge.
#define QUELM_METRICS_BEFORE_FLAG(X) \
  X(EVICTIONS_TOTAL) \
  X(LAST_STARTUP_MS) \
  X(LAST_WAL_REPLAY_MS) \
  X(IMPORT_ERRORS_TOTAL) \
  X(LAST_ANN_REBUILD_MS) \
  X(EVICTION_BYTES_TOTAL) \
  X(LAST_HYBRID_QUERY_MS) \
  X(PROMOTED_NODES_TOTAL) \
  X(EVICTION_CYCLES_TOTAL) \
  X(LAST_HNSW_NODES_COUNT) \
  X(QUANTIZED_NODES_TOTAL) \
  X(EVICTION_SCANNED_TOTAL) \
  X(LAST_PROCESS_RSS_BYTES) \
  X(RECORDS_EXPORTED_TOTAL) \
  X(RECORDS_IMPORTED_TOTAL) \
  X(CURRENT_QUANTIZED_NODES) \
  X(INDEX_ROUTING_IVF_TOTAL) \
  X(LAST_DERIVED_REBUILD_MS) \
  X(LAST_HNSW_LOGICAL_BYTES) \
  X(LAST_L2_LLM_DURATION_MS) \
  X(LAST_OFFLOAD_LATENCY_MS) \
  X(INDEX_ROUTING_FLAT_TOTAL) \
  X(INDEX_ROUTING_HNSW_TOTAL) \
  X(LAST_L1_DEDUP_LATENCY_MS) \
  X(LAST_MMAP_RESIDENT_BYTES) \
  X(TEXT_INDEX_REPAIRS_TOTAL) \
  X(LAST_WAL_RECORDS_REPLAYED) \
  X(DERIVED_PREFIX_SCANS_TOTAL) \
  X(LAST_PROCESS_VIRTUAL_BYTES) \
  X(LAST_TEXT_INDEX_REBUILD_MS) \
  X(LAST_TEXT_LEXICAL_QUERY_MS) \
  X(TEXT_LEXICAL_QUERIES_TOTAL) \
  X(LAST_VOLATILE_CACHE_ENTRIES) \
  X(TEXT_POSTINGS_WRITTEN_TOTAL) \
  X(PLANNER_HYBRID_QUERIES_TOTAL) \
  X(TEXT_CANDIDATES_SCORED_TOTAL) \
  X(HYBRID_CANDIDATES_FUSED_TOTAL) \
  X(LAST_L1_EXTRACTION_LATENCY_MS) \
  X(LAST_L2_EXTRACTION_LATENCY_MS) \
  X(LAST_L3_GENERATION_LATENCY_MS) \
  X(TEXT_CONSISTENCY_AUDITS_TOTAL) \
  X(LAST_ANN_REBUILD_SCANNED_NODES) \
  X(PLANNER_TEXT_ONLY_QUERIES_TOTAL)
#define QUELM_METRICS_AFTER_FLAG(X) \
  X(DERIVED_FULL_SCAN_FALLBACKS_TOTAL) \
  X(PLANNER_SPARSE_ONLY_QUERIES_TOTAL) \
  X(PLANNER_VECTOR_ONLY_QUERIES_TOTAL) \
  X(TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL) \
  X(DEFERRED_LINKS_WAITING) \
  X(LAST_DEFERRED_LINKS_MS)

#define QUELM_METRICS_DECLARE(name) inline std::atomic<uint64_t> name{0};
QUELM_METRICS_BEFORE_FLAG(QUELM_METRICS_DECLARE)
// Whether LAST_MMAP_RESIDENT_BYTES holds a measured value.
inline std::atomic<bool> LAST_MMAP_RESIDENT_BYTES_PRESENT{false};
QUELM_METRICS_AFTER_FLAG(QUELM_METRICS_DECLARE)
#undef QUELM_METRICS_DECLARE

inline constexpr size_t kMetricCount = 50;

// Whether add() and raise_to_max() leave every value as it is on this thread (MutedHere).
inline thread_local bool muted_here = false;

// While one lives, this thread's add() and raise_to_max() change nothing: a search that runs
// its pass again, for a batch that landed while it read (src/db/search_legs.h), counts once.
// Nestable. Never around work that moves an up-down gauge, whose subtract() it leaves alone.
class MutedHere {
 public:
  MutedHere() : was_(muted_here) { muted_here = true; }
  ~MutedHere() { muted_here = was_; }
  MutedHere(const MutedHere&) = delete;
  MutedHere& operator=(const MutedHere&) = delete;

 private:
  bool was_;
};

inline void add(std::atomic<uint64_t>& counter, uint64_t amount) {
  if (!muted_here) counter.fetch_add(amount);
}
inline void subtract(std::atomic<uint64_t>& gauge, uint64_t amount) { gauge.fetch_sub(amount); }

// Raises a high-water mark to max(current, reading) with a compare-and-swap loop.
inline void raise_to_max(std::atomic<uint64_t>& mark, uint64_t reading) {
  if (muted_here) return;
  uint64_t old = mark.load();
  while (old < reading && !mark.compare_exchange_weak(old, reading)) {
  }
}

// The five engine figures of a gauge refresh; the process sizes come from _get_rss_virt.
struct GaugeReading {
  uint64_t hnsw_nodes = 0;
  uint64_t hnsw_logical_bytes = 0;
  std::optional<uint64_t> mmap_resident_bytes;  // nullopt when not measured
  uint64_t volatile_cache_entries = 0;
};

// Writes the seven gauges as one refresh (at engine open, after an engine flush, and before
// an operational-metrics report).
void refresh_gauges(const GaugeReading& reading);
// The same with the process sizes given: (resident bytes, virtual bytes).
void refresh_gauges(const GaugeReading& reading, std::pair<uint64_t, uint64_t> rss_virt);

// Every value loaded once, for the statistics and operational-metrics reports.
struct MetricsSnapshot {
#define QUELM_METRICS_FIELD(name) uint64_t name = 0;
  QUELM_METRICS_BEFORE_FLAG(QUELM_METRICS_FIELD)
  bool LAST_MMAP_RESIDENT_BYTES_PRESENT = false;
  QUELM_METRICS_AFTER_FLAG(QUELM_METRICS_FIELD)
#undef QUELM_METRICS_FIELD

  // (name, value) in layout order; the flag reads as 0 or 1.
  std::vector<std::pair<std::string_view, uint64_t>> named_values() const;
};

MetricsSnapshot snapshot();

// The lower-case report key of a metric: LAST_ and _TOTAL dropped, e.g. "startup_ms",
// "text_postings_written", "process_rss_bytes".
std::string report_key(std::string_view name);

}  // namespace quelm::metrics

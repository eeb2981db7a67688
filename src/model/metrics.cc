/*
 * Stores the latest gauge readings in shared values and hands them out again as a snapshot, as
 * pairs of name and number, and under shortened report names. Each value is stored and loaded by
 * itself, so a snapshot taken during a refresh can mix old and new figures.
 */
#include "model/metrics.h"

#include <string>

#include "model/hardware.h"

namespace quelm::metrics {

void refresh_gauges(const GaugeReading& reading) { refresh_gauges(reading, _get_rss_virt()); }

void refresh_gauges(const GaugeReading& reading, std::pair<uint64_t, uint64_t> rss_virt) {
  LAST_PROCESS_RSS_BYTES.store(rss_virt.first);
  LAST_PROCESS_VIRTUAL_BYTES.store(rss_virt.second);
  LAST_HNSW_NODES_COUNT.store(reading.hnsw_nodes);
  LAST_HNSW_LOGICAL_BYTES.store(reading.hnsw_logical_bytes);
  // An unmeasured figure reads 0, never a stale earlier measurement.
  LAST_MMAP_RESIDENT_BYTES.store(reading.mmap_resident_bytes.value_or(0));
  // The flag tells a measured 0 from a figure that was not measured, since both are stored as 0.
  LAST_MMAP_RESIDENT_BYTES_PRESENT.store(reading.mmap_resident_bytes.has_value());
  LAST_VOLATILE_CACHE_ENTRIES.store(reading.volatile_cache_entries);
}

MetricsSnapshot snapshot() {
  MetricsSnapshot s;
#define QUELM_METRICS_LOAD(name) s.name = name.load();
  QUELM_METRICS_BEFORE_FLAG(QUELM_METRICS_LOAD)
  s.LAST_MMAP_RESIDENT_BYTES_PRESENT = LAST_MMAP_RESIDENT_BYTES_PRESENT.load();
  QUELM_METRICS_AFTER_FLAG(QUELM_METRICS_LOAD)
#undef QUELM_METRICS_LOAD
  return s;
}

std::vector<std::pair<std::string_view, uint64_t>> MetricsSnapshot::named_values() const {
  std::vector<std::pair<std::string_view, uint64_t>> out;
  out.reserve(kMetricCount);
#define QUELM_METRICS_NAMED(name) out.emplace_back(#name, name);
  QUELM_METRICS_BEFORE_FLAG(QUELM_METRICS_NAMED)
  out.emplace_back("LAST_MMAP_RESIDENT_BYTES_PRESENT", LAST_MMAP_RESIDENT_BYTES_PRESENT ? 1 : 0);
  QUELM_METRICS_AFTER_FLAG(QUELM_METRICS_NAMED)
#undef QUELM_METRICS_NAMED
  return out;
}

// "LAST_HNSW_NODES_COUNT" becomes "hnsw_nodes_count"; a name with neither the prefix nor the
// suffix is only put in lower case.
std::string report_key(std::string_view name) {
  if (name.starts_with("LAST_")) name.remove_prefix(5);
  if (name.ends_with("_TOTAL")) name.remove_suffix(6);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quelm::metrics

// StorageEngine::stats and StorageEngine::check_pressure: the engine's memory figures, and the
// guard the writers run before they change anything.
#include <fmt/format.h>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// What stats() counts per node held by the node cache.
constexpr uint64_t kCachedNodeBytes = 1536;

}  // namespace

EngineStats StorageEngine::stats() const {
  const std::shared_ptr<IndexPort> index = index_.load();
  std::shared_lock cache_lock(cache_.nodes.mu);
  EngineStats s;
  const uint64_t capacity = segments_->capacity_bytes();
  const uint64_t index_estimate = index->estimate_memory_bytes();
  s.volatile_cache_entries = cache_.nodes.value.size();
  s.mapped_resident_bytes = segments_->resident_bytes();
  if (std::optional<uint64_t> mapped = index->mmap_resident_bytes()) {
    s.mapped_resident_bytes = s.mapped_resident_bytes.value_or(0) + *mapped;
  }
  s.memory_limit_bytes = memory_budget_;
  s.evictions_total = metrics::EVICTIONS_TOTAL.load();
  s.eviction_bytes_total = metrics::EVICTION_BYTES_TOTAL.load();
  s.quantized_nodes = metrics::CURRENT_QUANTIZED_NODES.load();
  s.index_nodes = index->node_count();
  s.estimated_memory_bytes = s.volatile_cache_entries * kCachedNodeBytes + index_estimate + capacity;
  return s;
}

// Compares the process's resident size E (else the mapped resident bytes, else the estimate of
// stats()) with the memory limit L: above L x memory_pressure_ratio it evicts and, in Refuse
// mode, fails with ResourceLimit "Memory pressure: {E} bytes used ({pct}% of {L} limit,
// threshold {80}%)"; above the governor's high mark it runs one governed eviction at a time and
// succeeds. Each check is decided on the current reading alone. Its eviction takes the insert
// lock, which is why no caller may hold it.
Status StorageEngine::check_pressure(PressureMode mode) {
  const double ratio = config_.memory_pressure_ratio;
  if (!(ratio > 0)) return ok();
  // The resident size decides whenever it can be read; only without it are the engine's own
  // figures (a residency measurement of every mapping) worth their cost.
  uint64_t size = probes_.rss_virt().first;
  if (size == 0) {
    const EngineStats s = stats();
    size = s.mapped_resident_bytes.value_or(s.estimated_memory_bytes);
  }
  if (size == 0) return ok();
  const uint64_t limit = memory_budget_;
  MemoryGovernor& governor = *memory_governor_;
  // Oom once the process is past the whole budget, whatever an earlier check saw.
  const EvictionReason reason =
      governor.budget_bytes != 0 && size > governor.budget_bytes ? EvictionReason::Oom : EvictionReason::Watermark;
  const uint64_t threshold_pct = saturating_u64(ratio * 100);

  if (limit != 0 && double(size) > double(limit) * ratio) {
    log_warn(kStorageTarget, "Memory pressure detected — triggering auto-eviction",
             {{"effective_bytes", size}, {"threshold_pct", threshold_pct}, {"reason", eviction_reason_name(reason)}});
    if (auto evicted = evict_cold_nodes_inner(config_.evict_fraction, reason, false); !evicted) {
      log_warn(kStorageTarget, fmt::format("eviction failed: {}", evicted.error().message()));
    }
    if (mode == PressureMode::EvictOnly) return ok();
    return fail(Error::resource_limit(fmt::format("Memory pressure: {} bytes used ({}% of {} limit, threshold {}%)",
                                                  size, saturating_u64(double(size) / double(limit) * 100), limit,
                                                  threshold_pct)));
  }

  governor.last_reading_bytes.store(size, std::memory_order_relaxed);
  if (size <= governor.high_mark_bytes) return ok();
  bool idle = false;
  if (!governor.evicting.compare_exchange_strong(idle, true)) return ok();  // another check evicts
  if (auto evicted = evict_cold_nodes_inner(config_.evict_fraction, reason, false); !evicted) {
    log_warn(kStorageTarget, fmt::format("memory-governor eviction failed: {}", evicted.error().message()));
  }
  governor.evicting.store(false);
  governor.last_eviction_ms.store(probes_.wall_clock_ms(), std::memory_order_relaxed);
  return ok();
}

}  // namespace quelm

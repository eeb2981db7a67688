// The helpers of the handle's maintenance and introspection operations (admin_ops.cc); what
// they answer is in handle_results.h.
#pragma once

#include <cstdint>
#include <optional>

#include "db/handle_results.h"
#include "model/metrics.h"

namespace quelm {

// The report of the counters as they are now (no refresh).
OperationalMetrics operational_metrics_from(const metrics::MetricsSnapshot& snap);

// Clamped to [1, kReindexMaxPageSize]; kReindexMaxPageSize when absent.
inline constexpr uint64_t kReindexMaxPageSize = 1000;
uint64_t reindex_page_size(std::optional<uint64_t> page_size);

}  // namespace quelm

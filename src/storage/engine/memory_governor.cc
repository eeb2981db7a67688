/*
 * Derives the fixed memory marks from a budget through clamped floating-point arithmetic, and
 * names eviction reasons.
 */
#include "storage/engine/memory_governor.h"

#include <cmath>

namespace quelm {

std::string_view eviction_reason_name(EvictionReason reason) {
  switch (reason) {
    case EvictionReason::Watermark: return "Watermark";
    case EvictionReason::Oom: return "Oom";
    case EvictionReason::Periodic: return "Periodic";
    case EvictionReason::Manual: return "Manual";
  }
  return "Unknown";
}

uint64_t saturating_u64(double v) {
  // Negated so that NaN, which is not above 0 either, returns here.
  if (!(v > 0)) return 0;
  // From 2^64 up, the cast below would be undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}

// A budget of 1000 gives a high mark of 750 and a low one of 675.
MemoryGovernor::MemoryGovernor(uint64_t budget)
    : budget_bytes(budget),
      low_mark_bytes(budget == 0 ? UINT64_MAX : saturating_u64(double(budget) * kHighRatio * kLowRatio)),
      high_mark_bytes(budget == 0 ? UINT64_MAX : saturating_u64(double(budget) * kHighRatio)) {}

}  // namespace quelm

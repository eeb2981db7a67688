// MemoryGovernor: an engine's memory budget and the watermarks the pressure check compares
// the process's size with (check_pressure, engine_stats.cc).
//
// Thread-safety: the budget and marks are fixed at construction. The readings are single
// words read and written without a lock (relaxed atomics: a check may see another check's
// reading or its own); `evicting` is the try-lock that lets one governed eviction run at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quelm {

// Why an eviction runs; named so in the pressure warning.
enum class EvictionReason : uint8_t { Watermark = 0, Oom = 1, Periodic = 2, Manual = 3 };
std::string_view eviction_reason_name(EvictionReason reason);

// A 64-bit float as an unsigned 64-bit integer: truncated, negative values and NaN 0, values
// above the range the largest.
uint64_t saturating_u64(double v);

struct MemoryGovernor {
  static constexpr double kHighRatio = 0.75;
  static constexpr double kLowRatio = 0.9;  // of the high mark; consulted by nothing yet

  // With a budget of 0 both marks are the largest value: no reading is ever above them.
  explicit MemoryGovernor(uint64_t budget);

  const uint64_t budget_bytes;
  const double high_ratio = kHighRatio;
  const uint64_t low_mark_bytes;
  const uint64_t high_mark_bytes;
  std::atomic<uint64_t> last_reading_bytes{0};  // the size the last governed check saw
  std::atomic<uint64_t> last_eviction_ms{0};    // wall clock at the end of the last governed eviction
  std::atomic<uint64_t> oom_evictions{0};       // evictions run with reason Oom
  std::atomic<bool> evicting{false};
};

}  // namespace quelm

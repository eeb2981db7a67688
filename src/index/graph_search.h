// Process-wide state of the graph search: the adaptive breadth AUTO_TUNE and the prefetch mode.
// Thread-safe: AUTO_TUNE is a pair of relaxed atomics (last writer wins), the prefetch mode a
// once-set cell.
#pragma once

#include <atomic>
#include <cstdint>

#include "model/config.h"

namespace quelm {

// The adaptive layer-0 breadth read by indexes whose auto-tune flag is set (starts at 50).
std::atomic<uint64_t>& auto_tune_breadth();
// Successful searches since the last miss (starts at 0).
std::atomic<uint64_t>& auto_tune_successes();
// The search pipeline's adjustment after a vector search: with hits, every tenth success halves
// the breadth (not below 10); without, the breadth grows by half (not above 2000).
void adjust_auto_tune(bool had_hits);

// Sets the process-wide prefetch mode the first time it is called; later calls change nothing.
void set_prefetch_mode_once(PrefetchMode mode);
// The mode set by the first database open, or, before any open, the environment's setting
// (read once per process).
PrefetchMode prefetch_mode();

}  // namespace quelm

/*
 * Supplies the engine's default wall-clock probe from the system clock.
 */
#include "storage/engine/engine_probes.h"

#include <chrono>

namespace quelm {

uint64_t EngineProbes::system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Without the clamp, -1 would wrap to a huge unsigned time.
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace quelm

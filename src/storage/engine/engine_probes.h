// What the engine asks of the machine and the clock, behind one seam so that tests can set
// the process's size, the detected memory and the time: the resident and virtual size
// (/proc/self/statm), the hardware profile (MemTotal and the processor) and the wall clock.
//
// A plain value; the default-constructed one reads the real machine. The functions are called
// from any thread the engine runs on, so a replacement must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "model/hardware.h"

namespace quelm {

struct EngineProbes {
  // (resident bytes, virtual bytes); (0, 0) when unknown.
  std::function<std::pair<uint64_t, uint64_t>()> rss_virt = [] { return _get_rss_virt(); };
  // The hardware profile: its total memory is the memory budget when no limit is configured.
  std::function<HardwareCapabilities()> hardware = [] { return *CAPS; };
  // Milliseconds since the Unix epoch; 0 before it.
  std::function<uint64_t()> wall_clock_ms = system_wall_clock_ms;

  static uint64_t system_wall_clock_ms();
};

}  // namespace quelm

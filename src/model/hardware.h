// The machine and the process as the rest of the system sees them.
//
// `CAPS` is the hardware profile, detected once per process on first use: the vector
// instruction level, the lane family the distance kernels run (16 lanes when AVX-512F is
// usable, else 8), the available CPUs and the total memory (the engine's memory budget when no
// limit is configured), a classification and a score.
//
// The two lane families add a dot product's terms in different orders, so scores may differ in
// their last bits between processors with and without AVX-512F. The testing setting
// QUELMDB_KERNEL_LANES ("8" or "16", read once with the profile) chooses the family whatever
// the processor offers, so that either can run anywhere: 16 lanes without AVX-512F run in
// portable code, slower but with the same results. Any other value is warned of and ignored.
// It changes nothing else: `simd_level`, the profile and the score still describe the machine.
//
// `_get_rss_virt` reads the process's resident and virtual size afresh on every call.
//
// Detection is split into measuring (`HardwareScout::detect`) and a pure classification of
// the measured inputs (`HardwareScout::classify`), so the profile and score rules can be
// checked without the machine they run on.
//
// Thread-safety: everything here may be called from any thread. CAPS is initialised under a
// once-guard and immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/config.h"

namespace quelm {

enum class HardwareProfile : uint8_t { Enterprise = 0, Performance = 1, LowResource = 2 };
std::string_view to_string(HardwareProfile p);

// Vector instruction levels of `simd_level`.
inline constexpr uint8_t kSimdAvx512 = 0;
inline constexpr uint8_t kSimdAvx2 = 1;
inline constexpr uint8_t kSimdScalar = 3;  // neither; 2 is not used

inline constexpr uint64_t kFallbackTotalMemory = 1ULL << 30;  // when /proc/meminfo is unusable

struct HardwareCapabilities {
  uint64_t logical_cores = 1;
  uint64_t total_memory_bytes = kFallbackTotalMemory;
  uint32_t score = 0;
  uint8_t simd_level = kSimdScalar;
  HardwareProfile profile = HardwareProfile::LowResource;
  uint8_t kernel_lanes = 8;  // the distance kernels' lane family: 8 or 16

  bool operator==(const HardwareCapabilities&) const = default;
};

// The variable of the testing setting that chooses the kernels' lane family.
inline constexpr std::string_view kKernelLanesVariable = "QUELMDB_KERNEL_LANES";

// What detection measures, before any rule is applied.
struct HardwareInputs {
  uint8_t simd_level = kSimdScalar;
  std::optional<uint64_t> cpus;          // nullopt when the count could not be obtained
  std::optional<std::string> meminfo;    // the text of /proc/meminfo, nullopt when unreadable
  uint8_t lanes_setting = 0;             // 8 or 16 from QUELMDB_KERNEL_LANES; 0 when not set
};

class HardwareScout {
 public:
  // Measures this machine, classifies it and emits the summary line. Never fails.
  static HardwareCapabilities detect();
  // The rules alone, with the summary line: fallbacks, profile, score and lane family.
  static HardwareCapabilities classify(const HardwareInputs& in);
  // QUELMDB_KERNEL_LANES from `env`: 8 or 16 as set, else 0 (unset, or a warning naming the
  // variable for any other value).
  static uint8_t lanes_setting(const EnvLookup& env);

  // AVX-512F usable -> 0, AVX2 usable -> 1, else 3; "usable" includes the operating
  // system's support for the wider register state.
  static uint8_t detect_simd_level();
  // CPUs in this process's affinity mask; nullopt when it cannot be read.
  static std::optional<uint64_t> available_cpus();
  // MemTotal in bytes from /proc/meminfo text, or 1 GiB when the text (or its first MemTotal
  // line) is missing or unusable.
  static uint64_t total_memory_from_meminfo(const std::optional<std::string>& meminfo);
};

// The process-wide hardware profile; `CAPS->simd_level`. Detected on first use.
class CapsCell {
 public:
  const HardwareCapabilities& get() const;
  const HardwareCapabilities* operator->() const { return &get(); }
  const HardwareCapabilities& operator*() const { return get(); }
};
inline constexpr CapsCell CAPS{};

// (resident bytes, virtual bytes) of this process from /proc/self/statm, taking pages as
// 4096 bytes; (0, 0) when the file cannot be read or parsed, which callers treat as unknown.
std::pair<uint64_t, uint64_t> _get_rss_virt();
// The parsing step alone, for statm text.
std::pair<uint64_t, uint64_t> rss_virt_from_statm(std::string_view statm);

}  // namespace quelm

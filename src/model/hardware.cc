/*
 * Measures the processor, the CPU affinity and the memory, then turns the figures into a profile,
 * a score and a lane count. detect gathers the inputs and hands them to classify; CapsCell::get
 * runs that once and keeps the result for the life of the process. A measurement that fails is
 * replaced by a low default, so callers have no error to handle. The statm functions stand apart
 * from that cached path: they share the file reader and the tokeniser but keep nothing.
 */
#include "model/hardware.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "model/config.h"

namespace quelm {
namespace {

constexpr std::string_view kHardwareTarget = "quelmdb::hardware";
constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kPageSize = 4096;

uint32_t simd_bonus(uint8_t level) {
  switch (level) {
    case kSimdAvx512: return 10;
    case kSimdAvx2: return 5;
    default: return 1;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The tokens are views into s, so the text behind it has to outlive them. Runs of spaces, and
// space at either end, give no empty tokens.
std::vector<std::string_view> split_ascii_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Reads a whole small file; /proc files report size 0, so read until end.
// Probing the machine is no file work a test fails: the system's calls are used as they are.
std::optional<std::string> read_small_file(const char* path) {
  FileOps& ops = *FileOps::system();
  auto fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), {}, ops);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads XCR0, which tells what register state the operating system has enabled. The instruction
// faults unless OSXSAVE is set, so detect_simd_level tests that bit before calling.
uint64_t xgetbv0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

}  // namespace

std::string_view to_string(HardwareProfile p) {
  switch (p) {
    case HardwareProfile::Enterprise: return "Enterprise";
    case HardwareProfile::Performance: return "Performance";
    case HardwareProfile::LowResource: return "LowResource";
  }
  return "LowResource";
}

uint8_t HardwareScout::detect_simd_level() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kSimdScalar;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return kSimdScalar;
  const uint64_t xcr0 = xgetbv0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;   // plus opmask and both ZMM halves
  // __cpuid_count, unlike __get_cpuid, does not check that the leaf exists, so the highest one is
  // asked for first.
  if (__get_cpuid_max(0, nullptr) < 7) return kSimdScalar;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  // The processor and the operating system must both offer a level. With xcr0 at 0x7 and AVX-512F
  // present, 0x7 & 0xE6 is 0x6, so this test fails and AVX2, which needs only 0x6, is tried next.
  if (avx512f && zmm_state) return kSimdAvx512;
  if (avx2 && ymm_state) return kSimdAvx2;
  return kSimdScalar;
}

std::optional<uint64_t> HardwareScout::available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

uint64_t HardwareScout::total_memory_from_meminfo(const std::optional<std::string>& meminfo) {
  if (!meminfo) return kFallbackTotalMemory;
  std::string_view rest = *meminfo;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When no newline is left, nl is npos: the line is the whole remainder and rest becomes empty,
    // which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
    // The first MemTotal line decides, whether or not it is usable.
    const auto tokens = split_ascii_whitespace(line);
    if (tokens.size() < 2) return kFallbackTotalMemory;
    const auto kib = parse_unsigned_decimal<uint64_t>(tokens[1]);
    uint64_t bytes = 0;
    // The figure counts units of 1024 bytes: 16384000 becomes 16777216000 bytes. The unit word
    // after it is not looked at.
    if (!kib || __builtin_mul_overflow(*kib, uint64_t{1024}, &bytes)) return kFallbackTotalMemory;
    return bytes;
  }
  return kFallbackTotalMemory;
}

HardwareCapabilities HardwareScout::classify(const HardwareInputs& in) {
  HardwareCapabilities caps;
  caps.simd_level = in.simd_level;
  caps.logical_cores = in.cpus.value_or(1);
  caps.total_memory_bytes = total_memory_from_meminfo(in.meminfo);
  // AVX-512 with 8 GiB misses this test and ends as Performance, with 2 GiB as LowResource. A
  // machine at the scalar level is LowResource however much memory it has.
  if (caps.simd_level == kSimdAvx512 && caps.total_memory_bytes >= 16 * kGiB) {
    caps.profile = HardwareProfile::Enterprise;
  } else if (caps.simd_level == kSimdScalar || caps.total_memory_bytes < 4 * kGiB) {
    caps.profile = HardwareProfile::LowResource;
  } else {
    caps.profile = HardwareProfile::Performance;
  }
  // The division drops the remainder: 16777216000 bytes are 15.625 GiB and count as 15. With 8
  // CPUs and AVX2 the score is then 2 * 15 + 8 + 5 = 43.
  const uint64_t whole_gib = caps.total_memory_bytes / kGiB;
  // The score is defined in wrapping 32-bit arithmetic.
  caps.score = 2u * static_cast<uint32_t>(whole_gib) + static_cast<uint32_t>(caps.logical_cores) +
               simd_bonus(caps.simd_level);
  const uint8_t native_lanes = caps.simd_level == kSimdAvx512 ? 16 : 8;
  // A setting of 0, or any number but 8 and 16, keeps the processor's own lane count.
  caps.kernel_lanes = in.lanes_setting == 8 || in.lanes_setting == 16 ? in.lanes_setting : native_lanes;
  if (log_enabled()) {
    log_info(kHardwareTarget, fmt::format("Hardware Profile: {} | Cores: {} | RAM: {}GB | Score: {}",
                                          to_string(caps.profile), caps.logical_cores, whole_gib, caps.score));
    if (caps.kernel_lanes != native_lanes) {
      log_info(kHardwareTarget,
               fmt::format("{}={}: the distance kernels run {} lanes where this processor would run {}",
                           kKernelLanesVariable, caps.kernel_lanes, caps.kernel_lanes, native_lanes));
    }
  }
  return caps;
}

uint8_t HardwareScout::lanes_setting(const EnvLookup& env) {
  const EnvValue v = read_env(env, kKernelLanesVariable);
  if (v.kind == EnvValue::Kind::Unset) return 0;
  if (v.is_text()) {
    const auto lanes = parse_unsigned_decimal<uint32_t>(v.text);
    if (lanes && (*lanes == 8 || *lanes == 16)) return uint8_t(*lanes);
  }
  // A testing setting that cannot be honoured leaves the processor's choice, as a bad setting
  // of the configuration leaves its default.
  if (log_enabled()) {
    const std::string shown = v.is_text() ? fmt::format("\"{}\"", v.text) : "a non-Unicode value";
    log_warn(kHardwareTarget, fmt::format("Invalid value for {}: {} (expected 8 or 16) — using default",
                                          kKernelLanesVariable, shown));
  }
  return 0;
}

HardwareCapabilities HardwareScout::detect() {
  HardwareInputs in;
  in.simd_level = detect_simd_level();
  in.cpus = available_cpus();
  in.meminfo = read_small_file("/proc/meminfo");
  in.lanes_setting = lanes_setting(process_env());
  return classify(in);
}

const HardwareCapabilities& CapsCell::get() const {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. CapsCell holds no state, so every CapsCell shares this one result.
  static const HardwareCapabilities caps = HardwareScout::detect();
  return caps;
}

// statm gives the total size first and the resident size second, both in pages, and the returned
// pair has them the other way round: "2500 600" gives {2457600, 10240000}.
std::pair<uint64_t, uint64_t> rss_virt_from_statm(std::string_view statm) {
  const auto tokens = split_ascii_whitespace(statm);
  if (tokens.size() < 2) return {0, 0};
  const auto size = parse_unsigned_decimal<uint64_t>(tokens[0]);
  const auto resident = parse_unsigned_decimal<uint64_t>(tokens[1]);
  uint64_t rss = 0;
  uint64_t virt = 0;
  // Page counts no process can have (their bytes overflow) are as unusable as unreadable text.
  if (!size || !resident || __builtin_mul_overflow(*resident, kPageSize, &rss) ||
      __builtin_mul_overflow(*size, kPageSize, &virt)) {
    return {0, 0};
  }
  return {rss, virt};
}

std::pair<uint64_t, uint64_t> _get_rss_virt() {
  const auto text = read_small_file("/proc/self/statm");
  if (!text) return {0, 0};
  return rss_virt_from_statm(*text);
}

}  // namespace quelm

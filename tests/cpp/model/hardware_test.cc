/*
 * Checks how raw machine facts become a hardware profile, a score, a memory total and a kernel
 * lane count. Most tests pass made-up inputs, such as meminfo text, a SIMD level or an environment
 * map, so their results do not depend on the host. Where a log line is part of the behaviour, a
 * ScopedLogCapture is created before the call and searched afterwards. The last test alone reads
 * the real machine, and so checks relations between values instead of fixed numbers.
 */
#include "model/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "model/config.h"

namespace quelm::hardware_test {
namespace {

// Also the total that classification falls back to when the memory text gives no usable figure,
// which is why it appears as an expected value below.
constexpr uint64_t kGiB = 1ULL << 30;
using Pair = std::pair<uint64_t, uint64_t>;

// Places MemTotal between two other lines with small numbers, so a parser that took the first or
// last figure would report far too little memory.
std::string meminfo_with_total_kib(uint64_t kib) {
  return "MemFree:         1234 kB\nMemTotal:       " + std::to_string(kib) + " kB\nMemAvailable:   99 kB\n";
}

TEST(HardwareClassify, ProfileThresholds) {
  struct Case {
    uint8_t simd;
    uint64_t total_kib;
    HardwareProfile want;
  };
  // The text counts in KiB, so 16 GiB is 16777216 and 4 GiB is 4194304. Both limits are inclusive:
  // one KiB less drops to the lower profile. Memory alone is not enough, as 128 GiB gives only
  // Performance with AVX2 and LowResource with scalar.
  const uint64_t k16g = 16 * kGiB / 1024, k4g = 4 * kGiB / 1024;
  const std::vector<Case> cases = {
      {kSimdAvx512, k16g, HardwareProfile::Enterprise},
      {kSimdAvx512, k16g - 1, HardwareProfile::Performance},
      {kSimdAvx512, k4g, HardwareProfile::Performance},
      {kSimdAvx512, k4g - 1, HardwareProfile::LowResource},
      {kSimdAvx2, k16g * 8, HardwareProfile::Performance},
      {kSimdAvx2, k4g, HardwareProfile::Performance},
      {kSimdAvx2, k4g - 1, HardwareProfile::LowResource},
      {kSimdScalar, k16g * 8, HardwareProfile::LowResource},
  };
  for (const Case& tc : cases) {
    // The cast makes the level print as a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << int(tc.simd) << " " << tc.total_kib);
    const auto caps = HardwareScout::classify({tc.simd, 8, meminfo_with_total_kib(tc.total_kib)});
    EXPECT_EQ(caps.profile, tc.want);
    EXPECT_EQ(caps.total_memory_bytes, tc.total_kib * 1024);
  }
}

TEST(HardwareClassify, ScoreAndSummaryLine) {
  ScopedLogCapture cap;
  // Just under 16 GiB: the whole-GiB figure drops the fraction.
  const auto caps = HardwareScout::classify({kSimdAvx512, 12, meminfo_with_total_kib(16 * kGiB / 1024 - 1)});
  EXPECT_EQ(caps.total_memory_bytes, 16 * kGiB - 1024);
  // Two points per whole GiB, one per core, and a SIMD bonus of 10 for AVX-512. With 15 whole GiB
  // that is 30 + 12 + 10 = 52; rounding the memory up to 16 would give 54.
  EXPECT_EQ(caps.score, 2u * 15 + 12 + 10);
  EXPECT_EQ(caps.logical_cores, 12u);
  EXPECT_EQ(caps.simd_level, kSimdAvx512);
  const auto events = cap.find("Hardware Profile: Performance | Cores: 12 | RAM: 15GB | Score: 52");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Info);

  EXPECT_EQ(HardwareScout::classify({kSimdAvx2, 4, meminfo_with_total_kib(8 * kGiB / 1024)}).score, 16u + 4 + 5);
  // A processor without AVX2 still gets a bonus of 1.
  EXPECT_EQ(HardwareScout::classify({kSimdScalar, 2, meminfo_with_total_kib(8 * kGiB / 1024)}).score, 16u + 2 + 1);
}

TEST(HardwareClassify, FallbacksWhenNothingCanBeRead) {
  ScopedLogCapture cap;
  // An unknown core count becomes 1 and unknown memory becomes 1 GiB. AVX-512 still earns its
  // bonus, but 1 GiB is under the 4 GiB limit, so the profile is LowResource.
  const auto caps = HardwareScout::classify({kSimdAvx512, std::nullopt, std::nullopt});
  EXPECT_EQ(caps.total_memory_bytes, kGiB);
  EXPECT_EQ(caps.logical_cores, 1u);
  EXPECT_EQ(caps.profile, HardwareProfile::LowResource);
  EXPECT_EQ(caps.score, 2u + 1 + 10);
  EXPECT_EQ(cap.find("Hardware Profile: LowResource | Cores: 1 | RAM: 1GB | Score: 13").size(), 1u);
}

// The kernels' lane family follows the processor unless the testing setting chose one, and
// the setting changes nothing else the profile reports.
TEST(HardwareClassify, KernelLanesFollowTheProcessorUnlessTheSettingChoosesThem) {
  struct Case {
    uint8_t simd;
    uint8_t setting;
    uint8_t want;
  };
  // A setting of 0 means none was chosen: AVX-512 then gets 16 lanes and both other levels get 8.
  // A setting of 8 or 16 wins on any processor, even 16 lanes on a scalar one.
  const Case cases[] = {
      {kSimdAvx512, 0, 16}, {kSimdAvx2, 0, 8},   {kSimdScalar, 0, 8},  {kSimdAvx512, 8, 8},
      {kSimdAvx512, 16, 16}, {kSimdAvx2, 16, 16}, {kSimdScalar, 16, 16}, {kSimdAvx2, 8, 8},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << int(tc.simd) << " setting " << int(tc.setting));
    ScopedLogCapture cap;
    HardwareInputs in{tc.simd, 8, meminfo_with_total_kib(32 * kGiB / 1024)};
    const HardwareCapabilities native = HardwareScout::classify(in);
    in.lanes_setting = tc.setting;
    HardwareCapabilities chosen = HardwareScout::classify(in);
    EXPECT_EQ(chosen.kernel_lanes, tc.want);
    const std::string note =
        fmt::format("QUELMDB_KERNEL_LANES={}: the distance kernels run {} lanes where this processor would run {}",
                    tc.want, tc.want, native.kernel_lanes);
    // The note is expected only when the setting changes the outcome: 16 on AVX2 logs it once,
    // while 16 on AVX-512 logs nothing.
    EXPECT_EQ(cap.find(note).size(), tc.want != native.kernel_lanes ? 1u : 0u);
    // With the lane count put back, comparing the whole struct shows that no other field moved.
    chosen.kernel_lanes = native.kernel_lanes;
    EXPECT_EQ(chosen, native);
  }
}

// The setting takes exactly "8" or "16" (the number rule of the configuration); anything else
// is a warning naming the variable, and the processor's choice.
TEST(HardwareSetting, KernelLanesTakeEightOrSixteen) {
  struct Case {
    std::optional<std::string> text;
    uint8_t want;
  };
  // A leading plus is accepted, but surrounding spaces are not trimmed. The last value is 2^32 +
  // 16, which would pass as 16 if it were cut to 32 bits before the check.
  const Case cases[] = {
      {std::nullopt, 0}, {"8", 8},   {"16", 16}, {"+16", 16}, {"", 0},          {"12", 0},
      {"0", 0},          {" 8", 0},  {"8 ", 0},  {"32", 0},   {"sixteen", 0},   {"\xff\xfe", 0},
      {"4294967312", 0},  // 16 past the 32-bit range
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text.value_or("<unset>"));
    ScopedLogCapture cap;
    std::map<std::string, std::string> vars;
    if (tc.text) vars[std::string(kKernelLanesVariable)] = *tc.text;
    EXPECT_EQ(HardwareScout::lanes_setting(env_from_map(vars)), tc.want);
    size_t warnings = 0;
    for (const LogEvent& e : cap.events()) {
      if (e.level != LogLevel::Warn) continue;
      ++warnings;
      EXPECT_THAT(e.message, ::testing::StartsWith("Invalid value for QUELMDB_KERNEL_LANES: "));
    }
    // Unset and empty both give 0, but only the empty text is a bad value and warns; leaving the
    // variable unset is normal and stays silent.
    EXPECT_EQ(warnings, tc.text && tc.want == 0 ? 1u : 0u);
  }
}

TEST(HardwareMeminfo, FirstMemTotalLineDecides) {
  // The kB figure is multiplied by 1024, and tabs, a plus sign and CRLF endings are accepted. The
  // search for a number stays on its own line, so a bare "MemTotal:" does not borrow the 20 from
  // the line after it. Every unusable text gives 1 GiB, including 2^64 - 1, which cannot be
  // multiplied by 1024 in 64 bits.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {"MemTotal:       16384 kB\n", 16384ULL * 1024},
      {"MemTotal: 2048 kB\r\nMemFree: 1 kB\r\n", 2048ULL * 1024},
      {"MemTotal:\t+100 kB", 100ULL * 1024},
      {"Foo: 1\nMemTotal: 10 kB\nMemTotal: 20 kB\n", 10ULL * 1024},
      {"MemTotal: abc kB\nMemTotal: 20 kB\n", kGiB},  // the first line decides even when unusable
      {"MemTotal:\nMemTotal: 20 kB\n", kGiB},
      {"MemTotal:  \n", kGiB},                         // no second token
      {"MemFree: 5 kB\n", kGiB},
      {"", kGiB},
      {std::nullopt, kGiB},
      {"MemTotal: 18446744073709551615 kB\n", kGiB},  // would overflow in bytes
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.value_or("<unreadable>"));
    EXPECT_EQ(HardwareScout::total_memory_from_meminfo(text), want);
  }
}

// The text lists the virtual size first and the resident size second, but the result is (resident,
// virtual), both turned into bytes with 4096-byte pages. If either number is missing or malformed
// both results are zero, even when the first one was readable.
TEST(HardwareStatm, ResidentAndVirtualInPages) {
  EXPECT_EQ(rss_virt_from_statm("2048 512 100 1 0 300 0\n"), Pair(512ULL * 4096, 2048ULL * 4096));
  EXPECT_EQ(rss_virt_from_statm("2048"), Pair(0ULL, 0ULL));
  EXPECT_EQ(rss_virt_from_statm(""), Pair(0ULL, 0ULL));
  EXPECT_EQ(rss_virt_from_statm("2048 x 1"), Pair(0ULL, 0ULL));
  EXPECT_EQ(rss_virt_from_statm("-1 5"), Pair(0ULL, 0ULL));
}

TEST(HardwareLive, DetectionOfThisMachineIsConsistent) {
  const auto [rss, virt] = _get_rss_virt();
  // Zero is what the statm parser gives for unreadable text, so a positive figure shows that the
  // read worked.
  EXPECT_GT(rss, 0u);
  EXPECT_GE(virt, rss);
  const HardwareCapabilities& caps = *CAPS;
  EXPECT_EQ(&caps, &CAPS.get());  // detected once
  EXPECT_GE(caps.logical_cores, 1u);
  EXPECT_TRUE(caps.simd_level == kSimdAvx512 || caps.simd_level == kSimdAvx2 || caps.simd_level == kSimdScalar);
  // Detecting again must match the stored level, since the processor does not change while the
  // test runs.
  EXPECT_EQ(caps.simd_level, HardwareScout::detect_simd_level());
}

}  // namespace
}  // namespace quelm::hardware_test

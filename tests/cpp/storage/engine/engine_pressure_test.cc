// The engine's statistics and memory-pressure check, with the process's size and the clock set
// through the probes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "engine_test_util.h"
#include "storage/engine/storage_engine.h"
#include "testing/engine_internals.h"

namespace quelm::engine_pressure_test {
namespace {

using namespace quelm::testing;

thread_local uint64_t tl_rss = 0;  // the resident size the probes report on this thread

struct PressureEngine {
  std::shared_ptr<StorageEngine> engine;
  std::shared_ptr<std::atomic<uint64_t>> evictions_timed = std::make_shared<std::atomic<uint64_t>>(0);

  explicit PressureEngine(std::optional<uint64_t> limit, bool read_only = false) {
    Config c = test_config();
    c.backend = BackendKind::InMemory;
    c.memory_limit = limit;
    c.read_only = read_only;
    EngineOpenOptions o;
    o.probes.rss_virt = [] { return std::pair<uint64_t, uint64_t>{tl_rss, 0}; };
    // Asked for once per governed eviction, at its end.
    o.probes.wall_clock_ms = [n = evictions_timed] { return 1000 + n->fetch_add(1); };
    auto opened = StorageEngine::open_with_config("unused", c, std::move(o));
    if (!opened) std::abort();
    engine = *opened;
  }
  Status check(uint64_t rss, PressureMode mode = PressureMode::Refuse) {
    tl_rss = rss;
    return engine->check_pressure(mode);
  }
  MemoryGovernor& governor() { return testing::EngineInternals::memory_governor(*engine); }
};

TEST(MemoryGovernor, MarksFromTheBudget) {
  const MemoryGovernor g(1'000'000);
  EXPECT_EQ(g.high_mark_bytes, 750'000u);
  EXPECT_EQ(g.low_mark_bytes, 675'000u);
  const MemoryGovernor none(0);
  EXPECT_EQ(none.high_mark_bytes, UINT64_MAX);
  EXPECT_EQ(none.low_mark_bytes, UINT64_MAX);
  const MemoryGovernor huge(UINT64_MAX);
  EXPECT_EQ(huge.high_mark_bytes, saturating_u64(double(UINT64_MAX) * 0.75));
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
}

// With a limit of 1,000,000 bytes: the hard threshold at 800,000 refuses, the high mark at
// 750,000 evicts quietly; each check is decided on its own reading.
TEST(CheckPressure, ThresholdsOfAOneMillionByteLimit) {
  PressureEngine p(1'000'000);
  ScopedLogCapture capture;

  EXPECT_TRUE(p.check(700'000));
  EXPECT_EQ(p.governor().last_reading_bytes, 700'000u);
  EXPECT_EQ(p.governor().last_eviction_ms, 0u);

  EXPECT_TRUE(p.check(760'000));  // above the high mark: one governed eviction
  EXPECT_EQ(p.governor().last_reading_bytes, 760'000u);
  EXPECT_EQ(p.governor().last_eviction_ms, 1000u);
  EXPECT_EQ(*p.evictions_timed, 1u);

  auto refused = p.check(900'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<err::ResourceLimit>());
  EXPECT_EQ(refused.error().message(),
            "Resource limit exceeded: Memory pressure: 900000 bytes used (90% of 1000000 limit, threshold 80%)");
  EXPECT_EQ(p.governor().last_reading_bytes, 760'000u);  // the pressure branch stores nothing
  const auto warnings = capture.find("Memory pressure detected — triggering auto-eviction");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("effective_bytes"), "900000");
  EXPECT_EQ(*warnings[0].field("threshold_pct"), "80");
  EXPECT_EQ(*warnings[0].field("reason"), "Watermark");

  // No latch: the reading fell, the next check succeeds without evicting.
  EXPECT_TRUE(p.check(500'000));
  EXPECT_EQ(p.governor().last_reading_bytes, 500'000u);
  EXPECT_EQ(*p.evictions_timed, 1u);
}

TEST(CheckPressure, PastTheWholeBudgetTheReasonIsOom) {
  PressureEngine p(1'000'000);
  ScopedLogCapture capture;
  auto refused = p.check(1'200'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Resource limit exceeded: Memory pressure: 1200000 bytes used (120% of 1000000 limit, threshold 80%)");
  EXPECT_EQ(*capture.find("Memory pressure detected — triggering auto-eviction")[0].field("reason"), "Oom");
  EXPECT_EQ(p.governor().oom_evictions, 1u);
}

// Deletes free memory: above the threshold they evict and go on.
TEST(CheckPressure, EvictOnlyModeNeverRefuses) {
  PressureEngine p(1'000'000);
  ScopedLogCapture capture;
  EXPECT_TRUE(p.check(900'000, PressureMode::EvictOnly));
  EXPECT_TRUE(p.check(5'000'000, PressureMode::EvictOnly));
  EXPECT_EQ(capture.find("Memory pressure detected — triggering auto-eviction").size(), 2u);
  EXPECT_EQ(p.governor().oom_evictions, 1u);
}

TEST(CheckPressure, ALimitOfZeroNeverRefusesNorEvicts) {
  PressureEngine p(0);
  ScopedLogCapture capture;
  for (uint64_t rss : {uint64_t{1}, uint64_t{1'000'000'000}, UINT64_MAX}) EXPECT_TRUE(p.check(rss));
  EXPECT_TRUE(capture.find("Memory pressure detected — triggering auto-eviction").empty());
  EXPECT_EQ(*p.evictions_timed, 0u);
}

// Another governed eviction in progress: the check succeeds without one of its own.
TEST(CheckPressure, OneGovernedEvictionAtATime) {
  PressureEngine p(1'000'000);
  p.governor().evicting = true;
  EXPECT_TRUE(p.check(760'000));
  EXPECT_EQ(*p.evictions_timed, 0u);
  p.governor().evicting = false;
  EXPECT_TRUE(p.check(760'000));
  EXPECT_EQ(*p.evictions_timed, 1u);
}

// A read-only engine cannot evict: the failure is a warning, the check's own outcome stands.
TEST(CheckPressure, AFailedEvictionIsOnlyAWarning) {
  PressureEngine p(1'000'000, /*read_only=*/true);
  ScopedLogCapture capture;
  EXPECT_EQ(p.check(900'000).error().message(),
            "Resource limit exceeded: Memory pressure: 900000 bytes used (90% of 1000000 limit, threshold 80%)");
  EXPECT_TRUE(p.check(760'000));
  EXPECT_EQ(capture.find("eviction failed: Validation error on read_only: StorageEngine is read-only; write "
                         "operation rejected")
                .size(),
            1u);
  EXPECT_EQ(capture.find("memory-governor eviction failed: Validation error on read_only: StorageEngine is "
                         "read-only; write operation rejected")
                .size(),
            1u);
}

// Without a resident size the engine's own figures decide: the mapped resident bytes.
TEST(CheckPressure, AnUnreadableResidentSizeFallsBackToTheEnginesFigures) {
  PressureEngine p(100);
  const EngineStats s = p.engine->stats();
  ASSERT_TRUE(s.mapped_resident_bytes.has_value());  // the heap segment's header page at least
  ASSERT_GT(*s.mapped_resident_bytes, 80u);
  auto refused = p.check(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(fmt::format("Memory pressure: {} bytes used", *s.mapped_resident_bytes)),
            std::string::npos)
      << refused.error().message();
}

TEST(EngineStats, AMemoryEngineCountsItsHeapSegment) {
  PressureEngine p(123'456'789);
  const EngineStats s = p.engine->stats();
  EXPECT_EQ(s.estimated_memory_bytes, 67'108'864u + p.engine->index()->estimate_memory_bytes());
  EXPECT_EQ(s.memory_limit_bytes, 123'456'789u);
  EXPECT_EQ(s.index_nodes, 0u);
  EXPECT_EQ(s.volatile_cache_entries, 0u);
}

TEST(EngineStats, WithoutALimitTheDetectedMemoryIsTheBudget) {
  Config c = test_config();
  c.backend = BackendKind::InMemory;
  EngineOpenOptions o;
  o.probes.hardware = [] {
    HardwareCapabilities caps;
    caps.total_memory_bytes = 5'000'000'000;
    return caps;
  };
  auto engine = StorageEngine::open_with_config("unused", c, std::move(o));
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ((*engine)->stats().memory_limit_bytes, 5'000'000'000u);
  EXPECT_EQ(testing::EngineInternals::memory_governor(*(*engine)).high_mark_bytes, 3'750'000'000u);
}

// Checks on several threads at once, each with its own reading, next to statistics: each is
// decided on its own reading, whatever the others stored in the governor.
TEST(CheckPressure, ConcurrentChecksAreEachDecidedOnTheirOwnReading) {
  PressureEngine p(1'000'000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint64_t rss : {uint64_t{700'000}, uint64_t{760'000}, uint64_t{900'000}, uint64_t{0}}) {
    threads.emplace_back([&, rss] {
      for (int i = 0; i < 300; ++i) {
        if (rss == 0) {
          if (p.engine->stats().memory_limit_bytes != 1'000'000) ++wrong;
          continue;
        }
        const bool refused = !p.check(rss).has_value();
        if (refused != (rss > 800'000)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(*p.evictions_timed, 1u);
  EXPECT_FALSE(p.governor().evicting);
}

}  // namespace
}  // namespace quelm::engine_pressure_test

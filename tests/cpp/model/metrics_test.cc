#include "model/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quelm::metrics::metrics_test {
namespace {

// The metrics are process-wide and other tests may touch them, so every check here works
// on differences from a snapshot taken at its start.

TEST(Metrics, SnapshotNamesEveryValueOnceInLayoutOrder) {
  const auto values = snapshot().named_values();
  ASSERT_EQ(values.size(), kMetricCount);
  std::set<std::string_view> names;
  for (const auto& [name, v] : values) names.insert(name);
  EXPECT_EQ(names.size(), kMetricCount);
  EXPECT_EQ(values.front().first, "EVICTIONS_TOTAL");
  EXPECT_EQ(values[43].first, "LAST_MMAP_RESIDENT_BYTES_PRESENT");
  EXPECT_EQ(values[47].first, "TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL");
  EXPECT_EQ(values.back().first, "LAST_DEFERRED_LINKS_MS");
}

TEST(Metrics, EachNameReadsItsOwnAtomic) {
  // Give every value a distinct increment and check each named value moved by its own amount,
  // which catches a snapshot that loads the wrong atomic into a field.
  const auto before = snapshot().named_values();
  uint64_t amount = 1;
#define QUELM_BUMP(name) add(name, amount++);
  QUELM_METRICS_BEFORE_FLAG(QUELM_BUMP)
  amount++;  // the flag's position
  QUELM_METRICS_AFTER_FLAG(QUELM_BUMP)
#undef QUELM_BUMP
  const auto after = snapshot().named_values();
  for (size_t i = 0; i < kMetricCount; ++i) {
    if (after[i].first == "LAST_MMAP_RESIDENT_BYTES_PRESENT") continue;
    EXPECT_EQ(after[i].second - before[i].second, i + 1) << after[i].first;
  }
}

TEST(Metrics, HighWaterMarkKeepsTheLargestReading) {
  const uint64_t base = LAST_STARTUP_MS.load();
  raise_to_max(LAST_STARTUP_MS, base + 500);
  raise_to_max(LAST_STARTUP_MS, base + 20);  // a smaller, later open
  EXPECT_EQ(LAST_STARTUP_MS.load(), base + 500);
  raise_to_max(LAST_STARTUP_MS, base + 501);
  EXPECT_EQ(LAST_STARTUP_MS.load(), base + 501);
}

TEST(Metrics, HighWaterMarkUnderContention) {
  const uint64_t base = LAST_WAL_RECORDS_REPLAYED.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, base] {
      for (uint64_t i = 0; i < 2000; ++i) raise_to_max(LAST_WAL_RECORDS_REPLAYED, base + i * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LAST_WAL_RECORDS_REPLAYED.load(), base + 1999 * 4 + 3);
}

TEST(Metrics, QuantisationCountersAndUpDownGauge) {
  const auto q = QUANTIZED_NODES_TOTAL.load(), p = PROMOTED_NODES_TOTAL.load(), cur = CURRENT_QUANTIZED_NODES.load();
  for (int i = 0; i < 3; ++i) {
    add(QUANTIZED_NODES_TOTAL, 1);
    add(CURRENT_QUANTIZED_NODES, 1);
  }
  add(PROMOTED_NODES_TOTAL, 1);
  subtract(CURRENT_QUANTIZED_NODES, 1);
  EXPECT_EQ(QUANTIZED_NODES_TOTAL.load() - q, 3u);
  EXPECT_EQ(PROMOTED_NODES_TOTAL.load() - p, 1u);
  EXPECT_EQ(CURRENT_QUANTIZED_NODES.load() - cur, 2u);
}

TEST(Metrics, GaugeRefreshOverwritesAndZeroesAnUnmeasuredMmapFigure) {
  refresh_gauges({10, 2000, 777, 5}, {4096, 8192});
  MetricsSnapshot s = snapshot();
  EXPECT_EQ(s.LAST_PROCESS_RSS_BYTES, 4096u);
  EXPECT_EQ(s.LAST_PROCESS_VIRTUAL_BYTES, 8192u);
  EXPECT_EQ(s.LAST_HNSW_NODES_COUNT, 10u);
  EXPECT_EQ(s.LAST_HNSW_LOGICAL_BYTES, 2000u);
  EXPECT_EQ(s.LAST_MMAP_RESIDENT_BYTES, 777u);
  EXPECT_TRUE(s.LAST_MMAP_RESIDENT_BYTES_PRESENT);
  EXPECT_EQ(s.LAST_VOLATILE_CACHE_ENTRIES, 5u);

  // Gauges take the fresh reading even when it is smaller.
  refresh_gauges({3, 100, std::nullopt, 0}, {1, 2});
  s = snapshot();
  EXPECT_EQ(s.LAST_HNSW_NODES_COUNT, 3u);
  EXPECT_EQ(s.LAST_PROCESS_RSS_BYTES, 1u);
  EXPECT_EQ(s.LAST_MMAP_RESIDENT_BYTES, 0u);
  EXPECT_FALSE(s.LAST_MMAP_RESIDENT_BYTES_PRESENT);

  refresh_gauges({});  // the process sizes come from /proc/self/statm
  EXPECT_GT(LAST_PROCESS_RSS_BYTES.load(), 0u);
}

TEST(Metrics, ReportKeys) {
  EXPECT_EQ(report_key("LAST_STARTUP_MS"), "startup_ms");
  EXPECT_EQ(report_key("LAST_WAL_REPLAY_MS"), "wal_replay_ms");
  EXPECT_EQ(report_key("TEXT_POSTINGS_WRITTEN_TOTAL"), "text_postings_written");
  EXPECT_EQ(report_key("LAST_PROCESS_RSS_BYTES"), "process_rss_bytes");
  EXPECT_EQ(report_key("CURRENT_QUANTIZED_NODES"), "current_quantized_nodes");
}

}  // namespace
}  // namespace quelm::metrics::metrics_test

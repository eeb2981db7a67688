#include "model/quant_governor.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace quelm::quant_governor_test {
namespace {

TEST(QuantizationGovernor, StartsWithTheFixedThresholds) {
  QuantizationGovernor g;
  EXPECT_EQ(g.tick(), 0u);
  EXPECT_EQ(g.cold_threshold(), 100u);
  EXPECT_EQ(g.hot_threshold(), 5u);
  EXPECT_TRUE(g.enabled());
  EXPECT_EQ(g.size(), 0u);
}

TEST(QuantizationGovernor, RecordsCountsAndTheTickOfTheLastAccess) {
  QuantizationGovernor g;
  const NodeId a = make_u128(1, 2), b = make_u128(~0ULL, ~0ULL);
  for (int i = 0; i < 3; ++i) g.record_access(a);
  g.record_access(b);
  EXPECT_EQ(g.entry(a), (AccessEntry{3, 0}));  // no maintenance run yet: tick 0
  EXPECT_EQ(g.entry(b), (AccessEntry{1, 0}));

  EXPECT_EQ(g.advance_tick(), 1u);
  g.advance_tick();
  g.record_access(a);
  EXPECT_EQ(g.entry(a), (AccessEntry{4, 2}));
  EXPECT_EQ(g.entry(b), (AccessEntry{1, 0}));

  std::map<NodeId, AccessEntry> seen;
  g.scan([&](NodeId id, const AccessEntry& e) { seen[id] = e; });
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[a].access_count, 4u);
}

TEST(QuantizationGovernor, ResetDropsTheHistory) {
  QuantizationGovernor g;
  const NodeId a = 7, missing = 8;
  g.record_access(a);
  g.record_access(a);
  g.reset(missing);  // no entry: nothing changes
  EXPECT_EQ(g.size(), 1u);
  g.reset(a);
  EXPECT_FALSE(g.entry(a));
  g.advance_tick();
  g.record_access(a);
  EXPECT_EQ(g.entry(a), (AccessEntry{1, 1}));
}

TEST(QuantizationGovernor, ConcurrentReadsLoseNoAccess) {
  QuantizationGovernor g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&g] {
      for (NodeId id = 0; id < 500; ++id) g.record_access(id % 50);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.size(), 50u);
  uint64_t total = 0;
  g.scan([&](NodeId, const AccessEntry& e) { total += e.access_count; });
  EXPECT_EQ(total, 4u * 500);
}

}  // namespace
}  // namespace quelm::quant_governor_test

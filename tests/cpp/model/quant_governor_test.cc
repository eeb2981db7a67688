/*
 * Checks the access history kept per node id: a count, and the tick at which the id was last read.
 * Recording an access stamps the current tick, and advance_tick moves that tick on without
 * touching existing entries. The batched call is held to the same result as single calls, and both
 * are run from several threads to show that no count is lost.
 */
#include "model/quant_governor.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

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
  // An entry reads as count, then tick of the last access.
  EXPECT_EQ(g.entry(a), (AccessEntry{3, 0}));  // no maintenance run yet: tick 0
  EXPECT_EQ(g.entry(b), (AccessEntry{1, 0}));

  // Returns the tick after the increment, so the first call gives 1.
  EXPECT_EQ(g.advance_tick(), 1u);
  g.advance_tick();
  g.record_access(a);
  // The count carries on from 3 across ticks while the tick is replaced; b was not read again and
  // keeps tick 0.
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
  // Counting restarts at 1 instead of resuming from 2, and the new entry takes the current tick.
  EXPECT_EQ(g.entry(a), (AccessEntry{1, 1}));
}

TEST(QuantizationGovernor, ConcurrentReadsLoseNoAccess) {
  QuantizationGovernor g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&g] {
      // Each thread reads each of the 50 ids ten times, so the threads keep meeting on the same
      // entries, including while these are first created.
      for (NodeId id = 0; id < 500; ++id) g.record_access(id % 50);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.size(), 50u);
  uint64_t total = 0;
  g.scan([&](NodeId, const AccessEntry& e) { total += e.access_count; });
  EXPECT_EQ(total, 4u * 500);
}

// A read of many ids records them in one call: the history must come out as one
// record_access per id would leave it, repeats and the current tick included.
TEST(QuantizationGovernor, RecordingManyIdsAtOnceEqualsRecordingEachInTurn) {
  const NodeId a = make_u128(1, 2), b = make_u128(~0ULL, 3);
  // Covers an empty batch, new ids, and repeats of both a new and an existing id. For {a, b, a}
  // both governors should end with a at {2, 1} and b at {2, 1}.
  const std::vector<std::vector<NodeId>> cases = {{}, {a}, {a, b, a}, {b, b, b, b, b}};
  for (const std::vector<NodeId>& ids : cases) {
    QuantizationGovernor batched, single;
    batched.record_access(b);  // an entry made before, grown by the batch
    single.record_access(b);
    // The earlier access to b stays at tick 0, so a batch that raised the count but left the tick
    // alone would be noticed.
    batched.advance_tick();
    single.advance_tick();
    batched.record_accesses(ids);
    for (NodeId id : ids) single.record_access(id);
    std::map<NodeId, AccessEntry> got, want;
    batched.scan([&](NodeId id, const AccessEntry& e) { got[id] = e; });
    single.scan([&](NodeId id, const AccessEntry& e) { want[id] = e; });
    EXPECT_EQ(got, want) << ids.size() << " ids";
  }
  // Checks fixed numbers as well, since the comparison above would also pass if both ways of
  // recording were wrong alike.
  QuantizationGovernor g;
  g.advance_tick();
  g.record_accesses(std::vector<NodeId>{a, a});
  EXPECT_EQ(g.entry(a), (AccessEntry{2, 1}));
}

TEST(QuantizationGovernor, ConcurrentBatchedAndSingleReadsLoseNoAccess) {
  QuantizationGovernor g;
  std::vector<NodeId> batch;
  for (NodeId id = 0; id < 50; ++id) batch.push_back(id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&g, &batch, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads 0 and 2 record in batches, 1 and 3 one id at a time, all on the same 50 ids.
        if (t % 2 == 0) {
          g.record_accesses(batch);
        } else {
          for (NodeId id : batch) g.record_access(id);
        }
        // The tick moves during the reads, so an entry's last tick depends on timing and only the
        // counts, 4 * 200 = 800 per id, are checked.
        if (round % 50 == 0) g.advance_tick();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.size(), 50u);
  for (NodeId id = 0; id < 50; ++id) EXPECT_EQ(g.entry(id)->access_count, 4u * 200) << u128_to_string(id);
}

}  // namespace
}  // namespace quelm::quant_governor_test

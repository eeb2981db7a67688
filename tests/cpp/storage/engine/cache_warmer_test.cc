// Co-access statistics: ordered pair counts, the halving every 1000 counted calls, the pair
// limit, and the companions a read may prefetch.
#include "storage/engine/cache_warmer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quelm::cache_warmer_test {
namespace {

void record(CacheWarmer& w, std::vector<u128> ids) { w.record_co_access(ids); }

TEST(CacheWarmer, CountsOrderedPairsByPosition) {
  CacheWarmer w;
  record(w, {});
  record(w, {1});
  EXPECT_EQ(w.counted_calls(), 0u);
  EXPECT_EQ(w.tracked_pairs(), 0u);

  record(w, {1, 2});
  record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 2u);
  EXPECT_EQ(w.pair_count(2, 1), std::nullopt);

  record(w, {3, 4, 5});
  EXPECT_EQ(w.pair_count(3, 4), 1u);
  EXPECT_EQ(w.pair_count(3, 5), 1u);
  EXPECT_EQ(w.pair_count(4, 5), 1u);
  EXPECT_EQ(w.pair_count(5, 3), std::nullopt);

  record(w, {6, 6});  // an id listed twice pairs with itself
  EXPECT_EQ(w.pair_count(6, 6), 1u);
  EXPECT_EQ(w.counted_calls(), 4u);
  EXPECT_EQ(w.tracked_pairs(), 5u);
}

TEST(CacheWarmer, HalvesBeforeThe1001stCallRecords) {
  CacheWarmer w;
  record(w, {7, 8});  // a pair seen once vanishes at the first halving, with its outer entry
  for (int i = 0; i < 999; ++i) record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 999u);
  EXPECT_EQ(w.counted_calls(), 1000u);
  record(w, {1, 2});  // the 1001st: 999 / 2 = 499, then + 1
  EXPECT_EQ(w.pair_count(1, 2), 500u);
  EXPECT_EQ(w.pair_count(7, 8), std::nullopt);
  EXPECT_EQ(w.tracked_pairs(), 1u);

  // The next halving comes at the 2001st call, not before.
  for (int i = 0; i < 999; ++i) record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 1499u);
  record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 750u);
}

TEST(CacheWarmer, AThousandCallsOfOnePairThenAHalving) {
  CacheWarmer w;
  for (int i = 0; i < 1000; ++i) record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 1000u);
  record(w, {1, 2});
  EXPECT_EQ(w.pair_count(1, 2), 501u);
}

TEST(CacheWarmer, AHalvingKeepsEverySurvivorFindableAmongManyDropped) {
  // 200 ids pair each with every later one once; the multiples of 8 pair once more. The halving
  // drops the pairs counted once from the middle of long probe runs and lays out the survivors
  // afresh (id 0's 199 companions shrink to 24): each survivor must still be found with its
  // halved count, and nothing dropped may be.
  CacheWarmer w;
  std::vector<u128> all, eighths;
  for (u128 id = 0; id < 200; ++id) {
    all.push_back(id);
    if (id % 8 == 0) eighths.push_back(id);
  }
  w.record_co_access(all);
  w.record_co_access(eighths);
  for (int i = 0; i < 999; ++i) record(w, {1000, 1001});  // the 1001st counted call halves first
  EXPECT_EQ(w.tracked_pairs(), 25u * 24u / 2u + 1u);
  size_t wrong = 0;
  for (u128 a = 0; a < 200; ++a) {
    for (u128 b = a + 1; b < 200; ++b) {
      const auto expected = a % 8 == 0 && b % 8 == 0 ? std::optional<uint32_t>(1) : std::nullopt;
      wrong += w.pair_count(a, b) != expected;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(w.pair_count(1000, 1001), 500u);  // 999 / 2, then + 1
  record(w, {0, 8});  // the relaid table still takes counts
  EXPECT_EQ(w.pair_count(0, 8), 2u);
}

TEST(CacheWarmer, AtThePairLimitOnlyKnownPairsGrow) {
  CacheWarmer w(CacheWarmer::kPrefetchLimit, /*pair_limit=*/3);
  record(w, {1, 2, 3});  // three pairs: the limit is reached by this call
  EXPECT_TRUE(w.saturated());
  // The saturating call counted its pairs once, not again as known pairs.
  EXPECT_EQ(w.pair_count(1, 2), 1u);

  record(w, {1, 2, 4});  // 1->2 is known, 1->4 and 2->4 are new and refused
  EXPECT_EQ(w.pair_count(1, 2), 2u);
  EXPECT_EQ(w.pair_count(1, 4), std::nullopt);
  EXPECT_EQ(w.pair_count(2, 4), std::nullopt);
  EXPECT_EQ(w.tracked_pairs(), 3u);

  // Lift 1->2 high enough to survive the halving; the others fall to 0 and go.
  for (int i = 0; i < 997; ++i) record(w, {1, 2});
  EXPECT_EQ(w.counted_calls(), 999u);
  EXPECT_EQ(w.pair_count(1, 2), 999u);
  EXPECT_EQ(w.pair_count(1, 3), 1u);
  record(w, {9, 9});  // call 1000: no halving yet, still refused
  EXPECT_EQ(w.pair_count(9, 9), std::nullopt);
  record(w, {9, 9});  // call 1001: the halving leaves one pair, so new pairs come in again
  EXPECT_FALSE(w.saturated());
  EXPECT_EQ(w.pair_count(1, 3), std::nullopt);
  EXPECT_EQ(w.pair_count(9, 9), 1u);
  EXPECT_EQ(w.tracked_pairs(), 2u);
}

TEST(CacheWarmer, OneLongListStopsAtThePairLimit) {
  // 1,000 ids hold 499,500 pairs; a limit of 1,000 must bound the map within the call.
  CacheWarmer w(CacheWarmer::kPrefetchLimit, /*pair_limit=*/1000);
  std::vector<u128> ids;
  for (u128 id = 1; id <= 1000; ++id) ids.push_back(id);
  w.record_co_access(ids);
  EXPECT_TRUE(w.saturated());
  EXPECT_EQ(w.tracked_pairs(), 1000u);
  // Pairs are admitted in list order: id 1's 999 later ids, then id 2's first one.
  EXPECT_EQ(w.pair_count(1, 1000), 1u);
  EXPECT_EQ(w.pair_count(2, 3), 1u);
  EXPECT_EQ(w.pair_count(2, 4), std::nullopt);
  EXPECT_EQ(w.pair_count(500, 501), std::nullopt);

  // In one call the pairs past the limit still strengthen the known ones, counted once each.
  CacheWarmer v(CacheWarmer::kPrefetchLimit, /*pair_limit=*/4);
  record(v, {1, 2});
  record(v, {3, 4, 5, 1, 2});  // 3->4, 3->5, 3->1 fill the limit; 1->2 is known and grows
  EXPECT_EQ(v.tracked_pairs(), 4u);
  EXPECT_EQ(v.pair_count(3, 1), 1u);
  EXPECT_EQ(v.pair_count(3, 2), std::nullopt);
  EXPECT_EQ(v.pair_count(1, 2), 2u);
  EXPECT_EQ(v.pair_count(4, 5), std::nullopt);
}

TEST(CacheWarmer, CompanionsAboveTheThresholdMostCountedFirstWithinTheLimit) {
  CacheWarmer w(/*prefetch_limit=*/3);
  auto times = [&](u128 companion, int n) {
    for (int i = 0; i < n; ++i) record(w, {1, companion});
  };
  times(10, 2);  // below the threshold of 3
  times(11, 3);
  times(12, 9);
  times(13, 5);
  times(14, 4);
  const auto none_cached = [](u128) { return false; };
  EXPECT_EQ(w.prefetch_candidates(1, none_cached), (std::vector<u128>{12, 13, 14}));
  // A cached companion keeps its place in the limit but is not read again.
  EXPECT_EQ(w.prefetch_candidates(1, [](u128 id) { return id == 13; }), (std::vector<u128>{12, 14}));
  EXPECT_TRUE(w.prefetch_candidates(2, none_cached).empty());

  CacheWarmer off(/*prefetch_limit=*/0);
  for (int i = 0; i < 5; ++i) off.record_co_access(std::vector<u128>{1, 2});
  EXPECT_TRUE(off.prefetch_candidates(1, none_cached).empty());
}

}  // namespace
}  // namespace quelm::cache_warmer_test

// Leveled strategy: the level target sizes (defaults, ratio lists, conversions that would be
// undefined), and the choice over versions of fake tables: the direct move to the last level,
// the canonical first level, the trivial move of level 0, scores and their ties, the minimal
// merge with its size cap, hidden tables and versions outside the strategy's limits.
#include "store/lsm/leveled_strategy.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "store/lsm/fake_handles.h"
#include "store/lsm/tree_fixture.h"
#include "testing/temp_dir.h"

namespace quelm::store::leveled_strategy_test {
namespace {

using quelm::testing::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(LeveledTargetSizeTest, TargetsPerCanonicalLevel) {
  const leveled::Strategy defaults;
  const std::array<uint64_t, 6> want = {268'435'456,         2'684'354'560,         26'843'545'600,
                                        268'435'456'000,     2'684'354'560'000,     26'843'545'600'000};
  for (size_t r = 1; r <= 6; ++r) EXPECT_EQ(defaults.level_target_size(r), want[r - 1]) << "r=" << r;

  const leveled::Strategy two_ratios({8.0f, 12.0f}, 64 * kMiB, 4);
  EXPECT_EQ(two_ratios.level_target_size(2), 2'147'483'648u);
  EXPECT_EQ(two_ratios.level_target_size(3), 25'769'803'776u);

  const leveled::Strategy empty_policy({}, 64 * kMiB, 4);
  for (size_t r = 1; r <= 6; ++r) EXPECT_EQ(empty_policy.level_target_size(r), want[r - 1]) << "r=" << r;
}

TEST(LeveledTargetSizeTest, ProductsOutsideSixtyFourBitsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(leveled::Strategy({nan}, 64 * kMiB, 4).level_target_size(2), kU64Max);
  EXPECT_EQ(leveled::Strategy({1e30f}, 64 * kMiB, 4).level_target_size(2), kU64Max);
  EXPECT_EQ(leveled::Strategy({-2.0f}, 64 * kMiB, 4).level_target_size(2), 0u);
  EXPECT_EQ(leveled::Strategy({10.0f}, kU64Max, 4).level_target_size(1), kU64Max);
  // 2^63 is representable and within range; truncation toward zero below it.
  EXPECT_EQ(leveled::Strategy({0.75f}, 1, 1).level_target_size(2), 0u);
}

TEST(LeveledConfigTest, NameAndStoredBytes) {
  const leveled::Strategy s;
  EXPECT_EQ(s.get_name(), "LeveledCompaction");
  const StrategyConfig c = s.get_config();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].second, Bytes{4});
  EXPECT_EQ(c[1].second, (Bytes{0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(c[2].second, (Bytes{0x01, 0x00, 0x00, 0x20, 0x41}));
}

// A table of a test version: its id, key range and file size.
struct T {
  uint64_t id;
  std::string min;
  std::string max;
  uint64_t size = 100;
};
using RunSpec = std::vector<T>;
using LevelSpec = std::vector<RunSpec>;
using VersionSpec = std::array<LevelSpec, 7>;

Version version_of(const VersionSpec& spec, size_t level_count = 7) {
  std::vector<LevelPtr> levels;
  for (size_t l = 0; l < level_count; ++l) {
    std::vector<RunPtr> runs;
    for (const RunSpec& run : spec[l]) {
      std::vector<TablePtr> tables;
      for (const T& t : run) {
        auto fake = testing::table(t.id, t.min, t.max);
        fake->file_size_ = t.size;
        tables.push_back(std::move(fake));
      }
      runs.push_back(std::make_shared<const Run>(std::move(tables)));
    }
    levels.push_back(std::make_shared<const Level>(std::move(runs)));
  }
  return Version::from_levels(1, TreeType::Standard, std::move(levels), std::make_shared<const BlobFileList>(),
                              std::make_shared<const FragmentationMap>());
}

Choice move(std::set<uint64_t> ids, uint8_t dest, uint8_t canonical, uint64_t target) {
  return choice::Move{Input{std::move(ids), dest, canonical, target}};
}
Choice merge(std::set<uint64_t> ids, uint8_t dest, uint8_t canonical, uint64_t target) {
  return choice::Merge{Input{std::move(ids), dest, canonical, target}};
}
const Choice kNothing = choice::DoNothing{};

class LeveledChooseTest : public ::testing::Test {
 protected:
  Choice choose(const leveled::Strategy& s, const VersionSpec& spec, std::vector<uint64_t> hidden = {}) {
    CompactionState state;
    state.hidden_set.hide(hidden);
    return s.choose(version_of(spec), config_, state);
  }
  TempDir dir_;
  lsm::Config config_ = testing::tree_config(dir_.file("tree"));
};

TEST_F(LeveledChooseTest, ChoicesOverVersions) {
  const uint64_t big = 64 * kMiB;  // the default target size
  // Strategy s: target size 100, threshold 4, so the canonical first level's target is 400
  // and each level below it ten times more.
  const leveled::Strategy s({10.0f}, 100, 4);
  // Eight level-0 tables in two overlapping runs: score 2.0 with threshold 4.
  const LevelSpec eight_in_l0 = {{{1, "a", "b"}, {2, "c", "d"}, {3, "e", "f"}, {4, "g", "h"}},
                                 {{5, "a", "b"}, {6, "c", "d"}, {7, "e", "f"}, {8, "g", "h"}}};
  struct Case {
    const char* name;
    const leveled::Strategy& strategy;
    VersionSpec version;
    std::vector<uint64_t> hidden;
    Choice want;
  };
  const leveled::Strategy defaults;
  const std::vector<Case> cases = {
      {"empty tree", defaults, {}, {}, kNothing},
      {"one level-0 run over an empty tree goes to the last level", defaults, {{{{{1, "a", "k"}}}}}, {},
       move({1}, 6, 1, big)},
      // The worker declines it; the strategy does not look.
      {"even when hidden", defaults, {{{{{1, "a", "k"}}}}}, {1}, move({1}, 6, 1, big)},
      {"four level-0 tables in two runs merge into the last level", defaults,
       {{{{{1, "a", "c"}, {2, "d", "f"}}, {{3, "b", "e"}, {4, "g", "h"}}}}}, {}, merge({1, 2, 3, 4}, 6, 1, big)},
      {"three give nothing", defaults, {{{{{1, "a", "c"}, {2, "d", "f"}}, {{3, "b", "e"}}}}}, {}, kNothing},
      {"a hidden level-0 table blocks the merge", defaults,
       {{{{{1, "a", "c"}, {2, "d", "f"}}, {{3, "b", "e"}, {4, "g", "h"}}}}}, {3}, kNothing},
      // L1 present, so no direct move; no overlap: the run moves to L1.
      {"trivial move of level 0", s, {{{{{1, "a", "b"}}}, {{{2, "m", "n"}}}}}, {}, move({1}, 1, 1, 100)},
      {"overlap blocks the trivial move", s, {{{{{1, "a", "b"}}}, {{{2, "b", "n"}}}}}, {}, kNothing},
      // L6 of 300 MiB is over 256 MiB: the canonical first level is L5, where level 0 moves.
      {"a full last level moves the canonical first level up", defaults,
       {{{{{1, "a", "c"}, {2, "d", "f"}, {3, "g", "i"}, {4, "j", "l"}}}, {}, {}, {}, {}, {},
         {{{9, "b", "k", 300 * kMiB}}}}},
       {}, move({1, 2, 3, 4}, 5, 1, big)},
      {"below its target it stays the last level", defaults,
       {{{{{1, "a", "c"}, {2, "d", "f"}, {3, "g", "i"}, {4, "j", "l"}}}, {}, {}, {}, {}, {},
         {{{9, "b", "k", 200 * kMiB}}}}},
       {}, merge({1, 2, 3, 4, 9}, 6, 1, big)},
      // L0 scores 2.0, L1 800/400 = 2.0: the deeper level wins the tie and moves to L2.
      {"equal scores: the deeper level wins", s,
       {{eight_in_l0, {{{10, "k", "l", 400}, {11, "m", "n", 400}}}, {{{12, "x", "y"}}}}}, {},
       move({10, 11}, 2, 2, 100)},
      {"a higher level-0 score wins", s,
       {{eight_in_l0, {{{10, "a", "l", 300}, {11, "m", "n", 400}}}, {{{12, "x", "y"}}}}}, {},
       merge({1, 2, 3, 4, 5, 6, 7, 8, 10}, 1, 1, 100)},
      // L1 over its target above an empty L2 scores 99.99 and beats L3's 5.0.
      {"an empty next level scores 99.99", s,
       {{{}, {{{1, "a", "b", 500}}}, {}, {{{2, "a", "z", 200'000}}}, {{{3, "a", "z"}}}}}, {}, move({1}, 2, 2, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Choice got = choose(c.strategy, c.version, c.hidden);
    EXPECT_EQ(got, c.want) << choice_debug(got);
  }
}

TEST_F(LeveledChooseTest, MinimalMergeIntoTheNextLevel) {
  // Target size 10: L1's target is 40, the merge cap 500. Ratio 100 keeps L2 under its target.
  const leveled::Strategy s({100.0f}, 10, 4);
  struct Case {
    const char* name;
    VersionSpec version;
    std::vector<uint64_t> hidden;
    Choice want;
  };
  const std::vector<Case> cases = {
      {"a window at the cap is merged", {{{}, {{{1, "a", "z"}}}, {{{2, "a", "z", 500}}}}}, {}, merge({1, 2}, 2, 2, 10)},
      {"one byte over the cap ends the search", {{{}, {{{1, "a", "z"}}}, {{{2, "a", "z", 501}}}}}, {}, kNothing},
      // Neither single table of L2 holds c..f wholly; the pair does.
      {"a window containing no upper table is no candidate",
       {{{}, {{{1, "c", "f"}}}, {{{2, "a", "d", 10}, {3, "e", "h", 10}, {4, "x", "y", 1}}}}}, {},
       merge({1, 2, 3}, 2, 2, 10)},
      // The cheapest candidate: [e..h] with the upper table inside it, not [a..d] with its.
      {"the cheapest window wins",
       {{{}, {{{1, "b", "c", 100}, {5, "f", "g", 30}}}, {{{2, "a", "d", 10}, {3, "e", "h", 10}, {4, "x", "y", 1}}}}},
       {}, merge({3, 5}, 2, 2, 10)},
      {"a hidden upper table is no candidate",
       {{{}, {{{1, "b", "c", 100}, {5, "f", "g", 30}}}, {{{2, "a", "d", 10}, {3, "e", "h", 10}, {4, "x", "y", 1}}}}},
       {5}, merge({1, 2}, 2, 2, 10)},
      // The widest window that overlaps nothing below moves: [k..l] and [m..n], not [b..c].
      {"the widest free window moves",
       {{{}, {{{1, "b", "c", 100}, {5, "k", "l", 30}, {6, "m", "n", 30}}}, {{{2, "a", "d", 10}, {4, "x", "y", 1}}}}},
       {}, move({5, 6}, 2, 2, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Choice got = choose(s, c.version, c.hidden);
    EXPECT_EQ(got, c.want) << choice_debug(got);
  }
}

TEST_F(LeveledChooseTest, VersionsOutsideItsLimitsAnswerDoNothing) {
  const leveled::Strategy s;
  CompactionState state;
  const VersionSpec one_run = {{{{{1, "a", "k"}}}}};
  ASSERT_EQ(s.choose(version_of(one_run), config_, state), move({1}, 6, 1, 64 * kMiB));
  EXPECT_EQ(s.choose(version_of(one_run, 6), config_, state), kNothing);

  std::vector<LevelPtr> levels;
  const RunPtr no_tables = std::make_shared<const store::Run>(std::vector<TablePtr>{});
  levels.push_back(std::make_shared<const Level>(std::vector<RunPtr>{no_tables}));
  for (size_t i = 1; i < 7; ++i) levels.push_back(std::make_shared<const Level>());
  const Version empty_run = Version::from_levels(1, TreeType::Standard, std::move(levels),
                                                 std::make_shared<const BlobFileList>(),
                                                 std::make_shared<const FragmentationMap>());
  EXPECT_EQ(s.choose(empty_run, config_, state), kNothing);
}

}  // namespace
}  // namespace quelm::store::leveled_strategy_test

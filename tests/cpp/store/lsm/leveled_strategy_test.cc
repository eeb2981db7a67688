// Leveled strategy: the level target sizes (defaults, ratio lists, conversions that would be
// undefined), and the choice over versions of fake tables: the direct move to the last level,
// the canonical first level, the trivial move of level 0, scores and their ties, the minimal
// merge with its size cap, hidden tables and versions outside the strategy's limits; and a
// model tree that runs the strategy's choices, two merges at once, checking after each install
// that a read meets every key's newest version first and that a merge into the last level
// (which drops a tombstone that is the oldest version of its key among its inputs) leaves no
// older version of its keys outside it.
#include "store/lsm/leveled_strategy.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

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


// A tree of fake tables whose contents the test keeps: each table's keys, with the sequence
// number of the version it holds of each. A flush adds a level-0 run; the strategy's choices
// are carried out as the compaction worker does (a choice naming a hidden or vanished table is
// declined; a merge hides its inputs, and installs into the version current at its end, unless
// an input is gone), with up to two merges running at once.
class LeveledModel {
 public:
  explicit LeveledModel(uint32_t seed) : rng_(seed) {}

  void flush() {
    // One to three tables of disjoint key spans, keys 0 to 199, all of one new sequence number.
    const uint64_t seqno = next_seqno_++;
    std::set<int> keys;
    const int count = pick(4, 30);
    for (int i = 0; i < count; ++i) keys.insert(pick(0, 199));
    std::vector<TablePtr> run = tables_of(std::map<int, uint64_t>(), keys, seqno);
    version_ = version_.with_new_l0_run(std::move(run), {});
  }

  // Asks the strategy once and carries out its choice; false when a check failed.
  bool step(const leveled::Strategy& strategy, const lsm::Config& config) {
    const Choice choice = strategy.choose(version_, config, state_);
    if (const auto* m = std::get_if<choice::Move>(&choice)) {
      if (state_.hidden_set.is_blocked(m->input.table_ids) || !all_current(m->input.table_ids)) return true;
      const std::vector<uint64_t> ids(m->input.table_ids.begin(), m->input.table_ids.end());
      version_ = version_.with_moved(ids, m->input.dest_level).value();
      return check("after a move " + choice_debug(choice));
    }
    if (const auto* m = std::get_if<choice::Merge>(&choice)) {
      if (state_.hidden_set.is_blocked(m->input.table_ids) || !all_current(m->input.table_ids)) return true;
      if (running_.size() == 2) return true;
      state_.hidden_set.hide(m->input.table_ids);
      running_.push_back(m->input);
    }
    return true;
  }

  // Ends the oldest (or newest) running merge; false when a check failed.
  bool end_merge(bool oldest) {
    if (running_.empty()) return true;
    const Input input = oldest ? running_.front() : running_.back();
    if (oldest) running_.pop_front(); else running_.pop_back();
    state_.hidden_set.show(input.table_ids);
    if (!all_current(input.table_ids)) return true;
    const bool last = size_t(input.dest_level) + 1 == version_.level_count();
    // The merged contents: each key's newest version among the inputs.
    std::map<int, uint64_t> merged;
    for (uint64_t id : input.table_ids) {
      for (const auto& [key, seqno] : contents_.at(id)) merged[key] = std::max(merged[key], seqno);
    }
    if (last) {
      for (const auto& [key, seqno] : merged) {
        for (const auto& [id, where] : placed()) {
          if (input.table_ids.contains(id)) continue;
          const auto found = contents_.at(id).find(key);
          if (found != contents_.at(id).end() && found->second < seqno) {
            failure_ = "a merge into the last level of " + ids_text(input.table_ids) + " leaves key " +
                       std::to_string(key) + " at " + std::to_string(found->second) + " in table " +
                       std::to_string(id) + " (" + where + ") outside it, older than its " + std::to_string(seqno);
            return false;
          }
        }
      }
    }
    std::set<int> keys;
    for (const auto& [key, seqno] : merged) keys.insert(key);
    std::vector<TablePtr> out = tables_of(merged, keys, 0);
    const std::vector<uint64_t> consumed(input.table_ids.begin(), input.table_ids.end());
    version_ = version_.with_merge(consumed, std::move(out), input.dest_level, std::nullopt, {}, {}).value();
    return check("after a merge of " + ids_text(input.table_ids) + " into L" + std::to_string(input.dest_level));
  }

  const std::string& failure() const { return failure_; }
  size_t levels_used() const {
    size_t used = 0;
    for (size_t l = 0; l < version_.level_count(); ++l) used += version_.level(l).run_count() > 0;
    return used;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static std::string key_name(int key) {
    std::string name = std::to_string(key);
    return std::string(3 - name.size(), '0') + name;
  }

  static std::string ids_text(const std::set<uint64_t>& ids) {
    std::string out;
    for (uint64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "{" + out + "}";
  }

  // Tables of about ten keys each over `keys`, in key order, each key at `versions`' sequence
  // number (or `seqno`); a table's size is ten bytes a key.
  std::vector<TablePtr> tables_of(const std::map<int, uint64_t>& versions, const std::set<int>& keys, uint64_t seqno) {
    std::vector<TablePtr> out;
    std::vector<int> sorted(keys.begin(), keys.end());
    for (size_t start = 0; start < sorted.size(); start += 10) {
      const size_t end = std::min(sorted.size(), start + 10);
      const uint64_t id = next_id_++;
      auto& held = contents_[id];
      for (size_t i = start; i < end; ++i) held[sorted[i]] = versions.empty() ? seqno : versions.at(sorted[i]);
      auto fake = testing::table(id, key_name(sorted[start]), key_name(sorted[end - 1]));
      fake->file_size_ = 10 * (end - start);
      out.push_back(std::move(fake));
    }
    return out;
  }

  bool all_current(const std::set<uint64_t>& ids) const {
    return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return version_.get_table(id) != nullptr; });
  }

  // Every table of the version, in the order a point read visits them, with where it lies.
  std::vector<std::pair<uint64_t, std::string>> placed() const {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (size_t l = 0; l < version_.level_count(); ++l) {
      const auto& runs = version_.level(l).runs();
      for (size_t r = 0; r < runs.size(); ++r) {
        for (const TablePtr& t : runs[r]->tables()) {
          out.emplace_back(t->id(), "L" + std::to_string(l) + " run " + std::to_string(r));
        }
      }
    }
    return out;
  }

  // A point read of each key finds its newest version first: the first table in read order
  // holding the key holds its highest sequence number.
  bool check(const std::string& when) {
    std::map<int, uint64_t> newest;
    std::map<int, std::pair<uint64_t, uint64_t>> first;  // key: (table, seqno) the read meets
    for (const auto& [id, where] : placed()) {
      for (const auto& [key, seqno] : contents_.at(id)) {
        newest[key] = std::max(newest[key], seqno);
        first.try_emplace(key, id, seqno);
      }
    }
    for (const auto& [key, seqno] : newest) {
      if (first.at(key).second == seqno) continue;
      failure_ = when + ": a read of key " + std::to_string(key) + " meets table " +
                 std::to_string(first.at(key).first) + " at " + std::to_string(first.at(key).second) +
                 " before its newest version " + std::to_string(seqno);
      return false;
    }
    return true;
  }

  std::mt19937 rng_;
  Version version_ = Version::create(1, TreeType::Standard);
  CompactionState state_;
  std::deque<Input> running_;
  std::map<uint64_t, std::map<int, uint64_t>> contents_;
  uint64_t next_id_ = 1;
  uint64_t next_seqno_ = 1;
  std::string failure_;
};

TEST_F(LeveledChooseTest, ChoicesCarriedOutKeepTheNewestVersionOnTopAndNoOlderOneBesideALastLevelMerge) {
  // Target 100 bytes (ten keys), threshold 4, ratio 2: the model's 2000 bytes spread over
  // several levels.
  const leveled::Strategy s({2.0f}, 100, 4);
  size_t deepest = 0;
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    LeveledModel model(seed);
    std::mt19937 rng(seed * 7919);
    for (int round = 0; round < 400; ++round) {
      const int what = std::uniform_int_distribution<int>(0, 9)(rng);
      bool ok = true;
      if (what < 3) {
        model.flush();
      } else if (what < 7) {
        ok = model.step(s, config_);
      } else {
        ok = model.end_merge(what != 9);
      }
      ASSERT_TRUE(ok) << "seed " << seed << ", round " << round << ": " << model.failure();
    }
    deepest = std::max(deepest, model.levels_used());
  }
  EXPECT_GE(deepest, 3u);  // the runs reached levels below level 0 and the last
}

}  // namespace
}  // namespace quelm::store::leveled_strategy_test

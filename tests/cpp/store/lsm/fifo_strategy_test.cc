// FIFO strategy: which level-0 tables it drops for the time to live and the size limit, the
// versions it declines, its stored settings, and the debug form of every choice.
#include "store/lsm/fifo_strategy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store/lsm/fake_handles.h"
#include "store/lsm/tree_fixture.h"
#include "testing/temp_dir.h"

namespace quelm::store::fifo_strategy_test {
namespace {

using namespace std::chrono_literals;
using quelm::testing::TempDir;

constexpr u128 kSecond = 1'000'000'000;
// A fixed "now" for the clock seam: 2026-01-01T00:00:00Z.
constexpr std::chrono::seconds kNow{1'767'225'600};

fifo::Strategy::Clock fixed_clock(std::chrono::system_clock::duration since_epoch) {
  return [since_epoch] { return std::chrono::system_clock::time_point(since_epoch); };
}

struct TableSpec {
  uint64_t size;
  u128 created_at;  // nanoseconds since the epoch
  uint64_t blob_bytes = 0;
  bool unreadable_refs = false;
};

// One level-0 run of disjoint tables with ids 1, 2, ... in the given order, plus blob files
// of the given sizes (ids 100, 101, ...).
Version version_of(const std::vector<TableSpec>& specs, const std::vector<uint64_t>& blob_sizes = {}) {
  std::vector<TablePtr> tables;
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string key(1, char('a' + i));
    auto t = testing::table(i + 1, key, key);
    t->file_size_ = specs[i].size;
    t->created_at_ = specs[i].created_at;
    if (specs[i].blob_bytes != 0) t->refs_ = {BlobFileReference{100, 1, specs[i].blob_bytes, specs[i].blob_bytes}};
    t->fail_ = specs[i].unreadable_refs;
    tables.push_back(std::move(t));
  }
  std::vector<LevelPtr> levels;
  levels.push_back(std::make_shared<const Level>(
      tables.empty() ? std::vector<RunPtr>{} : std::vector<RunPtr>{std::make_shared<const Run>(tables)}));
  for (size_t i = 1; i < Version::kDefaultLevelCount; ++i) levels.push_back(std::make_shared<const Level>());
  BlobFileList::Map blobs;
  for (size_t i = 0; i < blob_sizes.size(); ++i) blobs.emplace(100 + i, testing::blob(100 + i, blob_sizes[i]));
  return Version::from_levels(1, TreeType::Standard, std::move(levels),
                              std::make_shared<const BlobFileList>(std::move(blobs)),
                              std::make_shared<const FragmentationMap>());
}

class FifoStrategyTest : public ::testing::Test {
 protected:
  Choice choose(const fifo::Strategy& s, const Version& v, const CompactionState& state = {}) {
    return s.choose(v, config_, state);
  }
  TempDir dir_;
  lsm::Config config_ = testing::tree_config(dir_.file("tree"));
};

Choice drop(std::set<uint64_t> ids) { return choice::Drop{std::move(ids)}; }

TEST_F(FifoStrategyTest, DropsExpiredAndThenOldestTablesUntilUnderTheLimit) {
  const u128 now = u128(kNow.count()) * kSecond;
  const u128 old = now - 100 * kSecond;  // older than every ttl below
  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<uint64_t> ttl;
    std::vector<TableSpec> tables;
    std::vector<uint64_t> blobs;
    Choice want;
  };
  const std::vector<Case> cases = {
      {"empty level 0", 0, 60, {}, {}, choice::DoNothing{}},
      // excess 200: the oldest 400-byte table frees enough.
      {"over the limit", 1000, std::nullopt, {{400, old}, {400, old + 1}, {400, old + 2}}, {}, drop({1})},
      {"left equal to limit", 1200, std::nullopt, {{400, old}, {400, old + 1}, {400, old + 2}}, {}, choice::DoNothing{}},
      // Oldest first by created_at, not by run order.
      {"oldest first", 1000, std::nullopt, {{400, old + 2}, {400, old}, {400, old + 1}}, {}, drop({2})},
      // Equal created_at: run order decides; a second table is taken while freed < excess.
      {"equal times in run order", 500, std::nullopt, {{400, old}, {400, old}, {400, old}}, {}, drop({1, 2})},
      // Blob files count toward the total; a table's referenced blob bytes toward what it frees.
      {"blob files count", 1000, std::nullopt, {{300, old}, {300, old + 1}}, {600}, drop({1})},
      {"referenced blob bytes free space", 1000, std::nullopt, {{300, old, 500}, {300, old + 1}}, {800}, drop({1})},
      {"without blob bytes a second table goes", 1000, std::nullopt, {{300, old}, {300, old + 1}}, {800}, drop({1, 2})},
      // 61 s old goes, 59 s old stays.
      {"ttl", 1 << 20, 60, {{10, now - 61 * kSecond}, {10, now - 59 * kSecond}}, {}, drop({1})},
      {"ttl 0 is no ttl", 1 << 20, 0, {{10, 0}, {10, 0}}, {}, choice::DoNothing{}},
      // Table 1 expired (frees 400); left 800 > 500 takes the oldest survivor, table 3.
      {"expired and oversize in one drop", 500, 60,
       {{400, now - 61 * kSecond}, {400, now - 10 * kSecond}, {400, now - 20 * kSecond}}, {}, drop({1, 3})},
      // An expired table freeing more than the total leaves 0, not a wrapped size.
      {"dropped above total", 100, 60, {{50, now - 61 * kSecond, 1000}}, {}, drop({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fifo::Strategy s(c.limit, c.ttl, fixed_clock(kNow));
    const Choice got = choose(s, version_of(c.tables, c.blobs));
    EXPECT_EQ(got, c.want) << choice_debug(got);
  }
}

TEST_F(FifoStrategyTest, UnreadableBlobReferencesCountAsNothing) {
  const Version v = version_of({{300, 1, 500, true}, {300, 2, 500, true}, {300, 3, 500, true}});
  // Excess 400: two 300-byte tables, their blob bytes unreadable and counted 0.
  EXPECT_EQ(choose(fifo::Strategy(500), v), drop({1, 2}));
}

TEST_F(FifoStrategyTest, VersionsOutsideItsLimitsAnswerDoNothing) {
  const fifo::Strategy s(0);  // a limit every table is over
  const Version one_run = version_of({{10, 1}, {10, 2}});
  ASSERT_EQ(choose(s, one_run), drop({1, 2}));

  const Version no_levels = Version::from_levels(1, TreeType::Standard, {}, std::make_shared<const BlobFileList>(),
                                                 std::make_shared<const FragmentationMap>());
  EXPECT_EQ(choose(s, no_levels), Choice(choice::DoNothing{}));

  const Version two_runs = one_run.with_new_l0_run({testing::table(9, "a", "z")});
  ASSERT_EQ(two_runs.level(0).run_count(), 2u);
  EXPECT_EQ(choose(s, two_runs), Choice(choice::DoNothing{}));

  CompactionState taken;
  taken.hidden_set.hide(std::vector<uint64_t>{2});
  EXPECT_EQ(choose(s, one_run, taken), Choice(choice::DoNothing{}));

  const fifo::Strategy before_epoch(1 << 20, 60, fixed_clock(-1s));
  EXPECT_EQ(choose(before_epoch, one_run), Choice(choice::DoNothing{}));
}

TEST(FifoStrategyConfigTest, NameAndStoredBytes) {
  const fifo::Strategy s(1'048'576, 3600);
  EXPECT_EQ(s.get_name(), "FifoCompaction");
  const StrategyConfig want = {
      {Bytes{'f', 'i', 'f', 'o', '_', 'l', 'i', 'm', 'i', 't'}, Bytes{0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {Bytes{'f', 'i', 'f', 'o', '_', 't', 't', 'l'}, Bytes{0x01}},
      {Bytes{'f', 'i', 'f', 'o', '_', 't', 't', 'l', '_', 's', 'e', 'c', 'o', 'n', 'd', 's'},
       Bytes{0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  EXPECT_EQ(s.get_config(), want);
  const StrategyConfig no_ttl = fifo::Strategy(7).get_config();
  EXPECT_EQ(no_ttl[1].second, Bytes{0x00});
  EXPECT_EQ(no_ttl[2].second, Bytes(8, 0x00));
}

TEST(ChoiceTest, DebugForm) {
  const Input in{{1, 2}, 6, 1, 67'108'864};
  EXPECT_EQ(choice_debug(choice::DoNothing{}), "DoNothing");
  EXPECT_EQ(choice_debug(choice::Move{in}),
            "Move(Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1, target_size: 67108864 })");
  EXPECT_EQ(choice_debug(choice::Merge{in}),
            "Merge(Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1, target_size: 67108864 })");
  EXPECT_EQ(choice_debug(choice::Drop{{3, 4}}), "Drop({3, 4})");
}

}  // namespace
}  // namespace quelm::store::fifo_strategy_test

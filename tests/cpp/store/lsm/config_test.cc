// The tree configuration: defaults, per-level lookup, paths and the checks an open makes.
#include "store/lsm/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace quelm::store::lsm::config_test {
namespace {

TEST(TreeConfigTest, DefaultsByLevel) {
  auto c = Config::defaults(FileOps::system());
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->path, (std::filesystem::current_path() / ".lsm.data").string());
  EXPECT_EQ(c->cache->capacity(), 16u * 1024 * 1024);
  // The loop asks for levels 0 to 8 although the default tree has 7, so it also covers lookups
  // past the last level.
  for (size_t level = 0; level < 9; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(c->data_block_compression_policy.get(level), level == 0 ? CompressionType::None : CompressionType::Lz4);
    EXPECT_EQ(c->index_block_pinning_policy.get(level), level < 2);
    EXPECT_EQ(c->filter_block_pinning_policy.get(level), level == 0);
    EXPECT_EQ(c->index_block_partitioning_policy.get(level), level >= 3);
    EXPECT_EQ(c->data_block_restart_interval_policy.get(level), 16);
    EXPECT_EQ(c->index_block_restart_interval_policy.get(level), 1);
    EXPECT_EQ(c->data_block_size_policy.get(level), 4096u);
    EXPECT_EQ(c->bloom_policy(level).param, 10.0f);
  }
  EXPECT_EQ(c->level_count, 7);
  EXPECT_EQ(c->tree_type(), TreeType::Standard);
  // The refusal tests below start from these defaults, so they have to pass by themselves: a
  // refusal there then comes from the one setting changed.
  EXPECT_TRUE(c->validate());

  // A second call must build its own cache, descriptor table and gate; two trees opened on
  // defaults would otherwise share state.
  auto other = Config::defaults(FileOps::system());
  ASSERT_TRUE(other);
  EXPECT_NE(c->cache, other->cache);
  EXPECT_NE(c->descriptor_table, other->descriptor_table);
  EXPECT_NE(c->seqno_gate, other->seqno_gate);
  // One counter is advanced first, because comparing two untouched counters would not show that
  // they are separate.
  ASSERT_TRUE(c->seqno.next());
  EXPECT_EQ(other->seqno.get(), 0u);
}

TEST(TreeConfigTest, CreateSharesTheCountersAndMakesThePathAbsolute) {
  // The config's counters work on the same counts as s and v: drawing the next number from the
  // config moves s from 5 to 6, and raising its visible number to 9 moves v from 3 to 9.
  const SequenceNumberCounter s(5), v(3);
  auto c = Config::create("keyspaces/3", s, v, FileOps::system());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, (std::filesystem::current_path() / "keyspaces/3").string());
  ASSERT_TRUE(c->seqno.next());
  EXPECT_EQ(s.get(), 6u);
  c->visible_seqno.fetch_max(9);
  EXPECT_EQ(v.get(), 9u);
  // An empty path is an error and does not stand for the current directory.
  auto empty = Config::create("", s, v, FileOps::system());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<IoError>()->description, "should be absolute path");
}

// The block encoders stop the process on a restart interval of 0 or a negative hash ratio, and
// the table reader refuses an index restart interval other than 1: an open refuses them first.
TEST(TreeConfigTest, BlockSettingsTheEncodersCannotUseAreRefused) {
  struct Case {
    const char* what;
    void (*set)(Config&);
    const char* error;  // empty: accepted
  };
  // The interval list {16, 0} starts with a usable value, so a check of the first entry alone
  // would accept it. The ratios need more than a test for below 0: -0.0 compares equal to 0, NaN
  // is neither below nor above it, and infinity is above it, yet all three are refused.
  const Case cases[] = {
      {"data restart interval 1", [](Config& c) { c.data_block_restart_interval_policy = RestartIntervalPolicy::all(1); }, ""},
      {"data restart interval 0 at one level",
       [](Config& c) { c.data_block_restart_interval_policy = *RestartIntervalPolicy::of({16, 0}); },
       "data block restart interval should be at least 1"},
      {"index restart interval 2", [](Config& c) { c.index_block_restart_interval_policy = RestartIntervalPolicy::all(2); },
       "index block restart interval should be 1 (tables are read with no other)"},
      {"index restart interval 0", [](Config& c) { c.index_block_restart_interval_policy = RestartIntervalPolicy::all(0); },
       "index block restart interval should be 1 (tables are read with no other)"},
      {"hash ratio 0", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(0.0f); }, ""},
      {"hash ratio 8", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(8.0f); }, ""},
      {"hash ratio -1", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(-1.0f); },
       "data block hash ratio -1 should be a finite number, at least 0"},
      {"hash ratio -0", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(-0.0f); },
       "data block hash ratio -0 should be a finite number, at least 0"},
      {"hash ratio NaN", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(NAN); },
       "data block hash ratio nan should be a finite number, at least 0"},
      {"hash ratio infinite", [](Config& c) { c.data_block_hash_ratio_policy = HashRatioPolicy::all(INFINITY); },
       "data block hash ratio inf should be a finite number, at least 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new configuration per case keeps one case's bad setting from failing the next.
    auto config = Config::defaults(FileOps::system());
    ASSERT_TRUE(config);
    c.set(*config);
    const auto checked = config->validate();
    // The first character is tested because error is a C string: comparing it with "" would
    // compare addresses.
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error().debug();
      continue;
    }
    ASSERT_FALSE(checked);
    const IoError* io = checked.error().get_if<IoError>();
    ASSERT_NE(io, nullptr) << checked.error().debug();
    EXPECT_EQ(io->description, c.error);
  }
}

TEST(TreeConfigTest, PoliciesAreNeverEmpty) {
  EXPECT_FALSE(BlockSizePolicy::of({}));
  // All 256 values are usable, so it is the length of the list that is refused.
  EXPECT_FALSE(BlockSizePolicy::of(std::vector<uint32_t>(256, 1)));
  auto p = BlockSizePolicy::of({1, 2, 3});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get(0), 1u);
  EXPECT_EQ(p->get(2), 3u);
  // Levels past the end take the last entry: level 200 of this three-entry list gets entry 2,
  // which is 3.
  EXPECT_EQ(p->get(200), 3u);
  EXPECT_EQ(BlockSizePolicy::all(7).get(6), 7u);
}

TEST(TreeConfigTest, FilterEntriesThatSizeNoFilterAreRefused) {
  struct Case {
    FilterPolicyEntry entry;
    bool ok;
  };
  // Bits per key are accepted at 0, which means no filter, and from 1 up; 0.99 and 0.01 fall in
  // the refused gap between. A false positive rate of 0.01 passes, while 0 and rates of 1 or more
  // are refused.
  const Case cases[] = {
      {FilterPolicyEntry::bits_per_key(10.0f), true},        {FilterPolicyEntry::bits_per_key(1.0f), true},
      {FilterPolicyEntry::bits_per_key(0.0f), true},         {FilterPolicyEntry::none(), true},
      {FilterPolicyEntry::bits_per_key(0.99f), false},       {FilterPolicyEntry::bits_per_key(0.01f), false},
      {FilterPolicyEntry::false_positive_rate(0.01f), true}, {FilterPolicyEntry::false_positive_rate(1.0f), false},
      {FilterPolicyEntry::false_positive_rate(2.0f), false}, {FilterPolicyEntry::false_positive_rate(0.0f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.bloom_policy().debug());
    auto config = Config::defaults(FileOps::system());
    ASSERT_TRUE(config);
    // The tested entry comes second, after a good one, so validate() must look past the first
    // entry to refuse it.
    config->filter_policy = FilterPolicy(FilterPolicyEntry::bits_per_key(10.0f), c.entry);
    EXPECT_EQ(config->validate().has_value(), c.ok);
  }
  // No filter reaches the table writer as BitsPerKey 0, which builds none.
  EXPECT_FALSE(FilterPolicyEntry::none().bloom_policy().is_active());
}

}  // namespace
}  // namespace quelm::store::lsm::config_test

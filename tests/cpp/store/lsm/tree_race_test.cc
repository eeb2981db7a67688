// Installs beside write batches: writers apply groups of keys at one sequence number inside
// the sequence gate, as the store's batches do, while flushes, rotations, bulk ingestions,
// compactions and clears install versions; readers at the visible sequence number, by point reads and by range
// reads in both directions, must see every group whole or not at all. And point reads beside
// compactions that retire the tables whose filter and index blocks they keep pinned. Bounded
// to about a second each; under TSan it also checks the locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "store/lsm/ingestion.h"
#include "store/lsm/leveled_strategy.h"
#include "store/lsm/tree_fixture.h"
#include "testing/temp_dir.h"

namespace quelm::store::tree_race_test {
namespace {

using quelm::testing::TempDir;

constexpr int kGroupSize = 8;
constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr auto kMaxRunTime = std::chrono::seconds(60);
constexpr int kInstalls = 12;

std::string group_key(int i) { return "key" + std::to_string(i); }

// One batch: every key of the group at one sequence number, the number as the value.
void write_group(const Tree& tree) {
  const lsm::Config& config = tree.config();
  const auto gate = config.seqno_gate->enter();
  const SeqNo s = *config.seqno.next();
  const std::string value = std::to_string(s);
  for (int i = 0; i < kGroupSize; ++i) {
    ASSERT_TRUE(tree.insert(Slice(group_key(i)), Slice(value), s));
    if (i % 3 == 0) std::this_thread::yield();
  }
  config.visible_seqno.fetch_max(s + 1);
}

// A bulk ingestion beside the groups: its own keys, so that raising the visible number past
// a group still being written would show that group in part.
void ingest(const Tree& tree, std::mt19937& rng) {
  auto ing = Ingestion::create(tree);
  ASSERT_TRUE(ing) << ing.error().debug();
  const std::string value = std::to_string(rng());
  for (int i = 0; i < kGroupSize; ++i) ASSERT_TRUE(ing->write(Slice("ingested" + std::to_string(i)), Slice(value)));
  auto done = std::move(*ing).finish();
  ASSERT_TRUE(done) << done.error().debug();
}

// Flushes (as the flush worker does: under the flush lock), rotations, ingestions, compactions
// (small targets and a level-0 threshold of 2, so that moves and merges both publish) and
// clears, in a random mix.
void install_something(const Tree& tree, std::mt19937& rng) {
  static const auto strategy = std::make_shared<leveled::Strategy>(std::vector<float>{2.0f}, 256, 2);
  const int op = static_cast<int>(rng() % 14);
  if (op >= 11) {
    ASSERT_TRUE(tree.compact(strategy, 0));
    return;
  }
  if (op < 6) {
    const auto flush_lock = tree.get_flush_lock();
    ASSERT_TRUE(tree.rotate_memtable());
    auto flushed = tree.flush(0);
    ASSERT_TRUE(flushed) << flushed.error().debug();
  } else if (op < 8) {
    ASSERT_TRUE(tree.rotate_memtable());
  } else if (op < 10) {
    ingest(tree, rng);
  } else {
    ASSERT_TRUE(tree.clear());
  }
}

// All keys of the group at the visible sequence number: one value throughout, or none.
void check_group(const Tree& tree, std::atomic<bool>& failed) {
  const SeqNo visible = tree.config().visible_seqno.get();
  std::optional<std::string> first;
  for (int i = 0; i < kGroupSize; ++i) {
    auto got = tree.get_internal_entry(as_bytes(group_key(i)), visible);
    ASSERT_TRUE(got) << got.error().debug();
    const std::optional<std::string> value =
        *got ? std::optional<std::string>(std::string((*got)->value.str())) : std::nullopt;
    if (i == 0) {
      first = value;
    } else if (value != first) {
      failed = true;
      FAIL() << "at visible " << visible << ": " << group_key(0) << "=" << first.value_or("none") << " but "
             << group_key(i) << "=" << value.value_or("none");
    }
  }
}

// The same through one range read over the group's keys, from a random end.
void check_group_range(const Tree& tree, std::mt19937& rng, std::atomic<bool>& failed) {
  const SeqNo visible = tree.config().visible_seqno.get();
  auto iter = tree.range(Bound::included(Slice(group_key(0))), Bound::excluded(Slice("key:")), visible);
  ASSERT_TRUE(iter) << iter.error().debug();
  const bool forward = rng() % 2 == 0;
  std::vector<std::string> values;
  while (std::optional<Guard> g = forward ? iter->next() : iter->next_back()) {
    auto kv = std::move(*g).into_inner();
    ASSERT_TRUE(kv) << kv.error().debug();
    values.emplace_back(kv->value.str());
  }
  const bool whole = values.empty() ||
                     (values.size() == size_t(kGroupSize) && std::count(values.begin(), values.end(), values[0]) ==
                                                                  static_cast<std::ptrdiff_t>(values.size()));
  if (!whole) {
    failed = true;
    FAIL() << "range at visible " << visible << " saw " << values.size() << " keys of a group";
  }
}

TEST(TreeRaceTest, ReadersAtTheVisibleSequenceNumberSeeWholeGroups) {
  TempDir dir;
  const Tree tree = testing::open_plain(testing::tree_config(dir.file("tree")));
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> checks{0};
  std::atomic<int> installs{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      while (!stop && !failed) {
        write_group(tree);
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // a gap for installs
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(31);
    while (!stop && !failed) {
      install_something(tree, rng);
      installs.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!stop && !failed) {
        if (r == 0) {
          check_group(tree, failed);
        } else {
          check_group_range(tree, rng, failed);
        }
        checks.fetch_add(1);
      }
    });
  }
  // At least a second, and enough installs beside the writers (the writers keep the gate
  // busy, so installs come slowly under a sanitizer).
  const auto start = std::chrono::steady_clock::now();
  while (!failed && (std::chrono::steady_clock::now() - start < kRunTime || installs < kInstalls) &&
         std::chrono::steady_clock::now() - start < kMaxRunTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_GT(checks.load(), 100u);
  EXPECT_GE(installs.load(), kInstalls);
}

constexpr int kPinnedKeys = 600;

std::string pinned_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%05d", i);
  return buf;
}

// Round `round` of a key's value: "<key>:<round>".
void write_round(const Tree& tree, int key, int round) {
  const lsm::Config& config = tree.config();
  const auto gate = config.seqno_gate->enter();
  const SeqNo s = *config.seqno.next();
  const std::string k = pinned_key(key);
  ASSERT_TRUE(tree.insert(Slice(k), Slice(k + ":" + std::to_string(round)), s));
  config.visible_seqno.fetch_max(s + 1);
}

void flush_all(const Tree& tree) {
  const auto flush_lock = tree.get_flush_lock();
  ASSERT_TRUE(tree.rotate_memtable());
  auto flushed = tree.flush(0);
  ASSERT_TRUE(flushed) << flushed.error().debug();
}

// One point read: every key is present with a value of its own from a round already begun,
// and a key never written is absent.
void check_point_read(const Tree& tree, std::mt19937& rng, const std::atomic<int>& rounds, std::atomic<bool>& failed) {
  const int key = static_cast<int>(rng() % kPinnedKeys);
  const std::string k = pinned_key(key);
  const SeqNo visible = tree.config().visible_seqno.get();
  auto got = tree.get_internal_entry(as_bytes(k), visible);
  ASSERT_TRUE(got) << got.error().debug();
  const std::string value = *got ? std::string((*got)->value.str()) : "";
  const int rounds_begun = rounds.load();  // after the read: a round's writes follow its start
  const std::string prefix = k + ":";
  if (!value.starts_with(prefix) || std::stoi(value.substr(prefix.size())) > rounds_begun) {
    failed = true;
    FAIL() << k << " at " << visible << " read \"" << value << "\" with " << rounds_begun << " rounds begun";
  }
  const std::string absent = k + "x";
  auto none = tree.get_internal_entry(as_bytes(absent), visible);
  ASSERT_TRUE(none) << none.error().debug();
  if (none->has_value()) {
    failed = true;
    FAIL() << absent << " was never written but was read";
  }
}

// Readers keep the filter and index blocks of the tables they read pinned while compactions
// (moves and merges into deeper, partitioned levels) retire those tables and open new ones;
// the budget is small, so some tables keep their blocks and others read them through the
// cache. Every read must give a value of its own key, and once the tree is gone every pinned
// byte is given back.
TEST(TreeRaceTest, PointReadsBesideCompactionsThatRetireTheirPinnedBlocks) {
  TempDir dir;
  constexpr uint64_t kBudget = 6 << 10;
  auto cache = std::make_shared<Cache>(4 << 10, 1, kBudget);
  {
    lsm::Config config = testing::tree_config(dir.file("tree"));
    config.use_cache(cache);
    const Tree tree = testing::open_plain(std::move(config));
    for (int i = 0; i < kPinnedKeys; ++i) write_round(tree, i, 0);
    flush_all(tree);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<int> rounds{0};
    std::atomic<int> compactions{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      std::mt19937 rng(7);
      while (!stop && !failed) {
        const int round = rounds.load() + 1;
        rounds.store(round);  // begun before its first write is visible
        for (int i = 0; i < 40; ++i) write_round(tree, static_cast<int>(rng() % kPinnedKeys), round);
        flush_all(tree);
      }
    });
    threads.emplace_back([&] {
      static const auto strategy = std::make_shared<leveled::Strategy>(std::vector<float>{2.0f}, 512, 2);
      while (!stop && !failed) {
        ASSERT_TRUE(tree.compact(strategy, 0));
        compactions.fetch_add(1);
        std::this_thread::yield();
      }
    });
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937 rng(100 + r);
        while (!stop && !failed) {
          check_point_read(tree, rng, rounds, failed);
          reads.fetch_add(1);
          EXPECT_LE(cache->pinned_size(), kBudget);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    while (!failed && (std::chrono::steady_clock::now() - start < kRunTime || compactions < kInstalls) &&
           std::chrono::steady_clock::now() - start < kMaxRunTime) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(reads.load(), 100u);
    EXPECT_GE(compactions.load(), kInstalls);
    EXPECT_GT(cache->pinned_size(), 0u);
  }
  EXPECT_EQ(cache->pinned_size(), 0u);
}

}  // namespace
}  // namespace quelm::store::tree_race_test

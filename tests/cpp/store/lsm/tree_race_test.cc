// Installs beside write batches: writers apply groups of keys at one sequence number inside
// the sequence gate, as the store's batches do, while flushes, rotations, bulk ingestions,
// compactions and clears install versions; readers at the visible sequence number, by point reads and by range
// reads in both directions, must see every group whole or not at all. Bounded to about a
// second; under TSan it also checks the locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace quelm::store::tree_race_test

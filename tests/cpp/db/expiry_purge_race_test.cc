// The purge and a batch put beside the record writers: four threads put and delete a few shared
// keys whose payloads, fields and sparse dimensions share terms (a third of the puts expiring at
// once, so that puts also write over expired records), while one thread purges in a loop and
// another writes batches of its own keys sharing the same terms. Afterwards, with the last
// expired records purged, the next writable open must find every family current (it rebuilds
// nothing) and every family must equal a rebuild from the stored records: no statistic was
// lost between the purge's read and write and a put's, and no purge left entries behind.
//
// A longer run sets the rounds per writer, e.g.
//   QUELM_PURGE_RACE_ROUNDS=2000 build/asan/tests/cpp/db/db_tests --gtest_filter='ExpiryPurgeRace*'
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embedded_test_util.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing::expiry_purge_race_test {
namespace {

constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};
constexpr int kSharedKeys = 6;
constexpr int kWriters = 4;

// Every reading moves the clock on, so that a record expiring at its write is expired at the
// next reading of any thread.
std::atomic<uint64_t> g_clock{1'700'000'000'000};
uint64_t ticking_clock() { return g_clock.fetch_add(1); }

MemoryInput shared_terms_input(std::mt19937& rng, std::string key) {
  MemoryInput in;
  in.namespace_ = rng() % 4 == 0 ? "side" : "main";
  in.key = std::move(key);
  for (uint32_t w = 1 + rng() % 5; w > 0; --w) in.payload += std::string(kWords[rng() % 8]) + " ";
  in.metadata["c"] = Value::integer(int64_t(rng() % 3));
  if (rng() % 2 == 0) in.sparse_vector = std::map<uint32_t, float>{{rng() % 4, 0.5f}, {4 + rng() % 4, 0.25f}};
  if (rng() % 3 == 0) in.ttl_ms = 0;
  return in;
}

void write_for_a_while(const Embedded& h, int thread, int rounds) {
  std::mt19937 rng(9100 + thread);
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "k" + std::to_string(rng() % kSharedKeys);
    if (rng() % 4 == 0) {
      for (const char* ns : {"main", "side"}) {
        Result<bool> gone = h.delete_(ns, key);
        ASSERT_TRUE(gone.has_value()) << gone.error().message();
      }
    } else {
      Result<MemoryRecord> r = h.put(shared_terms_input(rng, key));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

void batch_for_a_while(const Embedded& h, int batches) {
  std::mt19937 rng(9200);
  for (int b = 0; b < batches; ++b) {
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < 40; ++i) inputs.push_back(shared_terms_input(rng, "b" + std::to_string(rng() % 60)));
    Result<std::vector<MemoryRecord>> r = h.put_batch(std::move(inputs));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

int rounds_per_writer() {
  const char* env = std::getenv("QUELM_PURGE_RACE_ROUNDS");
  return env ? std::atoi(env) : 100;
}

struct BuildTimes {
  uint64_t derived = 0, text = 0, sparse = 0;
  friend bool operator==(const BuildTimes&, const BuildTimes&) = default;
};
BuildTimes build_times(const Embedded& h) {
  const StorageBackend& b = EngineInternals::backend(*engine_of(h));
  return {load_derived_index_state(b).value()->built_at_ms, load_text_index_state(b).value()->built_at_ms,
          load_sparse_index_state(b).value()->built_at_ms};
}

TEST(ExpiryPurgeRaceTest, PurgesAndBatchesBesideWritersKeepEveryStatisticExact) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  h.set_clock(ticking_clock);
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> purged{0};
  std::thread purger([&] {
    while (writing.load()) {
      Result<uint64_t> n = h.purge_expired();
      ASSERT_TRUE(n.has_value()) << n.error().message();
      purged += *n;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) threads.emplace_back(write_for_a_while, std::cref(h), t, rounds_per_writer());
  threads.emplace_back(batch_for_a_while, std::cref(h), 3);
  for (std::thread& t : threads) t.join();
  writing = false;
  purger.join();
  purged += h.purge_expired().value();  // every record that expired at its write
  EXPECT_GT(purged.load(), 0u);

  const BuildTimes settled = build_times(h);
  h.close();
  // A rebuild at the open would write a later build time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Embedded again = open_handle(dir.path());
  EXPECT_EQ(build_times(again), settled) << "the open found a family out of step";
  expect_families_equal_rebuild(again);
  again.close();
}

}  // namespace
}  // namespace quelm::testing::expiry_purge_race_test

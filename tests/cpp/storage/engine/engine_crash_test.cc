// Crash test of the replay at open: a child process opens a database whose log holds node
// writes and deletes (appended with ShardedWal alone) and is killed with SIGKILL at a random
// moment of its open, many times over the same directory. Every open after a kill must
// succeed, and the last one must hold exactly what an uninterrupted replay of the log holds:
// the same nodes in the index with the same vectors, each pointing at a live record of its own
// in segment 0, and the same metadata values.
//
// QUELM_ENGINE_CRASH_ROUNDS sets the number of kills (default 12); a long run:
//   QUELM_ENGINE_CRASH_ROUNDS=500 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineCrash.*'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "storage/engine/engine_open_crash.h"

namespace quelm::engine_crash_test {
namespace {

using namespace quelm::testing;
using namespace quelm::testing::engine_open_crash;

TEST(EngineCrash, OpensKilledDuringReplayAgreeWithAnUninterruptedReplay) {
  testing::engine_open_crash::run_open_crash_rounds([] { return testing::memory_options(); });
}

// Damage at rest: each shard of the log, on a copy, cut at a random offset and flipped at a
// random byte, QUELM_ENGINE_DAMAGE_ROUNDS times each (default 25). Every open either fails
// with a WAL error naming the damaged shard or serves exactly what the whole log holds; a cut
// of the log, or a flip inside the newest record, which a torn write of it can leave too, may
// serve the log without it. The log is written as one whose every append was synced before the
// next (sync mode 0), whose durable markers say so whatever the opener's mode: under group
// commit a record above a missing one may never have been acknowledged, and the open cuts it
// instead (WalReplay's cases).
TEST(EngineCrash, DamagedShardsFailTheOpenNamingTheShardOrServeEveryWrite) {
  Config each_synced = test_config();
  each_synced.wal_sync_mode = kSyncEveryAppend;
  const char* env = std::getenv("QUELM_ENGINE_DAMAGE_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 25;
  const char* seed_env = std::getenv("QUELM_ENGINE_DAMAGE_SEED");  // replays a failure's seed
  const uint32_t seed = seed_env != nullptr ? uint32_t(std::strtoul(seed_env, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  TempDir dir;
  const fs::path logged = dir / "log_only";
  std::vector<WalRecord> log = crash_log();
  append_to_log(logged, log, 4, kSyncEveryAppend);
  std::vector<NodeState> expected;
  {
    copy_log(logged, dir / "reference");
    auto reference = open_engine(dir / "reference", each_synced);
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    expected = state_of(**reference);
  }
  std::vector<NodeState> without_newest;
  {
    log.pop_back();
    append_to_log(dir / "shorter", log, 4, kSyncEveryAppend);
    auto reference = open_engine(dir / "shorter", each_synced);
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    without_newest = state_of(**reference);
  }

  int failed = 0;
  int served = 0;
  for (int shard = 0; shard < 4; ++shard) {
    const std::string name = fmt::format("quelm.shard{}.wal", shard);
    const uint64_t size = fs::file_size(logged / "data" / name);
    // Where the newest record starts, in the shard that holds it: damage confined to it (a flip
    // that makes its length overrun the file, say) leaves the bytes a torn write of it leaves.
    const uint64_t newest_at = fs::file_size(dir / "shorter" / "data" / name);
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool cut = round < rounds;
      const uint64_t at = std::uniform_int_distribution<uint64_t>(0, size - 1)(rng);
      SCOPED_TRACE(fmt::format("shard {} {} at {}", shard, cut ? "cut" : "flipped", at));
      const fs::path db = dir / "damaged";
      fs::remove_all(db);
      copy_log(logged, db);
      const fs::path file = db / "data" / name;
      if (cut) {
        fs::resize_file(file, at);
      } else {
        Bytes bytes = read_file(file);
        bytes[at] ^= uint8_t(1u << (rng() % 8));
        write_file(file, bytes);
      }
      auto engine = open_engine(db, each_synced);
      if (!engine) {
        ++failed;
        EXPECT_EQ(engine.error().code(), ErrorCode::Wal) << engine.error().message();
        // "WAL shard 2 ...", or the round-robin check's "... more than the 9 in shard 2".
        EXPECT_THAT(engine.error().message(), ::testing::ContainsRegex(fmt::format("shard {}[^0-9]", shard)));
        continue;
      }
      ++served;
      const std::vector<NodeState> got = state_of(**engine);
      const bool may_lose_newest = cut || at >= newest_at;
      EXPECT_TRUE(got == expected || (may_lose_newest && got == without_newest)) << "a wrong answer or a silent loss";
    }
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace quelm::engine_crash_test

// Crash test of the replay at open: a child process opens a database whose log holds node
// writes and deletes (appended with ShardedWal alone) and is killed with SIGKILL at a random
// moment of its open, many times over the same directory. Every open after a kill must
// succeed, and the last one must hold exactly what an uninterrupted replay of the log holds:
// the same nodes in the index with the same vectors, each pointing at a live record of its own
// in segment 0, and the same metadata values.
//
// QUELM_ENGINE_CRASH_ROUNDS sets the number of kills (default 12); a long run:
//   QUELM_ENGINE_CRASH_ROUNDS=500 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineCrash.*'
#include <gtest/gtest.h>

#include "storage/engine/engine_open_crash.h"

namespace quelm::engine_crash_test {
namespace {

TEST(EngineCrash, OpensKilledDuringReplayAgreeWithAnUninterruptedReplay) {
  testing::engine_open_crash::run_open_crash_rounds([] { return testing::memory_options(); });
}

}  // namespace
}  // namespace quelm::engine_crash_test

// The body of the engine's crash test of its open, shared by the binaries that run it over
// each backend: a child opens a database whose log holds node writes and deletes (appended
// with ShardedWal alone) and is killed with SIGKILL at a random moment of its open, many times
// over the same directory. Every open after a kill must succeed, and the last one must hold
// exactly what an uninterrupted replay of the log holds: the same nodes in the index with the
// same vectors, each pointing at a live record of its own in segment 0, and the same metadata
// values.
//
// QUELM_ENGINE_CRASH_ROUNDS sets the number of kills (default 12).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>

#include "storage/engine/engine_test_util.h"
#include "storage/vstore/node_record.h"
#include "testing/crash_child.h"
#include "testing/engine_internals.h"

namespace quelm::testing::engine_open_crash {


inline constexpr u128 kNodes = 240;

// Nodes of varying vector lengths (so an append cut short leaves bytes a shorter record does
// not cover), some written twice, some deleted.
inline std::vector<WalRecord> crash_log() {
  std::vector<WalRecord> log;
  for (u128 id = 1; id <= kNodes; ++id) {
    log.push_back(insert_of(vector_node(id, 4 + size_t(id % 29))));
    if (id % 10 == 0) log.push_back(delete_of(id - 5));
    if (id % 15 == 0) log.push_back(insert_of(vector_node(id - 7, 3 + size_t(id % 11))));
  }
  return log;
}

struct NodeState {
  bool indexed = false;
  std::optional<std::vector<float>> vector;
  std::optional<std::string> value;
  bool operator==(const NodeState&) const = default;
};

// The state of every node id, checking that each indexed node points at a live record of its
// own whose vector is the one indexed.
inline std::vector<NodeState> state_of(const StorageEngine& e) {
  std::vector<NodeState> out;
  for (u128 id = 1; id <= kNodes; ++id) {
    NodeState s;
    s.indexed = e.index()->contains_node(id);
    s.vector = indexed_floats(e, id);
    s.value = stored_value(e, id);
    if (s.indexed) {
      const uint64_t offset = *e.index()->storage_offset_of(id);
      SegmentReadGuard seg0 = EngineInternals::segments(e).read(0);
      const std::optional<StoredRecord> record = read_record(*seg0, offset);
      EXPECT_TRUE(record.has_value()) << u128_to_string(id);
      if (record) {
        EXPECT_EQ(record->header.id, id);
        EXPECT_FALSE(record->header.is_deleted()) << u128_to_string(id);
        EXPECT_EQ(decode_record_vector(*record).to_f32(), s.vector) << u128_to_string(id);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

inline void copy_log(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "data");
  for (const auto& e : fs::directory_iterator(from / "data")) fs::copy_file(e.path(), to / "data" / e.path().filename());
}

// Runs the kills with the engines opened through `make_options()` (each open its own).
inline void run_open_crash_rounds(const std::function<EngineOpenOptions()>& make_options) {
  const char* env = std::getenv("QUELM_ENGINE_CRASH_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 12;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  TempDir dir;
  const fs::path logged = dir / "log_only";
  append_to_log(logged, crash_log());

  // The reference, and how long an open takes here.
  copy_log(logged, dir / "reference");
  const auto start = std::chrono::steady_clock::now();
  auto reference = open_engine(dir / "reference", test_config(), make_options());
  auto open_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  const std::vector<NodeState> expected = state_of(**reference);
  reference->reset();

  const fs::path db = dir / "crashed";
  copy_log(logged, db);
  // Rounds go on until `rounds` children were killed (a child that outran its kill, as a loaded
  // machine's late wake-ups make likely, does not count), within four times as many rounds.
  int killed = 0;
  for (int round = 0; killed < rounds && round < 4 * rounds; ++round) {
    const WriterChild child = spawn_writer_child([&](int fd) {
      write_msg(fd, 'S', 0);
      const auto opening = std::chrono::steady_clock::now();
      auto engine = open_engine(db, test_config(), make_options());
      const auto took = std::chrono::steady_clock::now() - opening;
      const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
      write_msg(fd, engine ? 'O' : 'F', uint64_t(took_us));
      _exit(0);
    });
    ASSERT_NE(child.pid, -1);
    char tag = 0;
    uint64_t value = 0;
    ASSERT_TRUE(read_msg(child.read_fd, tag, value));  // started
    ::usleep(useconds_t(std::uniform_int_distribution<int64_t>(0, open_us)(rng)));
    ::kill(child.pid, SIGKILL);
    bool failed = false;
    while (read_msg(child.read_fd, tag, value)) {
      failed |= tag == 'F';
      // An open that outran its kill says how long opens take now (a load burst during the
      // reference open would otherwise let every child finish before its kill).
      if (tag == 'O') open_us = int64_t(value);
    }
    ::close(child.read_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_FALSE(failed) << "the open after kill " << killed << " failed (round " << round << ")";
  }
  EXPECT_GT(killed, 0);

  auto engine = open_engine(db, test_config(), make_options());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ(state_of(**engine), expected);
  uint64_t indexed = 0;
  for (const NodeState& s : expected) indexed += s.indexed;
  EXPECT_EQ((*engine)->index()->node_count(), indexed);
}

}  // namespace quelm::testing::engine_open_crash

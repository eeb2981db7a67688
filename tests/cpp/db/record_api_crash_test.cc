// Crash safety of the record operations: a child process puts, replaces, deletes and supersedes
// a few keys through the handle on the keyspace store (as the parent reopens it) and is
// killed with SIGKILL at a random point. It tells its parent each operation before it starts
// and each result once acknowledged. After every kill a writable open must show every
// acknowledged write through get (the last version with its payload, deletes absent,
// supersessions kept), the one operation in flight either whole or not at all, and every
// derived family equal to a rebuild.
//
// CI runs six rounds; a longer run sets the count, e.g.
//   QUELM_RECORD_CRASH_ROUNDS=200 build/asan/tests/cpp/db/db_tests --gtest_filter='RecordApiCrash*'
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embedded_test_util.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::testing::record_api_crash_test {
namespace {

constexpr uint32_t kKeys = 8;
constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};
enum Kind : uint64_t { kPut = 0, kDelete = 1, kSupersede = 2 };

std::string key_name(uint64_t k) { return "k" + std::to_string(k); }

// The put of step `step` writes this payload, so the parent knows what a step wrote.
std::string payload_for(uint64_t step) {
  std::string p = "s" + std::to_string(step);
  for (uint64_t s = step, n = 1 + step % 4; n > 0; --n, s /= 8) p += std::string(" ") + kWords[s % 8];
  return p;
}

MemoryInput put_input(uint64_t key, uint64_t step) {
  MemoryInput in;
  in.namespace_ = "main";
  in.key = key_name(key);
  in.payload = payload_for(step);
  in.metadata["c"] = Value::integer(int64_t(step % 3));
  if (step % 2 == 0) in.sparse_vector = std::map<uint32_t, float>{{uint32_t(step % 5), 0.5f}};
  return in;
}

// An operation as the child announces it: kind, key, the other key of a supersede, the step.
struct Op {
  uint64_t kind, key, other, step;
  uint64_t pack() const { return kind | key << 2 | other << 10 | step << 18; }
  static Op unpack(uint64_t v) { return {v & 3, (v >> 2) & 0xFF, (v >> 10) & 0xFF, v >> 18}; }
};

// Puts, deletes and supersedes until killed: 'B' before each operation, 'A' with its result
// (the version a put wrote; 1 or 0 for whether a delete or a supersede changed anything).
[[noreturn]] void child_main(const std::filesystem::path& dir, int out_fd, uint64_t first_step, uint32_t seed) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), handle_options());
  if (!h) _exit(5);
  std::mt19937 rng(seed);
  for (uint64_t step = first_step;; ++step) {
    const uint32_t pick = rng() % 10;
    const Op op{pick < 6 ? kPut : pick < 8 ? kDelete : kSupersede, rng() % kKeys, rng() % kKeys, step};
    write_msg(out_fd, 'B', op.pack());
    uint64_t result = 0;
    if (op.kind == kPut) {
      Result<MemoryRecord> r = h->put(put_input(op.key, step));
      if (!r) _exit(6);
      result = r->version;
    } else if (op.kind == kDelete) {
      Result<bool> r = h->delete_("main", key_name(op.key));
      if (!r) _exit(6);
      result = *r ? 1 : 0;
    } else {
      Status s = h->supersede("main", key_name(op.key), key_name(op.other));
      if (!s && s.error().code() != ErrorCode::NotFound && s.error().code() != ErrorCode::InvalidInput) _exit(6);
      result = s ? 1 : 0;
    }
    write_msg(out_fd, 'A', result);
  }
}

// What the parent knows of one key.
struct KeyState {
  bool exists = false;
  uint64_t version = 0;
  std::string payload;
  std::optional<std::string> superseded_by;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};
using Model = std::map<uint64_t, KeyState>;

KeyState after(const Model& m, const Op& op, uint64_t result) {
  KeyState s = m.at(op.key);
  if (op.kind == kPut) return {true, result, payload_for(op.step), std::nullopt};
  if (op.kind == kDelete) return result ? KeyState{} : s;
  if (result) {
    s.superseded_by = key_name(op.other);
    ++s.version;
  }
  return s;
}

// The state an in-flight operation leaves if it completed.
KeyState if_completed(const Model& m, const Op& op) {
  const KeyState& s = m.at(op.key);
  if (op.kind == kPut) return after(m, op, s.exists ? s.version + 1 : 1);
  if (op.kind == kDelete) return KeyState{};
  const bool can = s.exists && !s.superseded_by && op.key != op.other && m.at(op.other).exists;
  return after(m, op, can ? 1 : 0);
}

KeyState stored_state(const Embedded& h, uint64_t key) {
  const std::optional<MemoryRecord> r = h.get("main", key_name(key)).value();
  if (!r) return {};
  return {true, r->version, r->payload, r->superseded_by};
}

// Runs the child until killed, applying every acknowledged operation to the model, and
// returns the operation in flight at the kill, if any.
std::optional<Op> run_and_kill(const WriterChild& child, Model& model, uint64_t kill_after, uint32_t delay_us) {
  const OpLogEnd end = follow_op_log_and_kill(child, kill_after, delay_us, [&](uint64_t op, uint64_t result) {
    const Op done = Op::unpack(op);
    model[done.key] = after(model, done, result);
  });
  EXPECT_TRUE(end.killed_by_sigkill()) << "child ended with status " << end.status;
  if (!end.in_flight) return std::nullopt;
  return Op::unpack(*end.in_flight);
}

TEST(RecordApiCrashTest, AcknowledgedWritesSurviveSigkill) {
  std::mt19937 rng(20261213);
  TempDir dir;
  { open_handle(dir.path()).close(); }
  Model model;
  for (uint64_t k = 0; k < kKeys; ++k) model[k] = {};
  const char* env_rounds = std::getenv("QUELM_RECORD_CRASH_ROUNDS");
  const int rounds = env_rounds ? std::atoi(env_rounds) : 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t kill_after = 1 + rng() % 40;
    const uint32_t delay_us = rng() % 3000;
    const uint32_t seed = rng();
    const uint64_t first_step = uint64_t(round + 1) * 1'000'000;
    const WriterChild child =
        spawn_writer_child([&](int out_fd) { child_main(dir.path(), out_fd, first_step, seed); });
    ASSERT_GE(child.pid, 0);
    const std::optional<Op> in_flight = run_and_kill(child, model, kill_after, delay_us);

    Embedded h = open_handle(dir.path());
    for (uint64_t k = 0; k < kKeys; ++k) {
      const KeyState stored = stored_state(h, k);
      if (in_flight && in_flight->key == k) {
        const KeyState done = if_completed(model, *in_flight);
        EXPECT_TRUE(stored == model[k] || stored == done) << key_name(k) << " holds version " << stored.version;
        model[k] = stored;
      } else {
        EXPECT_EQ(stored, model[k]) << key_name(k) << " holds version " << stored.version << ", acknowledged "
                                    << model[k].version;
      }
    }
    expect_families_equal_rebuild(h);
    h.close();
  }
}

}  // namespace
}  // namespace quelm::testing::record_api_crash_test

// Crash safety of batch puts and purges: a child process writes batches of distinct keys in
// chunks of four (a quarter of the inputs expiring at once) and purges, through the handle on
// the keyspace store (as the parent reopens it), and is killed with SIGKILL at a random
// point. After every kill a writable open must show every acknowledged batch through get, each
// chunk of the batch in flight whole or not at all (and the chunks whole a prefix of the
// batch), no history left without its node, and, once the expired records are purged, every
// derived family equal to a rebuild.
//
// CI runs six rounds; a longer run sets the count, e.g.
//   QUELM_BATCH_CRASH_ROUNDS=200 build/asan/tests/cpp/db/db_tests --gtest_filter='PutBatchCrash*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/version_history.h"
#include "embedded_test_util.h"
#include "testing/crash_child.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing::put_batch_crash_test {
namespace {

constexpr uint64_t kKeys = 12;
constexpr uint32_t kChunk = 4;
constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};
enum Kind : uint64_t { kBatch = 0, kPurge = 1 };

std::string key_name(uint64_t k) { return "k" + std::to_string(k); }

struct BatchInput {
  uint64_t key;
  std::string payload;
  bool expires_at_once;
};

// The batch of step `step`, so that the parent knows what a step wrote: distinct keys.
std::vector<BatchInput> batch_of(uint64_t step) {
  std::mt19937 rng(uint32_t(step * 2654435761u));
  std::vector<uint64_t> keys(kKeys);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<BatchInput> out;
  for (uint32_t i = 0, n = 1 + rng() % 10; i < n; ++i) {
    out.push_back({keys[i], fmt::format("s{} i{} {} {}", step, i, kWords[rng() % 8], kWords[rng() % 8]),
                   rng() % 4 == 0});
  }
  return out;
}

MemoryInput to_input(const BatchInput& b) {
  MemoryInput in;
  in.namespace_ = "main";
  in.key = key_name(b.key);
  in.payload = b.payload;
  in.metadata["w"] = Value::string(b.payload.substr(b.payload.rfind(' ') + 1));
  if (b.key % 2 == 0) in.sparse_vector = std::map<uint32_t, float>{{uint32_t(b.key % 5), 0.5f}};
  if (b.expires_at_once) in.ttl_ms = 0;
  return in;
}

Config batch_config(const std::filesystem::path& dir) {
  Config c = handle_config(dir);
  c.batch_size = kChunk;
  return c;
}

// Batches and purges until killed: 'B' with (step << 1 | kind) before each call, 'A' after.
[[noreturn]] void child_main(const std::filesystem::path& dir, int out_fd, uint64_t first_step, uint32_t seed) {
  Result<Embedded> h = Embedded::open_with_config(batch_config(dir), handle_options());
  if (!h) _exit(5);
  std::mt19937 rng(seed);
  for (uint64_t step = first_step;; ++step) {
    const Kind kind = rng() % 4 == 0 ? kPurge : kBatch;
    write_msg(out_fd, 'B', step << 1 | kind);
    if (kind == kPurge) {
      if (!h->purge_expired()) _exit(6);
    } else {
      std::vector<MemoryInput> inputs;
      for (const BatchInput& b : batch_of(step)) inputs.push_back(to_input(b));
      if (!h->put_batch(std::move(inputs))) _exit(6);
    }
    write_msg(out_fd, 'A', 0);
  }
}

// What get shows of a key: its payload, none when absent or expired.
using Model = std::map<uint64_t, std::optional<std::string>>;

std::optional<std::string> shown(const BatchInput& b) {
  return b.expires_at_once ? std::nullopt : std::optional(b.payload);
}

void apply_batch(Model& m, uint64_t step) {
  for (const BatchInput& b : batch_of(step)) m[b.key] = shown(b);
}

std::optional<std::string> stored_payload(const Embedded& h, uint64_t key) {
  const std::optional<MemoryRecord> r = h.get("main", key_name(key)).value();
  return r ? std::optional(r->payload) : std::nullopt;
}

// The batch in flight: each chunk whole or absent, the whole ones first.
void check_in_flight_batch(const Embedded& h, Model& model, uint64_t step) {
  const std::vector<BatchInput> batch = batch_of(step);
  bool later_absent = false;
  for (size_t start = 0; start < batch.size(); start += kChunk) {
    bool whole = true, absent = true;
    for (size_t i = start; i < std::min(batch.size(), start + kChunk); ++i) {
      const std::optional<std::string> stored = stored_payload(h, batch[i].key);
      whole = whole && stored == shown(batch[i]);
      absent = absent && stored == model[batch[i].key];
    }
    EXPECT_TRUE(whole || absent) << "chunk at input " << start << " of step " << step << " is torn";
    EXPECT_TRUE(!later_absent || absent) << "chunk at input " << start << " landed after a missing one";
    later_absent = later_absent || !whole;
  }
  for (const BatchInput& b : batch) model[b.key] = stored_payload(h, b.key);
}

std::optional<uint64_t> run_and_kill(const WriterChild& child, Model& model, uint64_t kill_after, uint32_t delay_us) {
  const OpLogEnd end = follow_op_log_and_kill(child, kill_after, delay_us, [&](uint64_t op, uint64_t) {
    if ((op & 1) == kBatch) apply_batch(model, op >> 1);
  });
  EXPECT_TRUE(end.killed_by_sigkill()) << "child ended with status " << end.status;
  return end.in_flight;
}

TEST(PutBatchCrashTest, ChunksAndPurgesLandWholeAcrossSigkill) {
  std::mt19937 rng(20261214);
  TempDir dir;
  { open_handle(dir.path()).close(); }
  Model model;
  const char* env_rounds = std::getenv("QUELM_BATCH_CRASH_ROUNDS");
  const int rounds = env_rounds ? std::atoi(env_rounds) : 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t kill_after = 1 + rng() % 12;
    const uint32_t delay_us = rng() % 20000;
    const uint32_t seed = rng();
    const uint64_t first_step = uint64_t(round + 1) * 1'000'000;
    const WriterChild child =
        spawn_writer_child([&](int out_fd) { child_main(dir.path(), out_fd, first_step, seed); });
    ASSERT_GE(child.pid, 0);
    const std::optional<uint64_t> in_flight = run_and_kill(child, model, kill_after, delay_us);

    Embedded h = open_handle(dir.path());
    if (in_flight && (*in_flight & 1) == kBatch) check_in_flight_batch(h, model, *in_flight >> 1);
    for (uint64_t k = 0; k < kKeys; ++k) {
      EXPECT_EQ(stored_payload(h, k), model[k]) << key_name(k);
      const bool node = engine_of(h)->get(memory_node_id("main", key_name(k))).value().has_value();
      const bool history = !EngineInternals::backend(*engine_of(h))
                                .scan_prefix(BackendPartition::Versions, version_prefix("main", key_name(k)))
                                .value()
                                .empty();
      EXPECT_TRUE(node || !history) << key_name(k) << " has a history without its node";
    }
    ASSERT_TRUE(h.purge_expired().has_value());
    expect_families_equal_rebuild(h);
    h.close();
  }
}

}  // namespace
}  // namespace quelm::testing::put_batch_crash_test

// Crash safety of the derived indexes: a child process puts, replaces and deletes records as
// the API does (the engine's write, then replace_derived_indexes) on the keyspace store and is
// killed with SIGKILL at random points, among them exactly between a record's engine write and
// its derived batch. After every kill a writable open must leave each derived family equal to
// what a rebuild from the stored records makes of it.
//
// CI runs six rounds; a longer run sets the count, e.g.
//   QUELM_DERIVED_CRASH_ROUNDS=200 build/asan/tests/cpp/db/db_tests --gtest_filter='DerivedCrash*'
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "db/derived_index_writer.h"
#include "embedded_test_util.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::testing::derived_crash_test {
namespace {

constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};

MemoryRecord random_record(std::mt19937& rng, uint32_t n) {
  const std::string key = "k" + std::to_string(n);
  std::string payload;
  for (uint32_t n = rng() % 6; n > 0; --n) payload += std::string(kWords[rng() % 8]) + " ";
  Metadata meta;
  meta["c"] = Value::integer(int64_t(rng() % 3));
  if (rng() % 3 == 0) meta["tags"] = Value::list_string({kWords[rng() % 8], kWords[rng() % 8]});
  std::optional<std::map<uint32_t, float>> sparse;
  if (rng() % 2 == 0) sparse = std::map<uint32_t, float>{{rng() % 5, 0.5f}, {10 + rng() % 5, 1.5f}};
  return make_record(n % 4 == 0 ? "other" : "main", key, payload, std::move(meta), std::move(sparse));
}

// Writes until killed: each step sends 'H' once the engine has written and before the derived
// batch (pausing there when it is step `pause_at`), and 'A' once the step is complete.
[[noreturn]] void child_main(const std::filesystem::path& dir, int out_fd, int64_t pause_at, uint32_t seed) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), handle_options());
  if (!h) _exit(5);
  const std::shared_ptr<StorageEngine> engine = h->engine_handle().value();
  std::map<std::string, MemoryRecord> live;
  Result<std::vector<UnifiedNode>> nodes = engine->scan_nodes();
  if (!nodes) _exit(5);
  for (const UnifiedNode& node : *nodes) {
    if (auto r = memory_record_from_node_inner(node, false)) live.emplace(r->key, std::move(*r));
  }
  std::mt19937 rng(seed);
  for (int64_t step = 1;; ++step) {
    const uint32_t n = rng() % 12;
    const std::string key = "k" + std::to_string(n);
    const auto found = live.find(key);
    const bool del = found != live.end() && rng() % 3 == 0;
    std::optional<MemoryRecord> old;
    if (found != live.end()) old = found->second;
    std::optional<MemoryRecord> fresh;
    if (del) {
      if (!engine->del(old->node_id, "crash test")) _exit(6);
    } else {
      fresh = random_record(rng, n);
      if (!engine->insert(memory_record_to_node_owned(*fresh))) _exit(6);
    }
    write_msg(out_fd, 'H', uint64_t(step));
    if (step == pause_at) ::pause();
    if (!replace_derived_indexes(*engine, old ? &*old : nullptr, fresh ? &*fresh : nullptr)) _exit(7);
    if (fresh) live.insert_or_assign(key, *fresh);
    else live.erase(key);
    write_msg(out_fd, 'A', uint64_t(step));
  }
}

TEST(DerivedCrashTest, EveryFamilyEqualsARebuildAfterSigkill) {
  std::mt19937 rng(20261213);
  TempDir dir;
  { open_handle(dir.path()).close(); }
  const int rounds = kill_rounds("QUELM_DERIVED_CRASH_ROUNDS", 6);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds stop the child between an engine write and its derived batch.
    const bool between = round % 2 == 1;
    const uint64_t kill_after = 2 + rng() % 12;
    const uint32_t delay_us = rng() % 2000;
    const uint32_t seed = rng();
    const KilledChild ended = kill_round(
        [&](int out_fd, int64_t pause_at) { child_main(dir.path(), out_fd, pause_at, seed); }, between, kill_after,
        delay_us);
    ASSERT_TRUE(ended.killed_by_sigkill()) << "child ended with status " << ended.status;
    ASSERT_GE(ended.acked + 1, kill_after);

    Embedded h = open_handle(dir.path());
    expect_families_equal_rebuild(h);
    h.close();
  }
}

}  // namespace
}  // namespace quelm::testing::derived_crash_test

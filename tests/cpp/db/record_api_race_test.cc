// Writers of the same keys through the handle side by side: eight threads put and delete a few
// shared keys whose payloads, fields and sparse dimensions share terms, and put one key that is
// never deleted, while a ninth supersedes records among them. Afterwards every derived family
// must equal a rebuild from the stored records (no writer's derived update applied out of the
// order of its engine write), each put of the never-deleted key must have returned its own
// version, and that key's history must hold exactly those versions (no snapshot overwritten).
//
// A longer run sets the rounds per writer, e.g.
//   QUELM_RECORD_RACE_ROUNDS=3000 build/asan/tests/cpp/db/db_tests --gtest_filter='RecordApiRace*'
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/version_history.h"
#include "embedded_test_util.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing::record_api_race_test {
namespace {

constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};
constexpr int kSharedKeys = 5;
constexpr const char* kHotKey = "hot";

MemoryInput shared_terms_input(std::mt19937& rng, std::string key) {
  MemoryInput in;
  in.namespace_ = "main";
  in.key = std::move(key);
  for (uint32_t w = 1 + rng() % 5; w > 0; --w) in.payload += std::string(kWords[rng() % 8]) + " ";
  in.metadata["c"] = Value::integer(int64_t(rng() % 3));
  if (rng() % 2 == 0) in.metadata["tags"] = Value::list_string({kWords[rng() % 8], kWords[rng() % 8]});
  if (rng() % 2 == 0) in.sparse_vector = std::map<uint32_t, float>{{rng() % 4, 0.5f}};
  return in;
}

std::string shared_key(uint32_t n) { return "k" + std::to_string(n % kSharedKeys); }

struct HotVersions {
  std::mutex mu;
  std::vector<uint64_t> returned;  // guarded by mu
};

void write_for_a_while(const Embedded& h, int thread, int rounds, HotVersions& hot) {
  std::mt19937 rng(7000 + thread);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t pick = rng() % 10;
    if (pick == 0) {
      Result<MemoryRecord> r = h.put(shared_terms_input(rng, kHotKey));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::lock_guard lock(hot.mu);
      hot.returned.push_back(r->version);
    } else if (pick < 4) {
      Result<bool> r = h.delete_("main", shared_key(rng()));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    } else {
      Result<MemoryRecord> r = h.put(shared_terms_input(rng, shared_key(rng())));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

// Supersedes until the writers stop; absent and already superseded records are expected.
void supersede_while(const Embedded& h, const std::atomic<bool>& writing) {
  std::mt19937 rng(99);
  while (writing.load()) {
    const std::string from = shared_key(rng());
    const std::string to = shared_key(rng());
    if (from == to) continue;
    Status s = h.supersede("main", from, to);
    if (!s) {
      const ErrorCode code = s.error().code();
      ASSERT_TRUE(code == ErrorCode::NotFound || code == ErrorCode::InvalidInput) << s.error().message();
    }
  }
}

int rounds_per_writer() {
  const char* env = std::getenv("QUELM_RECORD_RACE_ROUNDS");
  return env ? std::atoi(env) : 600;
}

TEST(RecordApiRaceTest, WritersOfSharedKeysKeepDerivedIndexesAndVersionsInStep) {
  TempDir dir;
  Config config = handle_config(dir.path());
  config.backend = BackendKind::InMemory;
  config.version_history_limit = std::nullopt;  // every version stays, so overwritten ones show
  Result<Embedded> opened = Embedded::open_with_config(config);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const Embedded h = std::move(*opened);

  HotVersions hot;
  std::atomic<bool> writing{true};
  std::thread superseder([&] { supersede_while(h, writing); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) writers.emplace_back([&, t] { write_for_a_while(h, t, rounds_per_writer(), hot); });
  for (std::thread& w : writers) w.join();
  writing.store(false);
  superseder.join();

  expect_families_equal_rebuild(h);

  const std::set<uint64_t> distinct(hot.returned.begin(), hot.returned.end());
  EXPECT_EQ(distinct.size(), hot.returned.size()) << "two puts of one key returned one version";
  std::set<uint64_t> stored;
  const std::vector<KeyValue> history =
      EngineInternals::backend(*engine_of(h))
          .scan_prefix(BackendPartition::Versions, version_prefix("main", kHotKey))
          .value();
  for (const KeyValue& kv : history) {
    const std::string& k = kv.first;
    uint64_t v = 0;
    for (size_t i = k.size() - 8; i < k.size(); ++i) v = (v << 8) | uint8_t(k[i]);
    stored.insert(v);
  }
  EXPECT_EQ(stored, distinct);
  const std::optional<MemoryRecord> last = h.get("main", kHotKey).value();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->version, *distinct.rbegin());
}

}  // namespace
}  // namespace quelm::testing::record_api_race_test

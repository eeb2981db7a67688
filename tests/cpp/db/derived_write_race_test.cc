// Writers of one handle's derived indexes side by side: eight threads put, replace and delete
// records of their own keys whose payloads, fields and sparse dimensions share terms, each write
// through the engine and then replace_derived_indexes. Afterwards every family must equal a
// rebuild from the stored records (no statistics update lost), and the check at the next
// writable open must find nothing to rebuild: no text repair counted and every state record as
// it was, its build time included.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "db/derived_index_writer.h"
#include "embedded_test_util.h"
#include "model/metrics.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing::derived_write_race_test {
namespace {

constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};

MemoryRecord shared_terms_record(std::mt19937& rng, int thread, int n) {
  std::string payload;
  for (uint32_t w = 1 + rng() % 5; w > 0; --w) payload += std::string(kWords[rng() % 8]) + " ";
  Metadata meta;
  meta["c"] = Value::integer(int64_t(rng() % 3));
  if (rng() % 2 == 0) meta["tags"] = Value::list_string({kWords[rng() % 8], kWords[rng() % 8]});
  std::optional<std::map<uint32_t, float>> sparse;
  if (rng() % 2 == 0) sparse = std::map<uint32_t, float>{{rng() % 4, 0.5f}};
  const std::string key = "t" + std::to_string(thread) + "-" + std::to_string(n);
  return make_record(n % 3 == 0 ? "other" : "main", key, payload, std::move(meta), std::move(sparse));
}

// One writer: its own keys, so each key's engine write and derived write stay in order.
void write_for_a_while(StorageEngine& engine, int thread, int steps) {
  std::mt19937 rng(1000 + thread);
  std::map<int, MemoryRecord> live;
  for (int step = 0; step < steps; ++step) {
    const int n = int(rng() % 6);
    const auto found = live.find(n);
    std::optional<MemoryRecord> old;
    if (found != live.end()) old = found->second;
    if (old && rng() % 3 == 0) {
      ASSERT_TRUE(engine.del(old->node_id, "race test").has_value());
      ASSERT_TRUE(replace_derived_indexes(engine, &*old, nullptr).has_value());
      live.erase(n);
      continue;
    }
    MemoryRecord fresh = shared_terms_record(rng, thread, n);
    ASSERT_TRUE(engine.insert(memory_record_to_node_owned(fresh)).has_value());
    ASSERT_TRUE(replace_derived_indexes(engine, old ? &*old : nullptr, &fresh).has_value());
    live.insert_or_assign(n, std::move(fresh));
  }
}

struct RawStates {
  std::optional<DerivedIndexState> derived;
  std::optional<TextIndexState> text;
  std::optional<SparseIndexState> sparse;
  friend bool operator==(const RawStates&, const RawStates&) = default;
};

RawStates raw_states(const Embedded& h) {
  const StorageBackend& b = EngineInternals::backend(*engine_of(h));
  return {load_derived_index_state(b).value(), load_text_index_state(b).value(), load_sparse_index_state(b).value()};
}

TEST(DerivedWriteRaceTest, EightWritersOverSharedTermsLeaveNothingToRebuild) {
  TempDir dir;
  RawStates written;
  {
    Embedded h = open_handle(dir.path());
    const std::shared_ptr<StorageEngine> engine = engine_of(h);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) writers.emplace_back([&, t] { write_for_a_while(*engine, t, 60); });
    for (std::thread& w : writers) w.join();
    written = raw_states(h);
    ASSERT_TRUE(written.derived && written.text && written.sparse);
    EXPECT_GT(written.text->record_count, 0u);
    h.close();
  }
  const uint64_t repairs = metrics::TEXT_INDEX_REPAIRS_TOTAL.load();
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(metrics::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
  EXPECT_EQ(raw_states(h), written) << "the check at open rebuilt a family";
  expect_families_equal_rebuild(h);
  h.close();
}

}  // namespace
}  // namespace quelm::testing::derived_write_race_test

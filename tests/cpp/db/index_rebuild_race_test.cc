// The rebuilds run beside writers and readers: writers put and delete records (the engine's
// write, then replace_derived_indexes) on four threads, a fifth thread runs the three rebuilds
// over and over and a sixth reads statistics through the caches. The derived-index writer lock
// keeps every rebuild and every derived batch apart; nothing deadlocks or fails, the state
// records stay readable, and the check that every writable open runs brings every family back
// to what a rebuild makes of the stored records.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "db/derived_index_writer.h"
#include "db/index_currency.h"
#include "db/text_stats.h"
#include "embedded_test_util.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing::index_rebuild_race_test {
namespace {

TEST(IndexRebuildRaceTest, RebuildsBesideWritersAndReaders) {
  TempDir dir;
  EmbeddedOpenOptions o;
  o.engine.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  const Embedded h = Embedded::open_with_config(handle_config(dir.path()), o).value();
  const std::shared_ptr<StorageEngine> engine = engine_of(h);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      std::map<std::string, MemoryRecord> live;
      for (int step = 0; step < 30; ++step) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(rng() % 8);
        const auto found = live.find(key);
        if (found != live.end() && rng() % 3 == 0) {
          check(engine->del(found->second.node_id, "race").has_value());
          check(replace_derived_indexes(*engine, &found->second, nullptr).has_value());
          live.erase(found);
          continue;
        }
        const MemoryRecord fresh = make_record("shared", key, rng() % 2 ? "alpha beta" : "beta gamma gamma",
                                               {{"c", Value::integer(int64_t(rng() % 3))}},
                                               std::map<uint32_t, float>{{rng() % 4, 1.0f}});
        check(engine->insert(memory_record_to_node_owned(fresh)).has_value());
        check(replace_derived_indexes(*engine, found != live.end() ? &found->second : nullptr, &fresh).has_value());
        live.insert_or_assign(key, fresh);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      check(rebuild_text_index_with_report(*engine_of(h)).has_value());
      check(rebuild_derived_indexes_with_report(*engine_of(h)).has_value());
      check(rebuild_sparse_index_with_report(*engine_of(h)).has_value());
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      check(load_text_term_stats(*engine, "shared", "beta").has_value());
      check(load_text_namespace_stats(*engine, "shared").has_value());
      check(load_text_index_state(EngineInternals::backend(*engine)).has_value());
      check(load_derived_index_state(EngineInternals::backend(*engine)).has_value());
    }
  });
  for (int w = 0; w < 4; ++w) threads[size_t(w)].join();
  stop.store(true);
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  // What a write landing between a rebuild's scan and its batch left out of step, the check
  // puts right; afterwards the statistics the caches serve are the stored ones.
  ASSERT_TRUE(ensure_indexes_current(*engine_of(h)).has_value());
  expect_families_equal_rebuild(h);
  const auto stored = EngineInternals::backend(*engine)
                          .get(BackendPartition::TextIndex, term_stats_key("shared", "beta"))
                          .value();
  const auto cached = load_text_term_stats(*engine, "shared", "beta").value();
  EXPECT_EQ(stored.has_value(), cached.has_value());
  if (stored && cached) {
    EXPECT_EQ(decode_term_stats(*stored)->df, *cached);
  }
  h.close();
}

}  // namespace
}  // namespace quelm::testing::index_rebuild_race_test

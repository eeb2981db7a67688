// Writers of the node road running together: threads insert, replace, delete and batch-insert
// their own ids while reading back what they wrote, against a model of their acknowledged
// writes; then the engine is reopened twice and every id must show its last acknowledged
// version. The writers serialise on the insert lock but meet in the counts, the edge and scalar
// indexes, the node cache, the log's shards, the index and the orphan repair.
//
// Bounded to a few seconds; a longer run:
//   QUELM_WRITE_RACE_OPS=20000 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineWriteRace.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "storage/vstore/node_metadata.h"
#include "testing/engine_internals.h"

namespace quelm::engine_write_race_test {
namespace {

using namespace quelm::testing;

constexpr int kThreads = 4;
constexpr u128 kIdsPerThread = 16;

UnifiedNode version_of(u128 id, uint64_t version) {
  UnifiedNode n = vector_node(id, 8);
  std::vector<float> v = *n.vector.to_f32();
  v[7] = float(version % 1000) + 1.0f;
  n.vector = VectorRepresentations::full(std::move(v));
  n.set_field("n", FieldValue::integer(int64_t(version)));
  n.add_edge(id + 1, 0);
  if (version % 3 == 0) n.tier = StorageTier::Hot;
  return n;
}

std::optional<uint64_t> stored_version(const StorageEngine& e, u128 id) {
  const std::optional<std::string> value = stored_value(e, id);
  if (!value) return std::nullopt;
  auto meta = deserialize_node_payload(as_bytes(*value));
  if (!meta) return uint64_t(-1);
  return uint64_t(std::get<int64_t>(meta->fields.at("n").variant()));
}

// Checks one id against the model: the value, the index's vector and, right after the node's
// own write, its edge in the edge index.
void expect_node(const StorageEngine& e, u128 id, std::optional<uint64_t> version, bool edges_known) {
  EXPECT_EQ(stored_version(e, id), version) << u128_to_string(id);
  if (version) {
    EXPECT_EQ(indexed_floats(e, id), version_of(id, *version).vector.to_f32()) << u128_to_string(id);
    if (edges_known) {
      EXPECT_TRUE(testing::EngineInternals::edge_index(e).contains(id, id + 1)) << u128_to_string(id);
    }
  } else {
    EXPECT_FALSE(e.index()->contains_node(id)) << u128_to_string(id);
    EXPECT_FALSE(testing::EngineInternals::edge_index(e).contains(id, id + 1)) << u128_to_string(id);
  }
}

TEST(EngineWriteRace, WritersOfDisjointIdsEachSeeTheirOwnWritesAndAReopenKeepsThem) {
  const char* env = std::getenv("QUELM_WRITE_RACE_OPS");
  const uint64_t ops_per_thread = env ? std::strtoull(env, nullptr, 10) : 100;
  TempDir dir;
  EngineOpenOptions o = persistent_options();
  std::vector<std::map<u128, std::optional<uint64_t>>> models(kThreads);
  {
    auto opened = open_engine(dir.path(), test_config(), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(uint64_t(t) * 7919 + 1);
        auto& model = models[size_t(t)];
        const u128 base = u128(t) * 1000 + 1;
        for (uint64_t i = 1; i <= ops_per_thread; ++i) {
          const u128 id = base + rng() % kIdsPerThread;
          const uint64_t version = uint64_t(t) * 1'000'000 + i;
          const uint64_t r = rng() % 10;
          if (r < 5) {
            ASSERT_TRUE(e.insert(version_of(id, version)).has_value());
            model[id] = version;
          } else if (r < 8) {
            ASSERT_TRUE(e.del(id, "race").has_value());
            model[id] = std::nullopt;
          } else {
            const u128 other = base + (id - base + 1) % kIdsPerThread;
            const std::vector<UnifiedNode> batch = {version_of(id, version), version_of(other, version)};
            ASSERT_TRUE(e.batch_insert_with_opts(batch, {}).has_value());
            model[id] = model[other] = version;
          }
          expect_node(e, id, model[id], true);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // (A later delete of id + 1 takes the pair (id, id + 1) out of the edge index.)
    for (const auto& model : models) {
      for (const auto& [id, version] : model) expect_node(e, id, version, false);
    }
  }
  for (int reopen = 0; reopen < 2; ++reopen) {
    EngineOpenOptions again;
    again.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    auto opened = open_engine(dir.path(), test_config(), std::move(again));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    for (const auto& model : models) {
      for (const auto& [id, version] : model) expect_node(**opened, id, version, false);
    }
  }
}

}  // namespace
}  // namespace quelm::engine_write_race_test

namespace quelm::engine_write_race_test {
namespace {

using namespace quelm::testing;

// A recovery of an archived node beside a write of the same id: whichever comes first, the
// write stands. A recovery that found the id absent and then inserted the archived copy after
// the write landed would overwrite it.
TEST(EngineWriteRace, ArchiveRecoveryNeverOverwritesAWriteBesideIt) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  constexpr u128 kId = 5;
  constexpr int kRounds = 150;
  const uint32_t belonged_to = e.intern_label("belonged_to").value();
  int restored_first = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const u128 summary = (u128{1} << 60) + u128(round);
    UnifiedNode archived = version_of(kId, 100'000 + uint64_t(round));
    archived.add_edge(summary, belonged_to);
    const Bytes value = archived.serialize();
    ASSERT_TRUE(testing::EngineInternals::backend(e)
                    .put(BackendPartition::TombstoneStorage, "a" + std::to_string(round),
                         std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))
                    .has_value());
    std::atomic<bool> go{false};
    Result<std::vector<UnifiedNode>> recovered = std::vector<UnifiedNode>{};
    std::thread recovery([&] {
      while (!go.load()) std::this_thread::yield();
      recovered = e.recover_archived_nodes(summary);
    });
    go.store(true);
    ASSERT_TRUE(e.insert(version_of(kId, uint64_t(round))).has_value());
    recovery.join();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    restored_first += int(recovered->size());
    ASSERT_EQ(stored_version(e, kId), uint64_t(round)) << "round " << round;
    ASSERT_TRUE(e.del(kId, "test").has_value());
  }
  // Both orders happen on most runs; the count is for a reader of a failure, not checked.
  RecordProperty("recoveries_before_the_write", restored_first);
}

}  // namespace
}  // namespace quelm::engine_write_race_test

namespace quelm::engine_write_race_test {
namespace {

using namespace quelm::testing;

// Writers sharing the log's group syncs: each write is acknowledged only once a sync covers it,
// so a copy of the log taken while the engine is still open (the files a killed process
// leaves) replays, into an empty store, every acknowledged version of every id.
TEST(EngineWriteRace, ALogCopiedUnderConcurrentCommittersReplaysEveryAcknowledgedWrite) {
  constexpr uint64_t kOpsPerThread = 40;
  TempDir dir;
  std::vector<std::map<u128, std::optional<uint64_t>>> models(kThreads);
  auto opened = open_engine(dir / "live", test_config(), memory_options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(uint64_t(t) * 104729 + 3);
      auto& model = models[size_t(t)];
      const u128 base = u128(t) * 1000 + 1;
      for (uint64_t i = 1; i <= kOpsPerThread; ++i) {
        const u128 id = base + rng() % kIdsPerThread;
        const uint64_t version = uint64_t(t) * 1'000'000 + i;
        const uint64_t r = rng() % 10;
        if (r < 5) {
          ASSERT_TRUE(e.insert(version_of(id, version)).has_value());
          model[id] = version;
        } else if (r < 7) {
          ASSERT_TRUE(e.del(id, "race").has_value());
          model[id] = std::nullopt;
        } else {
          const u128 other = base + (id - base + 1) % kIdsPerThread;
          const std::vector<UnifiedNode> pair = {version_of(id, version), version_of(other, version)};
          ASSERT_TRUE(e.insert_all(pair).has_value());
          model[id] = model[other] = version;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  fs::create_directories(dir / "copy" / "data");
  for (const auto& f : fs::directory_iterator(dir / "live" / "data")) {
    if (f.path().filename().string().starts_with("quelm")) {
      fs::copy_file(f.path(), dir / "copy" / "data" / f.path().filename());
    }
  }
  auto replayed = open_engine(dir / "copy", test_config(), memory_options());
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  for (const auto& model : models) {
    for (const auto& [id, version] : model) expect_node(**replayed, id, version, false);
  }
}

// Readers of the field lists beside writers that rewrite their nodes, each with the same "sel"
// and other steady fields every time and a "ver" that moves: every read must find every node
// under "sel" 1 (the list and its length) and under some value of "ver". The lists are read
// without the writers' locks, so a rewrite that took the old values out and put the new ones in
// as two steps would show a node under neither.
TEST(EngineWriteRace, ListsOfValuesARewriteKeepsNeverLackTheNode) {
  constexpr uint64_t kReads = 4'000;
  TempDir dir;
  auto opened = open_engine(dir.path(), test_config(), memory_options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  auto version_with_fields = [](u128 id, int64_t version) {
    UnifiedNode n = vector_node(id);
    n.set_field("sel", FieldValue::integer(1));
    n.set_field("ver", FieldValue::integer(version));
    for (int f = 0; f < 8; ++f) {
      n.set_field("a" + std::to_string(f), FieldValue::integer(f));
      n.set_field("z" + std::to_string(f), FieldValue::string("steady"));
    }
    return n;
  };
  std::vector<u128> ids;
  for (int t = 0; t < kThreads; ++t) {
    ids.push_back(u128(t) + 1);
    ASSERT_TRUE(e.insert(version_with_fields(ids.back(), 0)).has_value());
  }
  const auto lacking = [&](std::vector<u128> listed) {
    std::sort(listed.begin(), listed.end());
    return std::count_if(ids.begin(), ids.end(),
                         [&](u128 id) { return !std::binary_search(listed.begin(), listed.end(), id); });
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (u128 id : ids) {
    writers.emplace_back([&, id] {
      for (int64_t version = 1; !stop.load(); ++version) {
        ASSERT_TRUE(e.insert(version_with_fields(id, version)).has_value());
      }
    });
  }
  uint64_t short_sel = 0, short_ver = 0, short_length = 0;
  for (uint64_t read = 0; read < kReads; ++read) {
    short_sel += lacking(e.ids_with_field_value("sel", FieldValue::integer(1)).value()) > 0;
    short_ver += lacking(e.ids_where_field("ver", [](const FieldValue&) { return true; }).value()) > 0;
    short_length += e.field_value_listed("sel", FieldValue::integer(1)) != ids.size();
  }
  stop = true;
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(short_sel, 0u) << "of " << kReads << " reads of the list of sel 1";
  EXPECT_EQ(short_ver, 0u) << "of " << kReads << " reads of the lists of ver";
  EXPECT_EQ(short_length, 0u) << "of " << kReads << " lengths of the list of sel 1";
  // At rest: each node once under its values, and the counts as many as the nodes.
  EXPECT_EQ(e.field_value_listed("sel", FieldValue::integer(1)), ids.size());
  EXPECT_EQ(e.field_listed("ver"), ids.size());
  std::shared_lock counts(e.field_counts().mu);
  EXPECT_EQ(e.field_counts().value.count("sel", "1"), ids.size());
  uint64_t counted_versions = 0;  // two nodes may stand at the same version
  for (const auto& [key, count] : e.field_counts().value.fields().at("ver")) counted_versions += count;
  EXPECT_EQ(counted_versions, ids.size());
}

}  // namespace
}  // namespace quelm::engine_write_race_test

// The open after a crash with many writes since the checkpoint: the new nodes (the replay's, or
// those of an index rebuilt from the records) are registered without links and linked by the
// engine's background linker. Searches, reads, writes, deletes and a flush run while it links,
// and every search finds every node it must; an index file saved meanwhile holds the waiting
// nodes, which the next open registers again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "index/index_port.h"
#include "storage/engine/wal_replay.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_record.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::engine_deferred_links_test {
namespace {

using namespace quelm::testing;

constexpr size_t kDim = 16;

UnifiedNode gaussian_node(u128 id, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  UnifiedNode n(id);
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  n.vector = VectorRepresentations::full(std::move(v));
  n.bitset.words = {1};
  n.set_field("n", FieldValue::integer(int64_t(id)));
  return n;
}

// Searched through the graph, not scanned flat.
Config graph_config() {
  Config c = test_config();
  c.flat_threshold = 0;
  return c;
}

// Options over the backend of the previous open through them (a persistent store's).
EngineOpenOptions same_backend() {
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
  return o;
}

// The nearest node to `v` as the database's searches ask it: through segment 0's records.
u128 nearest(const StorageEngine& e, const std::vector<float>& v) {
  const std::shared_ptr<IndexPort> index = e.index();
  auto segment = e.vstore0_for_search();
  if (!segment) return 0;
  auto hits = index->search_nearest(v, {}, {}, ALL_BITSET, 1, &segment->file());
  return hits && !hits->empty() ? (*hits)[0].id : 0;
}

// A database whose engine was dropped without a flush after `flushed` nodes flushed and `more`
// written since: the next open replays the `more` (and, with nothing flushed, rebuilds the
// index from segment 0 first). The nodes by id.
std::map<u128, std::vector<float>> crashed_database(const TempDir& dir, size_t flushed, size_t more) {
  std::mt19937 rng(3);
  std::map<u128, std::vector<float>> vectors;
  auto e = open_engine(dir.path(), graph_config(), persistent_options());
  EXPECT_TRUE(e.has_value()) << e.error().message();
  std::vector<UnifiedNode> batch;
  for (u128 id = 1; id <= flushed + more; ++id) {
    batch.push_back(gaussian_node(id, rng));
    vectors[id] = *batch.back().vector.to_f32();
    if (batch.size() == 100 || id == flushed || id == flushed + more) {
      EXPECT_TRUE((*e)->insert_all(batch).has_value());
      batch.clear();
    }
    if (id == flushed) {
      EXPECT_TRUE((*e)->flush().has_value());
    }
  }
  return vectors;  // the engine goes without a close: the log holds the writes since the flush
}

TEST(EngineDeferredLinks, SearchesReadsWritesDeletesAndAFlushRunBesideTheLinker) {
  TempDir dir;
  std::map<u128, std::vector<float>> vectors = crashed_database(dir, 0, 1500);
  auto opened = open_engine(dir.path(), graph_config(), same_backend());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  EXPECT_GT(deferred_count(*e.index()), 0u) << "the open linked them itself";
  EXPECT_EQ(e.index()->node_count(), 1500u);

  // Deleted: 1101..1200; replaced with new vectors: 1201..1300; new: 2001..2100; the rest
  // (1..1100, 1301..1500) left alone.
  std::mutex mu;
  std::map<u128, std::vector<float>> written;  // guarded by mu: acknowledged new vectors
  std::atomic<bool> done{false};
  std::atomic<uint64_t> misses{0}, searches{0}, bad_reads{0}, writer_errors{0};
  auto left_alone = [](u128 id) { return id <= 1100 || id > 1300; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(50 + t);
      std::uniform_int_distribution<uint64_t> pick(1, 1500);
      while (!done.load()) {
        const u128 id = pick(rng);
        if (!left_alone(id)) continue;
        if (nearest(e, vectors.at(id)) != id) misses.fetch_add(1);
        searches.fetch_add(1);
        auto got = e.get(id);
        if (!got || !*got || (*got)->vector.to_f32() != vectors.at(id)) bad_reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    std::mt19937 rng(99);
    for (int i = 0; i < 100; ++i) {
      const u128 gone = 1101 + i, replaced = 1201 + i, fresh = 2001 + i;
      if (!e.del(gone, "test")) writer_errors.fetch_add(1);
      if (nearest(e, vectors.at(gone)) == gone) writer_errors.fetch_add(1);
      for (const u128 id : {replaced, fresh}) {
        const UnifiedNode n = gaussian_node(id, rng);
        if (!e.insert(n)) writer_errors.fetch_add(1);
        if (nearest(e, *n.vector.to_f32()) != id) writer_errors.fetch_add(1);
        std::lock_guard g(mu);
        written[id] = *n.vector.to_f32();
      }
      if (i == 50 && !e.flush()) writer_errors.fetch_add(1);
    }
  });
  writer.join();
  e.wait_for_deferred_links();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0u) << "of " << searches.load();
  EXPECT_EQ(bad_reads.load(), 0u);
  EXPECT_EQ(writer_errors.load(), 0u);
  EXPECT_EQ(deferred_count(*e.index()), 0u);
  e.index()->repair_orphan_links();  // the nodes deleted once linked leave tombstones in lists
  EXPECT_EQ(e.index()->validate_index(), std::vector<std::string>{});
  for (const auto& [id, v] : written) vectors[id] = v;
  for (u128 id = 1101; id <= 1200; ++id) vectors.erase(id);
  size_t found = 0;
  for (const auto& [id, v] : vectors) found += nearest(e, v) == id;
  EXPECT_GE(found, vectors.size() * 99 / 100) << "of " << vectors.size();
}

// A flush while nodes wait saves them with empty lists; the open after the next crash loads
// them waiting and links them again. The replay of a flushed database registers its new nodes
// the same way.
TEST(EngineDeferredLinks, WaitingNodesSavedByAFlushWaitAgainAfterTheNextCrash) {
  TempDir dir;
  const std::map<u128, std::vector<float>> vectors = crashed_database(dir, 300, 1200);
  {
    auto e = open_engine(dir.path(), graph_config(), same_backend());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->index()->node_count(), 1500u);
    EXPECT_GT(deferred_count(*(*e)->index()), 0u) << "the open linked the replay's nodes itself";
    // Flushed while most still wait, then dropped without a close: the saved index holds them.
    std::unique_lock hold(EngineInternals::insert_lock(**e));  // the linker waits meanwhile
    const uint64_t waiting = deferred_count(*(*e)->index());
    hold.unlock();
    ASSERT_GT(waiting, 0u);
    ASSERT_TRUE((*e)->flush().has_value());
  }
  auto e = open_engine(dir.path(), graph_config(), same_backend());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->index()->node_count(), 1500u);
  EXPECT_GT(deferred_count(*(*e)->index()), 0u);
  size_t found = 0;
  for (const auto& [id, v] : vectors) found += nearest(**e, v) == id;
  EXPECT_GE(found, vectors.size() * 99 / 100);
  (*e)->wait_for_deferred_links();
  EXPECT_EQ(deferred_count(*(*e)->index()), 0u);
  EXPECT_EQ((*e)->index()->validate_index(), std::vector<std::string>{});
}

// A database that crashed before its first flush: the open rebuilds the index from segment 0,
// every node waiting, and saves it before it returns (an index with no entry node yet, when the
// linker has not begun). A crash right after that open loads the saved index with its nodes
// waiting again: each is found, and linked.
TEST(EngineDeferredLinks, AnIndexRebuiltWaitingAtTheOpenAndSavedLoadsWaiting) {
  TempDir dir;
  const std::map<u128, std::vector<float>> vectors = crashed_database(dir, 0, 1200);
  {
    auto e = open_engine(dir.path(), graph_config(), same_backend());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->index()->node_count(), 1200u);
  }  // dropped without a close, the linker stopped wherever it was
  auto e = open_engine(dir.path(), graph_config(), same_backend());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->index()->node_count(), 1200u);
  for (const auto& [id, v] : vectors) ASSERT_EQ(nearest(**e, v), id);
  (*e)->wait_for_deferred_links();
  EXPECT_EQ(deferred_count(*(*e)->index()), 0u);
  EXPECT_TRUE((*e)->index()->entry_point().has_value());
  EXPECT_EQ((*e)->index()->validate_index(), std::vector<std::string>{});
  size_t found = 0;
  for (const auto& [id, v] : vectors) found += nearest(**e, v) == id;
  EXPECT_GE(found, vectors.size() * 99 / 100);
}

// The records the four shards of the log at `dir` hold besides their file-start markers: what a
// replay would read.
size_t logged_records(const TempDir& dir) {
  size_t n = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    auto reader = WalReader::open(wal_shard_path(wal_base(dir.path()), i, 4), i, *FileOps::system());
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return 0;
    while (true) {
      auto record = reader->next_record();
      EXPECT_TRUE(record) << record.error().message();
      if (!record || !*record) break;
      n += !file_start_position(**record);
    }
  }
  return n;
}

// A close while the linker has most of its work left: its flush neither waits for the insert
// lock beside the linker (a timeout of 0 fails any wait at once) nor for the links left undone.
// The checkpoint covers the whole log, which the close empties: the next open replays nothing
// and finds every node, those still waiting too (scanned exactly), and links them.
TEST(EngineDeferredLinks, ACloseBesideTheLinkerFlushesAndLeavesTheLinksUndoneWaiting) {
  TempDir dir;
  const std::map<u128, std::vector<float>> vectors = crashed_database(dir, 0, 3000);
  {
    Config c = graph_config();
    c.insert_lock_timeout_ms = 0;
    auto e = open_engine(dir.path(), c, same_backend());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    const uint64_t registered = deferred_count(*(*e)->index());
    ASSERT_GT(registered, 0u) << "the open linked them itself";
    // The linker at work, holding the insert lock for its chunks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (deferred_count(*(*e)->index()) == registered && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_LT(deferred_count(*(*e)->index()), registered);
    ASSERT_GT(deferred_count(*(*e)->index()), 0u) << "linked before the close: a test of nothing";
    ASSERT_TRUE((*e)->flush_for_close().has_value());
    EXPECT_GT(deferred_count(*(*e)->index()), 0u) << "the close linked the rest itself";
    const auto stored = EngineInternals::backend(**e).get(BackendPartition::InternalMetadata, kCheckpointKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(decode_checkpoint(*stored), (*e)->log_end_position().value_or(0));
  }
  EXPECT_EQ(logged_records(dir), 0u) << "the close left the log to replay";
  auto e = open_engine(dir.path(), graph_config(), same_backend());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->index()->node_count(), vectors.size());
  EXPECT_GT(deferred_count(*(*e)->index()), 0u);
  size_t found = 0;
  for (const auto& [id, v] : vectors) found += nearest(**e, v) == id;
  EXPECT_GE(found, vectors.size() * 99 / 100);
  (*e)->wait_for_deferred_links();
  EXPECT_EQ(deferred_count(*(*e)->index()), 0u);
  EXPECT_EQ((*e)->index()->validate_index(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelm::engine_deferred_links_test

// The database-wide write buffer: the memtables of many keyspaces held to one limit while
// writers on several threads fill them, a writer stalled at the limit until a flush ends (or
// the database is poisoned), and every acknowledged write found after the flushes the limit
// forced and a reopen.
#include "store/ostrel/write_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database_fixture.h"
#include "store/lsm/tree.h"
#include "store/ostrel/worker.h"
#include "store/ostrel/write_batch.h"

namespace quelm::ostrel::write_buffer_test {
namespace {

using quelm::testing::TempDir;
using testing::eventually;
using testing::get_str;
using testing::must;
using testing::StoreFixture;

constexpr size_t kKeyspaces = 6;

std::string key_of(size_t thread, size_t i) { return fmt::format("t{}/{:06}", thread, i); }
std::string value_of(size_t thread, size_t i) { return fmt::format("{:0>120}", thread * 1'000'000 + i); }

MemtableMemory recount(const Database& db) {
  const SupervisorInner& sup = *db.inner().supervisor;
  const std::shared_lock map(sup.keyspace_map->mu);
  return count_memtable_memory(*sup.keyspace_map);
}

store::SuperVersions::MemtableMemory held_memory(const Database& db) {
  const SupervisorInner& sup = *db.inner().supervisor;
  const std::shared_lock map(sup.keyspace_map->mu);
  return count_held_memtable_memory(*sup.keyspace_map);
}

// Six keyspaces written by three threads (single writes and batches across keyspaces) with
// memtables that never reach their own size limit: only the database-wide limit flushes them.
// A watcher recounts all memtables throughout; their total never passes the limit by more than
// one memtable (the largest is sealed at 7/8 of the limit), where without the limit it would
// reach the whole data (over three times the limit). Then every write reads back, before and after
// a reopen that replays what the forced flushes left in the journal.
TEST(WriteBufferTest, TheLimitHoldsAcrossKeyspacesAndLosesNothing) {
  constexpr uint64_t kLimit = 1 << 20;
  constexpr size_t kThreads = 3;
  constexpr size_t kPerThread = 4'000;
  TempDir dir;
  Config config = Config::create(dir.path().string(), FileOps::system()).value();
  config.worker_threads = 2;
  config.write_buffer_limit = kLimit;
  std::vector<std::string> names;
  for (size_t k = 0; k < kKeyspaces; ++k) names.push_back(fmt::format("ks{}", k));
  {
    Database db = Database::open(config).value();
    std::vector<Keyspace> keyspaces;
    for (const std::string& name : names) keyspaces.push_back(must(db.keyspace(name)));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    std::thread watcher([&] {
      while (!done.load()) {
        const uint64_t total = recount(db).total;
        if (total > peak.load()) peak.store(total);
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> writers;
    std::atomic<size_t> failures{0};
    for (size_t t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (size_t i = 0; i < kPerThread;) {
          if (i % 3 != 0) {
            const Keyspace& ks = keyspaces[(t + i) % kKeyspaces];
            if (!ks.insert(as_bytes(key_of(t, i)), as_bytes(value_of(t, i)))) ++failures;
            ++i;
            continue;
          }
          WriteBatch batch(db);
          for (size_t j = 0; j < 8 && i < kPerThread; ++j, ++i) {
            batch.insert(keyspaces[(t + i) % kKeyspaces], as_bytes(key_of(t, i)), as_bytes(value_of(t, i)));
          }
          if (!std::move(batch).commit()) ++failures;
        }
      });
    }
    for (std::thread& w : writers) w.join();
    done.store(true);
    watcher.join();
    ASSERT_EQ(failures.load(), 0u);
    // One memtable more than the limit: the largest active one is sealed below the limit.
    EXPECT_LE(peak.load(), 2 * kLimit) << "peak " << peak.load();
    size_t flushed = 0;
    for (const Keyspace& ks : keyspaces) flushed += ks.tree().tree().get_highest_persisted_seqno().has_value();
    EXPECT_GE(flushed, kKeyspaces / 2) << "the limit forced flushes of the keyspaces in turn";
    for (size_t t = 0; t < kThreads; ++t) {
      for (size_t i = 0; i < kPerThread; i += 97) {
        ASSERT_EQ(get_str(keyspaces[(t + i) % kKeyspaces], key_of(t, i)), value_of(t, i));
      }
    }
  }
  Database db = Database::open(config).value();
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < kPerThread; ++i) {
      const Keyspace ks = must(db.keyspace(names[(t + i) % kKeyspaces]));
      ASSERT_EQ(get_str(ks, key_of(t, i)), value_of(t, i)) << key_of(t, i);
    }
  }
}

// A range read holds its snapshot open while the same thread writes sixteen times the limit.
// Every flush the limit forces installs a version; were the versions since the snapshot all
// kept, each would keep the memtables of its time alive, uncounted by the limit, and the
// memtables would grow with the data. The memtables held by anything (the counted ones and
// those only older versions hold) stay within a few times the limit, the writer never waits
// for the snapshot it holds itself, the read sees exactly what was written before it, and
// every write reads back.
TEST(WriteBufferTest, ASnapshotHeldAcrossFlushesPinsOneSetOfMemtablesAndWritesGoOn) {
  constexpr uint64_t kLimit = 512 << 10;
  constexpr size_t kBefore = 200;
  constexpr size_t kWrites = 30'000;  // about sixteen times the limit
  TempDir dir;
  Config config = Config::create(dir.path().string(), FileOps::system()).value();
  config.worker_threads = 2;
  config.write_buffer_limit = kLimit;
  Database db = Database::open(config).value();
  const Keyspace ks = must(db.keyspace("a"));
  const Keyspace other = must(db.keyspace("b"));
  for (size_t i = 0; i < kBefore; ++i) ASSERT_TRUE(ks.insert(as_bytes(key_of(0, i)), as_bytes(value_of(0, i))));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> peak_superseded{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const auto [newest, superseded] = held_memory(db);
      if (newest + superseded > peak.load()) peak.store(newest + superseded);
      if (superseded > peak_superseded.load()) peak_superseded.store(superseded);
      std::this_thread::yield();
    }
  });
  {
    KeyspaceIter held = ks.range(store::Bound::unbounded(), store::Bound::unbounded()).value();
    for (size_t i = kBefore; i < kWrites; ++i) {
      const Keyspace& to = i % 4 == 0 ? other : ks;
      ASSERT_TRUE(to.insert(as_bytes(key_of(1, i)), as_bytes(value_of(1, i))));
    }
    size_t seen = 0;
    while (auto item = held.next()) {
      ASSERT_TRUE(*item);
      ASSERT_LT(seen, kBefore);
      EXPECT_EQ((*item)->key.str(), key_of(0, seen));
      EXPECT_EQ((*item)->value.str(), value_of(0, seen));
      ++seen;
    }
    EXPECT_EQ(seen, kBefore) << "the held read sees the writes before it and none after";
  }
  done.store(true);
  watcher.join();
  EXPECT_GE(ks.tree().tree().get_highest_persisted_seqno().value_or(0), 1u) << "the limit forced flushes";
  EXPECT_GT(peak_superseded.load(), 0u) << "the snapshot held flushed memtables";
  // What the snapshot's version holds in each tree (a rotation rewrites the newest version in
  // place, so that is its memtables at the next install: the one it read, sealed, and the next
  // active one, together at most about twice the limit), the counted ones (at most one
  // memtable over the limit) and one just flushed that the version GC after its flush has not
  // yet dropped. Without the GC between snapshots the peak is the whole data.
  EXPECT_LE(peak.load(), 6 * kLimit) << "peak " << peak.load();
  for (size_t i = kBefore; i < kWrites; i += 7) {
    ASSERT_EQ(get_str(i % 4 == 0 ? other : ks, key_of(1, i)), value_of(1, i)) << i;
  }
}

struct WorkerStandIn : StoreFixture {
  WorkerStandIn() : StoreFixture(/*manual_journal_persist=*/false, /*write_buffer_limit=*/256 << 10) {}
  WorkerContext worker() {
    return WorkerContext{0, 1, db.inner().supervisor, db.inner().worker_pool->receiver,
                         db.inner().worker_pool->sender, db.inner().stats, PoisonDart(db.inner().poison)};
  }
};

// A writer that brings the memtables to the limit waits, with nothing flushing (the test
// stands in for the workers). It has asked for the seal of the largest memtable; sealing it
// frees nothing, so it still waits; the flush ends the wait. Poisoning the database ends it
// too, with the refusal and the write before it standing.
TEST(WriteBufferTest, AWriterStallsAtTheLimitUntilAFlushEndsOrThePoison) {
  for (const bool poison : {false, true}) {
    SCOPED_TRACE(poison ? "released by the poison" : "released by a flush");
    WorkerStandIn fx;
    const Keyspace a = must(fx.db.keyspace("a"));
    fx.drain();
    constexpr size_t kWrites = 4'000;  // about six times the limit
    std::atomic<size_t> written{0};
    std::atomic<bool> refused{false};
    std::thread writer([&] {
      for (size_t i = 0; i < kWrites; ++i) {
        if (!a.insert(as_bytes(key_of(0, i)), as_bytes(value_of(0, i)))) {
          refused.store(true);
          written.store(i + 1);
          return;
        }
        written.store(i + 1);
      }
    });
    const uint64_t limit = fx.sup().db_config.write_buffer_limit;
    ASSERT_TRUE(eventually([&] { return recount(fx.db).total >= limit; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t stalled_at = written.load();
    EXPECT_LT(stalled_at, kWrites);
    std::vector<WorkerMessage> sent = fx.drain();
    const auto rotate = std::find_if(sent.begin(), sent.end(), [](const WorkerMessage& m) {
      return std::holds_alternative<worker_message::Rotate>(m);
    });
    ASSERT_NE(rotate, sent.end()) << "the largest memtable is asked to be sealed";
    if (poison) {
      fx.db.inner().poison.set("a test");
      writer.join();
      EXPECT_TRUE(refused.load());
      EXPECT_EQ(written.load(), stalled_at + 1) << "the stalled write's call ends";
      EXPECT_EQ(get_str(a, key_of(0, stalled_at)), value_of(0, stalled_at)) << "the write before stands";
      continue;
    }
    ASSERT_TRUE(handle_worker_message(fx.worker(), *rotate));
    EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(written.load(), stalled_at) << "sealed but not flushed: still over the limit";
    ASSERT_TRUE(handle_worker_message(fx.worker(), worker_message::Flush{}));
    ASSERT_TRUE(eventually([&] { return written.load() > stalled_at; })) << "the flush ends the stall";
    // Stand in for the workers until the writer is through.
    while (written.load() < kWrites) {
      for (WorkerMessage& m : fx.drain()) ASSERT_TRUE(handle_worker_message(fx.worker(), std::move(m)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_FALSE(refused.load());
    for (size_t i = 0; i < kWrites; ++i) ASSERT_EQ(get_str(a, key_of(0, i)), value_of(0, i));
  }
}

}  // namespace
}  // namespace quelm::ostrel::write_buffer_test

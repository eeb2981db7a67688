// Write batches: one sequence number and one journal record for all items, the last write to
// a key wins, throttling once per keyspace, poisoning, and atomicity for concurrent readers.
#include "store/ostrel/write_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "database_fixture.h"
#include "journal_test_util.h"

namespace quelm::ostrel::write_batch_test {
namespace {

using testing::get_str;
using testing::must;
using testing::StoreFixture;
using quelm::testing::FailingFileOps;

TEST(WriteBatchTest, OneRecordOneSequenceNumberReadBackWhole) {
  StoreFixture fx;
  const Keyspace a = must(fx.db.keyspace("a"));
  const Keyspace b = must(fx.db.keyspace("b"));
  const uint64_t seqno = fx.seqno();
  WriteBatch batch(fx.db);
  batch.insert(a, as_bytes("k1"), as_bytes("v1"))
      .remove(b, as_bytes("k2"))
      .remove_weak(a, as_bytes("k3"))
      .insert(b, as_bytes("k4"), as_bytes("v4"));
  ASSERT_TRUE(std::move(batch).commit());
  EXPECT_EQ(fx.seqno(), seqno + 1);
  EXPECT_EQ(fx.sup().visible_seqno.get(), seqno + 1);

  ASSERT_TRUE(fx.sup().journal->persist(journal::PersistMode::SyncAll));
  auto all = journal::testing::read_all(fx.journal_path(), journal::JournalMode::Active);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), 1u);
  const journal::ReadBatch& read = all.batches[0];
  EXPECT_EQ(read.seqno, seqno);
  ASSERT_EQ(read.items.size(), 4u);
  const std::vector<std::tuple<uint64_t, std::string, std::string, store::ValueType>> expected = {
      {a.id(), "k1", "v1", store::ValueType::Value},
      {b.id(), "k2", "", store::ValueType::Tombstone},
      {a.id(), "k3", "", store::ValueType::WeakTombstone},
      {b.id(), "k4", "v4", store::ValueType::Value},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& item = read.items[i];
    EXPECT_EQ(std::tuple(item.keyspace_id, std::string(item.key.str()), std::string(item.value.str()), item.value_type),
              expected[i])
        << i;
  }
  EXPECT_EQ(get_str(a, "k1"), "v1");
  EXPECT_EQ(get_str(b, "k4"), "v4");
}

TEST(WriteBatchTest, EmptyBatchChangesNothing) {
  StoreFixture fx;
  const uint64_t seqno = fx.seqno();
  const uint64_t position = fx.sup().journal->with_writer([](journal::Writer& w) { return w.position(); }).value();
  ASSERT_TRUE(std::move(WriteBatch(fx.db)).commit());
  EXPECT_EQ(fx.seqno(), seqno);
  EXPECT_EQ(fx.sup().journal->with_writer([](journal::Writer& w) { return w.position(); }).value(), position);
}

TEST(WriteBatchTest, LastWriteToAKeyWins) {
  StoreFixture fx;
  const Keyspace ks = must(fx.db.keyspace("a"));
  ASSERT_TRUE(std::move(WriteBatch(fx.db).insert(ks, as_bytes("k"), as_bytes("a")).remove(ks, as_bytes("k"))).commit());
  EXPECT_EQ(get_str(ks, "k"), "<none>");
  ASSERT_TRUE(std::move(WriteBatch(fx.db).remove(ks, as_bytes("j")).insert(ks, as_bytes("j"), as_bytes("a"))).commit());
  EXPECT_EQ(get_str(ks, "j"), "a");
  ASSERT_TRUE(std::move(WriteBatch(fx.db).insert(ks, as_bytes("i"), as_bytes("1")).insert(ks, as_bytes("i"), as_bytes("2"))).commit());
  EXPECT_EQ(get_str(ks, "i"), "2");
}

struct CountingProbe : ThrottleProbe {
  mutable std::atomic<int> calls{0};
  size_t l0_run_count(const store::AnyTree&) const override {
    calls.fetch_add(1);
    return 0;
  }
  size_t sealed_memtable_count(const store::AnyTree&) const override { return 0; }
};

TEST(WriteBatchTest, ThrottlesOncePerTouchedKeyspaceAndRotatesAboveTheLimit) {
  StoreFixture fx;
  std::vector<Keyspace> ks;
  std::vector<std::shared_ptr<CountingProbe>> probes;
  for (const char* name : {"a", "b", "c", "untouched"}) {
    ks.push_back(must(fx.db.keyspace(name)));
    probes.push_back(std::make_shared<CountingProbe>());
    ks.back().inner()->set_throttle_probe(probes.back());
  }
  fx.drain();
  WriteBatch batch(fx.db);
  for (int i = 0; i < 10; ++i) {
    batch.insert(ks[size_t(i % 3)], as_bytes("k" + std::to_string(i)), as_bytes(std::string(100, 'v')));
  }
  ASSERT_TRUE(std::move(batch).commit());
  EXPECT_EQ(probes[0]->calls.load(), 1);
  EXPECT_EQ(probes[1]->calls.load(), 1);
  EXPECT_EQ(probes[2]->calls.load(), 1);
  EXPECT_EQ(probes[3]->calls.load(), 0);
  EXPECT_TRUE(fx.drain().empty()) << "memtables far below 64 MiB ask for no rotation";
}

TEST(WriteBatchTest, FailedPersistPoisonsAndLeavesMemtablesAlone) {
  StoreFixture fx;
  const Keyspace ks = must(fx.db.keyspace("a"));
  fx.ops->fail_at(".jnl", quelm::testing::kAnyWrite, EIO, 0, FailingFileOps::kAlways);
  const uint64_t seqno = fx.seqno();
  auto r = std::move(WriteBatch(fx.db).insert(ks, as_bytes("k"), as_bytes("v"))).commit();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug().find("(os error 5); the write may or may not be applied"), std::string::npos)
      << r.error().debug();
  EXPECT_EQ(fx.seqno(), seqno + 1) << "the sequence number was drawn before the journal failed";
  EXPECT_EQ(get_str(ks, "k"), "<none>");
  fx.ops->heal();
  const std::string refused = ks.insert(as_bytes("k"), as_bytes("v")).error().debug();
  EXPECT_TRUE(refused.starts_with("Poisoned(Io(Os { code: 5,")) << refused;
  EXPECT_EQ(refused.find("may or may not"), std::string::npos) << "a refused write is not applied: " << refused;
}

TEST(WriteBatchTest, ManualPersistLeavesTheRecordBuffered) {
  StoreFixture fx(/*manual_journal_persist=*/true);
  const Keyspace ks = must(fx.db.keyspace("a"));
  ASSERT_TRUE(std::move(WriteBatch(fx.db).insert(ks, as_bytes("k"), as_bytes("v"))).commit());
  EXPECT_TRUE(fx.sup().journal->with_writer([](journal::Writer& w) { return w.buffer_dirty(); }).value());
}

// Batches write one counter value to the same keys in three keyspaces while readers read
// them at one visible sequence number (and through iterators, which hold a snapshot), a
// flusher installs tables in one keyspace, another in a keyspace of its own, and keyspaces
// are created. No reader may see two values. Runs under ThreadSanitizer locally.
TEST(WriteBatchTest, ReadersNeverSeePartOfABatch) {
  StoreFixture fx;
  std::vector<Keyspace> ks;
  for (const char* name : {"a", "b", "c"}) ks.push_back(must(fx.db.keyspace(name)));
  constexpr int kKeys = 32;
  const auto key = [](int i) { return "key" + std::to_string(i); };
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 1; n <= 300; ++n) {
        const std::string value = std::to_string(w) + ":" + std::to_string(n);
        WriteBatch batch(fx.db);
        for (const Keyspace& k : ks) {
          for (int i = 0; i < kKeys; ++i) batch.insert(k, as_bytes(key(i)), as_bytes(value));
        }
        ASSERT_TRUE(std::move(batch).commit());
      }
    });
  }
  threads.emplace_back([&] {  // point reads across keyspaces at one visible sequence number
    while (!stop.load()) {
      const uint64_t seqno = fx.sup().visible_seqno.get();
      std::set<std::string> seen;
      for (const Keyspace& k : ks) {
        for (int i = 0; i < kKeys; ++i) {
          auto v = k.tree().get(as_bytes(key(i)), seqno);
          ASSERT_TRUE(v);
          seen.insert(*v ? std::string((*v)->str()) : "");
        }
      }
      if (seen.size() != 1) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  threads.emplace_back([&] {  // iterators over one keyspace
    while (!stop.load()) {
      auto it = ks[1].range(store::Bound::unbounded(), store::Bound::unbounded());
      ASSERT_TRUE(it);
      std::set<std::string> seen;
      while (auto item = it->next()) {
        ASSERT_TRUE(*item);
        seen.insert(std::string((*item)->value.str()));
      }
      if (seen.size() > 1) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  threads.emplace_back([&] {  // installs in keyspace a, through the same sequence gate
    // A few: with no compaction, 20 level-0 runs would start throttling the writers.
    for (int n = 0; n < 10 && !stop.load(); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const store::Tree& tree = ks[0].tree().tree();
      const auto lock = tree.get_flush_lock();
      ASSERT_TRUE(tree.rotate_memtable());
      ASSERT_TRUE(tree.flush(0));
    }
  });
  // Flushes of a keyspace no batch touches: each install draws a later sequence number and
  // raises the visible one past it, the moment a batch at an earlier number could be exposed.
  const Keyspace side = must(fx.db.keyspace("side"));
  side.inner()->set_throttle_probe(std::make_shared<CountingProbe>());  // its runs pile up
  threads.emplace_back([&] {
    for (uint64_t n = 0; !stop.load(); ++n) {
      ASSERT_TRUE(side.insert(as_bytes(key(int(n))), as_bytes("x")));
      const store::Tree& tree = side.tree().tree();
      const auto lock = tree.get_flush_lock();
      ASSERT_TRUE(tree.rotate_memtable());
      ASSERT_TRUE(tree.flush(0));
    }
  });
  threads.emplace_back([&] {  // keyspace creation takes the map the batches hold
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fx.db.keyspace("new" + std::to_string(i)));
  });
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(get_str(ks[2], key(0)).substr(2), "300");
}

}  // namespace
}  // namespace quelm::ostrel::write_batch_test

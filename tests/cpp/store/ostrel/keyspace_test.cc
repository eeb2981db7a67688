// Keyspaces found or created by name, single-key writes (journal first, memtable second),
// rotation requests, write throttling, poisoning, and the refusal of bad writes.
#include "store/ostrel/keyspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "database_fixture.h"
#include "journal_test_util.h"
#include "store/ostrel/write_batch.h"

namespace quelm::ostrel::keyspace_test {
namespace {

using testing::get_str;
using testing::must;
using testing::StoreFixture;
using quelm::testing::FailingFileOps;
namespace fs = std::filesystem;

// Exercises one store's keyspaces from outside and then looks behind the handle. Every test opens
// its own StoreFixture, gets keyspaces from Database::keyspace or builds them directly, performs a
// write, and compares the sequence number, journal position, poison flag and drained worker
// messages with what they were before. I/O errors come from the fixture's file operations, and
// level-zero and sealed-memtable counts from a scripted throttle probe, so no test has to produce
// a real backlog. The helpers ahead of the tests read the journal position, register a keyspace
// with chosen options and collect rotation requests.
uint64_t journal_position(const StoreFixture& fx) {
  return fx.sup().journal->with_writer([](journal::Writer& w) { return w.position(); }).value();
}

// A keyspace with the given options, registered as Database::keyspace would.
Keyspace create_with(StoreFixture& fx, const std::string& name, CreateOptions options) {
  const DatabaseInner& state = fx.db.inner();
  // Taken before the id is drawn and kept until it is handed to create_keyspace, so nobody else
  // holding the map's mutex can register the same name in between.
  std::unique_lock map(state.supervisor->keyspace_map->mu);
  const uint64_t id = state.keyspace_id_counter.next().value();
  Keyspace ks = must(create_new_keyspace(id, fx.db, name, std::move(options)));
  // The lock moves into the call, so `map` owns nothing afterwards. EXPECT rather than ASSERT,
  // because gtest's ASSERT macros return void and cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(state.meta_keyspace.create_keyspace(id, name, ks, std::move(map)));
  return ks;
}

// Other kinds of message are dropped from the result. Tests that count requests call drain()
// first, so that messages from their setup do not count.
std::vector<worker_message::Rotate> rotations(const StoreFixture& fx) {
  std::vector<worker_message::Rotate> out;
  for (auto& m : fx.drain()) {
    if (auto* r = std::get_if<worker_message::Rotate>(&m)) out.push_back(*r);
  }
  return out;
}

TEST(KeyspaceTest, TenNamesGetIdsAndFoldersOneToTen) {
  StoreFixture fx;
  for (int i = 1; i <= 10; ++i) {
    const Keyspace ks = must(fx.db.keyspace("ks" + std::to_string(i)));
    // Ids start at 1 because folder 0 under "keyspaces" is the meta keyspace's own.
    EXPECT_EQ(ks.id(), uint64_t(i));
    EXPECT_TRUE(fs::is_directory(fx.dir.path() / "keyspaces" / std::to_string(i)));
  }
  // Asked again: the same keyspace, no id drawn, no folder made.
  const Keyspace again = must(fx.db.keyspace("ks3"));
  EXPECT_EQ(again.id(), 3u);
  // Handles are compared by their shared inner object, since == on Keyspace looks at the name
  // alone and would hold for two separate keyspaces.
  EXPECT_EQ(again.inner(), must(fx.db.keyspace("ks3")).inner());
  // The counter holds the next id to give out: ten keyspaces leave it at 11, and a lookup that
  // drew an id would have made it 12 or more.
  EXPECT_EQ(fx.db.inner().keyspace_id_counter.get(), 11u);
  EXPECT_FALSE(fs::exists(fx.dir.path() / "keyspaces" / "11"));

  // The meta keyspace names each id and holds its options.
  const MetaKeyspace& meta = fx.db.inner().meta_keyspace;
  EXPECT_EQ(meta.resolve_id(7).value(), "ks7");
  // An unknown id is a successful lookup with no name, not an error.
  EXPECT_EQ(meta.resolve_id(11).value(), std::nullopt);
  EXPECT_EQ(meta.named_ids().value(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(meta.get_kv_for_config(10, "version").value(), Bytes{3});
  EXPECT_EQ(meta.get_kv_for_config(10, "no_such_option").value(), std::nullopt);
  // Stored durably: the meta tree holds them in tables, nothing in its memtables.
  EXPECT_FALSE(meta.tree().tree().get_highest_memtable_seqno());
}

// A new keyspace's folder name is durable before the meta keyspace names it: "keyspaces" is
// synced after the folder is made and before the meta keyspace's `current` is replaced.
// Without that sync a crash could keep the name and lose the folder with every write in it.
TEST(KeyspaceTest, TheKeyspacesFolderIsSyncedBeforeTheNewKeyspaceIsNamed) {
  using quelm::testing::FileOp;
  StoreFixture fx;
  fx.ops->record_calls = true;
  // Drops what opening the store may have recorded, so the searches below see the calls of this
  // one creation.
  fx.ops->clear_calls();
  ASSERT_EQ(must(fx.db.keyspace("fresh")).id(), 1u);
  const std::vector<FailingFileOps::Call> calls = fx.ops->calls();
  // The sync is matched on its whole path below, so symlinks in the temporary folder's path have
  // to be resolved; the other two matches look at the path's end alone.
  const fs::path keyspaces = fs::canonical(fx.dir.path() / "keyspaces");
  // Gives the index of the first match, or calls.size() when there is none, which is why both
  // results are checked against the size before they are used as a range.
  const auto first = [&](auto&& pred) {
    return std::find_if(calls.begin(), calls.end(), pred) - calls.begin();
  };
  const long made = first([&](const FailingFileOps::Call& c) {
    return c.op == FileOp::Mkdir && fs::path(c.path).filename() == "1";
  });
  const long named = first([&](const FailingFileOps::Call& c) {
    return (c.op == FileOp::Rename || c.op == FileOp::Renameat) && c.to.ends_with("keyspaces/0/current");
  });
  ASSERT_LT(made, long(calls.size()));
  ASSERT_LT(named, long(calls.size()));
  // Searches from the mkdir up to, but not including, the rename. A sync of the folder before or
  // after that stretch does not count, as it would not order the two.
  const bool synced = std::any_of(calls.begin() + made, calls.begin() + named, [&](const FailingFileOps::Call& c) {
    return c.op == FileOp::DirSync && fs::path(c.path) == keyspaces;
  });
  EXPECT_TRUE(synced) << "\"keyspaces\" is not synced between the new folder and its naming";
}

TEST(KeyspaceTest, StoredNameThatIsNotUtf8IsAnError) {
  StoreFixture fx;
  // These two bytes are never valid in UTF-8. Creation still succeeds; the name fails when
  // resolve_id reads it back as text.
  const Keyspace ks = must(fx.db.keyspace("\xff\xfe"));
  EXPECT_TRUE(fs::is_directory(fx.dir.path() / "keyspaces" / "1")) << "folders are named by id, never by name";
  auto name = fx.db.inner().meta_keyspace.resolve_id(ks.id());
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().debug().find("InvalidData"), std::string::npos) << name.error().debug();
}

TEST(KeyspaceTest, RacingCallersGetOneKeyspace) {
  StoreFixture fx;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::shared_ptr<KeyspaceInner>> got;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const Keyspace ks = must(fx.db.keyspace("shared"));
      // Guards `got` alone and is taken after the lookup, so the eight lookups really run against
      // one another.
      const std::lock_guard lock(mu);
      got.push_back(ks.inner());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : got) EXPECT_EQ(k, got.front());
  EXPECT_EQ(got.front()->id(), 1u);
  // One id was drawn for all eight callers: the counter went from 1 to 2.
  EXPECT_EQ(fx.db.inner().keyspace_id_counter.get(), 2u);
}

TEST(KeyspaceTest, MapRefusesASecondKeyspaceUnderOneName) {
  StoreFixture fx;
  const Keyspace first = must(fx.db.keyspace("a"));
  // create_new_keyspace builds the keyspace without entering it in the map, so the clash of names
  // is first met by the insert below.
  const Keyspace impostor = must(create_new_keyspace(99, fx.db, "a", CreateOptions{}));
  KeyspaceMap& map = *fx.sup().keyspace_map;
  std::unique_lock lock(map.mu);
  auto r = map.insert(impostor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  // Compares inner objects because first == impostor holds by name, so comparing the handles could
  // not tell whether the refused insert had replaced the entry.
  EXPECT_EQ(map.find("a")->inner(), first.inner());
  // Equal by name, hashed by name.
  EXPECT_EQ(first, impostor);
  EXPECT_EQ(std::hash<Keyspace>()(first), std::hash<Keyspace>()(impostor));
  EXPECT_FALSE(first == must(create_new_keyspace(100, fx.db, "b", CreateOptions{})));
}

TEST(KeyspaceTest, WritesReadBackAndRaiseTheVisibleSequenceNumber) {
  StoreFixture fx;
  const Keyspace ks = must(fx.db.keyspace("a"));
  const uint64_t before = fx.seqno();
  ASSERT_TRUE(ks.insert(as_bytes("k"), as_bytes("v1")));
  // The counter is the next number to use: the write itself takes `before`, as the journal check
  // below shows, and the visible number likewise ends one past it.
  EXPECT_EQ(fx.seqno(), before + 1);
  EXPECT_EQ(fx.sup().visible_seqno.get(), before + 1);
  EXPECT_EQ(get_str(ks, "k"), "v1");
  ASSERT_TRUE(ks.insert(as_bytes("k"), as_bytes("v2")));
  // A snapshot opened after the write sees it.
  auto it = ks.range(store::Bound::unbounded(), store::Bound::unbounded()).value();
  // The iterator was opened before this tombstone, so it must still yield "v2" while a fresh read
  // finds nothing.
  ASSERT_TRUE(ks.remove(as_bytes("k")));
  auto item = it.next();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->value.str(), "v2");
  EXPECT_EQ(get_str(ks, "k"), "<none>");
  EXPECT_GT(fx.sup().write_buffer_manager.get(), 0u);

  // The journal holds each write as a one-item batch, in sequence-number order.
  ASSERT_TRUE(fx.sup().journal->persist(journal::PersistMode::SyncAll));
  auto all = journal::testing::read_all(fx.journal_path(), journal::JournalMode::Active);
  // "v1", "v2" and the removal, numbered before, before + 1 and before + 2.
  ASSERT_EQ(all.batches.size(), 3u);
  EXPECT_EQ(all.batches[0].seqno, before);
  EXPECT_EQ(all.batches[2].items[0].value_type, store::ValueType::Tombstone);
  EXPECT_EQ(all.batches[2].items[0].keyspace_id, ks.id());
}

TEST(KeyspaceTest, RotationIsRequestedAboveTheLimitNotAtIt) {
  StoreFixture fx;
  // Measures what two writes occupy instead of assuming a number. The keys and values written to
  // "small" have the same lengths, so they reach the same size.
  const Keyspace probe = must(fx.db.keyspace("probe"));
  ASSERT_TRUE(probe.insert(as_bytes("k1"), as_bytes("value")));
  ASSERT_TRUE(probe.insert(as_bytes("k2"), as_bytes("value")));
  const uint64_t two_writes = probe.tree().tree().active_memtable()->size();

  CreateOptions options;
  options.max_memtable_size = two_writes;
  const Keyspace ks = create_with(fx, "small", options);
  fx.drain();
  ASSERT_TRUE(ks.insert(as_bytes("k1"), as_bytes("value")));
  ASSERT_TRUE(ks.insert(as_bytes("k2"), as_bytes("value")));
  // Checks the setup: if the size were not exactly the limit, the empty list below would prove
  // nothing about the boundary.
  EXPECT_EQ(ks.tree().tree().active_memtable()->size(), two_writes);
  EXPECT_TRUE(rotations(fx).empty()) << "a memtable at its limit is not rotated";
  ASSERT_TRUE(ks.insert(as_bytes("k3"), as_bytes("value")));
  const auto r = rotations(fx);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keyspace.inner(), ks.inner());
  EXPECT_EQ(r[0].memtable_id, ks.tree().tree().active_memtable()->id());
}

TEST(KeyspaceTest, JournalRotationAsksTheKeyspaceToRotate) {
  StoreFixture fx;
  const Keyspace ks = must(fx.db.keyspace("a"));
  ASSERT_TRUE(ks.insert(as_bytes("k"), as_bytes("v")));
  // Fill the active journal past its rotation threshold (straight through the writer: the
  // memtable need not hold it).
  const Bytes filler(journal::kRotationThreshold, 'f');
  // with_writer wraps the writer's result in its own: value() opens the outer one and ASSERT_TRUE
  // tests the inner. Keyspace 99 does not exist here, so "a" stays the one keyspace with a write
  // in this journal.
  ASSERT_TRUE(fx.sup().journal->with_writer([&](journal::Writer& w) { return w.write_raw(99, as_bytes("f"), filler, store::ValueType::Value, 0); }).value());
  fx.drain();
  // Sealing it puts the sealed journals over a 1-byte limit: the keyspace that holds it back
  // (its write is in no table) is asked to rotate.
  const std::vector<KeyspaceRef> keyspaces{ks.inner()};
  ASSERT_TRUE(fx.sup().journal->maybe_rotate(*fx.sup().journal_manager, keyspaces, 1).value());
  const auto r = rotations(fx);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keyspace.name(), "a");
  EXPECT_EQ(r[0].memtable_id, ks.tree().tree().active_memtable()->id());
}

// Counts what throttling reads and how long it waits; the counts it reports are scripted.
struct ScriptedProbe : ThrottleProbe {
  // The scripts and counters are mutable because the probe's overridden methods are const.
  mutable std::vector<size_t> l0_runs;  // one per read; the last repeats
  mutable std::vector<size_t> sealed;
  mutable size_t l0_reads = 0, sealed_reads = 0;
  mutable uint64_t spins = 0;
  mutable std::vector<int64_t> sleeps_ms;
  std::function<void()> on_sleep;

  // Script {4, 5, 3} answers 4, 5, 3, 3 and so on. A script must hold at least one count, since
  // the last one is what repeats.
  static size_t next(std::vector<size_t>& script, size_t& reads) {
    const size_t v = script[std::min(reads, script.size() - 1)];
    ++reads;
    return v;
  }
  size_t l0_run_count(const store::AnyTree&) const override { return next(l0_runs, l0_reads); }
  size_t sealed_memtable_count(const store::AnyTree&) const override { return next(sealed, sealed_reads); }
  // Sums the amounts, so the cases fix the total spun and not the number of calls.
  void spin(uint64_t n) const override { spins += n; }
  void sleep(std::chrono::milliseconds d) const override {
    // Recorded before the callback runs, so on_sleep finds its own sleep already counted.
    sleeps_ms.push_back(d.count());
    if (on_sleep) on_sleep();
  }
};

TEST(KeyspaceTest, ThrottlingByLevelZeroRunsAndSealedMemtables) {
  struct Case {
    std::vector<size_t> l0_runs;
    std::vector<size_t> sealed;
    uint64_t spins;
    std::vector<int64_t> sleeps_ms;
  };
  // Above 20 runs a write spins 10,000 for each run over 20: 25 gives 50,000 and 29 gives 90,000.
  // From 30 runs it sleeps 10 ms at a time instead, and from 4 sealed memtables 100 ms at a time.
  // In the script 30, 30, 31, 29 the first read picks sleeping over spinning, the next two each
  // cost a sleep, and 29 ends the wait without a spin. In 4, 5, 3 the first two reads each cost a
  // sleep.
  const Case cases[] = {
      {{19}, {0}, 0, {}},
      {{20}, {0}, 0, {}},
      {{25}, {0}, 50'000, {}},
      {{29, 29}, {0}, 90'000, {}},
      {{30, 30, 31, 29}, {0}, 0, {10, 10}},  // sleeps until fewer than 30 remain
      {{0}, {4, 5, 3}, 0, {100, 100}},
      {{3}, {3}, 0, {}},
  };
  for (const Case& c : cases) {
    StoreFixture fx;
    const Keyspace ks = must(fx.db.keyspace("a"));
    auto probe = std::make_shared<ScriptedProbe>();
    probe->l0_runs = c.l0_runs;
    probe->sealed = c.sealed;
    ks.inner()->set_throttle_probe(probe);
    // Throttling runs after the write, which stands.
    ASSERT_TRUE(ks.insert(as_bytes("k"), as_bytes("v")));
    EXPECT_EQ(probe->spins, c.spins) << c.l0_runs[0];
    EXPECT_EQ(probe->sleeps_ms, c.sleeps_ms) << c.l0_runs[0] << " runs, " << c.sealed[0] << " sealed";
  }
}

TEST(KeyspaceTest, ThrottledWriterGivesUpWhenNothingWillLowerTheCounts) {
  for (const bool poison : {true, false}) {
    StoreFixture fx;
    const Keyspace ks = must(fx.db.keyspace("a"));
    auto probe = std::make_shared<ScriptedProbe>();
    probe->l0_runs = {0};
    // Four is enough to make the writer sleep, and as the last count repeats, the insert would
    // never return unless it noticed the poison or the missing workers.
    probe->sealed = {4};  // never drops
    // Captures `probe` by reference; a copy of the shared_ptr stored inside the probe would keep
    // it alive for good.
    probe->on_sleep = [&] {
      if (probe->sleeps_ms.size() == 2) {
        if (poison) {
          fx.db.inner().poison.set("a worker's failure");
        } else {
          fx.db.inner().active_thread_counter->store(0);  // the last worker ended
        }
      }
    };
    ks.inner()->set_throttle_probe(probe);
    auto r = ks.insert(as_bytes("k"), as_bytes("v"));
    ASSERT_FALSE(r);
    // A poisoned database passes on the recorded cause; running out of workers has none to name.
    EXPECT_EQ(r.error().debug(), poison ? "Poisoned(a worker's failure)" : "Poisoned");
    // The condition arises during the second sleep and there is no third, so the writer checks
    // after every sleep.
    EXPECT_EQ(probe->sleeps_ms.size(), 2u);
    // Throttling follows the write, so an error from insert does not mean that the value is
    // absent.
    EXPECT_EQ(get_str(ks, "k"), "v") << "the write itself stands";
  }
}

TEST(KeyspaceTest, JournalFailuresPoisonWritesAndBatchesNotReads) {
  struct Case {
    const char* what;
    size_t value_size;  // at least the 8 KiB buffer: the append itself writes and fails
  };
  for (const Case c : {Case{"persist", 10}, Case{"append", 9000}}) {
    StoreFixture fx;
    const Keyspace ks = must(fx.db.keyspace("a"));
    ASSERT_TRUE(ks.insert(as_bytes("before"), as_bytes("v")));
    // Armed after "before" is stored and limited to journal files, so one good write precedes the
    // failure. It keeps failing until heal(), so a retry cannot hide it.
    fx.ops->fail_at(".jnl", quelm::testing::kAnyWrite, EIO, 0, FailingFileOps::kAlways);
    const std::string value(c.value_size, 'x');
    auto r = ks.insert(as_bytes("lost"), as_bytes(value));
    ASSERT_FALSE(r) << c.what;
    // The first failure names its file and errno, and that the write's fate is not known.
    const std::string first = r.error().debug();
    EXPECT_TRUE(first.starts_with("Io(Os { code: 5,")) << first;
    EXPECT_NE(first.find(".jnl: Input/output error (os error 5); the write may or may not be applied"),
              std::string::npos) << first;
    EXPECT_TRUE(fx.db.inner().poison.is_set());
    EXPECT_EQ(get_str(ks, "lost"), "<none>") << "a memtable never holds a write its journal lacks";

    // The disk works again from here on, so the refusals below come from the poison flag and not
    // from a new I/O error.
    fx.ops->heal();
    const uint64_t seqno = fx.seqno();
    const uint64_t position = journal_position(fx);
    const std::string refused = ks.insert(as_bytes("after"), as_bytes("v")).error().debug();
    EXPECT_TRUE(refused.starts_with("Poisoned(Io(Os { code: 5,")) << refused;
    EXPECT_NE(refused.find(".jnl: Input/output error (os error 5)"), std::string::npos) << refused;
    WriteBatch batch(fx.db);
    batch.insert(ks, as_bytes("after"), as_bytes("v"));
    // A batch reports the same text as a single write, since both are refused for the one stored
    // cause.
    EXPECT_EQ(std::move(batch).commit().error().debug(), refused);
    EXPECT_EQ(fx.seqno(), seqno) << "a poisoned write draws no sequence number";
    EXPECT_EQ(journal_position(fx), position);
    EXPECT_EQ(get_str(ks, "before"), "v") << "reads go on";

    // Compared as a string_view because == on two char pointers would compare addresses.
    if (std::string_view(c.what) == "persist") {
      // The failed persist's record stays buffered in the journal: the write may come back
      // after a restart although it failed.
      ASSERT_TRUE(fx.sup().journal->persist(journal::PersistMode::SyncAll));
      auto all = journal::testing::read_all(fx.journal_path(), journal::JournalMode::Active);
      // "before" and "lost": neither refused "after" write reached the journal's buffer.
      ASSERT_EQ(all.batches.size(), 2u);
      EXPECT_EQ(all.batches[1].items[0].key.str(), "lost");
    }
  }
}

TEST(KeyspaceTest, BadWritesAreRefusedBeforeTheJournal) {
  StoreFixture fx;
  const Keyspace ks = must(fx.db.keyspace("a"));
  // The limit is inclusive: 65,535 bytes pass and one more is refused.
  const std::string longest(store::kMaxUserKeyLen, 'k');
  const std::string too_long(store::kMaxUserKeyLen + 1, 'k');
  ASSERT_TRUE(ks.insert(as_bytes(longest), as_bytes("v"))) << "65,535 bytes is a key";

  struct Case {
    const char* what;
    std::function<KeyspaceStatus()> write;
  };
  // Shared by the last case, whose span points at this single item but claims 2^32 of them.
  const journal::BatchItem item{ks.id(), as_bytes(std::string_view("k")), {}, store::ValueType::Value};
  const Case cases[] = {
      {"insert, empty key", [&] { return ks.insert({}, as_bytes("v")); }},
      {"remove, empty key", [&] { return ks.remove({}); }},
      {"insert, 65,536-byte key", [&] { return ks.insert(as_bytes(too_long), as_bytes("v")); }},
      {"batch, 65,536-byte key",
       [&] {
         WriteBatch b(fx.db);
         // The good item comes first, so the case also shows that a batch is refused whole: "fine"
         // must not be readable at the end.
         b.insert(ks, as_bytes("fine"), as_bytes("v")).insert(ks, as_bytes(too_long), as_bytes("v"));
         return std::move(b).commit();
       }},
      {"batch, empty key",
       [&] {
         WriteBatch b(fx.db);
         b.remove(ks, {});
         return std::move(b).commit();
       }},
      {"batch of 2^32 items",
       [&] {
         WriteBatch b(fx.db);
         b.insert(ks, as_bytes("k"), as_bytes("v"));
         // One more than a 32-bit item count can hold. Overriding the count avoids building that
         // many items.
         b.set_count_for_test(size_t{1} << 32);
         return std::move(b).commit();
       }},
      {"journal writer, 2^32 items",
       [&]() -> KeyspaceStatus {
         // Only the count is read: the refusal comes before any item is.
         const std::span<const journal::BatchItem> items(&item, size_t{1} << 32);
         // Folds the writer's inner error into the outer result, so the loop below can check this
         // case like the others.
         return fx.sup().journal->with_writer([&](journal::Writer& w) { return w.write_batch(items, 0); })
             .and_then([](auto r) -> KeyspaceStatus {
               if (!r) return ostrel::fail(r.error());
               return {};
             });
       }},
  };
  for (const Case& c : cases) {
    // A refused write must leave no trace: no sequence number drawn, no byte in the journal, and
    // no poison, since bad input says nothing about the store's health and later writes must go
    // on.
    const uint64_t seqno = fx.seqno();
    const uint64_t position = journal_position(fx);
    auto r = c.write();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().debug().find("InvalidInput"), std::string::npos) << c.what << ": " << r.error().debug();
    EXPECT_EQ(fx.seqno(), seqno) << c.what;
    EXPECT_EQ(journal_position(fx), position) << c.what;
    EXPECT_FALSE(fx.db.inner().poison.is_set()) << c.what;
  }
  EXPECT_EQ(get_str(ks, "fine"), "<none>");
}

}  // namespace
}  // namespace quelm::ostrel::keyspace_test

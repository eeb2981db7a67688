// Flushes and the release of journals, cut by the power; the folder is then rewritten to what
// strict POSIX keeps (power_cut_file_ops.h) and reopened.
//  - A flush beside a Rotate: a flush syncs the journal for its table and then takes every
//    sealed memtable of its tree, so a memtable sealed in between goes into the table too.
//    Every write the table holds must still lie in the journal, or the open finds the
//    journals ending below the tables and refuses the store as damaged.
//  - A journal released once its writes lie in tables, whose last ones a compaction then drops
//    (a deleted key's tombstone at the last level): the next open does not see the journal and
//    hands its sequence numbers out again, so the deletion must have lasted.
//  - A sealed journal whose writes of one keyspace a compaction dropped from its tables after
//    their flush (a deleted key's last versions at the last level): it goes once the other
//    keyspaces' writes lie in tables too and some table still numbers past it, and a cut after
//    that loses none of them; while no table does, it stays, for the next open would hand its
//    numbers out again.
//  - A journal a close keeps, sealed by the closing process once the close's mark took it past
//    the threshold: the next open's workers would flush and delete it before the opener's
//    removal of the mark was durable.
//  - A journal rotated because a write took it past the threshold, with no memtable flush
//    queued: the rotation asks the keyspaces that hold its writes in memtables to flush them,
//    and their flushes let it go. Cut at every sync of that, the reopen finds every write the
//    store acknowledged, whichever of the journal, the sealed memtables or the tables held it.
//  - A table id handed out again: an open numbers its next table one past the highest its
//    version names and deletes the tables no version names, without syncing their folder. A
//    flush then writes a new table under the deleted one's id, and the version naming it holds
//    its checksum, which the open after a cut does not check against the file: only the table
//    folder's sync before the version is written keeps the old file from coming back in its
//    place and being served.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/file_io.h"
#include "database_fixture.h"
#include "store/ostrel/database.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/keyspace.h"
#include "store/lsm/compaction_strategy.h"
#include "store/ostrel/worker.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::flush_power_cut_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::PowerCutFileOps;
using testing::PowerCutFolder;

Config config_at(const fs::path& path, std::shared_ptr<FileOps> ops) {
  Config config = Config::create(path.string(), std::move(ops)).value();
  config.worker_threads = 0;  // the test's own steps stand in for the workers
  return config;
}

KeyspaceStatus put(const Keyspace& keyspace, std::string_view key, std::string_view value) {
  return keyspace.insert(as_bytes(key), as_bytes(value));
}

// Merges every level-0 table into the last level, where a tombstone that is the oldest version
// left of its key goes.
class MergeLevel0IntoLast final : public store::CompactionStrategy {
 public:
  std::string_view get_name() const override { return "MergeLevel0IntoLast"; }
  store::StrategyConfig get_config() const override { return {}; }
  store::Choice choose(const store::Version& version, const store::lsm::Config&,
                       const store::CompactionState&) const override {
    const uint8_t last = uint8_t(version.level_count() - 1);
    return store::choice::Merge{store::Input{version.level(0).list_ids(), last, last, 64 << 20}};
  }
};

std::optional<std::string> read(const Keyspace& keyspace, std::string_view key) {
  const auto got = keyspace.get(as_bytes(key));
  EXPECT_TRUE(got) << got.error().debug();
  if (!got || !*got) return std::nullopt;
  return std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
}

// The worker's flush syncs the journal through "a" and, before it takes the sealed memtables,
// a Rotate seals the memtable that holds "b" too (a write handed to the system, not synced).
// The table the flush writes holds both, so the seal must have synced the journal through
// "b": without that, the cut takes "b" from the journal while the table keeps it, and the
// reopen refuses the store.
TEST(FlushPowerCutTest, AMemtableSealedAfterTheFlushsJournalSyncIsInTheJournalToo) {
  const PowerCutFolder folder;
  const fs::path& db_path = folder.db_path;
  auto layer = folder.layer();
  {
    Database db = Database::open(config_at(db_path, layer)).value();
    const Keyspace keyspace = db.keyspace("k").value();
    const SupervisorInner& sup = *db.inner().supervisor;
    ASSERT_TRUE(keyspace.insert(as_bytes(std::string_view("a")), as_bytes(std::string_view("1"))));
    ASSERT_TRUE(make_journal_durable_for_table(sup));  // the flush's own sync
    ASSERT_TRUE(keyspace.insert(as_bytes(std::string_view("b")), as_bytes(std::string_view("2"))));
    const uint64_t active = keyspace.tree().tree().active_memtable()->id();
    ASSERT_TRUE(seal_active_memtable(sup, keyspace, active).value());  // the Rotate beside it
    ASSERT_TRUE(run_flush_worker(keyspace, sup.write_buffer_manager, sup.snapshot_tracker));
    ASSERT_EQ(keyspace.tree().tree().get_highest_persisted_seqno(), keyspace.tree().tree().get_highest_seqno());
    layer->cut_now();
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

  auto reopened = Database::open(config_at(db_path, FileOps::system()));
  ASSERT_TRUE(reopened) << reopened.error().debug();
  const Keyspace keyspace = reopened->keyspace("k").value();
  EXPECT_EQ(read(keyspace, "a"), "1");
  EXPECT_EQ(read(keyspace, "b"), "2");
}

// The first session writes x and y, deletes y, and a clean close's flush puts it all in a table
// and releases 0.jnl; a merge into the last level then drops y whole, so the tables end at x.
// The second session, not seeing 0.jnl, numbers its first write (z) as y was numbered, in
// 1.jnl. Had the cut brought 0.jnl back, the open would find 1.jnl's first batch numbered
// below 0.jnl's last and refuse the store as damaged.
TEST(FlushPowerCutTest, AReleasedJournalStaysDeletedBeforeItsNumbersAreHandedOutAgain) {
  const PowerCutFolder folder;
  const fs::path& db_path = folder.db_path;
  auto layer = folder.layer();
  uint64_t y_seqno = 0;
  {
    Database db = Database::open(config_at(db_path, layer)).value();
    const Keyspace keyspace = db.keyspace("k").value();
    const SupervisorInner& sup = *db.inner().supervisor;
    ASSERT_TRUE(put(keyspace, "x", "1"));
    y_seqno = sup.seqno.get();
    ASSERT_TRUE(put(keyspace, "y", "2"));
    ASSERT_TRUE(keyspace.remove(as_bytes(std::string_view("y"))));
    ASSERT_TRUE(flush_all_to_tables(sup));
    ASSERT_FALSE(fs::exists(db_path / "0.jnl"));
    const store::Tree& tree = keyspace.tree().tree();
    ASSERT_TRUE(tree.compact(std::make_shared<MergeLevel0IntoLast>(), sup.seqno.get()));
    ASSERT_LT(tree.get_highest_persisted_seqno().value(), y_seqno);  // y is gone from the tables
  }
  {
    Database db = Database::open(config_at(db_path, layer)).value();
    const Keyspace keyspace = db.keyspace("k").value();
    ASSERT_EQ(db.inner().supervisor->seqno.get(), y_seqno);  // handed out again
    ASSERT_TRUE(put(keyspace, "z", "3"));
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncData));
    layer->cut_now();
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

  auto reopened = Database::open(config_at(db_path, FileOps::system()));
  ASSERT_TRUE(reopened) << reopened.error().debug();
  const Keyspace keyspace = reopened->keyspace("k").value();
  EXPECT_EQ(read(keyspace, "x"), "1");
  EXPECT_EQ(read(keyspace, "y"), std::nullopt);
  EXPECT_EQ(read(keyspace, "z"), "3");
}

// The sealed 0.jnl holds k's x, put then deleted, and o's y, written between the two. k's flush
// puts x's versions in a table, which the merge into the last level then drops whole: k's tables
// are empty. Once o's flush puts y in a table, every write of 0.jnl lies in tables or was
// dropped with its key, but no table numbers past x's deletion, and the journal stays: the next
// open would number its writes from the tables and hand out the numbers of 0.jnl again. Once o's
// z, written after, is in a table too, the journal goes. Had it stayed, journals would pile up
// behind it until a reopen replayed it.
TEST(FlushPowerCutTest, AJournalGoesOnceItsWritesWereFlushedThoughACompactionDroppedThemSince) {
  const PowerCutFolder folder;
  const fs::path& db_path = folder.db_path;
  auto layer = folder.layer();
  {
    Database db = Database::open(config_at(db_path, layer)).value();
    const Keyspace k = db.keyspace("k").value();
    const Keyspace o = db.keyspace("o").value();
    const SupervisorInner& sup = *db.inner().supervisor;
    ASSERT_TRUE(put(k, "x", "1"));
    ASSERT_TRUE(put(o, "y", "1"));
    ASSERT_TRUE(k.remove(as_bytes(std::string_view("x"))));
    ASSERT_TRUE(rotate_journal_past(sup, 0).value());
    ASSERT_TRUE(db.flush_keyspace_to_tables(k));
    ASSERT_TRUE(k.tree().tree().compact(std::make_shared<MergeLevel0IntoLast>(), sup.seqno.get()));
    ASSERT_EQ(k.tree().tree().get_highest_persisted_seqno(), std::nullopt);  // k's tables are empty
    ASSERT_TRUE(db.flush_keyspace_to_tables(o));
    ASSERT_TRUE(sup.journal->release_flushed(*sup.journal_manager));
    EXPECT_TRUE(fs::exists(db_path / "0.jnl")) << "no table numbers past the journal";
    ASSERT_TRUE(put(o, "z", "2"));
    ASSERT_TRUE(db.flush_keyspace_to_tables(o));
    ASSERT_TRUE(sup.journal->release_flushed(*sup.journal_manager));
    EXPECT_FALSE(fs::exists(db_path / "0.jnl"));
    layer->cut_now();
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

  auto reopened = Database::open(config_at(db_path, FileOps::system()));
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_EQ(read(reopened->keyspace("k").value(), "x"), std::nullopt);
  EXPECT_EQ(read(reopened->keyspace("o").value(), "y"), "1");
}

// A close keeps journal 0 (below the rotation threshold) and names it in a mark, which it then
// writes: the mark's write takes the journal past the threshold, and a worker's flush still
// running seals it. The next open replays 0.jnl as a sealed journal, its workers flush what it
// held and delete it, and the power goes before the opener has taken the mark out: had the
// closing process sealed the journal it kept, the mark would name a journal that is gone, and
// every open after would refuse the folder.
TEST(FlushPowerCutTest, AJournalAClosePlansToKeepIsNotSealedByTheClosingProcess) {
  const PowerCutFolder folder;
  const fs::path& db_path = folder.db_path;
  auto layer = folder.layer();
  constexpr uint64_t kThreshold = 4096;
  const auto with_threshold = [&](std::shared_ptr<FileOps> ops) {
    Config config = config_at(db_path, std::move(ops));
    config.journal_rotation_threshold = kThreshold;
    return config;
  };
  std::optional<KeptJournal> kept;
  {
    Database db = Database::open(with_threshold(layer)).value();
    const Keyspace data = db.keyspace("data").value();
    const Keyspace marks = db.keyspace("marks").value();
    const SupervisorInner& sup = *db.inner().supervisor;
    const auto position = [&] { return sup.journal->with_writer([](journal::Writer& w) { return w.position(); }).value(); };
    for (int i = 0; position() + 300 < kThreshold; ++i) ASSERT_TRUE(put(data, "k" + std::to_string(i), "v"));
    kept = db.keep_journal_for_close(UINT64_MAX).value();
    ASSERT_TRUE(kept) << "the close kept no journal";
    ASSERT_TRUE(put(marks, "mark", std::string(400, 'm')));
    ASSERT_GT(position(), kThreshold);
    // The worker's flush: a journal past the threshold rotates.
    EXPECT_FALSE(rotate_journal_past(sup, kThreshold).value()) << "the closing process sealed the journal it kept";
    ASSERT_TRUE(db.flush_keyspace_to_tables(marks));
  }
  {
    Database db = Database::open_before_writing(with_threshold(layer)).value();
    ASSERT_TRUE(db.check_kept_journal(*kept));
    ASSERT_TRUE(db.begin_writing());
    // The workers flush what the journal holds and let go of the journals their tables reach;
    // the opener has not yet taken the mark out.
    const SupervisorInner& sup = *db.inner().supervisor;
    ASSERT_TRUE(db.flush_keyspace_to_tables(db.keyspace("data").value()));
    ASSERT_TRUE(sup.journal->release_flushed(*sup.journal_manager));
    layer->cut_now();
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

  auto reopened = Database::open_before_writing(with_threshold(FileOps::system()));
  ASSERT_TRUE(reopened) << reopened.error().debug();
  const KeyspaceStatus checked = reopened->check_kept_journal(*kept);
  EXPECT_TRUE(checked) << checked.error().debug();
}

// The first session puts a=1 and flushes it into table 0; a copy of the folder is taken. The
// same folder goes on: a=stale is flushed into table 1. That table is put beside the copy's
// table 0, where no version names it, as a flush whose version a cut took leaves one. The
// copy's open deletes it and numbers its next table 1 again; a=new is flushed into the new
// table 1 and its journal released, and the power goes. The reopen must read the new table.
TEST(FlushPowerCutTest, ATableDeletedAtOpenDoesNotComeBackUnderTheIdItsSuccessorTakes) {
  const PowerCutFolder folder;
  const fs::path first = folder.dir / "first";
  const fs::path& db_path = folder.db_path;
  const auto session = [](const fs::path& path, const std::shared_ptr<FileOps>& ops, std::string_view value) {
    Database db = Database::open(config_at(path, ops)).value();
    const Keyspace keyspace = db.keyspace("k").value();
    ASSERT_TRUE(put(keyspace, "a", value));
    ASSERT_TRUE(flush_all_to_tables(*db.inner().supervisor));
  };
  session(first, FileOps::system(), "1");
  const fs::path tables = fs::path("keyspaces") / "1" / "tables";
  ASSERT_TRUE(fs::exists(first / tables / "0"));
  fs::copy(first, db_path, fs::copy_options::recursive);
  session(first, FileOps::system(), "stale");
  ASSERT_TRUE(fs::exists(first / tables / "1"));
  fs::copy_file(first / tables / "1", db_path / tables / "1");

  auto layer = folder.layer();
  {
    Database db = Database::open(config_at(db_path, layer)).value();
    const Keyspace keyspace = db.keyspace("k").value();
    ASSERT_EQ(read(keyspace, "a"), "1");  // the stray table is no part of the tree
    ASSERT_TRUE(put(keyspace, "a", "new"));
    ASSERT_TRUE(flush_all_to_tables(*db.inner().supervisor));
    ASSERT_TRUE(fs::exists(db_path / tables / "1"));  // the id taken again
    layer->cut_now();
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

  auto reopened = Database::open(config_at(db_path, FileOps::system()));
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_EQ(read(reopened->keyspace("k").value(), "a"), "new");
}

// Two keyspaces take writes until one takes the journal past a 4 KiB threshold; the journal is
// synced (every write acknowledged) and the write left a Flush in the workers' channel. The
// test's worker then handles every message as it comes: the Flush rotates the journal (no
// memtable is queued), the rotation asks both keyspaces to seal their memtables, their flushes
// write tables, and the release after them raises the trees' marks, rewrites 1.jnl's head and
// deletes 0.jnl. The power goes at each sync of that in turn: 0.jnl must not go before both
// tables and versions are durable, nor may a head or mark name a journal that is not there.
TEST(FlushPowerCutTest, AJournalAWriteTookPastTheThresholdGoesOnlyOnceTheTablesHoldItsWrites) {
  constexpr uint64_t kThreshold = 4096;
  const quelm::testing::FileOpSet syncs{quelm::testing::FileOp::Fsync, quelm::testing::FileOp::Fdatasync,
                                        quelm::testing::FileOp::DirSync};
  const auto value = [](int i) { return std::to_string(i) + std::string(200, char('a' + i % 26)); };
  const auto key = [](int i) { return "k" + std::to_string(i); };
  const auto keyspace_of = [](int i) { return i % 3 == 0 ? "b" : "a"; };
  bool finished = false;
  for (size_t cut = 1; !finished; ++cut) {
    SCOPED_TRACE("cut at sync " + std::to_string(cut));
    ASSERT_LT(cut, 200u) << "the step never ended";
    const PowerCutFolder folder;
    const fs::path& db_path = folder.db_path;
    auto layer = folder.layer();
    const auto configured = [&](std::shared_ptr<FileOps> ops) {
      Config config = config_at(db_path, std::move(ops));
      config.journal_rotation_threshold = kThreshold;
      // One sealed journal is enough to ask its keyspaces to flush, as in the product (whose
      // sealed journal counts its 64 MiB file against 64 MiB).
      config.max_journaling_size_in_bytes = 1;
      return config;
    };
    int written = 0;
    {
      Database db = Database::open(configured(layer)).value();
      const SupervisorInner& sup = *db.inner().supervisor;
      const Keyspace a = db.keyspace("a").value();
      const Keyspace b = db.keyspace("b").value();
      MessageReceiver& channel = db.inner().worker_pool->receiver;
      (void)channel.take_all();
      const auto batch_bytes = [&] { return sup.journal->with_writer([](journal::Writer& w) { return w.batch_bytes(); }).value(); };
      while (batch_bytes() <= kThreshold) {
        ASSERT_TRUE(channel.take_all().empty()) << "a request before the journal reached the threshold";
        ASSERT_TRUE(put(written % 3 == 0 ? b : a, key(written), value(written)));
        ++written;
      }
      ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
      std::deque<WorkerMessage> queued = channel.take_all();
      ASSERT_EQ(queued.size(), 1u);
      ASSERT_EQ(worker_message_debug(queued.front()), "WorkerMessage:Flush");
      layer->cut_at(cut, syncs);
      const WorkerContext worker{0, 1, db.inner().supervisor, channel, db.inner().worker_pool->sender,
                                 db.inner().stats, PoisonDart(db.inner().poison)};
      bool failed = false;
      while (!queued.empty() && !failed) {
        failed = !handle_worker_message(worker, std::move(queued.front()));
        queued.pop_front();
        for (WorkerMessage& m : channel.take_all()) queued.push_back(std::move(m));
      }
      finished = !layer->cut();
      if (finished) {
        EXPECT_FALSE(fs::exists(db_path / "0.jnl")) << "the journal the tables hold was not let go";
        EXPECT_TRUE(fs::exists(db_path / "1.jnl"));
        EXPECT_EQ(a.tree().tree().get_highest_persisted_seqno(), a.tree().tree().get_highest_seqno());
        EXPECT_EQ(b.tree().tree().get_highest_persisted_seqno(), b.tree().tree().get_highest_seqno());
      }
      layer->cut_now();
    }
    layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);

    auto reopened = Database::open(configured(FileOps::system()));
    ASSERT_TRUE(reopened) << reopened.error().debug();
    for (int i = 0; i < written; ++i) EXPECT_EQ(read(reopened->keyspace(keyspace_of(i)).value(), key(i)), value(i)) << i;
  }
}

}  // namespace
}  // namespace quelm::ostrel::flush_power_cut_test

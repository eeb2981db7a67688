// Flushes and the release of journals, cut by the power; the folder is then rewritten to what
// strict POSIX keeps (power_cut_file_ops.h) and reopened.
//  - A flush beside a Rotate: a flush syncs the journal for its table and then takes every
//    sealed memtable of its tree, so a memtable sealed in between goes into the table too.
//    Every write the table holds must still lie in the journal, or the open finds the
//    journals ending below the tables and refuses the store as damaged.
//  - A journal released once its writes lie in tables, whose last ones a compaction then drops
//    (a deleted key's tombstone at the last level): the next open does not see the journal and
//    hands its sequence numbers out again, so the deletion must have lasted.
//  - A table id handed out again: an open numbers its next table one past the highest its
//    version names and deletes the tables no version names, without syncing their folder. A
//    flush then writes a new table under the deleted one's id, and the version naming it holds
//    its checksum, which the open after a cut does not check against the file: only the table
//    folder's sync before the version is written keeps the old file from coming back in its
//    place and being served.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/file_io.h"
#include "store/ostrel/database.h"
#include "store/ostrel/keyspace.h"
#include "store/lsm/compaction_strategy.h"
#include "store/ostrel/worker.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::flush_power_cut_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::PowerCutFileOps;
using quelm::testing::TempDir;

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
  TempDir dir;
  const fs::path top = dir / "top";
  const fs::path db_path = top / "db";
  fs::create_directories(top);
  fs::create_directories(dir / "stash");
  auto layer = std::make_shared<PowerCutFileOps>(top, dir / "stash");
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
  TempDir dir;
  const fs::path top = dir / "top";
  const fs::path db_path = top / "db";
  fs::create_directories(top);
  fs::create_directories(dir / "stash");
  auto layer = std::make_shared<PowerCutFileOps>(top, dir / "stash");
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

// The first session puts a=1 and flushes it into table 0; a copy of the folder is taken. The
// same folder goes on: a=stale is flushed into table 1. That table is put beside the copy's
// table 0, where no version names it, as a flush whose version a cut took leaves one. The
// copy's open deletes it and numbers its next table 1 again; a=new is flushed into the new
// table 1 and its journal released, and the power goes. The reopen must read the new table.
TEST(FlushPowerCutTest, ATableDeletedAtOpenDoesNotComeBackUnderTheIdItsSuccessorTakes) {
  TempDir dir;
  const fs::path first = dir / "first";
  const fs::path top = dir / "top";
  const fs::path db_path = top / "db";
  fs::create_directories(top);
  fs::create_directories(dir / "stash");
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

  auto layer = std::make_shared<PowerCutFileOps>(top, dir / "stash");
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

}  // namespace
}  // namespace quelm::ostrel::flush_power_cut_test

// A flush beside a Rotate, cut by the power: a flush syncs the journal for its table and then
// takes every sealed memtable of its tree, so a memtable sealed in between goes into the
// table too. The folder is then rewritten to what strict POSIX keeps (power_cut_file_ops.h)
// and reopened: every write the table holds must still lie in the journal, or the open finds
// the journals ending below the tables and refuses the store as damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/file_io.h"
#include "store/ostrel/database.h"
#include "store/ostrel/keyspace.h"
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

}  // namespace
}  // namespace quelm::ostrel::flush_power_cut_test

// The life of a store folder: creation, reopening with its keyspaces and writes, the version
// file and the lock, journal and keyspace folders met at recovery, persist and its poison, the
// workers' handling of each message, and shutdown.
#include "store/ostrel/database.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database_fixture.h"
#include "journal_test_util.h"
#include "store/lsm/leveled_strategy.h"
#include "store/ostrel/error.h"
#include "store/ostrel/recovery.h"
#include "store/ostrel/worker.h"
#include "store/ostrel/write_batch.h"
#include "testing/crash_cuts.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::database_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using quelm::testing::TempDir;
using testing::eventually;
using testing::get_str;
using testing::must;
using testing::rotate_journal;
using testing::StoreFixture;
namespace fs = std::filesystem;

Config config_at(const fs::path& path, size_t workers = 1, std::shared_ptr<FileOps> ops = FileOps::system()) {
  Config config = Config::create(path.string(), std::move(ops)).value();
  config.worker_threads = workers;
  return config;
}

Database open_at(const fs::path& path, size_t workers = 1, std::shared_ptr<FileOps> ops = FileOps::system()) {
  auto db = Database::open(config_at(path, workers, std::move(ops)));
  EXPECT_TRUE(db) << db.error().debug();
  return std::move(*db);
}

std::string open_error(const fs::path& path, std::shared_ptr<FileOps> ops = FileOps::system()) {
  auto db = Database::open(config_at(path, 1, std::move(ops)));
  return db ? std::string("<opened>") : db.error().debug();
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  quelm::testing::write_file(p, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Seals the keyspace's active memtable and flushes it to a table on this thread.
void flush_now(const Database& db, const Keyspace& ks) {
  ASSERT_TRUE(ks.tree().tree().rotate_memtable());
  const SupervisorInner& sup = *db.inner().supervisor;
  ASSERT_TRUE(run_flush_worker(ks, sup.write_buffer_manager, sup.snapshot_tracker));
  ASSERT_EQ(ks.tree().tree().sealed_memtable_count(), 0u);
}


TEST(DatabaseTest, OpeningAnEmptyFolderCreatesTheStore) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    EXPECT_EQ(quelm::testing::read_text(dir / "db" / "version"), std::string("OSV\x03", 4));
    EXPECT_EQ(fs::file_size(dir / "db" / "lock"), 0u);
    EXPECT_TRUE(fs::exists(dir / "db" / "0.jnl"));
    // No tree writes a version before it lists a file: the meta keyspace's first comes with
    // the first registration, a keyspace's with its first flush.
    EXPECT_FALSE(fs::exists(dir / "db" / "keyspaces" / "0" / "current"));
    EXPECT_EQ(db.inner().keyspace_id_counter.get(), 1u);
    EXPECT_EQ(db.inner().active_thread_counter->load(), 1u);
    EXPECT_EQ(must(db.keyspace("a")).id(), 1u);
    EXPECT_EQ(must(db.keyspace("b")).id(), 2u);
    EXPECT_TRUE(fs::exists(dir / "db" / "keyspaces" / "0" / "current"));
    EXPECT_FALSE(fs::exists(dir / "db" / "keyspaces" / "1" / "current"));
  }
  Database db = open_at(dir / "db");
  EXPECT_EQ(db.inner().keyspace_id_counter.get(), 3u);
  EXPECT_EQ(must(db.keyspace("b")).id(), 2u) << "reopening creates no keyspace";
  EXPECT_EQ(must(db.keyspace("c")).id(), 3u);
}

// Keyspaces asked for together are registered together: one table in the meta keyspace however
// many are new, ids in the order asked, a repeated name one keyspace; a reopen finds each with
// its id and options, and a later call creates only what is missing. A failed registration
// leaves none of the new ones behind, and the next call registers them.
TEST(DatabaseTest, KeyspacesAskedForTogetherAreRegisteredInOneTable) {
  TempDir dir;
  const auto meta_tables = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "db" / "keyspaces" / "0" / "tables")) n += e.is_regular_file();
    return n;
  };
  const auto ids = [](const std::vector<Keyspace>& ks) {
    std::vector<uint64_t> out;
    for (const Keyspace& k : ks) out.push_back(k.id());
    return out;
  };
  auto ops = std::make_shared<FailingFileOps>();
  {
    Database db = open_at(dir / "db", 1, ops);
    const std::vector<std::string_view> first{"a", "b", "a", "c"};
    const std::vector<Keyspace> got = db.keyspaces(first).value();
    EXPECT_EQ(ids(got), (std::vector<uint64_t>{1, 2, 1, 3}));
    EXPECT_EQ(meta_tables(), 1u);
    EXPECT_EQ(db.inner().meta_keyspace.resolve_id(3).value(), std::optional<std::string>("c"));
    ASSERT_TRUE(got[1].insert(as_bytes("k"), as_bytes("b")));

    // The meta keyspace's table is written through a temporary name: fail its creation.
    ops->fail_where([](std::string_view p) { return p.find("keyspaces/0/") != std::string_view::npos; },
                    quelm::testing::kAnyWrite, EIO, 0, FailingFileOps::kAlways);
    const std::vector<std::string_view> second{"d", "e"};
    EXPECT_FALSE(db.keyspaces(second));
    {
      const std::shared_lock map(db.inner().supervisor->keyspace_map->mu);
      EXPECT_EQ(db.inner().supervisor->keyspace_map->find("d"), nullptr);
      EXPECT_EQ(db.inner().supervisor->keyspace_map->find("e"), nullptr);
    }
    ops->heal();
    EXPECT_EQ(ids(db.keyspaces(second).value()), (std::vector<uint64_t>{6, 7})) << "the failed call used up 4 and 5";
  }
  Database db = open_at(dir / "db");
  const std::vector<std::string_view> again{"e", "c", "b", "f", "d", "a"};
  const std::vector<Keyspace> got = db.keyspaces(again).value();
  EXPECT_EQ(ids(got), (std::vector<uint64_t>{7, 3, 2, 8, 6, 1}));
  EXPECT_EQ(get_str(got[2], "k"), "b");
  EXPECT_EQ(got[3].options().max_memtable_size, db.inner().config.max_memtable_size);
}

// The configuration's compression choice is taken by the keyspaces created under it and stored
// with them: their tables (level 0 too) are compressed, a keyspace it names no policy for keeps
// the default (level 0 stored as it is), and a reopened keyspace keeps its stored choice
// whatever the configuration then says. Values read back whole from both.
TEST(DatabaseTest, AKeyspaceKeepsTheCompressionChosenAtItsCreation) {
  TempDir dir;
  const CompressionPolicy lz4 = CompressionPolicy::all(store::CompressionType::Lz4);
  auto config = [&](std::optional<CompressionPolicy> for_text) {
    Config c = config_at(dir / "db");
    c.data_block_compression = [for_text](std::string_view name) -> std::optional<CompressionPolicy> {
      return name == "text" ? for_text : std::nullopt;
    };
    return c;
  };
  // Words repeated from a small vocabulary, as a text index's keys and postings are.
  auto value = [](int i) {
    std::string v;
    for (int w = 0; w < 40; ++w) v += fmt::format("word{} ", (i * 7 + w * 13) % 50);
    return v;
  };
  auto table_bytes = [&](const Keyspace& ks) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "db" / "keyspaces" / std::to_string(ks.id()))) {
      if (e.is_regular_file() && e.path().parent_path().filename() == "tables") total += e.file_size();
    }
    return total;
  };
  auto fill = [&](const Database& db, const Keyspace& ks, int from) {
    for (int i = from; i < from + 500; ++i) {
      ASSERT_TRUE(ks.insert(as_bytes(fmt::format("k{:05}", i)), as_bytes(value(i))));
    }
    flush_now(db, ks);
  };
  {
    Database db = Database::open(config(lz4)).value();
    const std::vector<std::string_view> names{"text", "plain"};
    const std::vector<Keyspace> ks = db.keyspaces(names).value();
    EXPECT_EQ(ks[0].options().data_block_compression_policy, lz4);
    EXPECT_EQ(ks[1].options().data_block_compression_policy, CreateOptions().data_block_compression_policy);
    fill(db, ks[0], 0);
    fill(db, ks[1], 0);
    EXPECT_LT(table_bytes(ks[0]) * 2, table_bytes(ks[1])) << "level 0 of the chosen keyspace not compressed";
  }
  Database db = Database::open(config(std::nullopt)).value();
  const Keyspace text = must(db.keyspace("text"));
  EXPECT_EQ(text.options().data_block_compression_policy, lz4);
  const uint64_t before = table_bytes(text);
  fill(db, text, 500);
  const Keyspace plain = must(db.keyspace("plain"));
  EXPECT_LT((table_bytes(text) - before) * 2, table_bytes(plain)) << "the stored choice was not kept";
  for (const int i : {0, 499, 500, 999}) EXPECT_EQ(get_str(text, fmt::format("k{:05}", i)), value(i));
  EXPECT_EQ(get_str(plain, "k00007"), value(7));
}

// Writes that are in the journal only, in tables only, and in both come back after a reopen,
// and after a second one (the first reopen's own replay and journal continue correctly).
TEST(DatabaseTest, ReopenRecoversEveryWriteWhereverItLies) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    ASSERT_TRUE(a.insert(as_bytes("flushed"), as_bytes("t1")));
    ASSERT_TRUE(a.insert(as_bytes("gone"), as_bytes("x")));
    flush_now(db, a);
    ASSERT_TRUE(a.remove(as_bytes("gone")));
    ASSERT_TRUE(a.insert(as_bytes("flushed"), as_bytes("t2")));
    WriteBatch batch(db);
    batch.insert(a, as_bytes("batch"), as_bytes("1")).insert(b, as_bytes("batch"), as_bytes("2"));
    ASSERT_TRUE(std::move(batch).commit());
  }
  for (int round = 0; round < 2; ++round) {
    Database db = open_at(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    EXPECT_EQ(get_str(a, "flushed"), "t2") << round;
    EXPECT_EQ(get_str(a, "gone"), "<none>") << round;
    EXPECT_EQ(get_str(a, "batch"), "1") << round;
    EXPECT_EQ(get_str(b, "batch"), "2") << round;
    EXPECT_EQ(get_str(b, "flushed"), "<none>") << round;
    // A write after recovery gets a later sequence number than every recovered one.
    ASSERT_TRUE(a.insert(as_bytes("after"), as_bytes(std::to_string(round))));
    EXPECT_EQ(get_str(a, "after"), std::to_string(round));
  }
}

// How far a journal file holds written bytes (its preallocated rest reads as zeros).
uint64_t journal_bytes_written(const fs::path& journal) {
  FileOps& ops = *FileOps::system();
  const ScopedFd fd = open_fd(journal.string(), O_RDONLY, 0, ops).value();
  return end_of_nonzero_bytes(fd.get(), 0, fs::file_size(journal), journal.string(), ops).value();
}

// The number of files in a keyspace's table folder.
long table_count(const fs::path& path, const Keyspace& ks) {
  const fs::path folder = keyspace_folder(path.string(), ks.id()) + "/tables";
  return fs::exists(folder) ? long(std::distance(fs::directory_iterator(folder), fs::directory_iterator{})) : 0;
}

// Behind a log gate (a product whose log is not durable yet), a write's bytes stay out of the
// journal file until the caller writes them out through a mark taken after them, or a sync
// makes the log durable first; a flush to tables makes the log durable before the table is
// written, and writes the journal out before it. Every write is there after a reopen.
TEST(DatabaseTest, BehindALogGateNothingReachesTheDiskBeforeTheLogIsDurable) {
  TempDir dir;
  const fs::path path = dir / "db";
  const fs::path journal = path / "0.jnl";
  const auto used = [&] { return journal_bytes_written(journal); };
  const auto tables = [&](const Keyspace& ks) { return table_count(path, ks); };
  {
    Database db = open_at(path, 0);
    const Keyspace a = db.keyspace("a").value();
    bool durable = false;
    std::vector<long> tables_when_made_durable;
    auto gate = std::make_shared<journal::WriteOutGate>();
    gate->log_durable = [&] { return durable; };
    gate->make_log_durable = [&]() -> std::optional<std::string> {
      tables_when_made_durable.push_back(tables(a));
      durable = true;
      return std::nullopt;
    };
    ASSERT_TRUE(db.hold_journal_behind(gate));
    const uint64_t before = used();

    ASSERT_TRUE(a.insert(as_bytes("k1"), as_bytes("v1")));
    EXPECT_EQ(used(), before) << "a held write reached the journal file";
    const std::optional<journal::JournalMark> mark = db.held_journal_mark().value();
    ASSERT_TRUE(mark);
    ASSERT_TRUE(db.write_out_journal_through(*mark));
    EXPECT_GT(used(), before);
    EXPECT_FALSE(db.held_journal_mark().value());

    ASSERT_TRUE(a.insert(as_bytes("k2"), as_bytes("v2")));
    const uint64_t k2_held = used();
    ASSERT_TRUE(db.flush_keyspace_to_tables(a));
    EXPECT_EQ(tables_when_made_durable, std::vector<long>{0}) << "the table came before the log was durable";
    // A recovery refuses a journal that ends below a table's writes: the table's writes must
    // reach the journal file first.
    EXPECT_GT(used(), k2_held) << "the table holds a write the journal file does not";
    EXPECT_EQ(tables(a), 1);

    durable = false;
    ASSERT_TRUE(a.insert(as_bytes("k3"), as_bytes("v3")));
    const uint64_t held = used();
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
    EXPECT_EQ(tables_when_made_durable.size(), 2u) << "a sync did not make the log durable first";
    EXPECT_GT(used(), held);
  }
  Database db = open_at(path, 0);
  const Keyspace a = db.keyspace("a").value();
  for (const char* k : {"k1", "k2", "k3"}) EXPECT_TRUE(a.get(as_bytes(k)).value()) << k;
}

// A flush to tables, of one keyspace or of all, syncs the journal through the memtable's writes
// before the table's file is made: a power cut then never leaves a table holding a write that
// the journal lost, and a recovery can take a journal that ends below a table's writes for the
// damage it is.
TEST(DatabaseTest, AFlushSyncsTheJournalBeforeItMakesATable) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "flush_to_tables" : "flush_keyspace_to_tables");
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    Database db = open_at(dir / "db", 0, ops);
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
    ops->clear_calls();
    ASSERT_TRUE(all ? db.flush_to_tables() : db.flush_keyspace_to_tables(a));
    const std::vector<FailingFileOps::Call> calls = ops->calls();
    const auto first = [&](auto is) { return std::find_if(calls.begin(), calls.end(), is) - calls.begin(); };
    const auto synced = first([](const FailingFileOps::Call& c) {
      return (c.op == FileOp::Fdatasync || c.op == FileOp::Fsync) && c.path.ends_with("0.jnl");
    });
    const auto table = first([](const FailingFileOps::Call& c) {
      return (c.op == FileOp::Open || c.op == FileOp::Openat) && c.path.find("/tables/") != std::string::npos;
    });
    ASSERT_LT(table, ptrdiff_t(calls.size())) << "no table was made";
    EXPECT_LT(synced, table) << "the table came before the journal's sync";
  }
}

// A close that keeps its writes in the active journal names that journal to the next open. A
// worker's flush still running meanwhile, once the journal is past the threshold, flushes what
// it holds but neither rotates the journal nor lets it go: the journal must stay as the close
// described it, as the next open checks that it is there.
TEST(DatabaseTest, AJournalAClosePlansToKeepOutlivesAWorkersFlush) {
  TempDir dir;
  Config config = config_at(dir / "db", 1);
  config.journal_rotation_threshold = 128 * 1024;
  auto opened = Database::open(std::move(config));
  ASSERT_TRUE(opened) << opened.error().debug();
  Database db = std::move(*opened);
  const Keyspace a = must(db.keyspace("a"));
  const std::string value(1000, 'v');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a.insert(as_bytes("k" + std::to_string(i)), as_bytes(value)));
  const auto kept = db.keep_journal_for_close(32 * 1024 * 1024);
  ASSERT_TRUE(kept) << kept.error().debug();
  ASSERT_TRUE(*kept) << "the close kept no journal";
  // The close's own writes after it take the journal past the threshold.
  for (int i = 100; i < 140; ++i) ASSERT_TRUE(a.insert(as_bytes("k" + std::to_string(i)), as_bytes(value)));
  // The worker's flush: the memtable goes to a table, maintenance runs.
  a.request_rotation();
  ASSERT_TRUE(eventually([&] { return table_count(dir / "db", a) > 0 && a.tree().tree().sealed_memtable_count() == 0; }));
  {
    const SupervisorInner& sup = *db.inner().supervisor;
    const std::unique_lock lock(sup.journal_manager->lock);
    ASSERT_TRUE(sup.journal_manager->manager.maintenance());
  }
  EXPECT_TRUE(db.check_kept_journal(**kept));
}

// Each row a version file and the open's result; a refusal's damage text says what the header
// holds: no header, or the format it names and the one this version reads.
TEST(DatabaseTest, VersionFileDecidesWhetherTheFolderOpens) {
  struct Case {
    std::string bytes;
    std::string result;
    std::string_view text;  // what the damage text says after the file's path ("": no damage)
  };
  const std::string no_header = "(it does not begin with \"OSV\" and a format version)";
  const Case cases[] = {
      {std::string("OSV\x03", 4), "<opened>", ""},
      {std::string("OSV\x03xyz", 7), "<opened>", ""},
      {std::string("OSV\x02", 4), "InvalidVersion(Some(V2))", ""},
      {std::string("OSV\x01", 4), "InvalidVersion(Some(V1))", ""},
      {std::string("OSV\x07", 4), "InvalidVersion(None)",
       "is damaged or from a newer release: InvalidVersion(None) (it begins with \"OSV\" and format version 7, and "
       "this version reads format 3; 1 and 2 are older formats that need a migration)"},
      {std::string("OSV\x00", 4), "InvalidVersion(None)", "format version 0, and this version reads format 3"},
      {std::string("OS"), "InvalidVersion(None)", no_header},
      {std::string("XSV\x03", 4), "InvalidVersion(None)", no_header},
      {std::string(), "InvalidVersion(None)", no_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.bytes).string());
    TempDir dir;
    { Database db = open_at(dir / "db"); }
    write_bytes(dir / "db" / "version", c.bytes);
    auto db = Database::open(config_at(dir / "db", 1));
    EXPECT_EQ(db ? std::string("<opened>") : db.error().debug(), c.result);
    if (db) continue;
    EXPECT_EQ(is_damage(db.error()), !c.text.empty());
    if (!c.text.empty()) {
      const std::string text = damage_text(db.error());
      EXPECT_TRUE(text.starts_with(fmt::format("the keyspace store's version file {} ", (dir / "db" / "version").string())))
          << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
}

// The caller's lock deadline ends a recovering open's attempts: past it, the lock is tried once
// (the store's three attempts would wait 200 ms more); far off, the three attempts are made.
TEST(DatabaseTest, TheLockDeadlineEndsTheAttemptsAtTheLock) {
  TempDir dir;
  Database db = open_at(dir / "db");
  const auto tries_at = [&](std::chrono::steady_clock::duration from_now) {
    auto ops = std::make_shared<FailingFileOps>();
    Config config = config_at(dir / "db", 1, ops);
    config.lock_deadline = std::chrono::steady_clock::now() + from_now;
    auto refused = Database::open(std::move(config));
    EXPECT_FALSE(refused.has_value());
    if (!refused.has_value()) {
      EXPECT_EQ(refused.error().debug(), "Locked");
    }
    return ops->count(FileOp::Flock);
  };
  EXPECT_EQ(tries_at(std::chrono::milliseconds(-1)), 1u);
  EXPECT_EQ(tries_at(std::chrono::minutes(1)), 3u);
}

TEST(DatabaseTest, ASecondOpenOfAHeldFolderIsLocked) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    // A recovering open tries three times before it gives up.
    EXPECT_EQ(open_error(dir / "db"), "Locked");
    // A keyspace handle keeps the lock after the database handle is gone.
    const Keyspace a = must(db.keyspace("a"));
    db = Database(nullptr);
    EXPECT_EQ(open_error(dir / "db"), "Locked");
  }
  EXPECT_EQ(open_error(dir / "db"), "<opened>");
}

// The lock file can be deleted under a live database (a user clearing "stale" locks); the next
// open then makes and locks a new one. The keyspaces folder's own lock still keeps it out, and
// a second writer never appends to the journal beside the first.
TEST(DatabaseTest, ADeletedLockFileDoesNotLetASecondOpenIn) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("first")));
    fs::remove(dir / "db" / "lock");
    EXPECT_EQ(open_error(dir / "db"), "Locked");
    EXPECT_TRUE(fs::exists(dir / "db" / "lock")) << "made again, locked, and let go";
    fs::remove(dir / "db" / "lock");
    EXPECT_EQ(open_error(dir / "db"), "Locked");
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("second")));
  }
  Database db = open_at(dir / "db");
  EXPECT_EQ(get_str(must(db.keyspace("a")), "k"), "second");
}

Config read_only_at(const fs::path& path) {
  Config config = config_at(path);
  config.read_only = true;
  return config;
}

// Every entry under the folder with its size (folders without), in order.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out.push_back(e.is_regular_file() ? fmt::format("{} {}", rel, e.file_size()) : rel + "/");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A closed store whose keyspace "a" holds k00..k39: the first half in a table, the rest only
// in the journal, so that every open replays it.
void build_closed_store(const fs::path& path) {
  Database db = open_at(path);
  const Keyspace a = must(db.keyspace("a"));
  for (int i = 0; i < 40; ++i) {
    if (i == 20) flush_now(db, a);
    ASSERT_TRUE(a.insert(as_bytes(fmt::format("k{:02}", i)), as_bytes(fmt::format("v{}", i))));
  }
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
}

// What a reader found: "" when every record of "a" read back, by point reads and by one range
// read, else the first fault.
std::string read_every_record(const Database& db) {
  auto a = db.keyspace("a");
  if (!a) return a.error().debug();
  for (int i = 0; i < 40; ++i) {
    auto v = a->get(as_bytes(fmt::format("k{:02}", i)));
    if (!v) return v.error().debug();
    if (!*v || (*v)->str() != fmt::format("v{}", i)) return fmt::format("k{:02} is not read back", i);
  }
  auto iter = a->range(store::Bound::unbounded(), store::Bound::unbounded());
  if (!iter) return iter.error().debug();
  int n = 0;
  while (auto pair = iter->next()) {
    if (!*pair) return pair->error().debug();
    if ((*pair)->key.str() != fmt::format("k{:02}", n)) return fmt::format("the range is out of order at {}", n);
    ++n;
  }
  return n == 40 ? "" : fmt::format("the range read {} records", n);
}

// One writer or many readers. Read-only opens share the folder's locks: several open at once,
// each replaying the journal and reading every record, and they change no file, the lock file
// included (a reader that finds none makes none: the keyspaces folder's lock, which every
// writer takes too, still keeps a writer out). A writer beside them is Locked, and opens once
// they are gone; a reader beside it is Locked.
TEST(DatabaseTest, OneWriterOrManyReaders) {
  constexpr int kReaders = 4;
  for (const bool lock_file_lost : {false, true}) {
    SCOPED_TRACE(lock_file_lost ? "lock file lost" : "lock file kept");
    TempDir dir;
    const fs::path path = dir / "db";
    build_closed_store(path);
    if (lock_file_lost) fs::remove(path / "lock");
    const std::vector<std::string> before = listing(path);
    std::vector<std::optional<Database>> readers(kReaders);
    std::vector<std::string> faults(kReaders);
    {
      std::vector<std::thread> threads;
      for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
          auto db = Database::open(read_only_at(path));
          if (!db) {
            faults[r] = db.error().debug();
            return;
          }
          faults[r] = read_every_record(*db);
          readers[r].emplace(std::move(*db));
        });
      }
      for (std::thread& t : threads) t.join();
    }
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
    auto late = Database::open(read_only_at(path));
    ASSERT_TRUE(late) << late.error().debug();
    EXPECT_EQ(read_every_record(*late), "") << "a reader opened beside the others";
    EXPECT_EQ(listing(path), before) << "the readers changed the folder";
    EXPECT_EQ(open_error(path), "Locked") << "a writer beside readers";
    readers.clear();
    EXPECT_EQ(open_error(path), "Locked") << "a writer beside the last reader";
    late = Database(nullptr);
    {
      Database writer = open_at(path);
      EXPECT_EQ(get_str(must(writer.keyspace("a")), "k39"), "v39");
      auto reader = Database::open(read_only_at(path));
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().debug(), "Locked") << "a reader beside a writer";
    }
  }
}

// A read-only open makes no file and deletes none, temporary or not. A folder left with no
// journal at all opens without one (two readers each making one would replace each other's),
// beside another reader; one without its keyspaces folder is refused, and so is a keyspace the
// store does not hold; nothing is written either way.
TEST(DatabaseTest, AReadOnlyOpenMakesNothing) {
  {
    SCOPED_TRACE("no journal");
    TempDir dir;
    const fs::path path = dir / "db";
    build_closed_store(path);
    ASSERT_TRUE(open_at(path).flush_to_tables());
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().extension() == ".jnl") fs::remove(e.path());
    }
    const std::vector<std::string> before = listing(path);
    // The tables hold writes the lost journal had: each reader is refused, and makes nothing.
    for (int reader = 0; reader < 2; ++reader) {
      auto refused = Database::open(read_only_at(path));
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().debug().find("no journal is left in"), std::string::npos) << refused.error().debug();
    }
    EXPECT_EQ(listing(path), before);
  }
  {
    SCOPED_TRACE("no journal and nothing in tables");
    TempDir dir;
    const fs::path path = dir / "db";
    { Database db = open_at(path); }
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().extension() == ".jnl") fs::remove(e.path());
    }
    const std::vector<std::string> before = listing(path);
    {
      // Two readers of a store that holds nothing: neither makes the journal it lacks.
      Database first = Database::open(read_only_at(path)).value();
      Database second = Database::open(read_only_at(path)).value();
      EXPECT_FALSE(first.keyspace("a"));
      EXPECT_FALSE(second.keyspace("a"));
    }
    EXPECT_EQ(listing(path), before);
  }
  TempDir dir;
  const fs::path path = dir / "db";
  build_closed_store(path);
  const std::vector<std::string> before = listing(path);
  {
    Config config = read_only_at(path);
    config.temporary = true;  // a reader deletes nothing either: other readers may hold the files
    Database reader = Database::open(std::move(config)).value();
    const std::vector<std::string_view> names{"a", "b"};
    auto refused = reader.keyspaces(names);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find("keyspace \\\"b\\\" does not exist in " + path.string() +
                                           ", and a read-only store creates none"),
              std::string::npos)
        << refused.error().debug();
    EXPECT_EQ(read_every_record(reader), "");
  }
  EXPECT_EQ(listing(path), before);
}

// The version file says a store was made, and the creation made its keyspaces folder
// durable before it: without the folder (and its lock file) the store lost its keyspaces.
// Readers and writers alike are refused and make nothing (a writer made an empty store
// there, and served it); the folder put back opens the store.
TEST(DatabaseTest, ALostKeyspacesFolderIsRefusedAndMakesNothing) {
  TempDir dir;
  const fs::path path = dir / "db";
  build_closed_store(path);
  const fs::path copy = dir / "keyspaces-copy";
  fs::copy(path / "keyspaces", copy, fs::copy_options::recursive);
  fs::remove_all(path / "keyspaces");
  fs::remove(path / "lock");
  const std::vector<std::string> before = listing(path);
  for (const bool read_only : {true, false}) {
    auto refused = Database::open(read_only ? read_only_at(path) : config_at(path));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find("the keyspaces folder " + (path / "keyspaces").string() +
                                           " is missing, but the version file"),
              std::string::npos)
        << refused.error().debug();
    EXPECT_EQ(listing(path), before);
  }
  fs::copy(copy, path / "keyspaces", fs::copy_options::recursive);
  EXPECT_TRUE(open_at(path).keyspace("a"));
}

// Every file under the folder with its size and its first MiB (a journal's written part; the
// rest is preallocated space), and every folder.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (!e.is_regular_file()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::string head(size_t{1} << 20, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    head.resize(size_t(in.gcount()));
    out[rel] = fmt::format("{} bytes: ", e.file_size()) + head;
  }
  return out;
}

// What a writable open finds that it changes: a journal's torn tail after a crash (and its
// unwritten preallocation), leftovers of a tree and of an interrupted creation, or no journal.
struct LeftBehind {
  const char* what;
  std::function<void(const fs::path&)> leave;
  std::function<void(const fs::path&)> expect_written;  // after begin_writing
  bool begin_by_creating_a_keyspace = false;
};

// A writable open in two steps changes nothing until the second. The first recovers what a
// one-step open recovers, into memory and under the writer's lock (a second open is Locked), and
// dropped after it leaves every entry of the folder and every byte as it found them. The second
// (begin_writing, or a keyspace() that creates one) makes the changes a one-step open makes: the
// torn tail set aside and cut before the journal takes a write (a batch after the tail would be
// out of every later reader's reach), the leftovers removed, a journal made where none was left.
// An open the store itself refuses changes nothing either.
TEST(DatabaseTest, AnOpenBeforeWritingChangesNothingUntilItBeginsWriting) {
  const LeftBehind cases[] = {
      {"a torn tail in the active journal",
       [](const fs::path& db) {
         const fs::path journal = db / "0.jnl";
         std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(std::streamoff(journal_bytes_written(journal)));
         f.write("\x01\x05\x00\x00\x00\x2A", 6);  // a Start cut short
       },
       [](const fs::path& db) {
         EXPECT_TRUE(fs::exists(db / "0.jnl.corrupt") && fs::file_size(db / "0.jnl.corrupt") == 6u);
         EXPECT_EQ(fs::file_size(db / "0.jnl"), journal_bytes_written(db / "0.jnl"));
       }},
      {"a stray version file and an orphaned table",
       [](const fs::path& db) {
         write_bytes(db / "keyspaces" / "1" / "v77", "stray");
         write_bytes(db / "keyspaces" / "1" / "tables" / "999", "orphan");
       },
       [](const fs::path& db) {
         EXPECT_FALSE(fs::exists(db / "keyspaces" / "1" / "v77"));
         EXPECT_FALSE(fs::exists(db / "keyspaces" / "1" / "tables" / "999"));
       }},
      {"an interrupted creation's folder, met by a keyspace creation",
       [](const fs::path& db) { fs::create_directories(db / "keyspaces" / "9" / "tables"); },
       [](const fs::path& db) { EXPECT_FALSE(fs::exists(db / "keyspaces" / "9")); }, true},
      {"no journal, nothing in tables",
       [](const fs::path& db) {
         fs::remove_all(db);
         { Database empty = open_at(db); }
         fs::remove(db / "0.jnl");
       },
       [](const fs::path& db) { EXPECT_TRUE(fs::exists(db / "1.jnl")); }},
  };
  for (const LeftBehind& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "db";
    build_closed_store(path);
    c.leave(path);
    const bool holds_records = fs::exists(path / "keyspaces" / "1");
    const std::map<std::string, std::string> before = contents(path);
    {
      auto db = Database::open_before_writing(config_at(path));
      ASSERT_TRUE(db) << db.error().debug();
      if (holds_records) {
        EXPECT_EQ(read_every_record(*db), "");
      }
      EXPECT_EQ(open_error(path), "Locked");
      {
        const std::lock_guard threads(db->inner().worker_pool->threads_mu);
        EXPECT_TRUE(db->inner().worker_pool->threads.empty()) << "a worker would flush and delete journals";
      }
      EXPECT_TRUE(contents(path) == before) << "the first step changed the folder";
    }
    EXPECT_TRUE(contents(path) == before) << "a store dropped before writing changed the folder";
    {
      Database db = Database::open_before_writing(config_at(path)).value();
      if (c.begin_by_creating_a_keyspace) {
        must(db.keyspace("new"));
      } else {
        ASSERT_TRUE(db.begin_writing());
      }
      c.expect_written(path);
      ASSERT_TRUE(must(db.keyspace("b")).insert(as_bytes("k"), as_bytes("after")));
      ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
    }
    Database db = open_at(path);
    if (holds_records) {
      EXPECT_EQ(read_every_record(db), "");
    }
    EXPECT_EQ(get_str(must(db.keyspace("b")), "k"), "after");
  }
  SCOPED_TRACE("refused by the store");
  TempDir dir;
  const fs::path path = dir / "db";
  build_closed_store(path);
  write_bytes(path / "keyspaces" / "1" / "v77", "stray");
  fs::resize_file(path / "0.jnl", 20);  // a Start and part of an Item: no whole batch, a torn tail
  const std::map<std::string, std::string> before = contents(path);
  const std::string refused = open_error(path);
  EXPECT_NE(refused.find("holds no whole batch"), std::string::npos) << refused;
  EXPECT_TRUE(contents(path) == before) << "a refused open changed the folder";
}

// Only "+"? digits ".jnl" names are journals; every other entry is the product's or a user's
// and is left alone.
TEST(DatabaseTest, EntriesThatAreNoJournalsAreLeftAlone) {
  TempDir dir;
  { Database db = open_at(dir / "db"); }
  const std::vector<std::string> strays = {"x.jnl", "5.JNL", "5.jnl.bak", "0.jnl.corrupt", std::string("\xff\xfe.jnl"),
                                           ".quelm.lock"};
  for (const std::string& name : strays) write_bytes(dir / "db" / name, "not a journal");
  { Database db = open_at(dir / "db"); }
  for (const std::string& name : strays) {
    EXPECT_EQ(quelm::testing::read_text(dir / "db" / name), "not a journal") << name;
  }
}

// Every write in tables and the journal that held them sealed and gone, the reopen finds only
// the empty journal after it; the counters still lie past every table, so a write after the
// reopen is the newest version of its key. A journal lost while the tables hold writes it had is
// refused, and no new journal is made in its place.
TEST(DatabaseTest, CountersLiePastEveryTableWithoutAJournal) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("old" + std::to_string(i))));
    flush_now(db, a);
  }
  const fs::path journal = dir / "db" / "0.jnl";
  const std::vector<uint8_t> kept = quelm::testing::read_file(journal);
  fs::remove(journal);
  auto refused = Database::open(Config::create((dir / "db").string(), FileOps::system()).value());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("no journal is left in"), std::string::npos) << refused.error().debug();
  EXPECT_FALSE(fs::exists(dir / "db" / "1.jnl"));
  quelm::testing::write_file(journal, kept);
  { ASSERT_TRUE(open_at(dir / "db").flush_to_tables()); }
  EXPECT_FALSE(fs::exists(journal)) << "the sealed journal stayed";
  Database db = open_at(dir / "db");
  EXPECT_TRUE(fs::exists(dir / "db" / "1.jnl"));
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(get_str(a, "k"), "old4");
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("new")));
  EXPECT_EQ(get_str(a, "k"), "new");
  EXPECT_EQ(must(db.keyspace("b")).id(), 2u);
  EXPECT_EQ(get_str(must(db.keyspace("b")), "k"), "<none>");
}

// The written sequence moves with the writes alone: a flush's install draws a number and leaves
// it. A numbered write takes the next free number, past the install's, and names it in its value;
// after a write since the number its caller read, it writes nothing. A reopen starts both counters
// one past the last write.
TEST(DatabaseTest, TheWrittenSequenceMovesWithWritesAloneAndANumberedWriteNamesItsOwnNumber) {
  TempDir dir;
  const auto wrote = [](KeyspaceResult<bool> r) {
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  };
  const auto number_as_text = [](uint64_t n) {
    const std::string text = std::to_string(n);
    return Bytes(text.begin(), text.end());
  };
  uint64_t last = 0;
  {
    // No worker: nothing installs but this thread's flushes.
    Database db = open_at(dir / "db", 0);
    const SupervisorInner& sup = *db.inner().supervisor;
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
    EXPECT_EQ(sup.written_seqno.get(), sup.seqno.get());
    const uint64_t since = sup.written_seqno.get();
    flush_now(db, a);
    EXPECT_GT(sup.seqno.get(), since) << "the flush's install drew no number";
    EXPECT_EQ(sup.written_seqno.get(), since);
    EXPECT_TRUE(wrote(a.insert_numbered(as_bytes("m"), since, number_as_text)));
    const uint64_t named = std::stoull(get_str(a, "m"));
    EXPECT_GT(named, since);
    EXPECT_EQ(sup.written_seqno.get(), named + 1);
    EXPECT_EQ(sup.seqno.get(), named + 1);
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("w")));
    EXPECT_FALSE(wrote(a.insert_numbered(as_bytes("late"), named + 1, number_as_text)));
    EXPECT_EQ(get_str(a, "late"), "<none>");
    EXPECT_EQ(sup.written_seqno.get(), named + 2);
    last = named + 1;
    flush_now(db, a);
  }
  Database db = open_at(dir / "db", 0);
  EXPECT_EQ(db.inner().supervisor->written_seqno.get(), last + 1);
  EXPECT_EQ(db.inner().supervisor->seqno.get(), last + 1);
}

// New keyspaces' folders are synced once, by the "keyspaces" folder's sync, and that sync comes
// after every new folder is made and before the meta keyspace names any of them: a crash that
// lost a folder's name after its registration would fail every later open.
TEST(DatabaseTest, NewKeyspaceFoldersAreDurableBeforeTheMetaKeyspaceNamesThem) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  Database db = open_at(dir / "db", 1, ops);
  ops->clear_calls();
  const std::vector<std::string_view> names{"a", "b", "c"};
  ASSERT_TRUE(db.keyspaces(names));
  const std::string keyspaces = (dir / "db" / "keyspaces").string();
  const std::vector<FailingFileOps::Call> calls = ops->calls();
  const auto first = [&](const std::function<bool(const FailingFileOps::Call&)>& test) {
    return size_t(std::find_if(calls.begin(), calls.end(), test) - calls.begin());
  };
  size_t last_folder = 0;
  size_t folder_syncs = 0;
  size_t other_syncs = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const FailingFileOps::Call& c = calls[i];
    if ((c.op == FileOp::Mkdir || c.op == FileOp::Mkdirat) && c.path.starts_with(keyspaces + "/")) last_folder = i;
    if (c.op == FileOp::DirSync && c.path == keyspaces) ++folder_syncs;
    if (c.op == FileOp::DirSync || c.op == FileOp::Fsync || c.op == FileOp::Fdatasync) {
      other_syncs += c.path.starts_with(keyspaces + "/1") || c.path.starts_with(keyspaces + "/2") ||
                     c.path.starts_with(keyspaces + "/3");
    }
  }
  const size_t synced = first([&](const auto& c) { return c.op == FileOp::DirSync && c.path == keyspaces; });
  const size_t registered = first([&](const auto& c) {
    return (c.op == FileOp::Write || c.op == FileOp::Pwrite) && c.path.starts_with(keyspaces + "/0/");
  });
  ASSERT_LT(registered, calls.size()) << "the registration writes a table of the meta keyspace";
  EXPECT_EQ(folder_syncs, 1u) << "one sync for the three folders";
  EXPECT_EQ(other_syncs, 0u) << "an empty tree syncs nothing of its own";
  EXPECT_LT(last_folder, synced);
  EXPECT_LT(synced, registered);
}

// A creation cut at any file call, the store's own creation included, reopens without an error;
// the keyspaces whose creation returned are there with their ids, the writes synced into them
// read back, and keyspaces whose creation did not return are created anew or found whole.
TEST(DatabaseTest, ACreationCutAtAnyFileCallReopensWithEverythingAcknowledged) {
  const std::vector<std::string_view> names{"a", "b", "c"};
  struct Acknowledged {
    bool keyspaces = false;
    bool writes = false;
  };
  const auto run = [&](const fs::path& path, const std::shared_ptr<FailingFileOps>& ops) {
    Acknowledged ack;
    auto db = Database::open(config_at(path, 0, ops));
    if (!db) return ack;
    auto got = db->keyspaces(names);
    if (!got) return ack;
    ack.keyspaces = true;
    for (const Keyspace& k : *got) {
      if (!k.insert(as_bytes("k"), as_bytes(k.name()))) return ack;
    }
    ack.writes = bool(db->persist(journal::PersistMode::SyncAll));
    return ack;
  };
  const auto complete = [](const Acknowledged& ack) { return ack.writes; };
  quelm::testing::for_each_crash_cut<Acknowledged>(20, [&](const fs::path& dir, const std::shared_ptr<FailingFileOps>& ops) {
    return run(dir / "db", ops);
  }, complete, [&](const fs::path& dir, const Acknowledged& ack) {
    if (!fs::exists(dir / "db" / "version")) {
      EXPECT_FALSE(ack.keyspaces);
      return;
    }
    {
      auto reopened = Database::open(config_at(dir / "db", 0, FileOps::system()));
      ASSERT_TRUE(reopened) << reopened.error().debug();
      const std::vector<Keyspace> got = reopened->keyspaces(names).value();
      for (size_t i = 0; i < names.size(); ++i) {
        if (ack.keyspaces) {
          EXPECT_EQ(got[i].id(), i + 1) << names[i];
        }
        if (ack.writes) {
          EXPECT_EQ(get_str(got[i], "k"), std::string(names[i]));
        }
      }
      // The reopened store takes writes and keeps them through another reopen.
      ASSERT_TRUE(got[1].insert(as_bytes("later"), as_bytes("x")));
      ASSERT_TRUE(reopened->persist(journal::PersistMode::SyncAll));
    }
    Database again = open_at(dir / "db", 0);
    EXPECT_EQ(get_str(must(again.keyspace("b")), "later"), "x");
  });
}

// The states a power cut may leave of a creation, where some unsynced names are lost: a folder
// the meta keyspace does not name goes, however far its tree got; a named folder whose
// "tables" was lost, or that holds nothing at all, opens as an empty keyspace that takes writes.
TEST(DatabaseTest, FoldersACutCreationLeavesOpenEmptyOrGo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> damage;
    bool b_named;
  };
  const Case cases[] = {
      {"unnamed folder with its tables folder", [](const fs::path& db) {
         fs::create_directories(db / "keyspaces" / "9" / "tables");
       }, false},
      {"unnamed empty folder", [](const fs::path& db) { fs::create_directories(db / "keyspaces" / "9"); }, false},
      {"named folder lost its tables folder",
       [](const fs::path& db) { fs::remove_all(db / "keyspaces" / "2" / "tables"); }, true},
      {"named folder whose tables folder is a file",
       [](const fs::path& db) {
         fs::remove_all(db / "keyspaces" / "2" / "tables");
         write_bytes(db / "keyspaces" / "2" / "tables", "x");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Database db = open_at(dir / "db", 0);
      const std::vector<std::string_view> names{"a", "b"};
      ASSERT_TRUE(db.keyspaces(names));
    }
    c.damage(dir / "db");
    if (std::string_view(c.name).ends_with("is a file")) {
      // Not what a cut leaves: anything but a folder there counts as data, and nothing goes.
      EXPECT_NE(open_error(dir / "db").find("holds tables but its tree pointer " +
                                            (dir / "db" / "keyspaces" / "2" / "current").string() + " is missing"),
                std::string::npos)
          << open_error(dir / "db");
      continue;
    }
    {
      Database db = open_at(dir / "db", 0);
      EXPECT_FALSE(fs::exists(dir / "db" / "keyspaces" / "9"));
      const Keyspace b = must(db.keyspace("b"));
      EXPECT_EQ(b.id(), 2u);
      ASSERT_TRUE(b.insert(as_bytes("k"), as_bytes("v")));
      flush_now(db, b);
      if (!c.b_named) {
        EXPECT_EQ(db.inner().keyspace_id_counter.get(), 10u) << "a deleted folder's id is not reused";
      }
    }
    Database db = open_at(dir / "db", 0);
    EXPECT_EQ(get_str(must(db.keyspace("b")), "k"), "v");
  }
}

// A keyspace folder goes only when it holds no data: a lost meta keyspace must not cost
// every keyspace.
TEST(DatabaseTest, ALostMetaKeyspaceFailsTheOpenAndDeletesNothing) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
    flush_now(db, a);
  }
  fs::remove_all(dir / "db" / "keyspaces" / "0");
  const std::string error = open_error(dir / "db");
  EXPECT_NE(error.find("corrupt store"), std::string::npos) << error;
  EXPECT_NE(error.find("keyspaces/1"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(dir / "db" / "keyspaces" / "1" / "current"));
  EXPECT_FALSE(fs::is_empty(dir / "db" / "keyspaces" / "1" / "tables"));
}

TEST(DatabaseTest, FoldersOfInterruptedCreationsAreDeletedAndTheirIdsSkipped) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    must(db.keyspace("a"));
  }
  fs::create_directories(dir / "db" / "keyspaces" / "7" / "tables");  // no meta entry, no data
  write_bytes(dir / "db" / "keyspaces" / "stray.txt", "x");
  Database db = open_at(dir / "db");
  EXPECT_FALSE(fs::exists(dir / "db" / "keyspaces" / "7"));
  EXPECT_TRUE(fs::exists(dir / "db" / "keyspaces" / "stray.txt"));
  EXPECT_EQ(db.inner().keyspace_id_counter.get(), 8u);
  EXPECT_EQ(must(db.keyspace("b")).id(), 8u);
}

TEST(DatabaseTest, CorruptKeyspaceEntriesFailTheOpen) {
  struct Case {
    std::string name;
    bool link;
  };
  for (const Case& c : {Case{"12abc", false}, Case{"-3", false}, Case{"9", true}}) {
    TempDir dir;
    { Database db = open_at(dir / "db"); }
    fs::create_directories(dir / "elsewhere" / "tables");
    write_bytes(dir / "elsewhere" / "tables" / "1", "precious");
    if (c.link) {
      fs::create_directory_symlink(dir / "elsewhere", dir / "db" / "keyspaces" / c.name);
    } else {
      fs::create_directories(dir / "db" / "keyspaces" / c.name);
    }
    const std::string error = open_error(dir / "db");
    EXPECT_NE(error.find("corrupt store"), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(fs::exists(dir / "db" / "keyspaces" / c.name)) << c.name;
    EXPECT_EQ(quelm::testing::read_text(dir / "elsewhere" / "tables" / "1"), "precious");
  }
}

// A failed write of the version file leaves no version file, so the next open creates the
// store again instead of refusing a torn header for ever.
TEST(DatabaseTest, AFailedVersionWriteLeavesNoTornHeader) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(quelm::testing::kAnyWrite, EIO);  // the version file is the first file written
  EXPECT_NE(open_error(dir / "db", ops).find("code: 5"), std::string::npos) << open_error(dir / "db", ops);
  EXPECT_FALSE(fs::exists(dir / "db" / "version"));
  ops->heal();
  EXPECT_EQ(open_error(dir / "db", ops), "<opened>");
  EXPECT_EQ(quelm::testing::read_text(dir / "db" / "version"), std::string("OSV\x03", 4));
}

TEST(DatabaseTest, AFailedPersistPoisonsForGood) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  Database db = open_at(dir / "db", 1, ops);
  const Keyspace a = must(db.keyspace("a"));
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  ASSERT_TRUE(a.insert(as_bytes("before"), as_bytes("v")));  // a sync already made is not made again
  ops->fail(quelm::testing::kFileSync, EIO);
  const std::string cause = db.persist(journal::PersistMode::SyncAll).error().debug();
  EXPECT_TRUE(cause.starts_with("Io(Os { code: 5,")) << cause;
  // Every refusal after it carries the first failure.
  for (auto mode : {journal::PersistMode::Buffer, journal::PersistMode::SyncData, journal::PersistMode::SyncAll}) {
    EXPECT_EQ(db.persist(mode).error().debug(), "Poisoned(" + cause + ")");
  }
  EXPECT_EQ(a.insert(as_bytes("k"), as_bytes("v")).error().debug(), "Poisoned(" + cause + ")");
  EXPECT_EQ(get_str(a, "k"), "<none>") << "reads go on";
}

TEST(DatabaseTest, ATemporaryDatabaseRemovesOnlyTheStoresFiles) {
  TempDir dir;
  write_bytes(dir / "keep.txt", "mine");
  {
    Config config = config_at(dir.path());
    config.temporary = true;
    Database db = Database::open(std::move(config)).value();
    ASSERT_TRUE(must(db.keyspace("a")).insert(as_bytes("k"), as_bytes("v")));
  }
  EXPECT_EQ(quelm::testing::list_dir(dir.path()), std::vector<std::string>{"keep.txt"});
}

// ---- Sealed journals ----

// A store with no workers and a journal that rotates at its first flush: the test runs the
// workers' steps itself, so it decides what is sealed, flushed and deleted before each drop.
Database open_manual(const fs::path& path) {
  Config config = config_at(path, 0);
  config.journal_rotation_threshold = 0;
  return Database::open(std::move(config)).value();
}

WorkerContext manual_worker(const Database& db) {
  return WorkerContext{0, 1, db.inner().supervisor, db.inner().worker_pool->receiver, db.inner().worker_pool->sender,
                       db.inner().stats, PoisonDart(db.inner().poison)};
}

size_t messages_of(const Database& db, std::string_view debug) {
  size_t n = 0;
  for (const WorkerMessage& m : db.inner().worker_pool->receiver.take_all()) n += worker_message_debug(m) == debug;
  return n;
}

// Behind a log gate, the workers' road to a table: a rotation check that does not rotate, then a
// Rotate that seals the memtable and syncs the journal through it (the gate making the log
// durable first), and the Flush it queues (which checks the rotation again and writes the
// table). Not one held journal byte reaches the file before the gate has made the log durable,
// and the table comes after that.
TEST(DatabaseTest, BehindALogGateAWorkersFlushHoldsTheJournalUntilTheLogIsDurable) {
  TempDir dir;
  const fs::path path = dir / "db";
  const fs::path journal = path / "0.jnl";
  {
    Database db = open_at(path, 0);  // no workers: the test runs their steps
    const Keyspace a = must(db.keyspace("a"));
    bool durable = false;
    std::vector<std::pair<uint64_t, long>> when_made_durable;  // (journal bytes written, tables)
    auto gate = std::make_shared<journal::WriteOutGate>();
    gate->log_durable = [&] { return durable; };
    gate->make_log_durable = [&]() -> std::optional<std::string> {
      when_made_durable.emplace_back(journal_bytes_written(journal), table_count(path, a));
      durable = true;
      return std::nullopt;
    };
    ASSERT_TRUE(db.hold_journal_behind(gate));
    const uint64_t before = journal_bytes_written(journal);
    ASSERT_TRUE(a.insert(as_bytes("k1"), as_bytes("v1")));
    ASSERT_TRUE(a.insert(as_bytes("k2"), as_bytes("v2")));

    const SupervisorInner& sup = *db.inner().supervisor;
    const auto rotated = rotate_journal_past(sup, sup.db_config.journal_rotation_threshold);
    ASSERT_TRUE(rotated);
    EXPECT_FALSE(*rotated);
    EXPECT_EQ(journal_bytes_written(journal), before) << "a rotation check wrote held bytes";
    EXPECT_TRUE(when_made_durable.empty());

    const uint64_t memtable = a.tree().tree().active_memtable()->id();
    ASSERT_TRUE(handle_worker_message(manual_worker(db), worker_message::Rotate{a, memtable}));
    EXPECT_EQ(when_made_durable, (std::vector<std::pair<uint64_t, long>>{{before, 0}}))
        << "the seal wrote held bytes before the log was durable";
    EXPECT_GT(journal_bytes_written(journal), before) << "the seal left its memtable's writes held";
    ASSERT_EQ(messages_of(db, "WorkerMessage:Flush"), 1u);
    ASSERT_TRUE(handle_worker_message(manual_worker(db), worker_message::Flush{}));
    EXPECT_EQ(when_made_durable, (std::vector<std::pair<uint64_t, long>>{{before, 0}}))
        << "held bytes or the table reached the disk before the log was durable";
    EXPECT_EQ(table_count(path, a), 1);
  }
  Database db = open_at(path, 0);
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(get_str(a, "k1"), "v1");
  EXPECT_EQ(get_str(a, "k2"), "v2");
}

TEST(SealedJournalTest, SealedJournalsComeBackAsSealedMemtablesQueuedForFlush) {
  TempDir dir;
  {
    Database db = open_manual(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    ASSERT_TRUE(a.insert(as_bytes("k1"), as_bytes("sealed")));
    ASSERT_TRUE(b.insert(as_bytes("k"), as_bytes("b")));
    rotate_journal(db);  // 0.jnl sealed, 1.jnl active
    ASSERT_TRUE(a.insert(as_bytes("k2"), as_bytes("active")));
  }
  EXPECT_TRUE(fs::exists(dir / "db" / "0.jnl"));
  {
    Database db = open_manual(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 1u);
    EXPECT_EQ(b.tree().tree().sealed_memtable_count(), 1u);
    EXPECT_EQ(a.tree().tree().active_memtable()->len(), 1u) << "the active journal's write";
    EXPECT_EQ(get_str(a, "k1"), "sealed");
    EXPECT_EQ(get_str(a, "k2"), "active");
    {
      const SupervisorInner& sup = *db.inner().supervisor;
      const std::shared_lock lock(sup.journal_manager->lock);
      ASSERT_EQ(sup.journal_manager->manager.sealed_journals().size(), 1u);
      EXPECT_EQ(sup.journal_manager->manager.sealed_journals()[0].watermarks.size(), 2u);
    }
    EXPECT_EQ(db.inner().supervisor->flush_manager->len(), 2u);
    EXPECT_EQ(messages_of(db, "WorkerMessage:Flush"), 2u);
    // The two flushes write both keyspaces' tables; then the sealed journal is not needed.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(handle_worker_message(manual_worker(db), worker_message::Flush{}));
    EXPECT_FALSE(fs::exists(dir / "db" / "0.jnl"));
    EXPECT_EQ(b.tree().l0_run_count(), 1u);
  }
  Database db = open_manual(dir / "db");
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(get_str(a, "k1"), "sealed");
  EXPECT_EQ(get_str(a, "k2"), "active");
  EXPECT_EQ(get_str(must(db.keyspace("b")), "k"), "b");
  // Each flush above sealed the journal first (the threshold is 0): 1.jnl holds k2, which no
  // flush wrote, so it comes back sealed and queued; b's level 0 asks for a compaction.
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 1u);
  EXPECT_EQ(must(db.keyspace("b")).tree().tree().sealed_memtable_count(), 0u);
  EXPECT_EQ(messages_of(db, "WorkerMessage:Compact(\"b\")"), 1u) << "level 0 asks for a compaction";
}

// A sealed journal whose writes already lie in tables (the flush ran, the journal was not yet
// deleted) is replayed into nothing: the rebuilt memtable is dropped, not sealed again.
TEST(SealedJournalTest, WritesAlreadyInTablesAreNotSealedAgain) {
  TempDir dir;
  {
    Database db = open_manual(dir / "db");
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
    rotate_journal(db);
    flush_now(db, a);
  }
  ASSERT_TRUE(fs::exists(dir / "db" / "0.jnl"));
  Database db = open_manual(dir / "db");
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 0u);
  EXPECT_TRUE(a.tree().tree().active_memtable()->is_empty());
  EXPECT_EQ(get_str(a, "k"), "v");
  EXPECT_EQ(db.inner().supervisor->flush_manager->len(), 0u);
  // The next maintenance lets the journal go.
  const SupervisorInner& sup = *db.inner().supervisor;
  {
    const std::unique_lock lock(sup.journal_manager->lock);
    ASSERT_TRUE(sup.journal_manager->manager.maintenance());
  }
  EXPECT_FALSE(fs::exists(dir / "db" / "0.jnl"));
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("w")));
  EXPECT_EQ(get_str(a, "k"), "w");
}

// Journals are ordered by their numbers, not their names: 10.jnl is newer than 9.jnl.
TEST(SealedJournalTest, JournalsReplayInTheOrderOfTheirNumbers) {
  TempDir dir;
  {
    Database db = open_at(dir / "db");
    ASSERT_EQ(must(db.keyspace("a")).id(), 1u);
  }
  fs::remove(dir / "db" / "0.jnl");
  // Made out of order, and "10.jnl" sorts before "8.jnl" as text.
  for (const uint64_t id : {8, 10, 9}) {
    journal::Writer writer =
        journal::Writer::create_new(dir.file("db/" + journal::journal_file_name(id)), FileOps::system())
            .value();
    const std::string value = std::to_string(id);
    ASSERT_TRUE(writer.write_raw(1, as_bytes("k"), as_bytes(value), store::ValueType::Value, 100 + 2 * id));
    ASSERT_TRUE(writer.write_raw(1, as_bytes("k" + value), as_bytes(value), store::ValueType::Value, 101 + 2 * id));
    ASSERT_TRUE(writer.persist(journal::PersistMode::SyncAll));
  }
  Database db = open_manual(dir / "db");
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(get_str(a, "k"), "10");
  EXPECT_EQ(get_str(a, "k8"), "8");
  EXPECT_EQ(get_str(a, "k9"), "9");
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 2u) << "8.jnl and 9.jnl";
  EXPECT_EQ(a.tree().tree().active_memtable()->len(), 2u) << "10.jnl";
  EXPECT_EQ(db.inner().supervisor->journal->path().value(), dir.file("db/10.jnl"));
  EXPECT_GT(db.inner().supervisor->seqno.get(), 121u);
}

// A batch whose items no keyspace takes (its keyspace id names none) is skipped by the replay,
// but its sequence number stays taken: the writes after the recovery number above it, in the
// same journal, and the next recovery reads them in order.
TEST(SealedJournalTest, ARecoveredStoreNumbersPastEveryBatchItRead) {
  TempDir dir;
  const fs::path path = dir / "db";
  {
    Database db = open_manual(path);
    ASSERT_TRUE(must(db.keyspace("a")).insert(as_bytes("k"), as_bytes("1")));
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  }
  {
    // Appended after the last batch (the journal's preallocated zeros cut off first).
    const std::vector<uint8_t> bytes = quelm::testing::read_file(path / "0.jnl");
    size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0) --used;
    fs::resize_file(path / "0.jnl", used);
    journal::Writer writer = journal::Writer::open_append((path / "0.jnl").string(), FileOps::system()).value();
    ASSERT_TRUE(writer.write_raw(999, as_bytes("x"), as_bytes("y"), store::ValueType::Value, 1000));
    ASSERT_TRUE(writer.persist(journal::PersistMode::SyncAll));
  }
  {
    Database db = open_manual(path);
    EXPECT_GT(db.inner().supervisor->seqno.get(), 1000u);
    ASSERT_TRUE(must(db.keyspace("a")).insert(as_bytes("k"), as_bytes("2")));
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  }
  auto db = Database::open(config_at(path, 0));
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(get_str(must(db->keyspace("a")), "k"), "2");
}

// What a journal leaves in one keyspace's memtables, entry by entry from the front.
using MemtableContents = std::vector<std::tuple<std::string, uint64_t, store::ValueType, std::string>>;
MemtableContents contents_of(const store::Memtable& m) {
  MemtableContents out;
  for (auto r = m.iter(); auto v = r.next();) {
    out.emplace_back(std::string(v->key.user_key.str()), v->key.seqno, v->key.value_type, std::string(v->value.str()));
  }
  return out;
}

// A sealed journal and the active one, hand-built, replayed into three keyspaces: each
// keyspace's sealed and active memtables hold exactly what inserting the items one by one in
// journal order leaves (a model of memtables filled that way): the newest write of a key wins,
// with its batch's sequence number; a tombstone keeps no value; of one key written twice in a
// batch the later write stays; a Clear drops what its keyspace held before it, the items of its
// own batch included; items of a keyspace that no longer exists are skipped. Many overwrites
// and deletes of few keys, across the keyspaces, batch by batch.
TEST(SealedJournalTest, AReplayLeavesTheMemtablesAsInsertsInJournalOrderWould) {
  using journal::testing::batch_of;
  using journal::testing::clear_marker;
  using journal::testing::item_marker;
  using journal::testing::TestItem;
  TempDir dir;
  const fs::path path = dir / "db";
  {
    Database db = open_at(path);
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(db.keyspace(name));
  }
  constexpr uint64_t kGone = 9;  // no keyspace has this id
  constexpr int kBatches = 1500, kSealedBatches = 700;
  // The model: each keyspace's sealed memtable and active one, filled in journal order.
  struct Model {
    std::shared_ptr<store::Memtable> sealed;
    std::shared_ptr<store::Memtable> active = std::make_shared<store::Memtable>();
  };
  std::map<uint64_t, Model> model;
  for (const uint64_t id : {1, 2, 3}) model[id];
  Bytes journals[2];
  std::optional<uint64_t> last_sealed_seqno;
  uint64_t state = 20261216, seqno = 100;
  const auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  for (int b = 0; b < kBatches; ++b) {
    const bool sealed = b < kSealedBatches;
    if (!sealed && b == kSealedBatches) {
      for (auto& [id, m] : model) {
        if (!m.active->is_empty()) m.sealed = std::exchange(m.active, std::make_shared<store::Memtable>());
      }
    }
    seqno += 1 + next(3);
    std::vector<Bytes> markers;
    std::vector<uint64_t> cleared;
    const uint64_t items = 1 + next(4);
    for (uint64_t i = 0; i < items; ++i) {
      const uint64_t id = next(10) == 0 ? kGone : 1 + next(3);
      TestItem item{id, fmt::format("key{:02}", next(40)), fmt::format("v{}-{}", b, i),
                    static_cast<store::ValueType>(next(5) == 0 ? 1 + next(2) : 0)};
      markers.push_back(item_marker(item));
      if (i + 1 < items && next(4) == 0) {  // the same key again in the batch
        item.value += "-again";
        item.value_type = store::ValueType::Value;
        markers.push_back(item_marker(item));
        ++i;
      }
    }
    // A Clear of c in the sealed journal, with items of c before it in the batch, and of b
    // (whose sealed memtable goes with it) in the active one.
    if (b == 300 || b == 1100) {
      const uint64_t id = b == 300 ? 3 : 2;
      markers.insert(markers.begin() + long(next(markers.size())), clear_marker(id));
      markers.push_back(item_marker(TestItem{id, "before-clear", "x"}));
      cleared.push_back(id);
    }
    // The model applies a batch as the replay always has: its items, then its Clears.
    for (const Bytes& marker : markers) {
      if (marker[0] != uint8_t(journal::MarkerTag::Item)) continue;
      journal::MemorySource src(marker, 0);
      const journal::MarkerRead m = journal::read_marker(src).value();
      const auto& item = std::get<journal::Entry::Item>(m.entry.v);
      if (item.keyspace_id == kGone) continue;
      const store::Slice value = item.value_type == store::ValueType::Value ? item.value : store::Slice();
      model[item.keyspace_id].active->insert(
          store::InternalValue{store::InternalKey(item.key, seqno, item.value_type), value});
    }
    for (const uint64_t id : cleared) model[id] = Model{};
    const Bytes batch = batch_of(markers, seqno);
    journals[sealed ? 0 : 1].insert(journals[sealed ? 0 : 1].end(), batch.begin(), batch.end());
    if (sealed) last_sealed_seqno = seqno;
  }
  Bytes active;
  ASSERT_TRUE((journal::Entry{journal::Entry::Head{1, journals[0].size(), last_sealed_seqno, 0}}.encode_into(active)));
  active.insert(active.end(), journals[1].begin(), journals[1].end());
  quelm::testing::write_file(path / "0.jnl", journals[0]);
  quelm::testing::write_file(path / "1.jnl", active);

  const Database db = Database::open_before_writing(config_at(path)).value();
  for (const auto& [id, want] : model) {
    const std::string name(1, char('a' + id - 1));
    SCOPED_TRACE(name);
    const Keyspace ks = must(db.keyspace(name));
    ASSERT_EQ(ks.id(), id);
    const store::SuperVersion sv = ks.tree().tree().newest_super_version();
    ASSERT_EQ(sv.sealed_memtables->size(), want.sealed ? 1u : 0u);
    std::vector<std::pair<const store::Memtable*, const store::Memtable*>> pairs{{sv.active_memtable.get(), want.active.get()}};
    if (want.sealed) pairs.emplace_back(sv.sealed_memtables->front().get(), want.sealed.get());
    for (const auto& [got, expected] : pairs) {
      EXPECT_FALSE(expected->is_empty());
      EXPECT_EQ(contents_of(*got), contents_of(*expected));
      EXPECT_EQ(got->len(), expected->len());
      EXPECT_EQ(got->size(), expected->size());
      EXPECT_EQ(got->get_highest_seqno(), expected->get_highest_seqno());
    }
  }
  EXPECT_EQ(db.inner().supervisor->seqno.get(), seqno + 1);
}

// The active journal also holds the writes a flush has since written to tables: a flush takes
// all of a keyspace's sealed memtables, so its tables hold every write of the keyspace up to
// their highest sequence number. A reopen after a crash loads only the later writes into the
// memtables (loaded whole, after a long session they would fill the write buffer again). Keyspace
// a: 40 writes, flushed, then 10 more (an overwrite, a delete, new keys); keyspace b, written
// between them, never flushed. Every key reads its last write; a's memtable holds exactly its 10
// later writes, b's all of its own.
TEST(SealedJournalTest, AnActiveJournalsWritesThatTablesHoldAreNotLoadedAgain) {
  TempDir dir;
  const fs::path path = dir / "db";
  std::optional<uint64_t> flushed;
  {
    Database db = open_manual(path);
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(a.insert(as_bytes(fmt::format("k{:02}", i)), as_bytes(fmt::format("v{}", i))));
      if (i % 8 == 0) {
        ASSERT_TRUE(b.insert(as_bytes(fmt::format("b{}", i / 8)), as_bytes("x")));
      }
    }
    flush_now(db, a);
    flushed = a.tree().tree().get_highest_persisted_seqno();
    ASSERT_TRUE(flushed);
    ASSERT_TRUE(a.insert(as_bytes("k00"), as_bytes("again")));
    ASSERT_TRUE(a.remove(as_bytes("k01")));
    for (int i = 40; i < 48; ++i) {
      ASSERT_TRUE(a.insert(as_bytes(fmt::format("k{:02}", i)), as_bytes(fmt::format("v{}", i))));
    }
  }  // dropped without a close: the one journal holds every write
  const Database db = open_manual(path);
  const Keyspace a = must(db.keyspace("a"));
  const Keyspace b = must(db.keyspace("b"));
  EXPECT_EQ(a.tree().tree().get_highest_persisted_seqno(), flushed);
  const store::MemtablePtr recovered = a.tree().tree().active_memtable();
  EXPECT_EQ(recovered->len(), 10u);
  EXPECT_EQ(must(db.keyspace("b")).tree().tree().active_memtable()->len(), 5u);
  for (auto r = recovered->iter(); auto v = r.next();) EXPECT_GT(v->key.seqno, *flushed);
  EXPECT_EQ(get_str(a, "k00"), "again");
  EXPECT_EQ(get_str(a, "k01"), "<none>");
  for (int i = 2; i < 48; ++i) EXPECT_EQ(get_str(a, fmt::format("k{:02}", i)), fmt::format("v{}", i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get_str(b, fmt::format("b{}", i)), "x");
  // The counters lie past every write the journal holds, the skipped ones included.
  EXPECT_GT(db.inner().supervisor->seqno.get(), *a.tree().tree().get_highest_seqno());
}

// A clean close's flush: writes in a sealed journal, in a sealed memtable and in the active
// journal all reach the tables, and every journal file that held them goes, so that a journal
// cut afterwards loses nothing. A write after the flush lies in the journal again.
TEST(SealedJournalTest, FlushToTablesLeavesNoJournalToReplay) {
  TempDir dir;
  {
    Database db = open_manual(dir / "db");
    const SupervisorInner& sup = *db.inner().supervisor;
    const Keyspace a = must(db.keyspace("a"));
    const Keyspace b = must(db.keyspace("b"));
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("1")));
    ASSERT_TRUE(a.insert(as_bytes("gone"), as_bytes("x")));
    ASSERT_TRUE(b.insert(as_bytes("k"), as_bytes("b")));
    rotate_journal(db);  // 0.jnl sealed, its writes still in memtables
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("2")));
    ASSERT_TRUE(a.tree().tree().rotate_memtable());  // a sealed memtable left for a worker
    ASSERT_TRUE(a.remove(as_bytes("gone")));
    ASSERT_TRUE(b.insert(as_bytes("new"), as_bytes("3")));

    ASSERT_TRUE(db.flush_to_tables());
    for (const Keyspace& k : {a, b}) {
      EXPECT_EQ(k.tree().tree().sealed_memtable_count(), 0u) << k.name();
      EXPECT_TRUE(k.tree().tree().active_memtable()->is_empty()) << k.name();
    }
    {
      const std::shared_lock lock(sup.journal_manager->lock);
      EXPECT_TRUE(sup.journal_manager->manager.sealed_journals().empty());
    }
    EXPECT_EQ(sup.journal->path().value(), dir.file("db/2.jnl"))
        << "1.jnl held the writes after the rotation";
    std::vector<std::string> files = quelm::testing::list_dir(dir / "db");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"2.jnl", "keyspaces", "lock", "version"}));
    EXPECT_EQ(sup.journal->with_writer([](journal::Writer& w) { return w.batch_bytes(); }).value(), 0u)
        << "2.jnl holds its head alone";
    ASSERT_TRUE(db.flush_to_tables());
    EXPECT_EQ(sup.journal->path().value(), dir.file("db/2.jnl")) << "a journal holding its head alone stays";
    ASSERT_TRUE(a.insert(as_bytes("after"), as_bytes("4")));
  }
  {
    Database db = open_manual(dir / "db");
    EXPECT_EQ(get_str(must(db.keyspace("a")), "after"), "4") << "the journal still keeps what came after";
  }
  fs::resize_file(dir / "db" / "2.jnl", 0);
  Database db = open_manual(dir / "db");
  const Keyspace a = must(db.keyspace("a"));
  const Keyspace b = must(db.keyspace("b"));
  EXPECT_EQ(get_str(a, "k"), "2");
  EXPECT_EQ(get_str(a, "gone"), "<none>");
  EXPECT_EQ(get_str(b, "k"), "b");
  EXPECT_EQ(get_str(b, "new"), "3");
  EXPECT_EQ(get_str(a, "after"), "<none>") << "written after the flush, in the journal cut";
}

// A close's flush by the size of the journals a reopen would read (the active one's bytes and
// the sealed ones'): within the bound the writes stay in the synced journal (no table written,
// no journal let go) and a reopen replays them; one byte past it they go to tables as
// flush_to_tables takes them, and a journal cut afterwards loses nothing.
TEST(SealedJournalTest, FlushForCloseKeepsASmallJournalAndWritesTablesPastTheBound) {
  for (const bool sealed : {false, true}) {
    for (const bool past : {false, true}) {
      SCOPED_TRACE(fmt::format("{} journal, {} the bound", sealed ? "a sealed" : "no sealed", past ? "past" : "at"));
      TempDir dir;
      auto ops = std::make_shared<FailingFileOps>();
      {
        Database db = open_at(dir / "db", 0, ops);
        const SupervisorInner& sup = *db.inner().supervisor;
        const Keyspace a = must(db.keyspace("a"));
        ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("1")));
        if (sealed) rotate_journal(db);
        ASSERT_TRUE(a.insert(as_bytes("k2"), as_bytes("2")));
        uint64_t replay = sup.journal->with_writer([](journal::Writer& w) { return w.position(); }).value();
        {
          const std::shared_lock lock(sup.journal_manager->lock);
          replay += sup.journal_manager->manager.disk_space_in_bytes();
          EXPECT_EQ(sup.journal_manager->manager.sealed_journals().size(), sealed ? 1u : 0u);
        }
        ops->clear_calls();
        ASSERT_TRUE(db.flush_for_close(past ? replay - 1 : replay));
        const bool tables = !fs::is_empty(dir / "db" / "keyspaces" / "1" / "tables");
        EXPECT_EQ(tables, past);
        EXPECT_EQ(a.tree().tree().active_memtable()->is_empty(), past);
        EXPECT_EQ(fs::exists(dir / "db" / "0.jnl"), !past) << "a kept journal is not let go";
        EXPECT_GE(ops->count(quelm::testing::FileOp::Fsync), 1u) << "the kept journal is synced";
      }
      if (past) {
        for (const auto& e : fs::directory_iterator(dir / "db")) {
          if (e.path().extension() == ".jnl") fs::resize_file(e.path(), 0);
        }
      }
      Database db = open_manual(dir / "db");
      const Keyspace a = must(db.keyspace("a"));
      EXPECT_EQ(get_str(a, "k"), "1");
      EXPECT_EQ(get_str(a, "k2"), "2");
    }
  }
}

// A journal past the rotation threshold is never kept for a close, whatever bound the close
// gives: the next open's first flush would rotate it and, its writes all in tables, delete it
// before the opener's removal of the close's description was durable; a crash then left a
// description of a journal that was gone, and every later open refused the folder.
TEST(DatabaseTest, AJournalPastTheRotationThresholdIsNotKeptForAClose) {
  struct Case {
    uint64_t threshold;
    bool kept;
  };
  for (const Case c : {Case{4 * 1024, false}, Case{64 * 1024, true}}) {
    SCOPED_TRACE(c.threshold);
    TempDir dir;
    Config config = config_at(dir / "db", 0);
    config.journal_rotation_threshold = c.threshold;
    Database db = Database::open(std::move(config)).value();
    const Keyspace a = must(db.keyspace("a"));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.insert(as_bytes("k" + std::to_string(i)), as_bytes(std::string(1000, 'v'))));
    const auto kept = db.keep_journal_for_close(UINT64_MAX);
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_EQ(kept->has_value(), c.kept);
  }
}

// What a close that keeps its journal describes, and the check of it after a reopen: the
// description covers exactly the synced bytes, so a batch written after it (the close's own mark)
// changes nothing, even torn; one past the bound or a sealed journal is not kept. The journal
// lost, cut by a byte, flipped inside a kept batch or replaced by zeros fails the open (the
// recovery finds the fault itself) or the check, naming the journal.
TEST(SealedJournalTest, AKeptJournalIsDescribedAndEveryDamageToItFailsTheCheck) {
  // Two writes kept, then one after the description, as a close's mark comes after it.
  const auto write_and_keep = [](const fs::path& path) {
    Database db = open_at(path);
    const Keyspace a = must(db.keyspace("a"));
    EXPECT_TRUE(a.insert(as_bytes("k"), as_bytes("1")));
    EXPECT_TRUE(a.insert(as_bytes("k2"), as_bytes("2")));
    const uint64_t position =
        db.inner().supervisor->journal->with_writer([](journal::Writer& w) { return w.position(); }).value();
    EXPECT_EQ(db.keep_journal_for_close(position - 1).value(), std::nullopt) << "past the bound";
    const KeptJournal kept = db.keep_journal_for_close(position).value().value();
    EXPECT_EQ(kept.id, 0u);
    EXPECT_EQ(kept.length, position);
    EXPECT_TRUE(a.insert(as_bytes("after"), as_bytes("3")));
    EXPECT_TRUE(db.check_kept_journal(kept));
    EXPECT_FALSE(db.check_kept_journal(KeptJournal{kept.id, kept.length, kept.checksum ^ 1}));
    return kept;
  };
  const auto flip = [](const fs::path& file, uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    const char byte = char(f.get() ^ 0x20);
    f.seekp(std::streamoff(at));
    f.put(byte);
  };
  const uint64_t first_key = 13 + 21;  // the first batch's Start, then its Item's header
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& journal, const KeptJournal& kept)> damage;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&, const KeptJournal&) {}, false},
      {"the batch after the kept bytes torn",
       [&](const fs::path& j, const KeptJournal& kept) { flip(j, kept.length + 14); }, false},
      {"lost", [](const fs::path& j, const KeptJournal&) { fs::remove(j); }, true},
      {"cut by a byte", [](const fs::path& j, const KeptJournal& kept) { fs::resize_file(j, kept.length - 1); }, true},
      {"a key byte of the first batch flipped", [&](const fs::path& j, const KeptJournal&) { flip(j, first_key); },
       true},
      {"a key byte of the last kept batch flipped",
       [&](const fs::path& j, const KeptJournal& kept) { flip(j, kept.length - 13 - 2); }, true},
      {"replaced by an empty journal",
       [](const fs::path& j, const KeptJournal&) {
         fs::resize_file(j, 0);
         fs::resize_file(j, 1 << 16);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const KeptJournal kept = write_and_keep(dir / "db");
    c.damage(dir / "db" / "0.jnl", kept);
    KeyspaceResult<Database> reopened = Database::open(config_at(dir / "db", 0));
    if (!reopened) {
      EXPECT_TRUE(c.fails) << reopened.error().debug();
      continue;
    }
    const KeyspaceStatus checked = reopened->check_kept_journal(kept);
    ASSERT_EQ(!checked, c.fails);
    if (c.fails) {
      EXPECT_NE(checked.error().debug().find("0.jnl"), std::string::npos) << checked.error().debug();
      continue;
    }
    EXPECT_EQ(get_str(must(reopened->keyspace("a")), "k2"), "2");
    rotate_journal(*reopened);
    EXPECT_EQ(reopened->keep_journal_for_close(UINT64_MAX).value(), std::nullopt) << "a sealed journal is never kept";
  }
}

// A flush to tables that fails (a table write refused) poisons the store as a worker's failed
// flush does, and deletes no journal: a reopen replays every write from them.
TEST(SealedJournalTest, AFailedFlushToTablesKeepsEveryJournal) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  {
    Config config = config_at(dir / "db", 0, ops);
    config.journal_rotation_threshold = 0;
    Database db = Database::open(std::move(config)).value();
    const Keyspace a = must(db.keyspace("a"));
    ASSERT_TRUE(a.insert(as_bytes("sealed"), as_bytes("1")));
    rotate_journal(db);
    ASSERT_TRUE(a.insert(as_bytes("active"), as_bytes("2")));
    ops->fail_where([](std::string_view path) { return path.find("/keyspaces/") != std::string_view::npos; },
                    quelm::testing::kAnyWrite, ENOSPC, 0, FailingFileOps::kAlways);
    const auto flushed = db.flush_to_tables();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(a.insert(as_bytes("later"), as_bytes("3")).error().debug(), "Poisoned(" + flushed.error().debug() + ")");
    EXPECT_NE(flushed.error().debug().find("code: 28"), std::string::npos) << flushed.error().debug();
    ops->heal();
    EXPECT_TRUE(fs::exists(dir / "db" / "0.jnl"));
    EXPECT_TRUE(fs::exists(dir / "db" / "1.jnl"));
  }
  Database db = open_manual(dir / "db");
  const Keyspace a = must(db.keyspace("a"));
  EXPECT_EQ(get_str(a, "sealed"), "1");
  EXPECT_EQ(get_str(a, "active"), "2");
}

// ---- Workers ----

struct WorkerFixture : StoreFixture {
  WorkerContext worker(size_t index, size_t count) {
    return WorkerContext{index, count, db.inner().supervisor, db.inner().worker_pool->receiver,
                         db.inner().worker_pool->sender, db.inner().stats, PoisonDart(db.inner().poison)};
  }
};

TEST(WorkerTest, WorkerZeroOfSeveralOffersCompactionsBack) {
  WorkerFixture fx;
  const Keyspace a = must(fx.db.keyspace("a"));
  fx.drain();
  const Stats& stats = *fx.db.inner().stats;
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 4), worker_message::Compact{a}));
  const auto back = fx.drain();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(worker_message_debug(back[0]), "WorkerMessage:Compact(\"a\")");
  EXPECT_EQ(stats.compactions_completed.load(), 0u);
  ASSERT_TRUE(handle_worker_message(fx.worker(1, 4), worker_message::Compact{a}));
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 1), worker_message::Compact{a}));
  EXPECT_TRUE(fx.drain().empty());
  EXPECT_EQ(stats.compactions_completed.load(), 2u);
  EXPECT_EQ(stats.active_compaction_count.load(), 0u);
}

TEST(WorkerTest, RotateSealsOnceAndFlushesThenAsksForCompaction) {
  WorkerFixture fx;
  const Keyspace a = must(fx.db.keyspace("a"));
  fx.drain();
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
  const uint64_t id = a.tree().tree().active_memtable()->id();
  const worker_message::Rotate rotate{a, id};
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 2), rotate));
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 1u);
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 2), rotate)) << "a stale id changes nothing";
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 1u);
  auto sent = fx.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(worker_message_debug(sent[0]), "WorkerMessage:Flush");
  EXPECT_GT(fx.sup().write_buffer_manager.get(), 0u);
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 2), worker_message::Flush{}));
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 0u);
  EXPECT_EQ(a.tree().l0_run_count(), 1u);
  EXPECT_EQ(fx.sup().write_buffer_manager.get(), 0u);
  sent = fx.drain();
  ASSERT_EQ(sent.size(), 2u) << "one Compact per worker";
  EXPECT_EQ(worker_message_debug(sent[1]), "WorkerMessage:Compact(\"a\")");
  // A Flush with nothing queued does nothing.
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 2), worker_message::Flush{}));
  EXPECT_TRUE(fx.drain().empty());
  EXPECT_EQ(get_str(a, "k"), "v");
}

// A worker never waits on its own full channel: the Flush that does not fit runs at once.
TEST(WorkerTest, AFlushThatDoesNotFitRunsAtOnce) {
  WorkerFixture fx;
  const Keyspace a = must(fx.db.keyspace("a"));
  fx.drain();
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
  while (fx.db.inner().worker_pool->sender.try_send(worker_message::Close{})) {
  }
  ASSERT_TRUE(handle_worker_message(fx.worker(0, 1), worker_message::Rotate{a, a.tree().tree().active_memtable()->id()}));
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 0u);
  EXPECT_EQ(a.tree().l0_run_count(), 1u);
}

// A rotation that takes the journals over their bound asks the keyspace pinning the oldest to
// rotate; when the workers' channel is full that request is dropped, and no later write need
// come to ask it. The rotation marks it, and a worker asks again after its next message, so the
// oldest journal goes once the channel has room, with no write after the rotation.
TEST(WorkerTest, AReleaseTheFullChannelDroppedAtARotationIsAskedAgainByAWorker) {
  TempDir dir;
  Config config = config_at(dir / "db", 0);  // no workers yet: the channel stays full
  config.journal_rotation_threshold = 0;
  config.max_journaling_size_in_bytes = 1;  // any sealed journal is over the bound
  Database db = Database::open(std::move(config)).value();
  const Keyspace a = must(db.keyspace("a"));
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
  const SupervisorInner& sup = *db.inner().supervisor;
  const std::shared_ptr<WorkerPool> pool = db.inner().worker_pool;
  (void)pool->receiver.take_all();
  while (pool->sender.try_send(worker_message::Flush{})) {
  }
  ASSERT_EQ(pool->sender.len(), WorkerPool::kChannelCapacity);

  ASSERT_TRUE(rotate_journal_past(sup, 0).value());
  {
    const std::shared_lock lock(sup.journal_manager->lock);
    ASSERT_EQ(sup.journal_manager->manager.sealed_journals().size(), 1u);
  }
  EXPECT_TRUE(sup.journal_manager->release_dropped) << "the dropped request was forgotten";
  EXPECT_EQ(pool->sender.len(), WorkerPool::kChannelCapacity) << "the request found room after all";
  EXPECT_EQ(a.tree().tree().sealed_memtable_count(), 0u);

  // A worker takes the queued Flushes (nothing to flush), and after the first asks again: the
  // Rotate it sends seals a's memtable, whose flush lets the sealed journal go.
  ASSERT_TRUE(start_workers(*pool, 1, db.inner().supervisor, db.inner().stats, PoisonDart(db.inner().poison),
                            db.inner().active_thread_counter));
  const auto released = [&] {
    const std::shared_lock lock(sup.journal_manager->lock);
    return sup.journal_manager->manager.sealed_journals().empty();
  };
  ASSERT_TRUE(eventually(released)) << "no worker asked again for the oldest journal's release";
  EXPECT_FALSE(sup.journal_manager->release_dropped);
  EXPECT_FALSE(fs::exists(dir / "db" / "0.jnl"));
  // In one table, at level 0 or already moved down by the compaction the flush asked for.
  EXPECT_EQ(a.tree().tree().current_version().table_count(), 1u);
  EXPECT_EQ(get_str(a, "k"), "v");
  EXPECT_FALSE(db.inner().poison.is_set());
}

// At a threshold below one write's bytes every write, single or batch, takes the journal past
// it. The keyspaces' flushes are held back, as a busy worker's would be: while the journal the
// first write's rotation sealed waits for them, no write asks for another rotation, and a Flush
// with no memtable that comes anyway (a full channel's leftover) rotates nothing, so the folder
// holds that journal and the active one, however many writes come. Once the flushes let it go,
// the next write asks again and its rotation comes.
TEST(WorkerTest, AWriteAsksForNoRotationWhileTheJournalAnEarlierOneSealedWaitsToBeLetGo) {
  TempDir dir;
  const fs::path path = dir / "db";
  Config config = config_at(path, 0);  // no workers: the test runs their steps
  config.journal_rotation_threshold = 1;
  config.max_journaling_size_in_bytes = 1;  // as in the product: one sealed journal asks its keyspaces to flush
  Database db = Database::open(std::move(config)).value();
  const Keyspace a = must(db.keyspace("a"));
  const Keyspace b = must(db.keyspace("b"));
  const WorkerContext worker = manual_worker(db);
  MessageReceiver& channel = db.inner().worker_pool->receiver;
  (void)channel.take_all();
  const auto journals = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(path)) n += e.path().extension() == ".jnl";
    return n;
  };
  std::deque<WorkerMessage> held;  // the keyspaces' Rotates, whose flushes would let journals go
  size_t asked = 0, most = 0;
  const auto run_flushes = [&] {
    for (WorkerMessage& m : channel.take_all()) {
      if (worker_message_debug(m) != "WorkerMessage:Flush") {
        held.push_back(std::move(m));
        continue;
      }
      ++asked;
      ASSERT_TRUE(handle_worker_message(worker, std::move(m)));
    }
    ASSERT_TRUE(handle_worker_message(worker, worker_message::Flush{})) << "a leftover Flush";
  };
  const std::string value(300, 'v');
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i % 2 == 0) {  // the first a batch, so that both keyspaces hold the first sealed journal's writes
      WriteBatch batch(db);
      for (int j = 0; j < 10; ++j) batch.insert(j % 2 == 0 ? a : b, as_bytes(key + "." + std::to_string(j)), as_bytes(value));
      ASSERT_TRUE(std::move(batch).commit());
    } else {
      ASSERT_TRUE((i % 4 == 1 ? a : b).insert(as_bytes(key), as_bytes(value)));
    }
    run_flushes();
    most = std::max(most, journals());
  }
  EXPECT_EQ(asked, 1u) << "writes asked for rotations while the sealed journal waited";
  EXPECT_EQ(most, 2u) << "journals on disk other than the sealed one and the active one";
  ASSERT_EQ(held.size(), 2u) << "the rotation asked both keyspaces to flush";

  // The held flushes let the sealed journal go, and the one the first flush's own rotation
  // sealed (the second flush makes its tables reach it too).
  while (!held.empty()) {
    ASSERT_TRUE(handle_worker_message(worker, std::move(held.front())));
    held.pop_front();
    for (WorkerMessage& m : channel.take_all()) held.push_back(std::move(m));
  }
  ASSERT_EQ(journals(), 1u);
  ASSERT_TRUE(a.insert(as_bytes("after"), as_bytes(value)));
  run_flushes();
  EXPECT_EQ(asked, 2u) << "the write after the release asked for no rotation";
  EXPECT_EQ(journals(), 2u);
  EXPECT_EQ(get_str(a, "after"), value);
  EXPECT_EQ(get_str(b, "k98.9"), value);
}

TEST(WorkerTest, FlushWorkerLowersTheWriteBufferCountNeverBelowZero) {
  WorkerFixture fx;
  const Keyspace a = must(fx.db.keyspace("a"));
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
  ASSERT_TRUE(a.tree().tree().rotate_memtable());
  fx.sup().write_buffer_manager.free(UINT64_MAX);
  fx.sup().write_buffer_manager.allocate(1);
  ASSERT_TRUE(run_flush_worker(a, fx.sup().write_buffer_manager, fx.sup().snapshot_tracker));
  EXPECT_EQ(fx.sup().write_buffer_manager.get(), 0u);
  fx.sup().write_buffer_manager.allocate(5);
  ASSERT_TRUE(run_flush_worker(a, fx.sup().write_buffer_manager, fx.sup().snapshot_tracker));
  EXPECT_EQ(fx.sup().write_buffer_manager.get(), 5u) << "nothing sealed: nothing flushed";
}

// A worker that fails ends through its crash path: the database is poisoned, writes refused.
TEST(WorkerTest, AFailedFlushOnAWorkerPoisonsTheDatabase) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  Database db = open_at(dir / "db", 2, ops);
  const Keyspace a = must(db.keyspace("a"));
  ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes("v")));
  ops->fail_at("", quelm::testing::FileOp::Open, EIO, 0, FailingFileOps::kAlways);
  a.request_rotation();
  ASSERT_TRUE(eventually([&] { return db.inner().poison.is_set(); }));
  ASSERT_TRUE(eventually([&] { return db.inner().active_thread_counter->load() == 1; }));
  // The writer meets only the refusal: it names the worker's failure, the file and its errno.
  const std::string refused = a.insert(as_bytes("k2"), as_bytes("v")).error().debug();
  EXPECT_TRUE(refused.starts_with("Poisoned(Storage(Io(Os { code: 5,")) << refused;
  EXPECT_NE(refused.find("/keyspaces/1/"), std::string::npos) << refused;
  EXPECT_EQ(get_str(a, "k"), "v");
  ops->heal();
}

// The same for a compaction: the merge of the level-0 tables fails writing its output, and
// the worker that ran it poisons the database rather than ask for the compaction again.
TEST(WorkerTest, AFailedCompactionOnAWorkerPoisonsTheDatabase) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  Database db = open_at(dir / "db", 1, ops);
  const Keyspace a = must(db.keyspace("a"));
  const size_t tables = store::leveled::Strategy::kDefaultL0Threshold;
  for (size_t i = 0; i < tables; ++i) {
    // Every table holds "k": their ranges overlap, each its own level-0 run.
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(a.insert(as_bytes("k"), as_bytes(key)));
    ASSERT_TRUE(a.insert(as_bytes(key), as_bytes("v")));
    flush_now(db, a);
  }
  ASSERT_EQ(a.tree().l0_run_count(), tables);
  ASSERT_FALSE(db.inner().poison.is_set());
  // Only a merge writes into the tables folder now: the flushes are installed.
  ops->fail_where([](std::string_view path) { return path.find("/tables/") != std::string_view::npos; },
                  quelm::testing::kAnyWrite, EIO, 0, FailingFileOps::kAlways);
  ASSERT_TRUE(db.inner().worker_pool->sender.try_send(worker_message::Compact{a}));
  ASSERT_TRUE(eventually([&] { return db.inner().poison.is_set(); }));
  ASSERT_TRUE(eventually([&] { return db.inner().active_thread_counter->load() == 0; }));
  EXPECT_EQ(a.tree().l0_run_count(), tables) << "the failed merge installed nothing";
  EXPECT_EQ(db.inner().stats->compactions_completed.load(), 0u);
  const std::string refused = a.insert(as_bytes("later"), as_bytes("v")).error().debug();
  EXPECT_TRUE(refused.starts_with("Poisoned(Storage(Io(Os { code: 5,")) << refused;
  EXPECT_NE(refused.find("/tables/"), std::string::npos) << refused;
  for (size_t i = 0; i < tables; ++i) EXPECT_EQ(get_str(a, "k" + std::to_string(i)), "v");
  EXPECT_EQ(get_str(a, "k"), "k" + std::to_string(tables - 1));
  ops->heal();
}

TEST(WorkerTest, ShutdownEndsEveryWorker) {
  TempDir dir;
  Database db = open_at(dir / "db", 4);
  const auto counter = db.inner().active_thread_counter;
  const auto pool = db.inner().worker_pool;
  EXPECT_EQ(counter->load(), 4u);
  db = Database(nullptr);
  EXPECT_EQ(counter->load(), 0u);
  EXPECT_FALSE(pool->receiver.try_recv());
}

// A table read that fails is the read's error, never a key reported missing or a range cut
// short: a reopened store (its block cache empty) reads the table's blocks through the store's
// file layer, and reads them once the fault is gone (nothing failed was cached).
TEST(DatabaseTest, AFailedTableReadIsAnErrorNotAMissingKey) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  const auto key = [](int i) { return fmt::format("k{:03}", i); };
  {
    Database db = open_at(dir / "db", 1, ops);
    const Keyspace a = must(db.keyspace("a"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(a.insert(as_bytes(key(i)), as_bytes("v" + key(i))));
    flush_now(db, a);
  }
  Database db = open_at(dir / "db", 1, ops);
  const Keyspace a = must(db.keyspace("a"));
  // The journal's replay may have filled the memtable again: to a table with it too.
  if (!a.tree().tree().active_memtable()->is_empty()) flush_now(db, a);
  ASSERT_TRUE(a.tree().tree().active_memtable()->is_empty()) << "the reads must come from the tables";
  ops->fail_where([](std::string_view path) { return path.find("/tables/") != std::string_view::npos; },
                  quelm::testing::kAnyRead, EIO, 0, FailingFileOps::kAlways);
  auto got = a.get(as_bytes(key(150)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().debug().starts_with("Storage(Io(Os { code: 5,")) << got.error().debug();
  auto range = a.range(store::Bound::unbounded(), store::Bound::unbounded());
  bool failed = !range;
  for (int n = 0; range && !failed; ++n) {
    auto item = range->next();
    ASSERT_TRUE(item) << "the range ended after " << n << " of 200 keys without an error";
    failed = !*item;
    if (failed) {
      EXPECT_TRUE(item->error().debug().starts_with("Storage(Io(Os { code: 5,")) << item->error().debug();
    }
  }
  EXPECT_TRUE(failed);
  ops->heal();
  EXPECT_EQ(get_str(a, key(150)), "v" + key(150));
  size_t listed = 0;
  auto all = a.range(store::Bound::unbounded(), store::Bound::unbounded()).value();
  while (auto item = all.next()) listed += bool(*item);
  EXPECT_EQ(listed, 200u);
}

// The open takes the active journal's size through the store's file layer: for the recovery's
// reader, before the preallocated tail is cut, and for the writer that appends after it (the
// read of its head reads its first bytes and needs none). Each
// failing fails the open with the call's error, and the next open recovers every write the
// journal holds.
TEST(DatabaseTest, AFailedJournalSizeFailsTheOpenAndLosesNothing) {
  TempDir dir;
  const fs::path written = dir / "written";
  {
    Database db = open_at(written);
    const Keyspace a = must(db.keyspace("a"));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.insert(as_bytes("k" + std::to_string(i)), as_bytes("v")));
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  }
  // Each open below starts from a copy of the store as the writes left it.
  const auto copy_of = [&](const std::string& name) {
    fs::copy(written, dir / name, fs::copy_options::recursive);
    return dir / name;
  };
  const auto on_journal = [](std::string_view path) { return path.ends_with(".jnl"); };
  size_t sizes = 0;
  {
    auto ops = std::make_shared<FailingFileOps>();
    Database db = open_at(copy_of("counted"), 1, ops);
    for (const FailingFileOps::Call& call : ops->calls()) {
      sizes += call.op == quelm::testing::FileOp::Fstat && on_journal(call.path);
    }
  }
  ASSERT_EQ(sizes, 3u);
  for (size_t nth = 0; nth < sizes; ++nth) {
    SCOPED_TRACE(nth);
    const fs::path store = copy_of("case" + std::to_string(nth));
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_where(on_journal, quelm::testing::FileOp::Fstat, EIO, nth);
    const std::string error = open_error(store, ops);
    EXPECT_TRUE(error.starts_with("Io(Os { code: 5,")) << error;
    Database db = open_at(store);
    const Keyspace a = must(db.keyspace("a"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(get_str(a, "k" + std::to_string(i)), "v");
  }
}

}  // namespace
}  // namespace quelm::ostrel::database_test

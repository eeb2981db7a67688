// The engine's open: what a directory holds after it, what it refuses and creates nothing for,
// the lock between processes and between two opens of this process, the index it
// loads or rebuilds, and the state it rebuilds from the default partition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/crash_cuts.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"
#include "testing/forwarding_backend.h"

namespace quelm::engine_open_test {
namespace {

using namespace quelm::testing;

// The first bytes of a file (segment files are 64 MiB, mostly a hole).
std::vector<uint8_t> head_of(const fs::path& p, size_t n = 65536) {
  std::vector<uint8_t> bytes(n);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(n));
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names = testing::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineOpen, ANewDatabaseHasItsGoldenLayout) {
  TempDir dir;
  const fs::path db = dir / "parent" / "db";  // missing parents are created
  auto engine = open_engine(db);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();

  EXPECT_EQ(sorted_names(db), (std::vector<std::string>{".quelm.lock", ".quelm.schema", "data"}));
  const auto schema = read_file(db / ".quelm.schema");
  ASSERT_EQ(schema.size(), 72u);
  EXPECT_EQ(std::string(schema.begin(), schema.begin() + 8), "QMDBv001");
  EXPECT_EQ(sorted_names(db / "data"),
            (std::vector<std::string>{"quelm.shard0.wal", "quelm.shard1.wal", "quelm.shard2.wal", "quelm.shard3.wal",
                                      "quelm.wal.shards", "vstore_L0.quelm", "vstore_L1.quelm", "vstore_L2.quelm",
                                      "vstore_L3.quelm"}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fs::file_size(db / "data" / fmt::format("vstore_L{}.quelm", i)), 67'108'864u);
    const auto shard = read_file(db / "data" / fmt::format("quelm.shard{}.wal", i));
    ASSERT_EQ(shard.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(shard.begin(), shard.begin() + 8),
              (std::vector<uint8_t>{0x51, 0x57, 0x41, 0x4C, 0x03, 0x00, 0x01, 0x00}));
  }
  EXPECT_EQ(read_text(db / "data" / "quelm.wal.shards"), "4");

  const StorageEngine& e = **engine;
  EXPECT_TRUE(e.holds_lock_file());
  ASSERT_NE(testing::EngineInternals::wal(e), nullptr);
  EXPECT_EQ(testing::EngineInternals::wal(e)->shard_count(), 4u);
  EXPECT_EQ(testing::EngineInternals::segments(e).size(), 4u);
  EXPECT_EQ(testing::EngineInternals::segment_registry(e).size(), 4u);
  EXPECT_EQ(testing::EngineInternals::segment_registry(e).find(2)->path, db / "data" / "vstore_L2.quelm");
  EXPECT_EQ(e.data_dir(), db / "data");
  EXPECT_EQ(e.index()->node_count(), 0u);
  EXPECT_EQ(e.index()->flat_threshold(), 10000u);
  EXPECT_EQ(testing::EngineInternals::edge_index(e).size(), 0u);
  EXPECT_EQ(testing::EngineInternals::txn(e).current_txn(), 1u);
  EXPECT_EQ(testing::EngineInternals::memory_governor(e).budget_bytes, e.memory_budget());
}

// Refused before anything is made, or made of nothing: the directory is left as it was.
TEST(EngineOpen, RefusalsAndMemoryDatabasesCreateNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    BackendKind kind;
    bool read_only;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"parent component", dir / "a" / ".." / "b", BackendKind::Ostrel, false,
       "Validation error on path: Path '" + (dir / "a" / ".." / "b").string() +
           "' contains '..' traversal — rejected for security"},
      {"parent component, memory", dir / "..", BackendKind::InMemory, false,
       "Validation error on path: Path '" + (dir / "..").string() + "' contains '..' traversal — rejected for security"},
      // The operating system would see "<dir>/a" and create it.
      {"NUL byte", dir.path().string() + std::string("/a\0b", 4), BackendKind::Ostrel, false,
       "IO error: path '" + dir.path().string() + "/a\\0b' contains a NUL byte, which no file name can hold"},
      {"memory", dir / "missing" / "db", BackendKind::InMemory, false, ""},
      {"memory, read-only", dir / "missing" / "db", BackendKind::InMemory, true, ""},
      {"read-only, no directory", dir / "missing", BackendKind::Ostrel, true,
       "database_path not found: " + (dir / "missing").string()},
  };
  for (const Case& c : cases) {
    Config cfg = test_config();
    cfg.backend = c.kind;
    cfg.read_only = c.read_only;
    auto engine = open_engine(c.path, cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(engine.has_value()) << c.name << ": " << engine.error().message();
      const StorageEngine& e = **engine;
      EXPECT_FALSE(e.holds_lock_file()) << c.name;
      EXPECT_EQ(testing::EngineInternals::wal(e), nullptr) << c.name;
      EXPECT_EQ(e.data_dir(), fs::path()) << c.name;
      EXPECT_EQ(testing::EngineInternals::segment_registry(e).size(), 0u) << c.name;
      ASSERT_EQ(testing::EngineInternals::segments(e).size(), 1u) << c.name;
      EXPECT_EQ(testing::EngineInternals::segments(e).read(0)->capacity(), 67'108'864u) << c.name;
    } else {
      ASSERT_FALSE(engine.has_value()) << c.name;
      EXPECT_EQ(engine.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(testing::list_dir(dir.path()).empty()) << c.name;
  }
}

TEST(EngineOpen, TheDefaultKindNeedsItsFactoryFromTheCaller) {
  TempDir dir;
  auto engine = StorageEngine::open_with_config(dir / "db", test_config(), EngineOpenOptions{});
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().is<err::Validation>());
  EXPECT_EQ(engine.error().message(), "Validation error on backend_kind: no factory registered for backend 'ostrel'");
  // The refused open made no schema file (one is made only once nothing can refuse the open);
  // the lock is released.
  EXPECT_FALSE(fs::exists(dir / "db" / ".quelm.schema"));
  EXPECT_TRUE(open_engine(dir / "db").has_value());
  EXPECT_TRUE(fs::exists(dir / "db" / ".quelm.schema"));
}

TEST(EngineOpen, ReadOnlyNeedsWhatAWriterMade) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  Config ro = test_config();
  ro.read_only = true;

  fs::remove_all(db / "data");
  auto no_data = open_engine(db, ro);
  ASSERT_FALSE(no_data.has_value());
  EXPECT_EQ(no_data.error().message(), "data_directory not found: " + (db / "data").string());
  EXPECT_FALSE(fs::exists(db / "data"));

  fs::remove(db / ".quelm.lock");
  auto no_lock = open_engine(db, ro);
  ASSERT_FALSE(no_lock.has_value());
  const auto* nf = no_lock.error().get_if<err::NotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->kind, "lock_file");
  EXPECT_EQ(nf->id, (db / ".quelm.lock").string());
  EXPECT_FALSE(fs::exists(db / ".quelm.lock"));

  // With its lock file back but no schema: the schema check's own error.
  ASSERT_TRUE(open_engine(db).has_value());
  fs::remove(db / ".quelm.schema");
  auto no_schema = open_engine(db, ro);
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_EQ(no_schema.error().message(), "Schema error: no schema file found; database may be uninitialised or corrupt");
}

// A writable open makes a missing schema file and data folder only once every check has passed.
// A database whose store holds records but whose data folder is gone is refused naming the
// folder (the records' vector-store records lay there, and an empty one would serve none of
// them), and the open makes neither; with the folder put back it opens with its record, the
// schema file made again. A database whose store holds nothing gets both made again.
TEST(EngineOpen, ALostDataFolderOrSchemaFileIsMadeOnlyOnceTheChecksPass) {
  TempDir dir;
  const fs::path db = dir / "db";
  const auto same_backend = [] {
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return o;
  };
  {
    auto engine = open_engine(db, test_config(), persistent_options());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ASSERT_TRUE((*engine)->insert(vector_node(1)).has_value());
    ASSERT_TRUE((*engine)->flush().has_value());
  }
  fs::rename(db / "data", dir / "data.aside");
  fs::remove(db / ".quelm.schema");
  auto refused = open_engine(db, test_config(), same_backend());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Wal);
  EXPECT_NE(refused.error().message().find("the data folder " + (db / "data").string() +
                                           " is missing, but the store holds records"),
            std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("no file was changed"), std::string::npos) << refused.error().message();
  EXPECT_EQ(sorted_names(db), std::vector<std::string>{".quelm.lock"});
  fs::rename(dir / "data.aside", db / "data");
  {
    auto engine = open_engine(db, test_config(), same_backend());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_TRUE((*engine)->index()->contains_node(1));
    EXPECT_TRUE(stored_value(**engine, 1).has_value());
  }
  EXPECT_EQ(read_file(db / ".quelm.schema").size(), 72u);
  // A store without records: nothing in the folder to lose.
  const fs::path empty = dir / "empty";
  ASSERT_TRUE(open_engine(empty, test_config(), persistent_options()).has_value());
  fs::remove_all(empty / "data");
  fs::remove(empty / ".quelm.schema");
  ASSERT_TRUE(open_engine(empty, test_config(), same_backend()).has_value());
  EXPECT_EQ(sorted_names(empty), (std::vector<std::string>{".quelm.lock", ".quelm.schema", "data"}));
}

// A read-only open writes nothing, so it cannot apply what the log holds beyond the checkpoint:
// it refuses such a folder, saying to open it writable once, rather than serve the store's
// records beside an index and segments that lack those writes. Once a writable open has
// replayed and flushed them, it reads what exists.
TEST(EngineOpen, ReadOnlyOpensWhatExistsAndWritesNothing) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  append_to_log(db, {insert_of(vector_node(5))});
  Config ro = test_config();
  ro.read_only = true;
  const auto logged = testing::list_dir(db / "data");
  const auto segment = head_of(db / "data" / "vstore_L0.quelm");
  auto refused = open_engine(db, ro);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation);
  EXPECT_NE(refused.error().message().find("open it once writable"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find(db.string()), std::string::npos) << refused.error().message();
  EXPECT_EQ(testing::list_dir(db / "data"), logged);
  EXPECT_EQ(head_of(db / "data" / "vstore_L0.quelm"), segment);
  {
    auto writer = open_engine(db);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    ASSERT_TRUE((*writer)->flush().has_value());
  }

  const auto before = head_of(db / "data" / "vstore_L0.quelm");
  auto engine = open_engine(db, ro);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ(testing::EngineInternals::wal(*(*engine)), nullptr);
  EXPECT_TRUE((*engine)->index()->contains_node(5));
  EXPECT_EQ(testing::EngineInternals::segments(**engine).size(), 4u);
  EXPECT_TRUE(testing::EngineInternals::segments(**engine).read(0)->read_only());
  engine->reset();
  EXPECT_EQ(head_of(db / "data" / "vstore_L0.quelm"), before);

  // Without any segment file the legacy name is tried, and its open error returned.
  for (int i = 0; i < 4; ++i) fs::remove(db / "data" / fmt::format("vstore_L{}.quelm", i));
  auto none = open_engine(db, ro);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("vector_store.quelm"), std::string::npos) << none.error().message();
}

TEST(EngineOpen, TheLegacyStoreIsRenamedOnlyByAWriterAndOnlyAlone) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  const fs::path data = db / "data";
  for (int i = 0; i < 4; ++i) fs::remove(data / fmt::format("vstore_L{}.quelm", i));
  {
    auto legacy = File::open_with_mode(data / "vector_store.quelm", 4096, false, *FileOps::system());
    ASSERT_TRUE(legacy.has_value());
    ASSERT_TRUE(write_node_to_vstore(**legacy, vector_node(3)).has_value());
  }
  Config ro = test_config();
  ro.read_only = true;
  {
    auto engine = open_engine(db, ro);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_EQ(testing::EngineInternals::segments(**engine).read(0)->path(), data / "vector_store.quelm");
    EXPECT_EQ(testing::EngineInternals::segment_registry(*(*engine)).find(0)->path, data / "vstore_L0.quelm");
  }
  EXPECT_TRUE(fs::exists(data / "vector_store.quelm"));

  ScopedLogCapture capture;
  ASSERT_TRUE(open_engine(db).has_value());
  EXPECT_FALSE(fs::exists(data / "vector_store.quelm"));
  EXPECT_GT(fs::file_size(data / "vstore_L0.quelm"), 0u);
  EXPECT_EQ(capture.find("Migrated legacy vector_store.quelm → vstore_L0.quelm").size(), 1u);

  // Both present: the legacy file is left alone.
  fs::copy_file(data / "vstore_L0.quelm", data / "vector_store.quelm");
  ASSERT_TRUE(open_engine(db).has_value());
  EXPECT_TRUE(fs::exists(data / "vector_store.quelm"));
}

// One writer or many readers. Within this process an open that meets another engine of the
// folder says so; the lock file's messages are for a lock that no engine of this process holds.
// `.quelm.lock` deleted under the live opens changes nothing: the next writer would make and
// lock a new file, but the folder stays held while a writer or a reader lives.
TEST(EngineOpen, OneWriterOrManyReaders) {
  Config ro = test_config();
  ro.read_only = true;
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "lock file deleted" : "lock file kept");
    TempDir dir;
    const fs::path db = dir / "db";
    const auto lose_lock_file = [&] {
      if (deleted) {
        ASSERT_TRUE(fs::remove(db / ".quelm.lock"));
      }
    };
    ASSERT_TRUE(open_engine(db).has_value());
    {
      auto writer = open_engine(db);
      ASSERT_TRUE(writer.has_value());
      lose_lock_file();
      auto second = open_engine(db);
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().is<err::DatabaseBusy>());
      EXPECT_EQ(second.error().message(), "Database busy: Database at '" + db.string() +
                                              "' is already open in this process. Cannot acquire exclusive writer "
                                              "lock within timeout: close the other handle first.");
      auto reader = open_engine(db, ro);
      ASSERT_FALSE(reader.has_value());
      EXPECT_TRUE(reader.error().is<err::DatabaseBusy>());
      EXPECT_EQ(reader.error().message(), "Database busy: Database at '" + db.string() +
                                              "' is open for writing in this process. Cannot acquire shared "
                                              "read-only lock within timeout: close the other handle first.");
    }
    if (deleted) {
      ASSERT_TRUE(open_engine(db).has_value());  // makes the lock file again
    }
    auto r1 = open_engine(db, ro);
    auto r2 = open_engine(db, ro);
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    lose_lock_file();
    auto writer = open_engine(db);
    ASSERT_FALSE(writer.has_value());
    EXPECT_NE(writer.error().message().find("is already open in this process"), std::string::npos);
  }
}

// A lock that no engine of this process holds (as another process would hold it) keeps its
// messages: the open cannot tell who holds it.
TEST(EngineOpen, ALockHeldOutsideTheEnginesSaysAnotherProcess) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  Config ro = test_config();
  ro.read_only = true;
  const struct {
    LockKind held;
    bool read_only;
    std::string text;
  } cases[] = {
      {LockKind::Shared, false,
       "is locked by another process. Cannot acquire exclusive writer lock within timeout."},
      {LockKind::Exclusive, true,
       "is locked exclusively by another process (writer). Cannot acquire shared read-only lock within timeout."},
  };
  for (const auto& c : cases) {
    auto fd = open_fd(db / ".quelm.lock", O_RDWR, 0, *FileOps::system());
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(*try_lock_fd(fd->get(), c.held, "lock", *FileOps::system()));
    auto engine = open_engine(db, c.read_only ? ro : test_config());
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().is<err::DatabaseBusy>());
    EXPECT_EQ(engine.error().message(), "Database busy: Database at '" + db.string() + "' " + c.text);
  }
  // A writer elsewhere whose lock file was deleted still holds the folder's own lock: a new
  // lock file locks, and the open is refused all the same.
  auto folder = open_dir(db, *FileOps::system());
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(*try_lock_fd(folder->get(), LockKind::Exclusive, "folder", *FileOps::system()));
  ASSERT_TRUE(fs::remove(db / ".quelm.lock"));
  auto engine = open_engine(db);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), "Database busy: Database at '" + db.string() + "' " + cases[0].text);
}

// A folder is known by what it is, not by its name: moved aside under a live writer it is still
// held under its new name, and a new folder made at the old name is another database.
TEST(EngineOpen, AFolderMovedAsideIsStillHeldAndItsNameIsFree) {
  TempDir dir;
  const fs::path db = dir / "db";
  const fs::path moved = dir / "moved";
  auto writer = open_engine(db);
  ASSERT_TRUE(writer.has_value());
  fs::rename(db, moved);
  auto again = open_engine(moved);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("is already open in this process"), std::string::npos)
      << again.error().message();
  auto fresh = open_engine(db);
  EXPECT_TRUE(fresh.has_value()) << fresh.error().message();
}

// A hold released while the open waits is taken, whether another engine of this process held
// the folder or a lock outside the engines (as another process's) held the lock file: the
// open waits until the timeout.
TEST(EngineOpen, TheLockIsRetriedUntilTheTimeout) {
  TempDir dir;
  const fs::path db = dir / "db";
  Config patient = test_config();
  patient.file_lock_timeout_ms = 60'000;
  {
    auto writer = open_engine(db);
    ASSERT_TRUE(writer.has_value());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writer->reset();
    });
    auto second = open_engine(db, patient);
    release.join();
    EXPECT_TRUE(second.has_value()) << second.error().message();
  }
  auto fd = open_fd(db / ".quelm.lock", O_RDWR, 0, *FileOps::system());
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(*try_lock_fd(fd->get(), LockKind::Exclusive, "lock", *FileOps::system()));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *fd = ScopedFd();
  });
  auto third = open_engine(db, patient);
  release.join();
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

// Which scan of the backend fails as a damaged table block would, and how often the open began
// the backend's writes.
struct DamageControl {
  BackendPartition partition = BackendPartition::Default;
  std::string prefix;
  int begun = 0;
};
DamageControl& damage_control() {
  static DamageControl control;
  return control;
}

class DamagedScans final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (p == damage_control().partition && prefix == damage_control().prefix) {
      return fail(Error::wal_error("keyspaces/5/tables/0 is damaged: ChecksumMismatch"));
    }
    return ForwardingBackend::scan_prefix_iter(p, prefix);
  }
  Status begin_writing() override {
    ++damage_control().begun;
    return ForwardingBackend::begin_writing();
  }
};

Result<std::shared_ptr<StorageBackend>> damaged_scans_factory(const fs::path& dir, const Config& config,
                                                              const std::shared_ptr<FileOps>& ops) {
  std::shared_ptr<StorageBackend> inner = QUELM_TRY(persistent_factory(dir, config, ops));
  return std::shared_ptr<StorageBackend>(std::make_shared<DamagedScans>(std::move(inner)));
}

// What the open reads after its first write is read before it too, so that damage found there
// refuses the open before the backend begins writing: the edge labels at every open, and the
// partitions the check of the derived indexes reads (after the open) when that check runs, as
// after a crash (no clean-close mark).
TEST(EngineOpen, DamageInWhatTheOpenReadsLateIsFoundBeforeItsFirstWrite) {
  struct Case {
    const char* what;
    BackendPartition partition;
    std::string prefix;
    bool closed_cleanly;
  };
  const Case cases[] = {
      {"the edge labels, after a crash", BackendPartition::InternalMetadata, "edge_label/", false},
      {"the edge labels, after a clean close", BackendPartition::InternalMetadata, "edge_label/", true},
      {"the text index, after a crash", BackendPartition::TextIndex, "", false},
      {"the sparse index, after a crash", BackendPartition::SparseIndex, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EngineOpenOptions o = persistent_options();
    {
      auto first = open_engine(dir / "db", test_config(), o);
      ASSERT_TRUE(first.has_value()) << first.error().message();
      ASSERT_TRUE((*first)->insert(vector_node(1)).has_value());
      if (c.closed_cleanly) {
        ASSERT_TRUE((*first)->flush_for_close().has_value());
      }
    }
    damage_control() = DamageControl{c.partition, c.prefix, 0};
    EngineOpenOptions again;
    again.registry.register_factory(BackendKind::Ostrel, &damaged_scans_factory);
    auto engine = open_engine(dir / "db", test_config(), std::move(again));
    const int begun = damage_control().begun;
    damage_control() = DamageControl{};
    ASSERT_FALSE(engine.has_value());
    EXPECT_NE(engine.error().message().find("keyspaces/5/tables/0 is damaged"), std::string::npos)
        << engine.error().message();
    EXPECT_EQ(begun, 0) << "the backend began writing before the refusal";
  }
}

// One deadline bounds every lock wait of an open. A lock outside the engines (as another
// process's) holds the lock file for the whole test. A first open claims the folder in this
// process and waits for the lock file with a long timeout; a second one, started once the first
// tries the lock file, waits for the claim. Halfway through the second's timeout the first gives
// up (its lock calls fail: a hook, not a clock, decides when), so the second certainly gets the
// claim with half its time left and reaches the lock file's wait. There it must stop at its own
// deadline (the timeout from its start): at most a try or two after it, never a second whole
// timeout of tries (the lock file is tried every 10 ms).
TEST(EngineOpen, OneDeadlineBoundsEveryLockWaitOfAnOpen) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  auto held = open_fd(db / ".quelm.lock", O_RDWR, 0, *FileOps::system());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(*try_lock_fd(held->get(), LockKind::Exclusive, "lock", *FileOps::system()));
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = std::chrono::milliseconds(2000);
  Config patient = test_config();
  patient.file_lock_timeout_ms = 60'000;
  auto first_ops = std::make_shared<FailingFileOps>();
  std::mutex mu;
  std::condition_variable tried;
  bool first_tried = false;
  first_ops->before_calls(FileOp::Flock, ".quelm.lock", [&] {
    const std::lock_guard hold(mu);
    first_tried = true;
    tried.notify_all();
  });
  EngineOpenOptions first_options = memory_options();
  first_options.file_ops = first_ops;
  std::optional<Result<std::shared_ptr<StorageEngine>>> first;
  std::thread first_open([&] { first.emplace(open_engine(db, patient, std::move(first_options))); });
  {
    std::unique_lock hold(mu);
    tried.wait(hold, [&] { return first_tried; });
  }
  // The second open's tries of the lock file, by when they were made.
  auto second_ops = std::make_shared<FailingFileOps>();
  std::vector<Clock::time_point> second_tries;
  second_ops->before_calls(FileOp::Flock, ".quelm.lock", [&] {
    const std::lock_guard hold(mu);
    second_tries.push_back(Clock::now());
  });
  EngineOpenOptions second_options = memory_options();
  second_options.file_ops = second_ops;
  Config config = test_config();
  config.file_lock_timeout_ms = uint64_t(kTimeout.count());
  const Clock::time_point start = Clock::now();
  std::thread give_up([&] {
    std::this_thread::sleep_until(start + kTimeout / 2);
    first_ops->fail_at(".quelm.lock", FileOp::Flock, ENOLCK, 0, FailingFileOps::kAlways);
  });
  auto second = open_engine(db, config, std::move(second_options));
  const auto waited = Clock::now() - start;
  give_up.join();
  first_open.join();
  ASSERT_FALSE(first->has_value());
  ASSERT_NE(first->error().get_if<err::Io>(), nullptr) << first->error().message();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<err::DatabaseBusy>()) << second.error().message();
  const std::lock_guard hold(mu);
  ASSERT_FALSE(second_tries.empty()) << "the second open never reached the lock file's wait";
  // The second open took its deadline a moment after `start`: a try may fall between the two.
  const auto past_deadline = std::count_if(second_tries.begin(), second_tries.end(),
                                           [&](Clock::time_point at) { return at > start + kTimeout; });
  EXPECT_LE(past_deadline, 2) << "tries of the lock file past the open's deadline";
  EXPECT_LT(waited, kTimeout + std::chrono::milliseconds(1000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

TEST(EngineOpen, ALockFailureOtherThanContentionIsAnIoError) {
  TempDir dir;
  auto no_locks = std::make_shared<FailingFileOps>();
  no_locks->fail(FileOp::Flock, ENOLCK, 0, FailingFileOps::kAlways);
  EngineOpenOptions o = memory_options();
  o.file_ops = no_locks;
  Config patient = test_config();
  patient.file_lock_timeout_ms = 60'000;  // not waited for: the failure is not contention
  auto engine = open_engine(dir / "db", patient, std::move(o));
  ASSERT_FALSE(engine.has_value());
  const auto* io = engine.error().get_if<err::Io>();
  ASSERT_NE(io, nullptr) << engine.error().message();
  EXPECT_EQ(io->error.code, ENOLCK);
}

// The schema file and the index file go through the file layer the open was given: a failure
// injected there reaches the open and the flush.
TEST(EngineOpen, TheSchemaAndIndexFilesUseTheOpensFileLayer) {
  TempDir dir;
  {
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_at(".quelm.schema", FileOp::Open, EIO, 0, FailingFileOps::kAlways);
    EngineOpenOptions o = memory_options();
    o.file_ops = ops;
    auto engine = open_engine(dir / "schema", test_config(), std::move(o));
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().is<err::Schema>()) << engine.error().message();
  }
  auto ops = std::make_shared<FailingFileOps>();
  EngineOpenOptions o = persistent_options();
  o.file_ops = ops;
  auto engine = open_engine(dir / "index", test_config(), std::move(o));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  UnifiedNode n(u128{1});
  n.vector = VectorRepresentations::full({1.0f, 0.0f, 0.5f});
  ASSERT_TRUE((*engine)->insert(n));
  ops->fail_where([](std::string_view path) { return path.find("vector_index") != std::string_view::npos; },
                  FileOp::Open, EIO, 0, FailingFileOps::kAlways);
  EXPECT_FALSE((*engine)->flush().has_value());
  ops->heal();
  EXPECT_TRUE((*engine)->flush().has_value());
}

// A failed open closes what it opened: the lock is free for the next open.
TEST(EngineOpen, AFailedOpenReleasesTheLock) {
  TempDir dir;
  const fs::path db = dir / "db";
  ASSERT_TRUE(open_engine(db).has_value());
  write_file(db / ".quelm.schema", std::vector<uint8_t>(72, 'x'));
  auto bad = open_engine(db);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<err::Schema>()) << bad.error().message();
  auto fd = open_fd(db / ".quelm.lock", O_RDWR, 0666, *FileOps::system());
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(try_lock_fd(fd->get(), LockKind::Exclusive, {}, *FileOps::system()), true);
}

// No index file, a damaged one, or one without nodes: the index is rebuilt from segment 0, and
// saved before the open returns when the rebuild read records (a crash after the open must find
// it: every rebuild takes each node's newest live record, which a lost delete's dead mark hides),
// so that the next open loads it. A new database's rebuild reads none and saves nothing.
TEST(EngineOpen, AnIndexWithoutNodesIsRebuiltFromTheStore) {
  TempDir dir;
  const fs::path db = dir / "db";
  const fs::path index_file = db / "data" / "vector_index.bin";
  EngineOpenOptions o = persistent_options();
  {
    ScopedLogCapture capture;
    auto empty = open_engine(db, test_config(), o);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(capture.find("Index reconstructed from File").empty());
    EXPECT_TRUE(capture.find("open: the rebuilt index saved").empty());
    EXPECT_FALSE(fs::exists(index_file));
  }
  append_to_log(db, {insert_of(vector_node(1)), insert_of(vector_node(2)), insert_of(vector_node(3))});
  {
    // Replays into the store and the backend; segment 0 synced, as the flush that makes the
    // store's writes durable syncs it (the log is removed below).
    auto replayed = open_engine(db, test_config(), o);
    ASSERT_TRUE(replayed.has_value());
    ASSERT_TRUE(testing::EngineInternals::segments(**replayed).write(0)->flush());
  }

  for (const char* state : {"missing", "damaged"}) {
    if (std::string(state) == "missing") fs::remove(index_file);
    if (std::string(state) == "damaged") write_file(index_file, std::vector<uint8_t>(100, 0xAB));
    // An empty log: only the rebuild can bring the nodes back.
    for (int i = 0; i < 4; ++i) fs::remove(db / "data" / fmt::format("quelm.shard{}.wal", i));
    fs::remove(db / "data" / "quelm.wal.shards");
    {
      ScopedLogCapture capture;
      auto engine = open_engine(db, test_config(), o);
      ASSERT_TRUE(engine.has_value()) << state << ": " << engine.error().message();
      for (u128 id : {1, 2, 3}) EXPECT_TRUE((*engine)->index()->contains_node(id)) << state;
      const auto events = capture.find("Index reconstructed from File");
      ASSERT_EQ(events.size(), 1u) << state;
      EXPECT_EQ(*events[0].field("indexed_vectors"), "3") << state;
      EXPECT_EQ(capture.find("open: the rebuilt index saved").size(), 1u) << state;
      EXPECT_TRUE(fs::exists(index_file)) << state;
    }
    ScopedLogCapture capture;
    auto again = open_engine(db, test_config(), o);
    ASSERT_TRUE(again.has_value()) << state << ": " << again.error().message();
    for (u128 id : {1, 2, 3}) EXPECT_TRUE((*again)->index()->contains_node(id)) << state;
    EXPECT_TRUE(capture.find("Index reconstructed from File").empty()) << state << ": the saved index was not loaded";
  }
}

TEST(EngineOpen, TheConfiguredFlatThresholdReachesOnlyADirectoryIndex) {
  TempDir dir;
  Config c = test_config();
  c.flat_threshold = 1234;
  auto on_disk = open_engine(dir / "db", c);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ((*on_disk)->index()->flat_threshold(), 1234u);
  c.backend = BackendKind::InMemory;
  auto in_memory = open_engine(dir / "mem", c);
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ((*in_memory)->index()->flat_threshold(), 10000u);
}

// The budget decides whether the index file is mapped: under 16 GiB it is.
TEST(EngineOpen, SmallBudgetsMapTheIndex) {
  TempDir dir;
  struct Case {
    uint64_t limit;
    const char* event;
  };
  const Case cases[] = {
      {(uint64_t{16} << 30) - 1, "HNSW Resource Governance: MMap backend activated (fresh)"},
      {uint64_t{16} << 30, "HNSW Performance Mode: InMemory backend"},
  };
  EngineOpenOptions o = memory_options();
  o.probes.hardware = [] {
    HardwareCapabilities caps;
    caps.profile = HardwareProfile::Performance;
    return caps;
  };
  for (const Case& c : cases) {
    Config cfg = test_config();
    cfg.memory_limit = c.limit;
    ScopedLogCapture capture;
    auto engine = open_engine(dir / "db", cfg, o);
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(capture.find(c.event).size(), 1u) << c.limit;
    EXPECT_EQ((*engine)->index()->is_mmap(), c.limit < (uint64_t{16} << 30)) << c.limit;
  }
}

// Metadata values in the default partition as a persistent backend would hold them.
void put_metadata(StorageBackend& backend, u128 id, FieldMap fields) {
  const Bytes v = serialize_node_metadata(fields, {}, 1);
  ASSERT_TRUE(backend.put(BackendPartition::Default, id_key(id), std::string(v.begin(), v.end())).has_value());
}

// A record without a vector for each node, in segment 0 of the database at `db` (made by an
// open first): every stored node's write appended one, and an open refuses a store holding
// nodes of which no segment holds a record.
void write_records(const fs::path& db, std::initializer_list<std::pair<u128, u128>> ranges) {
  auto seg0 = File::open_with_mode(db / "data" / "vstore_L0.quelm", 0, false, *FileOps::system());
  ASSERT_TRUE(seg0.has_value()) << seg0.error().message();
  for (const auto& [first, last] : ranges) {
    for (u128 id = first; id <= last; ++id) ASSERT_TRUE(write_node_to_vstore(**seg0, UnifiedNode(id)).has_value());
  }
  // Synced, as the flush that made the store's writes durable leaves them: a record past the
  // synced cursor of a node the store holds shows a wrong cursor.
  ASSERT_TRUE((*seg0)->flush());
}

// The counts keep a field's first 100 keys, then one cap drops the smallest field when more
// than 10,000 keys remain; the edge index starts empty whatever the nodes carry.
TEST(EngineOpen, TheCountsAreRebuiltFromTheDefaultPartitionWithTheirBounds) {
  TempDir dir;
  EngineOpenOptions o = persistent_options();
  ASSERT_TRUE(open_engine(dir / "db", test_config(), o).has_value());
  StorageBackend& backend = *persistent_factory({}, {}, FileOps::system()).value();
  for (int i = 0; i < 150; ++i) {
    FieldMap fields;
    for (int f = 0; f < 101; ++f) fields.emplace(fmt::format("f{:03}", f), FieldValue::integer(i));
    fields.emplace("tiny", FieldValue::integer(i % 5));
    put_metadata(backend, u128(i + 1), std::move(fields));
  }
  ASSERT_TRUE(backend.put(BackendPartition::Default, id_key(999), "not metadata").has_value());
  write_records(dir / "db", {{1, 150}});
  auto engine = open_engine(dir / "db", test_config(), o);
  ASSERT_TRUE(engine.has_value());
  const CacheLayer& cache = testing::EngineInternals::cache(**engine);
  std::shared_lock lock(cache.cardinality.mu);
  const CardinalityCounts& counts = cache.cardinality.value;
  EXPECT_EQ(counts.fields().size(), 101u);
  EXPECT_FALSE(counts.fields().contains("tiny"));
  EXPECT_EQ(counts.fields().at("f000").size(), 100u);
  EXPECT_EQ(counts.count("f050", "99"), 1u);
  EXPECT_EQ(counts.count("f050", "100"), 0u);  // met after the field was full
  EXPECT_EQ(testing::EngineInternals::edge_index(*(*engine)).size(), 0u);
}

// Each stored node once under each field; keys that are not ids and values that are not
// metadata are passed over; a second rebuild starts from an empty index.
TEST(EngineOpen, TheScalarIndexListsEachStoredNodeOnce) {
  TempDir dir;
  EngineOpenOptions o = persistent_options();
  ASSERT_TRUE(open_engine(dir / "db", test_config(), o).has_value());
  StorageBackend& backend = *persistent_factory({}, {}, FileOps::system()).value();
  put_metadata(backend, 1, {{"color", FieldValue::string("red")}, {"size", FieldValue::integer(3)}});
  put_metadata(backend, 2, {{"color", FieldValue::string("red")}});
  ASSERT_TRUE(backend.put(BackendPartition::Default, std::string(15, 'k'), "x").has_value());
  ASSERT_TRUE(backend.put(BackendPartition::Default, id_key(3), "\xff\xff").has_value());
  write_records(dir / "db", {{1, 2}});
  auto engine = open_engine(dir / "db", test_config(), o);
  ASSERT_TRUE(engine.has_value());
  const ScalarIndex& scalars = testing::EngineInternals::scalar_index(**engine);
  EXPECT_EQ(scalars.ids("color", FieldValue::string("red")), (std::vector<u128>{1, 2}));
  EXPECT_EQ(scalars.ids("size", FieldValue::integer(3)), (std::vector<u128>{1}));
  ASSERT_TRUE((*engine)->rebuild_scalar_index().has_value());
  EXPECT_EQ(scalars.ids("color", FieldValue::string("red")), (std::vector<u128>{1, 2}));
  EXPECT_EQ(scalars.value_count("color"), 1u);
}

// A backend standing in for a store whose scans hold a snapshot: a scan of the default partition
// copies its pairs out when it is made. One read on another thread than the one that made it
// (the open's fill of the field indexes) waits at pair `hold_at` while the test holds it, and
// the test may fail it at a given pair. One test at a time sets the control.
struct FillControl {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  size_t hold_at = 0;
  bool reached = false;  // the fill waits at pair hold_at
  std::optional<size_t> fail_at;
};
FillControl& fill_control() {
  static FillControl control;
  return control;
}

class HeldScan final : public KeyValueIterator {
 public:
  explicit HeldScan(std::vector<KeyValue> items) : items_(std::move(items)) {}
  std::optional<Result<KeyValue>> next() override {
    FillControl& c = fill_control();
    std::unique_lock lock(c.mu);
    if (pos_ == c.hold_at && std::this_thread::get_id() != made_on_) {
      c.reached = true;
      c.cv.notify_all();
      c.cv.wait(lock, [&] { return !c.held; });
    }
    // The fill's own scan: the open's check of the records before its first write reads the
    // partition on the opening thread.
    if (c.fail_at && pos_ == *c.fail_at && std::this_thread::get_id() != made_on_) {
      return Result<KeyValue>(fail(Error::io_other("injected: field scan")));
    }
    if (pos_ == items_.size()) return std::nullopt;
    return Result<KeyValue>(items_[pos_++]);
  }

 private:
  std::vector<KeyValue> items_;
  size_t pos_ = 0;
  std::thread::id made_on_ = std::this_thread::get_id();
};

class SnapshotScans final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (p != BackendPartition::Default || !prefix.empty()) {
      return ForwardingBackend::scan_prefix_iter(p, prefix);
    }
    std::unique_ptr<KeyValueIterator> inner = QUELM_TRY(ForwardingBackend::scan_prefix_iter(p, prefix));
    std::vector<KeyValue> items;
    while (std::optional<Result<KeyValue>> item = inner->next()) items.push_back(QUELM_TRY(std::move(*item)));
    return std::unique_ptr<KeyValueIterator>(std::make_unique<HeldScan>(std::move(items)));
  }
  bool scans_hold_a_snapshot() const override { return true; }
};

Result<std::shared_ptr<StorageBackend>> snapshot_factory(const fs::path& dir, const Config& config,
                                                         const std::shared_ptr<FileOps>& ops) {
  std::shared_ptr<StorageBackend> inner = QUELM_TRY(persistent_factory(dir, config, ops));
  return std::shared_ptr<StorageBackend>(std::make_shared<SnapshotScans>(std::move(inner)));
}

struct FillControlReset {
  ~FillControlReset() {
    release_fill();
    std::lock_guard lock(fill_control().mu);
    fill_control().fail_at.reset();
    fill_control().hold_at = 0;
  }
  static void release_fill() {
    FillControl& c = fill_control();
    std::lock_guard lock(c.mu);
    c.held = false;
    c.cv.notify_all();
  }
};

// Nodes 1..8 (field "n" = id) written and closed; the next open's fill of the field indexes is
// held at pair `hold_at` (the pairs before it taken in: their keys sort by the id's first byte),
// or fails at `fail_at`.
std::shared_ptr<StorageEngine> open_with_held_fill(const fs::path& db, std::optional<size_t> fail_at,
                                                   size_t hold_at = 0) {
  EngineOpenOptions o = persistent_options();
  o.registry.register_factory(BackendKind::Ostrel, &snapshot_factory);
  {
    auto first = open_engine(db, test_config(), o);
    EXPECT_TRUE(first.has_value()) << first.error().message();
    for (u128 id = 1; id <= 8; ++id) EXPECT_TRUE((*first)->insert(vector_node(id)).has_value());
    EXPECT_TRUE((*first)->flush_for_close().has_value());
  }
  FillControl& c = fill_control();
  {
    std::lock_guard lock(c.mu);
    c.held = true;
    c.hold_at = hold_at;
    c.reached = false;
    c.fail_at = fail_at;
  }
  EngineOpenOptions again;
  again.registry.register_factory(BackendKind::Ostrel, &snapshot_factory);
  auto engine = open_engine(db, test_config(), std::move(again));
  EXPECT_TRUE(engine.has_value()) << engine.error().message();
  std::unique_lock lock(c.mu);
  EXPECT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(30), [&] { return c.reached; }));
  return engine ? *engine : nullptr;
}

// The open hands the engine out before its fill of the field indexes ends, and nothing that
// can answer without the whole lists waits for it: a point read, a write, the counts. A write
// beside the fill changes each node once in the lists: one the fill has taken in loses its old
// value there, one it has yet to reach is the writers' from then on, and the fill passes its
// old value over. Writes land before the fill's first pair, in its middle and after its last
// one; the lists and counts after it are what a fill of the written store gives.
TEST(EngineOpen, WritesBesideTheOpensFillOfTheFieldIndexesDoNotWaitAndEndListedOnce) {
  for (const size_t hold_at : {size_t{0}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(hold_at);
    TempDir dir;
    FillControlReset reset;
    std::shared_ptr<StorageEngine> e = open_with_held_fill(dir / "db", std::nullopt, hold_at);
    ASSERT_TRUE(e);
    auto read = e->get(5);
    ASSERT_TRUE(read.has_value() && read->has_value());
    std::optional<std::vector<u128>> listed;
    std::thread reader([&] {
      auto ids = e->ids_with_field_value("n", FieldValue::integer(1));
      if (ids) listed = *ids;
    });
    // Before the held pair: 2 and 3; after it: 5, 6 and 7; 9 is new.
    std::map<u128, std::optional<int64_t>> expected;
    for (u128 id = 1; id <= 8; ++id) expected[id] = int64_t(id);
    const auto put = [&](u128 id, int64_t n) {
      UnifiedNode changed = vector_node(id);
      changed.set_field("n", FieldValue::integer(n));
      ASSERT_TRUE(e->insert(changed).has_value());
      expected[id] = n;
    };
    put(2, 200);
    ASSERT_TRUE(e->del(3, "test").has_value());
    expected[3] = std::nullopt;
    put(6, 600);
    ASSERT_TRUE(e->del(7, "test").has_value());
    expected[7] = std::nullopt;
    put(5, 50);
    put(5, 500);
    put(9, 9);
    put(2, 201);
    FillControlReset::release_fill();
    reader.join();
    EXPECT_EQ(listed, (std::vector<u128>{1}));
    const ScalarIndex& scalars = testing::EngineInternals::scalar_index(*e);
    std::shared_lock lock(testing::EngineInternals::cache(*e).cardinality.mu);
    const CardinalityCounts& counts = testing::EngineInternals::cache(*e).cardinality.value;
    for (const int64_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 50, 200, 201, 500, 600}) {
      std::vector<u128> holders;
      for (const auto& [id, value] : expected) {
        if (value == n) holders.push_back(id);
      }
      SCOPED_TRACE(n);
      EXPECT_EQ(scalars.ids("n", FieldValue::integer(n)).value_or(std::vector<u128>{}), holders);
      EXPECT_EQ(counts.count("n", std::to_string(n)), holders.size());
    }
  }
}

// A fill that fails after the open leaves indexes it cannot vouch for: the index reads and
// every write then fail with its error rather than answer from them.
TEST(EngineOpen, AFailedFillOfTheFieldIndexesFailsTheirReadsAndEveryWrite) {
  TempDir dir;
  FillControlReset reset;
  std::shared_ptr<StorageEngine> e = open_with_held_fill(dir / "db", 3);
  ASSERT_TRUE(e);
  FillControlReset::release_fill();
  const auto ids = e->ids_with_field_value("n", FieldValue::integer(1));
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().message().find("injected: field scan"), std::string::npos);
  const Status written = e->insert(vector_node(9));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("injected: field scan"), std::string::npos);
  EXPECT_FALSE(e->flush_for_close().has_value());
  auto read = e->get(2);
  ASSERT_TRUE(read.has_value() && read->has_value());
}

// A segment cut so short (or removed) that its open takes it for an unfinished creation comes
// back empty, and only the index still knows where its records were: a writable open refuses
// the database, every time, instead of losing the vectors without a word and appending over
// them. The index file is left as it was.
TEST(EngineOpen, ASegmentThatLostTheRecordsTheIndexPlacesIsRefused) {
  struct Case {
    const char* name;
    std::optional<uintmax_t> cut_to;  // none: the file is removed
  };
  const Case cases[] = {{"cut to 0 bytes", 0}, {"cut inside the magic", 3}, {"cut before the cursor", 16},
                        {"removed", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "db";
    const fs::path segment = db / "data" / "vstore_L0.quelm";
    const fs::path index_file = db / "data" / "vector_index.bin";
    EngineOpenOptions o = persistent_options();
    {
      auto engine = open_engine(db, test_config(), o);
      ASSERT_TRUE(engine.has_value());
      for (u128 id : {1, 2, 3}) ASSERT_TRUE((*engine)->insert(vector_node(id)).has_value());
      ASSERT_TRUE((*engine)->flush().has_value());
    }
    const std::vector<uint8_t> index_bytes = read_file(index_file);
    if (c.cut_to) {
      fs::resize_file(segment, *c.cut_to);
    } else {
      fs::remove(segment);
    }
    const std::string prefix =
        "WAL error: vector-store segment " + segment.string() + " is damaged: the index places node ";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto engine = open_engine(db, test_config(), o);
      ASSERT_FALSE(engine.has_value()) << attempt;
      EXPECT_EQ(engine.error().code(), ErrorCode::Wal);
      EXPECT_EQ(engine.error().message().substr(0, prefix.size()), prefix) << engine.error().message();
      EXPECT_NE(engine.error().message().find("outside its records [64, 64)"), std::string::npos)
          << engine.error().message();
    }
    EXPECT_EQ(read_file(index_file), index_bytes);
  }
}

// The faults of the phases an open runs side by side, and what they saw. The later phase of
// each pair runs on the opening thread (`opener`), the earlier one on a worker; `hold_earlier`
// keeps the earlier phase's reads of the stored nodes waiting off the opening thread until the
// later phase has failed, so that the later failure comes first in time.
struct PhaseFaults {
  std::thread::id opener;
  std::optional<std::string> recovery;  // the store's recovery fails with this, after a pause
  bool rebuild_reads = false;           // the rebuild's reads of the stored nodes fail
  bool derived_read = false;            // the text index's files read as damaged
  bool hold_earlier = false;
  bool derived_failed = false;
  int begun = 0;
  std::mutex mu;
  std::condition_variable cv;
};
PhaseFaults& phase_faults() {
  static PhaseFaults faults;
  return faults;
}
void reset_phase_faults() {
  PhaseFaults& f = phase_faults();
  std::lock_guard lock(f.mu);
  f.recovery.reset();
  f.rebuild_reads = f.derived_read = f.hold_earlier = f.derived_failed = false;
  f.begun = 0;
  f.opener = std::this_thread::get_id();
}

class FaultyPhases final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (p == BackendPartition::Default && prefix.empty()) hold();
    return ForwardingBackend::scan_prefix_iter(p, prefix);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    if (p == BackendPartition::Default && phase_faults().rebuild_reads) {
      hold();
      return fail(Error::wal_error("keyspaces/0/tables/3 is damaged: ChecksumMismatch"));
    }
    return ForwardingBackend::get_many(p, keys);
  }
  Status check_partition_files(BackendPartition p) const override {
    PhaseFaults& f = phase_faults();
    if (p == BackendPartition::TextIndex && f.derived_read) {
      {
        std::lock_guard lock(f.mu);
        f.derived_failed = true;
      }
      f.cv.notify_all();
      return fail(Error::wal_error("keyspaces/6/tables/1 is damaged: ChecksumMismatch"));
    }
    return ForwardingBackend::check_partition_files(p);
  }
  Status begin_writing() override {
    ++phase_faults().begun;
    return ForwardingBackend::begin_writing();
  }

 private:
  static void hold() {
    PhaseFaults& f = phase_faults();
    std::unique_lock lock(f.mu);
    if (!f.hold_earlier || std::this_thread::get_id() == f.opener) return;
    f.cv.wait_for(lock, std::chrono::seconds(5), [&] { return f.derived_failed; });
  }
};

Result<std::shared_ptr<StorageBackend>> faulty_phases_factory(const fs::path& dir, const Config& config,
                                                              const std::shared_ptr<FileOps>& ops) {
  PhaseFaults& f = phase_faults();
  if (f.recovery) {
    // Long enough for what runs beside the recovery to have failed first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fail(Error::wal_error(*f.recovery));
  }
  std::shared_ptr<StorageBackend> inner = QUELM_TRY(persistent_factory(dir, config, ops));
  return std::shared_ptr<StorageBackend>(std::make_shared<FaultyPhases>(std::move(inner)));
}

// Every file under `dir` by name, with its size and first bytes (segments are 64 MiB, mostly a
// hole, and the damage here lies in their first pages).
std::map<std::string, std::pair<uintmax_t, std::vector<uint8_t>>> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, std::vector<uint8_t>>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    out[entry.path().string()] = {entry.file_size(), head_of(entry.path(), 1 << 20)};
  }
  return out;
}

// An open runs some phases side by side (engine_open.cc): the keyspace store's recovery beside
// the segments' check and, without an index file, the log's inspection; the rebuild of an empty
// index and the check of the stored records against the index beside the read of the derived
// partitions. With both phases of a pair failing, and the later one failing first in time, the
// open is refused with the error of an open that runs them one after another (a worker pool of
// one thread), the earlier phase's; it changes no file and begins no write of the store. Each
// case then heals the earlier fault, to show that the later one refuses the open on its own.
TEST(EngineOpen, TwoChecksSideBySideBothFailingRefuseAsTakenOneByOne) {
  struct Case {
    const char* name;
    bool index_file;                                           // flushed before the crash
    std::function<void(const fs::path& db, uint64_t record_offset)> damage_earlier;
    std::function<void(const fs::path& db)> damage_later;
    std::function<void(const fs::path& db, const std::vector<uint8_t>& seg0)> heal_earlier;
    std::string earlier;  // in the earlier phase's error
    std::string later;    // in the later phase's error
  };
  const auto fail_recovery = [](const fs::path&, uint64_t) {
    phase_faults().recovery = "the keyspace store's journal 000007.journal is damaged";
  };
  const auto heal_recovery = [](const fs::path&, const std::vector<uint8_t>&) { phase_faults().recovery.reset(); };
  const auto fail_derived = [](const fs::path&) { phase_faults().derived_read = true; };
  const Case cases[] = {
      {"the store's recovery beside the segments' check", true, fail_recovery,
       [](const fs::path& db) {
         std::vector<uint8_t> seg0 = read_file(db / "data" / "vstore_L0.quelm");
         seg0[0] ^= 0x09;  // the magic
         write_file(db / "data" / "vstore_L0.quelm", seg0);
       },
       heal_recovery, "000007.journal is damaged", "the file header is damaged"},
      {"the store's recovery beside the log's inspection", false, fail_recovery,
       [](const fs::path& db) {
         write_file(db / "data" / "quelm.wal.shards", std::vector<uint8_t>{'f', 'o', 'u', 'r'});
       },
       heal_recovery, "000007.journal is damaged", "quelm.wal.shards"},
      {"the rebuild beside the derived partitions' read", false,
       [](const fs::path&, uint64_t) { phase_faults().rebuild_reads = true; }, fail_derived,
       [](const fs::path&, const std::vector<uint8_t>&) { phase_faults().rebuild_reads = false; },
       "keyspaces/0/tables/3 is damaged", "keyspaces/6/tables/1 is damaged"},
      {"the stored records' check beside the derived partitions' read", true,
       [](const fs::path& db, uint64_t at) {
         std::vector<uint8_t> seg0 = read_file(db / "data" / "vstore_L0.quelm");
         seg0[size_t(at) + DiskNodeHeader::kSize + 3] ^= 0x40;  // in node 1's vector
         write_file(db / "data" / "vstore_L0.quelm", seg0);
       },
       fail_derived,
       [](const fs::path& db, const std::vector<uint8_t>& seg0) { write_file(db / "data" / "vstore_L0.quelm", seg0); },
       "vstore_L0.quelm is damaged", "keyspaces/6/tables/1 is damaged"},
      {"the unplaced nodes' check beside the derived partitions' read", false,
       [](const fs::path&, uint64_t) { put_metadata(*persistent_backend(), 99, {{"n", FieldValue::integer(99)}}); },
       fail_derived,
       [](const fs::path&, const std::vector<uint8_t>&) {
         ASSERT_TRUE(persistent_backend()->del(BackendPartition::Default, id_key(99)).has_value());
       },
       "no segment holds a record of it", "keyspaces/6/tables/1 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_phase_faults();
    TempDir dir;
    const fs::path db = dir / "db";
    uint64_t record_offset = 0;
    {
      auto engine = open_engine(db, test_config(), persistent_options());
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      for (u128 id : {1, 2, 3}) ASSERT_TRUE((*engine)->insert(vector_node(id)).has_value());
      if (c.index_file) {
        ASSERT_TRUE((*engine)->flush().has_value());
      }
      record_offset = record_offset_of(*(*engine)->index()->storage_offset_of(1));
      for (u128 id : {4, 5, 6}) ASSERT_TRUE((*engine)->insert(vector_node(id)).has_value());
    }  // dropped without a close: a crash's folder
    ASSERT_EQ(fs::exists(db / "data" / "vector_index.bin"), c.index_file);
    const std::vector<uint8_t> seg0 = read_file(db / "data" / "vstore_L0.quelm");
    c.damage_earlier(db, record_offset);
    c.damage_later(db);
    EngineOpenOptions faulty;
    faulty.registry.register_factory(BackendKind::Ostrel, &faulty_phases_factory);
    const auto before = folder_bytes(db);
    // One by one: a pool of one thread runs no phase beside another.
    std::optional<Result<std::shared_ptr<StorageEngine>>> alone;
    tbb::task_arena(1).execute([&] { alone = open_engine(db, test_config(), faulty); });
    ASSERT_FALSE(alone->has_value());
    EXPECT_NE(alone->error().message().find(c.earlier), std::string::npos) << alone->error().message();
    phase_faults().hold_earlier = true;
    auto together = open_engine(db, test_config(), faulty);
    phase_faults().hold_earlier = false;
    ASSERT_FALSE(together.has_value());
    EXPECT_EQ(together.error().message(), alone->error().message());
    EXPECT_EQ(together.error().code(), alone->error().code());
    EXPECT_EQ(folder_bytes(db), before) << "a refused open changed a file";
    EXPECT_EQ(phase_faults().begun, 0) << "the store began writing before the refusal";
    c.heal_earlier(db, seg0);
    const auto healed = folder_bytes(db);
    auto later = open_engine(db, test_config(), faulty);
    ASSERT_FALSE(later.has_value());
    EXPECT_NE(later.error().message().find(c.later), std::string::npos) << later.error().message();
    EXPECT_EQ(folder_bytes(db), healed);
  }
  reset_phase_faults();
}

// A new database's log shards and segments each sync their header once, and one folder sync
// makes all their names durable. A crash during a creation may leave a file that holds no
// record empty, all zero or with a torn header: such a database opens, keeps the record that
// was acknowledged, and takes and keeps new ones.
TEST(EngineOpen, NewFilesWithoutRecordsThatACrashLeftTornOpenAsNewFiles) {
  struct Case {
    const char* what;
    size_t from, to;  // the header bytes kept; the others are zero
    bool shorten;     // a shard ends after `to` (a segment keeps its length); both empty when to is 0
  };
  const Case cases[] = {
      {"emptied", 0, 0, true},       {"magic cut", 0, 2, true}, {"cut before the checksum", 0, 16, true},
      {"all zero", 0, 0, false},     {"time only", 8, 16, false},
  };
  const auto reopen_options = [] {
    EngineOpenOptions o;  // the same persistent backend as before
    o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path db = dir / "db";
    {
      auto ops = std::make_shared<FailingFileOps>();
      EngineOpenOptions o = persistent_options();
      o.file_ops = ops;
      auto engine = open_engine(db, test_config(), std::move(o));
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      const std::string data = (db / "data").string();
      size_t file_syncs = 0;
      size_t folder_syncs = 0;
      for (const FailingFileOps::Call& call : ops->calls()) {
        const bool in_data = call.path.starts_with(data + "/");
        file_syncs += in_data && (call.op == FileOp::Fsync || call.op == FileOp::Fdatasync) &&
                      call.path.find(".shards") == std::string::npos;
        folder_syncs += call.op == FileOp::DirSync && call.path == data;
      }
      size_t new_files = 0;
      for (const std::string& name : testing::list_dir(db / "data")) {
        new_files += name.ends_with(".wal") || name.starts_with("vstore_");
      }
      EXPECT_EQ(file_syncs, new_files) << "each shard's and segment's header, once";
      EXPECT_EQ(folder_syncs, 2u) << "the new files' names, then the shard count file's";
      // The names of the schema file and the data folder are made durable by one sync of the
      // database's folder, after both and before the data folder's first file.
      const std::vector<FailingFileOps::Call> calls = ops->calls();
      const auto first = [&](const std::function<bool(const FailingFileOps::Call&)>& test) {
        return size_t(std::find_if(calls.begin(), calls.end(), test) - calls.begin());
      };
      const size_t data_made = first([&](const auto& call) {
        return (call.op == FileOp::Mkdir || call.op == FileOp::Mkdirat) && call.path == data;
      });
      const size_t schema_named = first([&](const auto& call) {
        return (call.op == FileOp::Rename || call.op == FileOp::Renameat) && call.to == (db / ".quelm.schema").string();
      });
      // The checks before it only look for files in the folder that is not there yet.
      const size_t first_in_data = size_t(
          std::find_if(calls.begin() + std::ptrdiff_t(std::min(data_made, calls.size())), calls.end(),
                       [&](const auto& call) { return call.path.starts_with(data + "/"); }) -
          calls.begin());
      const size_t db_synced = size_t(
          std::find_if(calls.begin() + std::ptrdiff_t(std::min(data_made, calls.size())), calls.end(),
                       [&](const auto& call) { return call.op == FileOp::DirSync && call.path == db.string(); }) -
          calls.begin());
      ASSERT_LT(data_made, calls.size());
      EXPECT_LT(schema_named, data_made);
      EXPECT_LT(db_synced, first_in_data) << "the data folder's name is durable before its files";
      // (The backend here is in memory: between the two, nothing else syncs that folder.)
      const auto db_syncs_between = std::count_if(
          calls.begin() + std::ptrdiff_t(schema_named), calls.begin() + std::ptrdiff_t(data_made),
          [&](const auto& call) { return call.op == FileOp::DirSync && call.path == db.string(); });
      EXPECT_EQ(db_syncs_between, 0) << "the schema file's name shares the later sync";
      ASSERT_TRUE((*engine)->insert(vector_node(1)));
    }
    // The files that hold no record yet are cut as the case says (a shard of 20 bytes, a
    // segment whose stored cursor is 64): the record's shard and segment were synced.
    size_t cut = 0;
    for (const std::string& name : testing::list_dir(db / "data")) {
      const fs::path f = db / "data" / name;
      const bool shard = name.ends_with(".wal") && fs::file_size(f) == 20;
      const bool segment = name.starts_with("vstore_") && decode_fixed64(head_of(f, 64).data() + 16) == 64;
      if (!shard && !segment) continue;
      ++cut;
      if (c.shorten && c.to == 0) {
        fs::resize_file(f, 0);
        continue;
      }
      std::vector<uint8_t> header = head_of(f, shard ? 20 : 64);
      std::fill(header.begin(), header.begin() + std::ptrdiff_t(c.from), 0);
      std::fill(header.begin() + std::ptrdiff_t(c.to), header.end(), 0);
      if (shard && c.shorten) header.resize(c.to);
      if (shard) fs::resize_file(f, header.size());
      std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
      out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    }
    EXPECT_EQ(cut, 6u) << "three shards and three segments hold no record";
    {
      auto engine = open_engine(db, test_config(), reopen_options());
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      EXPECT_TRUE((*engine)->index()->contains_node(1));
      for (u128 id = 2; id <= 6; ++id) ASSERT_TRUE((*engine)->insert(vector_node(id)));
    }
    auto engine = open_engine(db, test_config(), reopen_options());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 6; ++id) EXPECT_TRUE((*engine)->index()->contains_node(id)) << u128_to_string(id);
  }
}

// A creation cut at any file call (every call from there on fails, as if the process died)
// reopens; a record whose insert returned is there, and the database takes and keeps new ones.
TEST(EngineOpen, ACreationCutAtAnyFileCallReopensWithWhatWasAcknowledged) {
  const auto reopen_options = [] {
    EngineOpenOptions o;  // the same persistent backend as the cut run's
    o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return o;
  };
  const auto run = [](const fs::path& dir, const std::shared_ptr<FailingFileOps>& ops) {
    EngineOpenOptions o = persistent_options();
    o.file_ops = ops;
    auto engine = open_engine(dir / "db", test_config(), std::move(o));
    return engine.has_value() && (*engine)->insert(vector_node(1)).has_value();
  };
  const auto complete = [](bool acknowledged) { return acknowledged; };
  for_each_crash_cut<bool>(20, run, complete, [&](const fs::path& dir, const bool& acknowledged) {
    {
      auto engine = open_engine(dir / "db", test_config(), reopen_options());
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      if (acknowledged) {
        EXPECT_TRUE((*engine)->index()->contains_node(1));
      }
      ASSERT_TRUE((*engine)->insert(vector_node(2)).has_value());
    }
    auto engine = open_engine(dir / "db", test_config(), reopen_options());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_TRUE((*engine)->index()->contains_node(2));
  });
}

// With no shard configured the writer still opens, with one shard; a read-only open has none.
TEST(EngineOpen, TheWriterOpensOnEveryWritableOpen) {
  TempDir dir;
  Config c = test_config();
  c.wal_shards = 0;
  auto engine = open_engine(dir / "db", c);
  ASSERT_TRUE(engine.has_value());
  ASSERT_NE(testing::EngineInternals::wal(*(*engine)), nullptr);
  EXPECT_EQ(testing::EngineInternals::wal(*(*engine))->shard_count(), 1u);
  EXPECT_TRUE(fs::exists(dir / "db" / "data" / "quelm.wal"));
  EXPECT_EQ(read_text(dir / "db" / "data" / "quelm.wal.shards"), "1");
}

}  // namespace
}  // namespace quelm::engine_open_test

// Sealed journals damaged at rest, in a folder left by a crash after a flush: every write went
// to three keyspaces in one batch, one keyspace's tables hold the newest writes and another's
// some older ones, and the rest lies only in the sealed journals and the active one. A sealed
// journal deleted, emptied, zeroed or cut (where its last batch starts, or inside it) must end
// in a refusal naming the journal that changes no file, after which the journal put back opens
// with every record; or in exactly the records acknowledged, each of one write. Never a record
// whose keyspaces hold different writes. The oldest journal is no exception: the store lets a
// journal go only after the active journal's head says durably that it is no longer needed, and
// no power cut during that release makes a healthy folder refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "database_fixture.h"
#include "store/ostrel/database.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/worker.h"
#include "store/ostrel/write_batch.h"
#include "testing/failing_file_ops.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::sealed_journal_damage_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::TempDir;
using testing::rotate_journal;

constexpr int kKeys = 16;
constexpr int kSealed = 5;       // journals 0 to 4 sealed, 5 active
constexpr int kPerJournal = 24;  // every key written in every journal
constexpr int kInActive = 10;
const std::vector<std::string> kKeyspaces = {"meta", "payload", "vector"};

Config config_at(const fs::path& path, std::shared_ptr<FileOps> ops = FileOps::system()) {
  Config config = Config::create(path.string(), std::move(ops)).value();
  config.worker_threads = 0;  // the test's own steps only: no flush or deletion of its own
  return config;
}

std::string key_of(int n) { return fmt::format("k{:02}", n % kKeys); }

// Write `n`: one batch over the three keyspaces.
void write(const Database& db, int n) {
  WriteBatch batch(db);
  for (const std::string& name : kKeyspaces) {
    batch.insert(db.keyspace(name).value(), as_bytes(key_of(n)), as_bytes(fmt::format("{}-{}", name, n)));
  }
  const KeyspaceStatus committed = std::move(batch).commit();
  ASSERT_TRUE(committed) << committed.error().debug();
}

void flush(const Database& db, const std::string& name) {
  const Keyspace keyspace = db.keyspace(name).value();
  const SupervisorInner& sup = *db.inner().supervisor;
  ASSERT_TRUE(keyspace.tree().tree().rotate_memtable());
  ASSERT_TRUE(run_flush_worker(keyspace, sup.write_buffer_manager, sup.snapshot_tracker));
}

// The folder: five sealed journals, "payload" flushed after the second and the fourth, "vector"
// flushed at the end (its tables hold the newest writes), then dropped without a flush of the
// others, as a crash leaves it.
void build(const fs::path& path) {
  Database db = Database::open(config_at(path)).value();
  int n = 0;
  for (int j = 0; j < kSealed; ++j) {
    for (int i = 0; i < kPerJournal; ++i) write(db, n++);
    if (j == 1 || j == 3) flush(db, "payload");
    rotate_journal(db);
  }
  for (int i = 0; i < kInActive; ++i) write(db, n++);
  flush(db, "vector");
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
}

constexpr int kWrites = kSealed * kPerJournal + kInActive;

// "exact" when every key reads its last write in every keyspace, "error: ..." when the open
// is refused, else what is wrong.
std::string judge(const fs::path& path, bool read_only = false, int writes = kWrites) {
  Config config = config_at(path);
  config.read_only = read_only;
  auto opened = Database::open(std::move(config));
  if (!opened) return "error: " + opened.error().debug();
  for (int k = 0; k < kKeys; ++k) {
    const int last = writes - 1 - (writes - 1 - k) % kKeys;
    for (const std::string& name : kKeyspaces) {
      auto v = opened->keyspace(name).value().get(as_bytes(key_of(k)));
      if (!v) return "error: " + v.error().debug();
      const std::string got = *v ? std::string((*v)->str()) : "<none>";
      if (got != fmt::format("{}-{}", name, last)) {
        return fmt::format("WRONG: {} of {} reads {}, acknowledged: write {}", name, key_of(k), got, last);
      }
    }
  }
  return "exact";
}

// Every file of the folder, by its length and the bytes outside its holes.
std::map<std::string, quelm::testing::SparseContent> contents(const fs::path& root) {
  std::map<std::string, quelm::testing::SparseContent> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = quelm::testing::read_sparse(e.path());
  }
  return out;
}

// Where each whole batch of the journal starts.
std::vector<uint64_t> batch_starts(const fs::path& file) {
  journal::JournalBatchReader reader(journal::JournalReader::open(file.string(), FileOps::system()).value(),
                                     journal::JournalMode::Sealed);
  std::vector<uint64_t> starts;
  while (auto batch = reader.next().value()) starts.push_back(reader.last_batch_start());
  return starts;
}

// Where each whole batch of the journal ends.
std::vector<uint64_t> batch_ends(const fs::path& file) {
  journal::JournalBatchReader reader(journal::JournalReader::open(file.string(), FileOps::system()).value(),
                                     journal::JournalMode::Sealed);
  std::vector<uint64_t> ends;
  while (auto batch = reader.next().value()) ends.push_back(reader.last_valid_batch_end());
  return ends;
}

// The sequence number of the journal's last whole batch.
std::optional<uint64_t> last_seqno(const fs::path& file) {
  journal::JournalBatchReader reader(journal::JournalReader::open(file.string(), FileOps::system()).value(),
                                     journal::JournalMode::Sealed);
  std::optional<uint64_t> last;
  while (auto batch = reader.next().value()) last = batch->seqno;
  return last;
}

enum class Damage { Delete, Empty, Zero, CutAtLastBatch, CutInsideLastBatch };

std::string_view damage_name(Damage d) {
  switch (d) {
    case Damage::Delete: return "deleted";
    case Damage::Empty: return "emptied";
    case Damage::Zero: return "zeroed";
    case Damage::CutAtLastBatch: return "cut where its last batch starts";
    case Damage::CutInsideLastBatch: return "cut inside its last batch";
  }
  return "?";
}

void damage(const fs::path& file, Damage d) {
  const uint64_t last = batch_starts(file).back();
  switch (d) {
    case Damage::Delete: fs::remove(file); return;
    case Damage::Empty: fs::resize_file(file, 0); return;
    case Damage::Zero: {
      const uint64_t length = fs::file_size(file);
      fs::resize_file(file, 0);
      fs::resize_file(file, length);
      return;
    }
    case Damage::CutAtLastBatch: fs::resize_file(file, last); return;
    case Damage::CutInsideLastBatch: fs::resize_file(file, last + 20); return;
  }
}

// Each sealed journal (the oldest, a middle one, the newest), each damage: a refusal naming the
// journal that changed no file, and the journal put back opens with every record. The oldest
// journal deleted is refused too, though its keys are all written again after it: the active
// journal's head says it is still needed.
TEST(SealedJournalDamageTest, EachDamageIsRefusedNamingTheJournalOrOpensExact) {
  TempDir dir;
  build(dir / "pristine");
  ASSERT_EQ(judge(dir / "pristine"), "exact");
  for (int id = 0; id <= kSealed; ++id) ASSERT_TRUE(fs::exists(dir / "pristine" / fmt::format("{}.jnl", id))) << id;
  ASSERT_FALSE(fs::exists(dir / "pristine" / fmt::format("{}.jnl", kSealed + 1)));
  int n = 0;
  for (const int target : {0, 2, kSealed - 1}) {
    for (const Damage d : {Damage::Delete, Damage::Empty, Damage::Zero, Damage::CutAtLastBatch,
                           Damage::CutInsideLastBatch}) {
      const std::string name = journal::journal_file_name(uint64_t(target));
      SCOPED_TRACE(fmt::format("{} {}", name, damage_name(d)));
      const fs::path path = dir / fmt::format("case{}", n++);
      quelm::testing::copy_folder_sparse(dir / "pristine", path);
      damage(path / name, d);
      const auto before = contents(path);
      for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only open" : "writable open");
        const std::string got = judge(path, read_only);
        EXPECT_TRUE(got.starts_with("error: ") && got.find("corrupt store: ") != std::string::npos &&
                    got.find((path / name).string()) != std::string::npos &&
                    got.find("put the journal back as it was (from a copy of it or of the database folder)") !=
                        std::string::npos)
            << got;
      }
      EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
      quelm::testing::copy_file_sparse(dir / "pristine" / name, path / name);
      EXPECT_EQ(judge(path), "exact") << "the journal put back";
    }
  }
}

// The newest journal `name` of the folder at `path` deleted, emptied or zeroed: every open is
// refused with `says` (its "{0}" the folder), changing no file, and the journal put back from
// `pristine` opens with `writes` exact.
void expect_newest_named(const fs::path& pristine, const fs::path& path, const std::string& name, Damage d,
                         std::string_view says, int writes) {
  SCOPED_TRACE(fmt::format("{} {}", name, damage_name(d)));
  quelm::testing::copy_folder_sparse(pristine, path);
  damage(path / name, d);
  const auto before = contents(path);
  for (const bool read_only : {true, false}) {
    const std::string got = judge(path, read_only, writes);
    EXPECT_NE(got.find(fmt::format(fmt::runtime(says), path.string())), std::string::npos) << got;
    EXPECT_NE(got.find("put the journal back as it was (from a copy of it or of the database folder)"),
              std::string::npos);
  }
  EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
  quelm::testing::copy_file_sparse(pristine / name, path / name);
  EXPECT_EQ(judge(path, false, writes), "exact") << "the journal put back";
}

// The active journal deleted: the newest sealed one ends with its seal, so the open is refused
// naming the journal missing after it; emptied or zeroed, the journal is named as holding
// nothing where a rotation made it with its head. No file changed, and the journal put back
// opens exact. A seal written by a rotation that then failed is followed by the writes that
// went on there.
TEST(SealedJournalDamageTest, TheActiveJournalDeletedOrEmptiedIsRefusedNamingIt) {
  TempDir dir;
  build(dir / "pristine");
  const std::string name = journal::journal_file_name(kSealed);
  const std::string sealed = "{0}/" + journal::journal_file_name(kSealed - 1);
  const std::string missing =
      fmt::format("corrupt store: journal {{0}}/{} is missing: journal {} ends sealed", name, sealed);
  const std::string emptied = fmt::format(
      "corrupt store: journal {{0}}/{} is damaged: it holds no head and no batch (it was emptied or replaced), but "
      "journal {} ends sealed",
      name, sealed);
  expect_newest_named(dir / "pristine", dir / "deleted", name, Damage::Delete, missing, kWrites);
  expect_newest_named(dir / "pristine", dir / "emptied", name, Damage::Empty, emptied, kWrites);
  expect_newest_named(dir / "pristine", dir / "zeroed", name, Damage::Zero, emptied, kWrites);

  // The seal's sync fails: the next file stays behind, and the writes go on after the seal.
  auto ops = std::make_shared<quelm::testing::FailingFileOps>();
  const fs::path path = dir / "failed";
  {
    Database db = Database::open(config_at(path, ops)).value();
    int n = 0;
    for (; n < kPerJournal; ++n) write(db, n);
    ops->fail_at("0.jnl", quelm::testing::FileOp::Fdatasync, EIO);
    const SupervisorInner& sup = *db.inner().supervisor;
    const auto none = [] { return std::vector<journal::EvictionWatermark>(); };
    EXPECT_FALSE(sup.journal->maybe_rotate_with(*sup.journal_manager, none, UINT64_MAX, 0));
    ops->heal();
    EXPECT_EQ(sup.journal->path().value(), (path / "0.jnl").string());
    for (; n < kWrites; ++n) write(db, n);
    flush(db, "vector");
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
    quelm::testing::copy_folder_sparse(path, dir / "crashed");
    rotate_journal(db);
    EXPECT_EQ(sup.journal->path().value(), (path / "1.jnl").string());
  }
  EXPECT_EQ(judge(dir / "crashed"), "exact");
  EXPECT_EQ(judge(path), "exact");
}

// A folder from before journals had heads: the same journals without them. It opens with every
// record, and what the heads alone tell goes unseen there, but a journal missing between two
// others is refused all the same: journals are numbered one after another and deleted oldest
// first.
TEST(SealedJournalDamageTest, JournalsWithoutHeadsOpenAndAMissingOneIsRefused) {
  TempDir dir;
  build(dir / "pristine");
  for (int id = 1; id <= kSealed; ++id) {
    const fs::path file = dir / "pristine" / journal::journal_file_name(uint64_t(id));
    ASSERT_TRUE(journal::read_journal_head(file.string(), FileOps::system()).value()) << file;
    // The written bytes (the journals here hold far less than 1 MiB) moved to the front over the
    // head; the file keeps its length and its preallocated hole.
    std::string bytes(size_t{1} << 20, '\0');
    std::ifstream(file, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_EQ(bytes.find_last_not_of('\0') < bytes.size() - journal::kHeadSize, true) << file;
    bytes.erase(0, journal::kHeadSize);
    bytes.resize(bytes.find_last_not_of('\0') + 1 + journal::kHeadSize, '\0');
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
  }
  EXPECT_EQ(judge(dir / "pristine"), "exact");

  quelm::testing::copy_folder_sparse(dir / "pristine", dir / "gap");
  fs::remove(dir / "gap" / "3.jnl");
  const auto before = contents(dir / "gap");
  const std::string got = judge(dir / "gap");
  EXPECT_TRUE(got.find(fmt::format("corrupt store: journal {} is missing", (dir / "gap" / "3.jnl").string())) !=
              std::string::npos)
      << got;
  EXPECT_TRUE(contents(dir / "gap") == before);
  quelm::testing::copy_file_sparse(dir / "pristine" / "3.jnl", dir / "gap" / "3.jnl");
  EXPECT_EQ(judge(dir / "gap"), "exact");
  // A writable open that goes on rotates into a journal with a head again, which names where the
  // journal without one ends.
  {
    Database db = Database::open(config_at(dir / "gap")).value();
    rotate_journal(db);
  }
  const std::optional<journal::Entry::Head> head =
      journal::read_journal_head((dir / "gap" / "6.jnl").string(), FileOps::system()).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->journal_id, 6u);
  EXPECT_EQ(head->previous_length, batch_ends(dir / "gap" / "5.jnl").back());
  EXPECT_EQ(head->previous_last_seqno, last_seqno(dir / "gap" / "5.jnl"));
  EXPECT_EQ(judge(dir / "gap"), "exact");
  // And so the journal without a head that a new one follows is judged by it.
  quelm::testing::copy_folder_sparse(dir / "gap", dir / "cut");
  fs::resize_file(dir / "cut" / "5.jnl", batch_starts(dir / "cut" / "5.jnl").back());
  const std::string cut = judge(dir / "cut");
  EXPECT_TRUE(cut.find(fmt::format("corrupt store: journal {} holds whole batches up to offset",
                                   (dir / "cut" / "5.jnl").string())) != std::string::npos)
      << cut;
}

// The heads themselves: one that names another journal (files renamed into each other's places)
// or does not verify is refused naming the journal.
TEST(SealedJournalDamageTest, AHeadThatIsNotTheJournalsOwnIsRefused) {
  TempDir dir;
  build(dir / "pristine");
  quelm::testing::copy_folder_sparse(dir / "pristine", dir / "swapped");
  fs::rename(dir / "swapped" / "2.jnl", dir / "swapped" / "x");
  fs::rename(dir / "swapped" / "3.jnl", dir / "swapped" / "2.jnl");
  fs::rename(dir / "swapped" / "x", dir / "swapped" / "3.jnl");
  std::string got = judge(dir / "swapped");
  EXPECT_TRUE(got.find(fmt::format("journal {} is damaged: its head says it is journal 3",
                                   (dir / "swapped" / "2.jnl").string())) != std::string::npos)
      << got;

  quelm::testing::copy_folder_sparse(dir / "pristine", dir / "flipped");
  {
    std::fstream f(dir / "flipped" / "3.jnl", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);  // inside the previous journal's length
    f.put('\x7f');
  }
  got = judge(dir / "flipped");
  EXPECT_TRUE(got.find(fmt::format("journal {} is damaged at offset 0", (dir / "flipped" / "3.jnl").string())) !=
              std::string::npos)
      << got;
}

// A rotation whose next file failed after its head was written leaves that file behind, and the
// writes go on in the journal it did not seal: the open takes that journal's batches past where
// the head says it ended. A rotation that then succeeds makes the next file again without
// setting the head aside as a torn batch.
TEST(SealedJournalDamageTest, AFailedRotationLeavesAHeadThatTheOpenAccepts) {
  TempDir dir;
  const fs::path path = dir / "db";
  auto ops = std::make_shared<quelm::testing::FailingFileOps>();
  Database db = Database::open(config_at(path, ops)).value();
  for (int n = 0; n < kPerJournal; ++n) write(db, n);
  rotate_journal(db);  // 1.jnl
  for (int n = kPerJournal; n < 2 * kPerJournal; ++n) write(db, n);
  ops->fail_at("2.jnl", quelm::testing::FileOp::Fsync, EIO);
  const SupervisorInner& sup = *db.inner().supervisor;
  const auto none = [] { return std::vector<journal::EvictionWatermark>(); };
  EXPECT_FALSE(sup.journal->maybe_rotate_with(*sup.journal_manager, none, UINT64_MAX, 0));
  ops->heal();
  ASSERT_TRUE(journal::read_journal_head((path / "2.jnl").string(), FileOps::system()).value());
  for (int n = 2 * kPerJournal; n < kWrites; ++n) write(db, n);
  flush(db, "vector");
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  quelm::testing::copy_folder_sparse(path, dir / "crashed");
  EXPECT_EQ(judge(dir / "crashed"), "exact");

  rotate_journal(db);
  EXPECT_EQ(sup.journal->path().value(), (path / "2.jnl").string());
  for (const auto& e : fs::directory_iterator(path)) {
    EXPECT_EQ(e.path().string().find(".corrupt"), std::string::npos) << e.path();
  }
  quelm::testing::copy_folder_sparse(path, dir / "rotated");
  EXPECT_EQ(judge(dir / "rotated"), "exact");
}

// The head costs a rotation no sync of its own: the sealed file's sync, the new file's (which
// takes the head with it) and the folder's, as before. The seal marker comes after them, with a
// data sync of the sealed file: its successor is in the folder durably before it says it is
// sealed.
TEST(SealedJournalDamageTest, ARotationWritesTheHeadWithTheNewFilesOwnSync) {
  TempDir dir;
  auto ops = std::make_shared<quelm::testing::FailingFileOps>();
  auto journal = journal::Journal::create_new(dir.file("0.jnl"), ops).value();
  ASSERT_TRUE(journal->with_writer([](journal::Writer& w) {
    return w.write_raw(1, as_bytes("k"), as_bytes("v"), store::ValueType::Value, 7);
  }));
  journal::SharedJournalManager manager(ops);
  const auto none = [] { return std::vector<journal::EvictionWatermark>(); };
  ops->clear_calls();
  ASSERT_TRUE(journal->maybe_rotate_with(manager, none, UINT64_MAX, 0).value());
  using quelm::testing::FileOp;
  std::vector<std::string> syncs;
  for (const auto& call : ops->calls()) {
    if (call.op == FileOp::Fsync || call.op == FileOp::Fdatasync || call.op == FileOp::DirSync) {
      syncs.push_back(fs::path(call.path).filename().string());
    }
  }
  EXPECT_EQ(syncs, (std::vector<std::string>{"0.jnl", "1.jnl", fs::path(dir.path()).filename().string(), "0.jnl"}));
  EXPECT_EQ(ops->calls().back().op, FileOp::Fdatasync);
  const std::optional<journal::Entry::Head> head = journal::read_journal_head(dir.file("1.jnl"), ops).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (journal::Entry::Head{1, 13 + 21 + 1 + 1 + 13, 7, /*oldest_needed=*/0}));
  EXPECT_EQ(journal->with_writer([](journal::Writer& w) { return w.position(); }).value(), journal::kHeadSize);
  manager.manager.clear();
}

void flush_all(const Database& db) {
  for (const std::string& name : kKeyspaces) flush(db, name);
}

void release(const Database& db) {
  const SupervisorInner& sup = *db.inner().supervisor;
  const KeyspaceStatus released = sup.journal->release_flushed(*sup.journal_manager);
  ASSERT_TRUE(released) << released.error().debug();
}

constexpr int kReleasedWrites = 5 * kPerJournal;

// A folder where the store let journals go: 0 and 1 hold writes that every keyspace flushed, 2
// and 3 writes that some keyspaces hold only there, 4 is active; `released` lets 0 and 1 go (the
// active head names 2 first).
void build_released(const fs::path& path, bool released, std::shared_ptr<FileOps> ops = FileOps::system()) {
  Database db = Database::open(config_at(path, std::move(ops))).value();
  int n = 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < kPerJournal; ++i) write(db, n++);
    if (j < 2) flush_all(db);
    if (j == 3) flush(db, "vector");
    rotate_journal(db);
  }
  for (int i = 0; i < kPerJournal; ++i) write(db, n++);
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  if (released) release(db);
}

// Once the store let journals go, the oldest journal it still needs deleted (or it and the one
// after it) is refused naming it, changing no file, and opens with every record once put back.
// A journal the store let go that comes back (its deletion not yet durable in the folder at a
// power cut) opens with every record.
TEST(SealedJournalDamageTest, TheOldestJournalStillNeededDeletedIsRefusedAndOneLetGoMayComeBack) {
  TempDir dir;
  build_released(dir / "before", false);
  quelm::testing::copy_folder_sparse(dir / "before", dir / "pristine");
  {
    Database db = Database::open(config_at(dir / "pristine")).value();
    release(db);
  }
  ASSERT_FALSE(fs::exists(dir / "pristine" / "0.jnl"));
  ASSERT_FALSE(fs::exists(dir / "pristine" / "1.jnl"));
  ASSERT_EQ(journal::read_journal_head((dir / "pristine" / "4.jnl").string(), FileOps::system()).value()->oldest_needed,
            2u);
  ASSERT_EQ(judge(dir / "pristine", false, kReleasedWrites), "exact");

  struct Case {
    std::vector<std::string> deleted;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"2.jnl"}, "is missing: the head of journal {}/4.jnl says every journal from 2 on is still needed"},
           {{"2.jnl", "3.jnl"}, "is missing (and the 1 after it): the head of journal {}/4.jnl says every journal"},
       }) {
    const fs::path path = dir / fmt::format("deleted{}", c.deleted.size());
    SCOPED_TRACE(path.filename().string());
    quelm::testing::copy_folder_sparse(dir / "pristine", path);
    for (const std::string& name : c.deleted) fs::remove(path / name);
    const auto before = contents(path);
    for (const bool read_only : {true, false}) {
      const std::string got = judge(path, read_only, kReleasedWrites);
      const std::string expected =
          fmt::format("corrupt store: journal {} {}", (path / "2.jnl").string(), fmt::format(fmt::runtime(c.message), path.string()));
      EXPECT_NE(got.find(expected), std::string::npos) << got;
      EXPECT_NE(got.find("put the journal back as it was (from a copy of it or of the database folder)"), std::string::npos);
    }
    EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
    for (const std::string& name : c.deleted) quelm::testing::copy_file_sparse(dir / "pristine" / name, path / name);
    EXPECT_EQ(judge(path, false, kReleasedWrites), "exact") << "the journals put back";
  }

  // The active journal lost, where the sealed journal before it still has the head its rotation
  // wrote, naming journals let go since: named itself, not those.
  const std::string missing = "corrupt store: journal {0}/4.jnl is missing: journal {0}/3.jnl ends sealed";
  const std::string emptied =
      "corrupt store: journal {0}/4.jnl is damaged: it holds no head and no batch (it was emptied or replaced), but ";
  expect_newest_named(dir / "pristine", dir / "active_deleted", "4.jnl", Damage::Delete, missing, kReleasedWrites);
  expect_newest_named(dir / "pristine", dir / "active_emptied", "4.jnl", Damage::Empty,
                      emptied + "journal {0}/3.jnl ends sealed", kReleasedWrites);
  // As in a folder written before seals were: no seal on 3.jnl, but the heads show that
  // journals were let go, which happened only once 4.jnl's head named what stays.
  const fs::path unsealed = dir / "unsealed";
  quelm::testing::copy_folder_sparse(dir / "pristine", unsealed);
  {
    const uint64_t end = batch_ends(unsealed / "3.jnl").back();
    std::fstream file(unsealed / "3.jnl", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(end));
    file.write(std::string(journal::kSealSize, '\0').data(), std::streamsize(journal::kSealSize));
  }
  ASSERT_EQ(judge(unsealed, false, kReleasedWrites), "exact");
  expect_newest_named(unsealed, dir / "unsealed_emptied", "4.jnl", Damage::Empty,
                      emptied + "journals were let go", kReleasedWrites);

  for (const std::vector<std::string>& back : std::vector<std::vector<std::string>>{{"1.jnl"}, {"0.jnl", "1.jnl"}}) {
    const fs::path path = dir / fmt::format("back{}", back.size());
    SCOPED_TRACE(path.filename().string());
    quelm::testing::copy_folder_sparse(dir / "pristine", path);
    for (const std::string& name : back) quelm::testing::copy_file_sparse(dir / "before" / name, path / name);
    EXPECT_EQ(judge(path, true, kReleasedWrites), "exact");
    EXPECT_EQ(judge(path, false, kReleasedWrites), "exact");
  }
}

// A power cut at every call of a release, of a sync of the folder that makes its deletions durable
// at once, and of the rotation after it (its seal of the journal it leaves included): the folder
// left opens, with every record.
TEST(SealedJournalDamageTest, APowerCutAtAnyStepOfAReleaseLeavesAFolderThatOpensExact) {
  TempDir dir;
  build_released(dir / "before", false);
  using quelm::testing::PowerCutFileOps;
  const auto run = [&](size_t cut_at, std::set<std::string>& cut_calls) {
    const fs::path top = dir / fmt::format("cut{}", cut_at);
    const fs::path stash = dir / fmt::format("stash{}", cut_at);
    quelm::testing::copy_folder_sparse(dir / "before", top);
    fs::create_directory(stash);
    auto ops = std::make_shared<PowerCutFileOps>(top, stash);
    bool cut = false;
    {
      Database db = Database::open(config_at(top, ops)).value();
      const SupervisorInner& sup = *db.inner().supervisor;
      ops->cut_at(cut_at);
      const auto none = [] { return std::vector<journal::EvictionWatermark>(); };
      // A folder's entries may reach the disk at any moment after the calls that change them:
      // here the deletions do at once, and the rotation syncs the folder again.
      if (sup.journal->release_flushed(*sup.journal_manager) && sync_dir(top, *ops)) {
        (void)sup.journal->maybe_rotate_with(*sup.journal_manager, none, UINT64_MAX, 0);
      }
      cut = ops->cut();
      if (!cut) ops->cut_now();
      if (const auto call = ops->cut_call()) {
        cut_calls.insert(fmt::format("{} {}", quelm::testing::file_op_name(call->op), fs::path(call->path).filename().string()));
      }
    }
    ops->restore(PowerCutFileOps::MappedBytes::AsAtCut);
    EXPECT_EQ(judge(top, false, kReleasedWrites), "exact") << "cut at call " << cut_at;
    fs::remove_all(top);
    fs::remove_all(stash);
    return cut;
  };
  std::set<std::string> cut_calls;
  size_t at = 0;
  while (run(at, cut_calls)) ++at;
  EXPECT_GE(at, 5u);
  EXPECT_TRUE(cut_calls.contains("Pwrite 4.jnl"));
  EXPECT_TRUE(cut_calls.contains("Fdatasync 4.jnl"));
  EXPECT_TRUE(cut_calls.contains("Unlink 0.jnl"));
  EXPECT_TRUE(cut_calls.contains("Unlink 1.jnl"));
}

// ---- The head of the active journal ----

// A folder whose active journal, 3, holds only its head (both slots written: 0 by the rotation,
// 2 by the release that let 0 and 1 go), beside the sealed journal 2, whose head still names 0:
// what a crash right after a rotation leaves.
constexpr int kHeadWrites = 3 * kPerJournal;

void build_head_folder(const fs::path& path) {
  Database db = Database::open(config_at(path)).value();
  int n = 0;
  for (int i = 0; i < kPerJournal; ++i) write(db, n++);
  rotate_journal(db);
  for (int i = 0; i < kPerJournal; ++i) write(db, n++);
  for (const std::string& name : kKeyspaces) flush(db, name);
  rotate_journal(db);
  for (int i = 0; i < kPerJournal; ++i) write(db, n++);
  rotate_journal(db);
  const SupervisorInner& sup = *db.inner().supervisor;
  ASSERT_TRUE(sup.journal->release_flushed(*sup.journal_manager));
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
}

// Each damage of the active journal's head (its tag, id, where the journal before it ended, its
// byte 17, that journal's last sequence number, its checksum, a slot, both slots, the file cut
// inside it) is refused naming the active journal and the offset, never as an older journal
// missing (the sealed journal's head names one let go long ago), with no file changed; put back,
// the journal opens with every record.
TEST(JournalHeadDamageTest, EachDamageOfTheActiveHeadIsRefusedNamingTheJournal) {
  TempDir dir;
  build_head_folder(dir / "pristine");
  ASSERT_FALSE(fs::exists(dir / "pristine" / "1.jnl"));
  const std::optional<journal::Entry::Head> sealed_head =
      journal::read_journal_head((dir / "pristine" / "2.jnl").string(), FileOps::system()).value();
  ASSERT_TRUE(sealed_head);
  ASSERT_EQ(sealed_head->oldest_needed, 0u);
  const std::optional<journal::Entry::Head> active_head =
      journal::read_journal_head((dir / "pristine" / "3.jnl").string(), FileOps::system()).value();
  ASSERT_TRUE(active_head);
  ASSERT_EQ(active_head->oldest_needed, 2u);
  ASSERT_EQ(judge(dir / "pristine", false, kHeadWrites), "exact");

  struct Case {
    std::string_view name;
    std::vector<size_t> flipped;  // bytes of the head flipped
    std::optional<uint64_t> cut;  // or the file cut to this length
    std::string_view says;        // the refusal's words after the offset
  };
  const std::vector<Case> cases = {
      {"the tag", {0}, std::nullopt, "0: its first byte is 250 where a head's tag (5) belongs"},
      {"the id", {3}, std::nullopt, "0: its fields (bytes 0 to 25"},
      {"where the journal before it ended", {10}, std::nullopt, "0: its fields (bytes 0 to 25"},
      {"byte 17", {17}, std::nullopt, "0: its fields (bytes 0 to 25"},
      {"the last sequence number before it", {20}, std::nullopt, "0: its fields (bytes 0 to 25"},
      {"the checksum", {30}, std::nullopt, "0: its fields (bytes 0 to 25"},
      {"the slot naming 0", {36}, std::nullopt, "34: its slot 0 (bytes 34 to 49) does not match its checksum"},
      {"the slot naming 2", {52}, std::nullopt, "50: its slot 1 (bytes 50 to 65) does not match its checksum"},
      {"both slots", {40, 60}, std::nullopt, "34: its slot 0"},
      {"the file cut inside it", {}, 40, "40: the file ends at offset 40, inside its head of 66 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / fmt::format("head{}", n++);
    quelm::testing::copy_folder_sparse(dir / "pristine", path);
    const fs::path active = path / "3.jnl";
    if (c.cut) {
      fs::resize_file(active, *c.cut);
    } else {
      std::fstream file(active, std::ios::in | std::ios::out | std::ios::binary);
      for (const size_t at : c.flipped) {
        file.seekg(std::streamoff(at));
        const char byte = char(file.get() ^ 0xFF);
        file.seekp(std::streamoff(at));
        file.put(byte);
      }
    }
    const auto before = contents(path);
    for (const bool read_only : {true, false}) {
      SCOPED_TRACE(read_only ? "read-only open" : "writable open");
      const std::string got = judge(path, read_only, kHeadWrites);
      EXPECT_NE(got.find(fmt::format("corrupt store: journal {} is damaged at offset {}", active.string(), c.says)),
                std::string::npos)
          << got;
      EXPECT_NE(got.find("put the journal back as it was (from a copy of it or of the database folder)"),
                std::string::npos);
    }
    EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
    quelm::testing::copy_file_sparse(dir / "pristine" / "3.jnl", active);
    EXPECT_EQ(judge(path, false, kHeadWrites), "exact") << "the journal put back";
  }
}

// Files beside the journals. Only the names the store gives journals are journals: "+9.jnl" and
// "009.jnl" are left alone, and the folder opens exact. An empty "9.jnl" breaks the chain after
// the active journal 5: it holds no head and no batch, so it is named as a stray file, no file
// changed; removed, as the refusal says, the folder opens exact.
TEST(SealedJournalDamageTest, AStrayFileBesideTheJournalsIsNamed) {
  TempDir dir;
  build(dir / "pristine");
  int n = 0;
  for (const std::string_view name : {"+9.jnl", "009.jnl", "9.jnl"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / fmt::format("stray{}", n++);
    quelm::testing::copy_folder_sparse(dir / "pristine", path);
    std::ofstream(path / name).flush();
    if (name != "9.jnl") {
      EXPECT_EQ(judge(path), "exact");
      EXPECT_TRUE(fs::exists(path / name));
      continue;
    }
    const auto before = contents(path);
    for (const bool read_only : {true, false}) {
      const std::string got = judge(path, read_only);
      EXPECT_NE(got.find(fmt::format("corrupt store: journal file {} breaks the chain of journals: journals {} and {} "
                                     "are there, and {} holds no head and no batch",
                                     (path / name).string(), (path / "5.jnl").string(), (path / name).string(),
                                     (path / name).string())),
                std::string::npos)
          << got;
      EXPECT_NE(got.find(fmt::format("remove {} (a stray file) to open the database", (path / name).string())),
                std::string::npos)
          << got;
    }
    EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
    fs::remove(path / name);
    EXPECT_EQ(judge(path), "exact") << "the stray file removed";
  }
}

// ---- Parts of a folder from different moments ----

// Each tree's version records the oldest journal that may hold a write its tables lack, raised
// before any journal goes. A folder whose trees are older than its journals, or newer, is
// refused naming the part, changing no file; the part put back as it was, or the whole folder
// from the older copy, opens exact.
enum class Ending { Closed, Killed, FlushedThenKilled };

constexpr int kOlderRounds = 3;
constexpr int kOlderWrites = kOlderRounds * kPerJournal;

int newer_writes(int rounds) { return kOlderWrites + rounds * kPerJournal + kInActive; }

// The older copy: three rounds of writes, each flushed to tables (so every journal but a fresh
// one goes), then closed. The newer folder: the same, `rounds` more rounds and some writes,
// then flushed to tables (Closed), left in the journal (Killed), or with one keyspace flushed
// and the journal kept (FlushedThenKilled).
void build_moments(const fs::path& older, const fs::path& newer, Ending ending, int rounds) {
  int n = 0;
  const auto flushed_rounds = [&](const Database& db, int count) {
    for (int r = 0; r < count; ++r) {
      for (int i = 0; i < kPerJournal; ++i) write(db, n++);
      ASSERT_TRUE(db.flush_to_tables());
    }
  };
  {
    Database db = Database::open(config_at(newer)).value();
    flushed_rounds(db, kOlderRounds);
  }
  quelm::testing::copy_folder_sparse(newer, older);
  Database db = Database::open(config_at(newer)).value();
  flushed_rounds(db, rounds);
  for (int i = 0; i < kInActive; ++i) write(db, n++);
  if (ending == Ending::Closed) {
    ASSERT_TRUE(db.flush_to_tables());
  }
  if (ending == Ending::FlushedThenKilled) {
    ASSERT_TRUE(db.flush_keyspace_to_tables(db.keyspace("payload").value()));
  }
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
}

// The journals of a folder, by name.
std::vector<std::string> journal_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (journal::parse_journal_id(e.path().filename().string())) names.push_back(e.path().filename().string());
  }
  return names;
}

// Replaces `part` of `folder` ("keyspaces", a keyspace folder, or "journals") by the same part
// of `from`.
void take_part(const fs::path& folder, const fs::path& from, const std::string& part) {
  if (part == "journals") {
    for (const std::string& name : journal_names(folder)) fs::remove(folder / name);
    for (const std::string& name : journal_names(from)) quelm::testing::copy_file_sparse(from / name, folder / name);
    return;
  }
  fs::remove_all(folder / part);
  quelm::testing::copy_folder_sparse(from / part, folder / part);
}

// The newer folders are three releases ahead of the older copy, and one: the older trees' mark
// then names the journal just before the oldest one kept. The journals from the older copy are
// named as older than the trees (a journal of another number than the folder's), never as a
// journal that lost writes it held.
TEST(FolderMomentsTest, PartsFromAnOlderCopyAreRefusedNamingThePart) {
  struct Case {
    std::string part;
    std::vector<std::string> says;  // in the refusal, beside "corrupt store: "
  };
  const std::vector<Case> cases = {
      {"keyspaces",
       {"'s version file ", "keyspaces/", "but the oldest journal there is",
        "put the keyspace's folder back as it was at the damage, or the whole database folder from one copy"}},
      {"keyspaces/2",
       {"payload", "'s version file ", "keyspaces/2/v", "but the oldest journal there is",
        "put the keyspace's folder back as it was at the damage, or the whole database folder from one copy"}},
      {"journals",
       {"'s version file ", "but the newest journal there is", "from an older moment than the keyspace's tables",
        "put the journals back as they were at the damage (removing any put there from an older copy), or the whole "
        "database folder from one copy"}},
  };
  TempDir dir;
  int n = 0;
  for (const auto& [ending, rounds] : std::vector<std::pair<Ending, int>>{
           {Ending::Closed, 3}, {Ending::Killed, 3}, {Ending::FlushedThenKilled, 3}, {Ending::Killed, 1}}) {
    const fs::path older = dir / fmt::format("older{}", n);
    const fs::path newer = dir / fmt::format("newer{}", n++);
    build_moments(older, newer, ending, rounds);
    const int writes = newer_writes(rounds);
    ASSERT_EQ(judge(older, false, kOlderWrites), "exact");
    ASSERT_EQ(judge(newer, false, writes), "exact");
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("ending {} after {} rounds, {} from the older copy", int(ending), rounds, c.part));
      const fs::path path = dir / fmt::format("case{}", n++);
      quelm::testing::copy_folder_sparse(newer, path);
      take_part(path, older, c.part);
      const auto before = contents(path);
      for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only open" : "writable open");
        const std::string got = judge(path, read_only, writes);
        EXPECT_NE(got.find("corrupt store: "), std::string::npos) << got;
        for (const std::string& piece : c.says) EXPECT_NE(got.find(piece), std::string::npos) << piece << " in " << got;
      }
      EXPECT_TRUE(contents(path) == before) << "the refused open changed a file";
      // The advice, both ways: the part put back as it was, or the whole folder from one copy.
      const fs::path whole = dir / fmt::format("case{}", n++);
      quelm::testing::copy_folder_sparse(older, whole);
      EXPECT_EQ(judge(whole, false, kOlderWrites), "exact") << "the whole folder from the older copy";
      take_part(path, newer, c.part);
      EXPECT_EQ(judge(path, false, writes), "exact") << "the part put back";
    }
  }
}

}  // namespace
}  // namespace quelm::ostrel::sealed_journal_damage_test

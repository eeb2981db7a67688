// The journal object: its poisoned lock, creation over a leftover file, rotation at the
// threshold, the manager's oldest-first maintenance and journal-size control, and the sync
// on drop.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "journal_test_util.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/rotation.h"

namespace quelm::ostrel::journal::journal_test {
namespace {

using namespace testing;  // NOLINT
using ::quelm::testing::read_file;
using ::quelm::testing::TempDir;
using ::quelm::testing::write_file;
namespace fs = std::filesystem;

class FakeKeyspace : public JournalKeyspace {
 public:
  explicit FakeKeyspace(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  bool is_deleted() const override { return deleted; }
  std::optional<uint64_t> highest_memtable_seqno() const override { return memtable; }
  std::optional<uint64_t> highest_persisted_seqno() const override { return persisted; }
  bool request_rotation() override {
    ++rotations;
    return offered;
  }

  bool deleted = false;
  std::optional<uint64_t> memtable;
  std::optional<uint64_t> persisted;
  int rotations = 0;
  bool offered = true;  // false: the workers' channel is full and drops the request

 private:
  std::string name_;
};

std::shared_ptr<FakeKeyspace> keyspace(std::string name, std::optional<uint64_t> memtable,
                                       std::optional<uint64_t> persisted) {
  auto ks = std::make_shared<FakeKeyspace>(std::move(name));
  ks->memtable = memtable;
  ks->persisted = persisted;
  return ks;
}

TEST(JournalTest, ExceptionUnderTheLockPoisonsIt) {
  TempDir dir;
  auto journal = *Journal::create_new(dir.file("0.jnl"), FileOps::system());
  EXPECT_EQ(journal->debug(), dir.file("0.jnl"));
  EXPECT_THROW((void)journal->with_writer([](Writer&) -> int { throw std::runtime_error("encode failed"); }),
               std::runtime_error);
  EXPECT_EQ(journal->path().error().debug(), "Poisoned");
  EXPECT_EQ(journal->persist(PersistMode::Buffer).error().debug(), "Poisoned");
  EXPECT_EQ(journal->debug(), "<failed to read path>");
  SharedJournalManager manager(FileOps::system());
  EXPECT_EQ(journal->maybe_rotate(manager, {}, UINT64_MAX).error().debug(), "Poisoned");
}

TEST(JournalTest, CreateNewReplacesAFileWithoutBatchesAndRefusesOneWithABatch) {
  TempDir dir;
  const std::string path = (dir.path() / "sub" / "0.jnl").string();
  ASSERT_TRUE(Journal::create_new(path, FileOps::system()));  // creates the folder too
  EXPECT_EQ(file_size(path), kPreallocatedSize);

  // A crash during creation: the file exists, preallocated or torn, but holds no batch. Its
  // bytes other than trailing zeros are set aside before it is replaced.
  struct Leftover {
    Bytes bytes;
    Bytes set_aside;  // empty: no copy
  };
  const Bytes whole = batch_of({TestItem{1, "k", "v"}}, 1);
  const Bytes torn_start(whole.begin(), whole.begin() + 20);
  const Bytes torn_start_written(torn_start.begin(), torn_start.begin() + 17);  // its last three bytes are zeros
  for (const Leftover& leftover : {Leftover{Bytes(100, 0), {}}, Leftover{Bytes{}, {}},
                                   Leftover{Bytes{1, 2, 0, 0}, Bytes{1, 2}}, Leftover{torn_start, torn_start_written}}) {
    TempDir fresh;
    const std::string at = fresh.file("0.jnl");
    write_file(at, leftover.bytes);
    ASSERT_TRUE(Journal::create_new(at, FileOps::system()));
    EXPECT_EQ(file_size(at), kPreallocatedSize);
    EXPECT_EQ(fs::exists(at + ".corrupt"), !leftover.set_aside.empty());
    if (!leftover.set_aside.empty()) {
      EXPECT_EQ(read_file(at + ".corrupt"), leftover.set_aside);
    }
  }

  // A file whose batch is complete is a journal, whether or not its checksum verifies (a
  // damaged journal is still not unused): it is kept and the creation refused.
  const Bytes with_batch = batch_of({TestItem{1, "k", "v"}}, 1);
  Bytes wrong_checksum = with_batch;
  wrong_checksum[with_batch.size() - kEndSize + 1] ^= 0x40;  // inside End's checksum; the trailer is intact
  for (const Bytes& kept : {with_batch, wrong_checksum}) {
    write_file(path, kept);
    auto r = Journal::create_new(path, FileOps::system());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<IoError>()->code, EEXIST);
    EXPECT_EQ(read_file(path), kept);
  }
}

// A leftover whose size cannot be taken (the reader's, or the one before its bytes are set
// aside) is kept as it is: the creation fails with the call's error, sets nothing aside and
// removes nothing.
TEST(JournalTest, CreateNewKeepsALeftoverWhoseSizeCannotBeTaken) {
  const Bytes whole = batch_of({TestItem{1, "k", "v"}}, 1);
  const Bytes torn(whole.begin(), whole.begin() + 20);
  for (const size_t nth : {0, 1}) {
    SCOPED_TRACE(nth);
    TempDir dir;
    const std::string path = dir.file("0.jnl");
    write_file(path, torn);
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_at("0.jnl", FileOp::Fstat, EIO, nth);
    auto r = Journal::create_new(path, ops);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<IoError>(), nullptr) << r.error().debug();
    EXPECT_EQ(r.error().get_if<IoError>()->code, EIO);
    EXPECT_EQ(read_file(path), torn);
    EXPECT_FALSE(fs::exists(path + ".corrupt"));
  }
}

// The file calls of a creation, failed: the folder that cannot be made and a leftover file
// that cannot be inspected are Io errors naming them, and nothing is created.
TEST(JournalTest, CreateNewFailsAsIoWhenItsFolderOrALeftoverCannotBeHandled) {
  struct Case {
    FileOp op;
    const char* target;  // relative to the scratch folder
    int err;
  };
  for (const Case& c : {Case{FileOp::Mkdir, "journals", EACCES}, Case{FileOp::Stat, "journals/0.jnl", EIO}}) {
    SCOPED_TRACE(c.op);
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_at(dir.file(c.target), c.op, c.err);
    auto r = Journal::create_new(dir.file("journals/0.jnl"), ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "Io(" + IoError::from_errno(c.err, dir.file(c.target)).debug() + ")");
    EXPECT_FALSE(fs::exists(dir.file("journals/0.jnl")));
  }
}

TEST(JournalTest, GetReaderReadsTheActiveFileAndCutsItsTail) {
  TempDir dir;
  auto journal = *Journal::create_new(dir.file("0.jnl"), FileOps::system());
  ASSERT_TRUE(journal->with_writer([](Writer& w) {
    return w.write_raw(1, as_bytes("k"), as_bytes("v"), ValueType::Value, 3);
  }));
  ASSERT_TRUE(journal->persist(PersistMode::SyncData));
  JournalBatchReader reader = *journal->get_reader();
  auto batch = *reader.next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->seqno, 3u);
  EXPECT_FALSE(*reader.next());
  EXPECT_EQ(file_size(dir.file("0.jnl")), 13u + 21 + 2 + 13);
}

TEST(JournalTest, DropSyncsTheBufferedBatches) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  auto ops = std::make_shared<FailingFileOps>();
  {
    auto journal = *Journal::create_new(path, ops);
    ASSERT_TRUE(journal->with_writer([](Writer& w) {
      return w.write_raw(1, as_bytes("k"), as_bytes("v"), ValueType::Value, 1);
    }));
    ops->clear_calls();
  }
  EXPECT_EQ(ops->count({FileOp::Fsync, FileOp::DirSync}), 1u);
  EXPECT_EQ(read_all(path, JournalMode::Sealed).batches.size(), 1u);
}

TEST(JournalTest, DropLogsAFailedSync) {
  TempDir dir;
  ScopedLogCapture logs;
  auto ops = std::make_shared<FailingFileOps>();
  {
    auto journal = *Journal::create_new(dir.file("0.jnl"), ops);
    ops->fail({FileOp::Fsync, FileOp::DirSync}, EIO, 0, FailingFileOps::kAlways);
  }
  const auto events = logs.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const LogEvent& e) {
    return e.level == LogLevel::Error && e.message.starts_with("Flush error on drop: Io(");
  }));
}

// Writes one batch whose total is `bytes` bytes.
void fill_to(Journal& journal, uint64_t bytes) {
  const std::string value(bytes - 13 - 21 - 1 - 13, 'v');
  ASSERT_TRUE(journal.with_writer([&](Writer& w) {
    return w.write_raw(1, as_bytes("k"), as_bytes(value), ValueType::Value, 1);
  }));
}

// A write asks for the rotation the worker then makes: past the threshold exactly as
// maybe_rotate_with counts it (above, not at), and again at each step while none came.
TEST(JournalTest, AWriteAsksForARotationWhenItTakesTheJournalPastTheThresholdAndAgainEachStep) {
  constexpr uint64_t t = 4096;
  constexpr uint64_t step = kRotationRequestStep;
  const struct {
    uint64_t before, after;
    bool due;
  } cases[] = {
      {0, t - 1, false},                          // below
      {t - 10, t, false},                         // at the threshold: not past it
      {t - 10, t + 1, true},                      // past it
      {t, t + 1, true},                           // from the threshold itself
      {0, t + 10 * step, true},                   // one large batch
      {t + 1, t + 2, false},                      // already past, asked before
      {t + step - 1, t + step, true},             // the next step reached
      {t + step, t + 2 * step - 1, false},        // within a step
      {t + 3 * step - 5, t + 3 * step + 5, true},  // across a later step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rotation_due(c.before, c.after, t), c.due) << c.before << " -> " << c.after;
  }
}

TEST(JournalTest, RotatesOnlyAbove64MillionBytes) {
  for (const uint64_t written : {kRotationThreshold, kRotationThreshold + 1}) {
    SCOPED_TRACE(written);
    TempDir dir;
    auto journal = *Journal::create_new(dir.file("7.jnl"), FileOps::system());
    fill_to(*journal, written);
    SharedJournalManager manager(FileOps::system());
    auto a = keyspace("a", 41, std::nullopt);
    auto empty = keyspace("empty", std::nullopt, std::nullopt);
    const KeyspaceRef keyspaces[] = {a, empty};
    const bool rotated = *journal->maybe_rotate(manager, keyspaces, UINT64_MAX);
    EXPECT_EQ(rotated, written > kRotationThreshold);
    if (!rotated) {
      EXPECT_EQ(*journal->path(), dir.file("7.jnl"));
      EXPECT_TRUE(manager.manager.sealed_journals().empty());
      EXPECT_EQ(file_size(dir.file("7.jnl")), kPreallocatedSize);  // flushed, not grown
      continue;
    }
    EXPECT_EQ(*journal->path(), dir.file("8.jnl"));
    EXPECT_EQ(file_size(dir.file("8.jnl")), kPreallocatedSize);
    ASSERT_EQ(manager.manager.sealed_journals().size(), 1u);
    const manager::Item& sealed = manager.manager.sealed_journals().front();
    EXPECT_EQ(sealed.path, dir.file("7.jnl"));
    EXPECT_EQ(sealed.size_in_bytes, kPreallocatedSize);
    EXPECT_EQ(manager.manager.disk_space_in_bytes(), kPreallocatedSize);
    ASSERT_EQ(sealed.watermarks.size(), 1u);  // a keyspace with empty memtables has none
    EXPECT_EQ(sealed.watermarks[0].keyspace, a);
    EXPECT_EQ(sealed.watermarks[0].seqno, 41u);
    // The sealed file holds its batch, synced; the new one takes appends.
    EXPECT_EQ(read_all(dir.file("7.jnl"), JournalMode::Sealed).batches.size(), 1u);
    ASSERT_TRUE(journal->with_writer([](Writer& w) {
      return w.write_raw(1, as_bytes("n"), as_bytes("v"), ValueType::Value, 2);
    }));
    ASSERT_TRUE(journal->persist(PersistMode::SyncAll));
    EXPECT_EQ(read_all(dir.file("8.jnl"), JournalMode::Sealed).batches.size(), 1u);
  }
}

// A rotation that fails before the next file is in place (the old file's size or sync fails,
// or the next file cannot be preallocated) leaves the old file active and the list unchanged. A
// next file left behind that way never held a batch: the next attempt replaces it and
// rotates. A next file that does hold a batch is never replaced.
TEST(JournalTest, FailedRotationKeepsTheActiveFileAndTheNextAttemptRotates) {
  enum class Fault { OldSize, OldSync, Preallocation, LeftoverWithoutBatch };
  for (const Fault fault : {Fault::OldSize, Fault::OldSync, Fault::Preallocation, Fault::LeftoverWithoutBatch}) {
    SCOPED_TRACE(int(fault));
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    auto journal = *Journal::create_new(dir.file("7.jnl"), ops);
    fill_to(*journal, kRotationThreshold + 1);
    SharedJournalManager manager(FileOps::system());
    if (fault != Fault::LeftoverWithoutBatch) {
      // The sealed size the list is given is asked of the journal's calls.
      if (fault == Fault::OldSize) ops->fail_at("7.jnl", FileOp::Fstat, EIO, 0, FailingFileOps::kAlways);
      if (fault == Fault::OldSync) ops->fail({FileOp::Fsync, FileOp::DirSync}, EIO, 0, FailingFileOps::kAlways);
      if (fault == Fault::Preallocation) ops->fail(FileOp::Ftruncate, EIO, 0, FailingFileOps::kAlways);
      auto r = journal->maybe_rotate(manager, {}, UINT64_MAX);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().get_if<IoError>()->code, EIO);
      EXPECT_EQ(*journal->path(), dir.file("7.jnl"));
      EXPECT_TRUE(manager.manager.sealed_journals().empty());
      EXPECT_EQ(fs::exists(dir.file("8.jnl")), fault == Fault::Preallocation);  // left behind
      ops->heal();
    } else {
      write_file(dir.file("8.jnl"), Bytes(4096, 0));
    }
    auto rotated = journal->maybe_rotate(manager, {}, UINT64_MAX);
    ASSERT_TRUE(rotated) << rotated.error().debug();
    EXPECT_TRUE(*rotated);
    EXPECT_EQ(*journal->path(), dir.file("8.jnl"));
    EXPECT_EQ(file_size(dir.file("8.jnl")), kPreallocatedSize);
    ASSERT_EQ(manager.manager.sealed_journals().size(), 1u);
    EXPECT_EQ(manager.manager.sealed_journals().front().path, dir.file("7.jnl"));
    ASSERT_TRUE(journal->with_writer([](Writer& w) {
      return w.write_raw(1, as_bytes("n"), as_bytes("v"), ValueType::Value, 2);
    }));
    ASSERT_TRUE(journal->persist(PersistMode::SyncAll));
    EXPECT_EQ(read_all(dir.file("8.jnl"), JournalMode::Sealed).batches.size(), 1u);
  }
}

TEST(JournalTest, RotationNeverReplacesANextFileHoldingABatch) {
  TempDir dir;
  auto journal = *Journal::create_new(dir.file("7.jnl"), FileOps::system());
  fill_to(*journal, kRotationThreshold + 1);
  const Bytes with_batch = batch_of({TestItem{1, "k", "v"}}, 1);
  write_file(dir.file("8.jnl"), with_batch);
  SharedJournalManager manager(FileOps::system());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = journal->maybe_rotate(manager, {}, UINT64_MAX);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<IoError>()->code, EEXIST);
    EXPECT_EQ(*journal->path(), dir.file("7.jnl"));
    EXPECT_TRUE(manager.manager.sealed_journals().empty());
    EXPECT_EQ(read_file(dir.file("8.jnl")), with_batch);
  }
}

TEST(JournalTest, RotationRefusesAnUnnumberedFileName) {
  TempDir dir;
  auto journal = *Journal::create_new(dir.file("journal.jnl"), FileOps::system());
  fill_to(*journal, kRotationThreshold + 1);
  SharedJournalManager manager(FileOps::system());
  EXPECT_EQ(journal->maybe_rotate(manager, {}, UINT64_MAX).error().debug(), "JournalRecovery(InvalidFileName)");
  EXPECT_EQ(*journal->path(), dir.file("journal.jnl"));
  EXPECT_TRUE(manager.manager.sealed_journals().empty());
}

TEST(JournalFileNameTest, ParsesOnlyDecimalIdsWithTheSuffix) {
  EXPECT_EQ(journal_file_name(7), "7.jnl");
  EXPECT_EQ(parse_journal_id("0.jnl"), 0u);
  EXPECT_EQ(parse_journal_id("18446744073709551615.jnl"), UINT64_MAX);
  // Only the names journal_file_name gives: a sign or a leading zero makes a stray file.
  for (const char* bad : {"", ".jnl", "x.jnl", "1.jn", "-1.jnl", "1 .jnl", "18446744073709551616.jnl", "1.jnl.tmp",
                          "+.jnl", "++5.jnl", "5.JNL", "5.jnl.corrupt", "+5.jnl", "005.jnl", "00.jnl", "01.jnl"}) {
    EXPECT_EQ(parse_journal_id(bad), std::nullopt) << bad;
  }
}

manager::Item sealed_journal(const TempDir& dir, const std::string& name, std::vector<EvictionWatermark> marks) {
  const std::string path = dir.file(name);
  write_file(path, Bytes(10, 0));
  return manager::Item{path, std::move(marks), 100};
}

TEST(JournalManagerTest, MaintenanceDeletesOldestFirstOnlyWhenFlushed) {
  TempDir dir;
  JournalManager m(FileOps::system());
  auto a = keyspace("a", std::nullopt, 5);   // A's keyspace has not flushed to 10
  auto b = keyspace("b", std::nullopt, 30);  // B's keyspace has flushed
  m.enqueue(sealed_journal(dir, "1.jnl", {{a, 10}}));
  m.enqueue(sealed_journal(dir, "2.jnl", {{b, 20}}));
  EXPECT_EQ(m.disk_space_in_bytes(), 200u);
  ASSERT_TRUE(m.maintenance());
  EXPECT_EQ(m.sealed_journals().size(), 2u);  // B waits for A
  EXPECT_TRUE(fs::exists(dir.file("2.jnl")));

  a->persisted = 10;  // equal to the watermark: flushed
  ASSERT_TRUE(m.maintenance());
  EXPECT_TRUE(m.sealed_journals().empty());
  EXPECT_EQ(m.disk_space_in_bytes(), 0u);
  EXPECT_FALSE(fs::exists(dir.file("1.jnl")));
  EXPECT_FALSE(fs::exists(dir.file("2.jnl")));
}

TEST(JournalManagerTest, DeletedKeyspacesDoNotHoldBackAndTablelessOnesDo) {
  TempDir dir;
  JournalManager m(FileOps::system());
  auto gone = keyspace("gone", std::nullopt, std::nullopt);
  gone->deleted = true;
  auto tableless = keyspace("tableless", std::nullopt, std::nullopt);
  m.enqueue(sealed_journal(dir, "1.jnl", {{gone, 10}}));
  m.enqueue(sealed_journal(dir, "2.jnl", {{tableless, 1}}));
  ASSERT_TRUE(m.maintenance());
  ASSERT_EQ(m.sealed_journals().size(), 1u);
  EXPECT_EQ(m.sealed_journals().front().path, dir.file("2.jnl"));
}

TEST(JournalManagerTest, FailedDeletionKeepsTheJournalListed) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  JournalManager m(ops);
  m.enqueue(sealed_journal(dir, "1.jnl", {}));
  ops->fail(FileOp::Unlink, EIO, 0, FailingFileOps::kAlways);
  auto r = m.maintenance();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->code, EIO);
  EXPECT_EQ(m.sealed_journals().size(), 1u);
  ops->heal();
  ASSERT_TRUE(m.maintenance());
  EXPECT_TRUE(m.sealed_journals().empty());
}

TEST(JournalManagerTest, EnqueueSaturatesTheDiskSpace) {
  JournalManager m(FileOps::system());
  m.enqueue(manager::Item{"a", {}, UINT64_MAX - 1});
  m.enqueue(manager::Item{"b", {}, 5});
  EXPECT_EQ(m.disk_space_in_bytes(), UINT64_MAX);
  m.clear();
  EXPECT_EQ(m.disk_space_in_bytes(), 0u);
}

TEST(JournalManagerTest, SizeControlAsksTheKeyspacesHoldingBackTheOldestToRotate) {
  JournalManager m(FileOps::system());
  auto behind = keyspace("behind", std::nullopt, 3);
  auto tableless = keyspace("tableless", std::nullopt, std::nullopt);
  auto flushed = keyspace("flushed", std::nullopt, 50);
  m.enqueue(manager::Item{"1.jnl", {{behind, 10}, {tableless, 10}, {flushed, 50}}, 600});
  m.enqueue(manager::Item{"2.jnl", {{flushed, 60}}, 600});
  ask_to_release_oldest(m, 1201);  // below the limit: nothing
  EXPECT_EQ(behind->rotations + tableless->rotations + flushed->rotations, 0);
  ScopedLogCapture logs;
  ask_to_release_oldest(m, 1200);
  EXPECT_EQ(behind->rotations, 1);
  EXPECT_EQ(tableless->rotations, 1);
  EXPECT_EQ(flushed->rotations, 0);
  EXPECT_EQ(logs.find("Rotating \"behind\" to try to reduce journal size").size(), 1u);
}

// A release the full channel dropped is asked again after the next message, until it is
// offered; then nothing more is asked. (Once a burst of writes ends, no write asks again.)
TEST(JournalManagerTest, ADroppedReleaseIsAskedAgainUntilOffered) {
  SharedJournalManager shared(FileOps::system());
  auto pinning = keyspace("pinning", 1, std::nullopt);
  shared.manager.enqueue(manager::Item{"1.jnl", {{pinning, 1}}, 1000});
  pinning->offered = false;
  EXPECT_FALSE(ask_to_release_oldest(shared.manager, 1000));
  shared.release_dropped = true;
  ask_again_to_release_oldest(shared, 1000);
  EXPECT_EQ(pinning->rotations, 2);
  EXPECT_TRUE(shared.release_dropped);
  pinning->offered = true;
  ask_again_to_release_oldest(shared, 1000);
  EXPECT_EQ(pinning->rotations, 3);
  EXPECT_FALSE(shared.release_dropped);
  ask_again_to_release_oldest(shared, 1000);
  EXPECT_EQ(pinning->rotations, 3);
}

// The calls that change files, by op and file name, in order.
std::vector<std::string> changes(const FailingFileOps& ops) {
  std::vector<std::string> out;
  for (const auto& call : ops.calls()) {
    if (call.op == FileOp::Pwrite || call.op == FileOp::Write || call.op == FileOp::Fsync ||
        call.op == FileOp::Fdatasync || call.op == FileOp::DirSync || call.op == FileOp::Unlink ||
        call.op == FileOp::Ftruncate) {
      // A folder's sync is named by its role: the test's folder has a random name.
      const std::string name = call.op == FileOp::DirSync ? "folder" : fs::path(call.path).filename().string();
      out.push_back(std::string(file_op_name(call.op)) + " " + name);
    }
  }
  return out;
}

// A release writes the id of the oldest journal still needed to the slot of the active head
// that does not hold the current id, and syncs the file's data, before it deletes anything: one
// sync, whatever it deletes, and the folder is synced after the deletions. A failed write or
// sync deletes nothing. A release that does not move the id (or lets nothing go) writes nothing.
TEST(JournalManagerTest, AReleaseRecordsTheOldestJournalNeededBeforeItDeletes) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  SharedJournalManager shared(ops);
  auto ks = keyspace("ks", 1, std::nullopt);
  const Journal::WatermarkSource marks = [&] { return std::vector<EvictionWatermark>{{ks, *ks->memtable}}; };
  auto journal = Journal::create_new(dir.file("0.jnl"), ops).value();
  const auto write_and_rotate = [&](uint64_t seqno) {
    ks->memtable = seqno;
    ASSERT_TRUE(journal->with_writer([&](Writer& w) {
      return w.write_raw(1, as_bytes("k"), as_bytes("v"), store::ValueType::Value, seqno);
    }));
    ASSERT_TRUE(journal->maybe_rotate_with(shared, marks, UINT64_MAX, 0).value());
  };
  const auto head_of = [&](const std::string& name) {
    const std::optional<Entry::Head> head = read_journal_head(dir.file(name), ops).value();
    return head ? std::pair<uint64_t, int>{head->oldest_needed, head->slot} : std::pair<uint64_t, int>{99, 99};
  };
  for (uint64_t seqno = 1; seqno <= 3; ++seqno) write_and_rotate(seqno);  // 0 to 2 sealed, 3 active
  EXPECT_EQ(head_of("1.jnl"), (std::pair<uint64_t, int>{0, 0}));
  EXPECT_EQ(head_of("3.jnl"), (std::pair<uint64_t, int>{0, 0}));

  ops->clear_calls();
  ASSERT_TRUE(journal->release_flushed(shared));  // nothing flushed: nothing written
  EXPECT_TRUE(changes(*ops).empty());

  ks->persisted = 2;  // 0 and 1 may go, 2 stays
  ops->fail_at("3.jnl", FileOp::Fdatasync, EIO);
  EXPECT_FALSE(journal->release_flushed(shared));
  EXPECT_TRUE(fs::exists(dir.file("0.jnl")));
  EXPECT_EQ(shared.manager.sealed_journals().size(), 3u);
  ops->heal();
  ops->clear_calls();
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_EQ(changes(*ops), (std::vector<std::string>{"Pwrite 3.jnl", "Fdatasync 3.jnl", "Unlink 0.jnl", "Unlink 1.jnl",
                                                     "DirSync folder"}));
  EXPECT_EQ(head_of("3.jnl"), (std::pair<uint64_t, int>{2, 1}));
  EXPECT_EQ(shared.manager.sealed_journals().size(), 1u);

  // The next release writes the other slot, and names the active journal once none stays.
  ks->persisted = 3;
  ops->clear_calls();
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_EQ(changes(*ops), (std::vector<std::string>{"Pwrite 3.jnl", "Fdatasync 3.jnl", "Unlink 2.jnl", "DirSync folder"}));
  EXPECT_EQ(head_of("3.jnl"), (std::pair<uint64_t, int>{3, 0}));

  // A journal listed again below the id the head names (its deletion undone by a power cut, and
  // listed by the recovery) goes without a write.
  write_file(dir.file("1.jnl"), Bytes(10, 0));
  shared.manager.enqueue(manager::Item{dir.file("1.jnl"), {}, 10});
  ops->clear_calls();
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_EQ(changes(*ops), (std::vector<std::string>{"Unlink 1.jnl", "DirSync folder"}));

  // A new journal's head names the oldest journal listed, or the one just sealed.
  write_and_rotate(4);  // 3 sealed, 4 active
  EXPECT_EQ(head_of("4.jnl"), (std::pair<uint64_t, int>{3, 0}));
  write_and_rotate(5);  // 4 sealed, 5 active
  EXPECT_EQ(head_of("5.jnl"), (std::pair<uint64_t, int>{3, 0}));
  shared.manager.clear();
}

// An active journal without a head (the store's first, or one from before heads were written)
// lets the flushed journals go without a write, as before; but after a rotation failed once it
// may have made the next file, whose head would then name a journal deleted, they wait for a
// rotation that succeeds.
TEST(JournalManagerTest, WithoutAHeadJournalsGoAsBeforeUnlessARotationLeftANextFile) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  SharedJournalManager shared(ops);
  auto journal = Journal::create_new(dir.file("5.jnl"), ops).value();
  ASSERT_TRUE(journal->with_writer([&](Writer& w) {
    return w.write_raw(1, as_bytes("k"), as_bytes("v"), store::ValueType::Value, 1);
  }));
  shared.manager.enqueue(sealed_journal(dir, "3.jnl", {}));
  ops->clear_calls();
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_EQ(changes(*ops), (std::vector<std::string>{"Unlink 3.jnl", "DirSync folder"}));

  shared.manager.enqueue(sealed_journal(dir, "4.jnl", {}));
  const Journal::WatermarkSource none = [] { return std::vector<EvictionWatermark>(); };
  ops->fail_at("6.jnl", FileOp::Fsync, EIO);
  EXPECT_FALSE(journal->maybe_rotate_with(shared, none, UINT64_MAX, 0));
  ops->heal();
  ASSERT_TRUE(read_journal_head(dir.file("6.jnl"), ops).value());
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_TRUE(fs::exists(dir.file("4.jnl")));
  ASSERT_TRUE(journal->maybe_rotate_with(shared, none, UINT64_MAX, 0).value());
  EXPECT_EQ(read_journal_head(dir.file("6.jnl"), ops).value()->oldest_needed, 4u);
  ASSERT_TRUE(journal->release_flushed(shared));
  EXPECT_FALSE(fs::exists(dir.file("4.jnl")));
  EXPECT_FALSE(fs::exists(dir.file("5.jnl")));
  EXPECT_EQ(read_journal_head(dir.file("6.jnl"), ops).value()->oldest_needed, 6u);
  shared.manager.clear();
}

// Writers append while another thread rotates and lets flushed journals go: every release lands
// in the active journal's head (the journal lock keeps rotations out), so at every point the
// active head names a journal from which on every journal is there, and the batches read back in
// order.
TEST(JournalManagerTest, ReleasesRaceWithWritersAndRotations) {
  TempDir dir;
  SharedJournalManager shared(FileOps::system());
  auto journal = Journal::create_new(dir.file("0.jnl"), FileOps::system()).value();
  auto ks = keyspace("ks", std::nullopt, std::nullopt);
  std::atomic<uint64_t> next_seqno{1};
  std::atomic<int> writing{3};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        auto written = journal->with_writer([&](Writer& w) {
          return w.write_raw(1, as_bytes("k"), as_bytes("v"), store::ValueType::Value, next_seqno.fetch_add(1));
        });
        EXPECT_TRUE(written && *written);
      }
      writing.fetch_sub(1);
    });
  }
  // The keyspace flushes up to what it held two rotations ago: the newest sealed journals stay.
  std::vector<uint64_t> held;
  int rotations = 0;
  const Journal::WatermarkSource marks = [&] {
    held.push_back(next_seqno.load());
    return std::vector<EvictionWatermark>{{ks, held.back()}};
  };
  while (writing.load() > 0 || rotations < 8) {
    auto rotated = journal->maybe_rotate_with(shared, marks, UINT64_MAX, 0);
    ASSERT_TRUE(rotated);
    rotations += *rotated ? 1 : 0;
    if (held.size() > 2) ks->persisted = held[held.size() - 3];
    ASSERT_TRUE(journal->release_flushed(shared));
    if (writing.load() == 0 && !*rotated) {
      ASSERT_TRUE(journal->with_writer([&](Writer& w) {
        return w.write_raw(1, as_bytes("k"), as_bytes("v"), store::ValueType::Value, next_seqno.fetch_add(1));
      }));
    }
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(journal->persist(PersistMode::Buffer));
  const std::string active = journal->path().value();
  const uint64_t active_id = *parse_journal_id(fs::path(active).filename().string());
  const std::optional<Entry::Head> head = read_journal_head(active, FileOps::system()).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->journal_id, active_id);
  EXPECT_LT(head->oldest_needed, active_id) << "the newest sealed journals stay";
  for (uint64_t id = 0; id <= active_id; ++id) {
    EXPECT_EQ(fs::exists(dir.file(journal_file_name(id))), id >= head->oldest_needed) << id;
  }
  std::optional<uint64_t> last;
  for (uint64_t id = head->oldest_needed; id <= active_id; ++id) {
    const ReadAll got = read_all(dir.file(journal_file_name(id)), id == active_id ? JournalMode::Active : JournalMode::Sealed);
    ASSERT_FALSE(got.error) << got.error->debug();
    for (const ReadBatch& batch : got.batches) {
      EXPECT_TRUE(!last || batch.seqno > *last);
      last = batch.seqno;
    }
  }
  EXPECT_EQ(last, next_seqno.load() - 1);
  shared.manager.clear();
}

TEST(RecoveryResultTest, DebugForm) {
  TempDir dir;
  RecoveryResult r;
  r.active = *Journal::create_new(dir.file("3.jnl"), FileOps::system());
  EXPECT_EQ(r.debug(), "RecoveryResult { active: " + dir.file("3.jnl") + ", sealed: [], was_active_created: false }");
  r.sealed = {{1, "/db/1.jnl"}, {2, "/db/2.jnl"}};
  r.was_active_created = true;
  EXPECT_EQ(r.debug(), "RecoveryResult { active: " + dir.file("3.jnl") +
                           ", sealed: [(1, \"/db/1.jnl\"), (2, \"/db/2.jnl\")], was_active_created: true }");
}

}  // namespace
}  // namespace quelm::ostrel::journal::journal_test

#include "storage/wal/wal_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/log.h"
#include "storage/wal/wal_reader.h"
#include "wal_test_util.h"

namespace quelm::wal_writer_test {
namespace {

using testing::FailingFileOps;
using testing::FileOp;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::vector<WalRecord> read_all(const std::filesystem::path& p) {
  auto reader = WalReader::open(p, 0, *FileOps::system());
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<WalRecord> out;
  while (reader) {
    auto r = reader->next_record();
    if (!r || !*r) break;
    out.push_back(**r);
  }
  return out;
}

std::unique_ptr<WalWriter> open_writer(const std::filesystem::path& p, WalWriterOptions o = testing::writer_options()) {
  auto w = WalWriter::open(p, o);
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

TEST(WalWriterTest, OpenCreatesAHeaderAtOnce) {
  TempDir dir;
  const auto p = dir / "a.wal";
  auto w = open_writer(p);
  const Bytes file = read_file(p);
  ASSERT_EQ(file.size(), 20u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x51, 0x57, 0x41, 0x4C, 0x03, 0x00, 0x01, 0x00}));
  EXPECT_EQ(w->position(), 20u);
  EXPECT_EQ(w->record_count(), 0u);
  EXPECT_EQ(w->version(), 3);
  EXPECT_EQ(w->last_hash(), kZeroChainHash);
}

// Options as a caller leaves them reach the file through the system's calls.
TEST(WalWriterTest, DefaultOptionsUseTheSystemsFileCalls) {
  TempDir dir;
  const auto p = dir / "a.wal";
  {
    auto w = WalWriter::open(p, WalWriterOptions{});
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->append(testing::delete_record(1)));
  }
  EXPECT_EQ(read_all(p), std::vector<WalRecord>{testing::delete_record(1)});
}

TEST(WalWriterTest, OpenOfTooShortOrBadFilesFailsWithoutRepair) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, Bytes(10, 0x51));
  auto w = WalWriter::open(p, testing::writer_options());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::Io);
  EXPECT_EQ(std::get<err::Io>(w.error().payload()).error.kind, "UnexpectedEof");
  EXPECT_EQ(read_file(p), Bytes(10, 0x51));

  const auto raw = WalHeader::create(3).serialize();
  Bytes v9(raw.begin(), raw.end());
  v9[4] = 9;
  write_file(p, v9);
  w = WalWriter::open(p, testing::writer_options());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::IncompatibleFormat);

  w = WalWriter::open(dir / "no" / "such" / "dir.wal", testing::writer_options());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::Io);
}

// A new file's header is not synced (the first record's sync syncs it with the record): what a
// crash may leave of it, a file of at most a header's length whose magic, version and codec
// bytes are each zero or their own, is created again and takes records; any other byte there
// is damage the open reports without changing the file.
// A creation syncs its header before any record can be written: at a power cut a record's
// pages may reach the disk before the header's, and a header that does not read in front of
// records is damage. A crash during the creation itself leaves at most a header's length, cut
// or torn, which the next open creates again; any byte no fresh header holds is refused.
TEST(WalWriterTest, ACreationSyncsItsHeaderFirstAndWhatACrashLeavesOfItIsCreatedAgain) {
  TempDir dir;
  {
    auto ops = std::make_shared<FailingFileOps>();
    WalWriterOptions o = testing::writer_options();
    o.file_ops = ops;
    auto w = open_writer(dir / "new.wal", o);
    EXPECT_EQ(ops->count(FileOp::Fdatasync) + ops->count(FileOp::Fsync), 1u) << "the header";
    EXPECT_EQ(ops->count(FileOp::DirSync), 1u) << "the name is made durable";
    ASSERT_TRUE(w->append(testing::delete_record(1)));  // synced by the default policy
    EXPECT_EQ(ops->count(FileOp::Fdatasync), 2u) << "the header's, then the record's";
  }
  const auto fresh = WalHeader::create(3).serialize();
  const Bytes whole(fresh.begin(), fresh.end());
  const auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)); };
  Bytes crc_lost = whole;
  std::fill(crc_lost.begin() + 16, crc_lost.end(), 0);
  Bytes magic_only_last = Bytes(20, 0);
  magic_only_last[3] = whole[3];
  struct Case {
    const char* what;
    Bytes content;
    bool created_again;
  };
  Bytes foreign = whole;
  foreign[5] = 1;  // a version above 255: no fresh header holds it
  const Case cases[] = {
      {"magic cut", cut(2), true},
      {"cut before the CRC", cut(16), true},
      {"one byte", cut(1), true},
      {"twenty zero bytes", Bytes(20, 0), true},
      {"the CRC lost", crc_lost, true},
      {"one magic byte of four", magic_only_last, true},
      {"a foreign magic byte", Bytes{0x51, 0x51}, false},
      {"a foreign version byte", foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = dir / "torn.wal";
    write_file(p, c.content);
    auto w = WalWriter::open(p, testing::writer_options());
    if (!c.created_again) {
      ASSERT_FALSE(w);
      EXPECT_EQ(read_file(p), c.content);
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->position(), 20u);
    ASSERT_TRUE((*w)->append(testing::delete_record(7)));
    ASSERT_TRUE((*w)->sync());
    w->reset();
    EXPECT_EQ(read_all(p).size(), 1u);
  }
}

// A record cut after six bytes, as a torn write leaves it.
const Bytes kTornRecord = {0x30, 0x00, 0x00, 0x00, 0x02, 0x01};

// Writes three records and a torn fourth; returns the bytes of the three.
Bytes write_log_with_torn_tail(const std::filesystem::path& p) {
  {
    auto w = open_writer(p);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w->append(testing::delete_record(uint64_t(i))));
  }
  const Bytes intact = read_file(p);
  Bytes torn = intact;
  torn.insert(torn.end(), kTornRecord.begin(), kTornRecord.end());
  write_file(p, torn);
  return intact;
}

TEST(WalWriterTest, TornTailIsQuarantinedCutAndTheChainContinues) {
  TempDir dir;
  const auto p = dir / "a.wal";
  const Bytes intact = write_log_with_torn_tail(p);
  const Bytes torn = read_file(p);

  ScopedLogCapture capture;
  auto w = open_writer(p);
  auto truncating = capture.find("Truncating corrupt or incomplete records at the end of WAL");
  ASSERT_EQ(truncating.size(), 1u);
  EXPECT_EQ(*truncating[0].field("expected_len"), std::to_string(torn.size()));
  EXPECT_EQ(*truncating[0].field("valid_len"), std::to_string(intact.size()));
  EXPECT_EQ(read_file(dir / "a.wal.corrupt"), kTornRecord);
  EXPECT_EQ(read_file(p), intact);
  EXPECT_EQ(w->record_count(), 3u);
  EXPECT_EQ(w->position(), intact.size());
  ChainHash last;
  std::copy(intact.end() - 32, intact.end(), last.begin());
  EXPECT_EQ(w->last_hash(), last);

  ASSERT_TRUE(w->append(testing::delete_record(3)));
  const Bytes after = read_file(p);
  // The new record's prev_hash is the hash of the last record that survived.
  EXPECT_TRUE(std::equal(last.begin(), last.end(), after.end() - 64));
  w.reset();
  EXPECT_EQ(read_all(p).size(), 4u);
}

// A reopen on a disk that is still full: the torn tail cannot be set aside, so nothing is cut
// and the open fails with the disk's own error, an I/O error and not damage of the log. With
// room again the open cuts the tail as usual.
TEST(WalWriterTest, ATailThatCannotBeSetAsideFailsTheOpenWithTheDisksError) {
  TempDir dir;
  const auto p = dir / "a.wal";
  const Bytes intact = write_log_with_torn_tail(p);
  const Bytes torn = read_file(p);

  auto ops = std::make_shared<FailingFileOps>();
  ops->fail_at(".corrupt", testing::kAnyWrite, ENOSPC, 0, FailingFileOps::kAlways);
  WalWriterOptions o = testing::writer_options();
  o.file_ops = ops;
  auto full = WalWriter::open(p, o);
  ASSERT_FALSE(full);
  ASSERT_EQ(full.error().code(), ErrorCode::Io) << full.error().message();
  EXPECT_EQ(std::get<err::Io>(full.error().payload()).error.code, ENOSPC);
  const std::string corrupt = p.string() + ".corrupt";
  EXPECT_EQ(full.error().message(),
            fmt::format("IO error: cannot set aside bytes {} to {} of {} in {}: {}: No space left on device (os error "
                        "28)", intact.size(), torn.size(), p.string(), corrupt, corrupt));
  EXPECT_EQ(read_file(p), torn);
  EXPECT_FALSE(std::filesystem::exists(corrupt));

  EXPECT_EQ(open_writer(p)->record_count(), 3u);
  EXPECT_EQ(read_file(p), intact);
}

// The walk over an existing log at open reads through the writer's calls. A read that fails
// there fails the open and changes nothing: it is no end of the valid records, and nothing
// behind it may be cut as a torn tail.
TEST(WalWriterTest, FailedReadWhileRecoveringFailsTheOpenAndLeavesTheFile) {
  TempDir dir;
  const auto p = dir / "a.wal";
  {
    WalWriterOptions unsynced = testing::writer_options();
    unsynced.sync_mode = kSyncNever;
    auto w = open_writer(p, unsynced);
    // Over two read-ahead buffers of records, so that the walk reads three times.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w->append(testing::delete_record(uint64_t(i))));
  }
  const Bytes intact = read_file(p);
  ASSERT_GT(intact.size(), 2 * WalFileView::kBufferSize);
  // Read 0 is the header's; the walk's reads follow, each one buffer long.
  for (const size_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail(testing::kAnyRead, EIO, nth);
    WalWriterOptions o = testing::writer_options();
    o.file_ops = ops;
    auto w = WalWriter::open(p, o);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), ErrorCode::Io);
    EXPECT_THAT(w.error().message(), ::testing::HasSubstr("Input/output error"));
    EXPECT_EQ(read_file(p), intact);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.wal.corrupt"));
    EXPECT_EQ(ops->count(FileOp::Ftruncate), 0u);
  }
  EXPECT_EQ(open_writer(p)->record_count(), 2000u);
}

TEST(WalWriterTest, OlderVersionsAreContinuedWithoutTrailer) {
  TempDir dir;
  const auto p = dir / "a.wal";
  auto header = WalHeader::create(2).serialize();
  write_file(p, Bytes(header.begin(), header.end()));
  auto w = open_writer(p);
  EXPECT_EQ(w->version(), 2);
  const WalRecord r = testing::delete_record(1);
  ASSERT_TRUE(w->append(r));
  const size_t payload = encode_wal_record(r)->size();
  EXPECT_EQ(read_file(p).size(), 20 + payload + 8);
  w.reset();
  w = open_writer(p);
  EXPECT_EQ(w->record_count(), 1u);
  EXPECT_EQ(w->version(), 2);
}

TEST(WalWriterTest, SyncPolicies) {
  struct Step {
    int records;  // 1: append, more: one batch_append
    bool expect_sync;
  };
  struct Case {
    const char* name;
    uint8_t mode;
    std::optional<uint64_t> threshold;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"every append", kSyncEveryAppend, 5, {{1, true}, {1, true}, {4, true}}},
      {"unknown mode syncs every append", 9, std::nullopt, {{1, true}, {3, true}}},
      {"group commit, no threshold", kSyncGroupCommit, std::nullopt, {{1, true}, {1, true}, {5, true}}},
      {"group commit of 3",
       kSyncGroupCommit,
       3,
       {{1, false}, {1, false}, {1, true}, {1, false}, {1, false}, {1, true}, {1, false}, {5, true}, {1, false}}},
      {"never", kSyncNever, std::nullopt, {{1, false}, {5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    WalWriterOptions o = testing::writer_options();
    o.sync_mode = c.mode;
    o.flush_threshold = c.threshold;
    o.file_ops = ops;
    auto w = open_writer(dir / "a.wal", o);
    uint64_t n = 0;
    for (const Step& s : c.steps) {
      const size_t before = ops->count(FileOp::Fdatasync);
      std::vector<WalRecord> batch;
      for (int i = 0; i < s.records; ++i) batch.push_back(testing::delete_record(n++));
      ASSERT_TRUE(s.records == 1 ? w->append(batch[0]) : w->batch_append(batch));
      EXPECT_EQ(ops->count(FileOp::Fdatasync) - before, s.expect_sync ? 1u : 0u) << "after record " << n;
      if (s.expect_sync) {
        EXPECT_EQ(w->appends_since_sync(), 0u);
        EXPECT_EQ(read_file(dir / "a.wal").size(), w->position());  // synced means written
      }
    }
    EXPECT_EQ(w->record_count(), n);
  }
}

TEST(WalWriterTest, NoSyncModeBuffersUntilFullAndWritesOutOnDrop) {
  TempDir dir;
  const auto p = dir / "a.wal";
  auto ops = std::make_shared<FailingFileOps>();
  WalWriterOptions o = testing::writer_options();
  o.sync_mode = kSyncNever;
  o.buffer_size = 0;  // clamped to 1024
  o.file_ops = ops;
  auto w = open_writer(p, o);
  EXPECT_EQ(w->buffer_capacity(), 1024u);
  const size_t syncs_after_open = ops->count(FileOp::Fdatasync);
  int appended = 0;
  while (read_file(p).size() == 20) {
    ASSERT_TRUE(w->append(testing::delete_record(uint64_t(appended++))));
    ASSERT_LT(appended, 100);
  }
  EXPECT_GT(appended * 80, 1024);  // the first write came when 1 KiB was full, not before
  w.reset();
  EXPECT_EQ(read_all(p).size(), size_t(appended));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), syncs_after_open);

  for (auto [requested, expected] : std::vector<std::pair<size_t, size_t>>{
           {1024, 1024}, {1000, 1024}, {4096, 4096}, {size_t(100) << 20, size_t(32) << 20}}) {
    o.buffer_size = requested;
    EXPECT_EQ(open_writer(dir / "b.wal", o)->buffer_capacity(), expected);
  }
}

// A disk that fills in the middle of a record: the append fails, the writer refuses the next
// one, and reopening keeps every record acknowledged before and cuts the partial one.
TEST(WalWriterTest, FailedWriteFailsTheWriterAndReopenRecovers) {
  TempDir dir;
  const auto p = dir / "a.wal";
  auto ops = std::make_shared<FailingFileOps>();
  WalWriterOptions o = testing::writer_options();
  o.sync_mode = kSyncEveryAppend;
  o.file_ops = ops;
  auto w = open_writer(p, o);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->append(testing::delete_record(uint64_t(i))));
  ops->cut_writes_after(30);  // the next record gets 30 of its bytes
  auto failed = w->append(testing::insert_record(5, 200));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::Io);
  EXPECT_TRUE(w->failed());
  ops->uncut_writes();
  auto refused = w->append(testing::delete_record(6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Wal);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("refuses appends after an earlier write failure"));
  w.reset();

  auto reopened = open_writer(p);
  EXPECT_EQ(reopened->record_count(), 5u);
  EXPECT_EQ(read_file(dir / "a.wal.corrupt").size(), 30u);
  ASSERT_TRUE(reopened->append(testing::delete_record(7)));
  reopened.reset();
  auto records = read_all(p);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records.back(), testing::delete_record(7));
}

// Group commit acknowledges records before they are written; when the write that would
// carry them fails, the failed writer must not append its buffer behind the partial bytes.
TEST(WalWriterTest, FailedWriterDropsItsBuffer) {
  TempDir dir;
  const auto p = dir / "a.wal";
  auto ops = std::make_shared<FailingFileOps>();
  WalWriterOptions o = testing::writer_options();
  o.sync_mode = kSyncGroupCommit;
  o.flush_threshold = 3;
  o.buffer_size = 1024;
  o.file_ops = ops;
  auto w = open_writer(p, o);
  ASSERT_TRUE(w->append(testing::delete_record(0)));
  ASSERT_TRUE(w->append(testing::delete_record(1)));
  EXPECT_EQ(read_file(p).size(), 20u);
  ops->cut_writes_after(10);
  ASSERT_FALSE(w->append(testing::delete_record(2)));
  ops->uncut_writes();
  w.reset();
  EXPECT_EQ(read_file(p).size(), 30u);
  auto reopened = open_writer(p);
  EXPECT_EQ(reopened->record_count(), 0u);
  EXPECT_EQ(read_file(dir / "a.wal.corrupt").size(), 10u);
}

TEST(WalWriterTest, FailedSyncFailsTheWriter) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  WalWriterOptions o = testing::writer_options();
  o.file_ops = ops;
  auto w = open_writer(dir / "a.wal", o);
  ops->fail(FileOp::Fdatasync, EIO, 0, FailingFileOps::kAlways);
  auto r = w->append(testing::delete_record(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(w->appends_since_sync(), 1u);  // not reset by the failed sync
  ops->heal();
  EXPECT_FALSE(w->append(testing::delete_record(2)));
  EXPECT_FALSE(w->sync());
}

TEST(WalWriterTest, RotationIsDueAtTheSizeLimitButNeverAutomatic) {
  TempDir dir;
  const auto p = dir / "a.wal";
  WalWriterOptions o = testing::writer_options();
  o.max_file_size = 300;
  auto w = open_writer(p, o);
  int n = 0;
  while (!w->rotation_due()) ASSERT_TRUE(w->append(testing::delete_record(uint64_t(n++))));
  EXPECT_GE(w->position(), 300u);
  ASSERT_TRUE(w->append(testing::delete_record(uint64_t(n++))));  // still the same file
  EXPECT_EQ(read_all(p).size(), size_t(n));

  ASSERT_TRUE(w->replace_with_fresh_file());
  EXPECT_EQ(w->position(), 20u);
  EXPECT_EQ(w->record_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.wal.tmp"));
  ASSERT_TRUE(w->append(testing::delete_record(99)));
  const Bytes file = read_file(p);
  EXPECT_EQ(Bytes(file.end() - 64, file.end() - 32), Bytes(32, 0));  // a new chain
  w.reset();
  EXPECT_EQ(read_all(p), std::vector<WalRecord>{testing::delete_record(99)});
}

}  // namespace
}  // namespace quelm::wal_writer_test


#include "storage/wal/wal_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/crc32c.h"
#include "base/log.h"
#include "storage/wal/wal_writer.h"
#include "wal_test_util.h"

namespace quelm::wal_reader_test {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A log file built byte by byte: header of `version`, then the given payloads framed.
Bytes build_log(uint16_t version, const std::vector<Bytes>& payloads) {
  const auto h = WalHeader::create(version).serialize();
  Bytes out(h.begin(), h.end());
  ChainHash prev = kZeroChainHash;
  for (const Bytes& p : payloads) append_framed_record(out, p, version, prev);
  return out;
}

Bytes payload_of(const WalRecord& r) { return *encode_wal_record(r); }

std::vector<Bytes> delete_payloads(int n, int from = 0) {
  std::vector<Bytes> out;
  for (int i = from; i < from + n; ++i) out.push_back(payload_of(testing::delete_record(uint64_t(i))));
  return out;
}

std::vector<WalRecord> read_all(const std::filesystem::path& p) {
  auto reader = WalReader::open(p, 0, *FileOps::system());
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<WalRecord> out;
  while (true) {
    auto r = reader->next_record();
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) break;
    out.push_back(**r);
  }
  return out;
}

ValidRegion region_of(const std::filesystem::path& p, size_t trailer) {
  auto r = recover_valid_records(p, read_file(p).size(), trailer, *FileOps::system());
  EXPECT_TRUE(r);
  return *r;
}

TEST(WalReaderTest, HeaderOnlyFile) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, build_log(3, {}));
  const ValidRegion region = region_of(p, 64);
  EXPECT_EQ(region.valid_len, 20u);
  EXPECT_EQ(region.record_count, 0u);
  EXPECT_TRUE(read_all(p).empty());
}

TEST(WalReaderTest, ReadsEveryKindInOrderFromEachVersion) {
  const std::vector<WalRecord> records = {
      testing::insert_record(1), WalRecord{WalRecord::Update{9, testing::test_node(2)}}, testing::delete_record(3),
      WalRecord{WalRecord::Marker{5, 6u, {}}}, WalRecord{WalRecord::TxnBegin{1}}, WalRecord{WalRecord::TxnNote{2, 3}},
      WalRecord{WalRecord::TxnCommit{1}}, WalRecord{WalRecord::TxnAbort{4}}};
  std::vector<Bytes> payloads;
  for (const auto& r : records) payloads.push_back(payload_of(r));
  for (uint16_t version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto p = dir / "a.wal";
    write_file(p, build_log(version, payloads));
    EXPECT_EQ(read_all(p), records);
    const ValidRegion region = region_of(p, wal_trailer_len(version));
    EXPECT_EQ(region.record_count, records.size());
    EXPECT_EQ(region.valid_len, read_file(p).size());
  }
}

// Junk inserted between two records loses nothing: the record behind it continues the chain,
// so both are read and the junk stays (it is not a tail).
TEST(WalReaderTest, GarbageBetweenRecordsIsSkippedAndCovered) {
  TempDir dir;
  const auto p = dir / "a.wal";
  Bytes file = build_log(3, delete_payloads(2));
  const size_t first_end = 20 + (file.size() - 20) / 2;
  file.insert(file.begin() + long(first_end), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
  const size_t second_at = first_end + 5;
  write_file(p, file);

  ScopedLogCapture capture;
  const ValidRegion region = region_of(p, 64);
  EXPECT_EQ(region.record_count, 2u);
  EXPECT_EQ(region.valid_len, file.size());
  EXPECT_EQ(region.damaged_bytes, 5u);
  EXPECT_EQ(region.gap_at, std::nullopt);
  auto recovered = capture.find("Scan-forward bypassed corrupt bytes and recovered next transaction.");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(*recovered[0].field("corrupt_bytes_skipped"), "5");
  EXPECT_EQ(*recovered[0].field("recovered_offset"), std::to_string(second_at));
  ASSERT_EQ(capture.find("Corrupt record detected in WAL. Entering Scan-Forward mode to locate next valid "
                         "transaction...").size(), 1u);

  capture.clear();
  EXPECT_EQ(read_all(p), (std::vector<WalRecord>{testing::delete_record(0), testing::delete_record(1)}));
  EXPECT_EQ(capture.find("WalReader detected corrupt record. Scanning forward to recover next valid transaction...")
                .size(), 1u);
  EXPECT_EQ(capture.find("Scan-forward bypassed corrupt bytes and recovered next transaction.").size(), 1u);
}

// Scan-forward resumes at the very next offset: after a single junk byte the next record is
// found at once, whether it is the first record of the file or a later one.
TEST(WalReaderTest, RecordAfterASingleJunkByteIsRecovered) {
  TempDir dir;
  const Bytes clean = build_log(3, delete_payloads(3));
  const size_t rec = (clean.size() - 20) / 3;
  for (const size_t at : {size_t{20}, 20 + rec, 20 + 2 * rec}) {
    SCOPED_TRACE(at);
    Bytes file = clean;
    file.insert(file.begin() + long(at), uint8_t{0x5A});
    const auto p = dir / "a.wal";
    write_file(p, file);
    ScopedLogCapture capture;
    const ValidRegion region = region_of(p, 64);
    EXPECT_EQ(region.record_count, 3u);
    EXPECT_EQ(region.damaged_bytes, 1u);
    EXPECT_EQ(region.valid_len, file.size());
    auto recovered = capture.find("Scan-forward bypassed corrupt bytes and recovered next transaction.");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(*recovered[0].field("corrupt_bytes_skipped"), "1");
    EXPECT_EQ(*recovered[0].field("recovered_offset"), std::to_string(at + 1));
    EXPECT_EQ(read_all(p), (std::vector<WalRecord>{testing::delete_record(0), testing::delete_record(1),
                                                   testing::delete_record(2)}));
  }
}

// A damaged record in the middle of a log is a gap: the records behind it must not be read at
// positions one too early. The reader fails there, and a writer's open sets a copy of the file
// aside and fails, leaving the file as it was.
TEST(WalReaderTest, BitFlipInsideTheLogIsAGap) {
  TempDir dir;
  const auto p = dir / "a.wal";
  std::vector<WalRecord> written;
  {
    auto w = WalWriter::open_with_buffer(p, kSyncNever, 4096, std::nullopt, FileOps::system());
    ASSERT_TRUE(w);
    for (int i = 0; i < 50; ++i) {
      written.push_back(testing::insert_record(uint64_t(i), 40));
      ASSERT_TRUE((*w)->append(written.back()));
    }
  }
  Bytes file = read_file(p);
  const size_t rec = wal_record_size(encode_wal_record(written[0])->size(), 3);
  const size_t damaged_at = 20 + 20 * rec;
  file[damaged_at + 4 + 10] ^= 0x10;  // inside the payload of record 20
  write_file(p, file);

  ScopedLogCapture capture;
  auto reader = WalReader::open(p, 0, *FileOps::system());
  ASSERT_TRUE(reader);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(**reader->next_record(), written[size_t(i)]) << i;
  auto gap = reader->next_record();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().code(), ErrorCode::Wal);
  EXPECT_THAT(gap.error().message(), ::testing::HasSubstr(fmt::format("{} has lost records in its middle", p.string())));
  EXPECT_THAT(gap.error().message(), ::testing::HasSubstr(fmt::format("byte offset {} ", damaged_at)));
  EXPECT_FALSE(reader->next_record());  // and stays failed
  auto invalid = capture.events();
  ASSERT_FALSE(invalid.empty());
  EXPECT_THAT(invalid[0].message, ::testing::StartsWith(fmt::format(
                                      "WAL record at current_pos={} is invalid. len={}, is_crc_valid=false",
                                      damaged_at, rec - 72)));

  const ValidRegion region = region_of(p, 64);
  EXPECT_EQ(region.gap_at, damaged_at);
  EXPECT_EQ(region.record_count, 20u);

  auto w = WalWriter::open_with_buffer(p, kSyncNever, 4096, std::nullopt, FileOps::system());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::Wal);
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr(fmt::format("byte offset {} ", damaged_at)));
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr("a copy of the file is in " + p.string() + ".corrupt"));
  EXPECT_EQ(read_file(p), file);
  EXPECT_EQ(read_file(p.string() + ".corrupt"), file);
}

// Each kind of break in the chain is a gap; a file of a version without chain hashes cannot
// show that damage lost nothing, so any damage with a record behind it is one too.
TEST(WalReaderTest, ChainBreaksAreGaps) {
  TempDir dir;
  const Bytes three = build_log(3, delete_payloads(3));
  const size_t rec = (three.size() - 20) / 3;
  struct Case {
    const char* what;
    Bytes file;
    uint64_t gap_at;
  };
  Bytes spliced = build_log(3, delete_payloads(1));  // record 0, then record 2 of another log
  const Bytes other = build_log(3, delete_payloads(2, 1));
  spliced.insert(spliced.end(), other.begin() + long(20 + rec), other.end());
  Bytes dropped = three;  // record 1 cut out cleanly, nothing damaged in its place
  dropped.erase(dropped.begin() + long(20 + rec), dropped.begin() + long(20 + 2 * rec));
  Bytes first_lost = three;
  first_lost[24] ^= 0xFF;
  Bytes v2 = build_log(2, delete_payloads(3));
  const size_t rec2 = (v2.size() - 20) / 3;
  v2[20 + rec2 + 5] ^= 0x01;
  const std::vector<Case> cases = {
      {"record from another chain", spliced, 20 + rec},
      {"record cut out without damage", dropped, 20 + rec},
      {"first record damaged", first_lost, 20},
      {"version 2, damaged record between two", v2, 20 + rec2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = dir / "a.wal";
    write_file(p, c.file);
    EXPECT_EQ(region_of(p, c.file[4] == 3 ? 64 : 0).gap_at, c.gap_at);
    auto reader = WalReader::open(p, 0, *FileOps::system());
    ASSERT_TRUE(reader);
    Result<std::optional<WalRecord>> r;
    do r = reader->next_record();
    while (r && *r);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(fmt::format("byte offset {} ", c.gap_at)));
  }
}

TEST(WalReaderTest, TornEndsEndTheLog) {
  struct Case {
    const char* name;
    size_t cut;  // bytes removed from the end of a 3-record version 3 file
    Bytes extra;  // bytes added after that
    uint64_t expect_records;
    bool expect_warning;
  };
  const std::vector<Case> cases = {
      {"trailer short by 10", 10, {}, 2, true},
      {"length field torn", 0, {0x05, 0x00, 0x00}, 3, false},
      {"payload torn", 60, {}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto p = dir / "a.wal";
    Bytes file = build_log(3, delete_payloads(3));
    const size_t full = file.size();
    const size_t rec = (full - 20) / 3;
    file.resize(file.size() - c.cut);
    file.insert(file.end(), c.extra.begin(), c.extra.end());
    write_file(p, file);
    ScopedLogCapture capture;
    EXPECT_EQ(read_all(p).size(), c.expect_records);
    EXPECT_EQ(capture.find(fmt::format("WAL: Bounds check failed for record at pos {}: len={}, file_len={}",
                                       20 + 2 * rec, rec - 72, file.size()))
                  .size(),
              c.expect_warning ? 1u : 0u);
    if (!c.expect_warning) {
      EXPECT_TRUE(capture.events().empty());
    }
    const ValidRegion region = region_of(p, 64);
    EXPECT_EQ(region.record_count, c.expect_records);
    EXPECT_EQ(region.valid_len, 20 + c.expect_records * rec);
  }
}

// The last record of a file, damaged: when every byte of it is on disk (and, with a trailer,
// the trailer continues the chain) it was written whole and possibly acknowledged, so a bad
// checksum is damage: the reader fails at it, and a writer's open fails and changes nothing.
// A length field that no longer fits the file cannot be told from a torn write and is cut.
TEST(WalReaderTest, AWholeLastRecordThatFailsItsChecksumIsDamageNotATornTail) {
  struct Case {
    const char* what;
    uint16_t version;
    size_t offset_in_last;  // the byte flipped, from the start of the last record
    uint8_t mask;
    bool damage;
  };
  constexpr size_t kPayload = 10;  // a delete record's
  const std::vector<Case> cases = {
      {"payload byte", 3, 4 + 3, 0x01, true},
      {"checksum byte", 3, 4 + kPayload + 1, 0x80, true},
      {"payload byte, no trailer", 2, 4 + 3, 0x01, true},
      {"length raised past the end of the file", 3, 1, 0x10, false},
      {"previous hash in the trailer", 3, 8 + kPayload + 5, 0x04, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto p = dir / "a.wal";
    Bytes file = build_log(c.version, delete_payloads(3));
    const size_t rec = (file.size() - 20) / 3;
    ASSERT_EQ(rec, kPayload + 8 + wal_trailer_len(c.version));
    const size_t last = 20 + 2 * rec;
    file[last + c.offset_in_last] ^= c.mask;
    write_file(p, file);
    const size_t trailer = wal_trailer_len(c.version);

    auto reader = WalReader::open(p, 0, *FileOps::system());
    ASSERT_TRUE(reader);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(**reader->next_record(), testing::delete_record(uint64_t(i)));
    const ValidRegion region = region_of(p, trailer);
    EXPECT_EQ(region.record_count, 2u);
    auto w = WalWriter::open_with_buffer(p, kSyncNever, 4096, std::nullopt, FileOps::system());
    if (!c.damage && c.offset_in_last > 8) {
      // The record itself is intact: its trailer breaks the chain, which is a gap.
      EXPECT_FALSE(reader->next_record());
      EXPECT_EQ(region.gap_at, last);
      EXPECT_FALSE(w);
      continue;
    }
    auto end = reader->next_record();
    if (c.damage) {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().code(), ErrorCode::Wal);
      EXPECT_THAT(end.error().message(),
                  ::testing::HasSubstr(fmt::format("{} has a damaged record at byte offset {}:", p.string(), last)));
      EXPECT_FALSE(reader->next_record());  // and stays failed
      EXPECT_EQ(region.damaged_record_at, last);
      EXPECT_EQ(region.gap_at, std::nullopt);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), end.error().message());
      EXPECT_EQ(read_file(p), file);
      EXPECT_FALSE(std::filesystem::exists(p.string() + ".corrupt"));
    } else {
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, std::nullopt);
      EXPECT_EQ(region.damaged_record_at, std::nullopt);
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ((*w)->record_count(), 2u);
      EXPECT_EQ(read_file(p).size(), last);
    }
  }
}

TEST(WalReaderTest, CrcMatchingPayloadThatDoesNotDecodeIsInvalid) {
  TempDir dir;
  const auto p = dir / "a.wal";
  Bytes file = build_log(3, {Bytes{0x09, 0x01}});  // tag 9, correct CRC
  Bytes good = build_log(3, delete_payloads(1));
  file.insert(file.end(), good.begin() + 20, good.end());
  write_file(p, file);
  ScopedLogCapture capture;
  EXPECT_EQ(read_all(p), std::vector<WalRecord>{testing::delete_record(0)});
  auto events = capture.events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_THAT(events[0].message, ::testing::HasSubstr("is_crc_valid=true"));
  EXPECT_THAT(events[0].message, ::testing::HasSubstr("is_deser_ok=false"));
  EXPECT_THAT(events[0].message, ::testing::HasSubstr("payload_prefix=[9, 1]"));
  auto skipped = capture.find("Scan-forward bypassed corrupt bytes and recovered next transaction.");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("corrupt_bytes_skipped"), std::to_string(2 + 8 + 64));
}

TEST(WalReaderTest, LengthLimitIsTheWritersLimit) {
  TempDir dir;
  // A well-formed Insert one byte over the limit, framed with a correct CRC by hand, is never
  // valid.
  const Bytes over = *encode_wal_record(testing::insert_of_payload_size(size_t(kWalMaxRecordLen) + 1));
  ASSERT_EQ(over.size(), size_t(kWalMaxRecordLen) + 1);
  ASSERT_TRUE(decode_wal_record(over));
  Bytes file = build_log(3, {over});
  const auto p = dir / "over.wal";
  write_file(p, file);
  {
    auto fd = open_fd(p, O_RDONLY, 0666, *FileOps::system());
    ASSERT_TRUE(fd);
    WalFileView view(fd->get(), *FileOps::system());
    EXPECT_EQ(check_record_at(view, 20, file.size(), 64), false);
  }
  EXPECT_EQ(region_of(p, 64).record_count, 0u);

  // One at the limit is written and read back.
  const auto q = dir / "limit.wal";
  auto w = WalWriter::open_with_buffer(q, kSyncEveryAppend, 65536, std::nullopt, FileOps::system());
  ASSERT_TRUE(w);
  const WalRecord at_limit = testing::insert_of_payload_size(kWalMaxRecordLen);
  ASSERT_TRUE((*w)->append(at_limit));
  const WalRecord too_big = testing::insert_of_payload_size(size_t(kWalMaxRecordLen) + 1);
  const uint64_t before = read_file(q).size();
  auto refused = (*w)->append(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::ResourceLimit);
  EXPECT_FALSE((*w)->failed());  // nothing was written, the writer goes on
  EXPECT_EQ(read_file(q).size(), before);
  ASSERT_TRUE((*w)->append(testing::delete_record(1)));
  w->reset();
  EXPECT_EQ(read_all(q), (std::vector<WalRecord>{at_limit, testing::delete_record(1)}));
}

TEST(WalReaderTest, OpenFailuresNameTheShard) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, Bytes(19, 0x51));
  auto r = WalReader::open(p, 0, *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Wal);
  EXPECT_EQ(r.error().message(),
            "WAL error: Failed to open WAL shard 0 during recovery: WAL error: WAL file is truncated or too small for "
            "header");
  Bytes bad = build_log(3, {});
  bad[4] = 0;
  write_file(p, bad);
  r = WalReader::open(p, 2, *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("WAL error: Failed to open WAL shard 2 during recovery: WAL "
                                                         "version mismatch: expected 3, found 0."));
  r = WalReader::open(dir / "missing.wal", 1, *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("WAL error: Failed to open WAL shard 1 during recovery: IO "
                                                         "error: "));
}

TEST(WalQuarantineTest, PicksTheFirstFreeNameAndCopiesTheTail) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  write_file(dir / "a.wal.corrupt", {});
  write_file(dir / "a.wal.corrupt.1", {});
  ScopedLogCapture capture;
  ASSERT_TRUE(quarantine_corrupt_tail(p, 5, 8, *FileOps::system()));
  EXPECT_EQ(read_file(dir / "a.wal.corrupt.2"), (Bytes{6, 7, 8}));
  auto events = capture.find("Quarantined corrupt WAL tail before truncation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("bytes"), "3");
  EXPECT_EQ(*events[0].field("backup"), (dir / "a.wal.corrupt.2").string());
  EXPECT_TRUE(quarantine_corrupt_tail(p, 8, 8, *FileOps::system()));  // nothing to copy
  EXPECT_FALSE(std::filesystem::exists(dir / "a.wal.corrupt.3"));
}

// A quarantine name that cannot be inspected fails the copy with Io naming it: passed over as
// a name in use, the failure would end as "all 1000 quarantine files exist".
TEST(WalQuarantineTest, ANameThatCannotBeInspectedFailsTheCopy) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  testing::FailingFileOps ops;
  ops.fail_at(p.string() + ".corrupt", testing::FileOp::Stat, EIO);
  auto r = quarantine_corrupt_tail(p, 5, 8, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: " + p.string() + ".corrupt: Input/output error (os error 5)");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"a.wal"});
}

// With every quarantine name taken the tail has nowhere to go: the writer's open fails and
// leaves the file as it was, instead of cutting the tail without a copy.
TEST(WalQuarantineTest, AllNamesTakenFailsTheOpenAndKeepsTheTail) {
  TempDir dir;
  const auto p = dir / "a.wal";
  Bytes file = build_log(3, delete_payloads(2));
  file.insert(file.end(), {0x01, 0x02, 0x03});
  write_file(p, file);
  write_file(dir / "a.wal.corrupt", {});
  for (int i = 1; i <= 999; ++i) write_file(dir / ("a.wal.corrupt." + std::to_string(i)), {});
  auto w = WalWriter::open_with_buffer(p, kSyncEveryAppend, 65536, std::nullopt, FileOps::system());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::Wal);
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr("all 1000 quarantine files"));
  EXPECT_EQ(read_file(p), file);

  std::filesystem::remove(dir / "a.wal.corrupt.500");
  w = WalWriter::open_with_buffer(p, kSyncEveryAppend, 65536, std::nullopt, FileOps::system());
  ASSERT_TRUE(w);
  EXPECT_EQ(read_file(dir / "a.wal.corrupt.500"), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(read_file(p).size(), file.size() - 3);
}

// The last of the 1000 names is used when every name before it is taken.
TEST(WalQuarantineTest, TheLastNameIsUsedWhenAllBeforeItAreTaken) {
  TempDir dir;
  const auto p = dir / "a.wal";
  write_file(p, Bytes{1, 2, 3, 4, 5, 6});
  write_file(dir / "a.wal.corrupt", {});
  for (int i = 1; i <= 998; ++i) write_file(dir / ("a.wal.corrupt." + std::to_string(i)), {});
  ASSERT_TRUE(quarantine_corrupt_tail(p, 2, 6, *FileOps::system()));
  EXPECT_EQ(read_file(dir / "a.wal.corrupt.999"), (Bytes{3, 4, 5, 6}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.wal.corrupt.1000"));
  auto none = quarantine_corrupt_tail(p, 2, 6, *FileOps::system());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("all 1000 quarantine files"));
}

}  // namespace
}  // namespace quelm::wal_reader_test

namespace quelm::wal_reader_test {
namespace {

// Random damage (bit flips, cut ends, inserted and overwritten bytes, fixed seed): the reader
// returns the first records written, in order, and then ends or reports a gap or a damaged
// whole last record; the recovery walk agrees; a writer's open fails exactly there and
// otherwise leaves a file that reads back the same.
TEST(WalReaderFuzzTest, RandomDamageNeverYieldsForeignRecordsAndReaderAgreesWithRecovery) {
  std::vector<WalRecord> originals;
  std::vector<Bytes> payloads;
  for (uint64_t i = 0; i < 30; ++i) {
    originals.push_back(i % 3 == 0 ? testing::insert_record(i, 10 + i) : testing::delete_record(i));
    payloads.push_back(*encode_wal_record(originals.back()));
  }
  const Bytes pristine = build_log(3, payloads);
  std::mt19937 rng(7);
  TempDir dir;
  int gaps = 0;
  for (int iteration = 0; iteration < 150; ++iteration) {
    SCOPED_TRACE(iteration);
    Bytes file = pristine;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = 20 + rng() % (file.size() - 20);
      switch (rng() % 4) {
        case 0: file[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: file.resize(at); break;
        case 2: file.insert(file.begin() + long(at), size_t(1 + rng() % 9), uint8_t(rng())); break;
        default: for (size_t k = at; k < std::min(file.size(), at + 6); ++k) file[k] = uint8_t(rng()); break;
      }
      if (file.size() <= 21) break;
    }
    const auto p = dir / ("f" + std::to_string(iteration) + ".wal");
    write_file(p, file);
    // What the reader returns before it ends or finds a gap is exactly the first records
    // written: none skipped, none reordered, none foreign.
    std::vector<WalRecord> got;
    bool found_gap = false;
    {
      auto reader = WalReader::open(p, 0, *FileOps::system());
      ASSERT_TRUE(reader);
      while (true) {
        auto r = reader->next_record();
        if (!r) {
          EXPECT_EQ(r.error().code(), ErrorCode::Wal);
          found_gap = true;
          break;
        }
        if (!*r) break;
        got.push_back(**r);
      }
    }
    ASSERT_LE(got.size(), originals.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), originals.begin())) << "a record skipped, foreign or reordered";
    const ValidRegion region = region_of(p, 64);
    EXPECT_EQ(region.gap_at.has_value() || region.damaged_record_at.has_value(), found_gap);
    EXPECT_EQ(region.record_count, got.size());
    gaps += found_gap;
    {
      auto w = WalWriter::open_with_buffer(p, kSyncNever, 4096, std::nullopt, FileOps::system());
      ASSERT_EQ(w.has_value(), !found_gap);
      if (w) {
        EXPECT_EQ((*w)->record_count(), got.size());
      }
    }
    if (!found_gap) {
      EXPECT_EQ(read_all(p), got);
    }
  }
  EXPECT_GT(gaps, 20);  // the damage kinds do reach the middle of the log
}

}  // namespace
}  // namespace quelm::wal_reader_test

// The bulk import stream: its frame and count checks, the per-record checks, what a record is
// stored as, the chunks and the audit record, and the faults it mends (records without derived
// entries, unchecked keys, metadata kinds and sparse vectors dropped, history reused).
#include "db/bulk_import_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/bulk_import.h"
#include "db/derived_keys.h"
#include "db/record_lifecycle.h"
#include "db/record_listing.h"
#include "db/text_index_keys.h"
#include "record_api_test_util.h"
#include "storage/engine/shredded_rows.h"
#include "testing/engine_internals.h"

namespace quelm::testing::bulk_import_stream_test {
namespace {

// Records written before a test moves g_record_clock_ms carry this time, so expected timestamps
// are given as T0 plus an offset.
constexpr uint64_t T0 = kRecordClockStart;

// The declared count is passed apart from the body and is not checked against it here, so that a
// test can build a stream whose header disagrees with its records.
std::vector<uint8_t> stream_of(uint64_t declared, std::string_view body) {
  const auto header = encode_bulk_import_header(declared);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string rec(std::string_view ns, std::string_view key, std::string_view extra = "",
                std::string_view payload = "imported words") {
  return fmt::format(R"({{"namespace":"{}","key":"{}","payload":"{}","metadata":{{}}{}}})", ns, key, payload,
                     extra);
}

std::string array_of(const std::vector<std::string>& records) {
  return "[" + fmt::format("{}", fmt::join(records, ",")) + "]";
}

// The declared count is taken from the list, so an import made here gets past the count check and
// can fail only for another reason.
Result<BulkImportReport> import(const RecordHandle& h, const std::vector<std::string>& records) {
  return bulk_import_stream(*h, stream_of(records.size(), array_of(records)));
}

std::string message_of(const Result<BulkImportReport>& r) { return r ? "ok" : r.error().message(); }

TEST(BulkImportStreamTest, FrameAndCountErrorsWriteNothing) {
  // Offsets in the 17-byte header: bytes 0 to 7 are the magic text, whose last byte is the newline
  // replaced here, byte 8 is the version, and bytes 9 to 16 are the count. The case cut to 16
  // bytes below therefore lacks just the last count byte.
  std::vector<uint8_t> cr = stream_of(0, "[]");
  cr[7] = '\r';
  std::vector<uint8_t> v2 = stream_of(0, "[]");
  v2[8] = 2;
  const std::vector<uint8_t> good = stream_of(1, array_of({rec("main", "a")}));
  struct Case {
    std::vector<uint8_t> stream;
    std::string message;
  } cases[] = {
      {{}, "IO error: failed to fill whole buffer"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 16), "IO error: failed to fill whole buffer"},
      {cr, "Validation error on header: invalid magic bytes: expected QDBJSON\\n"},
      {v2, "Validation error on version: unsupported format version: 2"},
      {stream_of(1, "[]"), "Validation error on count: declared 1 records but got 0"},
      {stream_of(2, array_of({rec("main", "a")})), "Validation error on count: declared 2 records but got 1"},
      // A bad record after a good one: the checking pass refuses the body before any write.
      {stream_of(2, "[" + rec("main", "a") + ",{}]"),
       "Validation error on body: JSON deserialization failed: missing field `namespace` at line 1 column "
       "75"},
      {stream_of(1, array_of({rec("main", "a")}) + " x"),
       "Validation error on body: JSON deserialization failed: trailing characters at line 1 column 75"},
  };
  // Both JSON errors fall on column 75. A default record with a one-letter key is 71 characters,
  // so with the opening bracket it ends at column 72. In the first body a comma and {} follow, and
  // the closing brace of {} is column 75. In the second, the bracket, a space and x follow, and x
  // is column 75.
  for (const Case& c : cases) {
    RecordHandle h = open_record_handle();
    // Taking the contents after opening leaves out whatever opening the handle wrote, so the
    // comparison below sees the import's own writes.
    const auto before = backend_contents(*h.backend);
    EXPECT_EQ(message_of(bulk_import_stream(*h, c.stream)), c.message);
    EXPECT_EQ(backend_contents(*h.backend), before) << c.message;
    EXPECT_EQ(read_text(h.audit_path()), "") << c.message;
  }
}

TEST(BulkImportStreamTest, EmptyArrayAuditsWithoutReason) {
  RecordHandle h = open_record_handle();
  // White space around the array is accepted, and an import of no records is a success that counts
  // zero batches. It still leaves one audit line, whose final dash stands where a quarantine count
  // would be.
  EXPECT_EQ(bulk_import_stream(*h, stream_of(0, " \n[]\n")).value(), (BulkImportReport{0, 0, 0, 0}));
  EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"bulk_import ok N/A/N/A -"}));
}

TEST(BulkImportStreamTest, ReadOnlyRefusedBeforeReadingAndTheFileOpenedFirst) {
  RecordHandle h = open_record_handle();
  // The stream given to this handle is empty and would fail as a short header if it were read.
  // Getting the read_only error shows that the mode is checked first.
  Embedded ro = reopen_read_only(h);
  EXPECT_EQ(
      bulk_import_stream(ro, {}).error().message(),
      "Validation error on read_only: this operation is not available when QuelmDB is opened read-only");
  // For a file the order is the other way round: the handle is still read-only, but the missing
  // file is reported, as an Io error and not as a Validation error.
  const Result<BulkImportReport> missing =
      bulk_import_file(ro, (h.dir->path() / "absent.qdbdump").string(), *FileOps::system());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().is<err::Io>(), true) << missing.error().message();
}

TEST(BulkImportStreamTest, FileImportsWithinTheBaseDirectoryOnly) {
  TempDir base;
  Config config;
  // A relative name is looked up under this directory. The same bytes are also written outside it,
  // so the refusal of the second import comes from where the file is and not from what it holds.
  config.export_base_dir = base.path();
  RecordHandle h = open_record_handle(config);
  const std::vector<uint8_t> bytes = stream_of(2, array_of({rec("main", "a"), rec("main", "b")}));
  write_file(base.path() / "in.qdbdump", bytes);
  write_file(h.dir->path() / "outside.qdbdump", bytes);
  EXPECT_EQ(bulk_import_file(*h, "in.qdbdump", *FileOps::system()).value().total_records, 2u);
  EXPECT_TRUE(h->get("main", "b").value().has_value());
  const Result<BulkImportReport> outside =
      bulk_import_file(*h, (h.dir->path() / "outside.qdbdump").string(), *FileOps::system());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().is<err::Validation>(), true) << outside.error().message();
  // An empty file inside the directory passes the path check and then fails in the header reader,
  // with the same text as an empty stream.
  write_file(base.path() / "empty.qdbdump", {});
  EXPECT_EQ(message_of(bulk_import_file(*h, "empty.qdbdump", *FileOps::system())),
            "IO error: failed to fill whole buffer");
}

TEST(BulkImportStreamTest, PerRecordChecksEndTheImportAtTheFailingRecord) {
  // A message that begins with a question mark is not compared whole: the rest names the field
  // that a Validation error must mention. These cases are refused by checks shared with put. The
  // number 1e39 is valid JSON but lies beyond the float range, so it is refused both as a
  // confidence and as a vector element.
  struct Case {
    std::string record;
    std::string message;
  } cases[] = {
      {rec("main", "x", R"(,"confidence":1.5)"),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {rec("main", "x", R"(,"confidence":-0.1)"),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {rec("main", "x", R"(,"confidence":1e39)"),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {rec("main", "x", R"(,"valid_at_ms":0)"),
       "Validation error on valid_at_ms: must be greater than 0; omit the field to default to the import "
       "timestamp"},
      {rec("main", "x", R"(,"confidence_class":"Derived")"),
       "Validation error on confidence_class: derived records are not supported by bulk import; use "
       "put_batch"},
      {rec("main", "x", R"(,"derived_from":["a"])"),
       "Validation error on confidence_class: derived records are not supported by bulk import; use "
       "put_batch"},
      // Put's own checks, before the node is built.
      {rec("has space", "x"), "?namespace"},
      {rec("main", "nul\\u0000key"), "?key"},
      {rec("main", "x", R"(,"vector":[1e39])"), "?vector"},
  };
  for (const Case& c : cases) {
    RecordHandle h = open_record_handle();
    // The bad record stands between two good ones, all in one chunk of the default size. The
    // record before it must still be stored, the one after it must not, and no audit line is
    // written, so a failed import can leave part of its records behind.
    const Result<BulkImportReport> r = import(h, {rec("main", "first"), c.record, rec("main", "third")});
    ASSERT_FALSE(r.has_value()) << c.record;
    if (c.message[0] == '?') {
      EXPECT_EQ(r.error().is<err::Validation>(), true) << r.error().message();
      EXPECT_NE(r.error().message().find("on " + c.message.substr(1)), std::string::npos)
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(h->get("main", "first").value().has_value()) << c.record;
    EXPECT_FALSE(h->get("main", "third").value().has_value()) << c.record;
    EXPECT_EQ(read_text(h.audit_path()), "") << c.record;
    // The stored first record must have its derived entries even though the import ended in an
    // error.
    expect_families_equal_rebuild(*h);
  }
}

TEST(BulkImportStreamTest, AcceptedEdgeValues) {
  RecordHandle h = open_record_handle();
  // These values sit on the accepted side of the checks. Both ends of the confidence range, 0.0
  // and 1.0, are allowed, an empty derived_from does not make a record derived, and a null
  // valid_at_ms counts as omitted and takes the import time, whereas 0 is refused in the test
  // above.
  const Result<BulkImportReport> rr = import(
      h,
      {rec("main", "a", R"(,"confidence":0.0)"), rec("main", "b", R"(,"confidence":1.0,"derived_from":[])"),
       rec("main", "c", R"(,"valid_at_ms":null,"confidence_class":"Asserted")"),
       rec("main", "z", R"(,"vector":[0,0,0],"sparse_vector":{})"), rec("main", "e", R"(,"vector":[])")});
  ASSERT_TRUE(rr.has_value()) << rr.error().message();
  const BulkImportReport r = *rr;
  EXPECT_EQ(r.total_records, 5u);
  EXPECT_EQ(h->get("main", "a").value()->confidence, 0.0f);
  EXPECT_EQ(h->get("main", "c").value()->valid_at_ms, T0);
  // An empty vector is accepted and reads back as no vector at all; the all-zero vector of the
  // next check ends the same way.
  EXPECT_EQ(h->get("main", "e").value()->vector, std::nullopt);
  EXPECT_EQ(h->get("main", "z").value()->vector, std::nullopt);  // as put stores it
  expect_families_equal_rebuild(*h);
}

TEST(BulkImportStreamTest, StoresEveryFieldTheStreamCarries) {
  RecordHandle h = open_record_handle();
  const std::string metadata =
      R"({"s":{"String":"v"},"d":{"DateTime":"2024-01-02T03:04:05Z"},"l":{"ListInt":[1,2]},"n":"Null","f":{"Float":0.5}})";
  // The valid_at_ms of 77 is far from the clock's T0, so a mix-up with the created or updated time
  // would show. The other numbers, such as 0.5, 0.25 and 0.75, are exact in binary and can be
  // compared with ==.
  const std::string record = fmt::format(
      R"({{"namespace":"main","key":"k","payload":"alpha beta","metadata":{},"vector":[0.5,0.25],)"
      R"("sparse_vector":{{"12":0.5}},"ttl_ms":10000000000000,"valid_at_ms":77,"confidence":0.75}})",
      metadata);
  const BulkImportReport report = import(h, {record}).value();
  EXPECT_EQ(report.total_records, 1u);
  EXPECT_EQ(report.batches_committed, 1u);
  const MemoryRecord r = h->get("main", "k").value().value();
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.created_at_ms, T0);
  EXPECT_EQ(r.updated_at_ms, T0);
  EXPECT_EQ(r.valid_at_ms, 77u);
  // The time to live is counted from the import time: T0 plus the 10,000,000,000,000 ms given in
  // the record.
  EXPECT_EQ(r.expires_at_ms, T0 + 10'000'000'000'000);
  EXPECT_EQ(r.confidence, 0.75f);
  EXPECT_EQ(r.confidence_class, ConfidenceClass::Asserted);
  EXPECT_EQ(r.vector, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(r.sparse_vector, (std::map<uint32_t, float>{{12, 0.5f}}));
  ASSERT_EQ(r.metadata.size(), 5u);
  EXPECT_EQ(r.metadata.at("d").kind(), ValueKind::DateTime);
  EXPECT_EQ(r.metadata.at("l"), Value::list_int({1, 2}));
  EXPECT_TRUE(r.metadata.at("n").is_null());
  EXPECT_EQ(r.quarantined_at_ms, std::nullopt);
  // A record with metadata gets a shredded row under its node id. The replacement test below
  // checks the opposite, that a new record with empty metadata leaves none.
  EXPECT_TRUE(ShreddedRowStore::get(EngineInternals::backend(*engine_of(*h)), r.node_id).value().has_value());
  expect_families_equal_rebuild(*h);
}

TEST(BulkImportStreamTest, ImportedRecordsAreIndexedAtOnce) {
  RecordHandle h = open_record_handle();
  ASSERT_TRUE(import(h, {rec("main", "a", "", "zebra crossing")}).has_value());
  const StorageBackend& b = EngineInternals::backend(*engine_of(*h));
  // The entries are read from the backend directly, before any listing, so they must have been
  // written by the import itself and not filled in by a later read.
  EXPECT_TRUE(b.get(BackendPartition::NamespaceIndex, namespace_index_key("main", "a")).value().has_value());
  EXPECT_TRUE(b.get(BackendPartition::TextIndex, posting_key("main", "zebra", "a")).value().has_value());
  MemoryListOptions page;
  page.limit = 10;
  const MemoryListPage listed = h->list("main", page).value();
  ASSERT_EQ(listed.records.size(), 1u);
  EXPECT_EQ(listed.records[0].key, "a");
  EXPECT_EQ(listed.records[0].payload, "zebra crossing");
  expect_families_equal_rebuild(*h);
}

TEST(BulkImportStreamTest, ReplacingARecordDropsItsOldEntriesAndHistoryAndKeepsItsQuarantine) {
  RecordHandle h = open_record_handle();
  // Two puts prepare the replaced record: the first quarantines it, and the second, with the flag
  // off, makes version 2 and leaves the quarantine in place. The import then has a quarantine,
  // older versions, text postings and a metadata row to deal with.
  MemoryInput old = input_of("main", "k", "ancient parchment");
  old.metadata = {{"colour", Value::string("red")}};
  old.quarantine = true;
  ASSERT_TRUE(h->put(old).has_value());
  old.quarantine = false;
  ASSERT_TRUE(h->put(old).has_value());
  const MemoryRecord before = h->get("main", "k").value().value();
  ASSERT_EQ(before.version, 2u);
  ASSERT_TRUE(before.quarantined_at_ms.has_value());

  // The clock moves on so that created_at_ms can tell a new record from a kept one.
  g_record_clock_ms = T0 + 1000;
  // The member metadata2 is unknown to the reader and is skipped, so the new record's metadata
  // stays empty and the old colour must vanish.
  ASSERT_TRUE(import(h, {rec("main", "k", R"(,"metadata2":1)", "fresh words")}).has_value());
  const MemoryRecord after = h->get("main", "k").value().value();
  EXPECT_EQ(after.version, 1u);
  EXPECT_EQ(after.created_at_ms, T0 + 1000);
  EXPECT_EQ(after.payload, "fresh words");
  EXPECT_TRUE(after.metadata.empty());
  // The quarantine state is the part that outlives the replacement; version, creation time,
  // payload and metadata all start afresh. An import therefore cannot be used to release a
  // quarantined record by leaving the flag out.
  EXPECT_EQ(QuarantineState::from_record(after), QuarantineState::from_record(before));
  const StorageEngine& e = *engine_of(*h);
  // Versions restart at 1, so snapshots of the old record would share their numbers with those of
  // the new one. They have to be removed with the replacement.
  EXPECT_TRUE(history_versions(EngineInternals::backend(e), "main", "k").empty());
  EXPECT_FALSE(EngineInternals::backend(e)
                   .get(BackendPartition::TextIndex, posting_key("main", "parchment", "k"))
                   .value());
  EXPECT_EQ(ShreddedRowStore::get(EngineInternals::backend(e), after.node_id).value(), std::nullopt);
  expect_families_equal_rebuild(*h);

  // The next put continues from the import's version 1, with no old snapshot in its way.
  g_record_clock_ms = T0 + 2000;
  EXPECT_EQ(h->put(input_of("main", "k", "later")).value().version, 2u);
  EXPECT_EQ(history_versions(EngineInternals::backend(e), "main", "k"), (std::vector<uint64_t>{2}));
}

TEST(BulkImportStreamTest, AnExpiredRecordIsReplacedAsIfDeleted) {
  RecordHandle h = open_record_handle();
  MemoryInput old = input_of("main", "k", "short lived");
  old.ttl_ms = 10;
  old.quarantine = true;
  ASSERT_TRUE(h->put(old).has_value());
  // The record expired at T0 + 10, so at T0 + 100 it is 90 ms past its end though nothing has
  // deleted it. Its quarantine is not carried over, unlike that of a live record in the test
  // above.
  g_record_clock_ms = T0 + 100;
  ASSERT_TRUE(import(h, {rec("main", "k")}).has_value());
  const MemoryRecord r = h->get("main", "k").value().value();
  EXPECT_EQ(r.quarantined_at_ms, std::nullopt);
  EXPECT_TRUE(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k").empty());
  expect_families_equal_rebuild(*h);
}

TEST(BulkImportStreamTest, QuarantineAskedForWithAndWithoutReviewDays) {
  // With 30 days the review falls due at T0 + 30 * 86,400,000, which is T0 + 2,592,000,000 ms.
  // With 0 days the record is quarantined all the same but has no due time.
  for (uint32_t days : {30u, 0u}) {
    Config config;
    config.quarantine_review_default_days = days;
    RecordHandle h = open_record_handle(config);
    // The plain record between the two quarantined ones checks that the report and the audit line
    // count the flagged records and not the total of three.
    const BulkImportReport r = import(h, {rec("main", "q", R"(,"quarantine":true)"), rec("main", "p"),
                                          rec("main", "r", R"(,"quarantine":true)")})
                                   .value();
    EXPECT_EQ(r.quarantined, 2u);
    const MemoryRecord q = h->get("main", "q").value().value();
    EXPECT_EQ(q.quarantined_at_ms, T0);
    EXPECT_EQ(q.quarantine_reason, "explicit_write");
    EXPECT_EQ(q.quarantined_by, "system:bulk_import");
    EXPECT_EQ(q.quarantine_review_due_ms,
              days ? std::optional<uint64_t>(T0 + days * 86'400'000ull) : std::nullopt);
    EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"bulk_import ok N/A/N/A 2 quarantined"}));
  }
}

TEST(BulkImportStreamTest, ChunkSizeIsTheIntervalOrTenThousand) {
  Config config;
  EXPECT_EQ(bulk_chunk_size(config), 10'000u);
  // An interval of 0 is read as if it were unset; taken literally it would give chunks that hold
  // no record.
  config.bulk_commit_interval = 0;
  EXPECT_EQ(bulk_chunk_size(config), 10'000u);
  config.bulk_commit_interval = 1;
  EXPECT_EQ(bulk_chunk_size(config), 1u);
}

TEST(BulkImportStreamTest, ChunksCountedByTheCommitInterval) {
  struct Case {
    std::optional<uint32_t> interval;
    uint64_t records;
    uint64_t batches;
  } cases[] = {{std::nullopt, 0, 0}, {1, 5, 5}, {2, 5, 3}, {5, 5, 1}, {7, 5, 1}};
  for (const Case& c : cases) {
    Config config;
    config.bulk_commit_interval = c.interval;
    RecordHandle h = open_record_handle(config);
    std::string body = "[";
    for (uint64_t i = 0; i < c.records; ++i) body += (i ? "," : "") + rec("main", std::to_string(i), "", "w");
    body += "]";
    const BulkImportReport r = bulk_import_stream(*h, stream_of(c.records, body)).value();
    EXPECT_EQ(r.total_records, c.records);
    EXPECT_EQ(r.batches_committed, c.batches) << c.records;
  }
}

// A write of a chunk's companions that fails ends the import at that chunk: its shredded rows
// (a stale row of the replaced record would stay) and its history purge (the old snapshots
// would meet the new version count). With chunks of one record, the records before it stay
// and none after it is written; with one chunk of three, its nodes may be stored, and the
// derived indexes are rebuilt so that they hold what is stored.
TEST(BulkImportStreamTest, AFailedCompanionWriteEndsTheImportAtItsChunk) {
  // Both keys belong to record b, the middle one of the import, so with chunks of one the fault
  // leaves a's chunk untouched.
  const std::string row_key = shredded_row_key(memory_node_id("main", "b"));
  const std::string history = version_prefix("main", "b");
  struct Case {
    FailingBackend::Call call;
    BackendPartition partition;
    std::string key;  // of the failing call; empty for any
    std::optional<uint32_t> interval;
  } cases[] = {{FailingBackend::Call::WriteBatch, kShreddedRowPartition, row_key, 1},
               {FailingBackend::Call::ScanPrefix, BackendPartition::Versions, history, 1},
               {FailingBackend::Call::WriteBatch, kShreddedRowPartition, "", std::nullopt},
               {FailingBackend::Call::ScanPrefix, BackendPartition::Versions, history, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", int(c.call), c.interval.value_or(0)));
    Config config;
    config.bulk_commit_interval = c.interval;
    RecordHandle h = open_record_handle(config);
    // This put runs before the fault is set. It gives b the metadata row and the history that the
    // import must replace, and it is the source of the one audit line expected at the end.
    MemoryInput old = input_of("main", "b", "old words");
    old.metadata = {{"colour", Value::string("red")}};
    ASSERT_TRUE(h->put(old).has_value());
    // A call fails when its kind and partition match and its key equals the case's key, or the
    // case's key is empty. The lambda refers to the loop's own c, so it has to be cleared before
    // the next case.
    h.backend->fault = [&](FailingBackend::Call call, BackendPartition p, std::string_view key) {
      return call == c.call && p == c.partition && (c.key.empty() || key == c.key)
                 ? std::optional(Error::io_other("refused"))
                 : std::nullopt;
    };
    const Result<BulkImportReport> r = import(
        h, {rec("main", "a"),
            R"({"namespace":"main","key":"b","payload":"new","metadata":{"colour":{"String":"blue"}}})",
            rec("main", "c")});
    // The fault is removed before the checks, which read the same backend and could otherwise be
    // refused themselves.
    h.backend->clear_failures();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "IO error: refused");
    // With one chunk for all three records it is not fixed which nodes were stored, so the places
    // of a and c are checked for chunks of one alone.
    if (c.interval) {
      EXPECT_TRUE(h->get("main", "a").value().has_value());
      EXPECT_FALSE(h->get("main", "c").value().has_value());
    }
    EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"put ok main/b -"}));
    expect_families_equal_rebuild(*h);
  }
}

// A key given twice in one chunk: the second record replaces the first, as two imports would,
// and the derived indexes hold the second alone.
TEST(BulkImportStreamTest, AKeyTwiceInAChunkEndsAsItsLastRecord) {
  RecordHandle h = open_record_handle();
  const BulkImportReport r =
      import(h, {rec("main", "a", R"(,"quarantine":true)", "first words"), rec("main", "b"),
                 rec("main", "a", "", "second words"), rec("main", "c")})
          .value();
  EXPECT_EQ(r.total_records, 4u);
  EXPECT_EQ(r.batches_committed, 1u);
  // The count covers records that ask for quarantine. The second record for a inherits the state
  // from the first without asking, so it does not raise the count to 2.
  EXPECT_EQ(r.quarantined, 1u);
  const MemoryRecord a = h->get("main", "a").value().value();
  EXPECT_EQ(a.payload, "second words");
  // The second record replaces the first like any import over a stored key, so the version is 1
  // again and not 2.
  EXPECT_EQ(a.version, 1u);
  EXPECT_EQ(a.quarantined_by, "system:bulk_import");  // kept from the record it replaced
  EXPECT_TRUE(h->get("main", "c").value().has_value());
  expect_families_equal_rebuild(*h);
}
// Records that reach kBulkGroupBytes split a chunk into more writes, each its own batch of
// shredded rows, so that an import of large records never holds the interval's records at
// once; the chunk is still one commit, and every record is stored and indexed.
TEST(BulkImportStreamTest, AChunkIsSplitWhereItsRecordsReachTheByteBound) {
  RecordHandle h = open_record_handle();
  // Four records reach the bound, three do not.
  // Long words, so that the texts are few tokens to index.
  const std::string word(4000, 'f');
  // The loop adds whole words until the text is at least a quarter of the bound, so four records
  // are sure to reach it. The word{} put in front of it later differs from record to record, which
  // gives each one a posting of its own to look up.
  std::string filler;
  while (filler.size() < kBulkGroupBytes / 4) filler += word + " ";
  std::vector<std::string> records;
  std::set<std::string> row_keys;
  for (int i = 0; i < 10; ++i) {
    const std::string key = fmt::format("r{}", i);
    records.push_back(rec("main", key, "", fmt::format("word{} {}", i, filler)));
    // These keys are how the batches of shredded rows are told apart from the other batches the
    // backend saw.
    row_keys.insert(shredded_row_key(memory_node_id("main", key)));
  }
  const Result<BulkImportReport> imported = import(h, records);
  ASSERT_TRUE(imported.has_value()) << message_of(imported);
  EXPECT_EQ(imported->total_records, 10u);
  EXPECT_EQ(imported->batches_committed, 1u);
  size_t row_batches = 0;
  // The backend keeps the batches written to it. One whose first operation has a key from the set
  // is counted as one group's row batch; the visit reads the key whichever kind of operation it
  // is.
  for (const std::vector<BackendWriteOp>& batch : h.backend->batches) {
    if (batch.empty()) continue;
    const std::string first = std::visit([](const auto& op) { return op.key; }, batch.front().op);
    if (row_keys.contains(first)) ++row_batches;
  }
  EXPECT_EQ(row_batches, 3u);  // 4 + 4 + 2
  const StorageBackend& b = EngineInternals::backend(*engine_of(*h));
  // Records 0, 4 and 8 open the three groups. Looking up all ten records and their own words shows
  // that none was lost or left unindexed where one group ends and the next begins.
  for (int i = 0; i < 10; ++i) {
    const std::string key = fmt::format("r{}", i);
    const auto stored = h->get("main", key);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_TRUE(stored->has_value()) << key;
    const auto posting = b.get(BackendPartition::TextIndex, posting_key("main", fmt::format("word{}", i), key));
    ASSERT_TRUE(posting.has_value()) << posting.error().message();
    EXPECT_TRUE(posting->has_value()) << key;
  }
  expect_families_equal_rebuild(*h);
}

}  // namespace
}  // namespace quelm::testing::bulk_import_stream_test

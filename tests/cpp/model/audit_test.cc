/*
 * Checks the audit logger, which appends one JSON line per event and moves the log aside once it
 * has reached a byte limit. Before writing, a record looks at the current size; if the limit is
 * reached, it deletes the oldest rotated file, shifts the others up by one, moves the log to
 * number 1 and then writes to a new log. The tests compare whole file contents, make single file
 * steps fail through a replaceable file layer, and run several threads at once. The last ones
 * cover opening from the configuration and the timestamp format.
 */
#include "model/audit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::audit_test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory. The log sits in a "logs" subdirectory that the
// fixture does not create, so opening the logger has to make it.
class AuditLogTest : public ::testing::Test {
 protected:
  // Reads in binary mode so that the comparison is byte for byte. A file that does not exist reads
  // as an empty string, which some tests use to show that a rotated file is gone.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The fixed timestamp makes the line text, and so its length, depend on the key and reason only.
  // The request id stays unset.
  static AuditEvent event(std::string key, std::optional<std::string> reason = std::nullopt) {
    return AuditEvent{"2026-01-02T03:04:05Z", "put", "agent/main", std::move(key), "ok", std::move(reason), {}};
  }
  // Returns null after a reported failure, so callers assert on the pointer before using it. The
  // error is read only when the expectation fails, because the message operands are not evaluated
  // on success.
  std::shared_ptr<AuditLogger> open(uint64_t max_bytes, uint32_t max_files) {
    auto logger = AuditLogger::open(log_, max_bytes, max_files, FileOps::system());
    EXPECT_TRUE(logger) << logger.error().message();
    return logger ? *logger : nullptr;
  }

  // The order of these three members matters: dir_ refers into tmp_, and log_ is built from dir_,
  // and members are initialised in the order they are declared.
  testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  const fs::path log_ = dir_ / "logs" / "audit.jsonl";
};

TEST_F(AuditLogTest, LineFormat) {
  auto logger = open(1 << 20, 5);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->record(event("k1")));
  AuditEvent with_all = event("k2", "3 records");
  with_all.request_id = "req-9";
  ASSERT_TRUE(logger->record(with_all));
  AuditEvent awkward = event("k\"3\n", std::nullopt);
  awkward.namespace_ = "a\\b\x01";
  ASSERT_TRUE(logger->record(awkward));
  // An absent reason is still written, as null, while an absent request id leaves its key out
  // altogether.
  EXPECT_EQ(slurp(log_),
            "{\"timestamp\":\"2026-01-02T03:04:05Z\",\"op\":\"put\",\"namespace\":\"agent/main\",\"key\":\"k1\","
            "\"outcome\":\"ok\",\"reason\":null}\n"
            "{\"timestamp\":\"2026-01-02T03:04:05Z\",\"op\":\"put\",\"namespace\":\"agent/main\",\"key\":\"k2\","
            "\"outcome\":\"ok\",\"reason\":\"3 records\",\"request_id\":\"req-9\"}\n"
            "{\"timestamp\":\"2026-01-02T03:04:05Z\",\"op\":\"put\",\"namespace\":\"a\\\\b\\u0001\",\"key\":"
            "\"k\\\"3\\n\",\"outcome\":\"ok\",\"reason\":null}\n");
}

TEST_F(AuditLogTest, InvalidUtf8IsASerializationErrorAndWritesNothing) {
  auto logger = open(1 << 20, 5);
  ASSERT_TRUE(logger);
  // The byte 0xff never occurs in UTF-8, so the event cannot become JSON text. The failure has to
  // come before any byte reaches the log.
  auto r = logger->record(event("bad\xff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Serialization);
  EXPECT_EQ(slurp(log_), "");
}

TEST_F(AuditLogTest, RotatesAtMaxBytesKeepingMaxFiles) {
  auto logger = open(200, 2);
  ASSERT_TRUE(logger);
  const std::string line1 = *event("first").to_json() + "\n";
  // The line is 116 bytes: one is below 200 and two make 232. So the second record still finds
  // room, and the third is the one that rotates.
  ASSERT_LT(line1.size(), 200u);
  ASSERT_GE(2 * line1.size(), 200u);
  ASSERT_TRUE(logger->record(event("first")));
  ASSERT_TRUE(logger->record(event("first")));  // file still below 200 bytes before this one
  EXPECT_FALSE(fs::exists(logger->rotated_path(1)));
  ASSERT_TRUE(logger->record(event("second")));  // finds >= 200 bytes: rotates first
  EXPECT_EQ(slurp(logger->rotated_path(1)), line1 + line1);
  EXPECT_EQ(slurp(log_), *event("second").to_json() + "\n");

  ASSERT_TRUE(logger->record(event("third")));  // below the limit again
  // "second" and "third" together take 117 + 116 = 233 bytes, so this record finds the limit
  // reached.
  ASSERT_TRUE(logger->record(event("fourth")));  // rotates: .1 -> .2, log -> .1
  EXPECT_EQ(slurp(logger->rotated_path(2)), line1 + line1);
  EXPECT_EQ(slurp(logger->rotated_path(1)), *event("second").to_json() + "\n" + *event("third").to_json() + "\n");
  ASSERT_TRUE(logger->record(event("fifth")));
  ASSERT_TRUE(logger->record(event("sixth")));  // the oldest file is deleted
  EXPECT_EQ(slurp(logger->rotated_path(2)), *event("second").to_json() + "\n" + *event("third").to_json() + "\n");
  EXPECT_FALSE(fs::exists(logger->rotated_path(3)));
  EXPECT_EQ(slurp(log_), *event("sixth").to_json() + "\n");
}

TEST_F(AuditLogTest, ExactlyMaxBytesRotatesOneByteShortDoesNot) {
  const std::string line = *event("k").to_json() + "\n";
  for (uint64_t max_bytes : {uint64_t(line.size()), uint64_t(line.size() + 1)}) {
    SCOPED_TRACE(max_bytes);
    // The logger of the previous pass is already destroyed here, so each limit starts with no log
    // and no rotated files.
    fs::remove_all(dir_ / "logs");
    auto logger = open(max_bytes, 1);
    ASSERT_TRUE(logger);
    ASSERT_TRUE(logger->record(event("k")));
    ASSERT_TRUE(logger->record(event("k")));
    // With the limit equal to one line, the second record finds size >= limit and rotates; with
    // one byte more it finds size < limit and appends.
    const bool rotated = max_bytes == line.size();
    EXPECT_EQ(fs::exists(logger->rotated_path(1)), rotated);
    EXPECT_EQ(slurp(log_), rotated ? line : line + line);
  }
}

TEST_F(AuditLogTest, SingleRotatedFileAndZeroLimitsRaisedToOne) {
  auto logger = open(0, 0);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->max_bytes(), 1u);
  EXPECT_EQ(logger->max_files(), 1u);
  // With a limit of one byte, each record after the first finds a non-empty log and rotates. Only
  // one rotated file is kept, so "c" pushes "b" into it and "a" is lost.
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(logger->record(event(k)));
  EXPECT_EQ(slurp(logger->rotated_path(1)), *event("b").to_json() + "\n");
  EXPECT_EQ(slurp(log_), *event("c").to_json() + "\n");
  EXPECT_FALSE(fs::exists(logger->rotated_path(2)));
}

TEST_F(AuditLogTest, FailedRotationIsRetriedByTheNextRecord) {
  auto logger = open(1, 2);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->record(event("a")));
  // A non-empty directory where the oldest rotated file goes cannot be deleted.
  fs::create_directories(logger->rotated_path(2) / "blocker");
  auto r = logger->record(event("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(slurp(log_), *event("a").to_json() + "\n");  // nothing moved, nothing written
  fs::remove_all(logger->rotated_path(2));
  // The size check runs anew and the rotation now succeeds. The failed "b" was never queued, so it
  // appears in neither file.
  ASSERT_TRUE(logger->record(event("c")));
  EXPECT_EQ(slurp(logger->rotated_path(1)), *event("a").to_json() + "\n");
  EXPECT_EQ(slurp(log_), *event("c").to_json() + "\n");
}

// Each file step of the open and of a rotation, failed through the file layer, is an Io
// error naming the step's path; a rotation that stopped part-way is made anew by the next
// record (which deletes the oldest rotated file again when the first one had got past that).
TEST_F(AuditLogTest, EachFileStepFailsAsIoNamingItsPath) {
  using testing::FileOp;
  const std::string denied = ": Permission denied (os error 13)";
  struct OpenCase {
    FileOp op;
    fs::path named;
  };
  // Opening first makes the parent directory and then opens the log, so each failure names a
  // different path.
  for (const OpenCase& c : {OpenCase{FileOp::Mkdir, log_.parent_path()}, OpenCase{FileOp::Open, log_}}) {
    auto ops = std::make_shared<testing::FailingFileOps>();
    ops->fail(c.op, EACCES);
    auto r = AuditLogger::open(log_, 1, 2, ops);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().message(), "IO error: " + c.named.string() + denied);
  }

  struct RotationCase {
    FileOp op;
    size_t nth;
    int rotated;  // the rotated file the error names; 0: the log itself
    bool b_kept;  // whether rotated file 2 still holds "b" after the next record
  };
  // A rotation with two kept files runs in this order: unlink .2, rename .1 to .2, rename the log
  // to .1. In the last case "b" has already reached .2 when the second rename fails, so the next
  // record's rotation deletes it, finds no .1 to move, and leaves .2 missing.
  const RotationCase cases[] = {
      {FileOp::Unlink, 0, 2, true}, {FileOp::Rename, 0, 1, true}, {FileOp::Rename, 1, 0, false}};
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " #" << c.nth);
    fs::remove_all(dir_ / "logs");
    auto ops = std::make_shared<testing::FailingFileOps>();
    auto logger = AuditLogger::open(log_, 1, 2, ops);
    ASSERT_TRUE(logger);
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE((*logger)->record(event(k)));  // .2 a, .1 b, log c
    ops->fail(c.op, EACCES, c.nth);
    // "d" fails before it is written, so it shows up in none of the files checked below.
    auto r = (*logger)->record(event("d"));
    ASSERT_FALSE(r);
    const fs::path named = c.rotated == 0 ? log_ : (*logger)->rotated_path(uint32_t(c.rotated));
    EXPECT_EQ(r.error().message(), "IO error: " + named.string() + denied);
    ASSERT_TRUE((*logger)->record(event("e")));
    EXPECT_EQ(slurp((*logger)->rotated_path(2)), c.b_kept ? *event("b").to_json() + "\n" : "");
    EXPECT_EQ(slurp((*logger)->rotated_path(1)), *event("c").to_json() + "\n");
    EXPECT_EQ(slurp(log_), *event("e").to_json() + "\n");
  }
}

TEST_F(AuditLogTest, OpenAppendsToAnExistingLog) {
  {
    auto logger = open(1 << 20, 5);
    ASSERT_TRUE(logger->record(event("a")));
  }
  auto logger = open(1 << 20, 5);
  ASSERT_TRUE(logger->record(event("b")));
  EXPECT_EQ(slurp(log_), *event("a").to_json() + "\n" + *event("b").to_json() + "\n");
}

TEST_F(AuditLogTest, OpenFailsWhenTheParentIsAFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // The parent path is a regular file, so it can be neither created nor used as a directory.
  auto r = AuditLogger::open(dir_ / "file" / "audit.jsonl", 10, 1, FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
}

TEST_F(AuditLogTest, ConcurrentRecordsNeverInterleave) {
  auto logger = open(1 << 20, 5);
  ASSERT_TRUE(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(logger->record(event(std::to_string(t) + "-" + std::to_string(i))));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(slurp(log_));
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    // Each line is parsed alone, so two records mixed into one line would fail here, and a lost
    // one would show in the count of 4 x 100.
    ASSERT_TRUE(parse_json(line)) << line;
    ++count;
  }
  EXPECT_EQ(count, 400u);
}

TEST_F(AuditLogTest, ConfiguredOpenWarnsAndDisablesOnFailure) {
  Config config;
  EXPECT_EQ(open_configured_audit_log(config, FileOps::system()), nullptr);  // no path: no audit log

  config.audit_log_path = log_;
  config.audit_max_bytes = 0;
  config.audit_max_files = 3;
  auto logger = open_configured_audit_log(config, FileOps::system());
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->max_bytes(), 1u);
  EXPECT_EQ(logger->max_files(), 3u);

  std::ofstream(dir_ / "file") << "x";
  config.audit_log_path = dir_ / "file" / "audit.jsonl";
  // Capturing starts only now, so events from the successful open above cannot enter the counts.
  ScopedLogCapture cap;
  EXPECT_EQ(open_configured_audit_log(config, FileOps::system()), nullptr);
  const auto warnings = cap.find("audit log disabled: could not open audit_log_path");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, LogLevel::Warn);
  EXPECT_EQ(*warnings[0].field("path"), config.audit_log_path->string());
  EXPECT_NE(warnings[0].field("error"), nullptr);

  audit_or_warn(nullptr, event("ignored"));  // no logger: nothing happens
  // The invalid byte makes record fail; the helper returns nothing to its caller and reports the
  // failure as a log event. A count of one also shows that the null logger call above reported
  // nothing.
  audit_or_warn(logger.get(), event("bad\xff"));
  EXPECT_EQ(cap.find("audit record failed").size(), 1u);
}

TEST(AuditTime, NowIsoIsWholeSecondsUtc) {
  const std::string now = now_iso();
  // Each 'd' stands for one decimal digit; the other characters must match exactly.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
  // The fraction of almost a whole second is cut off, not rounded up to :06. Times before 1970 or
  // past year 9999 give the epoch text, so the result keeps its 20 characters.
  EXPECT_EQ(iso_seconds(Timestamp{1767323045, 999999999}), "2026-01-02T03:04:05Z");
  EXPECT_EQ(iso_seconds(Timestamp{-5, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_seconds(Timestamp{253402300800, 0}), "1970-01-01T00:00:00Z");  // year 10000
  const AuditEvent e = AuditEvent::create("delete_by_filter", "ns", "N/A", "ok", "2 records");
  EXPECT_EQ(e.timestamp.size(), 20u);
  EXPECT_EQ(e.reason, "2 records");
  EXPECT_FALSE(e.request_id);
}

}  // namespace
}  // namespace quelm::audit_test

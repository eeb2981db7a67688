// The export file: its content, its report, and what a failure or a crash at each step of the
// write leaves behind (the previous file, byte for byte, or the new one, whole).
#include "db/export_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "db/export_line.h"
#include "db/node_id.h"
#include "model/metrics.h"
#include "testing/crash_child.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::export_file_test {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileOps;
using testing::FileOp;
using testing::FileOpSet;
using testing::TempDir;

MemoryRecord make_record(uint64_t i, std::string_view tag) {
  MemoryRecord r;
  r.namespace_ = "agent/main";
  r.key = fmt::format("{}-{}", tag, i);
  r.node_id = memory_node_id(r.namespace_, r.key);
  r.payload = fmt::format("payload {} of {} with some words to make the line longer", i, tag);
  r.metadata.emplace("i", Value::integer(int64_t(i)));
  r.vector = std::vector<float>{float(i) * 0.5f, 1.0f, -0.25f};
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1000 + i;
  r.version = 1;
  return r;
}

std::vector<MemoryRecord> make_records(size_t n, std::string_view tag) {
  std::vector<MemoryRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(make_record(i, tag));
  return out;
}

// The file the records must give: their lines, each with a line feed.
std::string expected_file(const std::vector<MemoryRecord>& records) {
  std::string out;
  for (const MemoryRecord& r : records) out += export_line_text(export_line_from_record(r)).value() + "\n";
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names = testing::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

const auto kNow = std::chrono::steady_clock::now;

TEST(ExportFileTest, WritesOneLinePerRecordAndReports) {
  TempDir dir;
  const auto records = make_records(300, "a");
  const uint64_t before = metrics::RECORDS_EXPORTED_TOTAL.load();
  auto report = write_export_file(dir.path(), "out.jsonl", records, {"agent/main", "other"}, kNow(),
                                  *FileOps::system());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(testing::read_text(dir / "out.jsonl"), expected_file(records));
  EXPECT_GT(expected_file(records).size(), 3 * 8192u);  // several buffers' worth
  EXPECT_EQ(report->records_exported, 300u);
  EXPECT_EQ(report->namespaces, (std::vector<std::string>{"agent/main", "other"}));
  EXPECT_EQ(report->path, (fs::canonical(dir.path()) / "out.jsonl").string());
  EXPECT_EQ(metrics::RECORDS_EXPORTED_TOTAL.load(), before + 300);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"});
  EXPECT_EQ(fs::status(dir / "out.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Over a longer file, and with zero records: nothing of the old content stays.
  ASSERT_TRUE(
      write_export_file(dir.path(), "out.jsonl", make_records(2, "b"), {}, kNow(), *FileOps::system()));
  EXPECT_EQ(testing::read_text(dir / "out.jsonl"), expected_file(make_records(2, "b")));
  auto empty = write_export_file(dir.path(), "out.jsonl", {}, {}, kNow(), *FileOps::system());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->records_exported, 0u);
  EXPECT_EQ(fs::file_size(dir / "out.jsonl"), 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"});
}

TEST(ExportFileTest, ReportShowsThePathAsTextAndNeverANegativeDuration) {
  TempDir dir;
  const std::string path = (dir / "caf\xFF.jsonl").string();
  auto report = write_export_file(std::nullopt, path, make_records(1, "a"), {},
                                  kNow() + std::chrono::hours(1), *FileOps::system());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->path, dir.file("caf\xEF\xBF\xBD.jsonl"));
  EXPECT_EQ(report->duration_ms, 0u);
  EXPECT_TRUE(fs::exists(path));
}

TEST(ExportFileTest, CreatesMissingFoldersWithoutABase) {
  TempDir dir;
  const fs::path file = dir / "x" / "y" / "out.jsonl";
  ASSERT_TRUE(
      write_export_file(std::nullopt, file.string(), make_records(1, "a"), {}, kNow(), *FileOps::system()));
  EXPECT_EQ(testing::read_text(file), expected_file(make_records(1, "a")));

  // A bare file name is written in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto bare =
      write_export_file(std::nullopt, "bare.jsonl", make_records(1, "a"), {}, kNow(), *FileOps::system());
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->path, "bare.jsonl");
  EXPECT_TRUE(fs::exists(dir / "bare.jsonl"));
}

// A record the file could not carry fails the export before anything replaces the old file.
TEST(ExportFileTest, RecordsThatCannotBeWrittenFailTheExport) {
  MemoryRecord nan_vector = make_record(5, "a");
  (*nan_vector.vector)[1] = std::nanf("");
  MemoryRecord huge_time = make_record(5, "a");
  huge_time.created_at_ms = uint64_t{1} << 63;
  MemoryRecord bad_text = make_record(5, "a");
  bad_text.payload = "\xC3";
  const struct {
    MemoryRecord bad;
    std::string message;
  } cases[] = {
      {nan_vector, "Validation error on vector: vector components must be finite numbers"},
      {huge_time, "Validation error on created_at_ms: created_at_ms must be at most 9223372036854775807"},
      {bad_text, "Serialization error: string is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir / "out.jsonl", {'o', 'l', 'd'});
    const uint64_t before = metrics::RECORDS_EXPORTED_TOTAL.load();
    auto records = make_records(400, "a");
    records[350] = c.bad;
    auto report =
        write_export_file(dir.path(), "out.jsonl", std::move(records), {}, kNow(), *FileOps::system());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.message);
    EXPECT_EQ(testing::read_text(dir / "out.jsonl"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"});
    EXPECT_EQ(metrics::RECORDS_EXPORTED_TOTAL.load(), before);
  }
}

// The calls of one export, and where each step begins among them.
struct StepFault {
  const char* step;
  FileOpSet ops;
  size_t nth;  // among the calls of `ops`
};

std::vector<StepFault> step_faults(const fs::path& base) {
  FailingFileOps dry;
  EXPECT_TRUE(write_export_file(base, "out.jsonl", make_records(200, "a"), {}, kNow(), dry));
  size_t openats = 0;
  size_t create = SIZE_MAX;
  for (const auto& call : dry.calls()) {
    if (call.op != FileOp::Openat) continue;
    if (call.path.find("/.tmp") != std::string::npos && create == SIZE_MAX) create = openats;
    ++openats;
  }
  EXPECT_NE(create, SIZE_MAX);
  return {
      {"create temp", FileOp::Openat, create},
      {"first write", testing::kAnyWrite, 0},
      {"later write", testing::kAnyWrite, 3},
      {"sync", testing::kFileSync, 0},
      {"rename", FileOp::Renameat, 0},
      {"directory sync", FileOp::DirSync, 0},
  };
}

// A fault at each step of the export leaves the previous file byte for byte (or no file when
// there was none), no temporary file, and the counter where it was.
TEST(ExportFileTest, AFaultAtEachStepLeavesThePreviousFile) {
  for (const bool previous : {true, false}) {
    TempDir probe;
    const auto faults = step_faults(probe.path());
    for (const StepFault& f : faults) {
      TempDir dir;
      const std::string old = expected_file(make_records(3, "old"));
      if (previous) testing::write_file(dir / "out.jsonl", std::vector<uint8_t>(old.begin(), old.end()));
      FailingFileOps ops;
      ops.fail(f.ops, EIO, f.nth);
      const uint64_t before = metrics::RECORDS_EXPORTED_TOTAL.load();
      auto report = write_export_file(dir.path(), "out.jsonl", make_records(200, "a"), {}, kNow(), ops);
      ASSERT_FALSE(report) << f.step;
      EXPECT_NE(report.error().message().find("Input/output error (os error 5)"), std::string::npos)
          << f.step << ": " << report.error().message();
      if (previous) {
        EXPECT_EQ(testing::read_text(dir / "out.jsonl"), old) << f.step;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"}) << f.step;
      } else {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << f.step;
      }
      EXPECT_EQ(metrics::RECORDS_EXPORTED_TOTAL.load(), before) << f.step;
    }
  }
}

TEST(ExportFileTest, AFullDiskMidFileLeavesThePreviousFile) {
  TempDir dir;
  testing::write_file(dir / "out.jsonl", {'o', 'l', 'd'});
  FailingFileOps ops;
  ops.cut_writes_after(20000, ENOSPC);
  auto report = write_export_file(dir.path(), "out.jsonl", make_records(300, "a"), {}, kNow(), ops);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message().find("No space left on device"), std::string::npos) << report.error().message();
  EXPECT_EQ(testing::read_text(dir / "out.jsonl"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"});
}

// Interrupted calls and short writes are carried on, and the steps come in the order that
// makes the file durable: data, sync, the swap of the names, the folder sync, then the old
// file's removal.
TEST(ExportFileTest, StepsComeInOrderAndSurviveInterruptions) {
  TempDir dir;
  testing::write_file(dir / "out.jsonl", {'o', 'l', 'd'});
  FailingFileOps ops;
  ops.interrupt_each_call = true;
  ops.limit_transfers(1000);
  const auto records = make_records(100, "a");
  ASSERT_TRUE(write_export_file(dir.path(), "out.jsonl", records, {}, kNow(), ops));
  EXPECT_EQ(testing::read_text(dir / "out.jsonl"), expected_file(records));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jsonl"});

  std::vector<FileOp> order;
  for (FileOp op : ops.ops()) {
    if (op == FileOp::Fdatasync || op == FileOp::Fsync || op == FileOp::Renameat || op == FileOp::DirSync ||
        op == FileOp::Unlinkat) {
      order.push_back(op);
    }
  }
  EXPECT_EQ(order, (std::vector<FileOp>{FileOp::Fdatasync, FileOp::Renameat, FileOp::DirSync, FileOp::Unlinkat}));
}

// A FileOps that stops the process at its n-th call of interest, after telling the parent, so
// that the parent kills it there.
class StoppingOps : public FileOps {
 public:
  StoppingOps(int out_fd, uint64_t stop_at) : out_fd_(out_fd), stop_at_(stop_at) {}
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    point();
    return FileOps::openat(dir_fd, path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t n) override {
    point();
    return FileOps::write(fd, data, std::min<size_t>(n, 4096));  // the rest in later calls
  }
  int fdatasync(int fd) override {
    point();
    return FileOps::fdatasync(fd);
  }
  int fsync(int fd) override {
    point();
    return FileOps::fsync(fd);
  }
  int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned flags) override {
    point();
    return FileOps::renameat(from_dir_fd, from, to_dir_fd, to, flags);
  }
  int unlinkat(int dir_fd, const char* path, int flags) override {
    point();
    return FileOps::unlinkat(dir_fd, path, flags);
  }
  uint64_t points() const { return points_; }

 private:
  void point() {
    if (points_++ == stop_at_) {
      testing::write_msg(out_fd_, 'H', stop_at_);
      ::pause();
    }
  }
  int out_fd_;
  uint64_t stop_at_;
  uint64_t points_ = 0;
};

// A child exports new records over an old file and is killed at each of its file calls in
// turn: the file is always the old one or the new one, whole.
TEST(ExportFileTest, AKillAtAnyPointLeavesTheOldFileOrTheNewOne) {
  TempDir dir;
  const auto old_records = make_records(150, "old");
  const auto new_records = make_records(120, "new");
  const std::string old_text = expected_file(old_records);
  const std::string new_text = expected_file(new_records);

  StoppingOps counter(-1, UINT64_MAX);
  ASSERT_TRUE(write_export_file(dir.path(), "count.jsonl", new_records, {}, kNow(), *FileOps::system()));
  ASSERT_TRUE(write_export_file(dir.path(), "count.jsonl", new_records, {}, kNow(), counter));
  const uint64_t points = counter.points();
  ASSERT_GT(points, 10u);

  size_t saw_old = 0, saw_new = 0;
  for (uint64_t stop_at = 0; stop_at <= points; ++stop_at) {
    ASSERT_TRUE(write_export_file(dir.path(), "out.jsonl", old_records, {}, kNow(), *FileOps::system()));
    auto child = testing::spawn_writer_child([&](int out_fd) {
      StoppingOps ops(out_fd, stop_at);
      const bool done = bool(write_export_file(dir.path(), "out.jsonl", new_records, {}, kNow(), ops));
      testing::write_msg(out_fd, 'A', done ? 1 : 0);
      _exit(0);
    });
    ASSERT_NE(child.pid, -1);
    const testing::KilledChild killed = testing::kill_writer_child(child, true, stop_at, 0);
    if (stop_at < points) {
      EXPECT_TRUE(killed.killed_by_sigkill()) << stop_at;
    } else {
      EXPECT_EQ(killed.acked, 1u);  // past the last call: the export finished
    }
    const std::string now = testing::read_text(dir / "out.jsonl");
    EXPECT_TRUE(now == old_text || now == new_text) << "stopped at call " << stop_at << " of " << points;
    saw_old += now == old_text;
    saw_new += now == new_text;
    for (const std::string& name : names_in(dir.path())) {
      EXPECT_TRUE(name == "out.jsonl" || name == "count.jsonl" || name.starts_with(".tmp")) << name;
    }
  }
  EXPECT_GT(saw_old, 0u);
  EXPECT_GT(saw_new, 0u);
}

}  // namespace
}  // namespace quelm::export_file_test

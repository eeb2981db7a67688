// The handle's whole export and import-file operations: the order of their checks, the audit
// record of every outcome, and the import's reading of its file through short, interrupted
// and failing reads.
#include "db/export_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/metrics.h"
#include "record_api_test_util.h"
#include "testing/failing_file_ops.h"

namespace quelm::testing::export_import_test {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A handle holding records a, b and c of "main", each with a payload longer than one read.
RecordHandle three_records() {
  RecordHandle h = open_record_handle();
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_TRUE(h->put(input_of("main", key, std::string(3000, 'w') + " " + key)).has_value());
  }
  return h;
}

template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ExportImportTest, ExportThenImportThroughShortAndInterruptedReads) {
  RecordHandle from = three_records();
  const std::filesystem::path file = from.dir->path() / "out" / "all.jsonl";
  const ExportReport exported = export_all(*from, file.string(), *FileOps::system()).value();
  EXPECT_EQ(exported.records_exported, 3u);
  EXPECT_EQ(exported.namespaces, std::vector<std::string>{"main"});

  RecordHandle to = open_record_handle();
  FailingFileOps ops;
  ops.limit_transfers(777);  // line ends fall anywhere in a read
  ops.fail(FileOp::Read, EINTR, 1, 3);
  const ImportFileReport report = import_file(*to, file.string(), ops).value();
  EXPECT_EQ(report, (ImportFileReport{3, 0, 0, 0, report.duration_ms, {}}));
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_EQ(to->get("main", key).value()->payload, from->get("main", key).value()->payload);
  }
  EXPECT_EQ(audit_lines(to).back(), "import_file ok N/A/N/A -");
}

TEST(ExportImportTest, FailedReadImportsNothing) {
  RecordHandle from = three_records();
  const std::filesystem::path file = from.dir->path() / "all.jsonl";
  ASSERT_TRUE(export_all(*from, file.string(), *FileOps::system()).has_value());
  RecordHandle to = open_record_handle();
  FailingFileOps ops;
  ops.limit_transfers(kImportFileBufferBytes);
  ops.fail(FileOp::Read, EIO, 1);  // the second read: whole lines were already taken
  const Result<ImportFileReport> failed = import_file(*to, file.string(), ops);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<err::Io>()) << failed.error().message();
  EXPECT_EQ(to->list_namespaces().value(), std::vector<std::string>{});
  EXPECT_EQ(audit_lines(to).back(), "import_file err N/A/N/A -");
}

TEST(ExportImportTest, ImportLineRules) {
  RecordHandle from = three_records();
  const std::filesystem::path file = from.dir->path() / "all.jsonl";
  ASSERT_TRUE(export_all(*from, file.string(), *FileOps::system()).has_value());
  std::vector<std::string> lines;
  std::istringstream all(read_text(file));
  for (std::string line; std::getline(all, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);

  const uint64_t errors_before = metrics::IMPORT_ERRORS_TOTAL.load();
  // CRLF endings, a line of Unicode white space (U+3000), a bare CR line, a truncated object,
  // and a last line without its line feed.
  const std::filesystem::path mixed = from.dir->path() / "mixed.jsonl";
  write_text(mixed, lines[0] + "\r\n\xe3\x80\x80\n\r\n" + lines[1].substr(0, 40) + "\n" + lines[2]);
  RecordHandle to = open_record_handle();
  const ImportFileReport report = import_file(*to, mixed.string(), *FileOps::system()).value();
  EXPECT_EQ(report, (ImportFileReport{2, 0, 2, 1, report.duration_ms, report.failures}));
  // The truncated object, named by its line among every line of the file, blank ones too.
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].line, 4u);
  EXPECT_EQ(report.failures[0].reason, "EOF while parsing a string at column 41");
  EXPECT_EQ(metrics::IMPORT_ERRORS_TOTAL.load() - errors_before, 1u);
  EXPECT_TRUE(to->get("main", "c").value().has_value());

  // One byte that is not UTF-8, even on the last line, ends the import before any write.
  const std::filesystem::path bad = from.dir->path() / "bad.jsonl";
  write_text(bad, lines[0] + "\n" + lines[1] + "\n\"\xc3\"");
  RecordHandle fresh = open_record_handle();
  EXPECT_EQ(message_of(import_file(*fresh, bad.string(), *FileOps::system())),
            "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(fresh->list_namespaces().value(), std::vector<std::string>{});
}

TEST(ExportImportTest, OrderOfTheChecks) {
  RecordHandle h = three_records();
  const std::string inside = (h.dir->path() / "x.jsonl").string();
  // The namespace comes before the path; the path before the engine.
  EXPECT_NE(
      message_of(export_namespace(*h, "../x.jsonl", "bad ns", *FileOps::system())).find("on namespace:"),
      std::string::npos);
  Embedded read_only = reopen_read_only(h);
  // The path's resolution comes before the read-only refusal, which comes before the open.
  EXPECT_NE(message_of(import_file(read_only, "a/../x.jsonl", *FileOps::system())).find("on path:"),
            std::string::npos);
  EXPECT_EQ(message_of(import_file(read_only, inside, *FileOps::system())),
            "Validation error on read_only: import_file is not available when QuelmDB is opened read-only");
  EXPECT_EQ(message_of(export_all(read_only, inside, *FileOps::system())), "ok");
  read_only.close();
  EXPECT_NE(message_of(export_all(read_only, "../x.jsonl", *FileOps::system())).find("on path:"),
            std::string::npos);
  EXPECT_EQ(message_of(export_all(read_only, inside, *FileOps::system())), "Engine not initialized");
  EXPECT_EQ(message_of(export_namespace(read_only, inside, "main", *FileOps::system())),
            "Engine not initialized");
  const std::vector<std::string> audit = audit_lines(h);
  const std::vector<std::string> last(audit.end() - 4, audit.end());
  EXPECT_EQ(last, (std::vector<std::string>{"export_all ok N/A/N/A -", "export_all err N/A/N/A -",
                                            "export_all err N/A/N/A -", "export_namespace err main/N/A -"}));
}

TEST(ExportImportTest, FailedWriteLeavesThePreviousFile) {
  RecordHandle h = three_records();
  const std::filesystem::path file = h.dir->path() / "keep.jsonl";
  write_text(file, "previous");
  FailingFileOps ops;
  ops.fail({FileOp::Write, FileOp::Pwrite}, ENOSPC);
  EXPECT_FALSE(export_all(*h, file.string(), ops).has_value());
  EXPECT_EQ(read_text(file), "previous");
  EXPECT_EQ(audit_lines(h).back(), "export_all err N/A/N/A -");
}

}  // namespace
}  // namespace quelm::testing::export_import_test

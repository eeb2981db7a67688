/*
 * Carries records from the database into an export file and back. The public functions log the
 * start, run one helper for the work and hand its result to audited, which notes success and
 * failure alike. Exports collect their records in memory and leave the file to write_export_file.
 * The import parses the file into ImportLines and then passes the records on in one call, keeping
 * their line numbers beside them so that a record the import refuses can still be named by its
 * line.
 */
#include "db/export_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "db/embedded.h"
#include "db/export_line.h"
#include "db/export_path.h"
#include "db/log_targets.h"
#include "db/record_import.h"
#include "db/validation.h"
#include "model/audit.h"
#include "model/metrics.h"

namespace quelm {

namespace {

using TransferClock = std::chrono::steady_clock;

// A negative difference is reported as 0, since the cast to uint64_t would wrap: -1 would become
// 18446744073709551615.
uint64_t transfer_elapsed_ms(TransferClock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TransferClock::now() - start);
  return elapsed.count() < 0 ? 0 : uint64_t(elapsed.count());
}

// Audits the outcome of one transfer and logs its failure; passes the result through.
template <typename R>
R audited(const Embedded& db, std::string_view op, std::string_view namespace_, R result) {
  // The work is done by now: it ran as the argument of this call, so the audit record follows the
  // outcome it describes.
  db.audit(AuditEvent::create(std::string(op), std::string(namespace_), "N/A", result ? "ok" : "err",
                              std::nullopt));
  if (!result)
    log_error(kExportImportTarget, fmt::format("{} failed", op), {{"error", result.error().message()}});
  return result;
}

Result<ExportReport> gather_and_write_all(const Embedded& db, std::string_view path, FileOps& ops) {
  // The resolved location is dropped, as write_export_file resolves the path again for itself.
  // This call makes a bad path fail before the records are read.
  QUELM_TRY(resolve_export_path(db.config().export_base_dir, path, ops));
  const TransferClock::time_point start = TransferClock::now();
  std::vector<std::string> namespaces = QUELM_TRY(db.list_namespaces());
  std::vector<MemoryRecord> records;
  // Every namespace is gathered before the file is opened, so an error in the third one returns
  // here with no temporary file made yet.
  for (const std::string& ns : namespaces) {
    std::vector<MemoryRecord> some = QUELM_TRY(db.records_for_namespace(ns, Metadata{}));
    records.insert(records.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return write_export_file(db.config().export_base_dir, path, std::move(records), std::move(namespaces),
                           start, ops);
}

Result<ExportReport> gather_and_write_namespace(const Embedded& db, std::string_view path,
                                                std::string_view namespace_, FileOps& ops) {
  QUELM_TRY(validate_namespace(namespace_));
  QUELM_TRY(resolve_export_path(db.config().export_base_dir, path, ops));
  const TransferClock::time_point start = TransferClock::now();
  std::vector<MemoryRecord> records = QUELM_TRY(db.records_for_namespace(namespace_, Metadata{}));
  return write_export_file(db.config().export_base_dir, path, std::move(records), {std::string(namespace_)},
                           start, ops);
}

// ---- reading an import file ----

// What the lines of a file gave: the records to import with their line numbers, the counts of
// the lines left out and the first failures.
struct ImportLines {
  std::vector<MemoryRecord> records;
  std::vector<uint64_t> record_lines;  // beside records
  uint64_t lines = 0;                  // read so far
  uint64_t blank = 0;
  uint64_t errors = 0;
  std::vector<ImportLineFailure> failures;  // the first kImportFailuresNamed

  // Relies on lines already holding the number of the line at hand. The count goes on when the
  // list is full, so errors may exceed failures.size().
  void refuse(std::string reason) {
    ++errors;
    if (failures.size() < kImportFailuresNamed) failures.push_back({lines, std::move(reason)});
  }
};

// The reader's message without its position: a line is one JSON text, so the line the reader
// names is always 1 and only the column says anything.
std::string line_reading_error(const JsonError& e) {
  return e.column == 0 ? e.message : fmt::format("{} at column {}", e.message, e.column);
}

// The failures of the lines and of the records, merged by line: the first kImportFailuresNamed.
std::vector<ImportLineFailure> import_failures(ImportLines& lines, const ImportReport& imported) {
  std::vector<ImportLineFailure> all = std::move(lines.failures);
  for (const ImportFailure& f : imported.failures) all.push_back({lines.record_lines[f.index], f.reason});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
  // Cut only after sorting, or a record failure on an early line could be lost behind later line
  // failures.
  if (all.size() > kImportFailuresNamed) all.resize(kImportFailuresNamed);
  return all;
}

Error not_utf8_error() { return IoError::other("stream did not contain valid UTF-8", "InvalidData"); }

// One line, without its line feed: checked for UTF-8, then counted or converted.
Status take_import_line(std::string_view line, ImportLines& out) {
  if (!is_valid_utf8(line)) return fail(not_utf8_error());
  // Counted before the ways out below, so blank and refused lines keep the numbering in step with
  // the file.
  ++out.lines;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (unicode::trim_white_space(line).empty()) {
    ++out.blank;
    return {};
  }
  JsonResult<MemoryExportLine> parsed = read_export_line(line);
  if (!parsed) {
    out.refuse(line_reading_error(parsed.error()));
    return {};
  }
  Result<MemoryRecord> record = record_from_export_line(std::move(*parsed));
  if (!record) {
    out.refuse(record.error().message());
    return {};
  }
  // Both lists grow together and only here; import_failures depends on their equal positions.
  out.records.push_back(std::move(*record));
  out.record_lines.push_back(out.lines);
  return {};
}

// Reads the whole file by buffers of kImportFileBufferBytes and hands each line over; the
// last line may lack its line feed.
Result<ImportLines> read_import_lines(int fd, std::string_view path, FileOps& ops) {
  ImportLines out;
  std::string pending;
  std::vector<uint8_t> buffer(kImportFileBufferBytes);
  for (;;) {
    const size_t n = QUELM_TRY(read_some(fd, buffer.data(), buffer.size(), path, ops));
    if (n == 0) break;
    // A line, or even one UTF-8 character, may be split between two reads; pending joins the parts
    // before take_import_line checks them. If one read ends in "ab" and the next starts with "cd"
    // and a line feed, the line handed over is "abcd".
    pending.append(reinterpret_cast<const char*>(buffer.data()), n);
    size_t begin = 0;
    for (size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', begin)) {
      QUELM_TRY(take_import_line(std::string_view(pending).substr(begin, lf - begin), out));
      begin = lf + 1;
    }
    // Erased only after the loop, because the views handed over point into pending. What stays is
    // the start of an unfinished line.
    pending.erase(0, begin);
  }
  // A file ending in a line feed leaves pending empty, so no extra blank line is counted.
  if (!pending.empty()) QUELM_TRY(take_import_line(pending, out));
  return out;
}

Result<ImportFileReport> read_and_import(const Embedded& db, std::string_view path, FileOps& ops) {
  const std::optional<std::filesystem::path>& base = db.config().export_base_dir;
  QUELM_TRY(resolve_export_path(base, path, ops));
  if (db.read_only()) {
    return fail(
        Error::validation("read_only", "import_file is not available when QuelmDB is opened read-only"));
  }
  const TransferClock::time_point start = TransferClock::now();
  ImportLines lines;
  {
    // The enclosing block closes the file before the database writes begin.
    const ScopedFd fd = QUELM_TRY(open_import_file(base, path, ops));
    lines = QUELM_TRY(read_import_lines(fd.get(), path, ops));
  }
  const ImportReport imported = QUELM_TRY(import_records_inner(db, std::move(lines.records)));
  // Adds only the line errors, and is not reached when the import as a whole fails.
  if (lines.errors != 0) metrics::add(metrics::IMPORT_ERRORS_TOTAL, lines.errors);
  return ImportFileReport{.inserted = imported.inserted,
                          .updated = imported.updated,
                          .skipped = lines.blank,
                          .errors = imported.errors + lines.errors,
                          .duration_ms = transfer_elapsed_ms(start),
                          .failures = import_failures(lines, imported)};
}

}  // namespace

Result<ExportReport> export_all(const Embedded& db, std::string_view path, FileOps& ops) {
  log_info(kExportImportTarget, "export_all", {{"path", path}});
  return audited(db, "export_all", "N/A", gather_and_write_all(db, path, ops));
}

Result<ExportReport> export_namespace(const Embedded& db, std::string_view path, std::string_view namespace_,
                                      FileOps& ops) {
  // The filter is a fixed text that matches the empty Metadata the helper passes.
  log_info(kExportImportTarget, "export_namespace", {{"namespace", namespace_}, {"filter", "{}"}});
  return audited(db, "export_namespace", namespace_, gather_and_write_namespace(db, path, namespace_, ops));
}

Result<ImportFileReport> import_file(const Embedded& db, std::string_view path, FileOps& ops) {
  log_info(kExportImportTarget, "import_file", {{"quarantine", false}});
  return audited(db, "import_file", "N/A", read_and_import(db, path, ops));
}

}  // namespace quelm

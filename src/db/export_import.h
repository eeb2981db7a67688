// The handle's whole export and import-file operations: every record of the database, or of
// one namespace, gathered and written as an export file (export_file.h), and an export file
// read back line by line and written through the record import (record_import.h).
//
// Each writes one audit record on every way out ("export_all", "export_namespace",
// "import_file", namespace "N/A" except for export_namespace, key "N/A", outcome "ok" or
// "err"), and an error event when it fails.
//
// Thread-safety: may run beside any other operation of the handle. An export takes no
// snapshot: a record written meanwhile may be in the file or not, but each record in it is
// one stored version whole (records_for_namespace reads each node once). The import reads the
// whole file before it writes its first record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "db/export_file.h"

namespace quelm {

class Embedded;

// The size of the reads of an import file.
inline constexpr size_t kImportFileBufferBytes = 8 * 1024;

// A line of an import file that gave no record: its number (from 1, counting every line) and
// why (the reader's or the conversion's message, or the import's error of the record).
struct ImportLineFailure {
  uint64_t line = 0;
  std::string reason;
  friend bool operator==(const ImportLineFailure&, const ImportLineFailure&) = default;
};

struct ImportFileReport {
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t skipped = 0;      // lines holding only white space
  uint64_t errors = 0;       // lines that did not read or convert, plus records not written
  uint64_t duration_ms = 0;  // from the start of the read to the end of the writes
  // The first kImportFailuresNamed of the errors, by line number.
  std::vector<ImportLineFailure> failures;
  friend bool operator==(const ImportFileReport&, const ImportFileReport&) = default;
};

// Every record of every namespace (list_namespaces order, each namespace's own order) written
// to the export file at `path`, confined to the configured export base directory. Runs on a
// read-only handle too. The path is resolved before any record is read; a failure to read any
// namespace writes nothing.
Result<ExportReport> export_all(const Embedded& db, std::string_view path, FileOps& ops);

// The records of one namespace; the report names exactly that namespace, also when it holds
// no record. The namespace is validated before the path is resolved.
Result<ExportReport> export_namespace(const Embedded& db, std::string_view path, std::string_view namespace_,
                                      FileOps& ops);

// Reads the export file at `path` and imports its records with import_records_inner. In
// order: the path's resolution, the read-only refusal (Validation "read_only" "import_file is
// not available when QuelmDB is opened read-only"), the open (Io), then the lines, read through
// a buffer of kImportFileBufferBytes: one line feed and then one carriage return are cut from
// each; a line of white space only counts as skipped, a line that does not read or convert as
// an error (added to IMPORT_ERRORS_TOTAL), named in failures with the records the import
// refused; a line that is not UTF-8 ends the import (Io
// "stream did not contain valid UTF-8") before anything is written, as does a failed read.
Result<ImportFileReport> import_file(const Embedded& db, std::string_view path, FileOps& ops);

}  // namespace quelm

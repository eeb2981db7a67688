// Writing an export file: records collected by the caller, one line each (export_line.h),
// into the file at a caller's path.
//
// The file is replaced whole or not at all. The lines go to a new temporary file beside the
// target, created exclusively with mode 0600 through the open folder (export_path.h), which is
// synced and then put in the target's place by one rename; the folder is synced after it. A
// failure at any step removes the temporary file and leaves the previous file as it was (when
// the rename has happened and the folder sync fails, the rename is undone: the two names were
// swapped atomically with RENAME_EXCHANGE, and are swapped back). A crash leaves the previous
// file or the new one, whole; at worst a stray ".tmp..." file beside it.
//
// On a file system that cannot swap two names the new file is renamed over the old one, and
// a failed folder sync after it is reported with the new file in place.
//
// Thread-safety: runs on the caller's thread and holds no lock; two exports to one path may
// run at once, and the one that renames last wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "model/value.h"

namespace quelm {

struct ExportReport {
  uint64_t records_exported = 0;
  std::vector<std::string> namespaces;  // as handed in
  std::string path;                     // the resolved path, invalid UTF-8 replaced by U+FFFD
  uint64_t duration_ms = 0;             // since the caller's start, on the monotonic clock

  friend bool operator==(const ExportReport&, const ExportReport&) = default;
};

// Writes `records` (released one by one as their lines are written) to the export file at
// `path`, resolved against `base_dir` (export_path.h), and adds their number to
// RECORDS_EXPORTED_TOTAL once the file is in place. Every record is first checked with
// validate_record_storable, whose error fails the export: a line with a non-finite number
// could never be imported again. Errors: those of the resolution; Validation from the check;
// Serialization when a text is not valid UTF-8; Io for every file step.
Result<ExportReport> write_export_file(const std::optional<std::filesystem::path>& base_dir,
                                       std::string_view path, std::vector<MemoryRecord> records,
                                       std::vector<std::string> namespaces,
                                       std::chrono::steady_clock::time_point start, FileOps& ops);

}  // namespace quelm

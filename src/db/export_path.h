// Where export and import files may be. A caller's path is refused when it climbs with "..";
// with an export base directory (QUELMDB_EXPORT_BASE_DIR) it must also lie inside that
// directory once symbolic links are resolved.
//
// Resolving a path and opening it are one step here. A resolution alone cannot promise that
// the file opened afterwards is the one resolved, because a folder on the way (or the file
// itself) may be replaced by a link in between. So the opening functions walk the resolved
// path from the base folder's descriptor one component at a time without following links
// (openat with O_NOFOLLOW); a link met on that walk is refused as lying outside the base.
// A final component that is a link to nothing is refused as well: opening it would create a
// file wherever the link points.
//
// Without a base directory paths are not confined: a relative path counts from the working
// directory, links on the way are followed, and an export creates missing folders.
//
// Thread-safety: pure functions over the file system; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"

namespace quelm {

// The path to open for a caller's path, in this order: the ".." check (Validation "path"),
// then, with a base: the candidate (the path when absolute, else base / path) resolved to its
// canonical form when it exists, or its canonical parent joined with its file name when it
// does not (Validation "path" when it has no file name, Io when the parent cannot be
// resolved); the canonical base (Io when it cannot be resolved); the containment test, by
// whole components (Validation "path" "... outside the allowed directory ..."). Without a
// base the path comes back unchanged. Creates, opens and changes nothing; looks through `ops`.
Result<std::filesystem::path> resolve_export_path(const std::optional<std::filesystem::path>& base_dir,
                                                  std::string_view path, FileOps& ops);

// The folder an export writes into, open, and the file's name in it.
struct ExportLocation {
  ScopedFd dir;
  std::string name;
  // What resolve_export_path returned: the path to report.
  std::filesystem::path path;
  // Whether a regular file stands at the name now (the export replaces it).
  bool replaces = false;
};

// The location of an export: resolves the path and opens the folder that holds the file
// (without a base, creating missing folders with mode 0777 before the umask). An existing
// folder at the name is an Io error (EISDIR), as is anything else that is not a regular file
// (naming its kind, as open_import_file does).
Result<ExportLocation> open_export_location(const std::optional<std::filesystem::path>& base_dir,
                                            std::string_view path, FileOps& ops);

// An import file (an export file or a bulk-import stream), resolved and opened for reading.
// A missing file is an Io error, and so is anything but a regular file (a folder: EISDIR;
// a FIFO, socket or device: "<path>: a FIFO, not a regular file"), refused without blocking.
//
// Both openers refuse a path holding a NUL byte with an Io error of kind InvalidInput.
Result<ScopedFd> open_import_file(const std::optional<std::filesystem::path>& base_dir, std::string_view path,
                                  FileOps& ops);

}  // namespace quelm

// The schema file `.quelm.schema` of a database directory (docs/schema_file.md).
//
// Schema file layout (72 bytes, integers little-endian):
//   0  8  magic "QMDBv001"
//   8  4  version      (written as 2; must lie between min_version and 2)
//  12  4  reserved     (written as 0; kept, never tested)
//  16  4  min_version  (written as 1)
//  20 52  zero fill    (ignored on read)
//
// The file is replaced atomically: written to ".quelm.schema.tmp", synced, renamed over the
// old file and (unless the caller syncs it) the directory synced, so a crash mid-write never
// leaves a database whose schema file cannot be read.
//
// Thread-safety: stateless functions; two writers of one directory must be serialised by
// the caller (the engine's lock file does that).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/file_io.h"
#include "base/result.h"

namespace quelm {

inline constexpr std::string_view kSchemaFileName = ".quelm.schema";
inline constexpr std::string_view kSchemaMagic = "QMDBv001";
inline constexpr size_t kSchemaFileSize = 72;
inline constexpr uint32_t kMaxSchemaVersion = 2;

struct StorageHeader {
  uint32_t version = kMaxSchemaVersion;
  uint32_t reserved = 0;
  uint32_t min_version = 1;

  std::array<uint8_t, kSchemaFileSize> encode() const;

  // Replaces the file at `path` atomically with this header; `ops` is the file layer's seam.
  // Without `sync_dir` the folder is not synced after the rename: the caller does.
  tl::expected<void, SchemaError> write_to(const std::filesystem::path& path, FileOps& ops,
                                           bool sync_dir = true) const;
  // nullopt when there is no file (nothing at the path); an error when it cannot be opened or
  // read (an unreadable file is never taken for a missing one, which a writable open would
  // replace), is shorter than 72 bytes or has the wrong magic.
  static tl::expected<std::optional<StorageHeader>, SchemaError> read_from(const std::filesystem::path& path,
                                                                           FileOps& ops);

  // TooOld when version < min_version, else TooNew when version > 2.
  tl::expected<void, SchemaError> check_version() const;

  bool operator==(const StorageHeader&) const = default;
};

// Writable open: reads `.quelm.schema` in the directory, creating it (version 2, minimum 1)
// when missing, and checks its version. Failures are Error::Schema. A file it creates is
// synced but its name is not: `*created` (when given) tells the caller, which syncs the
// folder once for the database's new names (a schema file lost with its name belongs to a
// database whose creation never finished, and is created again).
Result<StorageHeader> load_or_create_schema(const std::filesystem::path& db_dir, FileOps& ops,
                                            bool* created = nullptr);
// Read-only open: the same, but a missing file is an error and nothing is written.
Result<StorageHeader> check_schema_compatibility(const std::filesystem::path& db_dir, FileOps& ops);
// The same checks, but a missing file is none and nothing is written: for a writable open that
// makes a missing file only once nothing else can refuse it.
Result<std::optional<StorageHeader>> read_schema_if_present(const std::filesystem::path& db_dir, FileOps& ops);

}  // namespace quelm

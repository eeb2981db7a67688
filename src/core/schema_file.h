// The schema file `.quelm.schema` of a database directory, and the 16-byte binary header that
// the vector-store file begins with.
//
// Schema file layout (72 bytes, integers little-endian):
//   0  8  magic "QMDBv001"
//   8  4  version      (written as 2; must lie between min_version and 2)
//  12  4  reserved     (written as 0; kept, never tested)
//  16  4  min_version  (written as 1)
//  20 52  zero fill    (ignored on read)
//
// The file is replaced atomically: written to ".quelm.schema.tmp", synced, renamed over the
// old file and the directory synced, so a crash mid-write never leaves a database whose
// schema file cannot be read.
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

#include "core/error.h"
#include "core/file_io.h"
#include "core/result.h"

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
  tl::expected<void, SchemaError> write_to(const std::filesystem::path& path,
                                           FileOps& ops = *FileOps::system()) const;
  // nullopt when the path cannot be inspected (no file); an error when it cannot be read,
  // is shorter than 72 bytes or has the wrong magic.
  static tl::expected<std::optional<StorageHeader>, SchemaError> read_from(const std::filesystem::path& path);

  // TooOld when version < min_version, else TooNew when version > 2.
  tl::expected<void, SchemaError> check_version() const;

  bool operator==(const StorageHeader&) const = default;
};

// Writable open: reads `.quelm.schema` in the directory, creating it (version 2, minimum 1)
// when missing, and checks its version. Failures are Error::Schema.
Result<StorageHeader> load_or_create_schema(const std::filesystem::path& db_dir);
// Read-only open: the same, but a missing file is an error and nothing is written.
Result<StorageHeader> check_schema_compatibility(const std::filesystem::path& db_dir);

// The 16-byte header at the start of binary files:
//   0 4 magic (four ASCII bytes, first byte lowest)  4 2 version  6 2 flags  8 8 created_ms
struct Header {
  static constexpr size_t kSize = 16;

  uint32_t magic = 0;
  uint16_t version = 0;
  uint16_t flags = 0;
  uint64_t created_ms = 0;

  // A header stamped with the current wall-clock time (0 before the epoch).
  static Header create(uint32_t magic, uint16_t version, uint16_t flags);
  // "QFLE" -> the magic word whose lowest byte is 'Q'.
  static constexpr uint32_t magic_of(std::string_view four) {
    return uint32_t(uint8_t(four[0])) | uint32_t(uint8_t(four[1])) << 8 | uint32_t(uint8_t(four[2])) << 16 |
           uint32_t(uint8_t(four[3])) << 24;
  }

  std::array<uint8_t, kSize> encode() const;
  static Header decode(const uint8_t* bytes);  // reads exactly 16 bytes

  bool operator==(const Header&) const = default;
};

// The vector-store file's header values.
inline constexpr uint32_t kVectorStoreMagic = Header::magic_of("QFLE");
inline constexpr uint16_t kVectorStoreVersion = 2;

}  // namespace quelm

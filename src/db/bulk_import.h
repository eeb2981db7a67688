// The bulk-import stream: a 17-byte frame and a body of records.
//
//   offset 0   8 bytes  magic "QDBJSON\n" (51 44 42 4A 53 4F 4E 0A)
//   offset 8   1 byte   format version, 1
//   offset 9   8 bytes  declared record count, unsigned little-endian
//   offset 17  the body: one JSON array of MemoryInput records, white space around it
//
// (docs/bulk_import_format.md.) The body reader checks JSON structure and value types only;
// what the values mean (the declared count, derivation, the confidence range, a valid_at_ms
// of 0) is the import's to check. It reads incrementally from one contiguous body, which a
// caller may map from the file: next() gives one record at a time, so an import can check a
// whole body in one pass without keeping the records and write them in a second.
//
// A record is an object with the members "namespace", "key", "payload" and "metadata"
// (required) and "vector", "sparse_vector", "ttl_ms", "valid_at_ms", "confidence_class",
// "confidence", "derived_from" (null or absent for none) and "quarantine" (absent for false),
// or an array of the same values in that order whose first seven elements are given. At most
// 127 arrays and objects may be open at once, the body's array included. valid_at_ms must be
// below 2^63 and metadata names may not be reserved ("__quelm_" in front) or hold NUL.
//
// Thread-safety: BulkRecordReader is a single-threaded object over a body that must outlive
// it; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/value.h"

namespace quelm {

inline constexpr std::array<uint8_t, 8> kBulkImportMagic = {'Q', 'D', 'B', 'J', 'S', 'O', 'N', '\n'};
inline constexpr uint8_t kBulkImportVersion = 1;
inline constexpr size_t kBulkImportHeaderBytes = 17;

struct BulkImportHeader {
  uint8_t version = kBulkImportVersion;
  uint64_t declared_count = 0;
};

// The frame at the start of `stream`, checked in order: fewer than 8 bytes, a missing version
// byte or fewer than 8 count bytes is Io "failed to fill whole buffer" (UnexpectedEof); other
// magic bytes Validation "header" "invalid magic bytes: expected QDBJSON\n" (a backslash and
// an n, and nothing of the bytes found, which may be anything); a version other than 1
// Validation "version" "unsupported format version: {}". The body starts at
// kBulkImportHeaderBytes.
Result<BulkImportHeader> read_bulk_import_header(std::span<const uint8_t> stream);

// The frame for a body of `declared_count` records.
std::array<uint8_t, kBulkImportHeaderBytes> encode_bulk_import_header(uint64_t declared_count);

// The import's error for a body the reader refused: Validation "body" "JSON deserialization
// failed: {error} at line {} column {}".
Error bulk_body_error(const JsonError& error);

// Reads the records of a body one at a time.
class BulkRecordReader {
 public:
  explicit BulkRecordReader(std::string_view body);

  // The next record; none once the array has closed with nothing but white space after it;
  // or the first error, which every later call returns again.
  JsonResult<std::optional<MemoryInput>> next();

 private:
  JsonResult<std::optional<MemoryInput>> advance();

  JsonReader reader_;
  bool started_ = false;
  bool done_ = false;
  std::optional<JsonError> error_;
};

// Every record of a body, in array order, or the reader's first error.
JsonResult<std::vector<MemoryInput>> read_bulk_records(std::string_view body);

}  // namespace quelm

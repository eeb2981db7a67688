// One line of an export file (JSON lines, docs/export_format.md): MemoryExportLine, its
// compact JSON text, its reader, and its conversions from and to MemoryRecord.
//
// A line is one JSON object with 23 keys in the order of MemoryExportLine's members, every
// key written (absent values as null), no blanks between tokens. Metadata names in byte order,
// sparse dimensions in numeric order as quoted decimal numbers, 64-bit integers exactly,
// floats as the shortest digits that read back at their own width (vector elements, sparse
// weights and confidence as 32-bit floats; metadata floats as 64-bit ones), texts with only
// the quotation mark, the backslash and U+0000..U+001F escaped.
//
// The reader takes the object in any key order or the same values as an array in declaration
// order (at least the first 11), skips unknown keys, refuses one of the 23 keys given twice,
// reads at most 127 levels of arrays and objects, and refuses what the stored form could not
// hold: a time or version of 2^63 or more, a metadata name that is reserved ("__quelm_") or
// holds NUL.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/value.h"

namespace quelm {

// The version the writer writes, and the oldest the conversion to a record accepts.
inline constexpr uint32_t kExportSchemaVersion = 2;
inline constexpr uint32_t kOldestExportSchemaVersion = 1;

// One line of an export file: a schema version and every field of a record. The defaults are
// those of a key missing on reading.
struct MemoryExportLine : MemoryFields {
  uint32_t schema_version = kExportSchemaVersion;

  friend bool operator==(const MemoryExportLine&, const MemoryExportLine&) = default;
};

// The line of a record: schema version 2 and every other field moved over (the node id is not
// part of a line).
MemoryExportLine export_line_from_record(MemoryRecord record);

// Writes the line's JSON text, without the line feed.
void write_export_line(JsonWriter& w, const MemoryExportLine& line);
// The line's JSON text; Serialization when a text is not valid UTF-8.
Result<std::string> export_line_text(const MemoryExportLine& line);

// Reads the text of one line (a carriage return or other white space may follow the value).
JsonResult<MemoryExportLine> read_export_line(std::string_view text);

// The record a line imports as, in this order: the schema version must be 1 or 2 (Validation
// "schema_version" "unsupported memory export schema_version {}; supported: 1..=2"); the
// validity start is valid_at_ms, or created_at_ms when that is 0; a version 1 line drops its
// provenance, validity-end and quarantine fields (Asserted, confidence 1.0, no parents;
// invalid_at_ms is superseded_at_ms when superseded_by is set); validate_confidence_fields;
// a validity start after invalid_at_ms is Validation "invalid_at_ms" "valid_at_ms ({}) must
// be <= invalid_at_ms ({})"; the node id from namespace and key.
Result<MemoryRecord> record_from_export_line(MemoryExportLine line);

}  // namespace quelm

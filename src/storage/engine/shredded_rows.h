// Shredded rows: a record's scalar metadata kept apart from the record, one compact row per
// record in the backend's internal_metadata partition, so that a filtered vector search can
// decide equality filters without decoding whole records.
//
// Row key: "shred::" and the node id in decimal ("shred::42"). Row value: one entry per field
// whose value is a String, Int, Float or Bool, in ascending byte order of the names
// (little-endian):
//    u32 name length N, N bytes of name, 1 type byte (0 integer, 1 float, 2 boolean, 3 text),
//    then the value: i64 | f64 | 1 byte (non-zero is true) | u32 length L and L bytes of text.
// DateTime, the five list kinds and Null are never shredded. docs/shredded_row_format.md
// describes the bytes.
//
// Two consequences the callers rely on:
//  - A row decides only filters on the four shredded kinds. A filter on any other value can
//    never match a row, although the full record may match it: the search asks
//    filters_decidable_from_rows first and otherwise filters full records, as it does for a
//    record without a row.
//  - A row is the metadata of the record's last put: a put whose metadata holds no shredded
//    value deletes the row instead of leaving the previous version's row behind.
//
// Thread-safety: the functions hold no state; the backend orders concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/id128.h"
#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

inline constexpr std::string_view kShreddedRowPrefix = "shred::";
inline constexpr BackendPartition kShreddedRowPartition = BackendPartition::InternalMetadata;

// One decoded row value; the alternative's index is the entry's type byte.
struct ShreddedField {
  std::variant<int64_t, double, bool, std::string> value;
  friend bool operator==(const ShreddedField&, const ShreddedField&) = default;
};
using ShreddedRow = std::map<std::string, ShreddedField, std::less<>>;

// "shred::" followed by the id in decimal.
std::string shredded_row_key(NodeId id);

// Whether a value of this kind is written into rows: String, Int, Float and Bool.
bool is_shredded_kind(ValueKind kind);
// Whether every value of an equality filter can be decided from rows alone. When it is false
// the search must filter full records.
bool filters_decidable_from_rows(const Metadata& filters);

// The row bytes of a metadata map: empty when no value is of a shredded kind.
std::string encode_shredded_row(const Metadata& metadata);
// Decodes row bytes; never fails: a damaged tail only shortens the row. A name that is not
// UTF-8 becomes ""; ill-formed text in a text value is replaced by U+FFFD; a later entry
// with the same name replaces an earlier one; a type byte of 4 or more ends the row.
ShreddedRow decode_shredded_row(std::string_view bytes);

class ShreddedRowStore {
 public:
  // Writes the metadata's row under the node's key, replacing an older row. Metadata without
  // a shredded value deletes the key instead. The backend's error is returned.
  static Status put(StorageBackend& backend, NodeId id, const Metadata& metadata);
  // The write put makes, for a caller that commits it in a batch of its own.
  static BackendWriteOp put_op(NodeId id, const Metadata& metadata);
  // Deletes the node's row (also when there is none). The backend's error is returned.
  static Status del(StorageBackend& backend, NodeId id);
  // The node's decoded row, nothing when it has none; the backend's read error is returned.
  static Result<std::optional<ShreddedRow>> get(const StorageBackend& backend, NodeId id);
};

// "row op filter" with the row value on the left. The filter value must be of the row
// value's kind (Int for integer, Float for float, Bool, String), else every operator is
// false: 5 does not equal 5.0 here. Integers compare as signed 64-bit numbers, floats by
// IEEE 754 (NaN on either side: only Neq holds); booleans and text answer Eq and Neq only,
// every ordering operator is false for them.
bool matches_shredded(const ShreddedField& row, FilterOp op, const Value& filter);

}  // namespace quelm

// The namespace index and the payload index: the one definition of their key layouts, of the
// scalar text of every metadata value, and of the builders that turn one record into its
// entries. The builders only make operations; the write path, the rebuild and the expiry
// purge put them into their batches. Byte layouts: docs/derived_index_format.md.
//
//   namespace index (partition namespace_index)   namespace 00 key
//   payload index   (partition payload_index)     namespace 00 field 00 scalar text 00 key
// Both values are the record's node id as 16 little-endian bytes. A scalar text is an ASCII
// tag, a colon and the value's text:
//   String "s:" + bytes        Int "i:" + decimal        Bool "b:1" / "b:0"      Null "n:"
//   Float "f:" + the IEEE bit pattern as 16 lower-case hex digits, except that -0.0 is
//         written as 0.0 ("f:0000000000000000"), since filter equality holds them equal
//   DateTime "d:" + RFC 3339 UTC with exactly 6 fraction digits (truncated) and "Z"
// A list is indexed element by element (Value::to_index_values); a list itself has no
// scalar text. Scalar texts serve equality lookups only: their byte order is not numeric.
//
// A string holding a zero byte has no scalar text either: its key would begin with the
// prefix of the string cut at the zero, so a lookup of that shorter string would count a
// foreign record. validate_record_storable refuses such metadata before a record is stored.
//
// Pure functions returning fresh values; they take no lock and touch no storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

// namespace 00 key. Cannot fail.
std::string namespace_index_key(std::string_view namespace_, std::string_view key);

// The scalar text of a single value. Validation on "value": "Cannot encode list value as
// scalar index key" for a list, "Cannot encode a string holding a NUL byte as scalar index
// key" for such a string.
Result<std::string> scalar_text(const Value& value);

// namespace 00 field 00 scalar text 00: a prefix scan returns the entries of every record of
// the namespace whose field holds the value, in record-key order. Fails as scalar_text does
// (a listing whose filter carries such a value finds nothing).
Result<std::string> payload_index_prefix(std::string_view namespace_, std::string_view field, const Value& value);

// The puts that create a record's entries: the namespace-index entry first, then one
// payload-index entry per field (in field order) and index value (in list order). A list that
// repeats an element yields the same key twice. Fails only on a string holding a zero byte.
Result<std::vector<BackendWriteOp>> derived_put_ops(const MemoryRecord& record);
// The deletes of the same keys, in the same order.
Result<std::vector<BackendWriteOp>> derived_delete_ops(const MemoryRecord& record);

// The number of distinct payload-index keys of a record: one per distinct (field, scalar
// text), so an empty list counts 0 and ["x", "x"] counts 1. This is what the derived index
// state's payload_entries counts, and every writer of it (the rebuild, the write path, the
// expiry purge) and the check at open must count through this function, so that the state
// agrees with the keys of the payload partition.
uint64_t payload_key_count(const MemoryRecord& record);

}  // namespace quelm

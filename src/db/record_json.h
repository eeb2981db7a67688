// Typed reading of the JSON forms that record files share: the line of an export file and the
// record of a bulk-import stream. Each reader takes the next value of a JsonReader in the form
// one field allows and fails with the reader's position (after the value) and the texts that
// callers show:
//   "invalid type: {found}, expected {what}"   a value of the wrong JSON type
//   "invalid value: {found}, expected {what}"  the right type out of range ("integer `-1`")
//   "missing field `{}`", "duplicate field `{}`"
//   "invalid length {}, expected {struct} with {} elements"  a positional record too short
//   "trailing characters"                      a positional record too long
// Metadata is refused with validate_metadata's texts when a name is reserved or holds NUL, so
// that no file can set a record's own fields through its metadata.
//
// Thread-safety: stateless functions over the caller's reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/value.h"

namespace quelm::record_json {

// A JSON string.
JsonResult<std::string> read_string(JsonReader& r);
// A JSON string, or null for none.
JsonResult<std::optional<std::string>> read_opt_string(JsonReader& r);
JsonResult<bool> read_bool(JsonReader& r);
// An integer literal from 0 to 4294967295.
JsonResult<uint32_t> read_u32(JsonReader& r);
// An integer literal from 0 to 2^64 - 1; no fraction, no exponent, no sign.
JsonResult<uint64_t> read_u64(JsonReader& r);
JsonResult<std::optional<uint64_t>> read_opt_u64(JsonReader& r);
// A time or version the stored form keeps as a signed 64-bit integer: read_u64, and at most
// 2^63 - 1, else "{name} must be at most 9223372036854775807".
JsonResult<uint64_t> read_stored_time(JsonReader& r, std::string_view name);
JsonResult<std::optional<uint64_t>> read_opt_stored_time(JsonReader& r, std::string_view name);
// Any JSON number as the nearest 32-bit float: integers converted directly, other numbers as
// the nearest double narrowed (so beyond the float range they become infinite). Not null.
JsonResult<float> read_f32(JsonReader& r);
JsonResult<std::optional<float>> read_opt_f32(JsonReader& r);
// null, or an array of numbers read as read_f32 ("[]" stays present and empty).
JsonResult<std::optional<std::vector<float>>> read_vector(JsonReader& r);
// null, or an object from dimension to weight: each name the decimal digits of an integer
// from 0 to 4294967295 (no sign, no leading zero, nothing else), each value read as read_f32.
// A dimension given twice keeps its last weight.
JsonResult<std::optional<std::map<uint32_t, float>>> read_sparse_vector(JsonReader& r);
// An object of tagged values (Value::read_json); a name given twice keeps its last value.
JsonResult<Metadata> read_metadata(JsonReader& r);
// "Asserted" or "Derived", or {"Asserted":null} / {"Derived":null}.
JsonResult<ConfidenceClass> read_confidence_class(JsonReader& r);
JsonResult<std::optional<ConfidenceClass>> read_opt_confidence_class(JsonReader& r);
// An array of JSON strings.
JsonResult<std::vector<std::string>> read_string_list(JsonReader& r);
JsonResult<std::optional<std::vector<std::string>>> read_opt_string_list(JsonReader& r);

// The fields of a record as its two JSON forms take them: an object whose members may come
// in any order (an unknown member is skipped, one of the fields given twice is refused), or
// an array of the field values in declaration order, which may stop early once every
// positional requirement is met.
struct RecordShape {
  std::string_view name;                      // "struct MemoryInput"
  std::span<const std::string_view> fields;   // declaration order, at most 32
  uint32_t required_in_object = 0;            // bit i: field i must be given
  uint32_t required_in_array = 0;             // bit i: the array must reach element i
};

namespace detail {
// Opens the record: true for an object, false for an array; another value is an invalid type
// expecting the shape's name.
JsonResult<bool> begin_record(JsonReader& r, const RecordShape& shape);
// The index of a field name, or -1.
int field_index(const RecordShape& shape, std::string_view name);
JsonError duplicate_field(JsonReader& r, std::string_view name);
// After the closing brace: the first required field in declaration order that was not given.
JsonResult<void> check_object_fields(JsonReader& r, const RecordShape& shape, uint32_t seen);
// After `given` elements: the array must have ended (true) and reached every required element.
JsonResult<void> check_array_end(JsonReader& r, const RecordShape& shape, size_t given, bool ended);
}  // namespace detail

// Reads one record, calling read_field(index, reader) to read the value of each field given
// (an absent field keeps whatever the caller's record holds: its default).
template <class ReadField>
JsonResult<void> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  const bool object = QUELM_TRY(detail::begin_record(r, shape));
  if (object) {
    uint32_t seen = 0;
    for (;;) {
      auto key = QUELM_TRY(r.next_key());
      if (!key) break;
      const int index = detail::field_index(shape, *key);
      if (index < 0) {
        QUELM_TRY(r.read_value());  // skipped, but it must be well-formed
        continue;
      }
      const uint32_t bit = uint32_t{1} << index;
      if (seen & bit) return tl::unexpected(detail::duplicate_field(r, *key));
      seen |= bit;
      QUELM_TRY(read_field(size_t(index), r));
    }
    return detail::check_object_fields(r, shape, seen);
  }
  size_t given = 0;
  for (; given < shape.fields.size(); ++given) {
    if (!QUELM_TRY(r.next_element())) return detail::check_array_end(r, shape, given, true);
    QUELM_TRY(read_field(given, r));
  }
  return detail::check_array_end(r, shape, given, !QUELM_TRY(r.next_element()));
}

}  // namespace quelm::record_json

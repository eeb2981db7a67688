/*
 * Turns the next value of a JsonReader into a typed field, or into an error placed after that
 * value. The scalar readers consume a value first and judge its type afterwards; the array and
 * object readers peek first, so that they can step through the elements one by one. The optional
 * variants go through unless_null, which takes a null off the reader before the plain reader would
 * see it. The detail functions serve the read_record template: they open the record, turn field
 * names into bit positions and check at the end that the required fields came.
 */
#include "db/record_json.h"

#include <fmt/format.h>

#include <limits>

#include "db/validation.h"

namespace quelm::record_json {
namespace {

constexpr uint64_t kMaxStoredTime = uint64_t{std::numeric_limits<int64_t>::max()};

// The caller must have consumed the offending value already, because the error takes the reader's
// position behind it. That is why the peeking readers call read_value in the argument.
tl::unexpected<JsonError> invalid_type(JsonReader& r, const JsonValue& found, std::string_view expected) {
  return tl::unexpected(r.error_after(json_invalid_type_message(found, expected)));
}

// Whether the next value is null, consuming it when it is.
JsonResult<bool> take_null(JsonReader& r) {
  // Peeking leaves any other value in the reader, so the reader called next still finds it whole.
  if (QUELM_TRY(r.peek_type()) != JsonValue::Type::kNull) return false;
  QUELM_TRY(r.read_value());
  return true;
}

// The next value as a number; another type is refused expecting `expected`.
JsonResult<JsonNumber> read_number(JsonReader& r, std::string_view expected) {
  const JsonValue v = QUELM_TRY(r.read_value());
  if (const JsonNumber* n = v.as_number()) return *n;
  return invalid_type(r, v, expected);
}

// Reads `read` unless the next value is null.
template <class T, class F>
JsonResult<std::optional<T>> unless_null(JsonReader& r, F&& read) {
  if (QUELM_TRY(take_null(r))) return std::optional<T>();
  return std::optional<T>(QUELM_TRY(read()));
}

// The decimal digits of a dimension: "0", or digits without a leading zero, up to 2^32 - 1.
std::optional<uint32_t> parse_dimension(std::string_view s) {
  // Ten digits is the length of 4294967295, so v stays below 10^10 and cannot overflow 64 bits.
  // "4294967296" gets through the loop and fails the range test after it. Refusing leading zeros
  // leaves each dimension a single spelling.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(v);
}

}  // namespace

JsonResult<std::string> read_string(JsonReader& r) {
  JsonValue v = QUELM_TRY(r.read_value());
  if (std::string* s = v.as_string()) return std::move(*s);
  return invalid_type(r, v, "a string");
}

JsonResult<std::optional<std::string>> read_opt_string(JsonReader& r) {
  return unless_null<std::string>(r, [&] { return read_string(r); });
}

JsonResult<bool> read_bool(JsonReader& r) {
  const JsonValue v = QUELM_TRY(r.read_value());
  if (const bool* b = v.as_bool()) return *b;
  return invalid_type(r, v, "a boolean");
}

JsonResult<uint32_t> read_u32(JsonReader& r) {
  const JsonNumber n = QUELM_TRY(read_number(r, "u32"));
  const auto u = n.as_u64();
  if (u && *u <= std::numeric_limits<uint32_t>::max()) return uint32_t(*u);
  // Separates a wrong type from a wrong range: 1.5 is reported as an invalid type, while
  // 4294967296 and -1 are integers and fall through to the invalid value below.
  if (n.is_float()) return invalid_type(r, JsonValue(n), "u32");
  return tl::unexpected(r.error_after(fmt::format("invalid value: {}, expected u32", json_unexpected_description(n))));
}

JsonResult<uint64_t> read_u64(JsonReader& r) {
  const JsonNumber n = QUELM_TRY(read_number(r, "u64"));
  if (const auto u = n.as_u64()) return *u;
  if (n.is_float()) return invalid_type(r, JsonValue(n), "u64");
  return tl::unexpected(r.error_after(fmt::format("invalid value: {}, expected u64", json_unexpected_description(n))));
}

JsonResult<std::optional<uint64_t>> read_opt_u64(JsonReader& r) {
  return unless_null<uint64_t>(r, [&] { return read_u64(r); });
}

JsonResult<uint64_t> read_stored_time(JsonReader& r, std::string_view name) {
  const uint64_t v = QUELM_TRY(read_u64(r));
  // 9223372036854775807 passes and one more is refused; negative numbers and fractions have
  // already failed in read_u64.
  if (v > kMaxStoredTime) return tl::unexpected(r.error_after(fmt::format("{} must be at most {}", name, kMaxStoredTime)));
  return v;
}

JsonResult<std::optional<uint64_t>> read_opt_stored_time(JsonReader& r, std::string_view name) {
  return unless_null<uint64_t>(r, [&] { return read_stored_time(r, name); });
}

JsonResult<float> read_f32(JsonReader& r) {
  const JsonNumber n = QUELM_TRY(read_number(r, "f32"));
  // Integers are cast straight from 64 bits, since a detour through double would round twice. For
  // example, 2^60 + 2^36 + 1 rounds up to 2^60 + 2^37 directly, but double first drops the 1 and
  // the resulting tie then goes down to 2^60.
  switch (n.kind()) {
    case JsonNumber::Kind::kUInt:
      return static_cast<float>(*n.as_u64());
    case JsonNumber::Kind::kInt:
      return static_cast<float>(*n.as_i64());
    case JsonNumber::Kind::kFloat:
      break;
  }
  return static_cast<float>(n.as_f64());
}

JsonResult<std::optional<float>> read_opt_f32(JsonReader& r) {
  return unless_null<float>(r, [&] { return read_f32(r); });
}

JsonResult<std::optional<std::vector<float>>> read_vector(JsonReader& r) {
  const auto type = QUELM_TRY(r.peek_type());
  if (type == JsonValue::Type::kNull) {
    QUELM_TRY(r.read_value());
    return std::nullopt;
  }
  if (type != JsonValue::Type::kArray) return invalid_type(r, QUELM_TRY(r.read_value()), "a sequence");
  QUELM_TRY(r.expect_array());
  std::vector<float> out;
  while (QUELM_TRY(r.next_element())) out.push_back(QUELM_TRY(read_f32(r)));
  return out;
}

JsonResult<std::optional<std::map<uint32_t, float>>> read_sparse_vector(JsonReader& r) {
  const auto type = QUELM_TRY(r.peek_type());
  if (type == JsonValue::Type::kNull) {
    QUELM_TRY(r.read_value());
    return std::nullopt;
  }
  if (type != JsonValue::Type::kObject) return invalid_type(r, QUELM_TRY(r.read_value()), "a map");
  QUELM_TRY(r.expect_object());
  std::map<uint32_t, float> out;
  for (;;) {
    const auto name = QUELM_TRY(r.next_key());
    if (!name) break;
    const auto dim = parse_dimension(*name);
    if (!dim) {
      return tl::unexpected(r.error_after(
          fmt::format("invalid value: {}, expected a dimension from 0 to 4294967295",
                      json_unexpected_description(JsonValue(*name)))));
    }
    // Since a dimension has one spelling, an overwrite happens only when the same name is
    // repeated: "7" twice keeps the later weight.
    out.insert_or_assign(*dim, QUELM_TRY(read_f32(r)));
  }
  return out;
}

JsonResult<Metadata> read_metadata(JsonReader& r) {
  if (QUELM_TRY(r.peek_type()) != JsonValue::Type::kObject) return invalid_type(r, QUELM_TRY(r.read_value()), "a map");
  QUELM_TRY(r.expect_object());
  Metadata out;
  for (;;) {
    auto name = QUELM_TRY(r.next_key());
    if (!name) break;
    const JsonValue tagged = QUELM_TRY(r.read_value());
    auto value = Value::from_json(tagged);
    if (!value) return tl::unexpected(r.error_after(std::move(value.error())));
    out.insert_or_assign(std::move(*name), std::move(*value));
  }
  // Runs once on the finished map, so its error is placed after the whole object. The dereference
  // relies on validate_metadata failing with err::Validation and no other kind.
  if (auto valid = validate_metadata(out); !valid) {
    return tl::unexpected(r.error_after(valid.error().get_if<err::Validation>()->reason));
  }
  return out;
}

JsonResult<ConfidenceClass> read_confidence_class(JsonReader& r) {
  const JsonValue v = QUELM_TRY(r.read_value());
  auto c = confidence_class_from_json(v);
  if (!c) return tl::unexpected(r.error_after(std::move(c.error())));
  return *c;
}

JsonResult<std::optional<ConfidenceClass>> read_opt_confidence_class(JsonReader& r) {
  return unless_null<ConfidenceClass>(r, [&] { return read_confidence_class(r); });
}

JsonResult<std::vector<std::string>> read_string_list(JsonReader& r) {
  if (QUELM_TRY(r.peek_type()) != JsonValue::Type::kArray) {
    return invalid_type(r, QUELM_TRY(r.read_value()), "a sequence");
  }
  QUELM_TRY(r.expect_array());
  std::vector<std::string> out;
  while (QUELM_TRY(r.next_element())) out.push_back(QUELM_TRY(read_string(r)));
  return out;
}

JsonResult<std::optional<std::vector<std::string>>> read_opt_string_list(JsonReader& r) {
  return unless_null<std::vector<std::string>>(r, [&] { return read_string_list(r); });
}

namespace detail {

JsonResult<bool> begin_record(JsonReader& r, const RecordShape& shape) {
  switch (QUELM_TRY(r.peek_type())) {
    case JsonValue::Type::kObject:
      QUELM_TRY(r.expect_object());
      return true;
    case JsonValue::Type::kArray:
      QUELM_TRY(r.expect_array());
      return false;
    default:
      return invalid_type(r, QUELM_TRY(r.read_value()), shape.name);
  }
}

// The index returned doubles as the field's bit number in the seen and required masks, so the
// order of shape.fields must match those masks.
int field_index(const RecordShape& shape, std::string_view name) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == name) return int(i);
  }
  return -1;
}

JsonError duplicate_field(JsonReader& r, std::string_view name) {
  return r.error_after(fmt::format("duplicate field `{}`", name));
}

JsonResult<void> check_object_fields(JsonReader& r, const RecordShape& shape, uint32_t seen) {
  // Required 0b0111 with seen 0b0101 leaves 0b0010, so the lowest set bit is 1 and fields[1] is
  // named. The zero test must come first, as __builtin_ctz is undefined for 0.
  const uint32_t missing = shape.required_in_object & ~seen;
  if (missing == 0) return {};
  return tl::unexpected(r.error_after(fmt::format("missing field `{}`", shape.fields[size_t(__builtin_ctz(missing))])));
}

JsonResult<void> check_array_end(JsonReader& r, const RecordShape& shape, size_t given, bool ended) {
  if (!ended) return tl::unexpected(r.error_after("trailing characters"));
  // Clears the bits of the elements that came: given 2, the mask 0b11 turns required 0b0111 into
  // 0b0100, and the message reports length 2, the index of the first required element not reached.
  // The case of 32 is split off because shifting a 32-bit value by 32 is undefined.
  const uint32_t short_of = given >= 32 ? 0 : shape.required_in_array & ~((uint32_t{1} << given) - 1);
  if (short_of == 0) return {};
  return tl::unexpected(r.error_after(fmt::format("invalid length {}, expected {} with {} elements",
                                                 __builtin_ctz(short_of), shape.name, shape.fields.size())));
}

}  // namespace detail
}  // namespace quelm::record_json

// JSON: a document model, a compact writer with fixed layout, and a strict reader.
//
// Writer (JsonWriter): builds compact JSON text with no blanks between tokens, the form of
// audit lines, export lines and every other JSON the database writes. Strings escape only
// the quotation mark, the backslash and the control characters U+0000..U+001F ("\b", "\t",
// "\n", "\f", "\r", the others as "\u00" and two lower-case hex digits); every other
// character, "/", U+007F and non-ASCII included, is written as its raw UTF-8 bytes. A
// string that is not valid UTF-8 is an encoding failure reported by finish(). Floats are
// written by format_json_f64 / format_json_f32 (shortest round-trip digits; "null" for NaN
// and the infinities).
//
// Reader (JsonReader, parse_json): RFC 8259 and nothing more: no comments, no trailing
// commas, no leading zeros, no leading "+", no NaN or Infinity, no single quotes, no
// control characters inside strings, escapes exactly as the standard lists them, "\u"
// surrogates only as proper pairs, strings and the document valid UTF-8, white space only
// space, tab, line feed and carriage return, and only white space after the value. At most
// max_depth (127 by default, never more than kJsonDepthCeiling) arrays and objects may be open
// at once.
//
// Numbers keep their kind: an integer literal (no fraction, no exponent) is held exactly as
// a u64 when it is not negative and as an i64 when it is negative and fits; any other
// number (and "-0", and integers beyond both ranges) is held as the nearest double. A
// number whose magnitude is beyond the double range is refused ("number out of range");
// one too small to represent reads as zero.
//
// Duplicate object keys: the document model keeps every member in the order read,
// duplicates included; JsonValue::find returns the last member of a name, so a repeated key
// means "the later value wins" unless a consumer checks count() and refuses it.
//
// Errors: JsonError carries a message and the 1-based line and column of the byte at which
// the reader stopped (for the end of input, one past the last byte). Its text is
// "{message} at line {line} column {column}". to_error() wraps it in Error::Serialization.
//
// Thread-safety: JsonValue is a plain value. JsonWriter and JsonReader are single-threaded
// objects; separate instances are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quelm {

// A JSON number as read or to be written; integers are kept exactly.
class JsonNumber {
 public:
  enum class Kind : uint8_t {
    kUInt,   // a non-negative integer literal within the u64 range
    kInt,    // a negative integer literal within the i64 range
    kFloat,  // every other number
  };

  JsonNumber() = default;
  static JsonNumber from_u64(uint64_t v);
  static JsonNumber from_i64(int64_t v);  // kUInt when v >= 0
  static JsonNumber from_f64(double v);

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::kFloat; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  // The value when it is an integer literal within the type's range; none otherwise
  // (floats included, even integral ones).
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // Any number as the nearest double.
  double as_f64() const;

  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  Kind kind_ = Kind::kUInt;
  uint64_t u_ = 0;  // kUInt
  int64_t i_ = 0;   // kInt
  double f_ = 0;    // kFloat
};

// A JSON document node. Objects keep their members in order, duplicates included.
class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}                                  // NOLINT
  JsonValue(bool b) : v_(b) {}                                  // NOLINT
  JsonValue(JsonNumber n) : v_(n) {}                            // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}                // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}         // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}              // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}                      // NOLINT
  JsonValue(Object o) : v_(std::move(o)) {}                     // NOLINT
  static JsonValue from_u64(uint64_t v) { return JsonNumber::from_u64(v); }
  static JsonValue from_i64(int64_t v) { return JsonNumber::from_i64(v); }
  static JsonValue from_f64(double v) { return JsonNumber::from_f64(v); }
  static JsonValue array() { return Array{}; }
  static JsonValue object() { return Object{}; }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Checked access: nullptr when the node is of another type.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Object lookups (nullptr / 0 when this is not an object). find returns the last member
  // with the name.
  const JsonValue* find(std::string_view key) const;
  size_t count(std::string_view key) const;
  // Appends a member (objects) or an element (arrays); no-op on other types.
  JsonValue& push_member(std::string key, JsonValue value);
  JsonValue& push(JsonValue value);

  // Structural equality: same type, equal numbers (same kind and value), members in the
  // same order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, Array, Object> v_;
};

// A reader failure (or a typed-decoding failure at a reader position).
struct JsonError {
  std::string message;
  size_t line = 0;    // 1-based; 0 when the error has no position
  size_t column = 0;  // 1-based byte column

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
  // Error::Serialization holding this error (type name "JsonError").
  Error to_error() const;
};

template <class T>
using JsonResult = tl::expected<T, JsonError>;

// The reader descends one C++ call per open array or object; a caller's max_depth above this
// is lowered to it, so no document can exhaust the stack.
inline constexpr size_t kJsonDepthCeiling = 512;

struct JsonReadOptions {
  size_t max_depth = 127;  // arrays and objects open at once (at most kJsonDepthCeiling)
};

// Pull reader over one contiguous text. parse() reads a whole document; the streaming calls
// let a caller walk a large array or object element by element and decode each with
// read_value(), with positions for its own errors via error_here().
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonReadOptions options = {});

  // One whole document: a value followed by nothing but white space.
  JsonResult<JsonValue> parse();

  // The next value (after skipping white space), as a document node.
  JsonResult<JsonValue> read_value();
  // Skips white space and fails with "trailing characters" unless the input is exhausted.
  JsonResult<void> finish();

  // The type the next value will have (after skipping white space), or an error when the
  // next byte cannot start a value.
  JsonResult<JsonValue::Type> peek_type();

  // Streaming: expect_array() consumes "[" (after white space); then call next_element()
  // before each element: it returns true when an element follows (consuming the "," between
  // elements) and false after consuming the closing "]".
  JsonResult<void> expect_array();
  JsonResult<bool> next_element();
  // Streaming objects: expect_object() consumes "{"; next_key() returns the next member's
  // name (consuming the "," before it and the ":" after it), or none after consuming "}".
  JsonResult<void> expect_object();
  JsonResult<std::optional<std::string>> next_key();

  // An error positioned at the current byte (after white space).
  JsonError error_here(std::string message);
  // An error positioned at the last byte read, as a decoder reports a value it has read and
  // refused: its column is the number of bytes read on that line.
  JsonError error_after(std::string message) const;
  size_t offset() const { return pos_; }

 private:
  struct Frame {
    bool object;
    bool first;
  };
  void skip_ws();
  JsonError error_at(size_t pos, std::string message) const;
  JsonResult<JsonValue> value_after_ws();
  JsonResult<std::string> string_body();  // after the opening quote
  JsonResult<JsonNumber> number();
  JsonResult<void> literal(std::string_view word);
  JsonResult<void> open(bool object);

  std::string_view s_;
  size_t pos_ = 0;
  JsonReadOptions options_;
  std::vector<Frame> frames_;
};

// Parses one document, failing with Error::Serialization (see JsonError::to_error).
Result<JsonValue> parse_json(std::string_view text, JsonReadOptions options = {});
JsonResult<JsonValue> parse_json_document(std::string_view text, JsonReadOptions options = {});

// Float text forms. Shortest decimal digits that read back as the same value at the given
// width. With e the decimal exponent of the first significant digit, positional when
// -5 <= e <= 15 (f64) or -6 <= e <= 12 (f32), with ".0" appended to integral values
// ("100.0", "-0.0", "0.00015"); otherwise scientific with a signed exponent ("1e+16",
// "2.5e-7"). NaN and the infinities give "null".
std::string format_json_f64(double v);
std::string format_json_f32(float v);

// Appends s as a JSON string literal (quotes included) with the escaping described above.
// Invalid UTF-8 is copied through unchanged; JsonWriter checks it beforehand.
void append_json_string(std::string& out, std::string_view s);

// Compact JSON writer. Commas and colons are inserted automatically; the caller is
// responsible for balancing begin/end calls and for calling key() before each member value.
class JsonWriter {
 public:
  JsonWriter() = default;
  // Writes into `buffer` after clearing it, keeping its capacity: a caller that writes many
  // documents hands back the text of the last one (from finish()) to save the allocations.
  explicit JsonWriter(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& u64(uint64_t v);
  JsonWriter& i64(int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& number(const JsonNumber& n);
  JsonWriter& string(std::string_view s);
  // Optional helpers: the value, or null when absent.
  JsonWriter& opt_string(const std::optional<std::string>& s);
  JsonWriter& opt_u64(const std::optional<uint64_t>& v);
  JsonWriter& value(const JsonValue& v);
  // Pre-formatted JSON text for one value, written as is.
  JsonWriter& raw(std::string_view json);

  // The text so far, or Error::Serialization when a string was not valid UTF-8.
  Result<std::string> finish() &&;
  const std::string& text() const { return out_; }
  bool ok() const { return !bad_utf8_; }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  bool bad_utf8_ = false;
};

// A compact document text (see JsonWriter); Error::Serialization on invalid UTF-8.
Result<std::string> to_json_string(const JsonValue& v);

// Short descriptions for typed-decoding errors: "string \"abc\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string json_unexpected_description(const JsonValue& v);
// "invalid type: {description of v}, expected {expected}".
std::string json_invalid_type_message(const JsonValue& v, std::string_view expected);

}  // namespace quelm

/*
 * Turns strict JSON text into JsonValue trees and writes trees, or values fed in one at a time,
 * back out as compact text. The reader is a single cursor plus a stack of open containers;
 * whole-document parsing runs on the same open, next_element and next_key steps that streaming
 * callers use, so both follow the same comma and depth rules. A streaming caller opens a
 * container, alternates next_element or next_key with read_value until the end is reported, then
 * calls finish. Reader failures travel as JsonError values and become the general Error only in
 * to_error. The writer mirrors the reader with a stack of "first" flags and holds back an encoding
 * failure until finish.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/codec.h"
#include "base/utf8.h"

namespace quelm {

// ---------------------------------------------------------------------------------------
// JsonNumber / JsonValue

JsonNumber JsonNumber::from_u64(uint64_t v) {
  JsonNumber n;
  n.kind_ = Kind::kUInt;
  n.u_ = v;
  return n;
}

JsonNumber JsonNumber::from_i64(int64_t v) {
  // Non-negative values take the kUInt form, so from_i64(5) equals from_u64(5) and kInt is left
  // for negative values. Equality and as_u64 both rely on this.
  if (v >= 0) return from_u64(static_cast<uint64_t>(v));
  JsonNumber n;
  n.kind_ = Kind::kInt;
  n.i_ = v;
  return n;
}

// The kind stays kFloat even for integral values: from_f64(3.0) yields nothing from as_u64 or
// as_i64, and it is written as "3.0".
JsonNumber JsonNumber::from_f64(double v) {
  JsonNumber n;
  n.kind_ = Kind::kFloat;
  n.f_ = v;
  return n;
}

std::optional<uint64_t> JsonNumber::as_u64() const {
  // A kInt number is negative by construction, so it has no u64 form and needs no range test here.
  if (kind_ == Kind::kUInt) return u_;
  return std::nullopt;
}

std::optional<int64_t> JsonNumber::as_i64() const {
  if (kind_ == Kind::kInt) return i_;
  // The bound is compared in unsigned form, so a u64 above 2^63 - 1 is refused instead of wrapping
  // to a negative value in the cast.
  if (kind_ == Kind::kUInt && u_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(u_);
  }
  return std::nullopt;
}

double JsonNumber::as_f64() const {
  switch (kind_) {
    case Kind::kUInt:
      return static_cast<double>(u_);
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return f_;
  }
  return f_;
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  // Numbers of different kinds are unequal even when their values match: 1 and 1.0 differ, and so
  // do 0 and "-0", which is read as a float. Within kFloat the usual double rules hold, so NaN is
  // unequal to itself and 0.0 equals -0.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonNumber::Kind::kUInt:
      return a.u_ == b.u_;
    case JsonNumber::Kind::kInt:
      return a.i_ == b.i_;
    case JsonNumber::Kind::kFloat:
      return a.f_ == b.f_;
  }
  return false;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  // Scanning from the back makes the last duplicate win: for {"a":1,"a":2} the result is 2. The
  // pointer refers into the member vector, so a later push_member on the same object may
  // invalidate it.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

size_t JsonValue::count(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return 0;
  size_t n = 0;
  for (const auto& m : *o) n += m.first == key ? 1 : 0;
  return n;
}

// Appends without looking for an existing member of that name, so a repeated key becomes a
// duplicate that count() sees and find() resolves to the newest. On a non-object the arguments are
// simply dropped.
JsonValue& JsonValue::push_member(std::string key, JsonValue value) {
  if (Object* o = as_object()) o->emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
  if (Array* a = as_array()) a->push_back(std::move(value));
  return *this;
}

// Compares the variant's alternative first and then its content, recursing through the vectors.
// Member order therefore matters: {"a":1,"b":2} and {"b":2,"a":1} are unequal.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------
// Errors

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The position survives only inside the message text; callers that need line and column as numbers
// must keep the JsonError.
Error JsonError::to_error() const { return Error::serialization(make_dyn_error("JsonError", to_string())); }

// ---------------------------------------------------------------------------------------
// Reader

namespace {

// Spelled out instead of using isspace, which would also accept vertical tab and form feed and
// depends on the locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; callers must test for it before using the value
// as a digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The reader holds a view and no copy, so the text must outlive it. Strings in the results are
// built separately and do not refer back to the text.
JsonReader::JsonReader(std::string_view text, JsonReadOptions options) : s_(text), options_(options) {}

void JsonReader::skip_ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

JsonError JsonReader::error_at(size_t pos, std::string message) const {
  size_t line = 1;
  size_t line_start = 0;
  const size_t end = std::min(pos, s_.size());
  for (size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, pos - line_start + 1};
}

JsonError JsonReader::error_here(std::string message) {
  // Moves the cursor past white space, so the position names the next token and not the blank
  // before it.
  skip_ws();
  return error_at(pos_, std::move(message));
}

JsonError JsonReader::error_after(std::string message) const {
  // With "12" just read, the cursor is 2 and the error lands on byte 1, which is column 2. The
  // test for 0 keeps the unsigned subtraction from wrapping before anything has been read.
  return error_at(pos_ > 0 ? pos_ - 1 : 0, std::move(message));
}

JsonResult<JsonValue> JsonReader::parse() {
  auto v = read_value();
  if (!v) return v;
  if (auto f = finish(); !f) return tl::unexpected(f.error());
  return v;
}

JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ != s_.size()) return tl::unexpected(error_at(pos_, "trailing characters"));
  return {};
}

// Judges by the first byte alone and consumes only white space. A result of kBool for "tru" does
// not mean the value is well formed; read_value still has to check it.
JsonResult<JsonValue::Type> JsonReader::peek_type() {
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
  switch (s_[pos_]) {
    case 'n':
      return JsonValue::Type::kNull;
    case 't':
    case 'f':
      return JsonValue::Type::kBool;
    case '"':
      return JsonValue::Type::kString;
    case '[':
      return JsonValue::Type::kArray;
    case '{':
      return JsonValue::Type::kObject;
    default:
      if (s_[pos_] == '-' || is_digit(s_[pos_])) return JsonValue::Type::kNumber;
      return tl::unexpected(error_at(pos_, "expected value"));
  }
}

// The caller has already seen the bracket at pos_. The depth test runs before the bracket is
// consumed, so the error points at it: with max_depth 127, 127 containers may be open and the
// 128th bracket fails. Every container passes through here, which is what bounds the recursion in
// value_after_ws.
JsonResult<void> JsonReader::open(bool object) {
  if (frames_.size() >= std::min(options_.max_depth, kJsonDepthCeiling)) return tl::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++pos_;
  frames_.push_back(Frame{object, true});
  return {};
}

JsonResult<void> JsonReader::expect_array() {
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
  if (s_[pos_] != '[') return tl::unexpected(error_at(pos_, "expected `[`"));
  return open(false);
}

JsonResult<void> JsonReader::expect_object() {
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
  if (s_[pos_] != '{') return tl::unexpected(error_at(pos_, "expected `{`"));
  return open(true);
}

JsonResult<bool> JsonReader::next_element() {
  // Guards against a streaming caller asking for an element while the innermost open container is
  // an object or nothing is open.
  if (frames_.empty() || frames_.back().object) return tl::unexpected(error_at(pos_, "not inside an array"));
  Frame& f = frames_.back();
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a list"));
  // The closing bracket is tested before the comma, so "[]" and "[1]" both end here. Popping the
  // frame makes the enclosing container current again; f dangles from that point and must not be
  // used.
  if (s_[pos_] == ']') {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  if (!f.first) {
    if (s_[pos_] != ',') return tl::unexpected(error_at(pos_, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a list"));
    // Only reached after a comma was consumed, so a bracket here means "[1,]". A leading comma, as
    // in "[,1]", passes this method and fails in read_value as "expected value".
    if (s_[pos_] == ']') return tl::unexpected(error_at(pos_, "trailing comma"));
  }
  // Cleared only on success; from now on the next call demands a comma before another element.
  f.first = false;
  return true;
}

JsonResult<std::optional<std::string>> JsonReader::next_key() {
  if (frames_.empty() || !frames_.back().object) return tl::unexpected(error_at(pos_, "not inside an object"));
  Frame& f = frames_.back();
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (s_[pos_] == '}') {
    ++pos_;
    frames_.pop_back();
    // An empty optional signals the end of the object. It is distinct from a member whose name is
    // the empty string, which comes back as an optional holding "".
    return std::optional<std::string>();
  }
  if (!f.first) {
    if (s_[pos_] != ',') return tl::unexpected(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing an object"));
    if (s_[pos_] == '}') return tl::unexpected(error_at(pos_, "trailing comma"));
  }
  if (s_[pos_] != '"') return tl::unexpected(error_at(pos_, "key must be a string"));
  ++pos_;
  // string_body does not touch frames_, so the reference f stays valid across the call.
  auto key = string_body();
  if (!key) return tl::unexpected(key.error());
  skip_ws();
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (s_[pos_] != ':') return tl::unexpected(error_at(pos_, "expected `:`"));
  ++pos_;
  // Set once name and colon are both read, leaving the cursor just before the member's value,
  // which the caller must read before calling next_key again.
  f.first = false;
  return std::optional<std::string>(std::move(*key));
}

JsonResult<JsonValue> JsonReader::read_value() {
  skip_ws();
  return value_after_ws();
}

// Dispatches on the first byte and builds the node, recursing through read_value for nested items.
// On failure the cursor and the open frames stay as they were at that point, so the reader is not
// rewound for another attempt.
JsonResult<JsonValue> JsonReader::value_after_ws() {
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
  const char c = s_[pos_];
  switch (c) {
    case 'n':
      if (auto r = literal("null"); !r) return tl::unexpected(r.error());
      return JsonValue();
    case 't':
      if (auto r = literal("true"); !r) return tl::unexpected(r.error());
      return JsonValue(true);
    case 'f':
      if (auto r = literal("false"); !r) return tl::unexpected(r.error());
      return JsonValue(false);
    case '"': {
      // string_body expects the cursor just past the opening quote.
      ++pos_;
      auto s = string_body();
      if (!s) return tl::unexpected(s.error());
      return JsonValue(std::move(*s));
    }
    case '[': {
      if (auto r = open(false); !r) return tl::unexpected(r.error());
      JsonValue::Array items;
      while (true) {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        auto item = read_value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return JsonValue(std::move(items));
    }
    case '{': {
      if (auto r = open(true); !r) return tl::unexpected(r.error());
      JsonValue::Object members;
      while (true) {
        auto key = next_key();
        if (!key) return tl::unexpected(key.error());
        if (!*key) break;
        auto item = read_value();
        if (!item) return item;
        // Appended without a duplicate check, which keeps every member in reading order for find()
        // and count().
        members.emplace_back(std::move(**key), std::move(*item));
      }
      return JsonValue(std::move(members));
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n) return tl::unexpected(n.error());
        return JsonValue(*n);
      }
      return tl::unexpected(error_at(pos_, "expected value"));
  }
}

// Compares byte by byte so the error names the first wrong byte: "nulL" fails at its fourth byte,
// "nul" at end of input. The cursor moves only on a full match. What follows the word is not
// examined, so the "x" of "nullx" is left for finish() or the next separator check to reject.
JsonResult<void> JsonReader::literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= s_.size()) return tl::unexpected(error_at(pos_ + i, "EOF while parsing a value"));
    if (s_[pos_ + i] != word[i]) return tl::unexpected(error_at(pos_ + i, "expected ident"));
  }
  pos_ += word.size();
  return {};
}

// Requires the cursor on "-" or a digit. It first walks the JSON grammar to delimit the number,
// then converts: exact integer if it fits, otherwise double. Checking the grammar separately
// matters because from_chars is laxer and would accept forms such as "01" or "1.".
JsonResult<JsonNumber> JsonReader::number() {
  const size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
  if (!is_digit(s_[pos_])) return tl::unexpected(error_at(pos_, "invalid number"));
  if (s_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" is refused at its second digit while "0.1" and
    // "0e1" go on.
    if (pos_ < s_.size() && is_digit(s_[pos_])) return tl::unexpected(error_at(pos_, "invalid number"));
  } else {
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
    if (!is_digit(s_[pos_])) return tl::unexpected(error_at(pos_, "invalid number"));
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a value"));
    if (!is_digit(s_[pos_])) return tl::unexpected(error_at(pos_, "invalid number"));
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  }
  const std::string_view lexeme = s_.substr(start, pos_ - start);

  if (!is_float) {
    const std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    uint64_t magnitude = 0;
    // Parses the digits without the sign, so one u64 conversion serves both signs. A value above
    // the u64 range, such as 18446744073709551616, reports an error here and falls through to the
    // double conversion.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) return JsonNumber::from_u64(magnitude);
      // The limit is 2^63, one more than the largest positive i64, so the smallest i64 is kept
      // exactly. Zero is excluded because an integer cannot keep the sign of "-0".
      if (magnitude != 0 && magnitude <= uint64_t{1} << 63) {
        // Negates in unsigned arithmetic, where wrapping is defined. For 5 this gives 2^64 - 5,
        // which casts to -5; for 2^63 it gives 2^63 again, which casts to the smallest i64.
        // Negating a signed value would overflow in that last case.
        return JsonNumber::from_i64(static_cast<int64_t>(0 - magnitude));
      }
      // "-0" and negative integers beyond i64 fall through to the double form.
    }
  }

  double value = 0;
  auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // from_chars reports the same code for too large and too small and leaves value unchanged, so
  // the text itself must tell which it was.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal exponent of the first significant digit.
    int64_t first_digit_exp = 0;
    bool seen_nonzero = false;
    int64_t int_digits = 0;
    int64_t leading_frac_zeros = 0;
    size_t i = start + (negative ? 1 : 0);
    // i indexes the whole text, not the lexeme, hence the added start in the bounds. Leading zeros
    // are not counted, so int_digits counts from the first significant digit.
    for (; i < lexeme.size() + start && is_digit(s_[i]); ++i) {
      if (s_[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (i < start + lexeme.size() && s_[i] == '.') {
      for (++i; i < start + lexeme.size() && is_digit(s_[i]); ++i) {
        if (!seen_nonzero && s_[i] == '0') ++leading_frac_zeros;
        if (s_[i] != '0') seen_nonzero = true;
      }
    }
    int64_t exp = 0;
    if (i < start + lexeme.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (s_[i] == '+' || s_[i] == '-') exp_negative = s_[i++] == '-';
      for (; i < start + lexeme.size(); ++i) {
        // Stops accumulating once exp reaches 100000000, so an exponent of arbitrary length cannot
        // overflow the int64_t, while its sign and its huge size are preserved.
        if (exp < 100000000) exp = exp * 10 + (s_[i] - '0');
      }
      if (exp_negative) exp = -exp;
    }
    // For "1e400" there is one integer digit, giving 1 - 1 + 400 = 400: too large. For
    // "0.001e-400" there are two zeros after the point, giving -(2 + 1) - 400 = -403: too small.
    // The double limits lie hundreds of powers of ten from zero on either side, so the sign alone
    // decides.
    first_digit_exp = int_digits > 0 ? int_digits - 1 + exp : -(leading_frac_zeros + 1) + exp;
    if (seen_nonzero && first_digit_exp > 0) return tl::unexpected(error_at(start, "number out of range"));
    // Underflow keeps the sign: "-1e-400" becomes -0.0.
    return JsonNumber::from_f64(negative ? -0.0 : 0.0);
  }
  if (ec != std::errc() || p != lexeme.data() + lexeme.size()) {
    return tl::unexpected(error_at(start, "invalid number"));
  }
  return JsonNumber::from_f64(value);
}

// Decodes up to and including the closing quote. Each turn handles the end quote, one escape, or a
// run of plain bytes, and the cursor advances or an error returns, so the loop ends.
JsonResult<std::string> JsonReader::string_body() {
  std::string out;
  while (true) {
    if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a string"));
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // for control characters.
    const auto c = static_cast<uint8_t>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      return tl::unexpected(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a string"));
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Reads exactly four hex digits and leaves the cursor behind them; on a bad digit the
          // cursor stays on it for the error position.
          auto hex4 = [&]() -> JsonResult<uint32_t> {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (pos_ >= s_.size()) return tl::unexpected(error_at(pos_, "EOF while parsing a string"));
              int h = hex_value(s_[pos_]);
              if (h < 0) return tl::unexpected(error_at(pos_, "invalid escape"));
              v = v * 16 + static_cast<uint32_t>(h);
              ++pos_;
            }
            return v;
          };
          const size_t esc_start = pos_ - 2;
          auto cp = hex4();
          if (!cp) return tl::unexpected(cp.error());
          uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return tl::unexpected(error_at(esc_start, "lone trailing surrogate in hex escape"));
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return tl::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return tl::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return tl::unexpected(error_at(pos_ - 6, "lone leading surrogate in hex escape"));
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return tl::unexpected(error_at(pos_ - 1, "invalid escape"));
      }
      continue;
    }
    // A run of plain bytes, copied at once; multi-byte sequences are checked on the way.
    const size_t run_start = pos_;
    while (pos_ < s_.size()) {
      const auto b = static_cast<uint8_t>(s_[pos_]);
      // Stops without consuming, leaving the quote, backslash or control character to the outer
      // loop, which ends, decodes or refuses it.
      if (b == '"' || b == '\\' || b < 0x20) break;
      if (b < 0x80) {
        ++pos_;
        continue;
      }
      const size_t len = utf8_sequence_length(s_, pos_);
      if (len == 0) return tl::unexpected(error_at(pos_, "invalid unicode code point"));
      pos_ += len;
    }
    out.append(s_.substr(run_start, pos_ - run_start));
  }
}

JsonResult<JsonValue> parse_json_document(std::string_view text, JsonReadOptions options) {
  return JsonReader(text, options).parse();
}

Result<JsonValue> parse_json(std::string_view text, JsonReadOptions options) {
  auto v = parse_json_document(text, options);
  if (!v) return fail(v.error().to_error());
  return std::move(*v);
}

// ---------------------------------------------------------------------------------------
// Float formatting

namespace {

// Lays out shortest scientific digits ("d.ddde±xx" from to_chars) in the fixed JSON form.
std::string layout_float(std::string_view sci, int min_exp, int max_exp) {
  // Rebuilds the number from its digits and decimal exponent, both bounds inclusive. Requires
  // non-empty to_chars output of a finite value.
  std::string out;
  size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  if (i < sci.size()) {
    std::string_view e = sci.substr(i + 1);
    // from_chars accepts a minus sign but not a plus, so "+02" would otherwise fail and leave exp
    // at 0.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp >= min_exp && exp <= max_exp) {
    if (exp < 0) {
      out += "0.";
      // For "1.5e-04" the digits are "15" and exp is -4, so three zeros follow the point:
      // "0.00015".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // The number of digits before the point. For "1e+02" it is 3, so "1" is padded to "100" and
      // gains ".0"; for "1.2345e+02" the digits split into "123" and "45". The added ".0" makes an
      // integral float read back as a float instead of an integer.
      const auto int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  // Printing the exponent as an integer drops the zero padding of to_chars: "2.5e-07" becomes
  // "2.5e-7".
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

}  // namespace

std::string format_json_f64(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // The shortest form needs at most 24 characters (sign, 17 digits, point, "e-308"), so the buffer
  // cannot run out and r.ec needs no test.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), -5, 15);
}

std::string format_json_f32(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Uses the float overload on purpose: 0.1f prints as "0.1", whereas widening it to double first
  // would print 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), -6, 12);
}

// ---------------------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    // Bytes that need no escape just extend the pending run. UTF-8 lead and continuation bytes are
    // 0x80 or above, so multi-byte characters pass through whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    // The next run starts after the escaped byte, which the switch below writes in its place.
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// Writes the comma due before a value or key. A value right after key() gets none, because key()
// has already settled the separator for the whole member. For {"a":1,"b":2}: "a" finds the flag
// true and clears it, 1 only resets after_key_, and "b" finds the flag false and writes the comma.
// At top level there is no container and no separator.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Must run before the push, so that the comma is decided by the enclosing container and not by
  // the new one.
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // The test keeps an unmatched end call from popping an empty vector, which would be undefined
  // behaviour.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  // The flag is never reset and the text is still appended, so chained calls go on as usual and
  // the failure surfaces in finish() or ok().
  if (!is_valid_utf8(name)) bad_utf8_ = true;
  append_json_string(out_, name);
  out_ += ':';
  // Set last: before_value() above has to see the state before this key.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  out_ += format_json_f64(v);
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  out_ += format_json_f32(v);
  return *this;
}

// Leaves before_value() to the method it picks; calling it here as well would write a second
// comma. The optionals can be dereferenced because each case matches the stored kind.
JsonWriter& JsonWriter::number(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::kUInt:
      return u64(*n.as_u64());
    case JsonNumber::Kind::kInt:
      return i64(*n.as_i64());
    case JsonNumber::Kind::kFloat:
      return f64(n.as_f64());
  }
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  if (!is_valid_utf8(s)) bad_utf8_ = true;
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

JsonWriter& JsonWriter::opt_u64(const std::optional<uint64_t>& v) { return v ? u64(*v) : null(); }

// Walks the tree depth first through the public calls, so separators and UTF-8 checks apply to
// nested nodes too. It recurses once per nesting level, and stack use follows the depth of the
// tree.
JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::kNull:
      return null();
    case JsonValue::Type::kBool:
      return boolean(*v.as_bool());
    case JsonValue::Type::kNumber:
      return number(*v.as_number());
    case JsonValue::Type::kString:
      return string(*v.as_string());
    case JsonValue::Type::kArray:
      begin_array();
      for (const auto& item : *v.as_array()) value(item);
      return end_array();
    case JsonValue::Type::kObject:
      begin_object();
      for (const auto& [k, item] : *v.as_object()) {
        key(k);
        value(item);
      }
      return end_object();
  }
  return *this;
}

// Counts as one value for comma placement. The text is not checked for syntax or encoding, so ok()
// and finish() say nothing about it; the caller must pass exactly one complete value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Callable only on an rvalue, since it moves the text out and leaves the writer spent. It does not
// check that containers were closed.
Result<std::string> JsonWriter::finish() && {
  if (bad_utf8_) {
    return fail(Error::serialization(make_dyn_error("JsonError", "string is not valid UTF-8")));
  }
  return std::move(out_);
}

Result<std::string> to_json_string(const JsonValue& v) {
  JsonWriter w;
  w.value(v);
  return std::move(w).finish();
}

// ---------------------------------------------------------------------------------------
// Typed-decoding messages

std::string json_unexpected_description(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::kNull:
      return "null";
    case JsonValue::Type::kBool:
      return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    case JsonValue::Type::kNumber: {
      const JsonNumber& n = *v.as_number();
      if (n.kind() == JsonNumber::Kind::kUInt) return fmt::format("integer `{}`", *n.as_u64());
      if (n.kind() == JsonNumber::Kind::kInt) return fmt::format("integer `{}`", *n.as_i64());
      return fmt::format("floating point `{}`", format_json_f64(n.as_f64()));
    }
    case JsonValue::Type::kString: {
      std::string quoted;
      // Quoting through the writer's escaping keeps line breaks and quotation marks in the value
      // from breaking up the message.
      append_json_string(quoted, *v.as_string());
      return "string " + quoted;
    }
    case JsonValue::Type::kArray:
      return "sequence";
    case JsonValue::Type::kObject:
      return "map";
  }
  return "value";
}

std::string json_invalid_type_message(const JsonValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected_description(v), expected);
}

}  // namespace quelm

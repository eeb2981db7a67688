/*
 * Reads IQL tokens and literal values from the text at a cursor. The matching steps run inside
 * lexeme, which skips whitespace on both sides and puts the cursor back when a step fails, so a
 * caller can try another shape at the same place. An error holds its own view of the unread text,
 * so it still starts at the failing byte after that rewind. parse_value shows the pattern: it
 * tries string, boolean, null, integer and float in turn, with float last because it would also
 * accept plain integers.
 */
#include "query/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <limits>
#include <system_error>

#include "base/debug_quote.h"
#include "base/utf8.h"

namespace quelm::query {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Tag: return "Tag";
    case ErrorKind::Char: return "Char";
    case ErrorKind::Digit: return "Digit";
    case ErrorKind::MapRes: return "MapRes";
    case ErrorKind::Not: return "Not";
    case ErrorKind::Verify: return "Verify";
    case ErrorKind::Float: return "Float";
    case ErrorKind::Eof: return "Eof";
    case ErrorKind::TooDeep: return "TooDeep";
    case ErrorKind::Range: return "Range";
  }
  // Reached only by a value outside the enumerators, since each named kind returns above; a new
  // kind needs its own case or it prints as "Tag".
  return "Tag";
}

std::string ParseError::debug() const {
  std::string out = "Error { input: ";
  out += debug_quote(input);
  out += ", code: ";
  out += error_kind_name(code);
  out += " }";
  return out;
}

bool is_iql_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Cursor::skip_whitespace() {
  while (pos_ < text_.size() && is_iql_whitespace(text_[pos_])) ++pos_;
}

bool is_reserved_word(std::string_view word) {
  for (std::string_view reserved : RESERVED_WORDS) {
    if (word == reserved) return true;
  }
  return false;
}

namespace {

// The length of the run of ASCII digits at the start of s.
size_t digit_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_ascii_digit(s[n])) ++n;
  return n;
}

// Folds only the ASCII letters of s, so lower_word must already be lower case. It tests a prefix
// and no word end: "NaNs" matches "nan".
bool starts_with_ignoring_case(std::string_view s, std::string_view lower_word) {
  if (s.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Runs a lexical step between the whitespace skips; on failure the cursor goes back to where
// the call began.
template <class F>
auto lexeme(Cursor& c, F&& step) -> decltype(step()) {
  const size_t start = c.offset();
  c.skip_whitespace();
  auto result = step();
  if (!result) {
    // The step may leave the cursor anywhere when it fails. Restoring to the offset taken before
    // the leading whitespace undoes both the skip and any partial match.
    c.restore(start);
    return result;
  }
  c.skip_whitespace();
  return result;
}

// Measures the digit run first, so a sign is never accepted and "12ab" reads 12 and leaves "ab".
// The cursor moves only after the conversion succeeds: for uint32_t, "4294967295" is read, while
// "4294967296" fails with MapRes at its first digit.
template <class T>
ParseResult<T> parse_unsigned_digits(Cursor& c) {
  return lexeme(c, [&]() -> ParseResult<T> {
    const std::string_view rest = c.rest();
    const size_t n = digit_run(rest);
    if (n == 0) return c.fail(ErrorKind::Digit);
    T value{};
    if constexpr (std::is_same_v<T, u128>) {
      auto parsed = u128_from_string(rest.substr(0, n));
      if (!parsed) return c.fail(ErrorKind::MapRes);
      value = *parsed;
    } else {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
      if (ec != std::errc()) return c.fail(ErrorKind::MapRes);
    }
    c.advance(n);
    return value;
  });
}

// The length of the decimal float literal (form: sign, mantissa, exponent) at the start of s;
// 0 when there is none; nullopt when an exponent marker has no digits.
std::optional<size_t> decimal_float_length(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t int_digits = digit_run(s.substr(i));
  i += int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    frac_digits = digit_run(s.substr(i + 1));
    // A lone "." is no number, but digits on either side are enough: "1." has length 2 and ".5"
    // has length 2.
    if (int_digits == 0 && frac_digits == 0) return 0;
    i += 1 + frac_digits;
  } else if (int_digits == 0) {
    return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is measured from a second index so that its sign and digits count only
    // together. For "2.5e-3", i is 3 at the marker, j becomes 5 after the sign, one digit follows,
    // and the length is 6.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exp_digits = digit_run(s.substr(j));
    if (exp_digits == 0) return std::nullopt;
    i = j + exp_digits;
  }
  return i;
}

// Whether a decimal literal that does not fit the float type is too large (rather than too
// small): its decimal exponent, counted from the first significant digit, is positive.
bool decimal_overflows(std::string_view literal) {
  // Expects a literal measured by decimal_float_length: it is not empty, and an exponent marker
  // has at least one digit after it, so literal[0] and exp[0] exist.
  size_t i = (literal[0] == '+' || literal[0] == '-') ? 1 : 0;
  int64_t magnitude = 0;  // the power of ten of the first significant digit, plus one
  bool seen_point = false, seen_significant = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      seen_point = true;
    } else if (!seen_significant && literal[i] == '0') {
      // Zeros after the point and before the first significant digit lower the magnitude; zeros
      // before the point change nothing. "0.001e5" counts down to -2, and the exponent brings it
      // to 3, which fits its value of 100.
      if (seen_point) --magnitude;
    } else {
      seen_significant = true;
      if (!seen_point) ++magnitude;
    }
  }
  if (i < literal.size()) {
    std::string_view exp = literal.substr(i + 1);
    const bool negative = exp[0] == '-';
    if (exp[0] == '+' || exp[0] == '-') exp.remove_prefix(1);
    int64_t e = 0;
    // The cap keeps a very long exponent from overflowing int64_t, and is still far larger than
    // the digit count of an ordinary literal, so the sign of the sum holds.
    for (char d : exp) e = std::min<int64_t>(e * 10 + (d - '0'), int64_t{1} << 40);
    magnitude += negative ? -e : e;
  }
  return magnitude > 0;
}

// A floating-point literal of type T at the cursor (after whitespace).
template <class T>
ParseResult<T> parse_float_literal(Cursor& c) {
  return lexeme(c, [&]() -> ParseResult<T> {
    const std::string_view rest = c.rest();
    const std::optional<size_t> length = decimal_float_length(rest);
    // A hard failure, so "1e" ends the parse instead of being read as 1 with "e" left over.
    if (!length) return c.fail(ErrorKind::Float, Severity::Hard);
    if (*length > 0) {
      std::string_view literal = rest.substr(0, *length);
      const bool negative = literal[0] == '-';
      // std::from_chars accepts no leading "+", so the sign is cut off here and a minus is applied
      // to the result, which also keeps "-0.0" a negative zero.
      std::string_view unsigned_part = literal.substr(literal[0] == '+' || negative ? 1 : 0);
      T value{};
      auto [end, ec] = std::from_chars(unsigned_part.data(),
                                       unsigned_part.data() + unsigned_part.size(), value);
      if (ec == std::errc::result_out_of_range) {
        // Read as infinity, a number the caller wrote would become one nobody wrote.
        if (decimal_overflows(literal)) return c.fail(ErrorKind::Range, Severity::Hard);
        // Too small for T: "1e-50" as a 32-bit float has magnitude 1 - 50 = -49, so it reads as
        // zero, whereas "1e39" has magnitude 40 and is refused above.
        value = T{0};
      } else if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size()) {
        return c.fail(ErrorKind::Float);
      }
      c.advance(*length);
      return negative ? -value : value;
    }
    // "infinity" is never read whole: "inf" is tried first and matches its start.
    if (starts_with_ignoring_case(rest, "nan")) {
      c.advance(3);
      return std::numeric_limits<T>::quiet_NaN();
    }
    if (starts_with_ignoring_case(rest, "inf")) {
      c.advance(3);
      return std::numeric_limits<T>::infinity();
    }
    return c.fail(ErrorKind::Float);
  });
}

// The integer branch of parse_value: "-"? digits, not followed by ".", "e" or "E".
ParseResult<int64_t> parse_i64(Cursor& c) {
  return lexeme(c, [&]() -> ParseResult<int64_t> {
    const std::string_view rest = c.rest();
    const size_t sign = !rest.empty() && rest[0] == '-' ? 1 : 0;
    const size_t n = digit_run(rest.substr(sign));
    // The error starts after the minus sign, where a digit was expected.
    if (n == 0) return c.fail_at(c.offset() + sign, ErrorKind::Digit);
    const size_t end = sign + n;
    // Refusing here leaves the whole literal to the float parser. Without this check "1.5" would
    // read as the integer 1 and leave ".5" behind.
    if (end < rest.size() && (rest[end] == '.' || rest[end] == 'e' || rest[end] == 'E')) {
      return c.fail_at(c.offset() + end, ErrorKind::Not);
    }
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
    if (ec != std::errc()) return c.fail(ErrorKind::MapRes);
    c.advance(end);
    return value;
  });
}

}  // namespace

ParseStatus parse_keyword(Cursor& c, std::string_view word) {
  return lexeme(c, [&]() -> ParseStatus {
    if (!c.rest().starts_with(word)) return c.fail(ErrorKind::Tag);
    c.advance(word.size());
    return {};
  });
}

ParseStatus parse_char(Cursor& c, char ch) {
  return lexeme(c, [&]() -> ParseStatus {
    // The at_end test is needed because peek returns '\0' at the end, which would otherwise match
    // a ch of '\0'.
    if (c.at_end() || c.peek() != ch) return c.fail(ErrorKind::Char);
    c.advance(1);
    return {};
  });
}

ParseResult<std::string> parse_identifier(Cursor& c) {
  return lexeme(c, [&]() -> ParseResult<std::string> {
    const std::string_view rest = c.rest();
    if (rest.empty() || !(is_ascii_letter(rest[0]) || rest[0] == '_')) return c.fail(ErrorKind::Tag);
    size_t n = 1;
    // Since "." and "#" are part of the run, "a.owner" is one identifier, dot included, not three
    // tokens.
    while (n < rest.size() && (is_ascii_letter(rest[n]) || is_ascii_digit(rest[n]) ||
                               rest[n] == '_' || rest[n] == '#' || rest[n] == '.')) {
      ++n;
    }
    c.advance(n);
    return std::string(rest.substr(0, n));
  });
}

ParseResult<std::string> parse_alias_identifier(Cursor& c) {
  const size_t start = c.offset();
  c.skip_whitespace();
  // Taken after the leading whitespace, because parse_identifier also skips the trailing
  // whitespace and the start of the word could not be recovered from the cursor later.
  const size_t at = c.offset();
  auto id = parse_identifier(c);
  // The whole identifier is compared, so "FROM" is refused while "FROMAGE" and "from" are
  // accepted.
  if (id && is_reserved_word(*id)) {
    c.restore(start);
    return c.fail_at(at, ErrorKind::Verify);
  }
  if (!id) c.restore(start);
  return id;
}

ParseResult<std::string> parse_string_literal(Cursor& c) {
  return lexeme(c, [&]() -> ParseResult<std::string> {
    if (c.at_end() || c.peek() != '"') return c.fail(ErrorKind::Char);
    const size_t body = c.offset() + 1;
    const std::string_view text = c.text();
    std::string out;
    for (size_t i = body; i < text.size(); ++i) {
      const char ch = text[i];
      if (ch == '"') {
        // An absolute jump forward, just past the closing quote; i indexes the full text, not the
        // rest at the cursor.
        c.restore(i + 1);
        return out;
      }
      if (ch != '\\') {
        out += ch;
        continue;
      }
      // A backslash as the last byte has nothing to escape, so the string counts as unterminated.
      if (i + 1 == text.size()) break;
      // Stepping i over the escaped byte keeps an escaped quote from ending the string.
      switch (const char next = text[++i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        default:
          out += '\\';
          out += next;
      }
    }
    return c.fail_at(body, ErrorKind::Tag);
  });
}

ParseResult<uint32_t> parse_u32(Cursor& c) { return parse_unsigned_digits<uint32_t>(c); }

ParseResult<u128> parse_id(Cursor& c) { return parse_unsigned_digits<u128>(c); }

ParseResult<float> parse_f32(Cursor& c) { return parse_float_literal<float>(c); }

ParseResult<float> parse_finite_f32(Cursor& c) {
  const size_t before = c.offset();
  c.skip_whitespace();
  const size_t at = c.offset();
  c.restore(before);
  const float value = QUELM_TRY(parse_f32(c));
  if (std::isfinite(value)) return value;
  // parse_f32 succeeded and moved past the literal and its trailing whitespace, so the cursor must
  // be put back by hand to keep the rule that a failure leaves it unmoved.
  c.restore(before);
  return c.fail_at(at, ErrorKind::Range, Severity::Hard);
}

ParseResult<RelOp> parse_rel_op(Cursor& c) {
  // A two-character operator must come before its one-character prefix: with "<" ahead of "<=",
  // the text "<= 5" would match "<" and leave "= 5".
  static constexpr std::pair<std::string_view, RelOp> kOperators[] = {
      {"==", RelOp::Eq}, {"!=", RelOp::Neq}, {">=", RelOp::Gte}, {"<=", RelOp::Lte},
      {"<", RelOp::Lt},  {"=", RelOp::Eq},   {">", RelOp::Gt},
  };
  return lexeme(c, [&]() -> ParseResult<RelOp> {
    for (const auto& [text, op] : kOperators) {
      if (c.rest().starts_with(text)) {
        c.advance(text.size());
        return op;
      }
    }
    return c.fail(ErrorKind::Tag);
  });
}

// Failures of the earlier branches are dropped, so text that fits no branch reports the float
// parser's error, even for an unterminated string.
ParseResult<Value> parse_value(Cursor& c) {
  auto text = parse_string_literal(c);
  if (text) return Value::string(std::move(*text));
  static constexpr std::pair<std::string_view, bool> kBooleans[] = {{"true", true}, {"false", false}};
  for (const auto& [word, value] : kBooleans) {
    if (parse_keyword(c, word)) return Value::boolean(value);
  }
  if (parse_keyword(c, "null")) return Value::null();
  // An integer too large for int64_t also falls through to the float branch: "9223372036854775807"
  // is an integer, and "9223372036854775808" becomes a 64-bit float.
  auto integer = parse_i64(c);
  if (integer) return Value::integer(*integer);
  auto real = parse_float_literal<double>(c);
  if (!real) return tl::unexpected(real.error());
  return Value::float64(*real);
}

}  // namespace quelm::query

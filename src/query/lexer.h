// The lexical layer of IQL: the small parsers that every grammar rule is written in. There is
// no token stream: a rule calls these at the cursor's byte offset and backtracks by restoring
// an offset, because keywords have no word boundary ("SELECTED" starts with "SELECT") and
// "RANK BY" is one keyword.
//
// Every operation skips the four whitespace characters (space, tab, line feed, carriage
// return; no other character) before and after what it matches. On success the cursor stands
// after the trailing whitespace; on failure the cursor is where it was before the call, and
// the ParseError's input starts at the byte that failed (after the leading whitespace).
//
// A Cursor is a plain value over text it does not own; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/id128.h"
#include "model/value.h"
#include "query/ast.h"

namespace quelm::query {

// What failed. The names are part of the parse error texts users see.
enum class ErrorKind : uint8_t {
  Tag,      // a keyword, punctuation or fixed word; an identifier's first character; an
            // unterminated string literal; a missing relational operator
  Char,     // a character read with parse_char; a string literal's opening quote
  Digit,    // an unsigned number (or an entity's id) without its digits
  MapRes,   // a digit run too large for its width
  Not,      // an integer directly followed by ".", "e" or "E" where only integers are allowed
  Verify,   // a reserved word as an alias; AS OF given twice, or inside a subquery
  Float,    // a malformed floating-point literal
  Eof,      // text left over after a complete statement
  TooDeep,  // a statement nested deeper than kMaxNestingDepth
  Range,    // a float literal beyond its type's range ("1e999999", "1e39" for a 32-bit float),
            // or nan or inf where a finite number is needed (a vector element)
};
std::string_view error_kind_name(ErrorKind kind);

// A soft failure lets an enclosing alternative try its next branch and an optional clause
// count as absent; a hard failure ends the parse of the whole statement.
enum class Severity : uint8_t { Soft, Hard };

struct ParseError {
  std::string_view input;  // the unparsed rest of the statement where the failing parser stood
  ErrorKind code = ErrorKind::Tag;
  Severity severity = Severity::Soft;

  bool is_hard() const { return severity == Severity::Hard; }
  // Error { input: "…", code: Kind }
  std::string debug() const;
};

template <class T>
using ParseResult = tl::expected<T, ParseError>;
using ParseStatus = ParseResult<void>;

// The position of a parse in one statement text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t offset() const { return pos_; }
  void restore(size_t offset) { pos_ = offset; }
  std::string_view rest() const { return text_.substr(pos_); }
  bool at_end() const { return pos_ == text_.size(); }

  void skip_whitespace();
  // The next byte, or '\0' at the end (the grammar never matches NUL).
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance(size_t n) { pos_ += n; }

  // A failure at the current offset (or at the given one).
  tl::unexpected<ParseError> fail(ErrorKind kind, Severity severity = Severity::Soft) const {
    return fail_at(pos_, kind, severity);
  }
  tl::unexpected<ParseError> fail_at(size_t offset, ErrorKind kind,
                                     Severity severity = Severity::Soft) const {
    return tl::unexpected(ParseError{text_.substr(offset), kind, severity});
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool is_iql_whitespace(char c);

// The words that parse_alias_identifier refuses, compared exactly and case-sensitively.
inline constexpr std::string_view RESERVED_WORDS[] = {
    "AND",     "AS",     "DELETE", "DESC",   "FETCH",   "FROM",   "INSERT",      "JOIN",
    "LIMIT",   "MATCH",  "MESSAGE", "OF",    "ON",      "PROFILE", "RANK",       "RELATE",
    "ROLE",    "SELECT", "SET",    "SIGUE",  "SYSTEM",  "TEMPERATURE", "TIMEOUT", "TIPO",
    "TO",      "TYPE",   "UPDATE", "USER",   "VECTOR",  "WEIGHT", "WHERE",       "WITH",
};
bool is_reserved_word(std::string_view word);

// The exact bytes of word (keywords, punctuation, fixed prefixes such as "NODE#"). Tag.
ParseStatus parse_keyword(Cursor& c, std::string_view word);
// One character. Char.
ParseStatus parse_char(Cursor& c, char ch);
// An ASCII letter or "_", then ASCII letters, digits, "_", "#" and ".". Tag.
ParseResult<std::string> parse_identifier(Cursor& c);
// An identifier that is not a reserved word. Tag, or Verify at the identifier.
ParseResult<std::string> parse_alias_identifier(Cursor& c);
// A double-quoted string; "\\", "\n", "\r", "\t" and "\"" are escapes, a backslash before any
// other character stays with it. Char without the opening quote; Tag when unterminated (input:
// the text after the opening quote).
ParseResult<std::string> parse_string_literal(Cursor& c);
// Unsigned decimal digits: Digit without any, MapRes (at the digits) when too large.
ParseResult<uint32_t> parse_u32(Cursor& c);
ParseResult<u128> parse_id(Cursor& c);
// A floating-point literal converted to the nearest 32-bit float. Soft Float when none is
// there; hard Float when an exponent marker has no digits ("1e", "2E+"); hard Range (at the
// literal) when its magnitude is beyond the largest float (a literal too small for any float
// reads as 0). The words nan and inf read as themselves.
ParseResult<float> parse_f32(Cursor& c);
// parse_f32, refusing nan and inf with a hard Range at the literal.
ParseResult<float> parse_finite_f32(Cursor& c);
// "==", "!=", ">=", "<=", "<", "=", ">" (tried in this order). Tag.
ParseResult<RelOp> parse_rel_op(Cursor& c);
// A string, true, false, null, an integer (Int) or a float (Float); a float too large for a
// 64-bit float is a hard Range.
ParseResult<Value> parse_value(Cursor& c);

}  // namespace quelm::query

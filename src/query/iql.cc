/*
 * Turns statement text into a Statement, or into an error that carries a line and column. The text
 * is trimmed, checked for a leading parenthesis and for valid UTF-8, and only then given to the
 * grammar. Positions in errors count from the trimmed text, not from the caller's string.
 */
#include "query/iql.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"
#include "query/grammar.h"

namespace quelm::query {

namespace {

constexpr std::string_view kLispRefusal =
    "LISP query execution is not supported (archived 2024-06). Use IQL syntax instead - see "
    "docs/api/IQL.md.";

struct LineCol {
  size_t line;
  size_t col;
};

LineCol line_col(std::string_view text, size_t position) {
  const std::string_view before = text.substr(0, position);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_feed = before.rfind('\n');
  const size_t col = last_feed == std::string_view::npos ? position : position - last_feed - 1;
  return {line, std::max<size_t>(col, 1)};
}

// "AS", whitespace, "OF": the second AS OF clause that a hard Verify points at.
bool starts_with_as_of(std::string_view input) {
  Cursor c(input);
  return parse_keyword(c, "AS") && c.rest().starts_with("OF");
}

}  // namespace

Error iql_parse_error(std::string_view text, const ParseError& failure) {
  // The failure's input is taken as the unread tail of text, so the lengths give the offset: 20
  // bytes with 5 unread is position 15. The min keeps the subtraction from wrapping.
  const size_t position = text.size() - std::min(failure.input.size(), text.size());
  const LineCol at = line_col(text, position);
  std::string msg;
  if (failure.is_hard() && failure.code == ErrorKind::Verify && starts_with_as_of(failure.input)) {
    msg = "AS OF specified more than once";
  } else {
    msg = failure.is_hard() ? "Parsing Failure: " : "Parsing Error: ";
    msg += failure.debug();
  }
  return err::IqlParse{std::move(msg), at.line, at.col};
}

Result<Statement> parse_iql_statement(std::string_view query_string) {
  const std::string_view text = unicode::trim_leading_white_space(query_string);
  // Tested before the UTF-8 check, so text starting with a parenthesis gets this refusal even when
  // it also holds bad bytes.
  if (!text.empty() && text.front() == '(') {
    return fail(err::Iql{ChainedError::from_message(std::string(kLispRefusal))});
  }
  if (const size_t valid = valid_utf8_prefix_length(text); valid < text.size()) {
    const LineCol at = line_col(text, valid);
    return fail(err::IqlParse{"statement text is not valid UTF-8", at.line, at.col});
  }
  Cursor cursor(text);
  auto statement = parse_statement(cursor);
  if (!statement) return fail(iql_parse_error(text, statement.error()));
  return std::move(*statement);
}

}  // namespace quelm::query

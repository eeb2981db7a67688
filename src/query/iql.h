// The front end of the statement executor: one IQL statement text in, one Statement or an
// Error out. Pure: no engine, no diagnostics; the executor adds its span and error event.
#pragma once

#include <string_view>

#include "base/result.h"
#include "query/ast.h"
#include "query/lexer.h"

namespace quelm::query {

// Parses query_string after removing its leading White_Space (the Unicode property; the
// grammar itself knows only four whitespace characters). Fails with
//   - Iql "LISP query execution is not supported ..." when the text starts with "(";
//   - IqlParse when the text is not valid UTF-8 (at the first bad byte), or when the grammar
//     fails (see iql_parse_error).
// The whole text must form the statement (trailing text fails with Eof).
Result<Statement> parse_iql_statement(std::string_view query_string);

// The IqlParse error for a grammar failure in text (the stripped statement): the line (1 plus
// the line feeds before the failure) and column (bytes since the last line feed, or since the
// start; 0 shown as 1) of the failure's input, and the message: "AS OF specified more than
// once" for a hard Verify at a second AS OF clause, else "Parsing Failure: " (hard) or
// "Parsing Error: " (soft) and the failure's debug form.
Error iql_parse_error(std::string_view text, const ParseError& failure);

}  // namespace quelm::query

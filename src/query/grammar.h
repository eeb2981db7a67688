// The IQL grammar: hand-written recursive descent over the lexical operations of lexer.h.
// parse_statement is the entry; the other rules are exposed for tests and for the executor.
//
// Each rule takes the cursor and returns its value with the cursor after it (and after the
// whitespace that follows), or a ParseError. A soft failure leaves backtracking to the caller:
// an alternative restores the offset where it began and tries its next branch, an optional
// clause restores it and counts as absent. A hard failure ends the whole parse.
//
// Two rules hold over the whole statement, so that no text is silently ignored and no input
// can exhaust the stack:
//   - parse_statement consumes the whole text: anything but whitespace left after the form that
//     matched is a soft Eof failure at the first unconsumed byte.
//   - Each subquery and each JOIN adds a level; beyond kMaxNestingDepth the parse fails hard
//     with TooDeep at the "(" or "JOIN" that went too deep.
// An entity (after FROM, MATCH or JOIN) that contains "#" must be a name, one "#" and a decimal
// id of at most 128 bits; otherwise it fails hard after the "#" (Digit, or MapRes when the id
// overflows), because a scan would otherwise read it as "every node".
//
// Stateless apart from the cursor; no locking.
#pragma once

#include <cstdint>
#include <optional>

#include "query/ast.h"
#include "query/lexer.h"

namespace quelm::query {

// One statement: the seven forms tried in order (INSERT MESSAGE, INSERT NODE, UPDATE, DELETE,
// RELATE, SELECT, graph query). When all fail softly the graph query's failure is reported.
ParseResult<Statement> parse_statement(Cursor& c);

// A graph query (FROM or MATCH ...).
ParseResult<Query> parse_query(Cursor& c);
// A SELECT; depth is the nesting level of this SELECT (0 for a statement, 1 for its
// subqueries, ...), which its joins and subqueries add to.
ParseResult<SelectStatement> parse_select(Cursor& c, size_t depth = 0);
// One WHERE condition: vector similarity, text match or comparison.
ParseResult<Condition> parse_condition(Cursor& c);

// One item of a SELECT's WHERE clause.
using WhereItem = std::variant<Condition, SubqueryCondition>;
ParseResult<WhereItem> parse_where_item(Cursor& c, size_t depth = 0);

// An optional "AS OF <milliseconds>": absent when "AS OF" is not there; once it is, the number
// must follow (soft Digit, Not or MapRes otherwise).
ParseResult<std::optional<uint64_t>> parse_as_of_clause(Cursor& c);

}  // namespace quelm::query

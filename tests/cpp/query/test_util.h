// Builders for expected syntax trees and a one-call parse for the query tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/ast.h"
#include "query/grammar.h"
#include "query/lexer.h"

namespace quelm::query::testing {

inline Condition rel(std::string field, RelOp op, Value value) {
  return Condition{Condition::Relational{std::move(field), op, std::move(value)}};
}
inline Condition text_match(std::string field, std::string query) {
  return Condition{Condition::TextMatch{std::move(field), std::move(query)}};
}
inline Condition vector_sim(std::string field, std::string query, float min_score) {
  return Condition{Condition::VectorSim{std::move(field), std::move(query), min_score}};
}

inline FromClause single(std::string entity, std::string alias = "target") {
  return FromClause(FromClause::Single{std::move(entity), std::move(alias)});
}
inline FromClause join(FromClause left, FromClause right, std::string left_field,
                       std::string right_field) {
  return FromClause(FromClause::Join{Box<FromClause>(std::move(left)), Box<FromClause>(std::move(right)),
                                     std::move(left_field), std::move(right_field)});
}

inline SubqueryCondition subquery(std::string field, RelOp op, SelectStatement select) {
  return SubqueryCondition{std::move(field), op, Box<SelectStatement>(std::move(select))};
}

// The statement of a text that must parse whole.
inline Statement parse_ok(std::string_view text) {
  Cursor c(text);
  auto statement = parse_statement(c);
  EXPECT_TRUE(statement) << text << "\n  failed with " << statement.error().debug()
                         << (statement.error().is_hard() ? " (hard)" : " (soft)");
  return statement ? std::move(*statement) : Statement{};
}

// The failure of a text that must not parse, with its offset in the text.
struct Failure {
  size_t offset;
  ErrorKind kind;
  Severity severity;
};
inline Failure parse_failure(std::string_view text) {
  Cursor c(text);
  auto statement = parse_statement(c);
  EXPECT_FALSE(statement) << text;
  if (statement) return {0, ErrorKind::Tag, Severity::Soft};
  const ParseError& e = statement.error();
  EXPECT_GE(text.size(), e.input.size());
  EXPECT_EQ(e.input.data() + e.input.size(), text.data() + text.size()) << "input must be a suffix";
  return {text.size() - e.input.size(), e.code, e.severity};
}

// "SELECT * FROM t0 WHERE f = (SELECT * FROM t1 WHERE f = ( ... ))" with depth subqueries.
inline std::string nested_subqueries(size_t depth) {
  std::string text = "SELECT * FROM t0";
  for (size_t i = 1; i <= depth; ++i) text += " WHERE f = (SELECT * FROM t" + std::to_string(i);
  text += std::string(depth, ')');
  return text;
}

// "SELECT * FROM t0 JOIN t1 a1 ON x = y ..." with count joins.
inline std::string joins(size_t count) {
  std::string text = "SELECT * FROM t0";
  for (size_t i = 1; i <= count; ++i) text += " JOIN t" + std::to_string(i) + " a ON x = y";
  return text;
}

}  // namespace quelm::query::testing

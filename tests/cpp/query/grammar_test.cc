/*
 * Feeds query texts to the parser and compares the outcome with a parsed statement or with a
 * failure's offset, kind and severity. Valid texts go through expect_statements or parse_ok,
 * rejected ones through parse_failure. The nesting test builds long inputs and walks the resulting
 * tree to count its levels. The last test calls single rules on a Cursor, which shows the position
 * a rule leaves behind and the error it gives before a whole-statement parse can replace it. A
 * soft failure lets another alternative be tried, while a hard one ends the parse where it
 * happened.
 */
#include "query/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/debug.h"
#include "test_util.h"

namespace quelm::query::grammar_test {
namespace {

using namespace testing;  // NOLINT

// One row of a table of valid texts. The text is a view, so it must refer to storage that outlives
// the row; the rows here use string literals.
struct StatementCase {
  std::string_view text;
  Statement expected;
};

// Uses EXPECT rather than ASSERT, so a mismatch in one row does not hide the rows after it. Both
// trees are printed through debug_string to show where they differ.
void expect_statements(const std::vector<StatementCase>& cases) {
  for (const StatementCase& k : cases) {
    const Statement actual = parse_ok(k.text);
    EXPECT_TRUE(actual == k.expected) << k.text << "\n  got:  " << debug_string(actual)
                                      << "\n  want: " << debug_string(k.expected);
  }
}

TEST(GrammarTest, EditingStatements) {
  // All 128 bits set, which is 2^128 - 1. The same number stands in decimal in a DELETE row below,
  // and the number one higher is refused with MapRes in the Failures table.
  const u128 max_id = ~u128{0};
  std::vector<StatementCase> cases;
  // The role keyword is upper case in the text but stored in lower case. The Failures table holds
  // the same text with a lower-case role, which does not parse.
  cases.push_back({R"(INSERT MESSAGE USER "hi" TO THREAD#7)", InsertMessageStatement{"user", "hi", 7}});
  // Blanks may stand between the # and the id.
  cases.push_back({"INSERT MESSAGE SYSTEM \"s\" TO THREAD# 1", InsertMessageStatement{"system", "s", 1}});
  // Blanks between keywords and around quoted strings are optional, so INSERTMESSAGE reads as two
  // keywords.
  cases.push_back({R"(INSERTMESSAGE ASSISTANT"x"TO THREAD#3)", InsertMessageStatement{"assistant", "x", 3}});
  // The key title appears twice and the later value, "b", is the one kept. The number 3 has no
  // point or exponent and becomes an integer value.
  cases.push_back({R"(INSERT NODE#1 TYPE doc {title: "a", n: 3, title: "b"} VECTOR [0.1, 0.2])",
                   InsertStatement{1, "doc", {{"n", Value::integer(3)}, {"title", Value::string("b")}},
                                   std::vector<float>{0.1f, 0.2f}}});
  // Empty braces are valid and give no properties. A missing VECTOR clause gives nullopt, not an
  // empty vector; an empty list written as VECTOR [] is refused in the Failures table.
  cases.push_back({"INSERT NODE#1 TYPE doc {}", InsertStatement{1, "doc", {}, std::nullopt}});
  // Tabs and line ends count as blanks, a type name may contain a dot, and the values cover null,
  // a negative float and a boolean.
  cases.push_back({"INSERT\tNODE#2\nTYPE\r\nd.x {a:null,b:-1.5,c:true}",
                   InsertStatement{2, "d.x",
                                   {{"a", Value::null()}, {"b", Value::float64(-1.5)}, {"c", Value::boolean(true)}},
                                   std::nullopt}});
  // A vector alone is a complete SET clause, so the property list stays empty. Whole numbers are
  // accepted as vector elements.
  cases.push_back({"UPDATE NODE#5 SET VECTOR [1, 2, 3]", UpdateStatement{5, {}, std::vector<float>{1, 2, 3}}});
  // As with INSERT, a repeated name keeps its last value: a ends up as 2.
  cases.push_back({R"(UPDATE NODE#5 SET a = 1, b = "x", a = 2)",
                   UpdateStatement{5, {{"a", Value::integer(2)}, {"b", Value::string("x")}}, std::nullopt}});
  // VECTOR is also an identifier: when the vector clause fails, it is an assignment.
  cases.push_back({"UPDATE NODE#5 SET VECTOR = 1", UpdateStatement{5, {{"VECTOR", Value::integer(1)}}, std::nullopt}});
  cases.push_back({"DELETE NODE# 42", DeleteStatement{42}});
  cases.push_back({"DELETE\nNODE#340282366920938463463374607431768211455", DeleteStatement{max_id}});
  cases.push_back({R"(RELATE NODE#1 --"knows"--> NODE#2 WEIGHT 0.5)", RelateStatement{1, 2, "knows", 0.5f}});
  // Blanks after the opening quote are skipped while those before the closing quote are kept, so "
  // knows " becomes "knows ". A label of nothing but blanks is refused in the Failures table.
  cases.push_back({R"(RELATE NODE#1 --" knows "--> NODE#2)", RelateStatement{1, 2, "knows ", std::nullopt}});
  // No blanks are needed around the arrow, and a tab inside the label is kept as it is.
  cases.push_back({"RELATE NODE#1--\"a\tb\"-->NODE#2", RelateStatement{1, 2, "a\tb", std::nullopt}});
  expect_statements(cases);
}

TEST(GrammarTest, GraphQueries) {
  std::vector<StatementCase> cases;
  cases.push_back({"FROM docs", Query{.from_entity = "docs"}});
  // MATCH is another spelling of FROM; the resulting Query does not record which was used.
  cases.push_back({"MATCH docs", Query{.from_entity = "docs"}});
  // The entity stays one string with its # and number, although the number after # must be a valid
  // id, as the Failures table checks.
  cases.push_back({"FROM Node#42", Query{.from_entity = "Node#42"}});
  cases.push_back({R"(FROM docs d WHERE year >= 2020 AND tag = "x")",
                   Query{.from_entity = "docs",
                         .target_alias = "d",
                         .where_clause = std::vector{rel("year", RelOp::Gte, Value::integer(2020)),
                                                     rel("tag", RelOp::Eq, Value::string("x"))}}});
  cases.push_back({"FROM docs AS OF 500", Query{.from_entity = "docs", .as_of_ms = 500}});
  // The largest value that fits in 64 bits, UINT64_MAX. One more is refused with MapRes in the
  // Failures table.
  cases.push_back({"FROM docs WITH TEMPERATURE 0.2 ROLE \"admin\" AS OF 18446744073709551615",
                   Query{.from_entity = "docs",
                         .temperature = 0.2f,
                         .owner_role = "admin",
                         .as_of_ms = UINT64_MAX}});
  // One text with many clauses, to fix their order. The second member of RankBy is true for DESC
  // and false when no direction is written, as in the next row.
  cases.push_back({R"(FROM people SIGUE 1..3 "knows" TYPE person AS friend WHERE age > 30 FETCH name, age RANK BY age DESC)",
                   Query{.from_entity = "people",
                         .traversal = Traversal{1, 3, "knows", "person", "friend"},
                         .where_clause = std::vector{rel("age", RelOp::Gt, Value::integer(30))},
                         .fetch = std::vector<std::string>{"name", "age"},
                         .rank_by = RankBy{"age", true}}});
  // SIGUE's AS cannot take OF as an alias, so "AS OF" here is the query's point in time.
  cases.push_back({R"(FROM p SIGUE 0..1 "e" AS OF 5 RANK BY n)",
                   Query{.from_entity = "p",
                         .traversal = Traversal{0, 1, "e", std::nullopt, std::nullopt},
                         .rank_by = RankBy{"n", false},
                         .as_of_ms = 5}});
  // Both numbers are optional, but rrf_k has to come before candidate_k. In the opposite order
  // rrf_k is left over as trailing text, which the Failures table checks.
  cases.push_back({"FROM docs PROFILE hybrid rrf_k 30 candidate_k 200",
                   Query{.from_entity = "docs",
                         .search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, 30, 200}}});
  cases.push_back({"FROM docs PROFILE keyword candidate_k 5",
                   Query{.from_entity = "docs",
                         .search_profile = SearchProfileConfig{SearchProfileMode::Keyword, std::nullopt, 5}}});
  cases.push_back({"FROM docs PROFILE vector rrf_k30",
                   Query{.from_entity = "docs",
                         .search_profile = SearchProfileConfig{SearchProfileMode::Vector, 30, std::nullopt}}});
  cases.push_back({"FROM docs FETCH title, year",
                   Query{.from_entity = "docs", .fetch = std::vector<std::string>{"title", "year"}}});
  // The same operator ~ gives two kinds of condition: with ", min =" it is a vector similarity
  // with a threshold, without it a text match. The order of the conditions in the text is kept.
  cases.push_back({R"(FROM docs WHERE body ~ "cats", min = 0.8 AND body ~ "dogs" AND n != null)",
                   Query{.from_entity = "docs",
                         .where_clause = std::vector{vector_sim("body", "cats", 0.8f), text_match("body", "dogs"),
                                                     rel("n", RelOp::Neq, Value::null())}}});
  expect_statements(cases);
}

TEST(GrammarTest, Selects) {
  SelectStatement joined;
  joined.projections = {"a", "b"};
  // Joins nest to the left: the join of t1 and t2 is the left side of the join with t3. The
  // nesting test relies on this when it follows the left pointers.
  joined.from = join(join(single("t1", "x"), single("t2", "y"), "x.id", "y.ref"), single("t3", "z"), "y.k", "z.k");
  joined.where_clause = std::vector{rel("a", RelOp::Eq, Value::integer(1))};

  SelectStatement inner;
  inner.from = single("u");
  inner.where_clause = std::vector{rel("k", RelOp::Eq, Value::integer(1))};
  SelectStatement with_subquery;
  // The projections stay empty, which is how SELECT * is represented.
  with_subquery.from = single("t");
  // The subquery is the sole item after WHERE and goes into its own list. The clause was still
  // written, so where_clause must hold an empty list, unlike in the statement without WHERE below,
  // where it has no value.
  with_subquery.where_clause.emplace();  // present and empty
  with_subquery.subquery_conditions.push_back(subquery("id", RelOp::Eq, inner));

  SelectStatement mixed;
  mixed.projections = {"name"};
  mixed.from = single("t", "r");
  // In the text the subquery stands between these two conditions. They are collected here in their
  // order and the subquery goes to subquery_conditions, so its place among them is not kept.
  mixed.where_clause = std::vector{rel("a", RelOp::Lt, Value::integer(3)), text_match("b", "x")};
  SelectStatement ids;
  ids.projections = {"id"};
  ids.from = single("u");
  mixed.subquery_conditions.push_back(subquery("id", RelOp::Neq, ids));
  mixed.temperature = 0.9f;
  mixed.as_of_ms = 7;

  SelectStatement plain;
  plain.from = single("t");
  SelectStatement selected;  // SELECT has no word boundary: this selects "ED"
  selected.projections = {"ED"};
  selected.from = single("x");

  expect_statements({
      {"SELECT a, b FROM t1 x JOIN t2 y ON x.id = y.ref JOIN t3 z ON y.k = z.k WHERE a = 1", joined},
      {"SELECT * FROM t WHERE id = (SELECT * FROM u WHERE k = 1)", with_subquery},
      {R"(SELECT name FROM t r WHERE a < 3 AND id != ( SELECT id FROM u ) AND b ~ "x" WITH TEMPERATURE 0.9 AS OF 7)",
       mixed},
      {"SELECT * FROM t", plain},
      {"SELECTED FROM x", selected},
  });
}

// The offset counts bytes from the start of the text. It shows how far the parse got before the
// reported failure, which is why it is checked together with the kind.
struct FailureCase {
  std::string_view text;
  size_t offset;
  ErrorKind kind;
  Severity severity;
};

// A soft failure inside INSERT, RELATE or SELECT makes the parser go on to the graph query, which
// fails at its first keyword; such rows therefore expect offset 0 and Tag. A hard failure keeps
// its own place: in {a: 1e} the offset 27 is the start of the number.
TEST(GrammarTest, Failures) {
  constexpr Severity soft = Severity::Soft, hard = Severity::Hard;
  // An optional clause that fails softly is undone as a whole, and the rest of the text counts as
  // trailing. "FROM docs WHERE" thus fails at 10, where WHERE starts, with Eof. Blanks before the
  // leftover text are skipped: "DELETE NODE#1 garbage" gives 14, not 13. The second AS OF of one
  // query is reported where it begins, while a subquery with AS OF is reported just after that
  // clause, at 52, the closing parenthesis.
  const FailureCase cases[] = {
      // Nothing matches: the graph query's failure at the start.
      {"", 0, ErrorKind::Tag, soft},
      {" \t\r\n", 4, ErrorKind::Tag, soft},
      {"from x", 0, ErrorKind::Tag, soft},
      {"FROM", 4, ErrorKind::Tag, soft},
      {"FROM 9", 5, ErrorKind::Tag, soft},
      {R"(INSERT MESSAGE user "hi" TO THREAD#7)", 0, ErrorKind::Tag, soft},
      {"INSERT NODE#1 TYPE doc {a: 1,}", 0, ErrorKind::Tag, soft},
      {R"(RELATE NODE#1 --""--> NODE#2)", 0, ErrorKind::Tag, soft},
      {R"(RELATE NODE#1 --"  "--> NODE#2)", 0, ErrorKind::Tag, soft},
      {"SELECT * FROM t AS OF x", 0, ErrorKind::Tag, soft},
      // Floats whose exponent has no digits fail hard wherever they are.
      {"INSERT NODE#1 TYPE doc {a: 1e}", 27, ErrorKind::Float, hard},
      {R"(FROM docs WHERE x ~ "a", min = 2E+)", 31, ErrorKind::Float, hard},
      {"UPDATE NODE#1 SET VECTOR [1, 2e]", 29, ErrorKind::Float, hard},
      // Text after a complete statement.
      {"DELETE NODE#12abc", 14, ErrorKind::Eof, soft},
      {"DELETE NODE#1 garbage", 14, ErrorKind::Eof, soft},
      {"FROM docs WHERE title = 'x'", 10, ErrorKind::Eof, soft},
      {R"(FROM docs d WHERE year >= 2020 and tag = "x")", 31, ErrorKind::Eof, soft},
      {"FROM docs WHERE", 10, ErrorKind::Eof, soft},
      {"FROM docs PROFILE HYBRID", 10, ErrorKind::Eof, soft},
      {"FROM docs PROFILE hybrid rrf_k=30", 25, ErrorKind::Eof, soft},
      {"FROM docs PROFILE hybrid candidate_k 200 rrf_k 30", 41, ErrorKind::Eof, soft},
      {"FROM docs PROFILE hybrid rrf_k 4294967296", 25, ErrorKind::Eof, soft},
      {"FROM docs FETCH 10", 10, ErrorKind::Eof, soft},
      {R"(FROM p SIGUE 1.. "e")", 7, ErrorKind::Eof, soft},
      {"UPDATE NODE#5 SET a = 1, VECTOR [1]", 23, ErrorKind::Eof, soft},
      {"INSERT NODE#1 TYPE doc {} VECTOR []", 26, ErrorKind::Eof, soft},
      {R"(RELATE NODE#1 --"k"--> NODE#2 WEIGHT)", 30, ErrorKind::Eof, soft},
      {"SELECT * FROM t WHERE a = 1 AND", 28, ErrorKind::Eof, soft},
      {"SELECT * FROM t JOIN u v ON a", 16, ErrorKind::Eof, soft},
      {"SELECT * FROM t FETCH a", 16, ErrorKind::Eof, soft},
      {"FROM docs;", 9, ErrorKind::Eof, soft},
      // Entities that name a node need a valid id.
      {"FROM Node#abc", 10, ErrorKind::Digit, hard},
      {"FROM Node#", 10, ErrorKind::Digit, hard},
      {"MATCH a#1#2", 9, ErrorKind::Digit, hard},
      {"FROM x#1.5", 8, ErrorKind::Digit, hard},
      {"FROM Node#340282366920938463463374607431768211456", 10, ErrorKind::MapRes, hard},
      {"SELECT * FROM t#", 16, ErrorKind::Digit, hard},
      {"SELECT * FROM t JOIN u#x v ON a = b", 23, ErrorKind::Digit, hard},
      // AS OF.
      {"FROM docs AS OF 5 WITH TEMPERATURE 0.2 AS OF 6", 39, ErrorKind::Verify, hard},
      {"FROM docs AS OF 5.0", 17, ErrorKind::Not, soft},
      {"FROM docs AS OF 5e3", 17, ErrorKind::Not, soft},
      {"FROM docs AS OF x", 16, ErrorKind::Digit, soft},
      {"FROM docs AS OF 18446744073709551616", 16, ErrorKind::MapRes, soft},
      {"SELECT * FROM t AS OF 1 AS\nOF 2", 24, ErrorKind::Verify, hard},
      {"SELECT * FROM t WHERE id = (SELECT * FROM u AS OF 5 )", 52, ErrorKind::Verify, hard},
  };
  for (const FailureCase& k : cases) {
    const Failure f = parse_failure(k.text);
    EXPECT_EQ(f.offset, k.offset) << k.text;
    // The kind is printed by name, since the offset and severity alone do not tell which rule gave
    // up.
    EXPECT_EQ(f.kind, k.kind) << k.text << " gave " << error_kind_name(f.kind);
    EXPECT_EQ(f.severity, k.severity) << k.text;
  }
}

// The n-th (1-based) occurrence of needle in text.
size_t nth_offset(std::string_view text, std::string_view needle, size_t n) {
  // npos is the largest size_t, so at + 1 wraps to 0 and the first search starts at the beginning
  // of the text. Later searches start one past the previous hit. The text must hold at least n
  // occurrences, because a miss would send the next search back to 0.
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < n; ++i) at = text.find(needle, at + 1);
  return at;
}

TEST(GrammarTest, NestingIsBoundedAt64Levels) {
  // 64 nested subqueries parse; the 65th "(" fails hard.
  const Statement deepest = parse_ok(nested_subqueries(kMaxNestingDepth));
  // Points into deepest, which must stay alive while the levels are walked.
  const SelectStatement* level = &std::get<SelectStatement>(deepest);
  size_t depth = 0;
  while (!level->subquery_conditions.empty()) {
    level = level->subquery_conditions[0].subquery.get();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxNestingDepth);
  // The innermost entity shows that the walk reached the last level of the text and that the
  // levels were not merely counted right.
  EXPECT_EQ(std::get<FromClause::Single>(level->from.kind).entity, "t64");

  const std::string too_deep = nested_subqueries(kMaxNestingDepth + 1);
  Failure f = parse_failure(too_deep);
  EXPECT_EQ(f.kind, ErrorKind::TooDeep);
  EXPECT_EQ(f.severity, Severity::Hard);
  // The failure sits on the parenthesis that opens the level past the limit, not on the SELECT
  // after it.
  EXPECT_EQ(f.offset, nth_offset(too_deep, "(", kMaxNestingDepth + 1));

  // 64 joins parse; the 65th JOIN fails hard, however many follow.
  const Statement many = parse_ok(joins(kMaxNestingDepth));
  size_t join_depth = 0;
  // Follows the left side of each join until a single entity is reached, where get_if returns null
  // and ends the loop. The number of steps is the number of JOINs because joins nest to the left.
  for (const FromClause* from = &std::get<SelectStatement>(many).from;
       auto* j = std::get_if<FromClause::Join>(&from->kind); from = j->left.get()) {
    ++join_depth;
  }
  EXPECT_EQ(join_depth, kMaxNestingDepth);
  // The long text must fail at the same JOIN as the one that is just too long, so the parser has
  // to stop at the limit rather than after collecting the joins.
  for (size_t count : {kMaxNestingDepth + 1, size_t{100000}}) {
    const std::string text = joins(count);
    f = parse_failure(text);
    EXPECT_EQ(f.kind, ErrorKind::TooDeep) << count;
    EXPECT_EQ(f.severity, Severity::Hard);
    EXPECT_EQ(f.offset, nth_offset(text, "JOIN", kMaxNestingDepth + 1)) << count;
  }

  // Joins count on top of the level of their SELECT.
  const std::string inner63 = "SELECT * FROM t WHERE f = (" + joins(kMaxNestingDepth - 1) + ")";
  EXPECT_TRUE(std::holds_alternative<SelectStatement>(parse_ok(inner63)));
  const std::string inner64 = "SELECT * FROM t WHERE f = (" + joins(kMaxNestingDepth) + ")";
  f = parse_failure(inner64);
  EXPECT_EQ(f.kind, ErrorKind::TooDeep);
  // With 64 joins inside the subquery the sum is 65, so the 64th JOIN is the one that fails, one
  // earlier than at the top level. The outer SELECT has no JOIN that would shift the count.
  EXPECT_EQ(f.offset, nth_offset(inner64, "JOIN", kMaxNestingDepth));
}

TEST(GrammarTest, RulesOnTheirOwn) {
  // parse_where_item falls back to a condition when the subquery alternative fails softly.
  Cursor c("a = (SELECT * FROM u");
  auto item = parse_where_item(c);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().code, ErrorKind::Float);  // the comparison's value branch, at "("
  EXPECT_EQ(item.error().input, "(SELECT * FROM u");

  // The result has two layers: the call succeeds, and the optional inside is empty because no
  // clause was there. The cursor must not move.
  Cursor none("WHERE x");
  auto as_of = parse_as_of_clause(none);
  ASSERT_TRUE(as_of);
  EXPECT_FALSE(*as_of);
  EXPECT_EQ(none.offset(), 0u);
  // AS matches but OF does not. The cursor has to go back to the start, so that another rule can
  // still read this AS.
  Cursor half("AS x");
  ASSERT_TRUE(parse_as_of_clause(half));
  EXPECT_EQ(half.offset(), 0u);

  // The comparison's failure is reported when no condition alternative matches.
  Cursor bad("x ~ 5");
  auto condition = parse_condition(bad);
  ASSERT_FALSE(condition);
  EXPECT_EQ(condition.error().code, ErrorKind::Tag);
  EXPECT_EQ(condition.error().input, "~ 5");
}

}  // namespace
}  // namespace quelm::query::grammar_test

/*
 * Pins down how parse_iql_statement answers malformed, oversized and oddly spaced statements,
 * mostly by comparing error text and positions. Refused inputs go either through failure_message,
 * which reduces a result to its message, or straight to the error's code or payload where the text
 * alone is not enough. Nesting is tried at the limit and one level past it. The last test takes
 * the deepest accepted statements on through into_logical_plan, on a thread with a small stack.
 */
#include "query/iql.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "query/logical_plan.h"
#include "test_util.h"

namespace quelm::query::iql_test {
namespace {

using namespace testing;  // NOLINT

// Uses EXPECT, since ASSERT cannot return from a function with a result. A statement that parses
// after all records a failure and yields an empty string, so error() is never read from a success.
std::string failure_message(std::string_view text) {
  auto statement = parse_iql_statement(text);
  EXPECT_FALSE(statement) << text;
  return statement ? std::string() : statement.error().message();
}

TEST(IqlFrontEndTest, ParseFailureMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The expected column is the zero-based byte offset within the line, with 0 shown as 1. In "FROM
  // x 5" the 5 is at offset 7 and gives col 7, while a token at offset 0 and one at offset 1 both
  // give col 1.
  const Case cases[] = {
      {"from x", R"(IQL parse error at line 1, col 1: Parsing Error: Error { input: "from x", code: Tag })"},
      {"", R"(IQL parse error at line 1, col 1: Parsing Error: Error { input: "", code: Tag })"},
      {" \t\u3000\u00a0\n", R"(IQL parse error at line 1, col 1: Parsing Error: Error { input: "", code: Tag })"},
      {"FROM docs AS OF 5 WITH TEMPERATURE 0.2 AS OF 6",
       "IQL parse error at line 1, col 39: AS OF specified more than once"},
      {"SELECT * FROM t AS OF 1\nAS \t OF 2", "IQL parse error at line 2, col 1: AS OF specified more than once"},
      {"FROM docs AS OF 5.0", R"(IQL parse error at line 1, col 17: Parsing Error: Error { input: ".0", code: Not })"},
      {"INSERT NODE#1 TYPE doc {a: 1e}",
       R"(IQL parse error at line 1, col 27: Parsing Failure: Error { input: "1e}", code: Float })"},
      // Numbers out of range, and vector elements that are not finite, at their literal.
      {"INSERT NODE#1 TYPE doc {a: 1e999999}",
       R"(IQL parse error at line 1, col 27: Parsing Failure: Error { input: "1e999999}", code: Range })"},
      {"UPDATE NODE#1 SET VECTOR [1,\n 1e39]",
       R"(IQL parse error at line 2, col 1: Parsing Failure: Error { input: "1e39]", code: Range })"},
      {"UPDATE NODE#1 SET VECTOR [0.5, nan]",
       R"(IQL parse error at line 1, col 31: Parsing Failure: Error { input: "nan]", code: Range })"},
      {"INSERT NODE#1 TYPE doc {} VECTOR [inf]",
       R"(IQL parse error at line 1, col 34: Parsing Failure: Error { input: "inf]", code: Range })"},
      {"DELETE NODE#12abc", R"(IQL parse error at line 1, col 14: Parsing Error: Error { input: "abc", code: Eof })"},
      {"FROM Node#abc", R"(IQL parse error at line 1, col 10: Parsing Failure: Error { input: "abc", code: Digit })"},
      {"SELECT * FROM t WHERE id = (SELECT * FROM u AS OF 5)",
       R"x(IQL parse error at line 1, col 51: Parsing Failure: Error { input: ")", code: Verify })x"},
      // Line and column: col counts bytes since the last line feed; the first byte shows 1.
      {"FROM docs\nWHERE", R"(IQL parse error at line 2, col 1: Parsing Error: Error { input: "WHERE", code: Eof })"},
      {"FROM docs\n\n  x y", R"(IQL parse error at line 3, col 4: Parsing Error: Error { input: "y", code: Eof })"},
      {"FROM x 5", R"(IQL parse error at line 1, col 7: Parsing Error: Error { input: "5", code: Eof })"},
      // Leading White_Space is not counted; multi-byte characters count by their bytes.
      {"\u3000 FROM x \"\u00e9\"", R"(IQL parse error at line 1, col 7: Parsing Error: Error { input: "\"é\"", code: Eof })"},
      // The debug form escapes quotes, controls and combining marks.
      {std::string("FROM d 'q'\te\u0301\0\x7f", 16),
       R"(IQL parse error at line 1, col 7: Parsing Error: Error { input: "'q'\te\u{301}\0\u{7f}", code: Eof })"},
  };
  // EXPECT rather than ASSERT, so one mismatch does not hide the rows after it. The whole message
  // is compared, so a change of wording in the parser shows up here.
  for (const Case& k : cases) EXPECT_EQ(failure_message(k.text), k.message) << k.text;
  // A literal of a million digits is refused at once, not read as infinity.
  const std::string huge = "INSERT NODE#1 TYPE doc {a: 1" + std::string(1'000'000, '0') + "}";
  // Only the two ends of the message are compared. The literal starts at byte 27, just after "{a:
  // ".
  EXPECT_TRUE(failure_message(huge).starts_with("IQL parse error at line 1, col 27: Parsing Failure:"));
  EXPECT_TRUE(failure_message(huge).ends_with("code: Range }"));
}

TEST(IqlFrontEndTest, NestingFailuresAreCleanErrors) {
  const std::string deep = nested_subqueries(kMaxNestingDepth + 1);
  const std::string message = failure_message(deep);
  // find returns a zero-based offset, which is the column the message shows, so it goes in without
  // adding one. The t65 is fixed text and does not follow kMaxNestingDepth: a new limit may need a
  // new name here.
  EXPECT_TRUE(message.starts_with("IQL parse error at line 1, col " +
                                  std::to_string(deep.find("(SELECT * FROM t65")) + ": Parsing Failure: Error { input: \"(SELECT * FROM t65"))
      << message;
  EXPECT_TRUE(message.ends_with("\", code: TooDeep }")) << message;
  // Exactly at the limit still parses, which together with the failure above fixes the boundary to
  // a single level.
  EXPECT_TRUE(parse_iql_statement(nested_subqueries(kMaxNestingDepth)));

  // A long chain of joins must meet the same TooDeep refusal as nested subqueries, although it is
  // far beyond the limit.
  const std::string many = joins(100000);
  auto statement = parse_iql_statement(many);
  ASSERT_FALSE(statement);
  EXPECT_TRUE(statement.error().message().ends_with("code: TooDeep }"));
}

TEST(IqlFrontEndTest, RefusesParenthesisedSyntax) {
  const std::string refusal =
      "IQL error: LISP query execution is not supported (archived 2024-06). Use IQL syntax instead - see "
      "docs/api/IQL.md.";
  // The message carries no line or column, so the input with white space and a line feed before
  // its parenthesis gives the same text as the others.
  for (std::string_view text : {"(", "(find x)", "  \u2003\n(FROM x"}) {
    auto statement = parse_iql_statement(text);
    ASSERT_FALSE(statement) << text;
    EXPECT_EQ(statement.error().code(), ErrorCode::Iql);
    EXPECT_EQ(statement.error().message(), refusal);
  }
}

TEST(IqlFrontEndTest, InvalidUtf8FailsCleanly) {
  struct Case {
    std::string text;
    size_t line, col;
  };
  // Positions follow the same counting as parse failures: in the first row the bad byte follows 17
  // bytes and a quote, so it is at offset 18.
  const Case cases[] = {
      {"FROM d WHERE a = \"\xff\"", 1, 18},
      {"\xc3", 1, 1},
      {"FROM d\nWHERE a = \"\xed\xa0\x80\"", 2, 11},  // an encoded surrogate
      {"\u3000\xe3\x80", 1, 1},                    // a truncated sequence after White_Space
  };
  for (const Case& k : cases) {
    auto statement = parse_iql_statement(k.text);
    ASSERT_FALSE(statement);
    // get_if gives null when the payload holds another error type, so the check below must stop
    // the test before e is dereferenced.
    const auto* e = std::get_if<err::IqlParse>(&statement.error().payload());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->msg, "statement text is not valid UTF-8");
    EXPECT_EQ(e->line, k.line) << k.text;
    EXPECT_EQ(e->col, k.col) << k.text;
  }
}

TEST(IqlFrontEndTest, ParsesAfterLeadingWhiteSpace) {
  auto statement = parse_iql_statement("\u00a0\u2028 \tDELETE NODE#9 \r\n");
  ASSERT_TRUE(statement);
  // Compares the whole statement, so white space at either end must leave no trace in the parsed
  // id.
  EXPECT_TRUE(*statement == Statement(DeleteStatement{9}));
}

}  // namespace
}  // namespace quelm::query::iql_test

namespace quelm::query::iql_test {
namespace {

// The deepest statement the grammar accepts parses, lowers and tears down within a modest
// thread stack (2 MiB; a sanitizer build needs about 8 KiB of stack a level), so the
// bound also protects callers on threads smaller than the main one.
TEST(IqlFrontEndTest, DeepestStatementFitsASmallThreadStack) {
  // Carries the outcome out of the thread. It stays false unless every step succeeds, and it is
  // read only after the join, so it needs no lock.
  struct Job {
    bool parsed = false;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Set explicitly because the default stack may be much larger and would hide excessive
  // recursion. An overflow here ends the process instead of failing an expectation.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 * 1024 * 1024), 0);
  pthread_t thread;
  // Captures nothing, so that it converts to the plain function pointer pthread_create takes; job
  // arrives through arg.
  auto run = [](void* arg) -> void* {
    // The joins sit inside a subquery, so their count is one below the limit.
    const std::string joined = "SELECT * FROM t WHERE f = (" + joins(kMaxNestingDepth - 1) + ")";
    auto deep = parse_iql_statement(nested_subqueries(kMaxNestingDepth));
    auto wide = parse_iql_statement(joined);
    if (deep && wide) {
      LogicalPlan a = into_logical_plan(std::get<SelectStatement>(std::move(*deep)));
      LogicalPlan b = into_logical_plan(std::get<SelectStatement>(std::move(*wide)));
      // LogicalPlan(a) makes a deep plan's copy on purpose, so copying is exercised on this stack
      // too. The plans and statements are locals, so they are also destroyed here, before the
      // thread ends.
      static_cast<Job*>(arg)->parsed = LogicalPlan(a).operators.size() == 2 && b.operators.size() == 2;
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // Must come before job is read and before this function returns, as the thread writes to a local
  // of this frame.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.parsed);
}

}  // namespace
}  // namespace quelm::query::iql_test

/*
 * Runs the query lexer's parsers over tables of short inputs and checks both what they accept and
 * how they refuse. Failures usually go through run, which gives one parser a fresh Cursor and
 * reduces the result to an Outcome, and expect_failure then compares that with the expected
 * offset, kind and severity. Cases that need the parsed value hold their own Cursor and check the
 * value along with the offset or the remaining text. Offsets count bytes from the start of the
 * whole input, skipped whitespace included.
 */
#include "query/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quelm::query::lexer_test {
namespace {

// Where a parser left the cursor, or where and how it failed.
struct Outcome {
  bool ok = false;
  size_t offset = 0;  // the cursor after success, the failure's input offset otherwise
  // On success run leaves kind and severity at these defaults, so they mean something only when ok
  // is false.
  ErrorKind kind = ErrorKind::Tag;
  Severity severity = Severity::Soft;
};

// The error carries the input from the point of failure onward, so the text's length minus that
// tail's length is the offset: for " x" with the tail "x" it is 2 - 1 = 1.
template <class F>
Outcome run(std::string_view text, F&& parser) {
  Cursor c(text);
  auto result = parser(c);
  if (result) return {true, c.offset()};
  // The cursor must still stand at 0 even when the failure lies further on, so a caller can try
  // another parser on the same cursor.
  EXPECT_EQ(c.offset(), 0u) << "a failed lexical parser must not move the cursor: " << text;
  return {false, text.size() - result.error().input.size(), result.error().code, result.error().severity};
}

// `text` is just a label for the messages and may describe the case instead of quoting its input.
// The checks do not stop at the first mismatch, so one run shows each value that differs.
void expect_failure(const Outcome& o, size_t offset, ErrorKind kind, Severity severity,
                    std::string_view text) {
  EXPECT_FALSE(o.ok) << text;
  EXPECT_EQ(o.offset, offset) << text;
  EXPECT_EQ(o.kind, kind) << text << " gave " << error_kind_name(o.kind);
  EXPECT_EQ(o.severity, severity) << text;
}

TEST(LexerTest, KeywordsAndCharactersSkipWhitespaceOnBothSidesWithoutBoundary) {
  struct Case {
    std::string_view text, word;
    bool ok;
    size_t offset;
  };
  // "FROM  x" ends at 6 because the two spaces behind the word are taken too. The space inside
  // "RANK BY" is matched literally, so a doubled one fails, at the start of the word. Blank input
  // fails at 3, behind the skipped spaces.
  const Case cases[] = {
      {"  FROM", "FROM", true, 6},        {"FROM  x", "FROM", true, 6},
      {"\t\r\nFROM\n", "FROM", true, 8},  {"from", "FROM", false, 0},
      {"SELECTED", "SELECT", true, 6},    {"RANK BY x", "RANK BY", true, 8},
      {"RANK  BY", "RANK BY", false, 0},  {" \u00a0FROM", "FROM", false, 1},  // NBSP is no space
      {"", "FROM", false, 0},             {"   ", "FROM", false, 3},
  };
  for (const Case& k : cases) {
    const Outcome o = run(k.text, [&](Cursor& c) { return parse_keyword(c, k.word); });
    EXPECT_EQ(o.ok, k.ok) << k.text;
    EXPECT_EQ(o.offset, k.offset) << k.text;
    if (!o.ok) {
      EXPECT_EQ(o.kind, ErrorKind::Tag) << k.text;
    }
  }
  // A missing character is reported as Char where a missing keyword gives Tag; the offset is 1
  // because the leading space is skipped first.
  expect_failure(run(" x", [](Cursor& c) { return parse_char(c, '{'); }), 1, ErrorKind::Char,
                 Severity::Soft, " x");
  EXPECT_TRUE(run(" { ", [](Cursor& c) { return parse_char(c, '{'); }).ok);
}

TEST(LexerTest, IdentifiersAndAliases) {
  struct Case {
    std::string_view text;
    std::string value;  // empty: failure
    size_t offset;
  };
  // '.' and '#' may appear inside an identifier but cannot start one, and neither can a digit.
  // "a.b#c d" ends at 6, five bytes plus the skipped space, while the accented letter ends "x" at
  // 1.
  const Case identifiers[] = {
      {"a.b#c d", "a.b#c", 6}, {"Conflict#12", "Conflict#12", 11}, {"_tmp", "_tmp", 4},
      {"user.name", "user.name", 9}, {"x\u00e9", "x", 1},  {"9lives", "", 0},
      {"#a", "", 0},                 {".a", "", 0},         {"", "", 0},
  };
  for (const Case& k : identifiers) {
    Cursor c(k.text);
    auto id = parse_identifier(c);
    if (k.value.empty()) {
      ASSERT_FALSE(id) << k.text;
      EXPECT_EQ(id.error().code, ErrorKind::Tag);
    } else {
      ASSERT_TRUE(id) << k.text;
      EXPECT_EQ(*id, k.value);
      EXPECT_EQ(c.offset(), k.offset) << k.text;
    }
  }
  // Every reserved word is refused as an alias at its start; case and extra letters matter.
  ASSERT_EQ(std::size(RESERVED_WORDS), 32u);
  // The two leading spaces put the word at offset 2, which shows that the refusal points at the
  // word and not at the whitespace before it or the text after it.
  for (std::string_view word : RESERVED_WORDS) {
    const std::string text = "  " + std::string(word) + " x";
    expect_failure(run(text, parse_alias_identifier), 2, ErrorKind::Verify, Severity::Soft, text);
  }
  // Accepted as aliases: a lower-case spelling, a reserved word with a letter added, and words
  // that are not in the reserved list.
  for (std::string_view text : {"where x", "WHEREx", "BY", "NODE", "THREAD", "ASSISTANT", "ASOF"}) {
    EXPECT_TRUE(run(text, parse_alias_identifier).ok) << text;
  }
  Cursor c("where x");
  EXPECT_EQ(*parse_alias_identifier(c), "where");
  EXPECT_EQ(c.rest(), "x");
}

TEST(LexerTest, StringLiterals) {
  struct Case {
    std::string_view text;
    std::string value;
  };
  // In the raw literals the backslashes belong to the query text, so the parser sees them and
  // decodes them. A real line break inside the quotes is accepted as it is.
  const Case ok[] = {
      {R"("a\qb")", R"(a\qb)"},
      {R"("")", ""},
      {R"("\\ \n \r \t \"")", "\\ \n \r \t \""},
      {"\"line\nbreak\"", "line\nbreak"},
      {"\"caf\u00e9 \\\u00e9\"", "caf\u00e9 \\\u00e9"},  // an unknown escape keeps its backslash
  };
  for (const Case& k : ok) {
    Cursor c(k.text);
    auto s = parse_string_literal(c);
    ASSERT_TRUE(s) << k.text;
    EXPECT_EQ(*s, k.value) << k.text;
    EXPECT_TRUE(c.at_end()) << k.text;
  }
  // An unclosed string fails just behind its opening quote: offset 2 here, one space plus the
  // quote. An escaped quote does not close the string, and a lone backslash at the end fails the
  // same way. Without an opening double quote the failure is Char at 0.
  expect_failure(run(" \"abc", parse_string_literal), 2, ErrorKind::Tag, Severity::Soft, "unterminated");
  expect_failure(run("\"ab\\\"", parse_string_literal), 1, ErrorKind::Tag, Severity::Soft, "escaped end");
  expect_failure(run("\"ab\\", parse_string_literal), 1, ErrorKind::Tag, Severity::Soft, "backslash end");
  expect_failure(run("'x'", parse_string_literal), 0, ErrorKind::Char, Severity::Soft, "single quotes");
}

TEST(LexerTest, UnsignedNumbers) {
  Cursor c(" 007 x");
  EXPECT_EQ(*parse_u32(c), 7u);
  EXPECT_EQ(c.rest(), "x");
  // The largest 32-bit value, 2^32 - 1, is accepted and one more is refused. Digits that do not
  // fit give MapRes at the first digit, while input without a leading digit, a minus sign
  // included, gives Digit.
  Cursor max("4294967295");
  EXPECT_EQ(*parse_u32(max), 4294967295u);
  expect_failure(run(" 4294967296", parse_u32), 1, ErrorKind::MapRes, Severity::Soft, "u32 overflow");
  expect_failure(run("x", parse_u32), 0, ErrorKind::Digit, Severity::Soft, "x");
  expect_failure(run("-1", parse_u32), 0, ErrorKind::Digit, Severity::Soft, "-1");

  // ~u128{0} has all 128 bits set, which is 2^128 - 1, the largest id.
  Cursor id("340282366920938463463374607431768211455");
  EXPECT_EQ(*parse_id(id), ~u128{0});
  expect_failure(run("340282366920938463463374607431768211456", parse_id), 0, ErrorKind::MapRes,
                 Severity::Soft, "u128 overflow");
  // Longer than the 39 digits of the largest id, yet valid: overflow depends on the value, not on
  // the number of digits.
  Cursor zeros("0000000000000000000000000000000000000000000042");
  EXPECT_EQ(*parse_id(zeros), u128{42});
}

TEST(LexerTest, Floats) {
  struct Case {
    std::string_view text;
    float value;
    size_t offset;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Values are rounded to the nearest float: 16777217 is 2^24 + 1, which a float cannot hold, so
  // it becomes 16777216. Numbers too small for a float turn into zero and are accepted, unlike
  // numbers that are too large.
  const Case ok[] = {
      {"0.8", 0.8f, 3},        {"-1.5", -1.5f, 4},          {"+2", 2.0f, 2},
      {".5", 0.5f, 2},         {"5.", 5.0f, 2},             {"1e3", 1000.0f, 3},
      {"2.5E-1 x", 0.25f, 7},  {"1e+2", 100.0f, 4},         {"inf", inf, 3},
      {"Infinity", inf, 3},    {"3.4e38", 3.4e38f, 6},      {"-3.4e38", -3.4e38f, 7},
      {"1e-60", 0.0f, 5},      {"0.1", 0.1f, 3},            {"16777217", 16777216.0f, 8},
      {"1e-99999999999999999999", 0.0f, 23},
      {"1.e5", 1e5f, 4},       {"00.5", 0.5f, 4},           {".5e1", 5.0f, 4},
      {"-0.0e-99999", -0.0f, 11},
  };
  for (const Case& k : ok) {
    Cursor c(k.text);
    auto f = parse_f32(c);
    ASSERT_TRUE(f) << k.text;
    EXPECT_EQ(*f, k.value) << k.text;
    EXPECT_EQ(c.offset(), k.offset) << k.text;
  }
  // NaN compares unequal to itself, so it cannot stand in the table above.
  Cursor nan("NaN");
  EXPECT_TRUE(std::isnan(*parse_f32(nan)));
  // Once digits are followed by an 'e', exponent digits must come too. The failure is Hard, and
  // "1ex" is not read as 1 with "ex" left over.
  for (std::string_view text : {"1e", "2E+", " -3.5e-", "1ex"}) {
    expect_failure(run(text, parse_f32), text.find_first_not_of(' '), ErrorKind::Float, Severity::Hard, text);
  }
  // Without a digit in front there is no number at all, so the failure is Soft. A sign before
  // "inf" is refused as well.
  for (std::string_view text : {"x", ".", "-", "+.e1", "-inf", ""}) {
    expect_failure(run(text, parse_f32), 0, ErrorKind::Float, Severity::Soft, text);
  }
  // Beyond the largest float: refused where the literal starts, never read as infinity.
  const std::string million_digits = "1" + std::string(1'000'000, '0');
  const std::string_view too_large[] = {"1e39", " -1e40", "1e999999", "1e99999999999999999999", "3.5e38",
                                        million_digits};
  for (std::string_view text : too_large) {
    // The label is cut to 20 characters so that a failure does not print a million digits.
    expect_failure(run(text, parse_f32), text.find_first_not_of(' '), ErrorKind::Range, Severity::Hard,
                   text.substr(0, 20));
  }
  // Where a finite number is needed, nan and inf are refused too.
  Cursor finite(" 2.5");
  EXPECT_EQ(*parse_finite_f32(finite), 2.5f);
  for (std::string_view text : {"nan", " NaN", "inf", "  Infinity", "1e39"}) {
    expect_failure(run(text, parse_finite_f32), text.find_first_not_of(' '), ErrorKind::Range, Severity::Hard, text);
  }
}

TEST(LexerTest, RelationalOperators) {
  struct Case {
    std::string_view text;
    RelOp op;
    std::string_view rest;
  };
  // Two-character operators win over their one-character prefixes, so ">=1" is Gte and leaves "1".
  // Pairs that are no operator are read as far as they match: "=>1" gives Eq and leaves ">1".
  const Case cases[] = {
      {"==1", RelOp::Eq, "1"},  {"!= 1", RelOp::Neq, "1"}, {">=1", RelOp::Gte, "1"},
      {"<=5", RelOp::Lte, "5"}, {"<1", RelOp::Lt, "1"},    {"=5", RelOp::Eq, "5"},
      {">1", RelOp::Gt, "1"},   {"=>1", RelOp::Eq, ">1"},  {"<>1", RelOp::Lt, ">1"},
  };
  for (const Case& k : cases) {
    Cursor c(k.text);
    auto op = parse_rel_op(c);
    ASSERT_TRUE(op) << k.text;
    EXPECT_EQ(*op, k.op) << k.text;
    EXPECT_EQ(c.rest(), k.rest) << k.text;
  }
  expect_failure(run("!1", parse_rel_op), 0, ErrorKind::Tag, Severity::Soft, "!1");
}

TEST(LexerTest, Values) {
  struct Case {
    std::string_view text;
    Value value;
    std::string_view rest;
  };
  // A whole number that fits 64 bits becomes an integer; one past INT64_MAX falls through to a
  // float, and so does a leading '+'. "Infinity" stops after "inf" here although parse_f32 takes
  // the whole word, and "nullx" shows that no word boundary is needed.
  const Case cases[] = {
      {"42", Value::integer(42), ""},
      {"-5", Value::integer(-5), ""},
      {"+5", Value::float64(5.0), ""},
      {"42.0", Value::float64(42.0), ""},
      {"4e2", Value::float64(400.0), ""},
      {"9223372036854775807", Value::integer(INT64_MAX), ""},
      {"9223372036854775808", Value::float64(9223372036854775808.0), ""},
      {"-9223372036854775808", Value::integer(INT64_MIN), ""},
      {"0.1", Value::float64(0.1), ""},  // converted at 64 bits, not through a float
      {"Infinity", Value::float64(std::numeric_limits<double>::infinity()), "inity"},
      {"\"s\"", Value::string("s"), ""},
      {"true", Value::boolean(true), ""},
      {"false", Value::boolean(false), ""},
      {"null", Value::null(), ""},
      {"nullx", Value::null(), "x"},
  };
  for (const Case& k : cases) {
    Cursor c(k.text);
    auto v = parse_value(c);
    ASSERT_TRUE(v) << k.text;
    EXPECT_EQ(*v, k.value) << k.text << " gave " << v->debug();
    EXPECT_EQ(c.rest(), k.rest) << k.text;
  }
  Cursor nan("NaN");
  auto v = parse_value(nan);
  ASSERT_TRUE(v && v->kind() == ValueKind::Float);
  EXPECT_TRUE(std::isnan(*v->get_if<ValueKind::Float>()));
  // The unfinished exponent must fail the whole value; falling back to the integer 1 would leave a
  // stray "e".
  expect_failure(run("1e", parse_value), 0, ErrorKind::Float, Severity::Hard, "1e");
  expect_failure(run("-7E", parse_value), 0, ErrorKind::Float, Severity::Hard, "-7E");
  // The failure of the last branch (the float's) is reported.
  expect_failure(run("True", parse_value), 0, ErrorKind::Float, Severity::Soft, "True");
  expect_failure(run("\"open", parse_value), 0, ErrorKind::Float, Severity::Soft, "\"open");
}

TEST(LexerTest, ParseErrorDebugFormEscapes) {
  // Built with its length: the input holds a NUL.
  const char raw[] = "a\"b\\c\0d\te\rf\ng\u0301h\u200bi\u00e9\U0001F600 j\u0085\xff";
  // sizeof also counts the terminator that the compiler appends, hence the minus one.
  const std::string input(raw, sizeof(raw) - 1);
  const ParseError full{input, ErrorKind::MapRes, Severity::Hard};
  // The combining accent, the zero-width space and the control character come out as hexadecimal
  // code points, while the accented letter and the emoji stay readable. The byte 0xff is not valid
  // UTF-8 and is written as a single byte. The severity does not appear.
  EXPECT_EQ(full.debug(),
            "Error { input: \"a\\\"b\\\\c\\0d\\te\\rf\\ng\\u{301}h\\u{200b}i\u00e9\U0001F600 j\\u{85}\\xff\", "
            "code: MapRes }");
  EXPECT_EQ((ParseError{"", ErrorKind::Eof, Severity::Soft}.debug()), "Error { input: \"\", code: Eof }");
}

}  // namespace
}  // namespace quelm::query::lexer_test

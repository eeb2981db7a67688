/*
 * Pins down the exact text the JSON writer produces and the values and errors the reader gives
 * back. The writer tests chain calls on a JsonWriter and compare what finish() returns. The reader
 * tests parse whole documents, either through parse_json_document(), which reports message, line
 * and column apart, or through parse_json(), which folds them into one error. One test steps a
 * JsonReader through a document piece by piece, and the last ones join both halves in a byte-exact
 * round trip and check type-mismatch messages.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelm::json_test {
namespace {

std::string compact(const JsonValue& v) { return to_json_string(v).value(); }

TEST(JsonWriterTest, CompactLayoutWithAutomaticSeparators) {
  JsonWriter w;
  // No call here writes a comma or colon; the writer places them from its nesting, also after the
  // empty object and array. An absent optional must still produce a value, null, or key "c" would
  // be left without one.
  w.begin_object()
      .key("a")
      .u64(1)
      .key("b")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .i64(-7)
      .end_array()
      .key("c")
      .opt_string(std::nullopt)
      .key("d")
      .opt_u64(18446744073709551615u)
      .end_object();
  EXPECT_EQ(std::move(w).finish().value(), R"({"a":1,"b":[true,null,{},[],-7],"c":null,"d":18446744073709551615})");
}

TEST(JsonWriterTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    // A std::string, because one input starts with a NUL byte and its length of 3 has to be given;
    // the escaped output holds no NUL, so a C string is enough there.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b\x7f", "\"a/b\x7f\""},                      // slash and DEL stay raw
      {"é→😀", "\"é→😀\""},                            // non-ASCII stays raw UTF-8
      {"ns\"with\nbreak", R"("ns\"with\nbreak")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(std::move(w).finish().value(), c.out);
  }
}

TEST(JsonWriterTest, InvalidUtf8IsAnEncodingFailure) {
  // A byte that never occurs in UTF-8, a two-byte sequence cut off after its lead byte, and the
  // encoded surrogate U+D800.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    JsonWriter w;
    // The chain goes on after the bad string, as the calls themselves report nothing; the failure
    // is kept and comes out of finish().
    w.begin_object().key("k").string(bad).end_object();
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::Serialization);
  }
  // Keys go through the same check as string values.
  JsonWriter w;
  w.begin_object().key("\xfe").null().end_object();
  EXPECT_FALSE(std::move(w).finish().has_value());
}

// Doubles are written out in full from 1e-5 to 1e15 and take an exponent at 1e-6 and at 1e16.
// Whole values keep a ".0", so the reader takes them for floats again, and NaN and the infinities,
// for which JSON has no form, become null.
TEST(JsonWriterTest, FloatForms) {
  struct Case {
    double v;
    const char* f64;
  } cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},       {1.0, "1.0"},        {100.0, "100.0"},
      {0.5, "0.5"},          {1.5e-4, "0.00015"},  {1e-5, "0.00001"},   {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},    {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.25e16, "1.25e+16"},
      {0.1, "0.1"},          {-3.75, "-3.75"},     {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},  {INFINITY, "null"},  {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.v), c.f64) << c.v;

  // Floats switch at other points: 1e-6f and 1e12f are written out, 1e-7f and 1e13f take an
  // exponent. 0.1f must give "0.1"; widening it to double first would give 0.10000000149011612.
  struct Case32 {
    float v;
    const char* f32;
  } cases32[] = {
      {0.1f, "0.1"},  {1e13f, "1e+13"}, {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"},
      {1e-7f, "1e-7"}, {-2.5f, "-2.5"}, {16777216.0f, "16777216.0"},   {NAN, "null"},
  };
  for (const auto& c : cases32) EXPECT_EQ(format_json_f32(c.v), c.f32) << c.v;
}

TEST(JsonWriterTest, FloatsRoundTripThroughTheReader) {
  // Includes the smallest normal and the smallest subnormal magnitude, and an integer above 2^53,
  // where neighbouring doubles are more than 1 apart. The comparison below is exact, so the text
  // must carry enough digits to find the same double again.
  const double samples[] = {0.1, 1.0 / 3, 1e300, -2.2250738585072014e-308, 123456789012345678.0, 5e-324, 1e21};
  for (double d : samples) {
    auto v = parse_json(format_json_f64(d)).value();
    ASSERT_TRUE(v.as_number());
    EXPECT_EQ(v.as_number()->as_f64(), d) << format_json_f64(d);
  }
}

TEST(JsonReaderTest, ReadsValuesKeepingOrderAndNumberKinds) {
  auto v = parse_json(R"( {"z":[1,-2,3.5,1e2,-0,18446744073709551615,-9223372036854775808,
                          18446744073709551616],"a":{"x":null,"y":false},"s":"\u00e9\ud83d\ude00\/\n"} )")
               .value();
  const auto& members = *v.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "z");
  EXPECT_EQ(members[1].first, "a");
  const auto& nums = *members[0].second.as_array();
  EXPECT_EQ(nums[0].as_number()->as_u64(), 1u);
  EXPECT_EQ(nums[1].as_number()->as_i64(), -2);
  // An accessor yields nothing when the number does not fit its type, so -2 has no unsigned form.
  EXPECT_FALSE(nums[1].as_number()->as_u64());
  EXPECT_TRUE(nums[2].as_number()->is_float());
  EXPECT_TRUE(nums[3].as_number()->is_float());  // an exponent makes a float, even when integral
  EXPECT_FALSE(nums[3].as_number()->as_i64());
  EXPECT_EQ(nums[3].as_number()->as_f64(), 100.0);
  // An integer zero has no sign, so "-0" has to be read as a float to keep it.
  EXPECT_TRUE(nums[4].as_number()->is_float());
  EXPECT_TRUE(std::signbit(nums[4].as_number()->as_f64()));
  EXPECT_EQ(nums[5].as_number()->as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(nums[5].as_number()->as_i64());
  EXPECT_EQ(nums[6].as_number()->as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(nums[7].as_number()->is_float());  // beyond u64
  // This is 2^64, which a double holds exactly, so the equality is not a matter of rounding.
  EXPECT_EQ(nums[7].as_number()->as_f64(), 18446744073709551616.0);
  EXPECT_EQ(*v.find("s")->as_string(), "é😀/\n");
  EXPECT_TRUE(v.find("a")->find("x")->is_null());
  // A missing key gives a null pointer, whereas a key whose value is JSON null gives a pointer to
  // a null value, as "x" does above.
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(JsonReaderTest, DuplicateKeysAreKeptAndFindReturnsTheLast) {
  auto v = parse_json(R"({"k":1,"j":0,"k":2})").value();
  // Members are stored as a list in document order, so two distinct names fill three entries.
  EXPECT_EQ(v.as_object()->size(), 3u);
  EXPECT_EQ(v.count("k"), 2u);
  EXPECT_EQ(v.find("k")->as_number()->as_u64(), 2u);
  EXPECT_EQ(compact(v), R"({"k":1,"j":0,"k":2})");
}

TEST(JsonReaderTest, RejectsNonConformingDocuments) {
  struct Case {
    std::string text;
    const char* message;  // prefix of the expected message
    // Both count from 1 and mostly point at the byte that could not be accepted: in "[1,]" that is
    // the bracket at column 4, not the comma. At the end of input the column is one past the last
    // byte, so three blanks give 4. An out-of-range number is reported at its first byte, and a
    // lone trailing surrogate at its backslash.
    size_t line, column;
  } cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {"   ", "EOF while parsing a value", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{a:1}", "key must be a string", 1, 2},
      {"{1:1}", "key must be a string", 1, 2},
      {"// c\n1", "expected value", 1, 1},
      {"[1] /* c */", "trailing characters", 1, 5},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 3},
      {"1e+x", "invalid number", 1, 4},
      {"-", "EOF while parsing a value", 1, 2},
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 1},
      {"[-1e400]", "number out of range", 1, 2},
      {"tru", "EOF while parsing a value", 1, 4},
      {"nul1", "expected ident", 1, 4},
      {"'a'", "expected value", 1, 1},
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"\"a\tb\"", "control character", 1, 3},
      {"\"a\nb\"", "control character", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\ud800\"", "lone leading surrogate", 1, 8},
      {"\"\\ud800\\u0041\"", "lone leading surrogate", 1, 8},
      {"\"\\udc00\"", "lone trailing surrogate", 1, 2},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},    // overlong slash
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // encoded surrogate
      {"\xef\xbb\xbf{}", "expected value", 1, 1},                 // byte order mark
      {"\f1", "expected value", 1, 1},                            // form feed is not white space
      {"1 2", "trailing characters", 1, 3},
      {"{}\n\n  x", "trailing characters", 3, 3},
      {"[\n1,\n2,\n]", "trailing comma", 4, 1},
      {"[", "EOF while parsing a list", 1, 2},
      {"{\"a\":1", "EOF while parsing an object", 1, 7},
  };
  for (const auto& c : cases) {
    auto r = parse_json_document(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
    // rfind() with start 0 can match only at the front, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.text << " -> " << r.error().message;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // The same failure through parse_json(): the position now stands at the end of the message.
  auto e = parse_json("[1,]");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::Serialization);
  EXPECT_EQ(e.error().message(), "Serialization error: trailing comma at line 1 column 4");
}

TEST(JsonReaderTest, NestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_document(nested(127)).has_value());
  auto r = parse_json_document(nested(128));
  ASSERT_FALSE(r.has_value());
  // By default 127 levels pass. The error column is that of the 128th bracket, the first one too
  // deep.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 128u);
  // Deep input far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse_json_document(std::string(100000, '[')).has_value());
  // The limit counts open levels inclusively: with 3, three nested arrays pass and four do not.
  EXPECT_FALSE(parse_json_document(nested(4), JsonReadOptions{3}).has_value());
  EXPECT_TRUE(parse_json_document(nested(3), JsonReadOptions{3}).has_value());
  // A caller's limit above the ceiling is lowered to it: a million open arrays fail at the
  // ceiling instead of recursing a million calls deep.
  const JsonReadOptions unbounded{std::numeric_limits<size_t>::max()};
  EXPECT_TRUE(parse_json_document(nested(kJsonDepthCeiling), unbounded).has_value());
  auto deep = parse_json_document(std::string(1'000'000, '['), unbounded);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, kJsonDepthCeiling + 1);
}

// Numbers too small for a double become zero, unlike 1e400, which is an error. A zero with a huge
// exponent is still zero and must not be refused for the exponent alone.
TEST(JsonReaderTest, TinyNumbersReadAsZero) {
  auto v = parse_json("[1e-400,-1e-400,0e999999999]").value();
  const auto& a = *v.as_array();
  EXPECT_EQ(a[0].as_number()->as_f64(), 0.0);
  // Minus zero compares equal to zero, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(a[1].as_number()->as_f64()));
  EXPECT_EQ(a[2].as_number()->as_f64(), 0.0);
}

TEST(JsonReaderTest, StreamingArrayAndObject) {
  JsonReader r(R"( [ {"k": "a", "n": 1}, {"k": "b"} ] )");
  ASSERT_TRUE(r.expect_array().has_value());
  std::vector<std::string> keys;
  // next_element() yields false at the closing bracket and next_key() an empty optional at the
  // closing brace; each ends its loop.
  while (r.next_element().value()) {
    ASSERT_TRUE(r.expect_object().has_value());
    while (auto key = r.next_key().value()) {
      keys.push_back(*key);
      // Only the keys are recorded, but each value has to be read to bring the reader to the next
      // key.
      ASSERT_TRUE(r.read_value().has_value());
    }
  }
  EXPECT_TRUE(r.finish().has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "n", "k"}));

  JsonReader bad("[1,]");
  ASSERT_TRUE(bad.expect_array().has_value());
  EXPECT_TRUE(bad.next_element().value());
  EXPECT_TRUE(bad.read_value().has_value());
  // The error appears only when the reader moves past the comma, after the caller has already been
  // given the 1.
  EXPECT_EQ(bad.next_element().error().message, "trailing comma");

  JsonReader typed("\n  \"x\"");
  EXPECT_EQ(typed.peek_type().value(), JsonValue::Type::kString);
  auto err = typed.error_here("invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(err.to_string(), "invalid type: string \"x\", expected a sequence at line 2 column 3");
}

// Holds for documents already in the writer's own form, as these are: no blanks, "1e+16" with its
// plus sign, and escapes only where the writer needs them.
TEST(JsonTest, DocumentRoundTripIsByteExact) {
  const char* docs[] = {
      R"({"timestamp":"2024-01-02T03:04:05Z","op":"put","reason":null,"n":[1,-1,0.5,1e+16,"\u0001"]})",
      R"([[],{},"é\"\\",true,false,null,18446744073709551615,-9223372036854775808])",
  };
  for (const char* d : docs) EXPECT_EQ(compact(parse_json(d).value()), d);
}

TEST(JsonTest, InvalidTypeMessages) {
  // The offending string is shown quoted and escaped as in JSON, while numbers and booleans stand
  // in backticks.
  EXPECT_EQ(json_invalid_type_message(JsonValue("x\"y"), "a sequence"),
            "invalid type: string \"x\\\"y\", expected a sequence");
  EXPECT_EQ(json_invalid_type_message(JsonValue::from_i64(-5), "a string"),
            "invalid type: integer `-5`, expected a string");
  EXPECT_EQ(json_invalid_type_message(JsonValue::from_f64(1.5), "u64"),
            "invalid type: floating point `1.5`, expected u64");
  // An object is named by its kind alone; its contents do not enter the message.
  EXPECT_EQ(json_unexpected_description(JsonValue::object()), "map");
  EXPECT_EQ(json_unexpected_description(JsonValue(true)), "boolean `true`");
}

}  // namespace
}  // namespace quelm::json_test

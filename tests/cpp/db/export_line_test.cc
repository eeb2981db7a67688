/*
 * Checks the one-line JSON form of a record in both directions: the exact bytes written, and the
 * two steps that turn a line back into a record. read_export_line parses the text and refuses bad
 * JSON, types, reserved metadata keys and times too large to store; record_from_export_line then
 * judges the schema version, confidence and validity interval and derives the node id. A golden
 * record and its golden text anchor the tests, and golden_with() edits that text one key at a time
 * to build inputs for the reader. refusal() and conversion() reduce the outcome of the first and
 * second step to a message or "ok", so cases can be kept in tables.
 */
#include "db/export_line.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "db/node_id.h"

namespace quelm::export_line_test {
namespace {

// The record of the golden line.
MemoryRecord golden_record() {
  MemoryRecord r;
  r.namespace_ = "agent/main";
  r.key = "k1";
  // The line carries no node id. The conversion derives it again from namespace and key, so any
  // other value here would break the round-trip comparison.
  r.node_id = memory_node_id("agent/main", "k1");
  r.payload = "hi";
  // Inserted as b before a, while the golden line has a before b; the exact comparison therefore
  // also covers the ordering of metadata.
  r.metadata.emplace("b", Value::float64(1e16));
  r.metadata.emplace("a", Value::string("x"));
  r.vector = std::vector<float>{0.1f, 1.0f};
  r.sparse_vector = std::map<uint32_t, float>{{10, 0.5f}, {2, 1.0f}};
  r.created_at_ms = 1000;
  r.updated_at_ms = 2000;
  r.version = 3;
  r.valid_at_ms = 1000;
  return r;
}

// Must change together with golden_record(). golden_with() scans this text without parsing
// strings, so it relies on there being no space after a colon and no comma or bracket inside a
// string value.
constexpr std::string_view kGoldenLine =
    R"({"schema_version":2,"namespace":"agent/main","key":"k1","payload":"hi","metadata":{"a":{"String":"x"},)"
    R"("b":{"Float":1e+16}},"vector":[0.1,1.0],"sparse_vector":{"2":1.0,"10":0.5},"created_at_ms":1000,)"
    R"("updated_at_ms":2000,"version":3,"expires_at_ms":null,"superseded_by":null,"superseded_at_ms":null,)"
    R"("valid_at_ms":1000,"invalid_at_ms":null,"confidence_class":"Asserted","confidence":1.0,)"
    R"("last_validated_at_ms":null,"derived_from":[],"quarantined_at_ms":null,"quarantine_reason":null,)"
    R"("quarantined_by":null,"quarantine_review_due_ms":null})";

std::string text_of(const MemoryExportLine& line) { return export_line_text(line).value(); }

// The inner text of a refusal, or "ok".
std::string refusal(std::string_view text) {
  // Only the bare message is returned; the line and column are added by the error's to_string(),
  // which RefusalsCarryTheirPosition covers.
  auto line = read_export_line(text);
  return line ? "ok" : line.error().message;
}

// The golden line with one key's value text replaced (or the key removed when `value` is
// empty), keeping the key order.
std::string golden_with(std::string_view key, std::string_view value) {
  std::string text(kGoldenLine);
  // The opening quote and the colon make this match a whole key: "version": is not found inside
  // "schema_version":, nor "confidence": inside "confidence_class":.
  const std::string quoted = "\"" + std::string(key) + "\":";
  const size_t at = text.find(quoted);
  EXPECT_NE(at, std::string::npos) << key;
  size_t end = at + quoted.size();
  int depth = 0;
  // Finds the end of the old value. Commas inside a nested map or list are passed over because
  // depth is above 0 there; a comma at depth 0 ends the value, and so does a closing bracket at
  // depth 0, which belongs to the line's own object.
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  if (value.empty()) {
    // One comma has to go with the key. The last key has none after its value, so the one before
    // it at `at - 1` is dropped and the closing brace kept; otherwise the comma at `end` is
    // dropped.
    const bool last = text[end] == '}';
    return last ? text.substr(0, at - 1) + text.substr(end) : text.substr(0, at) + text.substr(end + 1);
  }
  // The value goes in as raw text and is not checked, so a case can add further keys after it, as
  // `"hi","other":...` does for the payload.
  return text.substr(0, at + quoted.size()) + std::string(value) + text.substr(end);
}

TEST(ExportLineTest, GoldenLineIsExactAndReadsBackEqual) {
  const MemoryRecord record = golden_record();
  const std::string text = text_of(export_line_from_record(record));
  EXPECT_EQ(text, kGoldenLine);
  EXPECT_EQ(text.size() + 1, 535u);  // 534 bytes and the line feed

  // The line feed is passed along with the text, as it would stand in a file; the reader takes it
  // as trailing white space.
  auto line = read_export_line(text + "\n");
  ASSERT_TRUE(line) << line.error().to_string();
  auto back = record_from_export_line(std::move(*line));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
}

// Every scalar form: integers above 2^53 exactly, texts with only the required escapes, floats
// shortened at their own width.
TEST(ExportLineTest, ScalarFormsRoundTrip) {
  MemoryRecord r = golden_record();
  // Of these characters the line feed, the quote, the backslash and the byte 0x01 must come out
  // escaped; the two-byte letter, the slash and 0x7F are written as they are.
  r.payload = "a\nb\xC3\xA9\"\\/\x7F\x01";
  // This is 2^53 + 1, which a double cannot hold: a reader or writer passing through one would
  // give 9007199254740992.
  r.created_at_ms = 9007199254740993ULL;
  r.version = 9007199254740993ULL;
  r.expires_at_ms = std::numeric_limits<uint64_t>::max();
  r.metadata = {{"n", Value::null()}, {"i", Value::integer(std::numeric_limits<int64_t>::min())}};
  const std::string text = text_of(export_line_from_record(r));
  // The expected text alternates raw and ordinary literals because a raw literal would keep \xC3
  // as four characters instead of one byte.
  EXPECT_NE(text.find(R"("payload":"a\nb)"
                      "\xC3\xA9"
                      R"(\"\\/)"
                      "\x7F"
                      R"(\u0001")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("created_at_ms":9007199254740993,)"), std::string::npos);
  EXPECT_NE(text.find(R"("expires_at_ms":18446744073709551615,)"), std::string::npos);
  // A null value is the bare string "Null", while the other kinds are an object with one key
  // naming the kind.
  EXPECT_NE(text.find(R"("metadata":{"i":{"Int":-9223372036854775808},"n":"Null"})"), std::string::npos);

  auto back = record_from_export_line(read_export_line(text).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(ExportLineTest, FloatFormsAtTheirOwnWidth) {
  // The switch to exponent form depends on the width. Doubles stay positional at 1e15 and 0.00001
  // and change at 1e16 and 1e-6; the floats below stay positional at 1e12 and 1e-6 and change at
  // 1e13 and 1e-7.
  const struct {
    double f64;
    std::string_view text;
  } doubles[] = {
      {1e16, "1e+16"},   {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {100.0, "100.0"},  {-0.0, "-0.0"},                {1.5e-4, "0.00015"},  {2.5e-7, "2.5e-7"},
  };
  for (const auto& c : doubles) {
    MemoryExportLine line;
    line.metadata.emplace("f", Value::float64(c.f64));
    const std::string text = text_of(line);
    // The closing braces belong to the search text, so a number with extra digits after the
    // expected ones does not match.
    EXPECT_NE(text.find(R"("metadata":{"f":{"Float":)" + std::string(c.text) + "}}"), std::string::npos)
        << c.f64 << " " << text;
    EXPECT_EQ(read_export_line(text).value().metadata, line.metadata) << c.text;
  }
  const struct {
    float f32;
    std::string_view text;
  } floats[] = {{0.1f, "0.1"}, {1e13f, "1e+13"}, {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}};
  for (const auto& c : floats) {
    MemoryExportLine line;
    // Values such as 1e13 are no valid confidence, yet the reader takes them: the range [0,1] is
    // checked only by record_from_export_line.
    line.confidence = c.f32;
    line.vector = std::vector<float>{c.f32};
    const std::string text = text_of(line);
    // Widened to a double first, 0.1f would print as 0.10000000149011612; finding "0.1" before the
    // bracket shows that it was shortened as a float.
    EXPECT_NE(text.find(R"("vector":[)" + std::string(c.text) + "]"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("confidence":)" + std::string(c.text) + ","), std::string::npos) << text;
    const MemoryExportLine back = read_export_line(text).value();
    EXPECT_EQ(back.confidence, c.f32);
    EXPECT_EQ(back.vector, line.vector);
  }
}

TEST(ExportLineTest, MapsAreWrittenInKeyOrder) {
  MemoryExportLine line;
  // Dimensions are ordered as numbers, giving 2, 7, 10; ordered as text, "10" would come first.
  line.sparse_vector = std::map<uint32_t, float>{{10, 1.0f}, {2, 2.0f}, {7, 3.0f}};
  // Metadata keys are ordered by their bytes: 'A' is 0x41, 'z' is 0x7A, and the accented letter
  // starts with 0xC3, so it comes last.
  line.metadata = {{"zeta", Value::boolean(true)}, {"Alpha", Value::boolean(false)}, {"\xC3\xA9", Value::null()}};
  const std::string text = text_of(line);
  EXPECT_NE(text.find(R"("sparse_vector":{"2":2.0,"7":3.0,"10":1.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("metadata":{"Alpha":{"Bool":false},"zeta":{"Bool":true},")"
                      "\xC3\xA9"
                      R"(":"Null"})"),
            std::string::npos)
      << text;
}

// What the writer cannot express, it writes as null, and the reader refuses the line; the
// export file checks records first so that this never reaches a file.
TEST(ExportLineTest, NonFiniteNumbersAreWrittenNullAndRefusedOnReading) {
  MemoryExportLine line;
  line.vector = std::vector<float>{1.0f, std::nanf("")};
  EXPECT_NE(text_of(line).find(R"("vector":[1.0,null])"), std::string::npos);
  EXPECT_EQ(refusal(text_of(line)), "invalid type: null, expected f32");

  // Without the vector, the infinity is the only null left that the reader refuses, and the
  // message must now name f64.
  line.vector.reset();
  line.metadata.emplace("f", Value::float64(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(refusal(text_of(line)), "invalid type: null, expected f64");
}

TEST(ExportLineTest, ReaderAcceptsTheVariantsItMust) {
  // Only the eight required keys.
  auto minimal = read_export_line(
      R"({"schema_version":1,"namespace":"n","key":"k","payload":"","metadata":{},"created_at_ms":5,)"
      R"("updated_at_ms":6,"version":7})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  // Fields absent from the text must equal the struct's own defaults. The reader does not fill in
  // valid_at_ms from created_at_ms; that is left to the conversion.
  MemoryExportLine expected;
  expected.schema_version = 1;
  expected.namespace_ = "n";
  expected.key = "k";
  expected.created_at_ms = 5;
  expected.updated_at_ms = 6;
  expected.version = 7;
  EXPECT_EQ(*minimal, expected);

  const MemoryExportLine golden = read_export_line(kGoldenLine).value();
  const struct {
    std::string text;
    // Applied to a copy of the golden line to get the expected result; null where the text must
    // read as the golden line unchanged.
    std::function<void(MemoryExportLine&)> change;
  } cases[] = {
      {golden_with("payload", R"("hi","node_id":"123","node_id":[{}])"), nullptr},  // unknown keys, even twice
      {golden_with("vector", "null"), [](MemoryExportLine& l) { l.vector.reset(); }},
      {golden_with("vector", ""), [](MemoryExportLine& l) { l.vector.reset(); }},
      {golden_with("vector", "[]"), [](MemoryExportLine& l) { l.vector = std::vector<float>{}; }},
      {golden_with("vector", "[3,-2,1e-1]"), [](MemoryExportLine& l) { l.vector = std::vector<float>{3, -2, 0.1f}; }},
      {golden_with("sparse_vector", R"({"3":0.5,"4294967295":1,"3":0.7})"),
       [](MemoryExportLine& l) { l.sparse_vector = std::map<uint32_t, float>{{3, 0.7f}, {4294967295u, 1.0f}}; }},
      {golden_with("metadata", R"({"a":{"Int":1},"a":{"Null":null},"d":{"DateTime":"2024-01-02 03:04:05+01:00"}})"),
       [](MemoryExportLine& l) {
         // The second "a" replaces the first, so the integer 1 is gone, and {"Null":null} reads
         // the same as "Null". The time 03:04:05 at +01:00 is the instant 02:04:05 UTC.
         l.metadata = {{"a", Value::null()},
                       {"d", Value::date_time(parse_rfc3339_text("2024-01-02T02:04:05Z").value())}};
       }},
      {golden_with("confidence_class", R"({"Derived":null})"),
       [](MemoryExportLine& l) { l.confidence_class = ConfidenceClass::Derived; }},
      {golden_with("expires_at_ms", "18446744073709551615"),
       [](MemoryExportLine& l) { l.expires_at_ms = std::numeric_limits<uint64_t>::max(); }},
      {golden_with("schema_version", "4294967295"), [](MemoryExportLine& l) { l.schema_version = 4294967295u; }},
      {std::string(kGoldenLine) + " \r\n", nullptr},
      // Positional: the first 11 values, then the defaults.
      {R"([2,"agent/main","k1","hi",{"a":{"String":"x"},"b":{"Float":1e16}},[0.1,1],{"2":1,"10":0.5},1000,2000,3,null])",
       [](MemoryExportLine& l) { l.valid_at_ms = 0; }},
  };
  for (const auto& c : cases) {
    auto line = read_export_line(c.text);
    ASSERT_TRUE(line) << c.text << "\n" << line.error().to_string();
    MemoryExportLine want = golden;
    if (c.change) c.change(want);
    EXPECT_EQ(*line, want) << c.text;
  }
}

TEST(ExportLineTest, ReaderRefusesWithItsTexts) {
  // The line's own object is already one level, so a value with 126 brackets reaches level 127,
  // and one with 127 reaches 128 and is refused.
  const std::string nested126 = std::string(126, '[') + std::string(126, ']');
  const std::string nested127 = std::string(127, '[') + std::string(127, ']');
  // A known field given twice is refused, unlike an unknown key or a repeated map entry. Integer
  // fields take only integer notation: 1e3 is refused as a float although it is whole, and so is
  // 2^64, which no longer fits u64. In the positional form 10 values are too few, though an object
  // may leave out expires_at_ms, the eleventh; a 24th value is one past the 23 fields.
  const std::pair<std::string, std::string> cases[] = {
      {golden_with("created_at_ms", ""), "missing field `created_at_ms`"},
      {"{}", "missing field `schema_version`"},
      {golden_with("key", R"("k1","vector":null)"), "duplicate field `vector`"},
      {golden_with("metadata", "null"), "invalid type: null, expected a map"},
      {golden_with("derived_from", "null"), "invalid type: null, expected a sequence"},
      {golden_with("confidence", "null"), "invalid type: null, expected f32"},
      {golden_with("vector", "[1,null]"), "invalid type: null, expected f32"},
      {golden_with("confidence", "1e400"), "number out of range"},
      {golden_with("confidence_class", R"("asserted")"), "unknown variant `asserted`, expected `Asserted` or `Derived`"},
      {golden_with("created_at_ms", "-1"), "invalid value: integer `-1`, expected u64"},
      {golden_with("created_at_ms", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {golden_with("created_at_ms", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {golden_with("created_at_ms", "18446744073709551616"), "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {golden_with("schema_version", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {golden_with("sparse_vector", R"({"-1":1})"), "invalid value: string \"-1\", expected a dimension from 0 to 4294967295"},
      {golden_with("sparse_vector", R"({"007":1})"), "invalid value: string \"007\", expected a dimension from 0 to 4294967295"},
      {golden_with("sparse_vector", R"({"4294967296":1})"),
       "invalid value: string \"4294967296\", expected a dimension from 0 to 4294967295"},
      {golden_with("metadata", R"({"a":5})"), "invalid type: integer `5`, expected enum Value"},
      {golden_with("metadata", R"({"a":"String"})"), "invalid type: unit variant, expected newtype variant"},
      {golden_with("metadata", R"({"__quelm_namespace":{"String":"other"}})"),
       "metadata key '__quelm_namespace' is reserved for QuelmDB internals"},
      {golden_with("metadata", R"({"a\u0000b":"Null"})"), std::string("metadata key 'a") + '\0' + "b' must not contain NUL bytes"},
      {"5", "invalid type: integer `5`, expected struct MemoryExportLine"},
      {"null", "invalid type: null, expected struct MemoryExportLine"},
      {R"([2,"n","k","p",{},null,null,1,2,3])", "invalid length 10, expected struct MemoryExportLine with 23 elements"},
      {"[]", "invalid length 0, expected struct MemoryExportLine with 23 elements"},
      {R"([2,"n","k","p",{},null,null,1,2,3,null,null,null,0,null,"Asserted",1,null,[],null,null,null,null,0])",
       "trailing characters"},
      {std::string(kGoldenLine) + "x", "trailing characters"},
      {std::string(kGoldenLine) + "{}", "trailing characters"},
      {golden_with("payload", R"("hi","other":)" + nested127), "recursion limit exceeded"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
  // Every required field missing alone, `version` among them, is refused by its name; the others
  // may be left out.
  for (const std::string_view field : {"schema_version", "namespace", "key", "payload", "metadata", "created_at_ms",
                                       "updated_at_ms", "version"}) {
    EXPECT_EQ(refusal(golden_with(field, "")), fmt::format("missing field `{}`", field));
  }
  EXPECT_EQ(refusal(golden_with("expires_at_ms", "")), "ok");
  // 127 levels counted from the line's own object are read.
  EXPECT_EQ(refusal(golden_with("payload", R"("hi","other":)" + nested126)), "ok");
}

// A time or version that the stored form cannot hold would make the imported record unreadable;
// deadlines saturate instead and are not limited.
TEST(ExportLineTest, TimesAtOrAbove2To63AreRefused) {
  // The two values are 2^63 - 1 and 2^63. Moving one time this far can put it out of order with
  // the others, which does not matter here because the reader does not compare times with each
  // other.
  for (std::string_view key : {"created_at_ms", "updated_at_ms", "version", "valid_at_ms", "superseded_at_ms",
                               "invalid_at_ms", "last_validated_at_ms", "quarantined_at_ms"}) {
    EXPECT_EQ(refusal(golden_with(key, "9223372036854775807")), "ok") << key;
    EXPECT_EQ(refusal(golden_with(key, "9223372036854775808")),
              std::string(key) + " must be at most 9223372036854775807");
  }
  for (std::string_view key : {"expires_at_ms", "quarantine_review_due_ms"}) {
    EXPECT_EQ(refusal(golden_with(key, "18446744073709551615")), "ok") << key;
  }
}

TEST(ExportLineTest, RefusalsCarryTheirPosition) {
  // Column 33 is the 7 itself. The wrong type is reported there, before the missing fields could
  // be noticed at the closing brace.
  auto line = read_export_line(R"({"schema_version":2,"namespace":7})");
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().to_string(), "invalid type: integer `7`, expected a string at line 1 column 33");
}

MemoryExportLine line_for_conversion() {
  // valid_at_ms keeps its default of 0, which the conversion replaces with created_at_ms; that is
  // where the 1000 in the validity messages comes from.
  MemoryExportLine l;
  l.namespace_ = "ns";
  l.key = "k";
  l.created_at_ms = 1000;
  l.updated_at_ms = 1000;
  l.version = 1;
  return l;
}

std::string conversion(const MemoryExportLine& l) {
  auto r = record_from_export_line(l);
  return r ? "ok" : r.error().message();
}

TEST(RecordFromExportLineTest, ChecksInOrder) {
  const struct {
    std::function<void(MemoryExportLine&)> change;
    std::string message;
  } cases[] = {
      {[](MemoryExportLine& l) { l.schema_version = 0; },
       "Validation error on schema_version: unsupported memory export schema_version 0; supported: 1..=2"},
      {[](MemoryExportLine& l) { l.schema_version = 3; },
       "Validation error on schema_version: unsupported memory export schema_version 3; supported: 1..=2"},
      // The version comes first, before any other field is looked at.
      {[](MemoryExportLine& l) {
         // Both fields are wrong, so the message shows which check ran first.
         l.schema_version = 3;
         l.confidence = 2.0f;
       },
       "Validation error on schema_version: unsupported memory export schema_version 3; supported: 1..=2"},
      {[](MemoryExportLine& l) { l.confidence_class = ConfidenceClass::Derived; },
       "Validation error on derived_from: derived records require a non-empty derived_from parent list"},
      {[](MemoryExportLine& l) { l.confidence = 1.5f; },
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {[](MemoryExportLine& l) { l.invalid_at_ms = 999; },
       "Validation error on invalid_at_ms: valid_at_ms (1000) must be <= invalid_at_ms (999)"},
      {[](MemoryExportLine& l) { l.invalid_at_ms = 1000; }, "ok"},
      {[](MemoryExportLine& l) {
         // A valid_at_ms other than zero is used as given. Both times lie before the creation at
         // 1000, and only their order to each other is refused.
         l.valid_at_ms = 10;
         l.invalid_at_ms = 5;
       },
       "Validation error on invalid_at_ms: valid_at_ms (10) must be <= invalid_at_ms (5)"},
      // Version 1: superseded_at_ms ends the validity only with superseded_by.
      {[](MemoryExportLine& l) {
         // The line never sets invalid_at_ms. For version 1 the end of validity is taken from
         // superseded_at_ms, so 500 lies before the start at 1000 and is refused under the name of
         // the derived field.
         l.schema_version = 1;
         l.superseded_by = "k2";
         l.superseded_at_ms = 500;
       },
       "Validation error on invalid_at_ms: valid_at_ms (1000) must be <= invalid_at_ms (500)"},
      {[](MemoryExportLine& l) {
         l.schema_version = 1;
         l.superseded_at_ms = 500;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new line, so a change made by one cannot reach the next.
    MemoryExportLine l = line_for_conversion();
    c.change(l);
    EXPECT_EQ(conversion(l), c.message);
  }
}

TEST(RecordFromExportLineTest, VersionOneDropsWhatItCouldNotCarry) {
  MemoryExportLine l = line_for_conversion();
  l.schema_version = 1;
  l.confidence = 0.5f;
  l.confidence_class = ConfidenceClass::Derived;
  l.derived_from = {"parent"};
  l.last_validated_at_ms = 1;
  l.quarantined_at_ms = 2;
  l.quarantine_reason = "r";
  l.quarantined_by = "b";
  l.quarantine_review_due_ms = 3;
  // Dropped like the other fields that version 1 lacks. Were it kept, 4 would lie before the start
  // at 1000 and the conversion would fail.
  l.invalid_at_ms = 4;
  l.superseded_by = "k2";
  l.superseded_at_ms = 5000;
  const MemoryRecord r = record_from_export_line(l).value();
  EXPECT_EQ(r.confidence_class, ConfidenceClass::Asserted);
  EXPECT_EQ(r.confidence, 1.0f);
  EXPECT_TRUE(r.derived_from.empty());
  // Derived from superseded_at_ms, not from the 4 given above.
  EXPECT_EQ(r.invalid_at_ms, 5000u);
  EXPECT_EQ(r.last_validated_at_ms, std::nullopt);
  EXPECT_EQ(r.quarantined_at_ms, std::nullopt);
  EXPECT_EQ(r.quarantine_reason, std::nullopt);
  EXPECT_EQ(r.quarantined_by, std::nullopt);
  EXPECT_EQ(r.quarantine_review_due_ms, std::nullopt);
  EXPECT_EQ(r.superseded_by, "k2");
  EXPECT_EQ(r.superseded_at_ms, 5000u);

  // superseded_at_ms is still 5000, but without superseded_by it does not end the validity, and
  // the 4 in the line is not used as a fallback either.
  l.superseded_by.reset();
  EXPECT_EQ(record_from_export_line(l).value().invalid_at_ms, std::nullopt);
}

TEST(RecordFromExportLineTest, ValidityStartsAtCreationWhenZeroAndTheIdComesFromTheNames) {
  MemoryExportLine l = line_for_conversion();
  l.valid_at_ms = 0;
  const MemoryRecord r = record_from_export_line(l).value();
  EXPECT_EQ(r.valid_at_ms, 1000u);
  EXPECT_EQ(r.node_id, memory_node_id("ns", "k"));
  // Only zero stands for "from creation". A start of 7, earlier than the creation at 1000, is kept
  // and not raised to it.
  l.valid_at_ms = 7;
  EXPECT_EQ(record_from_export_line(l).value().valid_at_ms, 7u);
}

}  // namespace
}  // namespace quelm::export_line_test

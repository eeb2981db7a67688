/*
 * Checks the tagged value type and the records built on it, from comparison through filtering to
 * JSON text. Most tests are tables: each row holds an input and the expected result, and one loop
 * runs every row through the same calls. The samples from one_of_each are shared by the tests on
 * kinds, on ordering across variants and on JSON round trips, and their position in the list
 * doubles as the expected variant number. JSON is tested both as direct text and through a parsed
 * document, so the two paths must agree. No test depends on another having run.
 */
#include "model/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelm::value_test {
namespace {

// NaN is unequal to itself, so a value holding it can't be checked with EXPECT_EQ against an equal
// copy. The tests compare its ordering result, its text or its inequality instead.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the result without checking for a parse error, so pass only literals that are valid RFC
// 3339 text.
Timestamp ts(const char* text) { return parse_rfc3339(text).value(); }

// One sample of every variant, in variant order.
std::vector<Value> one_of_each() {
  // The order is part of the test data: index 0 must be String and index 10 Null, because callers
  // compare the index with kind(). Keep NaN out of this list, since the round-trip tests compare
  // these values by equality. The largest Int sits before a hugely negative Float, so an ordering
  // by numeric size would be caught.
  return {
      Value::string("z"),
      Value::integer(std::numeric_limits<int64_t>::max()),
      Value::float64(-1e300),
      Value::boolean(false),
      Value::date_time(ts("1970-01-01T00:00:00Z")),
      Value::list_string({}),
      Value::list_int({-5}),
      Value::list_float({}),
      Value::list_bool({true}),
      Value::list_date_time({}),
      Value::null(),
  };
}

// Fixes the result type to partial_ordering, the only standard ordering that can also express the
// unordered result NaN needs.
std::partial_ordering cmp(const Value& a, const Value& b) { return a <=> b; }

TEST(ValueTest, VariantNumbersAndNames) {
  // A new variant needs an entry at the same position both in one_of_each and in the names below.
  // The loop runs over the values, so a missing name would be read past the end of the array.
  auto values = one_of_each();
  const char* names[] = {"String",  "Int",       "Float",    "Bool",         "DateTime", "ListString",
                         "ListInt", "ListFloat", "ListBool", "ListDateTime", "Null"};
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(values[i].kind()), i);
    EXPECT_EQ(values[i].kind_name(), names[i]);
    // The field form shares the kind numbering, so converting must not renumber a variant, and
    // converting back must restore an equal value.
    EXPECT_EQ(values[i].to_field_value().kind(), values[i].kind());
    EXPECT_EQ(Value::from_field_value(values[i].to_field_value()), values[i]);
  }
}

TEST(ValueTest, DifferentVariantsOrderByVariantNumberAlone) {
  auto values = one_of_each();
  // Visits all ordered pairs, so each pair of different variants is checked in both directions.
  // The diagonal, where i equals j, gets no assertion here because order inside a variant has its
  // own test.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      auto c = cmp(values[i], values[j]);
      if (i < j) {
        EXPECT_EQ(c, std::partial_ordering::less) << i << " " << j;
      }
      if (i > j) {
        EXPECT_EQ(c, std::partial_ordering::greater) << i << " " << j;
      }
      // Equality is asserted next to the ordering because the two operators can be defined
      // separately and could disagree.
      if (i != j) {
        EXPECT_NE(values[i], values[j]);
      }
    }
  }
  // No numeric comparison across variants.
  EXPECT_EQ(cmp(Value::integer(5), Value::float64(1.0)), std::partial_ordering::less);
  // The numbers are equal, yet the kinds differ, and the kind alone makes the values unequal.
  EXPECT_NE(Value::integer(1), Value::float64(1.0));
  EXPECT_EQ(cmp(Value::null(), Value::string("a")), std::partial_ordering::greater);
  // NaN is still ordered against other variants.
  EXPECT_EQ(cmp(Value::float64(kNaN), Value::integer(0)), std::partial_ordering::greater);
}

TEST(ValueTest, OrderWithinAVariant) {
  using PO = std::partial_ordering;
  // Rows worth tracing: 05:04:05+02:00 is the instant 03:04:05Z, so the other timestamp is greater
  // by its single nanosecond. Lists compare element by element and length matters only when one is
  // a prefix of the other: {1, 2} is less than {1, 2, 0}, but greater than {1, 1, 9} because 2
  // beats 1 at the second element.
  struct Case {
    Value a, b;
    PO expected;
  } cases[] = {
      {Value::string("ab"), Value::string("abc"), PO::less},
      {Value::string("b"), Value::string("abc"), PO::greater},
      {Value::string("\xc3\xa9"), Value::string("z"), PO::greater},  // bytes compare unsigned
      {Value::string(""), Value::string(""), PO::equivalent},
      {Value::integer(-1), Value::integer(0), PO::less},
      {Value::integer(std::numeric_limits<int64_t>::min()), Value::integer(std::numeric_limits<int64_t>::max()),
       PO::less},
      {Value::float64(2.5), Value::float64(-3.0), PO::greater},
      {Value::float64(0.0), Value::float64(-0.0), PO::equivalent},
      {Value::float64(kNaN), Value::float64(1.0), PO::unordered},
      {Value::float64(kNaN), Value::float64(kNaN), PO::unordered},
      {Value::boolean(false), Value::boolean(true), PO::less},
      {Value::date_time(ts("2024-01-02T03:04:05.000000001Z")), Value::date_time(ts("2024-01-02T05:04:05+02:00")),
       PO::greater},
      {Value::date_time(ts("1969-12-31T23:59:59Z")), Value::date_time(ts("1970-01-01T00:00:00Z")), PO::less},
      {Value::list_int({1, 2}), Value::list_int({1, 2, 0}), PO::less},
      {Value::list_int({1, 2}), Value::list_int({1, 1, 9}), PO::greater},
      {Value::list_int({}), Value::list_int({}), PO::equivalent},
      {Value::list_string({"a", "b"}), Value::list_string({"a", "c"}), PO::less},
      {Value::list_bool({true}), Value::list_bool({false, true}), PO::greater},
      {Value::list_float({1.0, kNaN}), Value::list_float({1.0, 2.0}), PO::unordered},
      {Value::list_float({0.0, kNaN}), Value::list_float({1.0, kNaN}), PO::less},  // decided before the NaN
      {Value::list_float({-0.0}), Value::list_float({0.0}), PO::equivalent},
      {Value::list_date_time({ts("2024-01-01T00:00:00Z")}), Value::list_date_time({}), PO::greater},
      {Value::null(), Value::null(), PO::equivalent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a.debug() << " vs " << c.b.debug();
    // The order is antisymmetric.
    auto reverse = cmp(c.b, c.a);
    // Swapping the operands must flip less and greater, while unordered stays unordered. This
    // catches a comparison that treats its left and right sides differently, for instance one that
    // looks for NaN on one side only.
    if (c.expected == PO::less) {
      EXPECT_EQ(reverse, PO::greater);
    }
    if (c.expected == PO::greater) {
      EXPECT_EQ(reverse, PO::less);
    }
    if (c.expected == PO::unordered) {
      EXPECT_EQ(reverse, PO::unordered);
    }
  }
}

TEST(ValueTest, Equality) {
  EXPECT_EQ(Value::float64(0.0), Value::float64(-0.0));
  EXPECT_NE(Value::float64(kNaN), Value::float64(kNaN));
  Value nan_list = Value::list_float({kNaN});
  // Both operands are the same object, so an identity shortcut in the equality operator would fail
  // here. One NaN element makes the whole list unequal to itself.
  EXPECT_NE(nan_list, nan_list);
  EXPECT_EQ(Value::list_float({1.0, -0.0}), Value::list_float({1.0, 0.0}));
  EXPECT_NE(Value::list_int({1}), Value::list_int({1, 1}));
  EXPECT_EQ(Value::null(), Value::null());
  // Equality is by instant, not by the text or offset that was read: 04:04:05+01:00 is 03:04:05Z.
  EXPECT_EQ(Value::date_time(ts("2024-01-02T03:04:05Z")), Value::date_time(ts("2024-01-02T04:04:05+01:00")));
  // The seconds match and only the nanoseconds differ, so both parts must take part in equality.
  EXPECT_NE(Value::date_time(Timestamp{10, 1}), Value::date_time(Timestamp{10, 2}));
  EXPECT_NE(Value::string("a"), Value::list_string({"a"}));
}

TEST(ValueTest, FilterOperators) {
  // The fields cover three kinds plus a NaN. The name "missing" used further down must stay absent
  // from this record.
  const Metadata record = {
      {"i", Value::integer(3)},  {"f", Value::float64(1.0)}, {"s", Value::string("x")},
      {"nan", Value::float64(kNaN)},
  };
  // Builds a one-condition filter for each call and applies it to the shared record, so every
  // expectation states only field, operator and operand.
  auto admits = [&](const char* field, FilterOp op, Value v) {
    return MemoryFilterItem{field, op, std::move(v)}.matches(record);
  };
  // Gte Int 3: admits Int 3 and every Float; rejects every String.
  EXPECT_TRUE(admits("i", FilterOp::Gte, Value::integer(3)));
  // The field holds Float 1.0, which is numerically below 3, but Float has variant number 2 and
  // Int has 1. The field therefore counts as greater and the condition holds.
  EXPECT_TRUE(admits("f", FilterOp::Gte, Value::integer(3)));
  // String has variant number 0, below Int, so a string can't reach Gte against any integer.
  EXPECT_FALSE(admits("s", FilterOp::Gte, Value::integer(3)));
  // A missing field fails every operator, Neq included.
  for (FilterOp op : {FilterOp::Eq, FilterOp::Neq, FilterOp::Gt, FilterOp::Lt, FilterOp::Gte, FilterOp::Lte}) {
    EXPECT_FALSE(admits("missing", op, Value::integer(3))) << filter_op_name(op);
  }
  // NaN fails every ordering operator and Eq; Neq passes.
  for (FilterOp op : {FilterOp::Eq, FilterOp::Gt, FilterOp::Lt, FilterOp::Gte, FilterOp::Lte}) {
    EXPECT_FALSE(admits("nan", op, Value::float64(1.0))) << filter_op_name(op);
  }
  // NaN is not equal to 1.0, so Neq holds even though the two are unordered. This differs from a
  // missing field, which fails Neq as well.
  EXPECT_TRUE(admits("nan", FilterOp::Neq, Value::float64(1.0)));
  // All rows test field "i", which holds 3. Operands of 2, 3 and 4 put the field above, at and
  // below the boundary, which separates strict operators from inclusive ones: Gt 3 fails while Lte
  // 3 passes.
  struct Case {
    FilterOp op;
    int64_t operand;
    bool expected;
  } table[] = {
      {FilterOp::Eq, 3, true},   {FilterOp::Eq, 4, false}, {FilterOp::Neq, 3, false}, {FilterOp::Neq, 4, true},
      {FilterOp::Gt, 2, true},   {FilterOp::Gt, 3, false}, {FilterOp::Lt, 4, true},   {FilterOp::Lt, 3, false},
      {FilterOp::Gte, 4, false}, {FilterOp::Lte, 3, true}, {FilterOp::Lte, 2, false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(admits("i", c.op, Value::integer(c.operand)), c.expected) << filter_op_name(c.op) << c.operand;
  }
  // The table above uses the operators by name and would still pass if these two enumerators
  // traded places. Checking the numbers catches that.
  EXPECT_EQ(static_cast<int>(FilterOp::Gt), 2);
  EXPECT_EQ(static_cast<int>(FilterOp::Lt), 3);
}

TEST(ValueTest, IndexValues) {
  // A list yields one scalar per element, in list order, and a scalar yields itself as the single
  // entry.
  EXPECT_EQ(Value::list_string({"a", "b"}).to_index_values(),
            (std::vector<Value>{Value::string("a"), Value::string("b")}));
  // An empty list gives no index values at all, unlike Null below, which gives one entry holding
  // Null.
  EXPECT_TRUE(Value::list_bool({}).to_index_values().empty());
  EXPECT_EQ(Value::null().to_index_values(), std::vector<Value>{Value::null()});
  // Duplicates are kept: {7, 7} gives two entries, so a caller that needs distinct values must
  // remove repeats itself.
  EXPECT_EQ(Value::list_int({7, 7}).to_index_values(), (std::vector<Value>{Value::integer(7), Value::integer(7)}));
  auto t = ts("2024-01-02T03:04:05Z");
  EXPECT_EQ(Value::list_date_time({t}).to_index_values(), std::vector<Value>{Value::date_time(t)});
  EXPECT_EQ(Value::float64(2.5).to_index_values(), std::vector<Value>{Value::float64(2.5)});
}

TEST(ValueTest, ConfidenceClassWireStrings) {
  EXPECT_EQ(confidence_class_from_wire_str("Asserted"), ConfidenceClass::Asserted);
  EXPECT_EQ(confidence_class_from_wire_str("Derived"), ConfidenceClass::Derived);
  // Matching is exact. A change of case or a space at either end is refused, as is the empty
  // string.
  for (const char* bad : {"asserted", "DERIVED", " Derived", "Derived ", ""}) {
    EXPECT_FALSE(confidence_class_from_wire_str(bad).has_value()) << bad;
  }
  EXPECT_EQ(confidence_class_wire_str(ConfidenceClass::Derived), "Derived");
  // Two JSON shapes are read: a plain string, and an object whose one name is the variant and
  // whose value is null. The same object with 1 as its value is refused at the end of this test.
  EXPECT_EQ(confidence_class_from_json(parse_json(R"({"Derived":null})").value()), ConfidenceClass::Derived);
  EXPECT_EQ(confidence_class_from_json(parse_json(R"("Asserted")").value()), ConfidenceClass::Asserted);
  EXPECT_EQ(confidence_class_from_json(parse_json(R"("asserted")").value()).error(),
            "unknown variant `asserted`, expected `Asserted` or `Derived`");
  EXPECT_FALSE(confidence_class_from_json(parse_json(R"({"Derived":1})").value()).has_value());
}

TEST(ValueTest, DebugForms) {
  EXPECT_EQ(Value::integer(-5).debug(), "Int(-5)");
  // The inner quote comes out escaped, so the closing quote of the string stays unambiguous.
  EXPECT_EQ(Value::string("a\"b").debug(), "String(\"a\\\"b\")");
  // A whole float keeps its ".0", which tells it apart from an integer in list output too, where
  // elements carry no kind name.
  EXPECT_EQ(Value::float64(1.0).debug(), "Float(1.0)");
  EXPECT_EQ(Value::list_float({0.5, kNaN, -INFINITY}).debug(), "ListFloat([0.5, NaN, -inf])");
  EXPECT_EQ(Value::list_string({"a", "b"}).debug(), "ListString([\"a\", \"b\"])");
  EXPECT_EQ(Value::list_bool({}).debug(), "ListBool([])");
  // Half a second is printed as .500, with the fraction padded to three digits.
  EXPECT_EQ(Value::date_time(ts("2024-01-02T03:04:05.5Z")).debug(), "DateTime(2024-01-02T03:04:05.500Z)");
  EXPECT_EQ(Value::null().debug(), "Null");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the commas inside the braces.
  EXPECT_EQ((MemoryFilterItem{"f", FilterOp::Gte, Value::integer(3)}.debug()),
            "MemoryFilterItem { field: \"f\", op: Gte, value: Int(3) }");
}

std::string json_text(const Value& v) {
  // The writer is given up when its text is taken, so each call makes a new one. The result is
  // unwrapped unchecked, which suits only values that are expected to be written without error.
  JsonWriter w;
  v.write_json(w);
  return std::move(w).finish().value();
}

TEST(ValueJsonTest, WrittenForms) {
  // Times are written in UTC, so 05:04:05+02:00 becomes 03:04:05Z. The fraction takes as many
  // digits as it needs in groups of three: 120,000,000 ns gives .120, 1,500 ns gives .000001500,
  // and zero gives no fraction. A whole float keeps .0 so that it still looks like a float, and
  // negative zero keeps its sign.
  struct Case {
    Value v;
    const char* json;
  } cases[] = {
      {Value::null(), R"("Null")"},
      {Value::string("a\"\n"), R"({"String":"a\"\n"})"},
      {Value::integer(std::numeric_limits<int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {Value::float64(1.0), R"({"Float":1.0})"},
      {Value::float64(1e20), R"({"Float":1e+20})"},
      {Value::float64(kNaN), R"({"Float":null})"},
      {Value::boolean(true), R"({"Bool":true})"},
      {Value::date_time(ts("2024-01-02T05:04:05+02:00")), R"({"DateTime":"2024-01-02T03:04:05Z"})"},
      {Value::date_time(Timestamp{0, 1500}), R"({"DateTime":"1970-01-01T00:00:00.000001500Z"})"},
      {Value::date_time(Timestamp{0, 120'000'000}), R"({"DateTime":"1970-01-01T00:00:00.120Z"})"},
      {Value::list_string({"a", "é"}), R"({"ListString":["a","é"]})"},
      {Value::list_int({}), R"({"ListInt":[]})"},
      {Value::list_float({0.5, -0.0}), R"({"ListFloat":[0.5,-0.0]})"},
      {Value::list_bool({true, false}), R"({"ListBool":[true,false]})"},
      {Value::list_date_time({Timestamp{0, 0}}), R"({"ListDateTime":["1970-01-01T00:00:00Z"]})"},
  };
  for (const auto& c : cases) {
    // The same expected text is required from the streaming writer and from the document built by
    // to_json, so a format change has to be made in both.
    EXPECT_EQ(json_text(c.v), c.json);
    EXPECT_EQ(to_json_string(c.v.to_json()).value(), c.json);
  }
}

TEST(ValueJsonTest, RoundTripsEveryVariant) {
  std::vector<Value> values = one_of_each();
  // Hard cases for number text: a fraction with no exact decimal form, the smallest positive
  // double and the lowest finite one. Each must come back as an equal double, so the writer can't
  // round to fewer digits than that takes.
  values.push_back(Value::list_float({1.0 / 3, 5e-324, -1.7976931348623157e308}));
  // Second -1 with 999,999,999 ns is one nanosecond before the epoch, since the nanoseconds count
  // forward from the second. 253402300800 is the first second of the year 10000, where four year
  // digits no longer suffice.
  values.push_back(Value::list_date_time({Timestamp{-1, 999'999'999}, Timestamp{253402300800, 7}}));
  // An empty string, a control character that JSON must escape, and a character outside the basic
  // plane.
  values.push_back(Value::list_string({"", "\x01", "😀"}));
  for (const auto& v : values) {
    auto back = Value::parse_json_text(json_text(v));
    // Must be ASSERT: the next line dereferences the result, which holds no value after a failure.
    ASSERT_TRUE(back.has_value()) << json_text(v) << ": " << back.error().message();
    EXPECT_EQ(*back, v) << json_text(v);
    EXPECT_EQ(Value::from_json(v.to_json()).value(), v);
  }
}

TEST(ValueJsonTest, ReadingAcceptedForms) {
  // The reader takes more than the writer produces. A space or a lowercase t may separate date and
  // time, and a lowercase z is accepted. 1704164645 is 2024-01-02T03:04:05Z, the instant that
  // 05:04:05+02:00 names.
  struct Case {
    const char* json;
    Value v;
  } cases[] = {
      {R"("Null")", Value::null()},
      {R"({"Null":null})", Value::null()},
      {R"({"Float":3})", Value::float64(3.0)},  // integers convert to Float
      {R"({"Float":-1.5e3})", Value::float64(-1500.0)},
      {R"({"DateTime":"2024-01-02 05:04:05.25+02:00"})", Value::date_time(Timestamp{1704164645, 250'000'000})},
      {R"({"ListDateTime":["2024-01-02t03:04:05z"]})", Value::list_date_time({Timestamp{1704164645, 0}})},
      {R"({"ListFloat":[1,2.5]})", Value::list_float({1.0, 2.5})},
      {R"( {"Int" : 9223372036854775807} )", Value::integer(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto r = Value::parse_json_text(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.v) << c.json;
  }
}

TEST(ValueJsonTest, ReadingRefusals) {
  // Every row is well-formed JSON, so the refusal comes from reading the value and not from the
  // parser. Note that 1e2 is refused for Int although it equals 100, because its notation makes it
  // a floating-point number, and that 9223372036854775808 is one above the largest int64.
  struct Case {
    const char* json;
    const char* message;  // prefix of the reader's message
  } cases[] = {
      {R"({"Integer":5})",
       "unknown variant `Integer`, expected one of `String`, `Int`, `Float`, `Bool`, `DateTime`, `ListString`, "
       "`ListInt`, `ListFloat`, `ListBool`, `ListDateTime`, `Null`"},
      {R"({"int":5})", "unknown variant `int`"},
      {R"("null")", "unknown variant `null`"},
      {R"("Int")", "invalid type: unit variant"},
      {R"(5)", "invalid type: integer `5`, expected enum Value"},
      {R"(null)", "invalid type: null, expected enum Value"},
      {R"({})", "invalid length 0"},
      {R"({"Int":1,"Float":2})", "invalid length 2"},
      {R"({"Int":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"Int":1e2})", "invalid type: floating point"},
      {R"({"Int":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Int":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"Float":"1.0"})", "invalid type: string"},
      {R"({"Float":null})", "invalid type: null, expected f64"},  // the written form of NaN does not read back
      {R"({"Bool":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"String":5})", "invalid type: integer `5`, expected a string"},
      {R"({"DateTime":"2024-01-02"})", "invalid value: string \"2024-01-02\", expected an RFC 3339"},
      {R"({"DateTime":1704164645})", "invalid type: integer `1704164645`, expected an RFC 3339"},
      {R"({"ListInt":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"ListInt":[1,"2"]})", "invalid type: string \"2\", expected i64"},
      {R"({"ListBool":[true,null]})", "invalid type: null, expected a boolean"},
      {R"({"Null":0})", "invalid type: integer `0`, expected unit"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(c.json).value();
    auto r = Value::from_json(doc);
    ASSERT_FALSE(r.has_value()) << c.json;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets a row give just the beginning of a long message.
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << c.json << " -> " << r.error();
  }
  // Through the reader the error is a Serialization error with a position.
  auto r = Value::parse_json_text("\n {\"Integer\":5}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Serialization);
  // The closing brace is in column 14 of the second line, so the reported position is just past
  // the value and not at the unknown name.
  EXPECT_NE(r.error().message().find("at line 2 column 15"), std::string::npos) << r.error().message();
  // The value itself is complete, but text after it makes the whole input invalid.
  EXPECT_FALSE(Value::parse_json_text(R"({"Int":1} x)").has_value());
}

TEST(ValueJsonTest, MetadataObjects) {
  Metadata m = {{"b", Value::integer(1)}, {"a", Value::null()}, {"\xc3\xa9", Value::boolean(true)}};
  JsonWriter w;
  write_metadata_json(w, m);
  const std::string text = std::move(w).finish().value();
  // Names come out in byte order, not in the order given: "a" before "b", and "é" last because its
  // first byte 0xC3 is above ASCII.
  EXPECT_EQ(text, R"({"a":"Null","b":{"Int":1},"é":{"Bool":true}})");
  EXPECT_EQ(metadata_from_json(parse_json(text).value()).value(), m);
  // A name given twice keeps the later value.
  auto dup = metadata_from_json(parse_json(R"({"k":{"Int":1},"k":{"Int":2}})").value()).value();
  EXPECT_EQ(dup.at("k"), Value::integer(2));
  // A member must be a tagged value, so a bare 5 is refused, and the outer JSON must be an object,
  // so an array is refused too.
  EXPECT_FALSE(metadata_from_json(parse_json(R"({"k":5})").value()).has_value());
  EXPECT_FALSE(metadata_from_json(parse_json(R"([])").value()).has_value());
}

TEST(ValueTest, RecordsCopyDeeply) {
  MemoryRecord r;
  r.namespace_ = "agent/main";
  r.key = "k";
  r.metadata["x"] = Value::list_string({"a"});
  r.vector = std::vector<float>{1.0f, 2.0f};
  r.sparse_vector = std::map<uint32_t, float>{{3, 0.5f}};
  r.derived_from = {"p"};
  MemoryRecord copy = r;
  // The original is changed after the copy, through a replaced map entry and a grown vector. If
  // the copy shared storage with it, the expectations below would see the changes.
  r.metadata["x"] = Value::null();
  r.vector->push_back(3.0f);
  EXPECT_EQ(copy.metadata.at("x"), Value::list_string({"a"}));
  EXPECT_EQ(copy.vector->size(), 2u);
  EXPECT_NE(copy, r);
  // The field was not set above, so this is its default. The checks after it pin other defaults in
  // the same way.
  EXPECT_EQ(copy.confidence_class, ConfidenceClass::Asserted);

  MemoryListOptions opts;
  EXPECT_FALSE(opts.cursor.has_value());
  EXPECT_FALSE(opts.include_quarantined);
  MemoryInput in;
  EXPECT_FALSE(in.quarantine);
  EXPECT_FALSE(in.confidence_class.has_value());
}

}  // namespace
}  // namespace quelm::value_test

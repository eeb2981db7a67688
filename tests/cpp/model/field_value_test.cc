/*
 * Checks how a field value behaves in each form other code relies on: cardinality keys, equality,
 * total order, hash input and compact encoding. Most tests run a table of named cases through one
 * method and compare the result with a literal, so a changed byte or digit shows up under its case
 * name. The forms depend on one another: values that compare equal must give equal hash input, and
 * encoded bytes must decode to an equal value. The ordering test also converts to Value to check
 * that the two orders agree.
 */
#include "model/field_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "model/value.h"

namespace quelm::field_value_test {
namespace {

using Keys = std::vector<std::string>;

// A scalar gives one key, and a list gives one key per element in list order with duplicates kept,
// so {"b", "a", "b"} yields three keys. An empty list yields no key at all, while null yields the
// text "null". Float keys use the fewest digits that identify the double, written without an
// exponent: 2^70 is 1180591620717411303424, but 17 digits are enough, so its last five places
// become zeros.
TEST(FieldValueTest, CardinalityKeys) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    FieldValue v;
    Keys want;
  } cases[] = {
      {"string", FieldValue::string("Hello world"), {"Hello world"}},
      {"int", FieldValue::integer(-42), {"-42"}},
      {"int min", FieldValue::integer(INT64_MIN), {"-9223372036854775808"}},
      {"float integral", FieldValue::float64(1.0), {"1"}},
      {"float two", FieldValue::float64(2.0), {"2"}},
      {"float negative zero", FieldValue::float64(-0.0), {"-0"}},
      {"float fraction", FieldValue::float64(2.5), {"2.5"}},
      {"float shortest", FieldValue::float64(0.1), {"0.1"}},
      {"float shortest 2", FieldValue::float64(0.1 + 0.2), {"0.30000000000000004"}},
      {"float large, no exponent", FieldValue::float64(1e21), {"1000000000000000000000"}},
      {"float small, no exponent", FieldValue::float64(1.5e-7), {"0.00000015"}},
      // Large integral doubles give their shortest digits padded with zeros, not their exact
      // binary value (1e23 is held as 99999999999999991611392).
      {"float 1e23", FieldValue::float64(1e23), {"100000000000000000000000"}},
      {"float 2^70", FieldValue::float64(0x1p70), {"1180591620717411300000"}},
      {"float max", FieldValue::float64(std::numeric_limits<double>::max()),
       {"17976931348623157" + std::string(292, '0')}},
      {"float smallest subnormal", FieldValue::float64(std::numeric_limits<double>::denorm_min()),
       {"0." + std::string(323, '0') + "5"}},
      {"float digits across the point", FieldValue::float64(-123.456), {"-123.456"}},
      {"float one digit before the point", FieldValue::float64(1.25), {"1.25"}},
      {"nan", FieldValue::float64(std::nan("")), {"NaN"}},
      {"negative nan", FieldValue::float64(-std::nan("")), {"NaN"}},
      {"inf", FieldValue::float64(inf), {"inf"}},
      {"-inf", FieldValue::float64(-inf), {"-inf"}},
      {"bool", FieldValue::boolean(false), {"false"}},
      {"date-time whole", FieldValue::date_time(Timestamp{0, 0}), {"1970-01-01T00:00:00+00:00"}},
      {"date-time millis", FieldValue::date_time(Timestamp{1'700'000'000, 120'000'000}),
       {"2023-11-14T22:13:20.120+00:00"}},
      {"date-time nanos", FieldValue::date_time(Timestamp{0, 1'500}), {"1970-01-01T00:00:00.000001500+00:00"}},
      {"list string", FieldValue::list_string({"b", "a", "b"}), {"b", "a", "b"}},
      {"list int", FieldValue::list_int({3, -3}), {"3", "-3"}},
      {"list float", FieldValue::list_float({1.0, 0.5}), {"1", "0.5"}},
      {"list bool", FieldValue::list_bool({true, false}), {"true", "false"}},
      {"list date-time", FieldValue::list_date_time({Timestamp{86'400, 0}}), {"1970-01-02T00:00:00+00:00"}},
      {"empty list", FieldValue::list_int({}), {}},
      {"null", FieldValue::null(), {"null"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_cardinality_keys(), c.want) << c.name;
  }
}

TEST(FieldValueTest, FloatTextReadsBackExactly) {
  // NaN cannot join this list, because the check below uses == and NaN is unequal to itself. The
  // values cover both ends of the range, a fraction that never terminates in decimal, and a small
  // negative number.
  for (double d : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(), 1.0 / 3.0,
                   -123456.789e-10, 5e-324, 1.7976931348623157e308}) {
    const std::string text = float_cardinality_text(d);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Exact equality is intended here, not a tolerance: the text must carry enough digits for
    // strtod to land on the very same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

// Kind is compared before content, so integer 1 differs from float 1.0, and two empty lists differ
// when their element kinds do. Within floats the usual IEEE rules hold, which makes the two zeros
// equal and NaN unequal even to itself. A default-constructed value is null.
TEST(FieldValueTest, EqualityIsByKindAndNumericContent) {
  EXPECT_EQ(FieldValue::float64(0.0), FieldValue::float64(-0.0));
  // This differs from total_order, which treats every NaN as equivalent, so code that needs to
  // match NaN values cannot rely on ==.
  EXPECT_NE(FieldValue::float64(std::nan("")), FieldValue::float64(std::nan("")));
  EXPECT_NE(FieldValue::integer(1), FieldValue::float64(1.0));
  EXPECT_NE(FieldValue::list_int({}), FieldValue::list_float({}));
  EXPECT_EQ(FieldValue::null(), FieldValue());
  EXPECT_EQ(FieldValue::list_string({"a"}), FieldValue::list_string({"a"}));
  // An empty string still counts as an element, so the lists differ in length.
  EXPECT_NE(FieldValue::list_string({"a"}), FieldValue::list_string({"a", ""}));
}

// Values in ascending order, each with its rank (equal ranks are equivalent). Every pair must
// compare as its ranks do, which makes the order total and consistent, and agree with Value's
// partial order wherever that orders the pair.
TEST(FieldValueTest, TotalOrderRanksEveryPair) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Ranks rise by kind first and by content second, so integer 40 (rank 8) comes before float
  // negative infinity (rank 9). A new entry must go in its sorted place, with the later ranks
  // renumbered, because the loops trust these numbers completely.
  const std::pair<FieldValue, int> ranked[] = {
      {FieldValue::string(""), 0},
      {FieldValue::string("a"), 1},
      {FieldValue::string("ab"), 2},
      {FieldValue::string("b"), 3},
      {FieldValue::string("\xC3\xA9"), 4},  // bytes compare unsigned
      {FieldValue::integer(INT64_MIN), 5},
      {FieldValue::integer(-1), 6},
      {FieldValue::integer(20), 7},
      {FieldValue::integer(40), 8},
      {FieldValue::float64(-inf), 9},
      {FieldValue::float64(-0.0), 10},
      {FieldValue::float64(0.0), 10},
      {FieldValue::float64(30.5), 11},
      {FieldValue::float64(inf), 12},
      {FieldValue::float64(nan), 13},  // after every number, equivalent to every NaN
      {FieldValue::float64(-nan), 13},
      {FieldValue::boolean(false), 14},
      {FieldValue::boolean(true), 15},
      {FieldValue::date_time(Timestamp{-5, 0}), 16},
      {FieldValue::date_time(Timestamp{-5, 1}), 17},
      {FieldValue::date_time(Timestamp{3, 0}), 18},
      {FieldValue::list_string({}), 19},
      {FieldValue::list_string({"a"}), 20},
      {FieldValue::list_string({"a", ""}), 21},  // a proper prefix first
      {FieldValue::list_string({"b"}), 22},
      {FieldValue::list_int({1, 2}), 23},
      {FieldValue::list_int({2}), 24},
      {FieldValue::list_float({1.0, 2.0}), 25},
      {FieldValue::list_float({1.0, nan}), 26},
      {FieldValue::list_float({nan}), 27},
      {FieldValue::list_bool({false, true}), 28},
      {FieldValue::list_bool({true}), 29},
      {FieldValue::list_date_time({Timestamp{1, 0}}), 30},
      {FieldValue::null(), 31},
  };
  // The loops visit each pair in both directions and each value against itself, so a comparison
  // that is not symmetric, or not equivalent on identical input, fails here.
  for (const auto& [a, rank_a] : ranked) {
    for (const auto& [b, rank_b] : ranked) {
      const std::string pair = Value::from_field_value(a).debug() + " vs " + Value::from_field_value(b).debug();
      EXPECT_EQ(total_order(a, b), rank_a <=> rank_b) << pair;
      const std::partial_ordering partial = Value::from_field_value(a) <=> Value::from_field_value(b);
      // Pairs that Value leaves unordered are skipped; the others must match the ranks. For
      // example, if Value compared integer 40 with float 30.5 by number it would say greater,
      // while ranks 8 and 11 say less, and the check would fail.
      if (partial != std::partial_ordering::unordered) {
        EXPECT_EQ(partial, rank_a <=> rank_b) << pair;
      }
    }
  }
}

TEST(FieldValueTest, HashInputLayout) {
  // Builds the eight-byte fixed-width form in which the expected layouts hold integers, float
  // bits, nanosecond times and list counts.
  auto le = [](uint64_t v) {
    Bytes b;
    put_fixed64(b, v);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The first byte is the kind, 0 to 10, so values of different kinds never share an input. Each
  // string ends in 0xFF, a byte that valid UTF-8 never contains, which keeps neighbouring list
  // elements apart: {"a", ""} becomes 'a', 0xFF, 0xFF after its count. Times are hashed as total
  // nanoseconds, so one second and 5 ns gives 1'000'000'005. Ten billion seconds would be 10^19
  // ns, above the signed 64-bit limit of about 9.22 * 10^18, and is written as 0.
  const struct {
    const char* name;
    FieldValue v;
    Bytes want;
  } cases[] = {
      {"string", FieldValue::string("ab"), {0, 'a', 'b', 0xFF}},
      {"int", FieldValue::integer(-1), cat({{1}, le(~0ull)})},
      {"float bits", FieldValue::float64(1.0), cat({{2}, le(0x3FF0000000000000ull)})},
      {"bool", FieldValue::boolean(true), {3, 1}},
      {"date-time", FieldValue::date_time(Timestamp{1, 5}), cat({{4}, le(1'000'000'005)})},
      {"date-time beyond i64 nanos", FieldValue::date_time(Timestamp{10'000'000'000, 0}), cat({{4}, le(0)})},
      {"list string", FieldValue::list_string({"a", ""}), cat({{5}, le(2), {'a', 0xFF, 0xFF}})},
      {"list int", FieldValue::list_int({7}), cat({{6}, le(1), le(7)})},
      {"list float has no count", FieldValue::list_float({-1.0}), cat({{7}, le(0xBFF0000000000000ull)})},
      {"negative zero as zero", FieldValue::float64(-0.0), cat({{2}, le(0)})},
      {"negative zero in a list as zero", FieldValue::list_float({-0.0, 0.0}), cat({{7}, le(0), le(0)})},
      {"list bool", FieldValue::list_bool({true, false}), cat({{8}, le(2), {1, 0}})},
      {"list date-time has no count", FieldValue::list_date_time({Timestamp{0, 9}}), cat({{9}, le(9)})},
      {"null", FieldValue::null(), {10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.hash_input(), c.want) << c.name;
  }

  // Usable as a hash-table key.
  std::unordered_set<FieldValue, FieldValueHash> set{FieldValue::integer(1), FieldValue::string("1"),
                                                     FieldValue::integer(1)};
  // The repeated integer collapses into one entry, while integer 1 and string "1" stay apart
  // because their kinds differ.
  EXPECT_EQ(set.size(), 2u);
  // Equal values are one key: 0.0 and -0.0 alone and inside lists.
  std::unordered_set<FieldValue, FieldValueHash> zeros{FieldValue::float64(0.0), FieldValue::float64(-0.0),
                                                       FieldValue::list_float({-0.0}), FieldValue::list_float({0.0})};
  // Four insertions leave one scalar and one list. This needs the hash input to write -0.0 as
  // zero: with the raw sign bit, two equal values could fall into different buckets and both be
  // kept.
  EXPECT_EQ(zeros.size(), 2u);
  EXPECT_TRUE(set.contains(FieldValue::string("1")));
}

TEST(FieldValueTest, CompactForm) {
  // A kind byte comes first, then the content; list elements follow a count and carry no kind byte
  // of their own. Integers fold the sign into the low bit so that small negatives stay short: -1
  // becomes 1, 1 becomes 2 and -2 becomes 3. Times are length-prefixed text ending in Z: 0x14 is
  // 20 characters for a whole second, and ".001" adds four to make 0x18.
  const struct {
    const char* name;
    FieldValue v;
    Bytes want;
  } cases[] = {
      {"string", FieldValue::string("hi"), {0x00, 0x02, 'h', 'i'}},
      {"int", FieldValue::integer(-2), {0x01, 0x03}},
      {"float", FieldValue::float64(1.0), {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"bool", FieldValue::boolean(true), {0x03, 0x01}},
      {"date-time", FieldValue::date_time(Timestamp{0, 0}),
       {0x04, 0x14, '1', '9', '7', '0', '-', '0', '1', '-', '0', '1', 'T', '0', '0', ':', '0', '0', ':', '0', '0',
        'Z'}},
      {"list string", FieldValue::list_string({"a"}), {0x05, 0x01, 0x01, 'a'}},
      {"list int", FieldValue::list_int({1, -1}), {0x06, 0x02, 0x02, 0x01}},
      {"list float", FieldValue::list_float({}), {0x07, 0x00}},
      {"list bool", FieldValue::list_bool({false}), {0x08, 0x01, 0x00}},
      {"list date-time", FieldValue::list_date_time({Timestamp{0, 1'000'000}}),
       {0x09, 0x01, 0x18, '1', '9', '7', '0', '-', '0', '1', '-', '0', '1', 'T', '0', '0', ':', '0', '0', ':',
        '0', '0', '.', '0', '0', '1', 'Z'}},
      {"null", FieldValue::null(), {0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc;
    c.v.encode(enc);
    EXPECT_EQ(enc.buf(), c.want);
    // Decoding starts from the expected bytes, not from the encoder's output, so a fault in one
    // direction cannot hide a matching fault in the other.
    Decoder dec(c.want);
    auto back = FieldValue::decode(dec);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.v);
    // Decoding must consume exactly the bytes of its own value; a leftover would shift whatever is
    // read next from the same decoder.
    EXPECT_TRUE(dec.empty());
  }
}

TEST(FieldValueTest, DecodeFailures) {
  // Each input breaks one rule. Kinds stop at 10, a bool must be exactly 0 or 1 even inside a
  // list, and text must be valid for its kind. In the last case the count reads as 4294967295 with
  // a single byte left, so it has to be refused against the remaining input.
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"kind 11", {0x0B}},
      {"bool byte 2", {0x03, 0x02}},
      {"list bool element 2", {0x08, 0x01, 0x02}},
      {"date-time not RFC 3339", {0x04, 0x03, 'a', 'b', 'c'}},
      {"string not UTF-8", {0x00, 0x01, 0xFF}},
      {"float cut short", {0x02, 0x00, 0x00}},
      {"list count beyond input", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
  };
  for (const auto& c : cases) {
    Decoder dec(c.in);
    auto r = FieldValue::decode(dec);
    // Stops the test on an unexpected success, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::Serialization) << c.name;
  }
}

}  // namespace
}  // namespace quelm::field_value_test

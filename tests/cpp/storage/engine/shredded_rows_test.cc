// Shredded rows: the bytes a put writes (and when it writes none), the tolerant reader, and
// the comparison the filtered search decides candidates with.
#include "storage/engine/shredded_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/backend/in_memory_backend.h"

namespace quelm::shredded_rows_test {
namespace {

// Pins the row format against bytes written out by hand, then uses the encoder to build input for
// the reader. The store tests go through an in-memory backend and look at the stored value
// directly, so a put is not judged by the store's own get. The last two tests need no backend: one
// compares single fields with filter values, the other asks whether a whole set of filters can be
// answered from rows.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// A get has two layers: the outer one says whether the read worked, the inner one whether a row
// exists. A failed read also comes back as nullopt, so the expectation inside is what keeps it
// from passing as an absent row.
std::optional<std::string> stored_row(const StorageBackend& backend, NodeId id) {
  auto v = backend.get(BackendPartition::InternalMetadata, shredded_row_key(id));
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

TEST(ShreddedRows, APutWritesOneEntryPerScalarFieldInNameOrder) {
  InMemoryBackend backend;
  ASSERT_TRUE(ShreddedRowStore::put(backend, 42, {{"a", Value::integer(5)}, {"b", Value::list_int({1})}}));
  // The entry is a four-byte little-endian name length (1), the name, type byte 0 for an integer,
  // then 5 in eight little-endian bytes. The list under "b" leaves no trace.
  EXPECT_EQ(stored_row(backend, 42), bytes({0x01, 0, 0, 0, 'a', 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(shredded_row_key(42), "shred::42");
  // The key spells the whole 128-bit id in decimal: a high half of 1 and a low half of 0 give
  // 2^64.
  EXPECT_EQ(shredded_row_key(make_u128(1, 0)), "shred::18446744073709551616");

  // Every type byte and width, fields reordered by name, a two-byte character counted in bytes.
  const Metadata m = {{"t", Value::string("hi")},
                      {"f", Value::float64(1.5)},
                      {"\xC3\xA9", Value::boolean(true)},
                      {"i", Value::integer(-2)},
                      {"d", Value::date_time(Timestamp{})},
                      {"n", Value::null()}};
  // Names sort by their bytes, so the one starting with 0xC3 comes after the ASCII names. The
  // date-time and the null produce no entry, and the string carries its own four-byte length after
  // type byte 3.
  EXPECT_EQ(encode_shredded_row(m),
            bytes({1, 0, 0, 0, 'f', 1, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,         // 1.5 as a double
                   1, 0, 0, 0, 'i', 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -2
                   1, 0, 0, 0, 't', 3, 2, 0, 0, 0, 'h', 'i',                          //
                   2, 0, 0, 0, 0xC3, 0xA9, 2, 1}));                                   // true
  EXPECT_EQ(decode_shredded_row(encode_shredded_row(m)),
            (ShreddedRow{{"f", {1.5}}, {"i", {int64_t{-2}}}, {"t", {std::string("hi")}}, {"\xC3\xA9", {true}}}));
}

// A put with nothing to shred removes the previous version's row instead of leaving it stale.
TEST(ShreddedRows, APutWithoutScalarsRemovesTheOldRow) {
  InMemoryBackend backend;
  ASSERT_TRUE(ShreddedRowStore::put(backend, 42, {{"a", Value::integer(5)}}));
  ASSERT_TRUE(ShreddedRowStore::put(backend, 7, {{"a", Value::integer(1)}}));
  // Null is not shredded, so this version has no entries and the row holding 5 must go.
  ASSERT_TRUE(ShreddedRowStore::put(backend, 42, {{"d", Value::null()}}));
  EXPECT_EQ(stored_row(backend, 42), std::nullopt);
  // The store's own get reports a missing row as a success holding nullopt, not as an error.
  auto row = ShreddedRowStore::get(backend, 42);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, std::nullopt);

  // Node 9 never had a row, so a put that has nothing to write and nothing to remove must still
  // succeed.
  ASSERT_TRUE(ShreddedRowStore::put(backend, 9, {{"l", Value::list_string({"x"})}, {"d", Value::date_time({})}}));
  EXPECT_EQ(stored_row(backend, 9), std::nullopt);
  ASSERT_TRUE(ShreddedRowStore::put(backend, 9, {}));
  EXPECT_EQ(stored_row(backend, 9), std::nullopt);

  ASSERT_TRUE(ShreddedRowStore::del(backend, 7));
  ASSERT_TRUE(ShreddedRowStore::del(backend, 7));  // absent: still fine
  EXPECT_EQ(stored_row(backend, 7), std::nullopt);
}

// A damaged row reads as the entries before the damage; nothing fails.
TEST(ShreddedRows, TheReaderKeepsWhatPrecedesDamage) {
  // This is a prefix of the two-entry row, because "a" sorts first and entries are simply joined:
  // 14 bytes here, 27 in the whole row.
  const std::string a = encode_shredded_row({{"a", Value::integer(5)}});
  const std::string whole = encode_shredded_row({{"a", Value::integer(5)}, {"b", Value::string("xyz")}});
  // Every cut inside the second entry leaves the first.
  for (size_t cut = a.size(); cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // With 26 of the 27 bytes, the text declares three bytes and finds two; the entry is dropped
    // whole, not shortened to "xy".
    EXPECT_EQ(decode_shredded_row(std::string_view(whole).substr(0, cut)), (ShreddedRow{{"a", {int64_t{5}}}}));
  }
  for (size_t cut = 0; cut < a.size(); ++cut) EXPECT_TRUE(decode_shredded_row(a.substr(0, cut)).empty()) << cut;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_row = encode_shredded_row({{"x", Value::float64(nan)}});
  // NaN differs from itself, so comparing whole rows would fail even on a correct result; the
  // value is taken out and tested with isnan.
  const auto decoded_nan = decode_shredded_row(nan_row);
  ASSERT_EQ(decoded_nan.size(), 1u);
  EXPECT_TRUE(std::isnan(std::get<double>(decoded_nan.at("x").value)));

  struct Case {
    const char* name;
    std::string row;
    ShreddedRow want;
  };
  // After an unknown type byte the reader cannot tell how long the value is, so the intact entry
  // behind it is lost too. Bad UTF-8 is handled in two ways: a name becomes empty, while in text
  // the cut-off sequence E2 82 becomes one replacement character, EF BF BD.
  const Case cases[] = {
      {"type byte 4 ends the row", a + bytes({1, 0, 0, 0, 'c', 4, 1}) + a, {{"a", {int64_t{5}}}}},
      {"a name that is not UTF-8 reads as empty", bytes({1, 0, 0, 0, 0xFF, 2, 1}), {{"", {true}}}},
      {"ill-formed text is replaced", bytes({1, 0, 0, 0, 's', 3, 3, 0, 0, 0, 'a', 0xE2, 0x82}),
       {{"s", {std::string("a\xEF\xBF\xBD")}}}},
      {"any non-zero byte is true", bytes({1, 0, 0, 0, 'b', 2, 7}), {{"b", {true}}}},
      {"a later entry replaces an earlier one", a + encode_shredded_row({{"a", Value::boolean(false)}}),
       {{"a", {false}}}},
      {"a name longer than the row", bytes({9, 0, 0, 0, 'a', 2}), {}},
      {"no type byte after the name", bytes({1, 0, 0, 0, 'a'}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_shredded_row(c.row), c.want) << c.name;
}

TEST(ShreddedRows, MatchingNeedsTheRowsOwnKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order must stay that of the columns in want, since one index reads both arrays.
  constexpr FilterOp kOps[] = {FilterOp::Eq, FilterOp::Neq, FilterOp::Gt, FilterOp::Lt, FilterOp::Gte, FilterOp::Lte};
  struct Case {
    const char* name;
    ShreddedField row;
    Value filter;
    std::array<bool, 6> want;  // Eq, Neq, Gt, Lt, Gte, Lte
  };
  // Differing kinds fail every operator, Neq included: integer 5 is not "unequal" to float 5.0, it
  // just does not match. NaN against a float has the same kind, so there Neq holds. Booleans and
  // text know only Eq and Neq; "b" is not greater than "a", and equal texts fail Gte and Lte.
  const Case cases[] = {
      {"int = int", {int64_t{5}}, Value::integer(5), {true, false, false, false, true, true}},
      {"signed order", {int64_t{-1}}, Value::integer(1), {false, true, false, true, false, true}},
      {"int against float 5.0", {int64_t{5}}, Value::float64(5.0), {false, false, false, false, false, false}},
      {"float against int 5", {5.0}, Value::integer(5), {false, false, false, false, false, false}},
      {"float > float", {2.5}, Value::float64(1.0), {false, true, true, false, true, false}},
      {"-0.0 = 0.0", {-0.0}, Value::float64(0.0), {true, false, false, false, true, true}},
      {"NaN row", {nan}, Value::float64(nan), {false, true, false, false, false, false}},
      {"NaN filter", {1.0}, Value::float64(nan), {false, true, false, false, false, false}},
      {"bool", {true}, Value::boolean(false), {false, true, false, false, false, false}},
      {"bool equal", {true}, Value::boolean(true), {true, false, false, false, false, false}},
      {"text", {std::string("b")}, Value::string("a"), {false, true, false, false, false, false}},
      {"text equal", {std::string("a")}, Value::string("a"), {true, false, false, false, false, false}},
      {"text against list", {std::string("a")}, Value::list_string({"a"}), {false, false, false, false, false, false}},
      {"int against null", {int64_t{0}}, Value::null(), {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(matches_shredded(c.row, kOps[i], c.filter), c.want[i]) << c.name << ", " << filter_op_name(kOps[i]);
    }
  }
}

// Filters on kinds that rows never hold cannot be decided from rows.
TEST(ShreddedRows, OnlyScalarFiltersAreDecidedFromRows) {
  // With no filters there is nothing a row could fail to answer.
  EXPECT_TRUE(filters_decidable_from_rows({}));
  EXPECT_TRUE(filters_decidable_from_rows({{"a", Value::integer(1)},
                                           {"b", Value::float64(1)},
                                           {"c", Value::boolean(true)},
                                           {"d", Value::string("x")}}));
  for (const Value& v : {Value::date_time({}), Value::null(), Value::list_int({1}), Value::list_string({}),
                         Value::list_float({}), Value::list_bool({}), Value::list_date_time({})}) {
    // The integer filter alone would be decidable, so this shows that a single filter of another
    // kind spoils the whole set. An empty list counts as a list all the same.
    EXPECT_FALSE(filters_decidable_from_rows({{"a", Value::integer(1)}, {"z", v}})) << v.debug();
  }
}

}  // namespace
}  // namespace quelm::shredded_rows_test

/*
 * Checks which metadata passes two kinds of filter: a map of wanted values tested for equality,
 * and a list of items that each hold a field, an operator and an operand. Both matchers are called
 * directly on values built in memory, so no store is opened and nothing carries over between
 * tests. Equality needs the same kind and the same value, while the ordering operators rank by
 * kind first and look at contents only within one kind. In both, an empty filter accepts even an
 * empty record, and a filter on an absent field refuses it.
 */
#include "db/record_filters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelm::record_filters_test {
namespace {

TEST(RecordFiltersTest, ExactMatchNeedsSameKindAndValue) {
  const Metadata record = {{"n", Value::float64(1.0)}, {"s", Value::string("1")}, {"i", Value::integer(1)}};
  EXPECT_TRUE(matches_memory_filters(record, {}));
  EXPECT_TRUE(matches_memory_filters({}, {}));
  EXPECT_FALSE(matches_memory_filters({}, {{"i", Value::integer(1)}}));
  EXPECT_TRUE(matches_memory_filters(record, {{"i", Value::integer(1)}, {"s", Value::string("1")}}));
  EXPECT_FALSE(matches_memory_filters(record, {{"n", Value::integer(1)}}));  // Float 1.0
  EXPECT_FALSE(matches_memory_filters(record, {{"s", Value::integer(1)}}));  // String "1"
  // An absent field is not the same as a null one: asking for null on a field the record lacks
  // fails, and it fails the whole filter although "i" matches.
  EXPECT_FALSE(matches_memory_filters(record, {{"i", Value::integer(1)}, {"missing", Value::null()}}));
  // Floats compare as numbers and not by their bits, so the two zeros are equal, and in the next
  // check a NaN does not match even a NaN.
  EXPECT_TRUE(matches_memory_filters({{"z", Value::float64(-0.0)}}, {{"z", Value::float64(0.0)}}));
  EXPECT_FALSE(matches_memory_filters({{"z", Value::float64(NAN)}}, {{"z", Value::float64(NAN)}}));
}

TEST(RecordFiltersTest, OperatorsFollowKindOrderThenValues) {
  using enum FilterOp;
  // Each row is read as "record op operand". In the last row the first byte 0xC3 ranks above 'z'
  // (0x7A) only if bytes are compared as unsigned. In the list row with NaN the first elements
  // tie, so the unordered second pair decides, and Lte fails.
  const struct {
    Value record;
    FilterOp op;
    Value operand;
    bool passes;
  } cases[] = {
      // Kind order decides before numbers are looked at: Float is above Int, String below.
      {Value::float64(3.0), Gt, Value::integer(5), true},
      {Value::float64(7.5), Gt, Value::integer(5), true},
      {Value::string("9"), Gt, Value::integer(5), false},
      {Value::string("9"), Lt, Value::integer(5), true},
      {Value::integer(6), Gt, Value::integer(5), true},
      {Value::integer(5), Gt, Value::integer(5), false},
      {Value::integer(5), Gte, Value::integer(5), true},
      {Value::integer(4), Lte, Value::integer(5), true},
      {Value::integer(6), Lte, Value::integer(5), false},
      {Value::float64(3.0), Neq, Value::integer(3), true},
      {Value::integer(3), Neq, Value::integer(3), false},
      {Value::integer(3), Eq, Value::integer(3), true},
      // NaN operand: only Neq passes.
      {Value::float64(1.0), Eq, Value::float64(NAN), false},
      {Value::float64(1.0), Gt, Value::float64(NAN), false},
      {Value::float64(1.0), Lt, Value::float64(NAN), false},
      {Value::float64(1.0), Gte, Value::float64(NAN), false},
      {Value::float64(1.0), Lte, Value::float64(NAN), false},
      {Value::float64(1.0), Neq, Value::float64(NAN), true},
      // Null is the greatest kind and equals itself.
      {Value::null(), Lte, Value::null(), true},
      {Value::null(), Lt, Value::null(), false},
      {Value::list_bool({true}), Lt, Value::null(), true},
      {Value::string(""), Lt, Value::null(), true},
      // Lists: element by element, a prefix first.
      {Value::list_int({1, 2}), Lt, Value::list_int({1, 2, 0}), true},
      {Value::list_int({1, 2}), Gt, Value::list_int({1, 1, 9}), true},
      {Value::list_float({1.0, NAN}), Lte, Value::list_float({1.0, 2.0}), false},
      // Strings byte-wise.
      {Value::string("B"), Lt, Value::string("a"), true},
      {Value::string("\xC3\xA9"), Gt, Value::string("z"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Metadata record = {{"f", cases[i].record}};
    const MemoryFilterItem item{"f", cases[i].op, cases[i].operand};
    // The row's index is printed on failure, as the rows have no names.
    EXPECT_EQ(matches_advanced_filters(record, std::span(&item, 1)), cases[i].passes) << i;
  }
}

TEST(RecordFiltersTest, AdvancedItemsAllMustPassAndMissingFieldsFail) {
  const Metadata record = {{"a", Value::integer(1)}, {"b", Value::string("x")}};
  EXPECT_TRUE(matches_advanced_filters(record, {}));
  EXPECT_TRUE(matches_advanced_filters({}, {}));
  // Neq on an absent field fails too: "c is not 3" does not hold for a record without c.
  const std::vector<MemoryFilterItem> on_missing = {{"c", FilterOp::Neq, Value::integer(3)}};
  EXPECT_FALSE(matches_advanced_filters(record, on_missing));
  EXPECT_FALSE(matches_advanced_filters({}, on_missing));
  std::vector<MemoryFilterItem> items = {{"a", FilterOp::Gte, Value::integer(1)},
                                         {"b", FilterOp::Eq, Value::string("x")}};
  EXPECT_TRUE(matches_advanced_filters(record, items));
  // Two items may name the same field. With a = 1 the Gte 1 item still passes, but Lt 1 does not,
  // and one failing item refuses the record.
  items.push_back({"a", FilterOp::Lt, Value::integer(1)});
  EXPECT_FALSE(matches_advanced_filters(record, items));
  // Reserved attributes are never metadata, so a filter on one finds nothing.
  EXPECT_FALSE(matches_advanced_filters(
      record, std::vector<MemoryFilterItem>{{"__quelm_key", FilterOp::Neq, Value::string("")}}));
}

}  // namespace
}  // namespace quelm::record_filters_test

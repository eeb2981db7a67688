#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "storage/secondary/edge_index.h"
#include "storage/secondary/scalar_index.h"

namespace quelm::secondary_index_test {
namespace {

TEST(EdgeIndex, PairsAreDirectedSetsAndTheSweepTakesBothEnds) {
  EdgeIndex edges;
  edges.insert(1, 2);
  edges.insert(1, 2);
  edges.insert(2, 1);
  edges.insert(3, 4);
  edges.insert(5, 1);
  EXPECT_EQ(edges.size(), 4u);
  EXPECT_TRUE(edges.contains(1, 2));
  EXPECT_TRUE(edges.contains(2, 1));

  edges.remove_edge(1, 2);
  EXPECT_FALSE(edges.contains(1, 2));
  EXPECT_TRUE(edges.contains(2, 1));
  edges.remove_edge(1, 2);  // absent: nothing happens
  edges.remove_edge(9, 9);
  EXPECT_EQ(edges.size(), 3u);

  edges.remove_node(1);  // (2, 1) and (5, 1) go
  EXPECT_EQ(edges.size(), 1u);
  EXPECT_TRUE(edges.contains(3, 4));
}

TEST(ScalarIndex, ListsKeepDuplicatesAndRemoveTakesEveryOccurrence) {
  ScalarIndex index;
  const FieldValue red = FieldValue::string("red");
  index.insert("color", red, 1);
  index.insert("color", red, 2);
  index.insert("color", red, 1);
  index.insert("color", FieldValue::string("blue"), 3);
  EXPECT_EQ(index.ids("color", red), (std::vector<u128>{1, 2, 1}));

  index.remove("color", red, 1);
  EXPECT_EQ(index.ids("color", red), (std::vector<u128>{2}));
  index.remove("color", red, 2);
  EXPECT_EQ(index.ids("color", red), std::vector<u128>{});  // emptied, but still there
  index.remove("color", FieldValue::string("green"), 2);   // absent value, absent name
  index.remove("size", red, 2);
  EXPECT_FALSE(index.value_count("size").has_value());

  // Values compare as numbers: 1.0 finds the entry of 1.0, an integer 1 does not.
  index.insert("w", FieldValue::float64(1.0), 4);
  index.insert("w", FieldValue::integer(1), 5);
  EXPECT_EQ(index.ids("w", FieldValue::float64(1.0)), (std::vector<u128>{4}));
  EXPECT_EQ(index.value_count("w"), 2u);
}

TEST(ScalarIndex, NanNeverFindsItsEntry) {
  ScalarIndex index;
  const FieldValue nan = FieldValue::float64(std::nan(""));
  index.insert("x", nan, 1);
  index.insert("x", nan, 2);
  EXPECT_EQ(index.value_count("x"), 2u);
  index.remove("x", nan, 1);
  EXPECT_FALSE(index.ids("x", nan).has_value());
  EXPECT_EQ(index.value_count("x"), 2u);
}

TEST(ScalarIndex, BothZerosAreOneValue) {
  ScalarIndex index;
  for (int round = 0; round < 64; ++round) {  // each inner map has its own random hash key
    ScalarIndex fresh;
    fresh.insert("x", FieldValue::float64(-0.0), 1);
    fresh.insert("x", FieldValue::float64(0.0), 2);
    EXPECT_EQ(fresh.value_count("x"), 1u);
    EXPECT_EQ(fresh.ids("x", FieldValue::float64(0.0)), (std::vector<u128>{1, 2}));
  }
  index.insert("v", FieldValue::list_float({-0.0, 1.0}), 7);
  EXPECT_EQ(index.ids("v", FieldValue::list_float({0.0, 1.0})), std::vector<u128>{7});
}

TEST(ScalarIndex, DeleteSweepErasesEmptiedValuesButKeepsNames) {
  ScalarIndex index;
  index.insert("a", FieldValue::integer(1), 7);
  index.insert("a", FieldValue::integer(2), 7);
  index.insert("a", FieldValue::integer(2), 8);
  index.insert("b", FieldValue::boolean(true), 7);
  index.remove_node(7);
  EXPECT_FALSE(index.ids("a", FieldValue::integer(1)).has_value());
  EXPECT_EQ(index.ids("a", FieldValue::integer(2)), (std::vector<u128>{8}));
  EXPECT_EQ(index.value_count("b"), 0u);
}

// The delete of a node with known fields leaves the index as the full sweep does: shared values
// keep their other ids, emptied values go, duplicates go, and a NaN field falls back to the sweep.
TEST(ScalarIndex, DeletingKnownFieldsEqualsTheSweep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FieldMap> cases = {
      {{"a", FieldValue::integer(1)}, {"b", FieldValue::boolean(true)}},
      {{"a", FieldValue::integer(2)}},
      {{"a", FieldValue::integer(2)}, {"c", FieldValue::float64(nan)}},
      {},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ScalarIndex swept, targeted;
    for (ScalarIndex* index : {&swept, &targeted}) {
      for (int twice = 0; twice < 2; ++twice) {  // written twice without a removal: listed twice
        for (const auto& [name, value] : cases[i]) index->insert(name, value, 7);
      }
      index->insert("a", FieldValue::integer(2), 8);
      index->insert("b", FieldValue::boolean(false), 8);
    }
    swept.remove_node(7);
    targeted.remove_node_fields(cases[i], 7);
    for (const char* name : {"a", "b", "c"})
      EXPECT_EQ(targeted.value_count(name), swept.value_count(name)) << name;
    for (const FieldValue& v : {FieldValue::integer(1), FieldValue::integer(2)}) {
      EXPECT_EQ(targeted.ids("a", v), swept.ids("a", v));
    }
    EXPECT_EQ(targeted.ids("b", FieldValue::boolean(true)), swept.ids("b", FieldValue::boolean(true)));
    EXPECT_EQ(targeted.ids("b", FieldValue::boolean(false)), swept.ids("b", FieldValue::boolean(false)));
  }
}

// A rewrite of node 7 from the fields of one version to those of the next, beside node 8 listed
// under the same values: a value that changes moves 7 from its old list (left empty, as remove
// leaves it) to the end of the new one; a value that stays leaves 7 where it stood; a name only
// one version holds is taken out or put in; a NaN value, never equal to itself, is put in again
// (and its old entry never found), as insert does.
TEST(ScalarIndex, ReplaceMovesOnlyTheValuesThatChange) {
  const FieldValue nan = FieldValue::float64(std::nan(""));
  const FieldValue one = FieldValue::integer(1), two = FieldValue::integer(2);
  using Ids = std::vector<u128>;
  struct Case {
    const char* what;
    FieldMap previous, next;
    Ids under_one, under_two;  // the lists of "a" 1 and "a" 2 after the rewrite
    size_t values;             // value entries under "a"
  };
  const std::vector<Case> cases = {
      {"stays", {{"a", one}}, {{"a", one}}, {7, 8}, {8}, 2},
      {"changes", {{"a", one}}, {{"a", two}}, {8}, {8, 7}, 2},
      {"goes", {{"a", one}}, {}, {8}, {8}, 2},
      {"comes", {}, {{"a", two}}, {8}, {8, 7}, 2},
      {"nan", {{"a", nan}}, {{"a", nan}}, {8}, {8}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScalarIndex index;
    FieldMap previous = c.previous, next = c.next;
    previous.emplace("b", FieldValue::boolean(true));  // in both versions: never touched
    next.emplace("b", FieldValue::boolean(true));
    for (const auto& [name, value] : previous) index.insert(name, value, 7);
    for (const FieldValue& v : {one, two}) index.insert("a", v, 8);
    index.insert("b", FieldValue::boolean(true), 8);
    index.replace(previous, next, 7);
    EXPECT_EQ(index.ids("a", one), c.under_one);
    EXPECT_EQ(index.ids("a", two), c.under_two);
    EXPECT_EQ(index.value_count("a"), c.values);
    EXPECT_EQ(index.ids("b", FieldValue::boolean(true)), (Ids{7, 8}));
  }
}

TEST(SecondaryIndexes, ConcurrentWritersLoseNothing) {
  ScalarIndex scalars;
  EdgeIndex edges;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const u128 id = u128(t * 1000 + i);
        scalars.insert("shared", FieldValue::integer(i % 5), id);
        edges.insert(id, id + 1000000);
        if (i % 2) edges.remove_node(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (int v = 0; v < 5; ++v) total += scalars.ids("shared", FieldValue::integer(v))->size();
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(edges.size(), 1000u);
}

}  // namespace
}  // namespace quelm::secondary_index_test

/*
 * Checks the neighbour list container and the in-memory index that keeps one list per node and
 * layer. Besides the lists, the index holds a layer count per node and an inbound count per id,
 * and the calls differ in which of the three they change. The tests pin those differences down, so
 * a call that starts updating another part shows up here.
 */
#include <gtest/gtest.h>

#include "index/neighbor_index.h"

#include <vector>

namespace quelm {
namespace {

TEST(NeighborList, InlineUpToThirtyTwoThenHeap) {
  NeighborList l;
  for (u128 i = 0; i < 32; ++i) l.push_back(i);
  EXPECT_FALSE(l.on_heap());
  l.push_back(32);
  EXPECT_TRUE(l.on_heap());
  NeighborList copy = l;
  EXPECT_EQ(copy, l);
  NeighborList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 33u);
  l.reset();
  EXPECT_FALSE(l.on_heap());
  EXPECT_TRUE(l.empty());
  // Of 0 to 32, the 17 even values stay in order, so index 16 holds 32.
  moved.retain([](u128 x) { return x % 2 == 0; });
  EXPECT_EQ(moved.size(), 17u);
  EXPECT_EQ(moved[16], 32u);
}

// GoogleTest builds a new fixture for each test, so ids such as 1 and 2 can recur without carrying
// counts over.
class NeighborIndexTest : public ::testing::Test {
 protected:
  HnswNeighborIndex idx;
};

TEST_F(NeighborIndexTest, AllocateZeroRecordsCountWithoutLists) {
  // An id never allocated has no layer count at all, which differs from a count of zero.
  EXPECT_EQ(idx.num_layers(1), std::nullopt);
  idx.allocate(1, 0);
  EXPECT_EQ(idx.num_layers(1), 0u);
  EXPECT_FALSE(idx.get_list(1, 0));
}

TEST_F(NeighborIndexTest, AllocateEmptiesListsWithoutTouchingCounts) {
  idx.allocate(1, 3);
  idx.set_neighbors(1, 2, {7, 8});
  idx.set_neighbors(1, 4, {9});  // above the count: left alone
  idx.allocate(1, 3);
  EXPECT_EQ(*idx.get_list(1, 2), NeighborList{});
  EXPECT_EQ(idx.inbound_count(7), 1u);
  EXPECT_EQ(idx.inbound_count(8), 1u);
  EXPECT_EQ(*idx.get_list(1, 4), NeighborList{9});
}

TEST_F(NeighborIndexTest, SetNeighborsMovesInboundCountsByTheChange) {
  idx.set_neighbors(1, 0, {5, 5});
  EXPECT_EQ(idx.inbound_count(5), 2u);  // twice in a new list

  idx.set_neighbors(2, 0, {10, 11});
  idx.set_neighbors(2, 0, {10, 11});  // same content: no change
  EXPECT_EQ(idx.inbound_count(10), 1u);
  EXPECT_EQ(idx.inbound_count(11), 1u);

  // Only the difference counts: 10 leaves and drops to 0, 11 is in both lists and stays at 1, 12
  // arrives and rises to 1.
  idx.set_neighbors(2, 0, {11, 12});  // [a, b] -> [b, c]
  EXPECT_EQ(idx.inbound_count(10), 0u);
  EXPECT_EQ(idx.inbound_count(11), 1u);
  EXPECT_EQ(idx.inbound_count(12), 1u);
  EXPECT_EQ(idx.num_layers(2), std::nullopt);  // the layer count is not touched
}

TEST_F(NeighborIndexTest, InboundCountsVanishAtZero) {
  idx.increment_inbound(3);
  idx.decrement_inbound(3);
  EXPECT_EQ(idx.inbound_count(3), 0u);
  // Must not go below zero or wrap, or the next increment would not give exactly 1.
  idx.decrement_inbound(3);  // absent: nothing
  idx.increment_inbound(3);
  EXPECT_EQ(idx.inbound_count(3), 1u);
}

TEST_F(NeighborIndexTest, CollectAllFillsMissingLayersWithEmptyLists) {
  idx.allocate(1, 3);
  idx.set_neighbors(1, 0, {2});
  idx.set_neighbors(1, 2, {3});
  idx.set_neighbors(1, 3, {4});  // at the count: not returned
  auto all = idx.collect_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, 1u);
  ASSERT_EQ(all[0].second.size(), 3u);
  EXPECT_EQ(all[0].second[0], NeighborList{2});
  // Layer 1 was given no neighbours, yet it keeps its place so that layer 2 stays at index 2.
  EXPECT_TRUE(all[0].second[1].empty());
  EXPECT_EQ(all[0].second[2], NeighborList{3});
}

TEST_F(NeighborIndexTest, ReverseLinkAppendsOnceAndReportsOverflow) {
  idx.allocate(1, 1);
  NeighborList over{9};
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 2, 2, over));
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 2, 2, over));  // already there
  EXPECT_FALSE(idx.append_reverse_link(1, 1, 3, 2, over));  // no list at layer 1
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 3, 2, over));
  EXPECT_EQ(over, NeighborList{9});  // untouched until a list overflows
  // The limit is 2, so a third entry overflows. The list still keeps all three, and the caller
  // receives a copy that replaces the old contents of over.
  ASSERT_TRUE(idx.append_reverse_link(1, 0, 4, 2, over));
  EXPECT_EQ(over, (NeighborList{2, 3, 4}));
  EXPECT_EQ(*idx.get_list(1, 0), (NeighborList{2, 3, 4}));
  EXPECT_EQ(idx.inbound_count(2), 1u);
  EXPECT_EQ(idx.inbound_count(3), 1u);
  EXPECT_FALSE(idx.append_reverse_link(1, 1, 4, 2, over));
}

}  // namespace
}  // namespace quelm

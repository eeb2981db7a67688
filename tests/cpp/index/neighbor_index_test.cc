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
  moved.retain([](u128 x) { return x % 2 == 0; });
  EXPECT_EQ(moved.size(), 17u);
  EXPECT_EQ(moved[16], 32u);
}

class NeighborIndexTest : public ::testing::Test {
 protected:
  HnswNeighborIndex idx;
};

TEST_F(NeighborIndexTest, AllocateZeroRecordsCountWithoutLists) {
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
  EXPECT_TRUE(all[0].second[1].empty());
  EXPECT_EQ(all[0].second[2], NeighborList{3});
}

TEST_F(NeighborIndexTest, ReverseLinkAppendsOnceAndReportsOverflow) {
  idx.allocate(1, 1);
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 2, 2));
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 2, 2));  // already there
  EXPECT_FALSE(idx.append_reverse_link(1, 1, 3, 2));  // no list at layer 1
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 3, 2));
  auto over = idx.append_reverse_link(1, 0, 4, 2);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, (NeighborList{2, 3, 4}));
  EXPECT_EQ(idx.inbound_count(2), 1u);
  EXPECT_EQ(idx.inbound_count(3), 1u);
}

// Scores stored by a prune travel with the list: an append hands them back covering the old
// ids only, and every other rewrite of the list drops them.
TEST_F(NeighborIndexTest, PruneScoresStayInStepWithTheList) {
  idx.allocate(1, 1);
  idx.set_pruned(1, 0, {5, 6}, std::vector<float>{-1.0f, -2.0f}, 7);
  EXPECT_EQ(*idx.get_list(1, 0), (NeighborList{5, 6}));
  EXPECT_EQ(idx.inbound_count(5), 1u);
  EXPECT_EQ(idx.cached_scores(1, 0)->scores, (std::vector<float>{-1.0f, -2.0f}));
  EXPECT_EQ(idx.cached_scores(1, 0)->epoch, 7u);
  EXPECT_FALSE(idx.cached_scores(1, 1));

  OverfullList over;
  EXPECT_FALSE(idx.append_reverse_link(1, 0, 6, 2, over));  // already there
  ASSERT_TRUE(idx.append_reverse_link(1, 0, 8, 2, over));
  EXPECT_EQ(over.ids, (NeighborList{5, 6, 8}));
  EXPECT_EQ(over.cache.scores, (std::vector<float>{-1.0f, -2.0f}));
  EXPECT_EQ(over.cache.epoch, 7u);

  // A prune result replaces list and scores together and moves counts like set_neighbors.
  idx.set_pruned(1, 0, {8, 5}, std::vector<float>{-0.5f, -1.0f}, 9);
  EXPECT_EQ(idx.inbound_count(6), 0u);
  EXPECT_EQ(idx.inbound_count(8), 1u);
  EXPECT_EQ(idx.cached_scores(1, 0)->scores, (std::vector<float>{-0.5f, -1.0f}));

  // Told what the prune started from and what it dropped, the store moves counts by the drops
  // alone while the list is unchanged, and compares the lists in full once it has changed.
  NeighborList from{8, 5, 6}, dropped{6};
  idx.set_neighbors(2, 0, from);
  idx.set_pruned(2, 0, {5, 8}, std::vector<float>{-1.0f, -2.0f}, 9, &from, &dropped);
  EXPECT_EQ(*idx.get_list(2, 0), (NeighborList{5, 8}));
  EXPECT_EQ(idx.inbound_count(6), 0u);
  EXPECT_EQ(idx.inbound_count(5), 2u);
  EXPECT_EQ(idx.inbound_count(8), 2u);
  idx.set_neighbors(2, 0, from);
  ASSERT_TRUE(idx.append_reverse_link(2, 0, 3, 2, over));  // a link that arrived meanwhile
  idx.set_pruned(2, 0, {5, 8}, std::vector<float>{-1.0f, -2.0f}, 9, &from, &dropped);
  EXPECT_EQ(idx.inbound_count(3), 0u);
  EXPECT_EQ(idx.inbound_count(6), 0u);
  EXPECT_EQ(idx.inbound_count(5), 2u);

  idx.remove_dangling(1, 0, [](u128 x) { return x == 8; });
  EXPECT_TRUE(idx.cached_scores(1, 0)->scores.empty());
  idx.set_pruned(1, 0, {5}, std::vector<float>{-1.0f}, 9);
  idx.set_neighbors(1, 0, {5});
  EXPECT_TRUE(idx.cached_scores(1, 0)->scores.empty());
  idx.set_pruned(1, 0, {5}, std::vector<float>{-1.0f}, 9);
  idx.allocate(1, 1);
  EXPECT_TRUE(idx.cached_scores(1, 0)->scores.empty());
}

}  // namespace
}  // namespace quelm

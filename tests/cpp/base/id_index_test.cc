#include "base/id_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelm::id_index_test {
namespace {

TEST(IdIndexTest, NumbersIdsInInsertionOrder) {
  IdIndex index;
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(0), IdIndex::kAbsent);
  // Ids that differ only in one half, and the extremes, are distinct keys.
  const std::vector<u128> ids = {0, make_u128(1, 0), make_u128(0, 1), ~u128{0}, make_u128(~0ULL, 0), 7};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(index.insert(ids[i]), std::make_pair(uint32_t(i), true));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(index.insert(ids[i]), std::make_pair(uint32_t(i), false));
    EXPECT_EQ(index.find(ids[i]), i);
  }
  EXPECT_EQ(index.size(), ids.size());
  EXPECT_FALSE(index.contains(make_u128(1, 1)));
}

TEST(IdIndexTest, NumbersSurviveGrowth) {
  IdIndex index;
  constexpr uint64_t kCount = 100000;
  // Ids with equal low halves and ids with equal high halves, interleaved.
  for (uint64_t i = 0; i < kCount; ++i) index.insert(i % 2 ? make_u128(i, 5) : make_u128(5, i));
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(index.find(i % 2 ? make_u128(i, 5) : make_u128(5, i)), i);
  EXPECT_EQ(index.size(), kCount);
  EXPECT_FALSE(index.contains(make_u128(kCount + 1, 5)));
}

}  // namespace
}  // namespace quelm::id_index_test

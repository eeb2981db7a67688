/*
 * Checks that slices share and own their bytes correctly, order them as unsigned values, and can
 * be built by joining two parts or by filling a buffer in place.
 */
#include "store/common/slice.h"

#include <gtest/gtest.h>

namespace quelm::store::slice_test {
namespace {

TEST(SliceTest, SubSliceOutlivesItsSourceAndComparesLikeACopy) {
  Slice sub;
  {
    Slice whole("hello world");
    // Takes bytes 6 up to but not including 11. The source dies at the end of this block, so the
    // sub-slice must keep the bytes alive itself.
    sub = whole.slice(6, 11);
  }
  EXPECT_EQ(sub.str(), "world");
  EXPECT_EQ(sub, Slice("world"));
  EXPECT_EQ(sub <=> Slice("world"), std::strong_ordering::equal);
  EXPECT_LT(sub, Slice("worlds"));
}

TEST(SliceTest, OrderIsBytewiseWithPrefixFirst) {
  // 0x80 must sort after the letters; comparing as signed char would put it first.
  const std::vector<Slice> sorted = {Slice(""), Slice("a"), Slice("ab"), Slice(ByteView(std::array<uint8_t, 1>{0x80})),
                                     Slice(ByteView(std::array<uint8_t, 2>{0xFF, 0x00}))};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    EXPECT_GT(sorted[i + 1], sorted[i]) << i;
  }
}

TEST(SliceTest, DebugFusedAndBuilder) {
  EXPECT_EQ(Slice("ab").debug(), "Slice([97, 98])");
  EXPECT_EQ(Slice().debug(), "Slice([])");
  EXPECT_EQ(Slice::fused(as_bytes("ab"), as_bytes("cd")).str(), "abcd");

  // The buffer starts with unspecified contents, so write the bytes before freezing. Freezing at 3
  // drops the fourth.
  SliceBuilder b = Slice::builder_unzeroed(4);
  std::memcpy(b.data(), "wxyz", 4);
  Slice s = std::move(b).freeze(3);
  EXPECT_EQ(s.str(), "wxy");
}

}  // namespace
}  // namespace quelm::store::slice_test

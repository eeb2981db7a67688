/*
 * Checks that 128-bit ids survive conversion to decimal text and to little-endian bytes and back,
 * and that text other than plain in-range decimal is refused.
 */
#include "base/id128.h"

#include <gtest/gtest.h>

namespace quelm::id128_test {
namespace {

TEST(Id128Test, DecimalRoundTrip) {
  const u128 max = ~u128{0};
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(u128{1} << 64), "18446744073709551616");
  EXPECT_EQ(u128_to_string(max), "340282366920938463463374607431768211455");
  EXPECT_TRUE(u128_from_string("340282366920938463463374607431768211455").value() == max);
  // The last entry is the maximum plus one: it has 39 digits too, so only its value rules it out.
  for (const char* bad : {"", "-1", "+1", " 1", "1a", "340282366920938463463374607431768211456"}) {
    EXPECT_FALSE(u128_from_string(bad).has_value()) << bad;
  }
}

TEST(Id128Test, LittleEndianBytes) {
  const u128 v = make_u128(0x0102030405060708ULL, 0x090A0B0C0D0E0F10ULL);
  const auto b = u128_to_le_bytes(v);
  EXPECT_EQ(b[0], 0x10);
  EXPECT_EQ(b[15], 0x01);
  EXPECT_TRUE(u128_from_le_bytes(b.data()) == v);
}

}  // namespace
}  // namespace quelm::id128_test

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/chacha.h"
#include "index/level.h"

namespace quelm::chacha_level_test {
namespace {

constexpr double kDefaultMl = 0.28853900817779266;

std::array<uint32_t, 16> constants_and_key(const std::array<uint32_t, 8>& key) {
  std::array<uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  return s;
}

// The block function at 20 rounds reproduces the published ChaCha20 block vector (key
// 00..1f, block count 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00).
TEST(ChaChaBlock, MatchesPublishedTwentyRoundVector) {
  auto in = constants_and_key({0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514,
                               0x1b1a1918, 0x1f1e1d1c});
  in[12] = 1;
  in[13] = 0x09000000;
  in[14] = 0x4a000000;
  in[15] = 0;
  std::array<uint32_t, 16> out{};
  chacha_block(in, 20, out);
  const std::array<uint32_t, 16> expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                          0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                          0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

// All-zero key, counter and nonce: the first key-stream bytes of the published vector.
TEST(ChaChaBlock, MatchesPublishedAllZeroVector) {
  auto in = constants_and_key({});
  std::array<uint32_t, 16> out{};
  chacha_block(in, 20, out);
  // 76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 53 86 bd 28
  EXPECT_EQ(out[0], 0xade0b876u);
  EXPECT_EQ(out[1], 0x903df1a0u);
  EXPECT_EQ(out[2], 0xe56a5d40u);
  EXPECT_EQ(out[3], 0x28bd8653u);
}

// The generator is the 12-round block function over a 64-bit counter in words 12-13 with the
// stream in words 14-15, each draw two consecutive words with the first as the low half.
TEST(ChaCha12Rng, DrawsFollowTwelveRoundBlocksWithSixtyFourBitCounter) {
  ChaCha12Rng::Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::array<uint32_t, 8> kw{};
  for (int i = 0; i < 8; ++i)
    kw[i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | uint32_t(key[4 * i + 3]) << 24;

  auto expect_block = [&](ChaCha12Rng& rng, uint32_t c_lo, uint32_t c_hi) {
    auto in = constants_and_key(kw);
    in[12] = c_lo;
    in[13] = c_hi;
    std::array<uint32_t, 16> out{};
    chacha_block(in, 12, out);
    for (int i = 0; i < 16; i += 2) EXPECT_EQ(rng.next_u64(), uint64_t(out[i]) | uint64_t(out[i + 1]) << 32);
  };

  ChaCha12Rng rng(key);
  expect_block(rng, 0, 0);
  expect_block(rng, 1, 0);
  rng.set_block_counter(0xffffffffULL);
  expect_block(rng, 0xffffffff, 0);
  expect_block(rng, 0, 1);  // the counter carries into the high word

  // Twelve rounds are not twenty.
  auto in = constants_and_key(kw);
  std::array<uint32_t, 16> o12{}, o20{};
  chacha_block(in, 12, o12);
  chacha_block(in, 20, o20);
  EXPECT_NE(o12, o20);
}

TEST(Pcg32SeedExpansion, ExpandsSeed42) {
  // Eight PCG32 (XSH-RR) outputs of the state started at 42, little-endian.
  auto key = pcg32_expand_seed(42);
  const ChaCha12Rng::Key expected{0xa4, 0x8f, 0xa1, 0x7b, 0x58, 0x32, 0x3d, 0x0a, 0xea, 0xb8, 0xa1, 0xcc, 0x69, 0x01, 0x14, 0xb8, 0x2b, 0x8c, 0xc8, 0x75, 0x18, 0xb4, 0xf7, 0x54, 0x8d, 0x44, 0x6e, 0xa1, 0xe4, 0xdf, 0x20, 0xf2};
  EXPECT_EQ(key, expected);
  ChaCha12Rng rng(key);
  EXPECT_EQ(rng.next_u64(), 0x86cc7763222724a2ULL);
  EXPECT_EQ(rng.next_u64(), 0x8af00a133fad517dULL);
}

TEST(Level, DrawBoundaries) {
  struct Case {
    uint64_t x;
    double ml;
    uint64_t level;
  } cases[] = {
      {0, kDefaultMl, 0},
      {UINT64_MAX, kDefaultMl, 10},  // -ln(2^-53) / ln 32 = 10.6
      {UINT64_MAX, 0.0, 0},
      {UINT64_MAX, -1.0, 0},
      {UINT64_MAX, std::numeric_limits<double>::quiet_NaN(), 0},
      {UINT64_MAX, 1e300, UINT64_MAX},  // saturates
      {uint64_t{1} << 63, 1.0, 0},      // u = 0.5: -ln 0.5 = 0.69
      {UINT64_MAX, 1.0, 36},            // 53 ln 2 = 36.74
  };
  for (const auto& c : cases) EXPECT_EQ(level_from_draw(c.x, c.ml), c.level) << c.x << " ml " << c.ml;
}

TEST(Level, SeededLevelsAreReproducibleAndPrefixed) {
  EXPECT_TRUE(bulk_levels_seeded(7, 0, kDefaultMl).empty());
  auto ten = bulk_levels_seeded(7, 10, kDefaultMl);
  auto five = bulk_levels_seeded(7, 5, kDefaultMl);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(five, std::vector<uint64_t>(ten.begin(), ten.begin() + 5));
  EXPECT_EQ(bulk_levels_seeded(42, 16, kDefaultMl), std::vector<uint64_t>(16, 0));

  // Each layer holds about 1/32 of the layer below.
  auto many = bulk_levels_seeded(42, 200000, kDefaultMl);
  size_t at_least_one = 0, at_least_two = 0;
  for (auto l : many) {
    at_least_one += l >= 1;
    at_least_two += l >= 2;
    EXPECT_LE(l, 10u);
  }
  EXPECT_NEAR(double(at_least_one) / many.size(), 1.0 / 32, 0.003);
  EXPECT_NEAR(double(at_least_two) / many.size(), 1.0 / 1024, 0.0004);
  for (auto l : bulk_levels_seeded(42, 1000, 0.0)) EXPECT_EQ(l, 0u);
}

TEST(Level, ThreadGeneratorDrawsPlausibleLevels) {
  size_t high = 0;
  for (int i = 0; i < 20000; ++i) {
    uint64_t l = random_level(kDefaultMl);
    EXPECT_LE(l, 10u);
    high += l >= 1;
  }
  EXPECT_GT(high, 300u);
  EXPECT_LT(high, 1000u);
}

}  // namespace
}  // namespace quelm::chacha_level_test

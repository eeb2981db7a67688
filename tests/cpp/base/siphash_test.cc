#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/hash.h"

namespace quelm::siphash_test {
namespace {

// The 16 key bytes 00 01 ... 0F as SipHash reads them.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The bytes 00 01 ... (n - 1).
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// SipHash-2-4 of the messages 00, 00 01, ..., of lengths 0 to 63, under the key 00 .. 0F.
constexpr uint64_t kVectors24[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// Initialisation, word compression, tail padding with the length byte and finalisation are
// one code for every round count: the 2-4 vectors check all of them.
TEST(SipHashTest, TwoFourMatchesThePublishedVectors) {
  for (size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(siphash24(kK0, kK1, counting(n)), kVectors24[n]) << "length " << n;
  }
}

TEST(SipHashTest, OneThreeDigests) {
  EXPECT_EQ(siphash13(kK0, kK1, counting(15)), 0xd320d86d2a519956ULL);
  EXPECT_EQ(siphash13(0, 0, {}), 0xd1fba762150c532cULL);
}

// Every split of a message into two or three updates (empty pieces included) gives the
// one-shot digest; lengths around the 8-byte word and beyond 255 (the length byte wraps).
TEST(SipHashTest, EverySplitGivesTheOneShotDigest) {
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 300}) {
    const Bytes msg = counting(n);
    const ByteView all(msg);
    const uint64_t want13 = siphash13(kK0, kK1, all);
    const uint64_t want24 = siphash24(kK0, kK1, all);
    const size_t step = n > 40 ? 37 : 1;
    for (size_t i = 0; i <= n; i += step) {
      for (size_t j = i; j <= n; j += step) {
        SipHasher13 h13(kK0, kK1);
        SipHasher24 h24(kK0, kK1);
        h13.update(all.subspan(0, i));
        h13.update(all.subspan(i, j - i));
        h13.update(all.subspan(j));
        h24.update(all.subspan(0, i));
        h24.update(all.subspan(i, j - i));
        h24.update(all.subspan(j));
        ASSERT_EQ(h13.digest(), want13) << n << " split at " << i << ", " << j;
        ASSERT_EQ(h24.digest(), want24) << n << " split at " << i << ", " << j;
      }
    }
  }
  // Byte by byte, with a digest taken midway that must not disturb the state.
  const Bytes msg = counting(63);
  SipHasher24 h(kK0, kK1);
  for (size_t i = 0; i < msg.size(); ++i) {
    h.update(ByteView(msg).subspan(i, 1));
    ASSERT_EQ(h.digest(), kVectors24[i + 1]);
  }
}

}  // namespace
}  // namespace quelm::siphash_test

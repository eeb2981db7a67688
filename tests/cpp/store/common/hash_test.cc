/*
 * Checks the hashes, the writer that sums what passes through it, and the variable-length
 * integers. The streaming hashers must agree with the one-shot functions however the input is
 * split, and the writer's checksum relies on that same agreement.
 */
#include "store/common/hash.h"

#include <gtest/gtest.h>

#include "store/common/checksummed_writer.h"
#include "store/common/leb128.h"

namespace quelm::store::hash_test {
namespace {

TEST(HashTest, GoldenValuesAndStreamingAgreement) {
  // A fixed constant catches a change of hash function, which comparing streaming with one-shot
  // results would miss.
  EXPECT_EQ(hash64({}), 0x2D06800538D394C2ULL);
  EXPECT_EQ(Checksum(0).debug(), "Checksum(0)");

  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  Hasher128 h;
  h.update(ByteView(data).first(10));
  h.update(ByteView(data).subspan(10));
  EXPECT_EQ(h.digest(), hash128(data));
  EXPECT_NE(hash128(data), hash128(ByteView(data).first(999)));

  Hasher64 h64;
  EXPECT_EQ(h64.digest(), hash64({}));
  h64.update(ByteView(data).first(3));
  h64.update(ByteView(data).subspan(3));
  EXPECT_EQ(h64.digest(), hash64(data));
  // After a reset nothing of the earlier input may remain, so the digest is again that of empty
  // input.
  h64.reset();
  EXPECT_EQ(h64.digest(), hash64({}));
}

TEST(ChecksummedWriterTest, DigestCoversEveryByteAndPositionPassesThrough) {
  Bytes out;
  VecWriter vec(out);
  ChecksummedWriter w(vec);
  ASSERT_TRUE(w.write(as_bytes("abc")));
  ASSERT_TRUE(w.write(as_bytes("defg")));
  EXPECT_EQ(*w.position(), 7u);
  EXPECT_EQ(w.checksum(), Checksum(hash128(as_bytes("abcdefg"))));
  EXPECT_EQ(out, Bytes(as_bytes("abcdefg").begin(), as_bytes("abcdefg").end()));
}

TEST(Leb128Test, RoundTripAndWidthLimits) {
  Bytes b;
  for (uint64_t v : {0ULL, 127ULL, 128ULL, 65535ULL, 0xFFFFFFFFULL, ~0ULL}) leb128::put(b, v);
  Decoder d(b);
  EXPECT_EQ(*leb128::read_u64(d), 0u);
  EXPECT_EQ(*leb128::read_u64(d), 127u);
  // The bytes carry no width: 128 was written from a 64-bit value and reads back as 16 bits
  // because it fits.
  EXPECT_EQ(*leb128::read_u16(d), 128u);
  EXPECT_EQ(*leb128::read_u16(d), 65535u);
  EXPECT_EQ(*leb128::read_u32(d), 0xFFFFFFFFu);
  EXPECT_EQ(*leb128::read_u64(d), ~0ULL);
  EXPECT_TRUE(d.empty());

  // Each byte holds seven bits, lowest first, so the last one adds 4 << 14 = 65536.
  const Bytes too_wide = {0x80, 0x80, 0x04};  // 65536 does not fit 16 bits
  Decoder d2(too_wide);
  EXPECT_FALSE(leb128::read_u16(d2));
  // Both bytes announce a further one that never comes. The error kind is InvalidData, not
  // UnexpectedEof.
  const Bytes cut = {0x80, 0x80};
  Decoder d3(cut);
  auto r = leb128::read_u32(d3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->kind, "InvalidData");
}

}  // namespace
}  // namespace quelm::store::hash_test

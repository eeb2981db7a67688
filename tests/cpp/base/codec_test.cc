/*
 * Checks the byte codec from both sides: what an Encoder writes must come back from a Decoder over
 * its buffer, and hand-written bytes must be accepted or refused as listed. A Decoder reads
 * forward, so fields are read in the order they were written, and finish() then succeeds only if
 * no byte is left.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/utf8.h"

namespace quelm::codec_test {
namespace {

Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST(CodecTest, VarintRoundTripsAtTheBoundaries) {
  // 127 and 128, like 16383 and 16384, lie on either side of a 7-bit group boundary, where the
  // encoding grows by one byte.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                     uint64_t{std::numeric_limits<uint32_t>::max()}, std::numeric_limits<uint64_t>::max()}) {
    Encoder enc;
    enc.varint(v);
    Decoder dec(enc.buf());
    EXPECT_EQ(dec.varint64().value(), v);
    EXPECT_TRUE(dec.finish().has_value());
  }
  Encoder enc;
  // 18 groups of 7 carry 126 bits, so the last 2 bits need a 19th byte.
  enc.varint128(~u128{0});
  EXPECT_EQ(enc.buf().size(), 19u);
  Decoder dec(enc.buf());
  EXPECT_TRUE(dec.varint128().value() == ~u128{0});
}

TEST(CodecTest, VarintBytesAreLeb128) {
  Encoder enc;
  // 300 is 2 * 128 + 44: the low group goes first with its continuation bit set (0x2C | 0x80 =
  // 0xAC), then 2.
  enc.varint(300);
  EXPECT_EQ(enc.buf(), bytes({0xAC, 0x02}));
}

TEST(CodecTest, StrictVarintDecoding) {
  // The last byte may hold only the bits the width has left: 4 after four groups for 32 bits
  // (0x0F), 1 after nine for 64 (0x01), 2 after two for 16 (0x03). The six-byte case encodes zero,
  // so its length alone must get it refused.
  const struct {
    Bytes in;
    int width;
    bool ok;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, true},    // u32 max in 5 bytes
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 32, false},   // a 33rd bit
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false},  // 6 bytes
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 64, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64, false},
      {{0x80}, 64, false},  // truncated
      {{0xFF, 0xFF, 0x03}, 16, true},
      {{0xFF, 0xFF, 0x04}, 16, false},
  };
  for (const auto& c : cases) {
    Decoder dec(c.in);
    bool ok = false;
    if (c.width == 16) ok = dec.varint16().has_value();
    if (c.width == 32) ok = dec.varint32().has_value();
    if (c.width == 64) ok = dec.varint64().has_value();
    EXPECT_EQ(ok, c.ok) << c.width << " bytes " << c.in.size();
  }
  // Nineteen continuation bytes and a final 0 again spell zero, one byte longer than a 128-bit
  // value can need.
  Bytes too_long(20, 0x80);
  too_long.back() = 0;
  EXPECT_FALSE(Decoder(too_long).varint128().has_value());
}

TEST(CodecTest, MixedRecordRoundTrip) {
  Encoder enc;
  enc.zigzag(-3);
  enc.f32(1.5f);
  enc.f64(-2.25);
  enc.string("h\xC3\xA9llo");
  enc.option_tag(true);
  enc.boolean(false);
  enc.enum_index(4);
  EXPECT_EQ(enc.buf()[0], 5);  // zigzag(-3)

  Decoder dec(enc.buf());
  EXPECT_EQ(dec.zigzag64().value(), -3);
  EXPECT_EQ(dec.f32().value(), 1.5f);
  EXPECT_EQ(dec.f64().value(), -2.25);
  EXPECT_EQ(dec.string().value(), "h\xC3\xA9llo");
  EXPECT_TRUE(dec.option_tag().value());
  EXPECT_FALSE(dec.boolean().value());
  EXPECT_EQ(dec.enum_index(5).value(), 4u);
  EXPECT_TRUE(dec.finish().has_value());
}

TEST(CodecTest, DecodingFailuresAreSerializationErrors) {
  // The length 5 is followed by a single byte, 0xC3 opens a two-byte sequence that 0x28 cannot
  // continue, and trailing holds a valid boolean plus one byte.
  const Bytes bad_bool{2}, bad_len{5, 'a'}, bad_utf8{2, 0xC3, 0x28}, trailing{1, 0};
  EXPECT_EQ(Decoder(bad_bool).boolean().error().code(), ErrorCode::Serialization);
  EXPECT_EQ(Decoder(bad_bool).option_tag().error().code(), ErrorCode::Serialization);
  EXPECT_EQ(Decoder(bad_len).bytes().error().code(), ErrorCode::Serialization);
  EXPECT_EQ(Decoder(bad_utf8).string().error().code(), ErrorCode::Serialization);
  // The argument is an exclusive bound: index 2 of 2 is refused, while 4 of 5 passes in the round
  // trip.
  EXPECT_EQ(Decoder(bad_bool).enum_index(2).error().code(), ErrorCode::Serialization);
  Decoder dec(trailing);
  EXPECT_TRUE(dec.boolean().has_value());
  EXPECT_EQ(dec.finish().error().code(), ErrorCode::Serialization);
}

TEST(CodecTest, SerdeMsgErrorNamesWhatWasDecoded) {
  const Error e = serde_msg_error("text term stats", CodecErrorKind::UnexpectedEnd);
  EXPECT_EQ(e.message(), "Serialization error: text term stats decode error: unexpected end of input");
  const auto* inner = e.get_if<err::Serialization>();
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->inner->source(), nullptr);
  EXPECT_EQ(inner->inner->source()->message(), "unexpected end of input");
}

TEST(CodecTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
}

TEST(CodecTest, FixedWidthLittleEndian) {
  Bytes out;
  put_fixed32(out, 0x01020304);
  put_fixed16(out, 0xA0B0);
  EXPECT_EQ(out, bytes({4, 3, 2, 1, 0xB0, 0xA0}));
  EXPECT_EQ(decode_fixed32(out.data()), 0x01020304u);
  EXPECT_EQ(decode_fixed16(out.data() + 4), 0xA0B0);
}

}  // namespace
}  // namespace quelm::codec_test

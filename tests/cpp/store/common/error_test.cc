#include "store/common/error.h"

#include <gtest/gtest.h>

#include "store/common/compression.h"

namespace quelm::store::error_test {
namespace {

TEST(StoreErrorTest, DebugFormsAndPositions) {
  struct Case {
    Error error;
    size_t position;
    std::string debug;
  };
  const Case cases[] = {
      {Error(unexpected_eof("cut")), 0, R"(Io(Os { code: 0, kind: UnexpectedEof, message: "cut" }))"},
      {Error::decompress(CompressionType::Lz4), 1, "Decompress(Lz4)"},
      {Error(err::InvalidVersion{2}), 2, "InvalidVersion(2)"},
      {Error::unrecoverable(), 3, "Unrecoverable"},
      {Error::checksum_mismatch(Checksum(10), Checksum(11)), 4,
       "ChecksumMismatch { got: Checksum(10), expected: Checksum(11) }"},
      {Error::invalid_tag("BlockType", 9), 5, R"(InvalidTag(("BlockType", 9)))"},
      {Error(err::InvalidTrailer{}), 6, "InvalidTrailer"},
      {Error::invalid_header("Block"), 7, R"(InvalidHeader("Block"))"},
      {Error(err::Utf8{3, uint8_t{1}}), 8, "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.position(), c.position) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // A checksum prints all 128 bits in decimal.
  EXPECT_EQ(Checksum(~u128{0}).debug(), "Checksum(340282366920938463463374607431768211455)");
}

}  // namespace
}  // namespace quelm::store::error_test

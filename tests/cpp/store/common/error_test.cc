/*
 * Pins the exact text of store errors and the rule that separates damaged bytes from other
 * failures. Both tests walk a table of cases. The first compares each error's position and debug
 * form. The second classifies each error with is_damage, then sends it through damage_in twice,
 * once bare and once inside a failed result, and both must come out the same.
 */
#include "store/common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "store/common/compression.h"

namespace quelm::store::error_test {
namespace {

TEST(StoreErrorTest, DebugFormsAndPositions) {
  struct Case {
    Error error;
    // Identifies the kind of error, not its payload. The cases run from 0 to 8 in order, so moving
    // one kind among the others fails here.
    size_t position;
    std::string debug;
  };
  // The tag case prints double parentheses because its payload is a pair: the name of what was
  // being read and the byte that was found.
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

// Damage is what a read of damaged bytes gives; a failed file call or a version of another
// format is not. Named, damage says which file, once, keeping the cause's own text.
TEST(StoreErrorTest, DamageIsNamedByItsFile) {
  struct Case {
    Error error;
    bool damage;
    std::string named;  // damage_in("/s/t", error).debug()
  };
  // The x delimiter is needed because these texts contain a parenthesis followed by a quote, which
  // would end a plain raw string early. An error that carries a message contributes just that
  // message, such as "cut". The others contribute their debug form, whose inner quotes are then
  // escaped by the outer one.
  const Case cases[] = {
      {Error(unexpected_eof("cut")), true, R"x(Unrecoverable("/s/t is damaged: cut"))x"},
      {Error(invalid_data("bad count")), true, R"x(Unrecoverable("/s/t is damaged: bad count"))x"},
      {Error::checksum_mismatch(Checksum(10), Checksum(11)), true,
       R"x(Unrecoverable("/s/t is damaged: ChecksumMismatch { got: Checksum(10), expected: Checksum(11) }"))x"},
      {Error::invalid_tag("BlockType", 9), true, R"x(Unrecoverable("/s/t is damaged: InvalidTag((\"BlockType\", 9))"))x"},
      {Error::invalid_header("Block"), true, R"x(Unrecoverable("/s/t is damaged: InvalidHeader(\"Block\")"))x"},
      {Error(err::InvalidTrailer{}), true, R"x(Unrecoverable("/s/t is damaged: InvalidTrailer"))x"},
      {Error::decompress(CompressionType::Lz4), true, R"x(Unrecoverable("/s/t is damaged: Decompress(Lz4)"))x"},
      {Error(err::Utf8{3, std::nullopt}), true,
       R"x(Unrecoverable("/s/t is damaged: Utf8(Utf8Error { valid_up_to: 3, error_len: None })"))x"},
      {Error::unrecoverable(), true, R"x(Unrecoverable("/s/t is damaged: Unrecoverable"))x"},
      {Error::unrecoverable("a run without tables"), true,
       R"x(Unrecoverable("/s/t is damaged: a run without tables"))x"},
      // Named already: unchanged.
      {Error::unrecoverable("/s/t: Invalid archive header"), true, R"x(Unrecoverable("/s/t: Invalid archive header"))x"},
      {Error(IoError::from_errno(ENOSPC, "/s/t")), false, ""},
      {Error(IoError::from_errno(EIO, "/s/t")), false, ""},
      {Error(IoError::from_errno(ENOENT, "/s/t")), false, ""},
      {Error(invalid_input("a key of 70000 bytes")), false, ""},
      {Error(err::InvalidVersion{2}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(is_damage(c.error), c.damage);
    const Error named = damage_in("/s/t", c.error);
    // An error that is not damage must come back unchanged, so its empty named field is never
    // compared.
    EXPECT_EQ(named.debug(), c.damage ? c.named : c.error.debug());
    // The overload for results must rewrite the error inside exactly as the overload for bare
    // errors does.
    const StoreResult<int> failed = damage_in("/s/t", StoreResult<int>(tl::unexpected<Error>(c.error)));
    EXPECT_EQ(failed.error().debug(), named.debug());
  }
  // A successful result keeps its value; naming the file touches failures alone.
  EXPECT_EQ(*damage_in("/s/t", StoreResult<int>(7)), 7);
}

}  // namespace
}  // namespace quelm::store::error_test

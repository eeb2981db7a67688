/*
 * Writes blocks into memory with Block::write_into(), or forges them by hand, puts the bytes in a
 * file and reads them back through Block::from_file(). A block is a 33-byte header followed by the
 * stored payload; the header carries a checksum of the payload and ends with a 32-bit checksum of
 * its own first 29 bytes. The tests damage or misstate one part at a time and check which error is
 * reported, which also fixes the order in which a reader checks things.
 */
#include "store/table/block.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include "base/log.h"
#include "store/common/hash.h"
#include "testing/temp_dir.h"

namespace quelm::store::block_test {
namespace {

using quelm::testing::TempDir;
using quelm::testing::write_file;

// The 9-byte repeating pattern compresses well, so larger payloads shrink under LZ4.
Bytes sample_payload(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t("abcabcabd"[i % 9]);
  return p;
}

// Writes `bytes` to a file and reads the block back at offset 0.
StoreResult<Block> read_back(const TempDir& dir, const Bytes& bytes, CompressionType c, uint32_t size = 0) {
  // A size of 0 means the handle covers exactly the given bytes; another value lets a test claim a
  // block longer than the file.
  write_file(dir.file("blk"), bytes);
  File f = *File::open_read(dir.file("blk"), *FileOps::system());
  return Block::from_file(f, BlockHandle{0, size ? size : uint32_t(bytes.size())}, c);
}

TEST(BlockTest, EmptyPayloadIsTheHeaderAlone) {
  Bytes out;
  Header h = *Block::write_into(out, {}, BlockType::Meta, CompressionType::None);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(h.data_length, 0u);
  EXPECT_EQ(h.uncompressed_length, 0u);
  // An empty payload still gets a real checksum, that of zero bytes.
  EXPECT_EQ(h.checksum, Checksum(hash128({})));
  EXPECT_EQ(std::memcmp(out.data(), "LSM\x03\x03", 5), 0);
  // The header checksum depends only on the 29 bytes before it.
  EXPECT_EQ(decode_fixed32(out.data() + 29), uint32_t(hash128(ByteView(out).first(29))));

  TempDir dir;
  auto b = read_back(dir, out, CompressionType::None);
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(b->header, h);
  EXPECT_TRUE(b->data.empty());
}

TEST(BlockTest, RoundTripsWithAndWithoutLz4) {
  TempDir dir;
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    const Bytes payload = sample_payload(5000);
    Bytes out;
    Header h = *Block::write_into(out, payload, BlockType::Data, c);
    EXPECT_EQ(h.uncompressed_length, 5000u);
    EXPECT_EQ(out.size(), 33u + h.data_length);
    if (c == CompressionType::Lz4) {
      EXPECT_LT(h.data_length, 5000u);
    }
    // The checksum covers the payload as stored, after compression, not the original bytes.
    EXPECT_EQ(h.checksum, Checksum(hash128(ByteView(out).subspan(33))));

    auto b = read_back(dir, out, c);
    ASSERT_TRUE(b) << b.error().debug();
    EXPECT_EQ(b->header, h);
    EXPECT_EQ(Bytes(b->data.view().begin(), b->data.view().end()), payload);
  }
}

TEST(BlockTest, EveryDamagedByteIsCaught) {
  TempDir dir;
  Bytes good;
  ASSERT_TRUE(Block::write_into(good, sample_payload(40), BlockType::Index, CompressionType::None));
  // Flips the lowest and the highest bit of each of the 73 bytes in turn. Which check has to catch
  // the damage depends on the position: magic in bytes 0 to 3, type in byte 4, the rest of the
  // header up to byte 32, then the payload.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes bad = good;
      bad[i] ^= bit;
      auto b = read_back(dir, bad, CompressionType::None);
      ASSERT_FALSE(b) << i;
      const std::string d = b.error().debug();
      if (i < 4) {
        EXPECT_EQ(d, R"(InvalidHeader("Block"))") << i;
      } else if (i == 4) {
        // Type 1 becomes 0 (a valid type, caught by the header checksum) or 129.
        EXPECT_TRUE(d == R"(InvalidTag(("BlockType", 129)))" || d.starts_with("ChecksumMismatch")) << d;
      } else if (i < 33) {
        // Damage to a length or to the stored payload checksum must be reported by the header
        // checksum, before those fields are used. The error type is the same as for payload
        // damage, so the 32-bit range of the values tells the two apart.
        const auto* m = b.error().get_if<err::ChecksumMismatch>();
        ASSERT_NE(m, nullptr) << i << " " << d;
        EXPECT_LE(m->got.value, 0xFFFFFFFFu) << i;  // the 32-bit header checksum
        EXPECT_LE(m->expected.value, 0xFFFFFFFFu) << i;
      } else {
        const auto* m = b.error().get_if<err::ChecksumMismatch>();
        ASSERT_NE(m, nullptr) << i << " " << d;
        // The expected value comes from the intact header, so it still equals the checksum of the
        // undamaged payload.
        EXPECT_EQ(m->expected, Checksum(hash128(ByteView(good).subspan(33)))) << i;
      }
    }
  }
}

TEST(BlockTest, TypeFourIsAnInvalidTagAndPayloadMismatchIsLogged) {
  TempDir dir;
  Bytes out;
  ASSERT_TRUE(Block::write_into(out, sample_payload(10), BlockType::Data, CompressionType::None));
  Bytes typed = out;
  // The header checksum no longer matches either, yet the tag error is the one reported, so the
  // type is decoded before that checksum is compared.
  typed[4] = 4;
  EXPECT_EQ(read_back(dir, typed, CompressionType::None).error().debug(), R"(InvalidTag(("BlockType", 4)))");

  Bytes payload_flip = out;
  // Byte 40 is payload byte 7, behind the 33-byte header.
  payload_flip[40] ^= 0x10;
  // The capture has to exist before the read, or the logged message would be missed.
  ScopedLogCapture capture;
  auto b = read_back(dir, payload_flip, CompressionType::None);
  ASSERT_FALSE(b);
  const auto* m = b.error().get_if<err::ChecksumMismatch>();
  ASSERT_NE(m, nullptr);
  const std::string expected_log = "Checksum mismatch for block BlockHandle { offset: BlockOffset(0), size: 43 }, got=" +
                                   m->got.debug() + ", expected=" + m->expected.debug();
  EXPECT_EQ(capture.find(expected_log).size(), 1u);
}

TEST(BlockTest, ShortInputsAreIoErrors) {
  TempDir dir;
  Bytes out;
  ASSERT_TRUE(Block::write_into(out, sample_payload(10), BlockType::Data, CompressionType::None));
  // The handle asks for 100 bytes while the file holds 33 + 10 = 43.
  auto past_end = read_back(dir, out, CompressionType::None, 100);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().debug(),
            R"(Io(Os { code: 0, kind: UnexpectedEof, message: "read_exact(43) at 0 did not read enough bytes 100; file has length 43" }))");

  // 20 bytes cannot hold a 33-byte header, so decoding fails with an error before any field is
  // trusted.
  EXPECT_EQ(Header::decode_from(ByteView(out).first(20)).error().get_if<IoError>()->kind, "UnexpectedEof");
}

// A header with valid checksums over a hand-made stored payload.
Bytes forged_block(const Bytes& stored, uint32_t uncompressed_length) {
  Header h;
  h.block_type = BlockType::Data;
  // Hashing the stored bytes as they are lets the block pass both checksum checks, so only the
  // decompression can object to it.
  h.checksum = Checksum(hash128(stored));
  h.data_length = uint32_t(stored.size());
  h.uncompressed_length = uncompressed_length;
  const auto head = h.encode();
  Bytes out(head.size() + stored.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::copy(stored.begin(), stored.end(), out.begin() + head.size());
  return out;
}

TEST(BlockTest, Lz4PayloadOfTheWrongLengthIsADecompressError) {
  TempDir dir;
  const Bytes payload = sample_payload(1000);
  Bytes compressed(LZ4_compressBound(1000));
  // LZ4_compress_default returns the number of bytes written, and the buffer is cut from its
  // worst-case size down to that.
  compressed.resize(LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                         reinterpret_cast<char*>(compressed.data()), 1000, int(compressed.size())));

  // Confirms that a forged block with the true length is accepted, so the failures below come from
  // the claimed length alone.
  EXPECT_TRUE(read_back(dir, forged_block(compressed, 1000), CompressionType::Lz4));
  // Covers an output buffer one byte too small, one byte too large and far too large, and finally
  // a length that does not fit into the int LZ4 uses for sizes.
  for (uint32_t claimed : {999u, 1001u, 5000u, 0xFFFFFFF0u}) {
    auto b = read_back(dir, forged_block(compressed, claimed), CompressionType::Lz4);
    ASSERT_FALSE(b) << claimed;
    EXPECT_EQ(b.error().debug(), "Decompress(Lz4)") << claimed;
  }
  // An uncompressed payload read as LZ4 does not decode.
  Bytes plain;
  ASSERT_TRUE(Block::write_into(plain, payload, BlockType::Data, CompressionType::None));
  EXPECT_EQ(read_back(dir, plain, CompressionType::Lz4).error().debug(), "Decompress(Lz4)");
}

// The payload checksum covers the bytes after the header, whatever their number, so a header
// whose stored length disagrees with them must be caught by the length alone: a block handed
// out with fewer bytes than its header declares would let readers index past its end.
TEST(BlockTest, StoredLengthThatDisagreesWithTheBytesIsDamage) {
  TempDir dir;
  const Bytes payload = sample_payload(70);
  struct Case {
    uint32_t declared;
    CompressionType compression;
  };
  // The true length is 70, so the cases lie on both sides of it, including the nearest neighbours
  // and zero. The LZ4 case must give the same error and not a decompression error, so the length
  // is checked first.
  for (const Case& c : {Case{17993, CompressionType::None}, Case{71, CompressionType::None},
                        Case{69, CompressionType::None}, Case{0, CompressionType::None},
                        Case{17993, CompressionType::Lz4}}) {
    SCOPED_TRACE(c.declared);
    Header h;
    h.block_type = BlockType::Data;
    // The checksum is taken over all 70 bytes and encode() seals the false length into the header,
    // so neither checksum gives the mismatch away.
    h.checksum = Checksum(hash128(payload));
    h.data_length = c.declared;
    h.uncompressed_length = c.declared;
    const auto head = h.encode();
    Bytes block(head.begin(), head.end());
    block.insert(block.end(), payload.begin(), payload.end());
    auto b = read_back(dir, block, c.compression);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().debug(),
              "Io(Os { code: 0, kind: InvalidData, message: \"block BlockHandle { offset: BlockOffset(0), size: 103 } holds 70 "
              "payload bytes, its header says " +
                  std::to_string(c.declared) + "\" })");
  }
}

TEST(BlockTest, BlocksWrittenBackToBackAreAddressedByOffsetAndSize) {
  TempDir dir;
  Bytes file;
  std::vector<BlockHandle> handles;
  for (size_t n : {0, 7, 300}) {
    // write_into() appends to the buffer, so the block's offset is the buffer size just before the
    // call.
    const uint64_t offset = file.size();
    Header h = *Block::write_into(file, sample_payload(n), BlockType::Data, CompressionType::Lz4);
    // The handle's size counts the header plus the stored length, not the original one, since LZ4
    // can make a tiny payload longer.
    handles.push_back({offset, uint32_t(33 + h.data_length)});
  }
  write_file(dir.file("f"), file);
  File f = *File::open_read(dir.file("f"), *FileOps::system());
  for (size_t i = 0; i < handles.size(); ++i) {
    auto b = Block::from_file(f, handles[i], CompressionType::Lz4);
    ASSERT_TRUE(b) << i << b.error().debug();
    // These are the lengths before compression: the data handed out is already decompressed.
    const size_t expected[] = {0, 7, 300};
    EXPECT_EQ(b->data.size(), expected[i]);
  }
}

}  // namespace
}  // namespace quelm::store::block_test

/*
 * Pins the bytes of the write-ahead log and the errors that reject bad ones, working from the
 * outside in: the 20-byte file header, the frame around each record, then the record payload.
 * Expected bytes are mostly written out by hand, because a round trip alone would still pass if
 * encoder and decoder changed together. The framing tests carry a chain hash from one record to
 * the next, so the order of appends matters there. The tests share constants and helpers but no
 * mutable state.
 */
#include "storage/wal/wal_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "base/log.h"
#include "storage/wal/wal_record.h"
#include "wal_test_util.h"

namespace quelm::wal_format_test {
namespace {

using ::testing::HasSubstr;

// Builds a header with chosen fields. The checksum over bytes 0 to 15 is restamped at offset 16
// after the edits, so a test of magic, version or codec is not decided by a stale checksum.
// Passing false for fix_crc leaves whatever serialize stored.
Bytes header_bytes(uint16_t version, uint16_t codec = 1, const std::array<uint8_t, 4>& magic = kWalMagic,
                   bool fix_crc = true) {
  WalHeader h = WalHeader::create(version);
  h.magic = magic;
  h.codec_version = codec;
  auto raw = h.serialize();
  if (fix_crc) encode_fixed32(raw.data() + 16, crc32c::value(raw.data(), 16));
  return Bytes(raw.begin(), raw.end());
}

TEST(WalHeaderTest, FreshHeaderBytes) {
  // Bytes 0 to 3 are the magic, then version 3 and codec 1 follow as little-endian 16-bit values:
  // 03 00 and 01 00.
  const auto raw = WalHeader::create(3).serialize();
  const Bytes expected_prefix = {0x51, 0x57, 0x41, 0x4C, 0x03, 0x00, 0x01, 0x00};
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 8), expected_prefix);
  EXPECT_EQ(decode_fixed32(raw.data() + 16), crc32c::value(raw.data(), 16));
  auto back = WalHeader::deserialize(raw);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->codec_version, 1);
  // The creation time comes from the clock, so only a floor is checked; zero, or a time counted in
  // seconds, would fall below it.
  EXPECT_GT(back->created_ms, 1'600'000'000'000u);
}

// Each row names the one check that must decide, including the order between checks.
TEST(WalHeaderTest, ChecksInOrderWithTheirMessages) {
  Bytes crc_broken = header_bytes(3);
  // Byte 10 lies behind magic, version and codec (bytes 0 to 7) and is flipped after the checksum
  // was stamped, so only the checksum can reject this header.
  crc_broken[10] ^= 0xFF;
  Bytes v0_bad_crc = header_bytes(0, 1, kWalMagic, false);  // stored CRC is of a version-3 header
  // Wrong in both magic and version: the error shows which check runs first.
  Bytes bad_magic_v9 = header_bytes(9, 1, {'Q', 'W', 'A', 'X'});
  Bytes v4 = header_bytes(4);
  Bytes short19 = header_bytes(3);
  short19.pop_back();
  Bytes long21 = header_bytes(3);
  long21.push_back(0);

  struct Case {
    const char* name;
    Bytes bytes;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"19 bytes", short19, ErrorCode::Wal, "WAL error: Invalid WAL header size: expected 20, got 19"},
      {"21 bytes", long21, ErrorCode::Wal, "WAL error: Invalid WAL header size: expected 20, got 21"},
      {"magic before version", bad_magic_v9, ErrorCode::IncompatibleFormat,
       "Incompatible binary format: expected magic [81, 87, 65, 76], version 3, found magic [81, 87, 65, 88], "
       "version 9. Hint: WAL format: expected magic [81, 87, 65, 76], found [81, 87, 65, 88]"},
      {"version 4", v4, ErrorCode::IncompatibleFormat,
       "Incompatible binary format: expected magic [81, 87, 65, 76], version 3, found magic [81, 87, 65, 76], "
       "version 4. Hint: WAL format: file version 4 is newer than this software (max 3)"},
      {"version 0 before CRC", v0_bad_crc, ErrorCode::WALVersionMismatch,
       "WAL version mismatch: expected 3, found 0. Hint: the header's version is zero, which no version of QuelmDB writes: the file is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WalHeader::deserialize(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Kept out of the table because its message holds both checksums, which depend on the creation
  // time and must be computed here.
  auto r = WalHeader::deserialize(crc_broken);
  ASSERT_FALSE(r);
  const uint32_t stored = decode_fixed32(crc_broken.data() + 16);
  const uint32_t computed = crc32c::value(crc_broken.data(), 16);
  EXPECT_EQ(r.error().message(),
            fmt::format("WAL error: WAL header CRC mismatch: stored={:#x}, computed={:#x}", stored, computed));
}

TEST(WalHeaderTest, NewerCodecVersionAcceptedWithWarningAndKept) {
  ScopedLogCapture capture;
  auto r = WalHeader::deserialize(header_bytes(3, 7));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->codec_version, 7);
  EXPECT_EQ(capture.events().size(), 1u);
  capture.clear();
  // Clearing the capture first makes the final check cover just these two headers: older versions
  // and a codec of 0 or 1 load without a warning.
  ASSERT_TRUE(WalHeader::deserialize(header_bytes(2, 0)));
  ASSERT_TRUE(WalHeader::deserialize(header_bytes(1, 1)));
  EXPECT_TRUE(capture.events().empty());
}

TEST(WalFramingTest, RecordLayoutAndChain) {
  const Bytes p1 = {0x02, 0x05}, p2 = {0x04, 0x09};
  Bytes out;
  ChainHash prev = kZeroChainHash;
  // The call replaces prev with the new record's hash, so passing the same variable again links
  // the second record to the first.
  append_framed_record(out, p1, 3, prev);
  const ChainHash first = prev;
  append_framed_record(out, p2, 3, prev);
  // With a 2-byte payload a version 3 record takes 74 bytes: length at 0 to 3, payload at 4 and 5,
  // CRC at 6 to 9, previous hash at 10 to 41, own hash at 42 to 73.
  ASSERT_EQ(out.size(), 2 * wal_record_size(2, 3));
  ASSERT_EQ(wal_record_size(2, 3), 2u + 72u);
  EXPECT_EQ(decode_fixed32(out.data()), 2u);
  EXPECT_EQ(decode_fixed32(out.data() + 6), crc32c::value(p1));
  EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 42), Bytes(32, 0));  // first prev_hash: zeros
  std::array<uint8_t, 32> stored_first{};
  std::copy(out.begin() + 42, out.begin() + 74, stored_first.begin());
  EXPECT_EQ(stored_first, first);
  EXPECT_EQ(first, chain_hash(kZeroChainHash, 2, p1, crc32c::value(p1)));
  // The second record's prev_hash repeats the first one's hash.
  EXPECT_TRUE(std::equal(out.begin() + 74 + 10, out.begin() + 74 + 42, first.begin()));

  Bytes v2;
  ChainHash untouched = kZeroChainHash;
  append_framed_record(v2, p1, 2, untouched);
  EXPECT_EQ(v2.size(), 10u);  // len + 8, no trailer
  EXPECT_EQ(untouched, kZeroChainHash);
}

TEST(WalFramingTest, ChainHashIsSha256OfPrevLenPayloadCrc) {
  // Digest of 32 zero bytes, 01 00 00 00, AB, 00 00 00 00, computed with another SHA-256 tool.
  const Bytes payload = {0xAB};
  // The CRC is hashed as the caller passes it, not recomputed from the payload; here it is simply
  // 0.
  const ChainHash h = chain_hash(kZeroChainHash, 1, payload, 0);
  const std::string expected = "8bfd679867c93cba5f4bd2106996a5d67d32177253467b1ceab783aff785cdb9";
  std::string got;
  for (uint8_t b : h) got += fmt::format("{:02x}", b);
  EXPECT_EQ(got, expected);
}

TEST(WalFramingTest, PayloadSizeLimitIsShared) {
  EXPECT_TRUE(check_wal_payload_size(1));
  EXPECT_TRUE(check_wal_payload_size(kWalMaxRecordLen));
  // Both ends of the range 1 to kWalMaxRecordLen are allowed, so the nearest bad sizes are 0 and
  // one past the limit.
  for (size_t bad : {size_t(0), size_t(kWalMaxRecordLen) + 1}) {
    auto r = check_wal_payload_size(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ResourceLimit);
  }
}

TEST(WalRecordTest, EveryKindRoundTripsWithItsTagFirst) {
  // Needs more than 64 bits: an encoding that dropped the high half would bring back 5.
  const NodeId big = (NodeId(1) << 100) + 5;
  const std::vector<WalRecord> records = {
      testing::insert_record(1),
      WalRecord{WalRecord::Update{big, testing::test_node(9)}},
      WalRecord{WalRecord::Delete{big}},
      WalRecord{WalRecord::Marker{300, {}, {}}},
      WalRecord{WalRecord::Marker{1, 70000u, UINT64_MAX}},
      WalRecord{WalRecord::TxnBegin{42}},
      WalRecord{WalRecord::TxnNote{7, 8}},
      WalRecord{WalRecord::TxnCommit{42}},
      WalRecord{WalRecord::TxnAbort{43}},
  };
  for (const WalRecord& r : records) {
    auto bytes = encode_wal_record(r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], r.tag());
    auto back = decode_wal_record(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  // Exact bytes where the layout is fixed: Update writes its id before the node, Marker its
  // options as 0/1 bytes.
  const UnifiedNode node = testing::test_node(3);
  Bytes update = {0x01, 0x05};
  const Bytes node_bytes = node.serialize();
  update.insert(update.end(), node_bytes.begin(), node_bytes.end());
  EXPECT_EQ(*encode_wal_record(WalRecord{WalRecord::Update{5, node}}), update);
  Bytes insert = {0x00};
  insert.insert(insert.end(), node_bytes.begin(), node_bytes.end());
  EXPECT_EQ(*encode_wal_record(WalRecord{WalRecord::Insert{node}}), insert);
  // 300 is 2 * 128 + 44, so the varint is 0xAC (44 with the continuation bit set), then 0x02.
  EXPECT_EQ(*encode_wal_record(WalRecord{WalRecord::Delete{300}}), (Bytes{0x02, 0xAC, 0x02}));
  // Tag, position 1, a present option (01) with value 2, then an absent option (00) with no value
  // after it.
  EXPECT_EQ(*encode_wal_record(WalRecord{WalRecord::Marker{1, 2u, {}}}), (Bytes{0x03, 0x01, 0x01, 0x02, 0x00}));
  EXPECT_EQ(*encode_wal_record(WalRecord{WalRecord::TxnNote{1, 2}}), (Bytes{0x05, 0x01, 0x02}));
}

TEST(WalRecordTest, MalformedPayloadsFailToDecode) {
  // In the truncated varint, 0x80 promises another byte that never comes. In the note, four 0xFF
  // bytes fill 28 bits and 0x1F adds five more, making 33, one too many for a u32. With trailing
  // bytes, the id ends at 0x01 and the leftover 0x00 must fail the decode rather than be ignored.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"tag above 7", {0x09, 0x01}},
      {"tag 8", {0x08}},
      {"empty", {}},
      {"delete without id", {0x02}},
      {"truncated varint", {0x02, 0x80}},
      {"option byte 2", {0x03, 0x01, 0x02}},
      {"marker missing options", {0x03, 0x01}},
      {"trailing bytes", {0x04, 0x01, 0x00}},
      {"u32 overflow in note", {0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
      {"insert without node", {0x00}},
      {"insert with a cut node", Bytes{0x00, 0x05}},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode_wal_record(bytes);
    EXPECT_FALSE(r) << name;
    // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::Serialization) << name;
    }
  }
}

}  // namespace
}  // namespace quelm::wal_format_test

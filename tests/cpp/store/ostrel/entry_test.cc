/*
 * Checks how journal markers are laid out and read back. Entries are encoded into a buffer, in
 * some cases altered at fixed offsets, and read through an in-memory source. The reader must tell
 * a whole marker, a clean end, a torn tail and damage apart.
 */
#include "store/ostrel/journal/entry.h"

#include <gtest/gtest.h>

#include "journal_test_util.h"
#include "store/ostrel/journal/reader.h"

namespace quelm::ostrel::journal::entry_test {
namespace {

using namespace testing;  // NOLINT

TEST(JournalEntryTest, MarkerSizesAndRoundTrip) {
  const std::vector<std::pair<Entry, size_t>> cases = {
      {Entry{Entry::Start{3, 77}}, kStartSize},
      {Entry{Entry::End{0x1122334455667788}}, kEndSize},
      {Entry{Entry::Clear{9}}, kClearSize},
      {Entry{Entry::Item{5, store::Slice("key"), store::Slice("value"), ValueType::WeakTombstone,
                         store::CompressionType::None}},
       kItemHeaderSize + 3 + 5},
  };
  for (const auto& [entry, size] : cases) {
    Bytes bytes;
    ASSERT_TRUE(entry.encode_into(bytes));
    EXPECT_EQ(bytes.size(), size);
    // The base of 100 shows that start counts from the source's base and is not an index into the
    // buffer.
    MemorySource src(bytes, 100);
    const MarkerRead m = *read_marker(src);
    ASSERT_EQ(m.kind, MarkerRead::Kind::Marker);
    EXPECT_EQ(m.start, 100u);
    EXPECT_EQ(m.raw.view().size(), size);
    EXPECT_EQ(m.entry.v.index(), entry.v.index());
    Bytes again;
    ASSERT_TRUE(m.entry.encode_into(again));
    EXPECT_EQ(again, bytes);
    // The first read must have consumed exactly one marker, or this one would not find a clean
    // end.
    EXPECT_EQ(read_marker(src)->kind, MarkerRead::Kind::CleanEnd);
  }
}

TEST(JournalEntryTest, CompressedItemStoresBothLengths) {
  const std::string value(10000, 'r');
  Bytes bytes;
  ASSERT_TRUE(serialize_marker_item(bytes, 1, as_bytes("k"), as_bytes(value), ValueType::Value, true));
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(decode_fixed32(&bytes[13]), 10000u);
  // What follows the header and the one-byte key is the compressed value, so this length is its
  // size, not 10000.
  EXPECT_EQ(decode_fixed32(&bytes[17]), bytes.size() - kItemHeaderSize - 1);
  MemorySource src(bytes, 0);
  const MarkerRead m = *read_marker(src);
  ASSERT_EQ(m.kind, MarkerRead::Kind::Marker);
  EXPECT_EQ(str(std::get<Entry::Item>(m.entry.v).value), value);
}

// Lengths from the file are checked against the bytes left before anything is allocated.
TEST(JournalEntryTest, LengthsBeyondTheInputAreTornNotAllocated) {
  Bytes bytes = item_marker({1, "k", "v"});
  // Only 2 bytes follow the header, so a claimed 4294967295 runs past the input, as after a write
  // cut short.
  encode_fixed32(&bytes[17], 0xFFFFFFFF);  // stored length
  MemorySource src(bytes, 0);
  EXPECT_EQ(read_marker(src)->kind, MarkerRead::Kind::Torn);

  Bytes lz4 = item_marker({1, "k", std::string(5000, 'a'), ValueType::Value, true});
  encode_fixed32(&lz4[13], 0xFFFFFFFF);  // value length far beyond 255 times the stored one
  MemorySource src2(lz4, 0);
  const MarkerRead m = *read_marker(src2);
  // The stored bytes are all present here, so the bad length is damage and not a torn tail.
  ASSERT_EQ(m.kind, MarkerRead::Kind::Damaged);
  EXPECT_EQ(m.damage->debug(), "Decompress(Lz4)");

  Bytes empty_key = item_marker({1, "k", "v"});
  encode_fixed16(&empty_key[11], 0);
  MemorySource src3(empty_key, 0);
  EXPECT_EQ(read_marker(src3)->kind, MarkerRead::Kind::Damaged);
}

TEST(JournalEntryTest, VerifiedBatchDetection) {
  const Bytes good = batch_of({TestItem{1, "k", "v"}}, 1);
  EXPECT_TRUE(starts_with_verified_batch(good));
  EXPECT_TRUE(starts_with_verified_batch(batch_of(std::vector<Bytes>{}, 1)));
  Bytes bad = good;
  // Index 34 skips the 13-byte start marker and the 21-byte item header and turns the key "k" into
  // "j": tags and lengths stay valid, and only the content differs.
  bad[13 + 21] ^= 1;
  EXPECT_FALSE(starts_with_verified_batch(bad));
  EXPECT_FALSE(starts_with_verified_batch(ByteView(good).first(good.size() - 1)));
  EXPECT_FALSE(starts_with_verified_batch(ByteView(good).subspan(1)));
}

}  // namespace
}  // namespace quelm::ostrel::journal::entry_test

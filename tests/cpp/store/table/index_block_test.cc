/*
 * Encodes lists of block handles into a payload in memory, opens that as an index block and checks
 * what its iterators yield. No table file is involved. Results are compared mostly by handle
 * offset, so the handles within a seek test have distinct offsets. A seek cuts off handles at the
 * front and an upper seek at the back, and next() and next_back() then draw on the same remaining
 * run. The last test damages the payload byte by byte.
 */
#include "store/table/index_block.h"

#include <gtest/gtest.h>

namespace quelm::store::index_block_test {
namespace {

KeyedBlockHandle kh(std::string_view key, uint64_t seqno, uint64_t offset, uint32_t size) {
  return KeyedBlockHandle{Slice(key), seqno, BlockHandle{offset, size}};
}

IndexBlock make_index(const std::vector<KeyedBlockHandle>& handles) {
  Bytes payload;
  IndexBlock::encode_into(payload, handles);
  auto b = IndexBlock::open(Block{Header{}, Slice(ByteView(payload))});
  EXPECT_TRUE(b) << b.error().debug();
  return std::move(*b);
}

// Takes the iterator by value, so a seek made by the caller stays in effect, and drains what is
// left from one end.
std::vector<uint64_t> offsets(IndexBlockIter it, bool backward) {
  std::vector<uint64_t> out;
  while (auto h = backward ? it.next_back() : it.next()) out.push_back(h->handle.offset);
  EXPECT_TRUE(it.status());
  return out;
}

TEST(IndexBlockTest, HandlesRoundTripIncludingExtremes) {
  // 65,535 is the longest key length that fits in 16 bits, and ~0ULL >> 1 is 2^63 - 1. The last
  // handle's offset and size both lie above 2^31, where a signed 32-bit read would turn negative.
  const std::vector<KeyedBlockHandle> handles = {
      kh("a", 0, 0, 1),
      kh(std::string(65535, 'b'), ~0ULL >> 1, 1ULL << 40, 0xFFFFFFFF),
      kh("c", 7, (1ULL << 31) + 5, (1u << 31) + 9),
  };
  Bytes payload;
  IndexBlock::encode_into(payload, handles);
  // Key length varints: 1 byte below 128 and 3 bytes at 65535; item = marker, offset, size, seqno, length, key.
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{0, 0, 1, 0, 1, 'a'}));
  const IndexBlock block = make_index(handles);
  EXPECT_EQ(block.trailer().restart_interval, 1);
  EXPECT_EQ(block.trailer().hash_len, 0u);
  IndexBlockIter it = block.iter();
  for (const auto& expected : handles) {
    auto got = it.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected) << got->debug();
  }
  EXPECT_FALSE(it.next());
}

TEST(IndexBlockTest, SeekWithSequenceNumbers) {
  // Two handles with the same end key K: the first holds newer versions (10), the second older (5).
  const IndexBlock two = make_index({kh("K", 10, 100, 1), kh("K", 5, 200, 1)});
  struct Case {
    std::string key;
    uint64_t seqno;
    bool found;
    std::vector<uint64_t> forward;
  };
  // A handle is passed over if its end key is smaller, or equal with a sequence number not below
  // the sought one. K@8 skips the handle ending at 10 and finds the one ending at 5. K@5 finds
  // nothing, as 5 is not below 5. For "A" both end keys are larger, so the number 0 does not
  // matter.
  const Case cases[] = {
      {"K", 8, true, {200}},       {"K", 11, true, {100, 200}}, {"K", 5, false, {}},
      {"A", 0, true, {100, 200}},  {"Z", 100, false, {}},
  };
  for (const Case& c : cases) {
    IndexBlockIter it = two.iter();
    EXPECT_EQ(it.seek(as_bytes(c.key), c.seqno), c.found) << c.key << "@" << c.seqno;
    EXPECT_EQ(offsets(std::move(it), false), c.forward) << c.key << "@" << c.seqno;
  }

  const IndexBlock one = make_index({kh("m", 3, 0, 40)});
  IndexBlockIter below = one.iter();
  EXPECT_TRUE(below.seek(as_bytes("a"), 9));
  EXPECT_EQ(offsets(std::move(below), false), std::vector<uint64_t>{0});
  IndexBlockIter above = one.iter();
  EXPECT_FALSE(above.seek(as_bytes("z"), 9));
  // After a failed seek the iterator is empty from both ends.
  EXPECT_FALSE(above.next());
  EXPECT_FALSE(above.next_back());
}

TEST(IndexBlockTest, UpperSeekKeepsTheBoundaryHandle) {
  const IndexBlock block = make_index({kh("b", 1, 10, 1), kh("d", 1, 20, 1), kh("f", 1, 30, 1), kh("h", 1, 40, 1)});
  struct Case {
    std::string key;
    std::vector<uint64_t> backward;
  };
  // The run is kept up to the first handle whose end key is greater than the sought key. For "b"
  // that includes the handle ending at "d", since older versions of "b" may continue in that
  // block.
  const Case cases[] = {{"a", {10}}, {"b", {20, 10}}, {"e", {30, 20, 10}}, {"z", {40, 30, 20, 10}}};
  for (const Case& c : cases) {
    IndexBlockIter it = block.iter();
    EXPECT_TRUE(it.seek_upper(as_bytes(c.key)));
    EXPECT_EQ(offsets(std::move(it), true), c.backward) << c.key;
  }

  // seek then seek_upper with the same key: the same run from both ends, mixing never repeats.
  for (bool backward : {false, true}) {
    IndexBlockIter it = block.iter();
    ASSERT_TRUE(it.seek(as_bytes("d"), 5));
    ASSERT_TRUE(it.seek_upper(as_bytes("d")));
    std::vector<uint64_t> expected = {20, 30};
    if (backward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(offsets(std::move(it), backward), expected);
  }
  IndexBlockIter mixed = block.iter();
  ASSERT_TRUE(mixed.seek(as_bytes("c"), 5));
  ASSERT_TRUE(mixed.seek_upper(as_bytes("g")));
  std::vector<uint64_t> seen;
  // Six calls for three handles: the first three give 20, 40 and 30, and the rest must come back
  // empty once the ends have met.
  for (int i = 0; i < 6; ++i) {
    auto h = i % 2 ? mixed.next_back() : mixed.next();
    if (h) seen.push_back(h->handle.offset);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{20, 40, 30}));
}

TEST(IndexBlockTest, DamagedItemsAreReportedNotReadPast) {
  Bytes good;
  IndexBlock::encode_into(good, std::vector{kh("alpha", 1, 0, 10), kh("beta", 2, 10, 10), kh("gamma", 3, 20, 10)});
  const BlockTrailer t = *BlockTrailer::read(good);
  size_t errors = 0;
  // Covers the items and the index behind them, up to the trailer. Some flips still decode, such
  // as one in an offset, so the test asks for some errors rather than one per byte, and for both
  // loops to end.
  for (size_t i = 0; i < t.index_offset + t.index_count * t.index_width; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x80;
    auto b = IndexBlock::open(Block{Header{}, Slice(ByteView(bad))});
    if (!b) continue;
    IndexBlockIter it = b->iter();
    it.seek(as_bytes("beta"), 5);
    while (it.next()) {
    }
    IndexBlockIter back = b->iter();
    back.seek_upper(as_bytes("beta"));
    while (back.next_back()) {
    }
    if (!it.status() || !back.status()) ++errors;
  }
  EXPECT_GT(errors, 0u);

  // A data block layout with restart interval 2 is not an index block.
  Bytes wrong = good;
  // The restart interval lies 31 bytes before the end, and open() itself refuses the value 2.
  wrong[wrong.size() - 31] = 2;
  auto b = IndexBlock::open(Block{Header{}, Slice(ByteView(wrong))});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().get_if<IoError>()->kind, "InvalidData");
}

}  // namespace
}  // namespace quelm::store::index_block_test

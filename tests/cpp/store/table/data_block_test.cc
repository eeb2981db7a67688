/*
 * Checks the encoded bytes of a data block, the ways of reading it, and its answers to damaged
 * bytes. Items go through encode_into to a payload, which the tests compare byte by byte or wrap
 * in a Block and pass to DataBlock::open for iteration, seeks and point reads. A plain vector of
 * the same items, searched linearly, supplies the expected answers for the larger reading tests.
 * The damage tests alter a good payload; a damaged item can pass open and show up only in a later
 * read, so an iterator's end has to be told from an error through its status.
 */
#include "store/table/data_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "store/common/hash.h"

namespace quelm::store::data_block_test {
namespace {

// A Value without a given value gets one made from its key and seqno, such as "vk9" for ("k", 9),
// so that two versions of a key differ in their value too. Tombstones lose any value passed in. An
// empty Value therefore cannot be made here; the test that needs one calls from_components itself.
InternalValue entry(std::string_view key, SeqNo seqno, ValueType type = ValueType::Value, std::string_view value = "") {
  std::string v(value);
  if (type == ValueType::Value && value.empty()) v = "v" + std::string(key) + std::to_string(seqno);
  if (is_tombstone(type)) v.clear();
  return *InternalValue::from_components(Slice(key), Slice(v), seqno, type);
}

// The header stays at its defaults because the reader finds its way from the trailer at the end of
// the payload. The ratio is hash buckets per item, and 0 leaves the hash index out.
DataBlock make_block(const std::vector<InternalValue>& items, uint8_t interval, float ratio) {
  Bytes payload;
  DataBlock::encode_into(payload, items, interval, ratio);
  Block b{Header{}, Slice(ByteView(payload))};
  auto db = DataBlock::open(std::move(b));
  EXPECT_TRUE(db) << db.error().debug();
  return std::move(*db);
}

// Turning a missing item into a string lets one comparison cover found and not found, and prints
// both sides when they differ.
std::string describe(const std::optional<InternalValue>& v) { return v ? v->debug() : "none"; }

// ---- Encoding ----

TEST(DataBlockEncodeTest, OneItemLayout) {
  Bytes payload;
  DataBlock::encode_into(payload, std::vector{entry("k", 5, ValueType::Value, "xy")}, 16, 0.0f);
  // type, seqno, key length, key, value length, value
  const Bytes item = {0, 5, 1, 'k', 2, 'x', 'y'};
  // Seven item bytes, one end marker, two bytes for the single index entry and 31 of trailer make
  // 41.
  ASSERT_EQ(payload.size(), item.size() + 1 + 2 + 31);
  EXPECT_TRUE(std::equal(item.begin(), item.end(), payload.begin()));
  // The marker 0xFF ends the items, and the index entry after it holds 0, the offset of the only
  // restart head.
  EXPECT_EQ(payload[7], 0xFF);
  EXPECT_EQ(decode_fixed16(payload.data() + 8), 0);
  auto t = BlockTrailer::read(payload);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->restart_interval, 16);
  EXPECT_EQ(t->index_width, 2);
  EXPECT_EQ(t->index_count, 1u);
  // The index starts right after the marker: 7 item bytes plus 1.
  EXPECT_EQ(t->index_offset, 8u);
  EXPECT_EQ(t->hash_len, 0u);
  EXPECT_EQ(t->hash_offset, 0u);
  EXPECT_EQ(t->item_count, 1u);
  const uint8_t constants[] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  // The trailer begins 31 bytes before the end, so this compares its bytes 18 to 26.
  EXPECT_EQ(std::memcmp(payload.data() + payload.size() - 31 + 18, constants, 9), 0);
}

TEST(DataBlockEncodeTest, PrefixTruncationIsAgainstTheRestartHead) {
  std::vector<InternalValue> items = {entry("aa", 1, ValueType::Value, "1"), entry("ab", 1, ValueType::Value, "2"),
                                      entry("abc", 2, ValueType::Tombstone), entry("abc", 1, ValueType::WeakTombstone),
                                      *InternalValue::from_components(Slice("abd"), Slice(""), 0, ValueType::Value)};
  Bytes payload;
  // With an interval of 16 all five items hang on the head "aa". "abc" has two bytes in common
  // with "ab" just before it but only one with the head, and 1 is what must be stored: a reader
  // then needs the head's key and the item itself, not the items between.
  DataBlock::encode_into(payload, items, 16, 0.0f);
  const Bytes expected = {
      0, 1, 2, 'a', 'a', 1, '1',   // head "aa"
      0, 1, 1, 1, 'b', 1, '2',     // "ab": shared 1, rest "b"
      1, 2, 1, 2, 'b', 'c',        // "abc" tombstone: shared 1 (against "aa"), no value
      2, 1, 1, 2, 'b', 'c',        // weak tombstone
      0, 0, 1, 2, 'b', 'd', 0,     // empty value: length 0
      0xFF};
  ASSERT_GE(payload.size(), expected.size());
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + expected.size()), expected);

  // An older version of the head's own key shares all of it.
  payload.clear();
  DataBlock::encode_into(payload, std::vector{entry("kk", 9, ValueType::Value, "a"), entry("kk", 3, ValueType::Value, "b")},
                         16, 0.0f);
  const Bytes second = {0, 3, 2, 0, 1, 'b'};
  // The head takes 7 bytes (type, seqno, length 2, "kk", length 1, "a"), so the second item fills
  // bytes 7 to 12: shared 2, rest 0, then its value.
  EXPECT_EQ(Bytes(payload.begin() + 7, payload.begin() + 13), second);
}

TEST(DataBlockEncodeTest, BinaryIndexWidthFollowsTheLastHead) {
  // Besides the value, the first item needs one byte each for type, seqno, key length and key, and
  // three for a value length above 16,383. 65,535 is the last offset that two bytes can hold.
  for (auto [value_len, width] : {std::pair{65528u, 2}, std::pair{65529u, 4}}) {
    // The first item takes 7 + value_len bytes, so the second head lies at 65535 or 65536.
    std::vector<InternalValue> items = {entry("a", 0, ValueType::Value, std::string(value_len, 'x')),
                                        entry("b", 0, ValueType::Value, "y")};
    Bytes payload;
    // An interval of 1 makes each item a restart head, so the second one gets an index entry of
    // its own.
    DataBlock::encode_into(payload, items, 1, 0.0f);
    auto t = BlockTrailer::read(payload);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index_width, width);
    BinaryIndexReader index(payload.data() + t->index_offset, t->index_width);
    EXPECT_EQ(index.get(1), 7 + value_len);
    const DataBlock block = make_block(items, 1, 0.0f);
    // Reading "b" goes through the index entry at the tested width. The read seqno is 1 because a
    // version is visible only when its own seqno, here 0, is smaller.
    EXPECT_EQ(describe(*block.point_read(as_bytes("b"), 1)), items[1].debug());
  }
}

TEST(DataBlockEncodeTest, HashIndexSizes) {
  // The numbers are padded to five digits so that the keys come out in sorted order, as the block
  // needs them.
  auto keys = [](size_t n) {
    std::vector<InternalValue> v;
    for (size_t i = 0; i < n; ++i) v.push_back(entry(fmt::format("key{:05}", i), 1));
    return v;
  };
  struct Case {
    size_t items;
    uint8_t interval;
    float ratio;
    uint32_t buckets;
  };
  // Buckets are counted from items and not from heads: 100 items at 0.75 give 75, and 10 at 0.001
  // give 0.01, which is raised to 1. A bucket is one byte in which 254 means free and 255
  // conflict, as later tests show, so 0 to 253 are left to name heads, enough for 254 of them.
  const Case cases[] = {
      {100, 16, 0.75f, 75}, {10, 16, 0.001f, 1}, {10, 16, 0.0f, 0},
      {254, 1, 1.0f, 254},  // 254 heads: written
      {255, 1, 1.0f, 0},    // 255 heads: no hash index
  };
  for (const Case& c : cases) {
    Bytes payload;
    DataBlock::encode_into(payload, keys(c.items), c.interval, c.ratio);
    auto t = BlockTrailer::read(payload);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->hash_len, c.buckets) << c.items << " " << c.ratio;
    if (c.buckets == 0) {
      EXPECT_EQ(t->hash_offset, 0u);
    }
  }
}

// ---- Reading, against a plain model of the block ----

struct Model {
  // In block order: keys ascending, and the versions of one key from the highest seqno down. The
  // searches below depend on it.
  std::vector<InternalValue> items;

  // Index of the first item whose key is >= needle (> needle when exclusive), or the item count
  // when there is none.
  size_t lower(std::string_view needle, bool exclusive) const {
    size_t i = 0;
    while (i < items.size()) {
      const auto c = items[i].key.user_key.str() <=> needle;
      if (c > 0 || (!exclusive && c == 0)) break;
      ++i;
    }
    return i;
  }
  // One past the last item whose key is <= needle (< needle when exclusive).
  size_t upper(std::string_view needle, bool exclusive) const {
    size_t i = items.size();
    while (i > 0) {
      const auto c = items[i - 1].key.user_key.str() <=> needle;
      if (c < 0 || (!exclusive && c == 0)) break;
      --i;
    }
    return i;
  }
  std::optional<InternalValue> point_read(std::string_view needle, SeqNo seqno) const {
    for (const auto& it : items) {
      // The first match is the newest visible version, because versions run downwards. The seqno
      // bound is strict, so a read at 0 finds nothing.
      if (it.key.user_key.str() == needle && it.key.seqno < seqno) return it;
    }
    return std::nullopt;
  }
};

// Makes the same sorted items on each run for a given seed, with one to three versions per key and
// about a fifth of them tombstones of either kind.
std::vector<InternalValue> sample_items(size_t keys, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<InternalValue> items;
  for (size_t k = 0; k < keys; ++k) {
    // Even numbers leave a gap between neighbours for absent needles. The zero to three trailing
    // z's vary the key lengths without disturbing the order, which the digits already settle.
    const std::string key = fmt::format("k{:03}{}", k * 2, std::string(rng() % 4, 'z'));
    const int versions = 1 + int(rng() % 3);
    SeqNo s = 50 + rng() % 50;
    for (int v = 0; v < versions; ++v) {
      const uint32_t t = rng() % 10;
      const ValueType type = t == 0 ? ValueType::Tombstone : t == 1 ? ValueType::WeakTombstone : ValueType::Value;
      items.push_back(entry(key, s, type));
      // The step is at least 1, so no two versions share a seqno. Starting from 50 or more, two
      // steps of at most 10 leave 30 as the lowest seqno in use.
      s -= 1 + rng() % 10;
    }
  }
  return items;
}

// For each item this adds its key, a string just after it and one just before it: "k004" gives
// "k004\x01" and "k003". The four fixed needles lie before all the keys, except "zzzz", which lies
// after them.
std::vector<std::string> needles_for(const Model& m) {
  std::vector<std::string> n = {"", "a", "k", "zzzz"};
  for (const auto& it : m.items) {
    std::string k(it.key.user_key.str());
    n.push_back(k);
    n.push_back(k + "\x01");
    k.back() = char(k.back() - 1);
    n.push_back(k);
  }
  return n;
}

// Takes the iterator by value, so a caller can seek first and move the position in. The status
// check matters because next and next_back return nothing both at the end and on an error.
std::vector<std::string> drain(DataBlockIter it, bool backward) {
  std::vector<std::string> out;
  while (auto v = backward ? it.next_back() : it.next()) out.push_back(v->debug());
  EXPECT_TRUE(it.status());
  return out;
}

// The expected output for items begin up to but not including end, turned round for a backward
// read.
std::vector<std::string> model_range(const Model& m, size_t begin, size_t end, bool backward) {
  std::vector<std::string> out;
  for (size_t i = begin; i < end; ++i) out.push_back(m.items[i].debug());
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

// The parameters are the restart interval and the hash ratio.
class DataBlockReadTest : public ::testing::TestWithParam<std::tuple<int, float>> {};

TEST_P(DataBlockReadTest, IterationSeeksAndPointReadsMatchTheModel) {
  const auto [interval, ratio] = GetParam();
  Model m{sample_items(60, 7)};
  const DataBlock block = make_block(m.items, uint8_t(interval), ratio);
  const size_t n = m.items.size();

  EXPECT_EQ(drain(block.iter(), false), model_range(m, 0, n, false));
  EXPECT_EQ(drain(block.iter(), true), model_range(m, 0, n, true));

  // Alternating ends: every item exactly once, front items ascending and back items descending.
  for (int pattern : {1, 2, 3}) {
    DataBlockIter it = block.iter();
    std::vector<std::string> front, back;
    for (int step = 0;; ++step) {
      // A pattern of 2 takes two items from the front, then one from the back, and repeats, so the
      // two ends meet at different places within an interval.
      const bool from_back = (step % (pattern + 1)) == pattern;
      auto v = from_back ? it.next_back() : it.next();
      // Stopping at the first empty answer from either end is enough: if the other end still held
      // items, the joined list below would come up short.
      if (!v) break;
      (from_back ? back : front).push_back(v->debug());
    }
    std::vector<std::string> all = front;
    all.insert(all.end(), back.rbegin(), back.rend());
    EXPECT_EQ(all, model_range(m, 0, n, false)) << "pattern " << pattern;
  }

  for (const std::string& needle : needles_for(m)) {
    const ByteView nb = as_bytes(needle);
    {
      DataBlockIter it = block.iter();
      const size_t i = m.lower(needle, false);
      // seek returns true only when the needle itself is present, yet it moves the front even when
      // it returns false.
      EXPECT_EQ(it.seek(nb), i < n && m.items[i].key.user_key.str() == needle) << needle;
      EXPECT_EQ(drain(std::move(it), false), model_range(m, i, n, false)) << needle;
    }
    {
      DataBlockIter it = block.iter();
      const size_t i = m.lower(needle, true);
      // The exclusive form cannot land on the needle, so its result says whether any item is left
      // after it.
      EXPECT_EQ(it.seek_exclusive(nb), i < n) << needle;
      EXPECT_EQ(drain(std::move(it), false), model_range(m, i, n, false)) << needle;
    }
    {
      DataBlockIter it = block.iter();
      const size_t e = m.upper(needle, false);
      // The end index is one past the last item kept, so the item to compare with the needle is e
      // - 1.
      EXPECT_EQ(it.seek_upper(nb), e > 0 && m.items[e - 1].key.user_key.str() == needle) << needle;
      EXPECT_EQ(drain(std::move(it), true), model_range(m, 0, e, true)) << needle;
    }
    {
      DataBlockIter it = block.iter();
      const size_t e = m.upper(needle, true);
      EXPECT_EQ(it.seek_upper_exclusive(nb), e > 0) << needle;
      EXPECT_EQ(drain(std::move(it), true), model_range(m, 0, e, true)) << needle;
    }
    // Sample seqnos lie between 30 and 99, so 0 hides every version, 100 and the maximum hide
    // none, and the values between them cut through the versions of some keys.
    for (SeqNo s : {SeqNo{0}, SeqNo{45}, SeqNo{60}, SeqNo{75}, SeqNo{100}, ~SeqNo{0}}) {
      auto got = block.point_read(nb, s);
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(describe(*got), describe(m.point_read(needle, s))) << needle << " @" << s;
    }
  }
}

TEST_P(DataBlockReadTest, LowerAndUpperSeekTogetherBoundTheRange) {
  const auto [interval, ratio] = GetParam();
  Model m{sample_items(20, 11)};
  const DataBlock block = make_block(m.items, uint8_t(interval), ratio);
  const std::vector<std::string> needles = needles_for(m);
  // needles_for adds three needles per item after four fixed ones. A step of 3 therefore takes,
  // after "" and "zzzz", the needles just before a key, while a step of 5 goes through all three
  // kinds.
  for (size_t a = 0; a < needles.size(); a += 3) {
    for (size_t b = 0; b < needles.size(); b += 5) {
      const size_t lo = m.lower(needles[a], false);
      // When the upper needle lies below the lower one the bounds cross, and the expected range is
      // empty.
      const size_t hi = std::max(lo, m.upper(needles[b], false));
      for (bool upper_first : {false, true}) {
        for (bool backward : {false, true}) {
          DataBlockIter it = block.iter();
          // Either seek may come first: the second must respect the bound already set by the first
          // and not widen it again.
          if (upper_first) it.seek_upper(as_bytes(needles[b]));
          it.seek(as_bytes(needles[a]));
          if (!upper_first) it.seek_upper(as_bytes(needles[b]));
          EXPECT_EQ(drain(std::move(it), backward), model_range(m, lo, hi, backward))
              << needles[a] << ".." << needles[b] << " upper_first=" << upper_first << " backward=" << backward;
        }
      }
    }
  }
}

// An interval of 1 makes each item a head, while 16 leaves most items truncated. The samples have
// at most 180 items, below the limit of 254 heads, so a ratio of 0.75 does give a hash index even
// at interval 1.
INSTANTIATE_TEST_SUITE_P(IntervalsAndHashIndex, DataBlockReadTest,
                         ::testing::Combine(::testing::Values(1, 16), ::testing::Values(0.0f, 0.75f)));

TEST(DataBlockReadTest, VersionsAcrossIntervalsAndTheHashIndex) {
  // "k" starts in the first interval and continues into the second.
  std::vector<InternalValue> items = {entry("a", 1), entry("k", 9), entry("k", 7), entry("k", 3), entry("z", 1)};
  for (float ratio : {0.0f, 4.0f}) {
    const DataBlock block = make_block(items, 2, ratio);
    // The intervals are {a, k9}, {k7, k3} and {z}. A read at 8 has to pass over k9 in the first
    // and go on to k7 at the head of the second.
    EXPECT_EQ(block.point_read(as_bytes("k"), 8)->value().key.seqno, 7u);
    EXPECT_EQ(block.point_read(as_bytes("k"), 10)->value().key.seqno, 9u);
    EXPECT_FALSE(block.point_read(as_bytes("k"), 3)->has_value());
    DataBlockIter it = block.iter();
    // The head of the second interval equals the needle, but the first "k" sits one interval
    // earlier, so a search that stopped at the equal head would miss k9.
    EXPECT_TRUE(it.seek(as_bytes("k")));
    EXPECT_EQ(it.next()->key.seqno, 9u);
  }
  // The bucket of "k" is a conflict; absent keys find a free bucket or fail the search.
  Bytes payload;
  DataBlock::encode_into(payload, items, 2, 4.0f);
  auto t = *BlockTrailer::read(payload);
  // One byte can name only one head, and "k" has versions under two, so its bucket holds the
  // conflict mark 255 and the read falls back to the binary index.
  EXPECT_EQ(payload[t.hash_offset + hash64(as_bytes("k")) % t.hash_len], 255);
}

TEST(DataBlockReadTest, FreeBucketAnswersWithoutSearchAndTombstonesAreReturned) {
  std::vector<InternalValue> items = {entry("a", 4, ValueType::Tombstone), entry("b", 1)};
  Bytes payload;
  // Two items at a ratio of 100 give 200 buckets, of which at most two are taken, so the loop
  // below soon meets a free one.
  DataBlock::encode_into(payload, items, 16, 100.0f);
  auto t = *BlockTrailer::read(payload);
  // Find an absent key whose bucket is free, then break the items so that any search would
  // notice: the point read must still answer "nothing" from the bucket alone.
  std::string absent;
  for (int i = 0; absent.empty(); ++i) {
    std::string k = "x" + std::to_string(i);
    if (payload[t.hash_offset + hash64(as_bytes(k)) % t.hash_len] == 254) absent = k;
  }
  const DataBlock block = make_block(items, 16, 100.0f);
  auto tomb = block.point_read(as_bytes("a"), 10);
  ASSERT_TRUE(tomb && *tomb);
  // The tombstone itself comes back, so a caller can tell a deleted key from one this block knows
  // nothing about.
  EXPECT_EQ((*tomb)->key.value_type, ValueType::Tombstone);
  Bytes broken = payload;
  // Byte 0 is the type of the first item, the restart head, so decoding from the start of the
  // interval would fail on it.
  broken[0] = 3;  // not a value type
  auto db = DataBlock::open(Block{Header{}, Slice(ByteView(broken))});
  ASSERT_TRUE(db);
  auto r = db->point_read(as_bytes(absent), 10);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// The only item is first and last at once; once one end has handed it out, the other must not give
// it again.
TEST(DataBlockReadTest, OneItemFromEitherEnd) {
  const DataBlock block = make_block({entry("only", 1)}, 16, 0.0f);
  DataBlockIter it = block.iter();
  EXPECT_TRUE(it.next());
  EXPECT_FALSE(it.next_back());
  EXPECT_FALSE(it.next());
  DataBlockIter back = block.iter();
  EXPECT_TRUE(back.next_back());
  EXPECT_FALSE(back.next());
}

// ---- Damaged payloads ----

TEST(DataBlockCorruptionTest, DamagedTrailersAreRefusedWhenOpened) {
  Bytes good;
  // A ratio of 1 puts a hash index into the block, so that its trailer field has something real to
  // damage.
  DataBlock::encode_into(good, sample_items(10, 3), 4, 1.0f);
  const size_t t = good.size() - 31;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // A length of 30 is one byte short of the trailer. The other cases overwrite one field each: the
  // interval at t, the width at t + 1, the index count at t + 2, the index offset at t + 6 and a
  // hash index field at t + 10.
  const Case cases[] = {
      {"too short", [](Bytes& p) { p.resize(30); }},
      {"restart interval 0", [&](Bytes& p) { p[t] = 0; }},
      {"width 3", [&](Bytes& p) { p[t + 1] = 3; }},
      {"index count huge", [&](Bytes& p) { encode_fixed32(p.data() + t + 2, 0x7FFFFFFF); }},
      {"index offset past the end", [&](Bytes& p) { encode_fixed32(p.data() + t + 6, 0xFFFFFF00); }},
      {"index offset not after the marker", [&](Bytes& p) { encode_fixed32(p.data() + t + 6, 3); }},
      {"hash index past the end", [&](Bytes& p) { encode_fixed32(p.data() + t + 10, 0x10000000); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so a refusal can be put down to that one change.
    Bytes bad = good;
    c.damage(bad);
    auto db = DataBlock::open(Block{Header{}, Slice(ByteView(bad))});
    ASSERT_FALSE(db) << c.what;
    EXPECT_EQ(db.error().get_if<IoError>()->kind, "InvalidData") << c.what;
  }
}

// A key-length field above 65,535 is a damaged field, never a key's length: the writer never
// stores a longer key. The block here reads whole either way: its one item's key of 65,535
// bytes is followed by a value whose first byte is one less than its length, so a length of
// 65,536 would take the value's length byte for the key's last and end the item where it ends.
TEST(DataBlockCorruptionTest, AKeyLengthAboveTheLimitIsRefusedAsDamage) {
  const std::string key(kMaxUserKeyLen, 'k');
  // The literal is split because a, b, c and d are hex digits and would otherwise be read as part
  // of the escape.
  const std::string value = "\x04" "abcd";
  for (const float hash_ratio : {0.0f, 1.0f}) {
    SCOPED_TRACE(hash_ratio);
    Bytes payload;
    DataBlock::encode_into(payload, std::vector{entry(key, 5, ValueType::Value, value)}, 16, hash_ratio);
    const Bytes stored_length = {0xFF, 0xFF, 0x03};  // 65,535 after the type and the seqno
    ASSERT_TRUE(std::equal(stored_length.begin(), stored_length.end(), payload.begin() + 2));
    // Both lengths take three bytes as varints (4 * 16,384 = 65,536), so nothing after the field
    // moves and the length is the only thing wrong.
    payload[2] = 0x80, payload[3] = 0x80, payload[4] = 0x04;  // 65,536
    auto db = DataBlock::open(Block{Header{}, Slice(ByteView(payload))});
    // The trailer is intact, so the block opens and the damage is left for the reads to find.
    ASSERT_TRUE(db) << db.error().debug();
    const auto damage = [](const Error& e) {
      return e.get_if<IoError>() != nullptr && e.get_if<IoError>()->kind == "InvalidData";
    };
    const auto refused = [&](const StoreStatus& s) { return !s && damage(s.error()); };
    // What a read gave: the key's length of an item, not its 65,536 bytes.
    const auto taken = [](const std::optional<InternalValue>& v) {
      return v ? fmt::format("an item whose key is {} bytes", v->key.user_key.size()) : std::string("none");
    };
    DataBlockIter fwd = db->iter();
    EXPECT_EQ(taken(fwd.next()), "none");
    EXPECT_TRUE(refused(fwd.status())) << "read forwards";
    DataBlockIter back = db->iter();
    EXPECT_EQ(taken(back.next_back()), "none");
    EXPECT_TRUE(refused(back.status())) << "read backwards";
    DataBlockIter seek = db->iter();
    // The result of the seek is not checked here; an error it meets has to stay in the status read
    // afterwards.
    seek.seek(as_bytes(key));
    EXPECT_EQ(taken(seek.next()), "none");
    EXPECT_TRUE(refused(seek.status())) << "read after a seek";
    auto point = db->point_read(as_bytes(key), 100);
    EXPECT_TRUE(!point && damage(point.error())) << "a point read: " << (point ? taken(*point) : point.error().debug());
  }
}

TEST(DataBlockCorruptionTest, DamagedItemsNeverReadOutsideThePayload) {
  // Every single-byte change of the items and the binary index, read every way: the decoder
  // either yields items or reports InvalidData, and (under the sanitizers) never reads out
  // of bounds.
  const std::vector<InternalValue> items = sample_items(12, 5);
  Bytes good;
  DataBlock::encode_into(good, items, 4, 0.0f);
  const BlockTrailer t = *BlockTrailer::read(good);
  // The end of the binary index. The trailer beyond it is left alone here, as the test of damaged
  // trailers covers it.
  const size_t region = t.index_offset + t.index_count * t.index_width;
  size_t reported = 0;
  for (size_t i = 0; i < region; ++i) {
    // In a varint 0x80 flips the continuation bit and so changes how many bytes belong to it, 0x7F
    // changes the number but keeps that bit, and 0x01 moves it by one. None of the masks is zero,
    // so the byte does change.
    for (uint8_t x : {0x01, 0x7F, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= x;
      // An exact-size copy so that ASan catches any read past the payload.
      auto db = DataBlock::open(Block{Header{}, Slice(ByteView(bad))});
      if (!db) continue;
      DataBlockIter fwd = db->iter();
      // The items are read and dropped without a comparison, since a changed key or value byte can
      // still make a well-formed item.
      while (fwd.next()) {
      }
      DataBlockIter back = db->iter();
      while (back.next_back()) {
      }
      DataBlockIter seek = db->iter();
      // Both ends are set on one iterator, so the searches from below and from above each run over
      // the damaged bytes.
      seek.seek(as_bytes("k010"));
      seek.seek_upper(as_bytes("k020"));
      while (seek.next()) {
      }
      auto pr = db->point_read(as_bytes("k008"), 100);
      for (const StoreStatus& s : {fwd.status(), back.status(), seek.status()}) {
        if (!s) {
          ++reported;
          const IoError* io = s.error().get_if<IoError>();
          ASSERT_NE(io, nullptr);
          EXPECT_TRUE(io->kind == "InvalidData" || io->kind == "InvalidInput") << io->description;
        }
      }
      if (!pr) ++reported;
    }
  }
  // Guards the test itself: if no change had led to an error, the checks on error kinds above
  // would have passed without running.
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace quelm::store::data_block_test

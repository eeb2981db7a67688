/*
 * Covers the key and value types of the store, their one-byte codes, the sequence number counter
 * and the overlap test of key ranges. Keys sort by user key and then by falling sequence number,
 * so a forward scan meets the newest version first. Values are checked when they are built, and
 * codes when they are decoded; an unknown code gives the same InvalidTag error on either path.
 * Copies of a counter share one state, which threads may advance together.
 */
#include "store/common/internal_key.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/common/compression.h"
#include "store/common/encode.h"
#include "store/common/key_range.h"
#include "store/common/seqno.h"

namespace quelm::store::internal_key_test {
namespace {

InternalKey key(const char* k, SeqNo s, ValueType t = ValueType::Value) { return InternalKey(Slice(k), s, t); }

TEST(InternalKeyTest, NewestVersionFirstAndTypeIgnored) {
  // The user key decides first: "ab" at 9 still follows "a" at 3. Within "a", 5 comes before 3.
  const std::vector<InternalKey> sorted = {key("a", 5), key("a", 3), key("ab", 9), key("b", 1)};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_LT(sorted[i], sorted[i + 1]) << i;
  // Two entries with the same key and sequence number compare equal even if one is a tombstone, so
  // an ordered container cannot hold both.
  EXPECT_EQ(key("a", 5, ValueType::Value) <=> key("a", 5, ValueType::Tombstone), std::strong_ordering::equal);
  EXPECT_EQ(key("a", 5, ValueType::Indirection).debug(), "Slice([97]):5:Vb");
}

TEST(InternalValueTest, KeyLengthLimits) {
  // 65535 is the largest length that fits in 16 bits; one more byte is refused below.
  EXPECT_TRUE(InternalValue::from_components(Slice(std::string(65535, 'k')), Slice("v"), 1, ValueType::Value));

  auto too_long = InternalValue::from_components(Slice(std::string(65536, 'k')), Slice("v"), 1, ValueType::Value);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().get_if<IoError>()->description, "keys can be 65535 bytes in length");

  auto empty = InternalValue::from_components(Slice(""), Slice("v"), 1, ValueType::Value);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<IoError>()->description, "key may not be empty");
}

TEST(InternalValueTest, ValueTypesWithoutACodeAreRefused) {
  for (const uint8_t code : {0, 1, 2, 4}) {
    EXPECT_TRUE(InternalValue::from_components(Slice("k"), Slice("v"), 1, static_cast<ValueType>(code))) << int(code);
  }
  // The cast can produce a ValueType that matches no enumerator, so the check has to happen at run
  // time. Code 3 is a gap between valid codes, which a plain upper bound would let through.
  for (const uint8_t code : {3, 5, 255}) {
    auto r = InternalValue::from_components(Slice("k"), Slice("v"), 1, static_cast<ValueType>(code));
    ASSERT_FALSE(r) << int(code);
    EXPECT_EQ(r.error().debug(), fmt::format(R"(InvalidTag(("ValueType", {})))", code));
  }
}

TEST(InternalValueTest, DebugFormShortensLongValues) {
  auto small = InternalValue::from_components(Slice("a"), Slice(std::string(99, 'x')), 5, ValueType::Value);
  // A 99-byte value is still printed in full. The first 24 characters reach just past the arrow,
  // enough to see that a slice follows and not the short form.
  EXPECT_EQ(small->debug().substr(0, 24), "Slice([97]):5:V => Slice");
  auto big = InternalValue::from_components(Slice("a"), Slice(std::string(100, 'x')), 5, ValueType::Value);
  EXPECT_EQ(big->debug(), "Slice([97]):5:V => [ ... 100 bytes ]");
}

TEST(CodeBytesTest, UnknownBytesAreInvalidTags) {
  for (uint8_t b : {0, 1, 2, 4}) EXPECT_TRUE(value_type_from_byte(b)) << int(b);
  for (uint8_t b : {3, 5, 255}) {
    auto r = value_type_from_byte(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), fmt::format("InvalidTag((\"ValueType\", {}))", b));
  }
  EXPECT_EQ(*compression_type_from_byte(1), CompressionType::Lz4);
  EXPECT_EQ(compression_type_from_byte(2).error().debug(), "InvalidTag((\"CompressionType\", 2))");
}

TEST(CodeBytesTest, EncodeAndDecodeRoles) {
  EXPECT_EQ(encode_into_vec(CompressionType::Lz4), Bytes{1});
  EXPECT_EQ(encode_into_vec(ValueType::Indirection), Bytes{4});
  // One decoder feeds all four reads: 1 is a compression type, 4 a value type, and 7 is refused as
  // a compression type. The refused byte is consumed too, so the last read finds the input empty.
  const Bytes input = {1, 4, 7};
  Decoder in(input);
  CompressionType c{};
  ValueType v{};
  ASSERT_TRUE(decode_from(in, c));
  ASSERT_TRUE(decode_from(in, v));
  EXPECT_EQ(c, CompressionType::Lz4);
  EXPECT_EQ(v, ValueType::Indirection);
  EXPECT_EQ(decode_from(in, c).error().debug(), R"(InvalidTag(("CompressionType", 7)))");
  auto end = decode_from(in, v);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().get_if<IoError>()->kind, "UnexpectedEof");
}

TEST(SequenceNumberCounterTest, NextGetAndFetchMax) {
  SequenceNumberCounter c(5);
  // The counter returns its current value and then advances, so get() shows the number that will
  // be handed out next.
  EXPECT_EQ(*c.next(), 5u);
  EXPECT_EQ(*c.next(), 6u);
  EXPECT_EQ(c.get(), 7u);
  // The copy refers to the same counter, so raising it through one is seen through the other.
  // Raising to 3 does nothing because the counter already stands at 7.
  SequenceNumberCounter shared = c;
  shared.fetch_max(3);
  EXPECT_EQ(c.get(), 7u);
  shared.fetch_max(40);
  EXPECT_EQ(c.get(), 40u);
}

TEST(SequenceNumberCounterTest, NeverHandsOutTheTopBit) {
  // The last usable number is handed out normally; the call after it fails and does not wrap.
  SequenceNumberCounter c(kMaxSeqNoExclusive - 1);
  EXPECT_EQ(*c.next(), kMaxSeqNoExclusive - 1);
  auto r = c.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->description, "Ran out of sequence numbers");
}

TEST(SequenceNumberCounterTest, ConcurrentCallersGetDistinctValues) {
  SequenceNumberCounter c(0);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    // Each thread appends to its own vector, so the counter is the only state they share. The
    // outer vector is sized beforehand, which keeps the captured references valid.
    threads.emplace_back([&c, &out] {
      for (int i = 0; i < 2000; ++i) out.push_back(*c.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Four threads take 2000 numbers each. 8000 distinct values with a maximum of 7999 mean no
  // duplicates and no gaps.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.rbegin(), 7999u);
}

TEST(KeyRangeTest, OverlapsWithBounds) {
  // Both ends belong to the range, so a bound at "b" or "d" overlaps when included and not when
  // excluded.
  const KeyRange r{Slice("b"), Slice("d")};
  struct Case {
    Bound start, end;
    bool expected;
  };
  // Bounds that admit no key can still count as overlapping: from "c" included to "c" excluded
  // gives true because both lie inside the range.
  const Case cases[] = {
      {Bound::excluded(Slice("d")), Bound::unbounded(), false},
      {Bound::included(Slice("d")), Bound::unbounded(), true},
      {Bound::unbounded(), Bound::excluded(Slice("b")), false},
      {Bound::unbounded(), Bound::included(Slice("b")), true},
      {Bound::unbounded(), Bound::unbounded(), true},
      {Bound::included(Slice("a")), Bound::included(Slice("a")), false},
      {Bound::included(Slice("c")), Bound::excluded(Slice("c")), true},
      {Bound::excluded(Slice("a")), Bound::included(Slice("z")), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.overlaps_with_bounds(cases[i].start, cases[i].end), cases[i].expected) << i;
  }
}

}  // namespace
}  // namespace quelm::store::internal_key_test

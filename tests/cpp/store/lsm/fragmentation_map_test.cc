/*
 * Checks the garbage tally that a FragmentationMap keeps for each blob file id: a count, the value
 * bytes and the on-disk bytes. Entries are built directly or counted through the drop callback,
 * then merged, pruned, encoded and decoded. The stored form is compared byte by byte, so a change
 * of layout fails here even when encoder and decoder still agree with each other.
 */
#include "store/lsm/fragmentation_map.h"

#include <gtest/gtest.h>

#include <set>

#include "store/table/value_handle.h"

namespace quelm::store::fragmentation_map_test {
namespace {

using Entries = FragmentationMap::Entries;

// File 2 is in both maps, so its fields are summed: 2+3, 20+30 and 15+25 give {5, 50, 40}. Files 1
// and 3 are in one map each and arrive unchanged.
TEST(FragmentationMapTest, MergeIntoAddsFieldByField) {
  FragmentationMap diff(Entries{{1, {1, 10, 5}}, {2, {2, 20, 15}}});
  FragmentationMap into(Entries{{2, {3, 30, 25}}, {3, {4, 40, 35}}});
  std::move(diff).merge_into(into);
  EXPECT_EQ(into.entries(), (Entries{{1, {1, 10, 5}}, {2, {5, 50, 40}}, {3, {4, 40, 35}}}));
}

TEST(FragmentationMapTest, PruneKeepsOnlyListedBlobFiles) {
  const FragmentationMap full(Entries{{1, {1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3, 3}}});
  FragmentationMap m = full;
  // Id 9 has no entry, and listing it must not create one.
  m.prune(std::set<uint64_t>{2, 9});
  EXPECT_EQ(m.entries(), (Entries{{2, {2, 2, 2}}}));
  m = full;
  m.prune(std::set<uint64_t>{});
  EXPECT_TRUE(m.empty());
}

TEST(FragmentationMapTest, StoredFormBytes) {
  Bytes empty;
  ASSERT_TRUE(FragmentationMap().encode_into(empty));
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 0}));

  // `len` keeps its low 32 bits.
  const FragmentationMap m(Entries{{0x0102030405060708, {0x1'0000'0007, 0x11, 0x22}}});
  Bytes out;
  ASSERT_TRUE(m.encode_into(out));
  // Integers are little-endian, and an entry takes 8+4+8+8 = 28 bytes.
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0,                       // count
                        8, 7, 6, 5, 4, 3, 2, 1,           // id
                        7, 0, 0, 0,                       // len
                        0x11, 0, 0, 0, 0, 0, 0, 0,        // bytes
                        0x22, 0, 0, 0, 0, 0, 0, 0}));     // on_disk_bytes
  EXPECT_EQ(out.size(), 4 + FragmentationMap::kEncodedEntrySize);
  Decoder in(out);
  const auto back = FragmentationMap::decode_from(in);
  ASSERT_TRUE(back) << back.error().debug();
  // The cut `len` comes back as 7, so a count of 2^32 or more does not survive a round trip.
  EXPECT_EQ(back->entries(), (Entries{{0x0102030405060708, {7, 0x11, 0x22}}}));
  EXPECT_TRUE(in.empty());
}

TEST(FragmentationMapTest, DecodeRoundTripAndALaterEntryWins) {
  const FragmentationMap m(Entries{{1, {1, 2, 3}}, {5, {4, 5, 6}}, {9, {7, 8, 9}}});
  Bytes out;
  ASSERT_TRUE(m.encode_into(out));
  Decoder in(out);
  EXPECT_EQ(*FragmentationMap::decode_from(in), m);

  // Built by hand to repeat id 4, with `len` 1 and then 2. The result is 2, not 3: a repeated id
  // replaces the earlier entry instead of adding to it.
  Bytes dup{2, 0, 0, 0};
  for (uint8_t len : {1, 2}) {
    const Bytes e{4, 0, 0, 0, 0, 0, 0, 0, len, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    dup.insert(dup.end(), e.begin(), e.end());
  }
  Decoder dup_in(dup);
  EXPECT_EQ(FragmentationMap::decode_from(dup_in)->entries(), (Entries{{4, {2, 0, 0}}}));
}

TEST(FragmentationMapTest, ShortInputIsUnexpectedEof) {
  const FragmentationMap m(Entries{{1, {1, 2, 3}}, {5, {4, 5, 6}}});
  Bytes full;
  ASSERT_TRUE(m.encode_into(full));
  // Covers each proper prefix of the 60 bytes. At n = 32 the input ends cleanly after the first
  // entry, yet the count of 2 still makes it an error.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Decoder in(ByteView(full.data(), n));
    const auto r = FragmentationMap::decode_from(in);
    ASSERT_FALSE(r);
    const IoError* io = r.error().get_if<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, "UnexpectedEof");
  }
  // A huge count is refused before anything is read or reserved.
  const Bytes huge{0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  Decoder in(huge);
  EXPECT_FALSE(FragmentationMap::decode_from(in));
}

InternalValue dropped(std::string_view key, ValueType type, Bytes value) {
  return *InternalValue::from_components(as_bytes(key), ByteView(value), 1, type);
}

InternalValue indirection(uint64_t blob_file_id, uint32_t size, uint32_t on_disk_size) {
  Bytes v;
  blob::encode_into(v, blob::BlobIndirection{blob::ValueHandle{blob_file_id, 64, on_disk_size}, size});
  return dropped("k", ValueType::Indirection, std::move(v));
}

// Only indirections point into a blob file, so the inline value and both tombstones leave the map
// empty. The two drops for file 7 sum to 100+50 = 150 (0x96) and 60+50 = 110 (0x6E).
TEST(FragmentationMapTest, DroppedIndirectionsCountAndStoreAsGolden) {
  FragmentationMap m;
  DroppedKvCallback& callback = m;
  callback.on_dropped(dropped("k", ValueType::Value, Bytes{1, 2, 3}));
  callback.on_dropped(dropped("k", ValueType::Tombstone, {}));
  callback.on_dropped(dropped("k", ValueType::WeakTombstone, {}));
  EXPECT_TRUE(m.empty());
  callback.on_dropped(indirection(7, 100, 60));
  callback.on_dropped(indirection(7, 50, 50));
  EXPECT_EQ(m.entries(), (Entries{{7, {2, 150, 110}}}));
  Bytes out;
  ASSERT_TRUE(m.encode_into(out));
  EXPECT_EQ(out, (Bytes{0x01, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,
                        0x96, 0, 0, 0, 0, 0, 0, 0, 0x6E, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quelm::store::fragmentation_map_test

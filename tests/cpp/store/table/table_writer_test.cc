/*
 * Checks the bytes that the table writers produce by reading them back, rather than by looking at
 * writer state. The index and filter writers run against an in-memory archive, so their section
 * offsets can be compared directly. The full Writer runs against real files in temporary
 * directories: a fixture creates it, entries go in with keys ascending and sequence numbers
 * descending within a key, finish consumes it, and only then is the path reopened for inspection.
 * Later tests cover the file itself: its mode, and what is left on disk after an empty, dropped,
 * failed or memory-starved writer.
 */
#include "store/table/table_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "base/alloc.h"
#include "store/common/hash.h"
#include "testing/failing_file_ops.h"
#include "store/table/bloom_filter.h"
#include "store/table/file_inspect.h"
#include "store/table/filter_writer.h"
#include "store/table/index_writer.h"

namespace quelm::store::table::table_writer_test {
namespace {

using testing::as_map;
using testing::InspectedFile;
using testing::le64;
using testing::TempDir;

// Both tombstone types get an empty value whatever the caller passes, so the default "v" reaches
// only entries of type Value.
InternalValue iv(std::string_view key, SeqNo seqno, ValueType type = ValueType::Value, std::string_view value = "v") {
  return InternalValue{InternalKey(Slice(key), seqno, type), Slice(type == ValueType::Value ? value : "")};
}

// Zero padding makes byte order equal numeric order, so keys built from a rising i are already
// sorted. The decimal form of i must fit in width, because the subtraction is unsigned and would
// wrap.
std::string key_of(size_t i, size_t width = 16) {
  std::string k = std::to_string(i);
  return std::string(width - k.size(), '0') + k;
}

// An in-memory container with `prefix` bytes of stand-in data blocks already written.
struct MemContainer {
  // Declaration order matters here: vec is built over bytes and archive over vec, and members are
  // initialised in the order they are declared.
  Bytes bytes;
  VecWriter vec{bytes};
  packlet::Writer archive{vec};
  explicit MemContainer(size_t prefix) {
    EXPECT_TRUE(archive.start("data"));
    EXPECT_TRUE(archive.write(Bytes(prefix, 0xDD)));
  }
  // Returns a view into bytes, not a copy, so it is meant for use once the writers have finished
  // appending.
  ByteView at(uint64_t offset, uint32_t size) const { return ByteView(bytes).subspan(offset, size); }
  Block block(BlockHandle h) const {
    auto b = Block::from_bytes(Slice(at(h.offset, h.size)), CompressionType::None, h);
    EXPECT_TRUE(b) << (b ? "" : b.error().debug());
    return std::move(*b);
  }
  // Appending the TOC entry first records the section still being written; without it the last
  // section would be missing from entries(). This changes the archive, so call it only after the
  // writer under test has finished. Repeated calls are fine for lookups, since the first entry
  // with the name is returned.
  uint64_t section_start(std::string_view name) {
    EXPECT_TRUE(archive.append_toc_entry());
    for (const auto& e : archive.entries()) {
      if (e.name == name) return e.pos;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
};

// The weight per handle is the key length plus 48: 16 + 48 = 64, and 4048 + 48 = 4096. So 100
// short keys split into 64 and 36, while exactly 64 of them fill one partition and must not leave
// an empty second one behind.
TEST(IndexWriterTest, PartitionsAreCutAtTheSizeAndIndexedByAbsoluteOffsets) {
  struct Case {
    size_t handles;
    size_t key_len;
    std::vector<size_t> partition_sizes;
  };
  // 16-byte keys weigh 64 bytes each: 64 of them reach 4096. A 4048-byte key reaches it alone.
  const Case cases[] = {{100, 16, {64, 36}}, {3, 4048, {1, 1, 1}}, {64, 16, {64}}, {1, 16, {1}}};
  for (const Case& c : cases) {
    MemContainer file(100);
    PartitionedIndexWriter writer;
    std::vector<KeyedBlockHandle> all;
    for (size_t i = 0; i < c.handles; ++i) {
      // Sequence numbers fall while offsets rise, so every handle is distinct in all its fields
      // and a swapped or repeated one shows up in the comparison below.
      all.push_back(KeyedBlockHandle{Slice(key_of(i, c.key_len)), 1000 - i, BlockHandle{i * 10, 10}});
      ASSERT_TRUE(writer.register_data_block(all.back()));
    }
    auto blocks = writer.finish(file.archive);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(*blocks, c.partition_sizes.size());

    const uint64_t index_start = file.section_start("index");
    EXPECT_EQ(index_start, 100u) << "partitions follow the data blocks";
    const uint64_t tli_start = file.section_start("tli");
    // The tli is the last section and the archive is not finished, so everything from its start to
    // the end of bytes is that one block.
    const auto tli = InspectedFile::handles(file.block(BlockHandle{tli_start, uint32_t(file.bytes.size() - tli_start)}));
    ASSERT_EQ(tli.size(), c.partition_sizes.size());

    size_t next = 0;
    // Starts at the absolute position, 100, not at 0. Offsets counted from the start of the index
    // section would fail on the first partition.
    uint64_t expected_offset = index_start;
    for (size_t p = 0; p < tli.size(); ++p) {
      EXPECT_EQ(tli[p].handle.offset, expected_offset) << "partition " << p;
      const auto part = InspectedFile::handles(file.block(tli[p].handle));
      ASSERT_EQ(part.size(), c.partition_sizes[p]);
      for (const KeyedBlockHandle& h : part) EXPECT_EQ(h, all[next++]);
      // A top-level entry repeats the key and sequence number of the last handle in its partition,
      // which is what lets a lookup choose a partition without opening it.
      EXPECT_EQ(tli[p].end_key, part.back().end_key);
      EXPECT_EQ(tli[p].seqno, part.back().seqno);
      expected_offset += tli[p].handle.size;
    }
    EXPECT_EQ(expected_offset, tli_start) << "index section holds exactly the partitions";
  }
}

// The spill follows the size estimate of 10 * n / 8 whole bytes: 3276 keys give 4095, and 3277
// give 4096, which reaches the limit. One key more than that is registered, so the second
// partition holds a single key.
TEST(FilterWriterTest, PartitionedFilterSpillsAtThe3277thKey) {
  MemContainer file(40);
  PartitionedFilterWriter writer(BloomConstructionPolicy::bits_per_key(10), CompressionType::None);
  std::vector<std::string> keys;
  for (size_t i = 0; i < 3278; ++i) {
    keys.push_back(key_of(i));
    ASSERT_TRUE(writer.register_key(Slice(keys.back())));
  }
  auto blocks = writer.finish(file.archive);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, 2u);

  const uint64_t filter_start = file.section_start("filter");
  const uint64_t tli_start = file.section_start("filter_tli");
  const auto tli = InspectedFile::handles(file.block(BlockHandle{tli_start, uint32_t(file.bytes.size() - tli_start)}));
  ASSERT_EQ(tli.size(), 2u);
  EXPECT_EQ(tli[0].end_key.str(), keys[3276]);
  EXPECT_EQ(tli[1].end_key.str(), keys[3277]);
  // Filter partitions are indexed by user key alone, so the sequence number is written as 0.
  EXPECT_EQ(tli[0].seqno, 0u);
  EXPECT_EQ(tli[0].handle.offset, filter_start);
  EXPECT_EQ(tli[1].handle.offset, filter_start + tli[0].handle.size);

  const Block first = file.block(tli[0].handle);
  EXPECT_EQ(first.header.block_type, BlockType::Filter);
  // The filter stores its size in bits as a 64-bit number at byte 6. 3277 keys need 32770 bits, or
  // 4096.25 bytes; rounding up gives 4097 bytes, which is 32776 bits. The spill estimate rounds
  // down instead, hence 4096 there.
  EXPECT_EQ(decode_fixed64(first.data.data() + 6), 32776u) << "3277 keys at 10 bits, rounded up to whole bytes";
  // Only membership of registered keys is checked. A Bloom filter may also answer yes for a key it
  // never saw, so an absent key would be no firm test.
  for (size_t i = 0; i < 3277; ++i) {
    EXPECT_TRUE(*FilterBlock::maybe_contains_hash(first.data.view(), hash64(as_bytes(keys[i]))));
  }
  const Block second = file.block(tli[1].handle);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(second.data.view(), hash64(as_bytes(keys[3277]))));
}

TEST(FilterWriterTest, FalsePositiveRateEstimateRoundsToWholeBitsPerKey) {
  // 0.01 needs 9.585 bits a key: the estimate counts 9 a key, 9n/8 bytes.
  const BloomConstructionPolicy p = BloomConstructionPolicy::false_positive_rate(0.01f);
  // 9 * 1000 / 8 = 1125, whereas the unrounded 9.585 bits would give about 1198. The two 10-bit
  // estimates below sit on either side of the 4096-byte limit that decides when a filter partition
  // spills.
  EXPECT_EQ(p.estimated_bytes(1000), 1125u);
  EXPECT_EQ(BloomConstructionPolicy::bits_per_key(10).estimated_bytes(3277), 4096u);
  EXPECT_EQ(BloomConstructionPolicy::bits_per_key(10).estimated_bytes(3276), 4095u);
}

// With no keys registered, finish returns a block count of 0 and must not start a section. The TOC
// entry appended afterwards therefore closes "data", still the open section.
TEST(FilterWriterTest, NoKeysWriteNoSections) {
  MemContainer file(10);
  FullFilterWriter full;
  PartitionedFilterWriter partitioned(BloomConstructionPolicy{}, CompressionType::None);
  EXPECT_EQ(*full.finish(file.archive), 0u);
  EXPECT_EQ(*partitioned.finish(file.archive), 0u);
  ASSERT_TRUE(file.archive.append_toc_entry());
  ASSERT_EQ(file.archive.entries().size(), 1u);
  EXPECT_EQ(file.archive.entries()[0].name, "data");
}

// ---------------------------------------------------------------------------------------
// Table writer

struct TableFixture {
  TempDir dir;
  // Needs dir to be constructed already, so it has to stay declared after it.
  std::string path = dir.file("7");

  Writer make(uint8_t level = 2) {
    auto w = Writer::create(path, 7, level, FileOps::system());
    EXPECT_TRUE(w) << (w ? "" : w.error().debug());
    return std::move(*w);
  }
  // Takes the writer by value because finishing consumes it. The result has two layers: the outer
  // one is the error, the inner optional is empty when no table was written. Either case is
  // recorded as a test failure and yields a default WrittenTable, so the calling test can go on.
  static WrittenTable finish(Writer w) {
    auto r = std::move(w).finish();
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : WrittenTable{};
  }
};

// Every entry of a table, read through its index (full or partitioned) and data blocks.
std::vector<InternalValue> read_all(const InspectedFile& f) {
  // The meta block comes first because it names the compression of the data and index blocks,
  // without which neither can be decoded.
  const auto meta = as_map(f.meta_at(f.entry("meta").pos));
  const auto data_compression = static_cast<CompressionType>(meta.at("compression#data").at(0));
  const auto index_compression = static_cast<CompressionType>(meta.at("compression#index").at(0));
  std::vector<KeyedBlockHandle> data_handles;
  const auto tli = InspectedFile::handles(f.block_at(f.entry("tli").pos, index_compression));
  // The presence of an "index" section tells the two layouts apart. With it, tli entries point to
  // index partitions that hold the data handles; without it, the tli entries are the data handles
  // themselves.
  if (f.toc().section("index") != nullptr) {
    for (const auto& p : tli) {
      for (const auto& h : InspectedFile::handles(f.block(p.handle, index_compression))) data_handles.push_back(h);
    }
  } else {
    data_handles = tli;
  }
  EXPECT_EQ(data_handles.size(), le64(meta.at("block_count#data")));
  std::vector<InternalValue> out;
  uint64_t expected_offset = 0;
  for (const auto& h : data_handles) {
    EXPECT_EQ(h.handle.offset, expected_offset) << "data blocks lie back to back from offset 0";
    expected_offset += h.handle.size;
    const auto items = InspectedFile::entries(f.block(h.handle, data_compression));
    // The index entry must carry the exact last key and sequence number of its block. Calling
    // back() also relies on the writer never emitting an empty data block.
    EXPECT_EQ(items.back().key.user_key, h.end_key);
    EXPECT_EQ(items.back().key.seqno, h.seqno);
    out.insert(out.end(), items.begin(), items.end());
  }
  // Together with the offset check in the loop, this proves that the indexed blocks cover the data
  // section with no gap, overlap or unindexed tail.
  EXPECT_EQ(expected_offset, f.entry("data").len);
  return out;
}

TEST(TableWriterTest, OneEntryTableHasExactlyItsSectionsAndProperties) {
  TableFixture t;
  Writer w = t.make(3);
  ASSERT_TRUE(w.write(iv("abc", 42, ValueType::Value, "hello")));
  const WrittenTable table = TableFixture::finish(std::move(w));
  EXPECT_EQ(table.id, 7u);

  const InspectedFile f(t.path);
  // The checksum covers the whole file as it lies on disk, including the meta section and whatever
  // the archive writes after it.
  EXPECT_EQ(table.checksum, Checksum(hash128(f.bytes())));
  EXPECT_EQ(f.section_names(), (std::vector<std::string>{"data", "tli", "filter", "table_version", "meta"}));
  EXPECT_EQ(Bytes(f.section("table_version").begin(), f.section("table_version").end()), Bytes{0x03});
  EXPECT_EQ(f.entry("data").pos, 0u);

  const auto tli = InspectedFile::handles(f.block_at(f.entry("tli").pos, CompressionType::None));
  ASSERT_EQ(tli.size(), 1u);
  EXPECT_EQ(tli[0].handle, (BlockHandle{0, static_cast<uint32_t>(f.entry("data").len)}));
  EXPECT_EQ(tli[0].end_key.str(), "abc");
  EXPECT_EQ(tli[0].seqno, 42u);

  const Block filter = f.block_at(f.entry("filter").pos, CompressionType::None);
  EXPECT_EQ(filter.header.block_type, BlockType::Filter);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(filter.data.view(), hash64(as_bytes("abc"))));

  const Block meta_block = f.block_at(f.entry("meta").pos, CompressionType::None);
  EXPECT_EQ(meta_block.header.block_type, BlockType::Meta);
  EXPECT_EQ(f.entry("meta").len, Header::kSize + meta_block.header.data_length);
  const auto props = f.meta_at(f.entry("meta").pos);
  const std::vector<std::string> names = {
      "block_count#data", "block_count#filter", "block_count#index", "checksum_type", "compression#data",
      "compression#index", "crate_version", "created_at", "data_block_hash_ratio", "file_size",
      "filter_hash_type", "index_keys_have_seqno", "initial_level", "item_count", "key#max", "key#min",
      "key_count", "prefix_truncation#data", "prefix_truncation#index", "restart_interval#data",
      "restart_interval#index", "seqno#max", "seqno#min", "table_id", "table_version", "tombstone_count",
      "user_data_size", "weak_tombstone_count", "weak_tombstone_reclaimable"};
  std::vector<std::string> got;
  for (const auto& [k, v] : props) got.push_back(k);
  // Compared before as_map, so this pins the stored order as well as the set of names. The names
  // are in byte order, where '#' sorts before '_': "key#min" comes ahead of "key_count".
  EXPECT_EQ(got, names);

  const auto m = as_map(props);
  const Bytes u8_1{1}, u8_0{0};
  EXPECT_EQ(le64(m.at("block_count#data")), 1u);
  EXPECT_EQ(le64(m.at("block_count#filter")), 1u);
  EXPECT_EQ(le64(m.at("block_count#index")), 1u);
  EXPECT_EQ(m.at("checksum_type"), u8_0);
  EXPECT_EQ(m.at("compression#data"), u8_0);
  EXPECT_EQ(m.at("crate_version"), (Bytes{'3', '.', '1', '.', '1', '0'}));
  EXPECT_EQ(m.at("created_at").size(), 16u);
  EXPECT_EQ(m.at("data_block_hash_ratio"), (Bytes{0, 0, 0, 0}));
  // Despite its name, this property holds the length of the data section, not of the whole file.
  EXPECT_EQ(le64(m.at("file_size")), f.entry("data").len);
  EXPECT_EQ(m.at("index_keys_have_seqno"), u8_1);
  EXPECT_EQ(m.at("initial_level"), Bytes{3});
  EXPECT_EQ(le64(m.at("item_count")), 1u);
  EXPECT_EQ(m.at("key#max"), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(m.at("key#min"), m.at("key#max"));
  EXPECT_EQ(le64(m.at("key_count")), 1u);
  EXPECT_EQ(m.at("prefix_truncation#data"), u8_1);
  EXPECT_EQ(m.at("restart_interval#data"), Bytes{16});
  EXPECT_EQ(m.at("restart_interval#index"), Bytes{1});
  EXPECT_EQ(le64(m.at("seqno#max")), 42u);
  EXPECT_EQ(le64(m.at("seqno#min")), 42u);
  EXPECT_EQ(le64(m.at("table_id")), 7u);
  EXPECT_EQ(m.at("table_version"), Bytes{3});
  EXPECT_EQ(le64(m.at("tombstone_count")), 0u);
  // With one uncompressed block, the data section is a header plus payload, so taking off the
  // header leaves the payload size that the property counts.
  EXPECT_EQ(le64(m.at("user_data_size")), f.entry("data").len - Header::kSize);
}

// One entry weighs 3001 bytes and does not fill a block; two weigh 6002 and do. Sequence numbers 5
// to 1 thus land as {5, 4}, {3, 2} and {1}, which gives end numbers 4, 2 and 1. Versions of one
// user key may span blocks, so the index needs the sequence number to tell the three "k" entries
// apart.
TEST(TableWriterTest, BlocksAreCutWhenKeyAndValueBytesReachTheBlockSize) {
  TableFixture t;
  Writer w = t.make();
  const std::string value(3000, 'x');
  for (SeqNo s = 5; s >= 1; --s) ASSERT_TRUE(w.write(iv("k", s, ValueType::Value, value)));
  TableFixture::finish(std::move(w));

  const InspectedFile f(t.path);
  const auto tli = InspectedFile::handles(f.block_at(f.entry("tli").pos, CompressionType::None));
  ASSERT_EQ(tli.size(), 3u);
  const std::vector<size_t> sizes = {2, 2, 1};
  const std::vector<SeqNo> end_seqnos = {4, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tli[i].end_key.str(), "k");
    EXPECT_EQ(tli[i].seqno, end_seqnos[i]);
    EXPECT_EQ(InspectedFile::entries(f.block(tli[i].handle, CompressionType::None)).size(), sizes[i]);
  }
  const auto m = as_map(f.meta_at(f.entry("meta").pos));
  EXPECT_EQ(le64(m.at("key_count")), 1u);
  EXPECT_EQ(le64(m.at("item_count")), 5u);
  EXPECT_EQ(le64(m.at("seqno#min")), 1u);
  EXPECT_EQ(le64(m.at("seqno#max")), 5u);
  EXPECT_EQ(read_all(f).size(), 5u);
}

// A weak tombstone counts in both tombstone_count and weak_tombstone_count. It is also reclaimable
// when the next entry is a value of the same user key: "a" followed by "a" counts, "a" followed by
// "b" does not, nor does one that ends the table. An ordinary tombstone over a value is never
// reclaimable.
TEST(TableWriterTest, TombstoneCounters) {
  struct Case {
    std::vector<InternalValue> entries;
    uint64_t tombstones, weak, reclaimable;
  };
  const Case cases[] = {
      {{iv("a", 2, ValueType::WeakTombstone), iv("a", 1)}, 1, 1, 1},
      {{iv("a", 2, ValueType::WeakTombstone), iv("b", 1)}, 1, 1, 0},
      {{iv("a", 3, ValueType::Tombstone), iv("a", 2), iv("b", 9, ValueType::WeakTombstone)}, 2, 1, 0},
      {{iv("a", 3, ValueType::Tombstone), iv("a", 2)}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    TableFixture t;
    Writer w = t.make();
    for (const auto& e : c.entries) ASSERT_TRUE(w.write(e));
    TableFixture::finish(std::move(w));
    const auto m = as_map(InspectedFile(t.path).meta_at(InspectedFile(t.path).entry("meta").pos));
    EXPECT_EQ(le64(m.at("tombstone_count")), c.tombstones);
    EXPECT_EQ(le64(m.at("weak_tombstone_count")), c.weak);
    EXPECT_EQ(le64(m.at("weak_tombstone_reclaimable")), c.reclaimable);
  }
}

// Exactly 0 bits per key is valid and turns the filter off, while 0.5 and a false positive rate of
// 1.0 are rejected at the setter, before any entry is written. Asking for a partitioned filter
// afterwards does not turn it back on: neither "filter" nor "filter_tli" appears, yet the block
// count property is still written, as 0.
TEST(TableWriterTest, NoFilterWithZeroBitsPerKeyAndInvalidPoliciesRefusedWhenSet) {
  TableFixture t;
  Writer w = t.make();
  auto refused = w.use_bloom_policy(BloomConstructionPolicy::bits_per_key(0.5f));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("bits per key must be at least 1"), std::string::npos);
  EXPECT_FALSE(w.use_bloom_policy(BloomConstructionPolicy::false_positive_rate(1.0f)));
  ASSERT_TRUE(w.use_bloom_policy(BloomConstructionPolicy::bits_per_key(0.0f)));
  w.use_partitioned_filter();
  ASSERT_TRUE(w.write(iv("a", 1)));
  ASSERT_TRUE(w.write(iv("b", 1)));
  TableFixture::finish(std::move(w));
  const InspectedFile f(t.path);
  EXPECT_EQ(f.section_names(), (std::vector<std::string>{"data", "tli", "table_version", "meta"}));
  EXPECT_EQ(le64(as_map(f.meta_at(f.entry("meta").pos)).at("block_count#filter")), 0u);
}

TEST(TableWriterTest, PartitionedCompressedTableReadsBackThroughItsIndex) {
  for (const bool partitioned : {false, true}) {
    for (const CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
      TableFixture t;
      Writer w = t.make();
      w.settings().data_block_compression = c;
      w.settings().data_block_restart_interval = 4;
      // Small blocks make the index large enough to split. Entries average about 39 bytes, so
      // 512-byte blocks hold around 14 of them and 4000 entries make close to 290 blocks, well
      // past the 64 handles that fill an index partition with 16-byte keys.
      w.settings().data_block_size = 512;
      w.use_index_block_compression(c);
      if (partitioned) {
        w.use_partitioned_index();
        w.use_partitioned_filter();
      }
      std::vector<InternalValue> written;
      for (size_t i = 0; i < 4000; ++i) {
        // Each key is written twice, first with sequence number 100 and then 99, so 4000 entries
        // yield a key_count of 2000. Value lengths cycle through 20 to 26 and the fill letter
        // through 26, so neighbouring values differ and a misplaced one is noticed.
        const std::string key = key_of(i / 2);
        written.push_back(iv(key, 100 - i % 2, ValueType::Value, std::string(20 + i % 7, char('a' + i % 26))));
        ASSERT_TRUE(w.write(written.back()));
      }
      TableFixture::finish(std::move(w));

      const InspectedFile f(t.path);
      const std::vector<std::string> sections =
          partitioned ? std::vector<std::string>{"data", "index", "tli", "filter", "filter_tli", "table_version", "meta"}
                      : std::vector<std::string>{"data", "tli", "filter", "table_version", "meta"};
      EXPECT_EQ(f.section_names(), sections);
      const auto got = read_all(f);
      ASSERT_EQ(got.size(), written.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].key, written[i].key);
        ASSERT_EQ(got[i].value, written[i].value);
      }
      const auto m = as_map(f.meta_at(f.entry("meta").pos));
      EXPECT_EQ(le64(m.at("key_count")), 2000u);
      EXPECT_EQ(m.at("compression#data"), Bytes{static_cast<uint8_t>(c)});
      if (partitioned) {
        EXPECT_GT(le64(m.at("block_count#index")), 1u);
        EXPECT_GT(le64(m.at("block_count#filter")), 0u);
        // Filter partitions are found from "filter_tli" by absolute offsets; every key passes.
        const auto ftli = InspectedFile::handles(f.block_at(f.entry("filter_tli").pos, c));
        // Decoding the filter index with c shows that use_index_block_compression applies to it as
        // well as to the main index.
        EXPECT_EQ(ftli.size(), le64(m.at("block_count#filter")));
        EXPECT_EQ(ftli.front().handle.offset, f.entry("filter").pos);
        EXPECT_EQ(ftli.back().end_key.str(), key_of(1999));
      }
    }
  }
}

TEST(TableWriterTest, FilesAreCreatedWithMode0666LessTheUmask) {
  // The umask belongs to the whole process, so it is set before the file is created and put back
  // for the tests that follow. 0666 with the bits of 027 cleared is 0640.
  const mode_t old = ::umask(027);
  TableFixture t;
  Writer w = t.make();
  ASSERT_TRUE(w.write(iv("a", 1)));
  TableFixture::finish(std::move(w));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(t.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Finishing with no entries is a success, not an error: the result holds an empty optional, and
// the file made by create is removed.
TEST(TableWriterTest, EmptyWriterLeavesNoFile) {
  TableFixture t;
  Writer w = t.make();
  auto r = std::move(w).finish();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(t.path));
}

// Creation must be exclusive, and the failure path must not apply the usual cleanup, since this
// file was not made by the writer.
TEST(TableWriterTest, CreateOnAnExistingPathFailsAndLeavesTheFileAlone) {
  TableFixture t;
  testing::write_file(t.path, Bytes{1, 2, 3});
  auto w = Writer::create(t.path, 7, 0, FileOps::system());
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().debug().find("AlreadyExists"), std::string::npos) << w.error().debug();
  EXPECT_EQ(testing::read_file(t.path), (Bytes{1, 2, 3}));
}

TEST(TableWriterTest, DroppedWriterRemovesItsFile) {
  TableFixture t;
  {
    Writer w = t.make();
    for (size_t i = 0; i < 500; ++i) ASSERT_TRUE(w.write(iv(key_of(i), 1)));
    EXPECT_TRUE(std::filesystem::exists(t.path));
  }
  EXPECT_FALSE(std::filesystem::exists(t.path));
}

// For each kind of file operation, n selects which occurrence fails, and n grows until a run
// succeeds, meaning that n has passed the last occurrence. This reaches every call site without a
// fixed count. Success at n = 0 would mean the operation was never used, so it is reported as a
// failure.
TEST(TableWriterTest, AnInjectedFailureAtAnyStepLeavesNoFile) {
  using quelm::testing::FileOp;
  const quelm::testing::FileOpSet steps[] = {FileOp::Open, quelm::testing::kAnyWrite, quelm::testing::kFileSync,
                                             FileOp::DirSync};
  for (const quelm::testing::FileOpSet step : steps) {
    for (int n = 0;; ++n) {
      // Directory and file operations are new on each pass, so leftovers or counts from the
      // previous failure cannot affect this one.
      TempDir dir;
      const std::string path = dir.file("1");
      auto ops = std::make_shared<quelm::testing::FailingFileOps>();
      ops->fail(step, ENOSPC, n);
      auto w = Writer::create(path, 1, 0, ops);
      StoreResult<std::optional<WrittenTable>> result = w ? StoreResult<std::optional<WrittenTable>>() : store::fail(w.error());
      if (w) {
        // Small blocks and a partitioned index spread the output over more steps, which gives more
        // distinct points at which to fail.
        w->settings().data_block_size = 256;
        w->use_partitioned_index();
        StoreStatus written;
        // Stops at the first failed write. The writer is then not finished, so its cleanup depends
        // on the drop below.
        for (size_t i = 0; i < 300 && written; ++i) written = w->write(iv(key_of(i), 1));
        result = written ? std::move(*w).finish() : store::fail(written.error());
        // The drop must come before the directory is listed, because the destructor does the
        // cleanup. After a successful finish it must leave the file in place, which the checksum
        // read below confirms.
        w = store::fail(Error::unrecoverable());  // drops the writer
      }
      if (result) {
        EXPECT_GT(n, 0) << "the step never ran";
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->checksum, Checksum(hash128(testing::read_file(path))));
        break;  // every occurrence of this step has been failed once
      }
      EXPECT_NE(result.error().debug().find(std::strerror(ENOSPC)), std::string::npos) << result.error().debug();
      // Checks the whole directory rather than just path, so a leftover file under another name
      // would be caught too.
      EXPECT_TRUE(testing::list_dir(dir.path()).empty()) << "step " << step << " #" << n;
    }
  }
}

// A value too large for the memory the block needs: the write that spills the block is the
// store's resource error (ENOMEM), not an exception that ends the process, and none of the
// block reaches the file; a table of ordinary entries is still written afterwards.
TEST(TableWriterTest, RefusedBlockMemoryIsAResourceErrorWithNothingWritten) {
  TableFixture t;
  Writer w = t.make();
  // Built before the limit is in force, so the refusal comes from the write and not from preparing
  // its input. At 2 MiB the entry exceeds the block size by itself, so this single write already
  // has to spill, with only 1 MiB allowed.
  const std::string big(2 << 20, 'x');
  // The file exists from create onwards, so its size is compared with an earlier reading instead
  // of testing for absence.
  const auto before = std::filesystem::file_size(t.path);
  {
    ScopedAllocationLimit limit(1 << 20);
    auto r = w.write(iv("big", 1, ValueType::Value, big));
    ASSERT_FALSE(r);
    const auto* io = r.error().get_if<IoError>();
    ASSERT_NE(io, nullptr) << r.error().debug();
    EXPECT_EQ(io->code, ENOMEM);
  }
  EXPECT_EQ(std::filesystem::file_size(t.path), before);

  // The same 2 MiB entry is written again outside the limit's scope, which shows that the size
  // itself is acceptable and that the refusal has no lasting effect on later writers.
  TableFixture other;
  Writer ok_writer = other.make();
  ASSERT_TRUE(ok_writer.write(iv("big", 1, ValueType::Value, big)));
  TableFixture::finish(std::move(ok_writer));
}

}  // namespace
}  // namespace quelm::store::table::table_writer_test

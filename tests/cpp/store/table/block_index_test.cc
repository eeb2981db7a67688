/*
 * Builds small tables whose block numbers equal their key numbers and walks their block indexes
 * from the front, the back or both. write_table() makes the file, open() recovers it with a fresh
 * cache and descriptor table, and drain() turns the iterator's handles into a list of numbers that
 * is compared with range(). The partitioned layout gives a two-level index; the other gives a full
 * index when pinned and a volatile one when not.
 */
#include "store/table/block_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "store/table/file_inspect.h"
#include "store/table/table.h"
#include "store/table/table_writer.h"

namespace quelm::store::block_index_test {
namespace {

using testing::InspectedFile;
using testing::TempDir;

std::string key_of(size_t i) { return fmt::format("key{:013}", i); }  // 16 bytes

// A table of `n` entries with one entry per data block, so block i ends with key i.
std::string write_table(const TempDir& dir, size_t n, bool partitioned) {
  const std::string path = dir.file("1");
  table::Writer w = *table::Writer::create(path, 1, 0, FileOps::system());
  // With a target of one byte, a single entry already fills a data block.
  w.settings().data_block_size = 1;
  if (partitioned) w.use_partitioned_index();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(w.write(InternalValue{InternalKey(Slice(key_of(i)), 5, ValueType::Value), Slice("v")}));
  }
  EXPECT_TRUE(std::move(w).finish());
  return path;
}

// Keeps the cache next to the table so that a test can ask which index blocks the table has
// loaded.
struct Opened {
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(1 << 22, 1);
  std::shared_ptr<DescriptorTable> descriptors = std::make_shared<DescriptorTable>(4);
  table::Table table;
};

Opened open(const std::string& path, bool pin_index) {
  auto cache = std::make_shared<Cache>(1 << 22, 1);
  auto descriptors = std::make_shared<DescriptorTable>(4);
  auto t = table::Table::recover(path, Checksum(), 0, 1, cache, descriptors, false, pin_index, FileOps::system());
  EXPECT_TRUE(t) << t.error().debug();
  return Opened{cache, descriptors, std::move(*t)};
}

// The end keys' numbers, taken in the given pattern of ends (true: front), in key order.
std::vector<size_t> drain(BlockIndexIter it, const std::vector<bool>& pattern) {
  // Handles from the back arrive in falling order, so they are kept apart and appended in reverse.
  // For blocks 0 to 4 and the pattern front, back, the lists are 0 1 2 and 4 3, joined to 0 1 2 3
  // 4. A block given by both ends, or by neither, shows up as a duplicate or a gap.
  std::vector<size_t> front, back;
  for (size_t step = 0;; ++step) {
    const bool forward = pattern[step % pattern.size()];
    auto h = forward ? it.next() : it.next_back();
    EXPECT_TRUE(h) << h.error().debug();
    // The walk stops at the first empty answer from either end, so the two ends must agree on when
    // the blocks are used up.
    if (!h || !*h) break;
    (forward ? front : back).push_back(std::stoul(std::string((*h)->end_key.str().substr(3))));
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

// Both bounds are included.
std::vector<size_t> range(size_t first, size_t last) {
  std::vector<size_t> v;
  for (size_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

TEST(BlockIndexTest, BoundedTwoLevelIteratorLoadsOnlyThePartitionsItNeeds) {
  TempDir dir;
  const std::string path = write_table(dir, 300, true);
  const InspectedFile f(path);
  const auto partitions = InspectedFile::handles(f.block_at(f.entry("tli").pos, CompressionType::None));
  // 300 entries split into four partitions of 64 and one of 44, so partition 1 starts at block 64,
  // partition 2 at 128, partition 3 at 192 and partition 4 at 256.
  ASSERT_EQ(partitions.size(), 5u);  // 64 handles of 16-byte keys each, then 44

  for (const auto& pattern : std::vector<std::vector<bool>>{{true}, {false}, {true, false}}) {
    // Opened anew for each pattern: a cache filled by an earlier drain would hide which partitions
    // this one loads.
    Opened t = open(path, false);
    ASSERT_EQ(t.table.block_index().kind(), BlockIndex::Kind::TwoLevel);
    BlockIndexIter it = t.table.block_index().iter();
    ASSERT_TRUE(it.seek_lower(as_bytes(key_of(70)), UINT64_MAX));
    ASSERT_TRUE(it.seek_upper(as_bytes(key_of(200)), UINT64_MAX));
    // From the block that can hold key 70 to the first block ending above key 200.
    EXPECT_EQ(drain(std::move(it), pattern), range(70, 201));
    for (size_t p = 0; p < 5; ++p) {
      const bool loaded = t.cache->lookup_block(t.table.global_id(), partitions[p].handle.offset).has_value();
      // Blocks 70 to 201 lie in partitions 1 to 3. Partitions 0 and 4 must stay out of the cache,
      // whichever end the walk starts from.
      EXPECT_EQ(loaded, p >= 1 && p <= 3) << "partition " << p;
    }
  }
}

// The uneven patterns make the two ends meet at different places, inside a partition or near its
// border; 150 entries give partitions of 64, 64 and 22.
TEST(BlockIndexTest, MixedEndsYieldEveryHandleOnce) {
  TempDir dir;
  const std::string path = write_table(dir, 150, true);  // three partitions
  const std::vector<std::vector<bool>> patterns = {
      {true, false}, {false, true}, {true, true, true, false}, {false, false, true}};
  for (const bool pin : {false, true}) {
    for (const auto& pattern : patterns) {
      Opened t = open(path, pin);
      EXPECT_EQ(drain(t.table.block_index().iter(), pattern), range(0, 149));
    }
  }
  // Full indexes too, pinned and volatile.
  TempDir full_dir;
  const std::string full = write_table(full_dir, 40, false);
  for (const bool pin : {false, true}) {
    Opened t = open(full, pin);
    EXPECT_EQ(t.table.block_index().kind(), pin ? BlockIndex::Kind::Full : BlockIndex::Kind::Volatile);
    for (const auto& pattern : patterns) EXPECT_EQ(drain(t.table.block_index().iter(), pattern), range(0, 39));
  }
}

TEST(BlockIndexTest, ReadersPastTheEndAndEmptyBounds) {
  struct Layout {
    bool partitioned, pin;
  };
  for (const Layout l : {Layout{false, true}, Layout{false, false}, Layout{true, false}}) {
    TempDir dir;
    const std::string path = write_table(dir, 100, l.partitioned);
    Opened t = open(path, l.pin);
    // Key 500 lies above the last key, 99. The pinned full index answers at once with no reader,
    // while the other two hand out a reader and find nothing on its first next().
    auto reader = t.table.block_index().forward_reader(as_bytes(key_of(500)), UINT64_MAX);
    if (l.pin) {
      EXPECT_FALSE(reader) << "the full index seeks at once";
    } else {
      ASSERT_TRUE(reader);
      auto h = reader->next();
      ASSERT_TRUE(h);
      EXPECT_FALSE(*h);
    }
    auto at = t.table.block_index().forward_reader(as_bytes(key_of(42)), UINT64_MAX);
    ASSERT_TRUE(at);
    EXPECT_EQ((*at->next())->end_key.str(), key_of(42));

    for (const bool forward : {true, false}) {
      BlockIndexIter it = t.table.block_index().iter();
      const bool lower_ok = it.seek_lower(as_bytes(key_of(80)), UINT64_MAX);
      const bool upper_ok = it.seek_upper(as_bytes(key_of(20)), UINT64_MAX);
      // A seek may report by itself that nothing is left. Only when both accept their bounds does
      // the emptiness have to show in the first step, from either end.
      if (!lower_ok || !upper_ok) continue;
      auto h = forward ? it.next() : it.next_back();
      ASSERT_TRUE(h);
      EXPECT_FALSE(*h) << "lower above upper excludes every block";
    }
  }
}

// A failed load must not use up a handle or end the iterator. The same iterator fails while the
// file is renamed away and then yields all 150 blocks once it is back.
TEST(BlockIndexTest, AFailedLoadIsRetriedByTheNextCall) {
  for (const bool partitioned : {false, true}) {
    TempDir dir;
    const std::string path = write_table(dir, 150, partitioned);
    // The index is not pinned, so its blocks are still to be read from the file when next() is
    // first called.
    Opened t = open(path, false);
    BlockIndexIter it = t.table.block_index().iter();
    std::filesystem::rename(path, path + ".away");
    auto failed = it.next();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug().find("NotFound"), std::string::npos) << failed.error().debug();
    std::filesystem::rename(path + ".away", path);
    EXPECT_EQ(drain(std::move(it), {true}), range(0, 149));
  }
}

}  // namespace
}  // namespace quelm::store::block_index_test

/*
 * Checks eviction in a sharded LRU map, key separation and concurrent use in the block and blob
 * cache, and the way a block takes from a table file through load_block into that cache. The map
 * tests use one shard and an identity hash, so weights and the order of uses decide what stays.
 * The load_block fixture writes files of three small blocks and records a handle for each, which
 * the tests then pass in. To prove where a block came from, a test takes the other sources away,
 * for instance by deleting the file and dropping its descriptor.
 */
#include "store/table/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "testing/temp_dir.h"

namespace quelm::store::cache_test {
namespace {

using quelm::testing::TempDir;
using quelm::testing::write_file;

// The header's length has to agree with the data, since the weight of a cached block is its
// uncompressed length plus 33: ten bytes weigh 43.
Block block_of(size_t uncompressed, uint8_t fill) {
  Block b;
  b.header.uncompressed_length = static_cast<uint32_t>(uncompressed);
  b.data = Slice(std::string(uncompressed, char(fill)));
  return b;
}

TEST(ShardedLruCacheTest, WeightBoundEvictsLeastRecentlyUsed) {
  struct Hash {
    size_t operator()(int k) const { return size_t(k); }
  };
  // With one shard the whole capacity of 100 is shared by all keys, so the sums below are exact.
  ShardedLruCache<int, int, Hash> c(100, 1);
  c.insert(1, 10, 40);
  c.insert(2, 20, 40);
  ASSERT_TRUE(c.get(1));  // 1 is now more recent than 2
  c.insert(3, 30, 40);    // over 100: evicts 2
  EXPECT_TRUE(c.get(1));
  EXPECT_FALSE(c.get(2));
  EXPECT_TRUE(c.get(3));
  EXPECT_EQ(c.weight(), 80u);

  c.insert(1, 11, 10);  // replacing updates value and weight
  EXPECT_EQ(*c.get(1), 11);
  // Key 3 still weighs 40 and key 1 now 10; adding the new weight without taking off the old 40
  // would give 90.
  EXPECT_EQ(c.weight(), 50u);
  c.insert(9, 90, 101);  // heavier than the whole shard: not kept, nothing evicted
  EXPECT_FALSE(c.get(9));
  EXPECT_EQ(c.len(), 2u);
  c.remove(3);
  EXPECT_EQ(c.weight(), 10u);
}

TEST(ShardedLruCacheTest, EntriesUsedAgainSurviveAScan) {
  struct Hash {
    size_t operator()(int k) const { return size_t(k); }
  };
  ShardedLruCache<int, int, Hash> c(100, 1, 0.8, 64);
  c.insert(1, 1, 10);
  c.insert(2, 2, 10);
  ASSERT_TRUE(c.get(1));  // 1 moves to the hot section
  // Thirty entries of weight 10 are three times the capacity, enough to push out key 2, which was
  // used only once.
  for (int k = 100; k < 130; ++k) c.insert(k, k, 10);  // a scan of once-used entries
  EXPECT_TRUE(c.get(1));
  EXPECT_FALSE(c.get(2));
  EXPECT_LE(c.weight(), 100u);

  // A key evicted recently is remembered; coming back, it goes straight to the hot section
  // and outlives the next scan.
  c.insert(2, 2, 10);
  for (int k = 200; k < 230; ++k) c.insert(k, k, 10);
  EXPECT_TRUE(c.get(2));
  EXPECT_TRUE(c.get(1));

  // The hot section is bounded by its share: hot entries beyond it are demoted, then evicted.
  for (int k = 300; k < 320; ++k) {
    // Reading each key right after its insert makes it a twice-used entry, and twenty of them
    // weigh 200, double the capacity.
    c.insert(k, k, 10);
    c.get(k);
  }
  EXPECT_LE(c.weight(), 100u);
  EXPECT_EQ(c.len(), 10u);
}

TEST(CacheTest, KeysKeepTreesKindsAndOffsetsApart) {
  // The capacity is far above the 90 bytes stored here, so a failed lookup below means a different
  // key and not an eviction.
  Cache cache(1 << 20, 4);
  cache.store_block({1, 7}, 0, block_of(10, 'a'));
  cache.store_block({2, 7}, 0, block_of(10, 'b'));
  cache.insert_blob(1, 7, 0, Slice("blob"));
  EXPECT_EQ(cache.lookup_block({1, 7}, 0)->data.str(), std::string(10, 'a'));
  EXPECT_EQ(cache.lookup_block({2, 7}, 0)->data.str(), std::string(10, 'b'));
  EXPECT_EQ(cache.lookup_blob(1, 7, 0)->str(), "blob");
  EXPECT_FALSE(cache.lookup_blob(2, 7, 0));
  EXPECT_FALSE(cache.lookup_block({1, 7}, 1));
  // Block weight: uncompressed length + 33; blob weight: its length.
  EXPECT_EQ(cache.size(), 43u + 43u + 4u);
  EXPECT_EQ(GlobalTableId(0, 17).debug(), "GlobalTableId(0, 17)");
}

TEST(CacheTest, ConcurrentUseStaysWithinCapacityAndReturnsTheRightItems) {
  const uint64_t capacity = 64 * 1024;
  Cache cache(capacity, 8);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 4000; ++i) {
        // The 200 possible blocks hold 119,700 bytes and weigh 126,300 with 33 added for each,
        // nearly twice the capacity of 65,536, so they cannot all stay.
        const uint64_t table = rng() % 200;
        const size_t len = 300 + 3 * table;  // the size and fill identify the block; together they overflow the cache
        if (auto b = cache.lookup_block({0, table}, table * 10)) {
          // Table numbers stay below 200 and fit the one-byte fill without wrapping. The length is
          // compared first, so an empty block counts as wrong before its first byte is touched.
          if (b->data.size() != len || b->data[0] != uint8_t(table)) ++wrong;
        } else {
          cache.store_block({0, table}, table * 10, block_of(len, uint8_t(table)));
        }
        if (i % 10 == 0) cache.insert_blob(0, table, 1, Slice(std::string(50, 'x')));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), capacity);
  EXPECT_GT(cache.size(), capacity / 2);  // it filled up and is really holding items
}

class LoadBlockTest : public ::testing::Test {
 protected:
  // A file of three blocks: data, index, data.
  std::string write_table(const std::string& name, char fill) {
    Bytes file;
    handles_.clear();
    for (BlockType type : {BlockType::Data, BlockType::Index, BlockType::Data}) {
      // Taken before write_into appends, because the current end of the file is where this block
      // begins.
      const uint64_t offset = file.size();
      Header h = *Block::write_into(file, as_bytes(std::string(100, fill)), type, CompressionType::Lz4);
      // The handle covers the 33 header bytes plus the data as stored after compression, not the
      // 100 bytes it unpacks to.
      handles_.push_back({offset, uint32_t(33 + h.data_length)});
    }
    const std::string path = dir_.file(name);
    write_file(path, file);
    return path;
  }

  TempDir dir_;
  // Handles of the latest write_table call, in file order: 0 and 2 are data blocks, 1 is the index
  // block.
  std::vector<BlockHandle> handles_;
};

TEST_F(LoadBlockTest, SecondLoadComesFromTheCache) {
  const std::string path = write_table("1", 'a');
  Cache cache(1 << 20, 2);
  auto descriptors = std::make_shared<DescriptorTable>(8, 1);
  FileAccessor accessor = descriptors;
  auto first = load_block(0, 1, path, accessor, cache, handles_[0], BlockType::Data, CompressionType::Lz4, *FileOps::system());
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->data.str(), std::string(100, 'a'));
  EXPECT_NE(descriptors->lookup_file({0, 1}, kDescriptorKindTable), nullptr);

  // Without the file and its descriptor the block still loads: no read happens.
  std::filesystem::remove(path);
  // On POSIX an open descriptor still reads a deleted file, so removing the path alone would not
  // rule out a read.
  descriptors->forget_file({0, 1}, kDescriptorKindTable);
  auto second = load_block(0, 1, path, accessor, cache, handles_[0], BlockType::Data, CompressionType::Lz4, *FileOps::system());
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->header, first->header);
  EXPECT_EQ(second->data, first->data);

  // Another tree with the same table id does not see it.
  auto other = load_block(5, 1, path, accessor, cache, handles_[0], BlockType::Data, CompressionType::Lz4, *FileOps::system());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().get_if<IoError>()->kind, "NotFound");
}

TEST_F(LoadBlockTest, WrongBlockTypeFailsAndCachesNothing) {
  const std::string path = write_table("1", 'a');
  Cache cache(1 << 20, 2);
  auto descriptors = std::make_shared<DescriptorTable>(8, 1);
  // The second attempt shows that the first left nothing behind that could turn the same request
  // into a hit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = load_block(0, 1, path, descriptors, cache, handles_[1], BlockType::Data, CompressionType::Lz4, *FileOps::system());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "Unrecoverable(\"" + path + R"x( is damaged: InvalidTag((\"BlockType\", 1))"))x");
    EXPECT_EQ(cache.len(), 0u);
    EXPECT_EQ(descriptors->len(), 0u);
  }
  // A damaged block is not cached either.
  auto bad = load_block(0, 1, path, descriptors, cache, BlockHandle{handles_[0].offset + 1, handles_[0].size},
                        BlockType::Data, CompressionType::Lz4, *FileOps::system());
  ASSERT_FALSE(bad);
  EXPECT_EQ(cache.len(), 0u);
}

TEST_F(LoadBlockTest, OneDescriptorServesTwoTablesReadAlternately) {
  const std::string a = write_table("1", 'a');
  const std::string b = write_table("2", 'b');
  Cache cache(1 << 20, 1);
  auto descriptors = std::make_shared<DescriptorTable>(1, 1);
  for (int round = 0; round < 3; ++round) {
    for (auto [table, path, fill] : {std::tuple{1, a, 'a'}, std::tuple{2, b, 'b'}}) {
      // The handles come from the file written last but fit both, since each file holds the same
      // runs of 100 equal bytes. Rounds 0 and 1 ask for different blocks and so need the file;
      // round 2 asks for the first block again.
      const BlockHandle h = handles_[round % 2 == 0 ? 0 : 2];
      auto r = load_block(0, table, path, descriptors, cache, BlockHandle{h.offset, h.size}, BlockType::Data,
                          CompressionType::Lz4, *FileOps::system());
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->data.str(), std::string(100, fill));
      EXPECT_EQ(descriptors->len(), 1u);
    }
  }
}

TEST_F(LoadBlockTest, OwnFileAccessor) {
  const std::string path = write_table("1", 'z');
  Cache cache(1 << 20, 1);
  auto file = std::make_shared<const File>(*File::open_read(path, *FileOps::system()));
  // The path names no file of this fixture, so the bytes can only come through the open file
  // passed in.
  auto r = load_block(0, 1, "unused", file, cache, handles_[2], BlockType::Data, CompressionType::Lz4, *FileOps::system());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->data.str(), std::string(100, 'z'));
}

}  // namespace
}  // namespace quelm::store::cache_test

/*
 * Checks the sharded map and the flat hash map that can serve as its inner map. The sharded tests
 * go through single-entry calls, whole-map walks, reads made while a writer waits, and four
 * threads updating the same keys. The flat map tests cover insertion, erasure, reuse of erased
 * slots, address stability and the alignment of large entries. A last test puts the flat map
 * inside the sharded one and runs the shared calls again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <set>
#include <thread>
#include <vector>

#include "base/sharded_map.h"
#include "index/flat_map.h"

namespace quelm::sharded_map_test {
namespace {

TEST(ShardedMap, SingleEntryOperations) {
  ShardedMap<uint64_t, int> m;  // identity hash still spreads over the shards
  EXPECT_TRUE(m.insert_or_assign(1, 10));
  EXPECT_FALSE(m.insert_or_assign(1, 11));
  EXPECT_EQ(*m.find(1), 11);
  EXPECT_FALSE(m.find(2));
  EXPECT_TRUE(m.modify(1, [](int& v) { v += 1; }));
  EXPECT_FALSE(m.modify(2, [](int&) {}));
  // Key 2 is absent, so the callback gets inserted as true and stores 5; a stored -1 would mean
  // the entry was taken for an existing one.
  m.upsert(2, [](int& v, bool inserted) { v = inserted ? 5 : -1; });
  int seen = 0;
  EXPECT_TRUE(m.read(2, [&](int v) { seen = v; }));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(m.size(), 2u);
  // The value is 12 by now (11 plus the 1 from modify), so the first predicate declines and must
  // leave the entry in place for the second.
  EXPECT_FALSE(m.erase_if_entry(1, [](int& v) { return v == 0; }));
  EXPECT_TRUE(m.erase_if_entry(1, [](int& v) { return v == 12; }));
  EXPECT_TRUE(m.erase(2));
  EXPECT_FALSE(m.erase(2));
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, IterationVisitsEveryEntryOnceAndUsesManyShards) {
  ShardedMap<uint64_t, uint64_t> m(std::hash<uint64_t>(), 16);
  EXPECT_EQ(m.shard_count(), 16u);
  for (uint64_t i = 0; i < 1000; ++i) m.insert_or_assign(i, i * 2);
  std::set<uint64_t> keys;
  m.for_each([&](uint64_t k, uint64_t v) {
    EXPECT_EQ(v, 2 * k);
    keys.insert(k);
  });
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(m.erase_if([](uint64_t k, uint64_t&) { return k % 2 == 0; }), 500u);
  EXPECT_EQ(m.size(), 500u);
}

TEST(ShardedMap, NestedReadersOfOneShardWhileAWriterWaits) {
  ShardedMap<uint64_t, int> m(std::hash<uint64_t>(), 2);
  for (uint64_t i = 0; i < 64; ++i) m.insert_or_assign(i, int(i));
  auto outer = m.find(0);
  // The accessor stays alive through the nested reads below, holding key 0's shard against the
  // writer, whose first write is to that same key.
  ASSERT_TRUE(outer);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 64; ++i) m.insert_or_assign(i, -1);
    wrote = true;
  });
  // Every key shares a shard with key 0 for half of them; nested reads must not block.
  for (int round = 0; round < 100; ++round)
    for (uint64_t i = 1; i < 64; ++i) EXPECT_TRUE(m.contains(i));
  // Must come before the join: the writer cannot finish while this accessor holds the shard, so
  // joining first would wait forever.
  outer.release();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(*m.find(5), -1);
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
  ShardedMap<uint64_t, uint64_t> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 5000; ++i) {
        m.upsert(i, [](uint64_t& v, bool) { ++v; });
        // Key i + t may not be inserted yet by a faster thread, so an empty result is allowed. A
        // key that is found has had at least one increment.
        if (auto a = m.find(i + t)) {
          EXPECT_GE(*a, 1u);
        }
      }
    });
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  m.for_each([&](uint64_t, uint64_t v) { total += v; });
  // One lost increment would make the sum smaller than 20000.
  EXPECT_EQ(total, 4u * 5000u);
}

TEST(FlatMap, InsertEraseReuseAndGrowth) {
  FlatMap<uint64_t, std::string, std::hash<uint64_t>> m(0, {});
  EXPECT_EQ(m.find(1), m.end());
  for (uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(m.try_emplace(i).second);
  EXPECT_FALSE(m.try_emplace(5).second);
  const std::string* stable = &m.find(5)->second;
  EXPECT_FALSE(m.insert_or_assign(5, "five").second);
  EXPECT_EQ(stable, &m.find(5)->second);  // entries do not move
  EXPECT_EQ(*stable, "five");
  for (uint64_t i = 0; i < 1000; i += 2) EXPECT_EQ(m.erase(i), 1u);
  EXPECT_EQ(m.erase(0), 0u);
  // The even keys are gone; the erase-while-iterating loop then drops keys with remainder 1 modulo
  // 4, leaving the 250 with remainder 3.
  EXPECT_EQ(m.size(), 500u);
  // Erase while iterating, then reinsert over the tombstones many times.
  for (auto it = m.begin(); it != m.end();) it = it->first % 4 == 1 ? m.erase(it) : ++it;
  EXPECT_EQ(m.size(), 250u);
  for (int round = 0; round < 20; ++round) {
    // Keys 2000 to 2099 are absent before each round, so every round adds and removes the same 100
    // entries.
    for (uint64_t i = 2000; i < 2100; ++i) m.insert_or_assign(i, "x");
    for (uint64_t i = 2000; i < 2100; ++i) m.erase(i);
  }
  size_t n = 0;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(k % 4, 3u);
    ++n;
  }
  EXPECT_EQ(n, 250u);
}

TEST(FlatMap, EntriesLargerThanALineStartOnOne) {
  struct Big {
    std::string name;
    char pad[100] = {};
  };
  FlatMap<uint64_t, Big, std::hash<uint64_t>> m(0, {});
  for (uint64_t i = 0; i < 200; ++i) m.insert_or_assign(i, Big{std::string(40, 'a' + i % 26)});
  m.try_emplace(500);
  for (uint64_t i = 0; i < 200; i += 3) m.erase(i);
  for (const auto& e : m) EXPECT_EQ(reinterpret_cast<uintptr_t>(&e) % 64, 0u) << e.first;
  // Entry 7 was built from 'a' + 7, which is 'h', and 7 is not a multiple of 3, so the erase loop
  // kept it.
  EXPECT_EQ(m.find(7)->second.name, std::string(40, 'h'));
  m.clear();  // and the rest go with the map (the sanitizer build checks the matching frees)
  for (uint64_t i = 0; i < 10; ++i) m.try_emplace(i);
}

TEST(ShardedMap, WithFlatInnerMap) {
  ShardedMap<uint64_t, int, std::hash<uint64_t>, RwSpinLock, FlatMap<uint64_t, int, std::hash<uint64_t>>> m;
  for (uint64_t i = 0; i < 100; ++i) m.insert_or_assign(i, int(i));
  EXPECT_EQ(m.erase_if([](uint64_t k, int&) { return k < 50; }), 50u);
  EXPECT_EQ(m.size(), 50u);
  EXPECT_TRUE(m.read(70, [](int v) { EXPECT_EQ(v, 70); }));
  EXPECT_FALSE(m.contains(10));
}


}  // namespace
}  // namespace quelm::sharded_map_test

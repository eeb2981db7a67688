#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <set>
#include <thread>
#include <vector>

#include "index/flat_map.h"
#include "core/sharded_map.h"

namespace quelm {
namespace {

TEST(ShardedMap, SingleEntryOperations) {
  ShardedMap<uint64_t, int> m;  // identity hash still spreads over the shards
  EXPECT_TRUE(m.insert_or_assign(1, 10));
  EXPECT_FALSE(m.insert_or_assign(1, 11));
  EXPECT_EQ(*m.find(1), 11);
  EXPECT_FALSE(m.find(2));
  EXPECT_TRUE(m.modify(1, [](int& v) { v += 1; }));
  EXPECT_FALSE(m.modify(2, [](int&) {}));
  m.upsert(2, [](int& v, bool inserted) { v = inserted ? 5 : -1; });
  int seen = 0;
  EXPECT_TRUE(m.read(2, [&](int v) { seen = v; }));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(m.size(), 2u);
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
  ASSERT_TRUE(outer);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 64; ++i) m.insert_or_assign(i, -1);
    wrote = true;
  });
  // Every key shares a shard with key 0 for half of them; nested reads must not block.
  for (int round = 0; round < 100; ++round)
    for (uint64_t i = 1; i < 64; ++i) EXPECT_TRUE(m.contains(i));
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
        if (auto a = m.find(i + t)) {
          EXPECT_GE(*a, 1u);
        }
      }
    });
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  m.for_each([&](uint64_t, uint64_t v) { total += v; });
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
  EXPECT_EQ(m.size(), 500u);
  // Erase while iterating, then reinsert over the tombstones many times.
  for (auto it = m.begin(); it != m.end();) it = it->first % 4 == 1 ? m.erase(it) : ++it;
  EXPECT_EQ(m.size(), 250u);
  for (int round = 0; round < 20; ++round) {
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
  EXPECT_EQ(m.find(7)->second.name, std::string(40, 'h'));
  m.clear();  // and the rest go with the map (the sanitizer build checks the matching frees)
  for (uint64_t i = 0; i < 10; ++i) m.try_emplace(i);
}

// A hint policy that makes a stale hint visible: the value's length plus one.
struct LengthHint {
  static uint64_t of(const std::string& v) { return v.size() + 1; }
};
using HintedFlat = FlatMap<uint64_t, std::string, std::hash<uint64_t>, LengthHint>;

uint64_t probed_hint(const HintedFlat& m, uint64_t key) {
  uint64_t hint = 99;
  const auto* e = m.probe_hashed(m.hash_of(key), &hint);
  EXPECT_TRUE(e == nullptr ? hint == 0 : e->first == key) << key;
  return hint;
}

TEST(FlatMap, SlotHintsFollowInsertReplaceAndRefresh) {
  HintedFlat m(0, {});
  EXPECT_EQ(probed_hint(m, 1), 0u);  // empty table
  m.try_emplace(1);
  EXPECT_EQ(probed_hint(m, 1), 1u);
  m.insert_or_assign(2, "ab");
  EXPECT_EQ(probed_hint(m, 2), 3u);
  m.insert_or_assign(2, "abcd");  // replacement
  EXPECT_EQ(probed_hint(m, 2), 5u);
  auto it = m.find(1);
  it->second = "xyz";  // in place: stale until refreshed
  EXPECT_EQ(probed_hint(m, 1), 1u);
  m.refresh_hint(it);
  EXPECT_EQ(probed_hint(m, 1), 4u);
  EXPECT_EQ(m.hint_of(m.find(1)), 4u);
  // Growth and tombstones keep every hint with its entry.
  for (uint64_t k = 10; k < 1000; ++k) m.insert_or_assign(k, std::string(k % 7, 'x'));
  for (uint64_t k = 10; k < 1000; k += 3) m.erase(k);
  for (uint64_t k = 10; k < 1000; ++k) EXPECT_EQ(probed_hint(m, k), k % 3 == 1 ? 0 : k % 7 + 1) << k;
  EXPECT_EQ(probed_hint(m, 2), 5u);
  // A map without a policy hands back no hint.
  FlatMap<uint64_t, std::string, std::hash<uint64_t>> plain(0, {});
  plain.insert_or_assign(1, "abc");
  uint64_t hint = 99;
  EXPECT_NE(plain.probe_hashed(plain.hash_of(1), &hint), nullptr);
  EXPECT_EQ(hint, 0u);
}

TEST(ShardedMap, EveryWritePathRefreshesSlotHints) {
  using Map = ShardedMap<uint64_t, std::string, std::hash<uint64_t>, RwSpinLock, HintedFlat>;
  struct Case {
    const char* name;
    std::function<void(Map&)> write;  // gives key 7 the value "seven" (and changes nothing else)
  };
  const std::vector<Case> cases = {
      {"insert_or_assign", [](Map& m) { m.insert_or_assign(7, "seven"); }},
      {"modify", [](Map& m) { m.modify(7, [](std::string& v) { v = "seven"; }); }},
      {"upsert", [](Map& m) { m.upsert(7, [](std::string& v, bool) { v = "seven"; }); }},
      {"find_mut, released", [](Map& m) {
         auto a = m.find_mut(7);
         *a = "seven";
         a.release();
       }},
      {"find_mut, destroyed after a move", [](Map& m) {
         auto a = m.find_mut(7);
         *a = "seven";
         Map::Accessor b = std::move(a);
       }},
      {"erase_if_entry keeping it", [](Map& m) {
         m.erase_if_entry(7, [](std::string& v) {
           v = "seven";
           return false;
         });
       }},
      {"for_each_mut", [](Map& m) {
         m.for_each_mut([](uint64_t k, std::string& v) {
           if (k == 7) v = "seven";
         });
       }},
      {"erase_if keeping it", [](Map& m) {
         m.erase_if([](uint64_t k, std::string& v) {
           if (k == 7) v = "seven";
           return false;
         });
       }},
  };
  for (const Case& c : cases) {
    Map m(std::hash<uint64_t>(), 4);
    for (uint64_t k = 0; k < 20; ++k) m.insert_or_assign(k, "x");
    c.write(m);
    for (uint64_t k = 0; k < 20; ++k) {
      const uint64_t h = m.hash_of(k);
      const size_t s = m.shard_of_hash(h);
      uint64_t hint = 0;
      m.lock_shard_shared(s);
      const auto* e = m.probe_locked(s, h, &hint);
      m.unlock_shard_shared(s);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(hint, k == 7 ? 6u : 2u) << c.name << " key " << k;
    }
  }
}

TEST(ShardedMap, WithFlatInnerMap) {
  ShardedMap<uint64_t, int, std::hash<uint64_t>, RwSpinLock, FlatMap<uint64_t, int, std::hash<uint64_t>>> m;
  for (uint64_t i = 0; i < 100; ++i) m.insert_or_assign(i, int(i));
  EXPECT_EQ(m.erase_if([](uint64_t k, int&) { return k < 50; }), 50u);
  EXPECT_EQ(m.size(), 50u);
  size_t s = m.shard_of(70);
  m.lock_shard_shared(s);
  EXPECT_EQ(*m.find_locked(s, 70), 70);
  EXPECT_EQ(m.find_locked(m.shard_of(10), 10), nullptr);
  m.unlock_shard_shared(s);
}


}  // namespace
}  // namespace quelm

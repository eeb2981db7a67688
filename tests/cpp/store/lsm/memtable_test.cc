#include "store/lsm/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quelm::store::memtable_test {
namespace {

constexpr SeqNo kMaxSeqno = std::numeric_limits<SeqNo>::max();

InternalValue entry(std::string_view key, SeqNo seqno, ValueType type = ValueType::Value, std::string_view value = "") {
  return *InternalValue::from_components(as_bytes(key), as_bytes(value), seqno, type);
}

std::optional<SeqNo> seqno_of(const std::optional<InternalValue>& v) {
  if (!v) return std::nullopt;
  return v->key.seqno;
}

// (user key, seqno) of every entry, from the front.
std::vector<std::pair<std::string, SeqNo>> drain(Memtable::Range r) {
  std::vector<std::pair<std::string, SeqNo>> out;
  while (auto v = r.next()) out.emplace_back(std::string(v->key.user_key.str()), v->key.seqno);
  return out;
}

TEST(MemtableTest, GetSeesTheNewestVersionBelowTheSnapshot) {
  Memtable m;
  m.insert(entry("k", 5, ValueType::Value, "five"));
  m.insert(entry("k", 3, ValueType::Value, "three"));
  struct Case {
    SeqNo snapshot;
    std::optional<SeqNo> seen;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt}, {1, std::nullopt}, {3, std::nullopt}, {4, 3}, {5, 3},
                                         {6, 5}, {7, 5}, {kMaxSeqno, 5}}) {
    SCOPED_TRACE(c.snapshot);
    EXPECT_EQ(seqno_of(m.get(as_bytes("k"), c.snapshot)), c.seen);
  }
  const auto v = m.get(as_bytes("k"), 4);
  EXPECT_EQ(v->value.str(), "three");
  EXPECT_FALSE(m.get(as_bytes("j"), kMaxSeqno));
  EXPECT_FALSE(m.get(as_bytes("kk"), kMaxSeqno));
  EXPECT_FALSE(m.get(as_bytes(std::string(70000, 'k')), kMaxSeqno));
}

TEST(MemtableTest, SnapshotZeroSeesNothingEvenAtSeqnoZero) {
  Memtable m;
  m.insert(entry("k", 0));
  EXPECT_FALSE(m.get(as_bytes("k"), 0));
  EXPECT_EQ(seqno_of(m.get(as_bytes("k"), 1)), 0u);
}

TEST(MemtableTest, APrefixKeySortsFirstAndNeverAnswersForTheLongerKey) {
  Memtable m;
  m.insert(entry("abc", 9));
  m.insert(entry("ab", 2));
  m.insert(entry("ab", 7));
  m.insert(entry("abc", 1));
  EXPECT_EQ(seqno_of(m.get(as_bytes("ab"), kMaxSeqno)), 7u);
  EXPECT_FALSE(m.get(as_bytes("ab"), 2));
  using P = std::pair<std::string, SeqNo>;
  EXPECT_EQ(drain(m.iter()), (std::vector<P>{{"ab", 7}, {"ab", 2}, {"abc", 9}, {"abc", 1}}));
}

// Keys of 1 to 12 bytes over {0x00, 0x01, 0xff}: zero bytes and lengths around 8 are where a
// key-prefix shortcut could disagree with the byte order.
TEST(MemtableTest, OrderIsTheInternalKeyOrder) {
  Memtable m;
  std::vector<InternalKey> want;
  uint64_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string key(1 + (state >> 60) % 12, '\0');
    for (size_t j = 0; j < key.size(); ++j) key[j] = "\x00\x01\xff"[(state >> (2 * j + 3)) % 3];
    const SeqNo seqno = (state >> 40) % 4;
    if (!m.get(as_bytes(key), seqno + 1) || m.get(as_bytes(key), seqno + 1)->key.seqno != seqno) {
      want.emplace_back(Slice(key), seqno, ValueType::Value);
    }
    m.insert(entry(key, seqno));
  }
  std::sort(want.begin(), want.end());
  std::vector<InternalKey> got;
  for (auto r = m.iter(); auto v = r.next();) got.push_back(v->key);
  EXPECT_EQ(got, want);
}

// A loader leaves what inserting its entries one by one in the order added leaves, whether the
// memtable was empty (the nodes sorted, then linked without searches) or not: the same entries
// in order from both ends, each found by a search (which walks the upper levels an in-order
// walk never reads), the first node of equal internal keys kept with the last entry, and the
// same counters. Keys of 1 to 20 bytes over {0x00, 0x01, 0xff} share their first 8 and 16
// bytes often and end inside each other's words; few keys and sequence numbers make equal
// internal keys common, each with a value of its own; sequence numbers fall and rise in the
// order added. A loader dropped unfinished puts nothing in (and leaks nothing).
TEST(MemtableTest, ALoaderLeavesWhatInsertingOneByOneLeaves) {
  using Full = std::tuple<std::string, SeqNo, ValueType, std::string>;
  const auto contents = [](const Memtable& m, bool backwards) {
    std::vector<Full> out;
    auto r = m.iter();
    while (auto v = backwards ? r.next_back() : r.next()) {
      out.emplace_back(std::string(v->key.user_key.str()), v->key.seqno, v->key.value_type, std::string(v->value.str()));
    }
    if (backwards) std::reverse(out.begin(), out.end());
    return out;
  };
  const auto random_items = [](size_t n, uint64_t state, size_t max_length) {
    std::vector<InternalValue> items;
    for (size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::string key(1 + (state >> 58) % max_length, '\0');
      for (size_t j = 0; j < key.size(); ++j) key[j] = "\x00\x01\xff"[(state >> (j % 20 + 3)) % 3];
      const auto type = static_cast<ValueType>((state >> 30) % 3);
      items.push_back(entry(key, (state >> 40) % 4, type, type == ValueType::Value ? "v" + std::to_string(i) : ""));
    }
    return items;
  };
  struct Case {
    const char* name;
    std::vector<InternalValue> before;  // inserted one by one into both memtables first
    std::vector<InternalValue> items;
  };
  std::vector<InternalValue> ascending;
  for (int i = 0; i < 500; ++i) ascending.push_back(entry("k" + std::to_string(1000 + i), 7, ValueType::Value, "a"));
  std::vector<InternalValue> descending(ascending.rbegin(), ascending.rend());
  std::vector<InternalValue> versions;  // one key, newer and newer, beside a shorter and a longer one
  for (SeqNo s = 0; s < 300; ++s) {
    versions.push_back(entry("derived_state", s, ValueType::Value, std::to_string(s)));
    if (s % 7 == 0) versions.push_back(entry(s % 2 ? std::string("derived_") : std::string("derived_state\0", 14), s));
  }
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one", {}, {entry("k", 3, ValueType::Tombstone)}},
      {"in order", {}, ascending},
      {"in reverse order", {}, descending},
      {"versions of few keys", {}, versions},
      {"equal keys in one run", {}, {entry("k", 5, ValueType::Value, "1"), entry("k", 5, ValueType::Value, "2"),
                                     entry("j", 5), entry("k", 5, ValueType::WeakTombstone), entry("k", 6)}},
      {"random into an empty memtable", {}, random_items(3000, 12345, 20)},
      {"random short keys", {}, random_items(3000, 4242, 3)},
      {"random into a filled memtable", random_items(500, 777, 20), random_items(3000, 999, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable one_by_one;
    Memtable loaded;
    for (const InternalValue& item : c.before) {
      one_by_one.insert(item);
      loaded.insert(item);
    }
    for (const InternalValue& item : c.items) one_by_one.insert(item);
    const std::vector<Full> held = contents(loaded, false);
    const uint64_t held_size = loaded.size();
    {
      Memtable::Loader dropped(loaded);
      for (const InternalValue& item : c.items) dropped.add(item);
    }
    EXPECT_EQ(contents(loaded, false), held);
    EXPECT_EQ(loaded.size(), held_size);
    Memtable::Loader loader(loaded);
    for (const InternalValue& item : c.items) loader.add(item);
    loader.finish();
    const std::vector<Full> want = contents(one_by_one, false);
    EXPECT_EQ(contents(loaded, false), want);
    EXPECT_EQ(contents(loaded, true), want);
    for (const auto& [key, seqno, type, value] : want) {
      const auto found = loaded.get(as_bytes(key), seqno + 1);
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(found->key.seqno, seqno);
      EXPECT_EQ(found->value.str(), value);
    }
    EXPECT_EQ(loaded.len(), one_by_one.len());
    EXPECT_EQ(loaded.size(), one_by_one.size());
    EXPECT_EQ(loaded.get_highest_seqno(), one_by_one.get_highest_seqno());
  }
}

// The memory a memtable reports is what it holds: its arena's blocks and one heap buffer per
// key and value (one for both when they share it, as writes make them), and each insert's
// charge is its share of that, so a limit summed from the charges means resident bytes.
TEST(MemtableTest, MemoryUsageIsTheArenaAndTheBuffersAndTheChargesSumToIt) {
  struct Case {
    uint64_t bytes;
    uint64_t heap;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 32}, Case{8, 32}, Case{9, 48}, Case{40, 64}, Case{1000, 1024}}) {
    EXPECT_EQ(Memtable::heap_buffer_bytes(c.bytes), c.heap) << c.bytes;
  }
  Memtable m;
  const uint64_t empty = m.memory_usage();
  EXPECT_GT(empty, 0u) << "the head node";
  EXPECT_LT(empty, 512u) << "the head node, not its block";
  const std::string value(40, 'v');
  uint64_t charged = 0;
  for (uint32_t i = 0; i < 50'000; ++i) {
    const std::string key = "key-" + std::to_string(i);
    const Slice both = Slice::fused(as_bytes(key), as_bytes(value));
    const Slice k = both.slice(0, key.size());
    const Slice v = both.slice(key.size(), both.size());
    const auto r = (i % 2 == 0) ? m.insert(InternalValue{InternalKey(k, i, ValueType::Value), v})
                                : m.insert(entry(key, i, ValueType::Value, value));
    const uint64_t heap = i % 2 == 0 ? Memtable::heap_buffer_bytes(key.size() + value.size())
                                     : Memtable::heap_buffer_bytes(key.size()) + Memtable::heap_buffer_bytes(value.size());
    ASSERT_GE(r.memory_charge, heap) << i;
    charged += r.memory_charge;
  }
  EXPECT_EQ(empty + charged, m.memory_usage());
  EXPECT_GT(m.memory_usage(), 2 * Arena::kMaxBlockSize) << "the sum holds across the arena's blocks";
  // Small entries cost more than their counted size: the figure a memory limit must use.
  EXPECT_GT(m.memory_usage(), m.size());
}

TEST(MemtableTest, AnEqualKeyReplacesTheEntryAndStillCountsItsSize) {
  Memtable m;
  const auto first = m.insert(entry("k", 7, ValueType::Value, "x"));
  const auto second = m.insert(entry("k", 7, ValueType::Tombstone));
  EXPECT_EQ(first.item_size, 1u + 1 + 64);
  EXPECT_EQ(first.size_after, 66u);
  EXPECT_EQ(second.item_size, 1u + 64);
  EXPECT_EQ(second.size_after, 66u + 65);
  EXPECT_EQ(m.size(), 131u);
  EXPECT_EQ(m.len(), 1u);
  const auto v = m.get(as_bytes("k"), kMaxSeqno);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->key.value_type, ValueType::Tombstone);
  EXPECT_TRUE(v->value.empty());
  // The value type takes no part in the order.
  EXPECT_EQ(drain(m.iter()).size(), 1u);
}

TEST(MemtableTest, CountersOfANewAndAFilledMemtable) {
  Memtable m(42);
  EXPECT_EQ(m.id(), 42u);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_FALSE(m.get_highest_seqno());
  EXPECT_TRUE(m.is_empty());

  m.insert(entry("a", 0));
  EXPECT_EQ(m.get_highest_seqno(), 0u);
  m.insert(entry("b", 9, ValueType::Value, "12345"));
  m.insert(entry("c", 4));
  EXPECT_EQ(m.get_highest_seqno(), 9u);
  EXPECT_EQ(m.len(), 3u);
  EXPECT_FALSE(m.is_empty());
  EXPECT_EQ(m.size(), 65u + 70u + 65u);
}

class MemtableRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"a", "b", "c", "d"}) {
      for (SeqNo s : {1, 2}) m_.insert(entry(k, s));
    }
  }
  Memtable m_;
};

TEST_F(MemtableRangeTest, BoundsOnInternalKeys) {
  using P = std::pair<std::string, SeqNo>;
  using B = InternalBound;
  struct Case {
    const char* name;
    B lo;
    B hi;
    std::vector<P> want;
  };
  const std::vector<Case> cases = {
      {"unbounded", B::unbounded(), B::unbounded(),
       {{"a", 2}, {"a", 1}, {"b", 2}, {"b", 1}, {"c", 2}, {"c", 1}, {"d", 2}, {"d", 1}}},
      {"included both", B::included(Slice("b"), 1), B::included(Slice("c"), 2), {{"b", 1}, {"c", 2}}},
      {"excluded both", B::excluded(Slice("b"), 2), B::excluded(Slice("c"), 1), {{"b", 1}, {"c", 2}}},
      {"between entries", B::included(Slice("bb"), 5), B::excluded(Slice("cc"), 0), {{"c", 2}, {"c", 1}}},
      {"all seqnos of one key", B::included(Slice("d"), kMaxSeqno), B::included(Slice("d"), 0), {{"d", 2}, {"d", 1}}},
      {"empty", B::excluded(Slice("b"), 1), B::excluded(Slice("c"), 2), {}},
      {"inverted", B::included(Slice("d"), 2), B::included(Slice("a"), 1), {}},
      {"past the end", B::excluded(Slice("d"), 1), B::unbounded(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(m_.range(c.lo, c.hi)), c.want);
    std::vector<P> back;
    auto r = m_.range(c.lo, c.hi);
    while (auto v = r.next_back()) back.emplace_back(std::string(v->key.user_key.str()), v->key.seqno);
    EXPECT_EQ(std::vector<P>(back.rbegin(), back.rend()), c.want);
  }
}

TEST_F(MemtableRangeTest, BothEndsMeetWithoutYieldingAnEntryTwice) {
  for (size_t fronts = 0; fronts <= 8; ++fronts) {
    SCOPED_TRACE(fronts);
    auto r = m_.iter();
    size_t seen = 0;
    for (size_t i = 0; i < fronts && r.next(); ++i) ++seen;
    while (r.next_back()) ++seen;
    EXPECT_FALSE(r.next());
    EXPECT_EQ(seen, 8u);
  }
  // Alternating ends.
  auto r = m_.iter();
  std::vector<SeqNo> order;
  for (;;) {
    auto f = r.next();
    if (!f) break;
    auto b = r.next_back();
    if (!b) break;
    order.push_back(f->key.seqno);
  }
  EXPECT_EQ(order.size(), 4u);
  EXPECT_FALSE(r.next_back());
}

TEST(MemtableTest, ARangeSeesEntriesInsertedWhileItIsRead) {
  Memtable m;
  m.insert(entry("a", 1));
  m.insert(entry("c", 1));
  auto r = m.iter();
  EXPECT_EQ(r.next()->key.user_key.str(), "a");
  m.insert(entry("b", 1));
  EXPECT_EQ(r.next()->key.user_key.str(), "b");
  EXPECT_EQ(r.next()->key.user_key.str(), "c");
  EXPECT_FALSE(r.next());
}

std::string key_name(int k) { return "key" + std::to_string(k); }
std::string value_of(const std::string& key, SeqNo s) { return key + "@" + std::to_string(s); }

// Writers own disjoint keys and publish the last sequence number they wrote per key; readers
// check that every published version is visible at once and that each entry they see is whole.
// Every other write is followed by a replacement of the same (key, seqno) with a tombstone.
TEST(MemtableConcurrencyTest, EightWritersAndConcurrentReaders) {
  constexpr int kWriters = 8;
  constexpr int kKeysPerWriter = 16;
  constexpr int kWritesPerWriter = 4000;
  constexpr int kReaders = 3;
  Memtable m;
  std::atomic<SeqNo> next_seqno{1};
  std::vector<std::atomic<SeqNo>> published(kWriters * kKeysPerWriter);
  for (auto& p : published) p.store(0);
  std::atomic<int> writers_done{0};
  std::atomic<uint64_t> bytes_expected{0};
  std::atomic<int> failures{0};

  auto check_entry = [&](const InternalValue& v, const std::string& key) {
    const bool whole = v.key.value_type == ValueType::Tombstone ? v.value.empty()
                                                                : v.value.str() == value_of(key, v.key.seqno);
    if (!whole || v.key.user_key.str() != key) {
      failures.fetch_add(1);
      ADD_FAILURE() << "torn entry for " << key << ": " << v.debug();
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      uint64_t bytes = 0;
      for (int i = 0; i < kWritesPerWriter; ++i) {
        const int k = w * kKeysPerWriter + i % kKeysPerWriter;
        const std::string key = key_name(k);
        const SeqNo s = next_seqno.fetch_add(1);
        bytes += m.insert(entry(key, s, ValueType::Value, value_of(key, s))).item_size;
        if (i % 2 == 1) bytes += m.insert(entry(key, s, ValueType::Tombstone)).item_size;
        published[size_t(k)].store(s, std::memory_order_release);
      }
      bytes_expected.fetch_add(bytes);
      writers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; writers_done.load() < kWriters; ++round) {
        const int k = (round * 7 + r) % (kWriters * kKeysPerWriter);
        const std::string key = key_name(k);
        const SeqNo p = published[size_t(k)].load(std::memory_order_acquire);
        if (p == 0) continue;
        const auto at_p = m.get(as_bytes(key), p + 1);  // exactly the published version
        const auto newest = m.get(as_bytes(key), kMaxSeqno);
        if (!at_p || at_p->key.seqno != p || !newest || newest->key.seqno < p) {
          failures.fetch_add(1);
          ADD_FAILURE() << key << " published at " << p << ", seen " << (at_p ? at_p->debug() : "nothing")
                        << " and newest " << (newest ? newest->debug() : "nothing");
        }
        if (at_p) check_entry(*at_p, key);
        if (newest) check_entry(*newest, key);
        if (round % 64 == 0) {  // a short scan must come out sorted and whole
          auto range = m.range(InternalBound::included(Slice(key), kMaxSeqno), InternalBound::unbounded());
          std::optional<InternalValue> prev;
          for (int n = 0; n < 32; ++n) {
            auto v = range.next();
            if (!v) break;
            if (prev && !(*prev < *v)) {
              failures.fetch_add(1);
              ADD_FAILURE() << "out of order: " << prev->debug() << " then " << v->debug();
            }
            prev = std::move(v);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m.len(), size_t(kWriters) * kWritesPerWriter);
  EXPECT_EQ(m.size(), bytes_expected.load());
  EXPECT_EQ(m.get_highest_seqno(), next_seqno.load() - 1);
  size_t n = 0;
  std::optional<InternalValue> prev;
  for (auto r = m.iter(); auto v = r.next(); ++n) {
    ASSERT_TRUE(!prev || *prev < *v);
    prev = std::move(v);
  }
  EXPECT_EQ(n, m.len());
}

// All writers insert the same (key, seqno) pairs at once: each key must end up present once.
TEST(MemtableConcurrencyTest, RacingInsertsOfEqualKeysKeepOneEntryEach) {
  constexpr int kWriters = 8;
  constexpr int kKeys = 3000;
  Memtable m;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = key_name(k);
        m.insert(entry(key, SeqNo(k % 3), ValueType::Value, value_of(key, SeqNo(w))));
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.len(), size_t(kKeys));
  size_t n = 0;
  for (auto r = m.iter(); auto v = r.next(); ++n) {
    const std::string key(v->key.user_key.str());
    const std::string value(v->value.str());
    EXPECT_EQ(value.rfind(key + "@", 0), 0u) << value;
  }
  EXPECT_EQ(n, size_t(kKeys));
}

}  // namespace
}  // namespace quelm::store::memtable_test

/*
 * Exercises the key-value store kept in memory and the registry that creates backends by kind. The
 * store tests write keys to a partition, read them back through point reads, scans and iterators,
 * and compare the result with a literal list or with a plain filter over a full scan. Two helpers
 * unwrap results on the way, turning a failed read into a test failure. Each test builds its own
 * backend, so no data carries over between them. The last test runs writers and readers on
 * separate threads against one backend.
 */
#include "storage/backend/in_memory_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "storage/backend/backend_registry.h"

namespace quelm::in_memory_backend_test {
namespace {

using P = BackendPartition;

// Reports a failed read but carries on with an empty list. EXPECT is needed because the ASSERT
// macros return without a value and so only work in void functions.
std::vector<KeyValue> must(Result<std::vector<KeyValue>> r) {
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<KeyValue>{};
}

// Keeps the order and any repeats, so a comparison of the keys also checks the scan order.
std::vector<std::string> keys_of(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) out.push_back(kv.first);
  return out;
}

TEST(BackendKind, DisplayTexts) {
  EXPECT_EQ(backend_display(BackendKind::RocksDb), "rocksdb");
  EXPECT_EQ(backend_display(BackendKind::Ostrel), "ostrel");
  EXPECT_EQ(backend_display(BackendKind::InMemory), "in-memory");
  EXPECT_EQ(partition_name(P::Default), "default");
  EXPECT_EQ(partition_name(P::Versions), "versions");
  // The number is pinned as well as the names, since other code here turns plain indices into
  // partitions by a cast.
  EXPECT_EQ(static_cast<int>(P::TextIndex), 6);
}

TEST(BackendRegistry, RefusalsAreExact) {
  Config config;
  BackendRegistry reg = BackendRegistry::default_registry();
  // Two different refusals are told apart: RocksDb is refused over backend_feature, while a kind
  // without a factory is refused over backend_kind.
  auto rocks = reg.create(BackendKind::RocksDb, "/any/path", config, FileOps::system());
  ASSERT_FALSE(rocks);
  EXPECT_EQ(rocks.error().message(),
            "Validation error on backend_feature: RocksDB backend requires the 'rocksdb' feature");
  // No ostrel factory handed in: the registry refuses the kind by its display text.
  auto ostrel = reg.create(BackendKind::Ostrel, "/x", config, FileOps::system());
  ASSERT_FALSE(ostrel);
  EXPECT_EQ(ostrel.error().message(), "Validation error on backend_kind: no factory registered for backend 'ostrel'");
  BackendRegistry empty;
  auto mem = empty.create(BackendKind::InMemory, "/x", config, FileOps::system());
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message(),
            "Validation error on backend_kind: no factory registered for backend 'in-memory'");
}

TEST(BackendRegistry, RegisterReplacesAndInMemoryBackendsAreIndependent) {
  Config config;
  BackendRegistry reg = BackendRegistry::default_registry();
  // The default registry refuses to create RocksDb, so a working backend below proves that the new
  // factory took the place of the old entry.
  reg.register_factory(BackendKind::RocksDb, &in_memory_factory);
  auto a = reg.create(BackendKind::RocksDb, "", config, FileOps::system());
  auto b = reg.create(BackendKind::InMemory, "", config, FileOps::system());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->put(P::Default, "k", "v"));
  // The first star unwraps the Result and what remains is an optional: a missing key is a
  // successful read of nothing, not an error.
  EXPECT_EQ(*(*b)->get(P::Default, "k"), std::nullopt);
  EXPECT_EQ((*b)->capabilities(), 131072u);
}

TEST(InMemoryBackend, FreshBackendIsEmptyEverywhere) {
  InMemoryBackend b;
  for (size_t i = 0; i < kBackendPartitionCount; ++i) {
    auto p = static_cast<P>(i);
    EXPECT_TRUE(must(b.scan(p)).empty());
    // An empty prefix matches every key, and the empty string is itself a valid key, so both have
    // to come back empty on a fresh store.
    EXPECT_TRUE(must(b.scan_prefix(p, "")).empty());
    EXPECT_EQ(*b.get(p, ""), std::nullopt);
  }
}

TEST(InMemoryBackend, ScansAreUnsignedBytewiseAndPrefixBounded) {
  InMemoryBackend b;
  // The explicit length 2 keeps the zero byte in the key; built from the bare literal, the string
  // would end before it and repeat "a".
  const std::vector<std::string> keys = {"b", std::string("a\0", 2), "ab", "a", "\x80", "\x7f", "\xff\x01", ""};
  for (const auto& k : keys) ASSERT_TRUE(b.put(P::TextIndex, k, "v" + k));
  // A key sorts before the longer keys it begins. "\x7f" comes before "\x80" only when bytes
  // compare as unsigned; as signed chars, "\x80" and "\xff" would be negative and sort ahead of
  // the letters.
  const std::vector<std::string> sorted = {"", "a", std::string("a\0", 2), "ab", "b", "\x7f", "\x80", "\xff\x01"};
  EXPECT_EQ(keys_of(must(b.scan(P::TextIndex))), sorted);
  EXPECT_EQ(keys_of(must(b.scan_prefix(P::TextIndex, ""))), sorted);
  EXPECT_EQ(keys_of(must(b.scan_prefix(P::TextIndex, "a"))),
            (std::vector<std::string>{"a", std::string("a\0", 2), "ab"}));
  // The last byte of this prefix cannot be raised by one to form an upper bound, so a range scan
  // needs another way to end here.
  EXPECT_EQ(keys_of(must(b.scan_prefix(P::TextIndex, "\xff"))), (std::vector<std::string>{"\xff\x01"}));
  EXPECT_TRUE(must(b.scan_prefix(P::TextIndex, "c")).empty());
  // Index 1 is the key "a", because the empty key comes first.
  EXPECT_EQ(must(b.scan(P::TextIndex))[1].second, "va");
}

TEST(InMemoryBackend, PointOperations) {
  InMemoryBackend b;
  ASSERT_TRUE(b.put(P::Default, "k1", "one"));
  ASSERT_TRUE(b.put(P::Default, "k2", "two"));
  ASSERT_TRUE(b.put(P::Versions, "k1", "other"));
  ASSERT_TRUE(b.put(P::Default, "k1", "uno"));
  EXPECT_EQ(*b.get(P::Default, "k1"), "uno");
  EXPECT_EQ(*b.get(P::Versions, "k1"), "other");
  auto many = must(b.get_many(P::Default, {"k2", "missing", "k1", "k2"}));
  // The answer follows the request, not the key order: the missing key is left out without a
  // placeholder, and k2, asked for twice, appears twice.
  EXPECT_EQ(many, (std::vector<KeyValue>{{"k2", "two"}, {"k1", "uno"}, {"k2", "two"}}));
  // Deleting a key that is not there succeeds, so callers need not look first.
  EXPECT_TRUE(b.del(P::Default, "absent"));
  EXPECT_TRUE(b.del(P::Default, "k1"));
  EXPECT_EQ(*b.get(P::Default, "k1"), std::nullopt);
  // Partitions are separate key spaces: deleting k1 from Default leaves the k1 in Versions alone.
  EXPECT_EQ(*b.get(P::Versions, "k1"), "other");
}

TEST(InMemoryBackend, BatchesApplyInListOrder) {
  struct Case {
    std::vector<BackendWriteOp> ops;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases;
  // The later operation on a key wins. Here the delete also removes the value stored before the
  // batch, so nothing is left; in the next case the put follows the delete and y stays.
  cases.push_back({{BackendWriteOp::put(P::Default, "k", "x"), BackendWriteOp::del(P::Default, "k")}, std::nullopt});
  cases.push_back({{BackendWriteOp::del(P::Default, "k"), BackendWriteOp::put(P::Default, "k", "y")}, "y"});
  cases.push_back({{BackendWriteOp::put(P::Default, "k", "1"), BackendWriteOp::put(P::Default, "k", "2")}, "2"});
  // An empty batch succeeds and changes nothing.
  cases.push_back({{}, "before"});
  for (auto& c : cases) {
    InMemoryBackend b;
    ASSERT_TRUE(b.put(P::Default, "k", "before"));
    ASSERT_TRUE(b.write_batch(std::move(c.ops)));
    EXPECT_EQ(*b.get(P::Default, "k"), c.expected);
  }
}

TEST(InMemoryBackend, IteratorIsASnapshotAndScansReturnCopies) {
  InMemoryBackend b;
  ASSERT_TRUE(b.put(P::Default, "a1", "x"));
  // Both the iterator and the copy are taken before the writes below, so neither may show a2 or
  // the changed value of a1.
  auto it = *b.scan_prefix_iter(P::Default, "a");
  auto copy = must(b.scan(P::Default));
  ASSERT_TRUE(b.put(P::Default, "a2", "y"));
  ASSERT_TRUE(b.put(P::Default, "a1", "changed"));
  auto first = it->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (KeyValue{"a1", "x"}));
  EXPECT_EQ(it->next(), std::nullopt);
  EXPECT_EQ(copy[0].second, "x");
}

// Collects what an iterator yields. An empty optional from next means the end, while an item
// holding a failed Result is an error, which is recorded and stops the loop.
std::vector<KeyValue> drain(Result<std::unique_ptr<KeyValueIterator>> it) {
  std::vector<KeyValue> out;
  EXPECT_TRUE(it.has_value());
  if (!it) return out;
  while (auto item = (*it)->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back(std::move(**item));
  }
  return out;
}

// The in-memory iterators read a page at a time: over many pages, from a prefix or after a
// key, they yield exactly what one copy under the lock holds, in order. The base class's
// scan_after_iter, which backends without a seek use, yields the same.
TEST(InMemoryBackend, IteratorsAcrossPagesYieldWhatTheScanHolds) {
  InMemoryBackend b;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    // Zero padding makes byte order equal numeric order. The step of three leaves gaps, so a key
    // such as m1501 can be asked for without being stored.
    std::snprintf(key, sizeof key, "m%04d", i * 3);
    ASSERT_TRUE(b.put(P::Default, key, std::to_string(i)));
  }
  // The keys a and n sort on either side of the m keys, so an iterator that starts too early or
  // runs past its prefix picks up a wrong entry.
  ASSERT_TRUE(b.put(P::Default, "a", "before"));
  ASSERT_TRUE(b.put(P::Default, "n", "after"));
  const std::vector<KeyValue> all = must(b.scan(P::Default));
  // A scanner that only knows scan_prefix_iter, to reach the base class's scan_after_iter.
  struct PrefixOnly final : Scannable {
    // Holds only a reference, so the backend must outlive the scanner; here both are locals and
    // the backend is declared first.
    explicit PrefixOnly(const InMemoryBackend& b) : b(b) {}
    Result<std::vector<KeyValue>> scan(P p) const override { return b.scan(p); }
    Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(P p, std::string_view prefix) const override {
      return b.scan_prefix_iter(p, prefix);
    }
    const InMemoryBackend& b;
  } prefix_only(b);

  EXPECT_EQ(drain(b.scan_prefix_iter(P::Default, "")), all);
  EXPECT_EQ(drain(b.scan_prefix_iter(P::Default, "m")), must(b.scan_prefix(P::Default, "m")));
  EXPECT_EQ(drain(b.scan_prefix_iter(P::Default, "m")).size(), 1000u);
  // After: a stored key, a key between two, the empty key, one past every key.
  for (const std::string after : {"m1500", "m1501", "", "a", "m2997", "z"}) {
    SCOPED_TRACE(after);
    std::vector<KeyValue> want;
    for (const KeyValue& kv : all) {
      // Strictly greater, so a stored start key is left out: after m1500 and after m1501 both
      // begin at m1503. The empty key yields everything, since no empty key is stored, and z
      // yields nothing.
      if (kv.first > after) want.push_back(kv);
    }
    EXPECT_EQ(drain(b.scan_after_iter(P::Default, after)), want);
    EXPECT_EQ(drain(prefix_only.scan_after_iter(P::Default, after)), want);
  }
}

// Readers racing writers: every scan must see each batch whole (both keys of a batch carry the
// same generation) and never touch freed map nodes (ASan would report it).
TEST(InMemoryBackend, ReadersRacingWritersSeeWholeBatches) {
  InMemoryBackend b;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, w] {
      for (int gen = 0; gen < 2000; ++gen) {
        std::string v = std::to_string(w) + ":" + std::to_string(gen);
        std::string key = "k" + std::to_string(gen % 50);
        std::vector<BackendWriteOp> ops;
        // Each writer has its own pair of keys, so only a batch seen in part can make the two
        // values differ, not the other writer.
        ops.push_back(BackendWriteOp::put(P::Default, "pair/a" + std::to_string(w), v));
        ops.push_back(BackendWriteOp::put(P::Default, "pair/b" + std::to_string(w), v));
        ops.push_back(BackendWriteOp::put(P::Default, key, v));
        // Some batches put and delete the same key, so the map keeps removing entries while
        // readers walk it.
        if (gen % 3 == 0) ops.push_back(BackendWriteOp::del(P::Default, key));
        (void)b.write_batch(std::move(ops));
        (void)b.put(P::Default, "single" + std::to_string(gen % 7), v);
        (void)b.del(P::Default, "single" + std::to_string((gen + 3) % 7));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto pairs = must(b.scan_prefix(P::Default, "pair/"));
        for (int w = 0; w < 2; ++w) {
          std::optional<std::string> a, bb;
          for (auto& kv : pairs) {
            if (kv.first == "pair/a" + std::to_string(w)) a = kv.second;
            if (kv.first == "pair/b" + std::to_string(w)) bb = kv.second;
          }
          // Two absent keys compare equal, so a scan before the first batch is not counted as
          // torn, but one key without its partner is.
          if (a != bb) torn.fetch_add(1);
        }
        (void)must(b.scan(P::Default));
        (void)b.get_many(P::Default, {"k1", "single3"});
      }
    });
  }
  // The first two threads are the writers. They must finish before stop is set, and stop must be
  // set before the readers are joined, because the readers loop until they see it.
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  // Only writer 0 touches this key and its last generation is 1999, so the final value is known
  // despite the race.
  EXPECT_EQ(*b.get(P::Default, "pair/a0"), "0:1999");
}

}  // namespace
}  // namespace quelm::in_memory_backend_test

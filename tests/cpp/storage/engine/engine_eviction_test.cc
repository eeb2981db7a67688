// Cold-node eviction: which Hot cached nodes leave, how many, what is written back, what the
// metrics count, and that an evicted node keeps its indexed vector.
#include <gtest/gtest.h>

#include <mutex>

#include "model/metrics.h"
#include "storage/engine/storage_engine.h"
#include "engine_test_util.h"

namespace quelm::engine_eviction_test {
namespace {

using namespace quelm::testing;

std::shared_ptr<StorageEngine> eviction_engine() {
  Config c = test_config();
  c.backend = BackendKind::InMemory;
  c.insert_lock_timeout_ms = 1;
  EngineOpenOptions o;
  o.probes.wall_clock_ms = [] { return uint64_t{10'000'000}; };
  auto opened = StorageEngine::open_with_config("unused", c, std::move(o));
  EXPECT_TRUE(opened.has_value());
  return *opened;
}

// Hot nodes 1..n whose importance rises with the id, so the lowest ids score lowest.
void insert_hot(StorageEngine& e, int n, size_t dims = 8) {
  for (int i = 1; i <= n; ++i) {
    UnifiedNode node = vector_node(u128(i), dims);
    node.tier = StorageTier::Hot;
    node.importance = 0.1f * float(i);
    ASSERT_TRUE(e.insert(node).has_value());
  }
}

std::vector<u128> cached_ids(const StorageEngine& e) {
  std::shared_lock lock(e.cache().nodes.mu);
  std::vector<u128> ids;
  for (const auto& [id, node] : e.cache().nodes.value) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

struct Counters {
  uint64_t evictions, scanned, cycles, bytes;
  static Counters now() {
    return {metrics::EVICTIONS_TOTAL.load(), metrics::EVICTION_SCANNED_TOTAL.load(),
            metrics::EVICTION_CYCLES_TOTAL.load(), metrics::EVICTION_BYTES_TOTAL.load()};
  }
};

TEST(Eviction, BudgetAndOrder) {
  struct Case {
    int hot;
    double fraction;
    uint64_t evicted;
  };
  const Case cases[] = {{4, 0.2, 1}, {10, 0.2, 2}, {14, 0.2, 2}, {3, 0.2, 1}, {4, 7.0, 4}, {4, 0.0, 0}, {4, -1.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hot << " at " << c.fraction);
    auto e = eviction_engine();
    insert_hot(*e, c.hot);
    ASSERT_EQ(cached_ids(*e).size(), size_t(c.hot));
    const Counters before = Counters::now();
    const EvictionOutcome out = e->evict_cold_nodes_inner(c.fraction, EvictionReason::Manual, false).value();
    const Counters after = Counters::now();
    EXPECT_EQ(out.evicted, c.evicted);
    std::vector<u128> left;
    for (int i = int(c.evicted) + 1; i <= c.hot; ++i) left.push_back(u128(i));
    EXPECT_EQ(cached_ids(*e), left);  // the lowest scores went
    const bool ran = c.fraction > 0;
    EXPECT_EQ(out.scanned, ran ? uint64_t(c.hot) : 0u);
    EXPECT_EQ(after.evictions - before.evictions, c.evicted);
    EXPECT_EQ(after.scanned - before.scanned, out.scanned);
    EXPECT_EQ(after.cycles - before.cycles, ran ? 1u : 0u);
    if (!ran) {
      EXPECT_EQ(after.bytes, before.bytes);
    }
  }
}

TEST(Eviction, OnlyColdEntriesGiveNothing) {
  auto e = eviction_engine();
  {
    std::unique_lock lock(e->cache().nodes.mu);
    UnifiedNode cold = vector_node(7);
    cold.tier = StorageTier::Cold;
    e->cache().nodes.value.emplace(cold.id, cold);
  }
  const Counters before = Counters::now();
  const EvictionOutcome out = e->evict_cold_nodes_inner(0.2, EvictionReason::Manual, false).value();
  EXPECT_EQ(out.evicted, 0u);
  EXPECT_EQ(out.scanned, 0u);
  EXPECT_EQ(Counters::now().cycles, before.cycles);
  EXPECT_EQ(cached_ids(*e), (std::vector<u128>{7}));
}

// A Full vector of 4 floats and 2 fields, no edges: 16 + 2 x 64 + 0 + 256 bytes freed. The
// node is written back whole and stays found by its indexed vector.
TEST(Eviction, FreedBytesWriteBackAndIndexedVector) {
  auto e = eviction_engine();
  UnifiedNode node = vector_node(1, 4);
  node.tier = StorageTier::Hot;
  node.set_field("extra", FieldValue::string("x"));
  ASSERT_TRUE(e->insert(node).has_value());
  const std::optional<std::vector<float>> indexed = indexed_floats(*e, 1);
  ASSERT_TRUE(indexed.has_value());
  const std::vector<float> query = *indexed;
  const uint64_t bytes_before = metrics::EVICTION_BYTES_TOTAL.load();
  ASSERT_EQ(e->evict_cold_nodes_inner(0.2, EvictionReason::Manual, false).value().evicted, 1u);
  EXPECT_EQ(metrics::EVICTION_BYTES_TOTAL.load() - bytes_before, 400u);
  EXPECT_TRUE(cached_ids(*e).empty());
  EXPECT_EQ(indexed_floats(*e, 1), indexed);  // the entry still scores
  const std::optional<UnifiedNode> read = e->get(1).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->fields, node.fields);
}

// With the insert lock held elsewhere every node times out: the run succeeds, evicting none.
TEST(Eviction, ALockTimeoutLeavesNodesCached) {
  auto e = eviction_engine();
  insert_hot(*e, 5);
  std::unique_lock held(e->insert_lock());
  const Result<EvictionOutcome> out = e->evict_cold_nodes_inner(1.0, EvictionReason::Manual, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->evicted, 0u);
  EXPECT_EQ(out->scanned, 5u);
  EXPECT_EQ(cached_ids(*e).size(), 5u);
  // The caller holding the lock says so, and the run goes through.
  EXPECT_EQ(e->evict_cold_nodes_inner(1.0, EvictionReason::Manual, true).value().evicted, 5u);
}

}  // namespace
}  // namespace quelm::engine_eviction_test

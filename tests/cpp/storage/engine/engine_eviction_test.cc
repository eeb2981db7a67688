// Cold-node eviction: which Hot cached nodes leave, how many, what is written back, what the
// metrics count, and that an evicted node keeps its indexed vector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "engine_test_util.h"
#include "model/metrics.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "testing/engine_internals.h"
#include "testing/memory_engine.h"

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
  std::shared_lock lock(testing::EngineInternals::cache(e).nodes.mu);
  std::vector<u128> ids;
  for (const auto& [id, node] : testing::EngineInternals::cache(e).nodes.value) ids.push_back(id);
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
    const EvictionOutcome out = testing::EngineInternals::evict_cold_nodes_inner(*e, c.fraction, EvictionReason::Manual, false).value();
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
    std::unique_lock lock(testing::EngineInternals::cache(*e).nodes.mu);
    UnifiedNode cold = vector_node(7);
    cold.tier = StorageTier::Cold;
    testing::EngineInternals::cache(*e).nodes.value.emplace(cold.id, cold);
  }
  const Counters before = Counters::now();
  const EvictionOutcome out = testing::EngineInternals::evict_cold_nodes_inner(*e, 0.2, EvictionReason::Manual, false).value();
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
  ASSERT_EQ(testing::EngineInternals::evict_cold_nodes_inner(*e, 0.2, EvictionReason::Manual, false).value().evicted, 1u);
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
  std::unique_lock held(testing::EngineInternals::insert_lock(*e));
  const Result<EvictionOutcome> out = testing::EngineInternals::evict_cold_nodes_inner(*e, 1.0, EvictionReason::Manual, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->evicted, 0u);
  EXPECT_EQ(out->scanned, 5u);
  EXPECT_EQ(cached_ids(*e).size(), 5u);
  // The caller holding the lock says so, and the run goes through.
  EXPECT_EQ(testing::EngineInternals::evict_cold_nodes_inner(*e, 1.0, EvictionReason::Manual, true).value().evicted, 5u);
}

// The recency term: of two nodes alike but for their last access, the one read longer ago goes
// first; one never read counts as read a second ago (not as read at the epoch), so a node read
// an hour ago goes before it, and one whose last access lies in the future (a huge age) goes
// before both.
TEST(Eviction, RecencyOrdersEqualNodes) {
  constexpr uint64_t kNow = 10'000'000;  // eviction_engine's clock
  struct Case {
    const char* name;
    uint64_t first_access, second_access;
    u128 evicted;
  };
  const Case cases[] = {
      {"never read vs an hour ago", 0, kNow - 3'600'000, 2},
      {"an hour ago vs never read", kNow - 3'600'000, 0, 1},
      {"a second ago vs a minute ago", kNow - 1000, kNow - 60'000, 2},
      {"never read vs in the future", 0, kNow + 1000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = eviction_engine();
    {
      std::unique_lock lock(testing::EngineInternals::cache(*e).nodes.mu);
      for (u128 id : {u128{1}, u128{2}}) {
        UnifiedNode node = vector_node(id);
        node.tier = StorageTier::Hot;
        node.last_accessed = id == 1 ? c.first_access : c.second_access;
        testing::EngineInternals::cache(*e).nodes.value.emplace(id, node);
      }
    }
    ASSERT_EQ(testing::EngineInternals::evict_cold_nodes_inner(*e, 0.2, EvictionReason::Manual, false).value().evicted, 1u);
    EXPECT_EQ(cached_ids(*e), (std::vector<u128>{c.evicted == 1 ? u128{2} : u128{1}}));
  }
}

// More nodes than one hold of the insert lock takes, all of one score: the nodes that go are
// the first of the cache's own order, as a stable sort of all of them would take, though only
// the budget's share is put in order.
TEST(Eviction, EqualScoresGoInTheCachesOrderAcrossChunks) {
  auto e = eviction_engine();
  constexpr int kNodes = 700;
  {
    std::unique_lock lock(testing::EngineInternals::cache(*e).nodes.mu);
    for (int i = 1; i <= kNodes; ++i) {
      UnifiedNode node = vector_node(u128(i), 4);
      node.tier = StorageTier::Hot;
      testing::EngineInternals::cache(*e).nodes.value.emplace(node.id, node);
    }
  }
  std::vector<u128> cache_order;
  {
    std::shared_lock lock(testing::EngineInternals::cache(*e).nodes.mu);
    for (const auto& [id, node] : testing::EngineInternals::cache(*e).nodes.value) cache_order.push_back(id);
  }
  const EvictionOutcome out = testing::EngineInternals::evict_cold_nodes_inner(*e, 0.5, EvictionReason::Manual, false).value();
  EXPECT_EQ(out.evicted, uint64_t(kNodes / 2));
  std::vector<u128> left(cache_order.begin() + kNodes / 2, cache_order.end());
  std::ranges::sort(left);
  EXPECT_EQ(cached_ids(*e), left);
}

// Metadata goes back one batch per hold of the insert lock (256 nodes). A batch the backend
// refuses leaves its own nodes cached, counted as not evicted; the other batches' nodes leave,
// each written back once as the cache held it, and read back whole with a mapped index entry.
TEST(Eviction, AFailedBatchLeavesItsNodesCached) {
  MemoryEngine m = open_memory_engine(test_config());
  constexpr int kNodes = 600;
  std::map<std::string, Bytes> written_back;  // by node key
  for (int i = 1; i <= kNodes; ++i) {
    UnifiedNode node = vector_node(u128(i), 8);
    node.tier = StorageTier::Hot;
    node.importance = 0.001f * float(i);  // the lowest ids go first
    ASSERT_TRUE(m->insert(node).has_value());
    // With the write the stored node names, which an eviction must not drop.
    const std::optional<std::string> stored = m.backend->get(BackendPartition::Default, node_key(node.id)).value();
    ASSERT_TRUE(stored);
    const uint64_t named = named_write_of(as_bytes(*stored)).value();
    ASSERT_NE(named, 0u) << "the insert names its write";
    written_back.emplace(node_key(node.id), serialize_node_metadata(node.fields, node.edges, 0, named));
  }
  // The first batch holds the 256 coldest nodes, and is named by node 1's key.
  const std::string first_key = node_key(1);
  m.backend->fault = [&](FailingBackend::Call call, BackendPartition, std::string_view key) -> std::optional<Error> {
    if (call == FailingBackend::Call::WriteBatch && key == first_key) return Error::backend("down");
    return std::nullopt;
  };
  m.backend->batches.clear();
  const EvictionOutcome out = testing::EngineInternals::evict_cold_nodes_inner(*m, 1.0, EvictionReason::Manual, false).value();
  m.backend->clear_failures();
  EXPECT_EQ(out.scanned, uint64_t(kNodes));
  EXPECT_EQ(out.evicted, uint64_t(kNodes - 256));
  std::vector<u128> failed_chunk;
  for (int i = 1; i <= 256; ++i) failed_chunk.push_back(u128(i));
  EXPECT_EQ(cached_ids(*m), failed_chunk);

  std::map<std::string, int> puts;
  size_t ops = 0;
  for (const std::vector<BackendWriteOp>& batch : m.backend->batches) {
    EXPECT_LE(batch.size(), 256u);
    for (const BackendWriteOp& op : batch) {
      const auto* put = std::get_if<BackendWriteOp::Put>(&op.op);
      ASSERT_NE(put, nullptr);
      EXPECT_EQ(put->partition, BackendPartition::Default);
      ++puts[put->key];
      ++ops;
      ASSERT_TRUE(written_back.contains(put->key));
      EXPECT_EQ(put->value, as_chars(written_back.at(put->key)));
    }
  }
  EXPECT_EQ(m.backend->batches.size(), 2u);
  EXPECT_EQ(ops, size_t(kNodes - 256));
  EXPECT_EQ(puts.size(), size_t(kNodes - 256));
  for (int i = 257; i <= kNodes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(puts[node_key(u128(i))], 1);
    EXPECT_EQ(m->index()->stored_vector(u128(i))->kind(), VectorRepresentations::kMmapFull);
    const std::optional<UnifiedNode> read = m->get(u128(i)).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->vector.to_f32(), vector_node(u128(i), 8).vector.to_f32());
  }
  // The nodes left behind go on the next pass.
  EXPECT_EQ(testing::EngineInternals::evict_cold_nodes_inner(*m, 1.0, EvictionReason::Manual, false).value().evicted, 256u);
  EXPECT_TRUE(cached_ids(*m).empty());
}

// Whether the page holding `addr` is in this process's page tables (/proc/self/pagemap, bit
// 63): what a release drops. mincore would answer for the page cache, which keeps the page.
std::optional<bool> page_mapped_in(const void* addr) {
  const auto page = uint64_t(::sysconf(_SC_PAGESIZE));
  const int fd = ::open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return std::nullopt;
  uint64_t entry = 0;
  const ssize_t got = ::pread(fd, &entry, sizeof entry, off_t(reinterpret_cast<uintptr_t>(addr) / page * 8));
  ::close(fd);
  if (got != ssize_t(sizeof entry)) return std::nullopt;
  return (entry >> 63) != 0;
}

// The address of the stored vector of the record at `offset`, touched so that it is mapped in.
const float* touched_vector(StorageEngine& e, uint64_t offset) {
  SegmentReadGuard seg = testing::EngineInternals::segments(e).read(segment_of(offset));
  const std::optional<DiskNodeHeader> header = seg->read_header(record_offset_of(offset));
  EXPECT_TRUE(header.has_value());
  const auto* floats = reinterpret_cast<const float*>(seg->mmap_bytes().data() + (header ? header->vector_offset : 0));
  volatile float first = floats[0];
  (void)first;
  return floats;
}

// Every node's score for a search by each node's own vector, through the index as it is set.
std::map<std::pair<u128, u128>, float> scores_by_own_vectors(const StorageEngine& e, int n, size_t dims) {
  std::map<std::pair<u128, u128>, float> scores;
  for (int q = 1; q <= n; ++q) {
    const std::vector<float> query = *vector_node(u128(q), dims).vector.to_f32();
    const std::vector<Scored> hits =
        e.index()->search(query, FilterBitset{}, uint64_t(n), nullptr, DistanceMetric::Cosine).value();
    for (const Scored& s : hits) {
      scores[{u128(q), s.id}] = s.score;
    }
  }
  return scores;
}

// An evicted node stays findable with the same scores, by a flat scan and through the graph,
// and after an index save and reopen. In a mapped store its entry's heap floats give way to a
// view of the stored record, whichever segment holds it: the index's memory estimate falls by
// exactly those floats and the pass counts them as freed beside the cached node's bytes. The
// flag that keeps the vector, and a store kept in memory (no mapping to read through), leave
// the entry as it is and free no index bytes.
TEST(Eviction, EvictedNodesKeepTheirSearchScores) {
  struct Case {
    const char* name;
    bool mapped;
    bool keep_flag;
    uint32_t segments;  // node i is stored in segment (i - 1) % segments
    VectorRepresentations::Kind entry_after;
  };
  const Case cases[] = {
      {"mapped store, segment 0", true, false, 1, VectorRepresentations::kMmapFull},
      {"mapped store, every segment", true, false, 4, VectorRepresentations::kMmapFull},
      {"mapped store, vector kept by flag", true, true, 4, VectorRepresentations::kFull},
      {"store in memory", false, false, 1, VectorRepresentations::kFull},
  };
  constexpr int kNodes = 8;
  constexpr size_t kDims = 8;
  // What the cache frees of one node: its 8 floats, its one field and the fixed part.
  constexpr uint64_t kCachedBytes = 4 * kDims + 64 + 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config = test_config();
    if (!c.mapped) config.backend = BackendKind::InMemory;
    auto opened = c.mapped ? open_engine(dir.path(), config, persistent_options()) : open_engine("unused", config);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    ASSERT_GE(testing::EngineInternals::segments(e).size(), size_t(c.segments));
    for (int i = 1; i <= kNodes; ++i) {
      UnifiedNode node = vector_node(u128(i), kDims);
      node.tier = StorageTier::Hot;
      if (c.keep_flag) node.flags |= UnifiedNode::kFlagKeepVector;
      const uint32_t segment = uint32_t(i - 1) % c.segments;
      if (segment == 0) {
        ASSERT_TRUE(e.insert(node).has_value());
        continue;
      }
      EXPECT_EQ(segment_of(store_node(e, node, segment)), segment);
      std::unique_lock lock(testing::EngineInternals::cache(e).nodes.mu);
      testing::EngineInternals::cache(e).nodes.value.insert_or_assign(node.id, node);
    }
    const auto flat_before = scores_by_own_vectors(e, kNodes, kDims);
    e.index()->set_flat_threshold(std::nullopt);
    const auto graph_before = scores_by_own_vectors(e, kNodes, kDims);
    ASSERT_EQ(flat_before.size(), size_t(kNodes * kNodes));
    ASSERT_EQ(graph_before.size(), size_t(kNodes * kNodes));

    const uint64_t index_bytes = e.index()->estimate_memory_bytes();
    const uint64_t freed_before = metrics::EVICTION_BYTES_TOTAL.load();
    ASSERT_EQ(testing::EngineInternals::evict_cold_nodes_inner(e, 1.0, EvictionReason::Manual, false).value().evicted, uint64_t(kNodes));
    ASSERT_TRUE(cached_ids(e).empty());
    const uint64_t index_freed = c.entry_after == VectorRepresentations::kMmapFull ? kNodes * 4 * kDims : 0;
    EXPECT_EQ(index_bytes - e.index()->estimate_memory_bytes(), index_freed);
    EXPECT_EQ(metrics::EVICTION_BYTES_TOTAL.load() - freed_before, kNodes * kCachedBytes + index_freed);
    for (int i = 1; i <= kNodes; ++i) {
      const std::optional<VectorRepresentations> entry = e.index()->stored_vector(u128(i));
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->kind(), c.entry_after) << i;
      EXPECT_EQ(entry->to_f32(), vector_node(u128(i), kDims).vector.to_f32()) << i;
      // The store's bytes are whole: a release of a heap segment's pages would zero them.
      const std::optional<UnifiedNode> read = e.get(u128(i)).value();
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->vector.to_f32(), entry->to_f32()) << i;
    }
    EXPECT_EQ(scores_by_own_vectors(e, kNodes, kDims), graph_before);
    e.index()->set_flat_threshold(kNodes);
    EXPECT_EQ(scores_by_own_vectors(e, kNodes, kDims), flat_before);
    if (!c.mapped) continue;

    // The saved index holds the floats: the nodes are found after a reopen too.
    ASSERT_TRUE(e.flush().has_value());
    opened->reset();
    EngineOpenOptions again;
    again.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    auto reopened = open_engine(dir.path(), config, std::move(again));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(scores_by_own_vectors(**reopened, kNodes, kDims), flat_before);
  }
}

// The pages of evicted nodes' stored vectors leave the process, for records side by side in
// segment 0 and in segment 1 (whose entries now read them in place), released by runs that
// never cross from one segment into the other; the vectors read back whole from the file
// afterwards.
TEST(Eviction, ReleasesTheStoredVectorPages) {
  TempDir dir;
  auto opened = open_engine(dir.path(), test_config(), persistent_options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  ASSERT_GE(testing::EngineInternals::segments(e).size(), 2u);
  constexpr int kPerSegment = 4;
  std::vector<UnifiedNode> nodes;
  std::vector<const float*> floats;
  for (int i = 1; i <= 2 * kPerSegment; ++i) {
    UnifiedNode node = vector_node(u128(i), 512);  // 2 KiB of floats: adjacent records share pages
    node.tier = StorageTier::Hot;
    uint64_t offset = 0;
    if (i <= kPerSegment) {
      ASSERT_TRUE(e.insert(node).has_value());
      offset = *e.index()->storage_offset_of(node.id);
    } else {
      offset = store_node(e, node, 1);
      std::unique_lock lock(testing::EngineInternals::cache(e).nodes.mu);
      testing::EngineInternals::cache(e).nodes.value.insert_or_assign(node.id, node);
    }
    nodes.push_back(std::move(node));
    floats.push_back(touched_vector(e, offset));
  }
  for (const float* f : floats) ASSERT_EQ(page_mapped_in(f), true);
  for (const float* f : floats) ASSERT_EQ(page_mapped_in(f + 511), true);

  ASSERT_EQ(testing::EngineInternals::evict_cold_nodes_inner(e, 1.0, EvictionReason::Manual, false).value().evicted,
            uint64_t(nodes.size()));
  // Every page checked before any is read back: a read maps its neighbours in again.
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(page_mapped_in(floats[i]), false);
    EXPECT_EQ(page_mapped_in(floats[i] + 511), false);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(e.index()->stored_vector(nodes[i].id)->kind(), VectorRepresentations::kMmapFull);
    EXPECT_EQ(e.index()->stored_vector(nodes[i].id)->to_f32(), nodes[i].vector.to_f32());
    const std::optional<UnifiedNode> read = e.get(nodes[i].id).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->vector.to_f32(), nodes[i].vector.to_f32());
  }
}

}  // namespace
}  // namespace quelm::engine_eviction_test

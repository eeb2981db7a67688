// Batch insert: the index road by mode and threshold, the order of the index adds (a large
// batch's layer-0 adds in parallel, beside searches), an id written twice, the log, and the
// parallel probe of previous versions against a sequential one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "index/index_port.h"
#include "storage/engine/wal_replay.h"
#include "storage/vstore/node_metadata.h"
#include "testing/engine_internals.h"

namespace quelm::engine_batch_test {
namespace {

using namespace quelm::testing;

std::vector<UnifiedNode> nodes_from(u128 first, size_t count, size_t dims = 4) {
  std::vector<UnifiedNode> out;
  for (size_t i = 0; i < count; ++i) out.push_back(vector_node(first + i, dims));
  return out;
}

BatchInsertOptions mode(InsertMode m, std::optional<uint64_t> threshold = std::nullopt) {
  BatchInsertOptions o;
  o.insert_mode = m;
  o.incremental_threshold = threshold;
  return o;
}

uint64_t count_of(const StorageEngine& e, const FieldValue& v) {
  std::shared_lock lock(testing::EngineInternals::cache(e).cardinality.mu);
  return testing::EngineInternals::cache(e).cardinality.value.count("n", v.to_cardinality_keys().front());
}

// Below the threshold the batch's nodes are added to the index one by one; from it on (and in
// Rebuild mode) the index is rebuilt once after the batch and swapped in. Either way every node
// is indexed on return.
TEST(EngineBatch, AutoAddsToTheIndexOnlyBelowItsThreshold) {
  struct Case {
    size_t nodes;
    BatchInsertOptions options;
    bool incremental;
  };
  const Case cases[] = {
      {999, mode(InsertMode::Auto), true},      {1000, mode(InsertMode::Auto), false},
      {10, mode(InsertMode::Auto, 10), false},  {9, mode(InsertMode::Auto, 10), true},
      {3, mode(InsertMode::Rebuild), false},    {3, mode(InsertMode::Incremental, 1), true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto e = open_engine(dir.path());
    ASSERT_TRUE(e.has_value());
    const std::shared_ptr<IndexPort> before = (*e)->index();
    ASSERT_TRUE((*e)->batch_insert_with_opts(nodes_from(1, c.nodes), c.options).has_value());
    EXPECT_EQ((*e)->index() == before, c.incremental) << c.nodes;
    EXPECT_EQ((*e)->index()->node_count(), c.nodes) << c.nodes;
    // Stored either way.
    EXPECT_TRUE(stored_value(**e, c.nodes).has_value()) << c.nodes;
  }
}

// The adds run highest level first, equal levels in input order, with levels drawn from seed 42:
// the graph equals one built by adding the nodes in that order at those levels.
TEST(EngineBatch, IndexAddsFollowTheSeededLevelsHighestFirst) {
  const std::vector<UnifiedNode> nodes = nodes_from(1, 200, 8);
  TempDir a, b;
  auto batch = open_engine(a.path());
  auto manual = open_engine(b.path());
  ASSERT_TRUE(batch.has_value() && manual.has_value());
  const std::vector<uint64_t> levels = (*manual)->index()->bulk_levels_seeded(42, nodes.size());
  ASSERT_GT(*std::max_element(levels.begin(), levels.end()), 0u);  // the order matters
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return levels[x] > levels[y]; });

  ASSERT_TRUE((*batch)->batch_insert_with_opts(nodes, mode(InsertMode::Incremental)).has_value());
  for (size_t i : order) {
    const uint64_t offset = *(*batch)->index()->storage_offset_of(nodes[i].id);
    ASSERT_TRUE(
        (*manual)->index()->add_node_with_level(nodes[i].id, nodes[i].bitset, nodes[i].vector, offset, levels[i]));
  }
  EXPECT_EQ((*batch)->index()->entry_point(), (*manual)->index()->entry_point());
  for (const UnifiedNode& n : nodes) {
    EXPECT_EQ((*batch)->index()->layer_neighbors(n.id, 0), (*manual)->index()->layer_neighbors(n.id, 0))
        << u128_to_string(n.id);
  }
}

// Above the parallel bound, the nodes of the upper layers still go first and one after another:
// every layer above 0 and the entry point are those of adds in the seeded order, whatever the
// interleaving of the layer-0 adds. Searches run beside the batch, each answering with nodes
// only, and the graph is sound afterwards with every node in it.
TEST(EngineBatch, ALargeBatchAddsLayerZeroInParallelBesideSearches) {
  constexpr size_t kNodes = 600, kDims = 16;
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss;
  std::vector<UnifiedNode> nodes;
  for (size_t i = 0; i < kNodes; ++i) {
    UnifiedNode n(u128(i + 1));
    std::vector<float> v(kDims);
    for (float& x : v) x = gauss(rng);
    n.vector = VectorRepresentations::full(std::move(v));
    n.bitset.words = {1};
    nodes.push_back(std::move(n));
  }
  TempDir a, b;
  auto batch = open_engine(a.path());
  auto manual = open_engine(b.path());
  ASSERT_TRUE(batch.has_value() && manual.has_value());
  StorageEngine& e = **batch;

  std::atomic<bool> done{false};
  std::atomic<uint64_t> searches{0};
  auto searcher = [&](size_t seed) {
    for (size_t q = seed; !done.load() || searches.load() < 4; q += 7) {
      const std::vector<float> query = *nodes[q % kNodes].vector.to_f32();
      const Result<std::vector<Scored>> hits = e.index()->search(query, FilterBitset{{1}}, 10, nullptr,
                                                                  DistanceMetric::Cosine);
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      for (const Scored& h : *hits) ASSERT_TRUE(h.id >= 1 && h.id <= kNodes) << u128_to_string(h.id);
      searches.fetch_add(1);
    }
  };
  std::thread s1(searcher, 0), s2(searcher, 3);
  const std::span<const UnifiedNode> rest(nodes);
  const Status written = e.batch_insert_with_opts(rest, mode(InsertMode::Incremental));
  done = true;
  s1.join();
  s2.join();
  ASSERT_TRUE(written.has_value()) << written.error().message();

  // The same adds one after another, in level order.
  const std::vector<uint64_t> levels = (*manual)->index()->bulk_levels_seeded(42, rest.size());
  ASSERT_GT(*std::max_element(levels.begin(), levels.end()), 0u);
  std::vector<size_t> order(rest.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return levels[x] > levels[y]; });
  for (size_t i : order) {
    const uint64_t offset = *e.index()->storage_offset_of(rest[i].id);
    ASSERT_TRUE((*manual)->index()->add_node_with_level(rest[i].id, rest[i].bitset, rest[i].vector, offset, levels[i]));
  }
  EXPECT_EQ(e.index()->node_count(), kNodes);
  EXPECT_EQ(e.index()->validate_index(), std::vector<std::string>{});
  EXPECT_EQ(e.index()->entry_point(), (*manual)->index()->entry_point());
  for (size_t i = 0; i < rest.size(); ++i) {
    for (uint64_t layer = 1; layer <= levels[i]; ++layer) {
      EXPECT_EQ(e.index()->layer_neighbors(rest[i].id, layer), (*manual)->index()->layer_neighbors(rest[i].id, layer))
          << u128_to_string(rest[i].id) << " layer " << layer;
    }
  }
  // Every node can be reached: each is its own nearest neighbour.
  size_t found = 0;
  for (const UnifiedNode& n : nodes) {
    const std::vector<Scored> hits =
        e.index()->search(*n.vector.to_f32(), FilterBitset{{1}}, 1, nullptr, DistanceMetric::Cosine).value();
    found += !hits.empty() && hits[0].id == n.id;
  }
  EXPECT_GE(found, kNodes * 99 / 100);
}

// An id twice in one batch ends as two inserts would: the last copy is the node everywhere, and
// the first copy's fields are no longer counted.
TEST(EngineBatch, AnIdTwiceEndsAsItsLastCopy) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  UnifiedNode stored = vector_node(5, 4);
  stored.set_field("n", FieldValue::string("old"));
  ASSERT_TRUE(e.insert(stored).has_value());

  UnifiedNode first = vector_node(5, 4), second = vector_node(5, 4);
  first.set_field("n", FieldValue::string("first"));
  first.vector = VectorRepresentations::full({1, 0, 0, 0});
  first.tier = StorageTier::Hot;
  second.set_field("n", FieldValue::string("second"));
  second.vector = VectorRepresentations::full({0, 1, 0, 0});
  second.tier = StorageTier::Hot;
  // Levels are drawn per position: try the pair in both orders of levels.
  for (const bool pad : {false, true}) {
    std::vector<UnifiedNode> batch = {first};
    if (pad) batch.push_back(vector_node(6, 4));
    batch.push_back(second);
    ASSERT_TRUE(e.batch_insert_with_opts(batch, mode(InsertMode::Incremental)).has_value());
    EXPECT_EQ(indexed_floats(e, 5), (std::vector<float>{0, 1, 0, 0}));
    auto meta = deserialize_node_payload(as_bytes(*stored_value(e, 5)));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->fields.at("n"), FieldValue::string("second"));
    for (const char* gone : {"old", "first"}) EXPECT_EQ(count_of(e, FieldValue::string(gone)), 0u) << gone;
    EXPECT_EQ(count_of(e, FieldValue::string("second")), 1u);
    EXPECT_EQ(testing::EngineInternals::scalar_index(e)
                  .ids("n", FieldValue::string("first"))
                  .value_or(std::vector<u128>{}),
              std::vector<u128>{});
    std::shared_lock lock(testing::EngineInternals::cache(e).nodes.mu);
    ASSERT_TRUE(testing::EngineInternals::cache(e).nodes.value.contains(5));
    EXPECT_EQ(testing::EngineInternals::cache(e).nodes.value.at(5).fields.at("n"),
              FieldValue::string("second"));
  }
}

TEST(EngineBatch, LogsOneRecordPerNodeUnlessSkipped) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  ASSERT_NE(testing::EngineInternals::wal(e), nullptr);
  BatchInsertOptions skip;
  skip.skip_wal = true;
  ASSERT_TRUE(e.batch_insert_with_opts(nodes_from(1, 5), skip).has_value());
  EXPECT_EQ(testing::EngineInternals::wal(e)->total_record_count(), 0u);
  ASSERT_TRUE(e.batch_insert_with_opts(nodes_from(10, 5), {}).has_value());
  // One record per node, in input order, between a transaction's begin and its commit (so that
  // a crash part way through the batch replays none of it).
  EXPECT_EQ(testing::EngineInternals::wal(e)->total_record_count(), 7u);
  opened->reset();
  auto log = read_log_for_replay(wal_base(dir.path()), 4, 0, 0, *FileOps::system());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(log->records.size(), 7u);
  const auto* begin = log->records.front().record.get_if<WalRecord::TxnBegin>();
  const auto* commit = log->records.back().record.get_if<WalRecord::TxnCommit>();
  ASSERT_TRUE(begin && commit);
  EXPECT_EQ(begin->txn_id, commit->txn_id);
  for (size_t i = 1; i <= 5; ++i) {
    const auto* insert = log->records[i].record.get_if<WalRecord::Insert>();
    ASSERT_NE(insert, nullptr) << i;
    EXPECT_EQ(insert->node.id, u128(10 + i - 1));
  }
}

// A batch's nodes carry the batch time in the log as in the store, so a replay gives them the
// same last access.
TEST(EngineBatch, TheLoggedCopiesCarryTheBatchTime) {
  TempDir dir;
  EngineOpenOptions o = memory_options();
  o.probes.wall_clock_ms = [] { return uint64_t{1'700'000'000'123}; };
  auto opened = open_engine(dir.path(), test_config(), std::move(o));
  ASSERT_TRUE(opened.has_value());
  std::vector<UnifiedNode> batch = nodes_from(1, 2);
  for (UnifiedNode& n : batch) n.tier = StorageTier::Hot;
  ASSERT_TRUE((*opened)->batch_insert_with_opts(batch, {}).has_value());
  std::shared_lock lock(testing::EngineInternals::cache(**opened).nodes.mu);
  EXPECT_EQ(testing::EngineInternals::cache(**opened).nodes.value.at(1).last_accessed, 1'700'000'000'123u);
  lock.unlock();
  opened->reset();
  uint64_t seen = 0;
  auto log = read_log_for_replay(wal_base(dir.path()), 4, 0, 0, *FileOps::system());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  for (const TimedRecord& t : log->records) {
    if (const auto* ins = t.record.get_if<WalRecord::Insert>()) {
      EXPECT_EQ(ins->node.last_accessed, 1'700'000'000'123u);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2u);
}

// The probe over chunks of 256 on the worker pool equals one node at a time, in input order:
// nodes cached (one marked deleted), stored only, stored undecodable, and absent.
TEST(EngineBatch, ParallelProbeEqualsTheSequentialLookup) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  std::vector<UnifiedNode> stored;
  for (u128 id = 1; id <= 300; id += 2) {
    UnifiedNode n = vector_node(id, 4);
    n.add_edge(id + 1, 0);
    if (id % 3 == 0) n.tier = StorageTier::Hot;
    stored.push_back(n);
  }
  ASSERT_TRUE(e.batch_insert_with_opts(stored, mode(InsertMode::Rebuild)).has_value());
  {
    std::unique_lock lock(testing::EngineInternals::cache(e).nodes.mu);
    testing::EngineInternals::cache(e).nodes.value.at(3).flags |= UnifiedNode::kFlagDeleted;
  }
  ASSERT_TRUE(testing::EngineInternals::backend(e).put(BackendPartition::Default, id_key(7), "\xff\xff"));

  const std::vector<UnifiedNode> batch = nodes_from(1, 257);
  const auto parallel = e.probe_existing(batch);
  ASSERT_EQ(parallel.size(), 257u);
  size_t present = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto one = e.probe_existing_for_batch(std::span<const UnifiedNode>(&batch[i], 1));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(parallel[i].has_value(), one[0].has_value()) << i;
    if (!one[0]) continue;
    ++present;
    EXPECT_EQ(parallel[i]->fields, one[0]->fields) << i;
    ASSERT_EQ(parallel[i]->edges.size(), one[0]->edges.size()) << i;
    EXPECT_EQ(parallel[i]->edges.front().target, batch[i].id + 1) << i;
  }
  EXPECT_FALSE(parallel[2].has_value());  // id 3: cached copy marked deleted
  EXPECT_FALSE(parallel[6].has_value());  // id 7: undecodable
  EXPECT_TRUE(parallel[256].has_value());  // id 257, in the second chunk
  EXPECT_EQ(present, 129u - 2u);
}

}  // namespace
}  // namespace quelm::engine_batch_test

namespace quelm::engine_batch_test {
namespace {

using namespace quelm::testing;

// With exactly one transaction open, its newest buffered write of an id decides the previous
// version (a delete: none); with two open, the buffers are ignored.
TEST(EngineBatch, TheSingleOpenTransactionDecidesThePreviousVersion) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  ASSERT_TRUE(e.insert(vector_node(1, 4)).has_value());
  UnifiedNode buffered = vector_node(2, 4);
  buffered.set_field("n", FieldValue::string("buffered"));
  testing::EngineInternals::txn(e).open(7);
  testing::EngineInternals::txn(e).push(7, TxnManager::BufferedInsert{vector_node(1, 4)});
  testing::EngineInternals::txn(e).push(7, TxnManager::BufferedDelete{1});
  testing::EngineInternals::txn(e).push(7, TxnManager::BufferedInsert{buffered});
  const std::vector<UnifiedNode> probe = {vector_node(1, 4), vector_node(2, 4)};
  auto one_open = e.probe_existing(probe);
  EXPECT_FALSE(one_open[0].has_value());  // deleted in the transaction, though stored
  ASSERT_TRUE(one_open[1].has_value());
  EXPECT_EQ(one_open[1]->fields.at("n"), FieldValue::string("buffered"));
  testing::EngineInternals::txn(e).open(8);
  auto two_open = e.probe_existing(probe);
  EXPECT_TRUE(two_open[0].has_value());  // the stored node
  EXPECT_FALSE(two_open[1].has_value());
}

}  // namespace
}  // namespace quelm::engine_batch_test

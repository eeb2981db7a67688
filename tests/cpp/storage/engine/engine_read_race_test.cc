// Reads beside a replacement: a writer changes the node's index entry (to its new record)
// before its metadata, so a read that ran between the two would join the old fields with the
// new vector. The backend here holds the writer inside its metadata write, the read runs then,
// and whatever it returns must be one version whole. A delete is held the same way. A read of
// many nodes beside a batch of them, held inside its own backend reads while the batch lands,
// gives every node at one version: all from before the batch or all from after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "storage/engine/shredded_rows.h"

namespace quelm::engine_read_race_test {
namespace {

using namespace quelm::testing;

// A backend that, once armed, holds the next node-value write (put or batch), the next delete
// of a chosen partition, or the next node-value read (get or get_many), until released. One
// hold at a time; it may be armed again once the held call is released.
class PausingBackend final : public StorageBackend {
 public:
  enum class Hold { Writes, Delete, Reads };
  void arm(Hold what = Hold::Writes, BackendPartition deleted = BackendPartition::Default) {
    what_ = what;
    held_delete_ = deleted;
    armed_ = true;
  }
  void arm_delete(BackendPartition p) { arm(Hold::Delete, p); }
  // Waits until a call is held.
  void wait_paused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_ && !released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (p == BackendPartition::Default) hold(Hold::Writes);
    return inner_.put(p, key, value);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    hold(Hold::Writes);
    return inner_.write_batch(std::move(ops));
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    if (p == BackendPartition::Default) hold(Hold::Reads);
    return inner_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    if (p == BackendPartition::Default) hold(Hold::Reads);
    return inner_.get_many(p, keys);
  }
  Status del(BackendPartition p, std::string_view key) override {
    if (held_delete_ == p) hold(Hold::Delete);
    return inner_.del(p, key);
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_.scan_prefix_iter(p, prefix);
  }

 private:
  void hold(Hold what) const {
    if (what_ != what || !armed_.exchange(false)) return;
    std::unique_lock lock(mu_);
    paused_ = true;
    released_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    paused_ = false;
  }

  mutable std::atomic<bool> armed_{false};
  std::atomic<Hold> what_{Hold::Writes};
  std::atomic<BackendPartition> held_delete_{BackendPartition::Default};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool paused_ = false;    // guarded by mu_
  mutable bool released_ = false;  // guarded by mu_
  InMemoryBackend inner_;
};

std::shared_ptr<PausingBackend>& pausing_backend() {
  static std::shared_ptr<PausingBackend> backend;
  return backend;
}
Result<std::shared_ptr<StorageBackend>> pausing_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) {
  return std::shared_ptr<StorageBackend>(pausing_backend());
}

// Version `n` of node 7: its field and its vector both say n.
UnifiedNode version(int64_t n) {
  UnifiedNode node(7);
  std::vector<float> v(8, 0.1f);
  v[size_t(n)] = 1.0f;
  node.vector = VectorRepresentations::full(std::move(v));
  node.bitset.words = {1};
  node.set_field("n", FieldValue::integer(n));
  return node;  // Cold: reads come from the store, not the node cache
}

// The version a node read is, when its field and vector agree; -1 when they do not.
int64_t whole_version(const UnifiedNode& got) {
  const FieldValue* f = got.get_field("n");
  const int64_t* n = f ? f->get_if<FieldKind::Int>() : nullptr;
  if (!n) return -1;
  return got.vector.to_f32() == version(*n).vector.to_f32() ? *n : -1;
}

// An engine in `dir` over a fresh pausing backend, holding version 1 of node 7; null when it
// could not be made.
std::shared_ptr<StorageEngine> engine_at_version_1(const TempDir& dir) {
  pausing_backend() = std::make_shared<PausingBackend>();
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &pausing_factory);
  auto opened = open_engine(dir.path(), test_config(), std::move(o));
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (!opened) return nullptr;
  const Status inserted = (*opened)->insert(version(1));
  EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
  return inserted ? *opened : nullptr;
}

enum class Write { Insert, Batch };
enum class Read { Get, GetMany, Scan };
struct Case {
  Write write;
  Read read;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static constexpr const char* kWrites[] = {"Insert", "Batch"};
  static constexpr const char* kReads[] = {"Get", "GetMany", "Scan"};
  return std::string(kWrites[int(info.param.write)]) + "Then" + kReads[int(info.param.read)];
}

class EngineReadRace : public ::testing::TestWithParam<Case> {};

TEST_P(EngineReadRace, AReadBesideAReplacementGetsOneVersionWhole) {
  const Case c = GetParam();
  TempDir dir;
  const std::shared_ptr<StorageEngine> engine = engine_at_version_1(dir);
  ASSERT_NE(engine, nullptr);
  StorageEngine& e = *engine;

  pausing_backend()->arm();
  std::thread writer([&] {
    const UnifiedNode next = version(2);
    const Status s = c.write == Write::Insert ? e.insert(next) : e.batch_insert_with_opts({&next, 1}, {});
    EXPECT_TRUE(s.has_value()) << s.error().message();
  });
  // The writer has changed the index entry and waits inside its metadata write.
  pausing_backend()->wait_paused();
  auto read = std::async(std::launch::async, [&]() -> std::vector<UnifiedNode> {
    switch (c.read) {
      case Read::Get: {
        auto got = e.get(7);
        EXPECT_TRUE(got.has_value());
        return got && *got ? std::vector<UnifiedNode>{**got} : std::vector<UnifiedNode>{};
      }
      case Read::GetMany: {
        const u128 ids[] = {7};
        return e.get_many(ids).value_or(std::vector<UnifiedNode>{});
      }
      case Read::Scan:
        return e.scan_nodes().value_or(std::vector<UnifiedNode>{});
    }
    return {};
  });
  // Time for a read that does not wait for the writer to return its answer first.
  read.wait_for(std::chrono::milliseconds(50));
  pausing_backend()->release();
  writer.join();
  const std::vector<UnifiedNode> nodes = read.get();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_NE(whole_version(nodes[0]), -1) << "fields of one version, vector of another";
  // A read after the write sees it.
  auto after = e.get(7);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ(whole_version(**after), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineReadRace,
                         ::testing::Values(Case{Write::Insert, Read::Get}, Case{Write::Insert, Read::GetMany},
                                           Case{Write::Insert, Read::Scan}, Case{Write::Batch, Read::Get},
                                           Case{Write::Batch, Read::GetMany}, Case{Write::Batch, Read::Scan}),
                         case_name);

// Version `n` (1 or 2) of node `id`, Hot (kept in the node cache by its write) or Cold.
UnifiedNode version_of(u128 id, int64_t n, StorageTier tier) {
  UnifiedNode node = version(n);
  node.id = id;
  node.tier = tier;
  return node;
}

// The versions of the nodes a read gave, each whole (-1 for one that is not).
std::set<int64_t> versions_read(const std::vector<UnifiedNode>& nodes) {
  std::set<int64_t> out;
  for (const UnifiedNode& n : nodes) out.insert(whole_version(n));
  return out;
}

// Ids `a`, `b` and `c` where `b`'s stripe sorts before `a`'s and `c` shares `a`'s: a batch of
// `a` and `b` takes `b`'s stripe first and then waits for `a`'s while a reader holds it.
struct StripedIds {
  u128 a = 0, b = 0, c = 0;
};
StripedIds striped_ids() {
  StripedIds ids;
  ids.a = 100;
  while (NodeStripes::stripe_of(ids.a) == 0) ++ids.a;
  for (ids.b = ids.a + 1; NodeStripes::stripe_of(ids.b) >= NodeStripes::stripe_of(ids.a);) ++ids.b;
  for (ids.c = ids.b + 1; NodeStripes::stripe_of(ids.c) != NodeStripes::stripe_of(ids.a);) ++ids.c;
  return ids;
}

// A read of two nodes while a batch replaces both (version 1 by version 2) lands between two of
// the read's own steps, held in its backend reads:
//  - CacheThenStore: the first node is Hot, answered from the node cache; the read is held in
//    its store read of the second while the whole batch lands.
//  - KeptThenReadAgain: both are Cold; a write of a third node in the first's stripe lands
//    while the read is held in its store read, so that the read takes the first node's value
//    again, held there too; meanwhile the batch begins, takes the second node's stripe and
//    waits for the first's, landing once the read has the first node.
// Either way the read must give both nodes at one version.
enum class Split { CacheThenStore, KeptThenReadAgain };
std::string split_name(Split s) { return s == Split::CacheThenStore ? "CacheThenStore" : "KeptThenReadAgain"; }
void PrintTo(Split s, std::ostream* os) { *os << split_name(s); }

class EngineBatchReadRace : public ::testing::TestWithParam<Split> {};

TEST_P(EngineBatchReadRace, AReadOfManyNodesBesideABatchGivesOneVersionOfThem) {
  const Split split = GetParam();
  TempDir dir;
  pausing_backend() = std::make_shared<PausingBackend>();
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &pausing_factory);
  auto opened = open_engine(dir.path(), test_config(), std::move(o));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  const StripedIds ids = striped_ids();
  const StorageTier first_tier = split == Split::CacheThenStore ? StorageTier::Hot : StorageTier::Cold;
  const std::vector<UnifiedNode> before{version_of(ids.a, 1, first_tier),
                                        version_of(ids.b, 1, StorageTier::Cold),
                                        version_of(ids.c, 1, StorageTier::Cold)};
  ASSERT_TRUE(e.batch_insert_with_opts(before, {}).has_value());
  const std::vector<UnifiedNode> batch{version_of(ids.a, 2, first_tier),
                                       version_of(ids.b, 2, StorageTier::Cold)};

  PausingBackend& backend = *pausing_backend();
  backend.arm(PausingBackend::Hold::Reads);
  auto read = std::async(std::launch::async, [&] {
    const u128 wanted[] = {ids.a, ids.b};
    NodeReadOptions options;
    options.record_co_access = false;
    return e.get_many(wanted, options);
  });
  backend.wait_paused();
  std::thread writer;
  const auto write_batch = [&] {
    const Status s = e.batch_insert_with_opts(batch, {});
    EXPECT_TRUE(s.has_value()) << s.error().message();
  };
  if (split == Split::CacheThenStore) {
    write_batch();
  } else {
    ASSERT_TRUE(e.insert(version_of(ids.c, 2, StorageTier::Cold)).has_value());
    backend.arm(PausingBackend::Hold::Reads);
    backend.release();
    backend.wait_paused();
    writer = std::thread(write_batch);
    // The batch holds the second node's stripe once it waits for the first's. A read that holds
    // both keeps it from the second's too: then the batch lands after the read, and the wait
    // ends at its bound.
    const size_t stripe = NodeStripes::stripe_of(ids.b);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (e.node_write_marks()[stripe] % 2 == 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
  }
  backend.release();
  Result<std::vector<UnifiedNode>> got = read.get();
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const std::set<int64_t> versions = versions_read(*got);
  EXPECT_TRUE(versions == std::set<int64_t>{1} || versions == std::set<int64_t>{2})
      << "versions read: " << ::testing::PrintToString(versions);
  // A read after the batch sees all of it.
  const u128 wanted[] = {ids.a, ids.b};
  EXPECT_EQ(versions_read(e.get_many(wanted).value()), std::set<int64_t>{2});
}

INSTANTIATE_TEST_SUITE_P(Splits, EngineBatchReadRace,
                         ::testing::Values(Split::CacheThenStore, Split::KeptThenReadAgain),
                         [](const ::testing::TestParamInfo<Split>& info) { return split_name(info.param); });

// A delete holds its node's stripe from its record's dead mark until the record is gone from the
// store and the index and its shredded row with them (node_stripes.h): marks a search takes at
// any point of it report the node written once the delete has returned, so that a search places
// anew a record one of its legs read before the delete, as it does one written again. Held
// inside its removal from the store, and inside its shredded row's (after the index's), the
// delete lets a read beside it give the node whole or nothing.
TEST(EngineDeleteRace, MarksTakenWhileADeleteRunsReportTheNodeWritten) {
  for (const BackendPartition held : {BackendPartition::Default, kShreddedRowPartition}) {
    SCOPED_TRACE(held == BackendPartition::Default ? "held in its store removal" : "held in its shredded row's");
    TempDir dir;
    const std::shared_ptr<StorageEngine> engine = engine_at_version_1(dir);
    ASSERT_NE(engine, nullptr);
    StorageEngine& e = *engine;

    pausing_backend()->arm_delete(held);
    std::thread deleter([&] {
      const Status s = e.del(7, "test");
      EXPECT_TRUE(s.has_value()) << s.error().message();
    });
    pausing_backend()->wait_paused();
    const NodeStripes::Snapshot marks = e.node_write_marks();
    auto read = std::async(std::launch::async, [&]() -> int64_t {
      auto got = e.get(7);
      EXPECT_TRUE(got.has_value());
      return got && *got ? whole_version(**got) : 0;
    });
    read.wait_for(std::chrono::milliseconds(50));
    pausing_backend()->release();
    deleter.join();
    const int64_t seen = read.get();
    EXPECT_TRUE(seen == 0 || seen == 1) << "a read beside the delete: " << seen;
    EXPECT_FALSE(e.node_unwritten_since(marks, 7)) << "marks taken as the delete ran say the node unwritten";
    auto after = e.get(7);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

// Point reads beside searches that record what they read together: the recordings hold the
// co-access statistics' lock for as long as their lists are long, and the reads ask those
// statistics for companions to prefetch. Every read gives its own node whole, every multi-read
// and search its nodes, the statistics count every recording, and a read after them still
// prefetches the companions.
TEST(EngineReadBesideSearches, PointReadsStayWholeBesideCoAccessRecordings) {
  constexpr u128 kNodes = 300;
  constexpr int kSearchers = 2, kReaders = 2, kRounds = 20, kReads = 400;
  TempDir dir;
  auto opened = open_engine(dir.path(), test_config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  std::vector<u128> all;
  for (u128 id = 1; id <= kNodes; ++id) {
    ASSERT_TRUE(e.insert(vector_node(id)).has_value());  // Cold: reads go to the store
    all.push_back(id);
  }
  CacheWarmer& warmer = EngineInternals::cache(e).warmer;
  const uint64_t calls_before = warmer.counted_calls();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSearchers; ++s) {
    threads.emplace_back([&, s] {
      for (int round = 0; round < kRounds; ++round) {
        auto nodes = e.get_many(all);  // recorded as read together
        ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
        ASSERT_EQ(nodes->size(), size_t(kNodes));
        for (const UnifiedNode& n : *nodes) ASSERT_EQ(n.vector, vector_node(n.id).vector) << u128_to_string(n.id);
        const u128 probe = 1 + u128(s * kRounds + round) % kNodes;
        const Result<std::vector<Scored>> searched = e.index()->search(*vector_node(probe).vector.to_f32(),
                                                                       FilterBitset{}, 5, nullptr, DistanceMetric::Cosine);
        ASSERT_TRUE(searched.has_value()) << searched.error().message();
        const std::vector<Scored>& hits = *searched;
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(vector_node(hits[0].id).vector, vector_node(probe).vector);  // ids 56 apart share one
        std::vector<u128> found;
        for (const Scored& h : hits) found.push_back(h.id);
        e.note_read_together(found);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReads; ++i) {
        const u128 id = 1 + u128(r * 7919 + i * 31) % kNodes;
        auto got = e.get(id);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_TRUE(got->has_value()) << u128_to_string(id);
        EXPECT_EQ((*got)->vector, vector_node(id).vector);
        EXPECT_EQ((*got)->fields, vector_node(id).fields);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(warmer.counted_calls() - calls_before, uint64_t(2 * kSearchers * kRounds));
  // The multi-reads give cached nodes first, so a pair may be counted either way round.
  EXPECT_GE(warmer.pair_count(1, kNodes).value_or(0) + warmer.pair_count(kNodes, 1).value_or(0),
            uint32_t(kSearchers * kRounds));

  // Quiet now: a read of a node not cached prefetches its most frequent companions.
  {
    std::unique_lock lock(EngineInternals::cache(e).nodes.mu);
    EngineInternals::cache(e).nodes.value.clear();
  }
  ASSERT_TRUE(e.get(1).has_value());
  std::shared_lock lock(EngineInternals::cache(e).nodes.mu);
  EXPECT_EQ(EngineInternals::cache(e).nodes.value.size(), size_t(CacheWarmer::kPrefetchLimit));
}

}  // namespace
}  // namespace quelm::engine_read_race_test

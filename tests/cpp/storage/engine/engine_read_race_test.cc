// Reads beside a replacement: a writer changes the node's index entry (to its new record)
// before its metadata, so a read that ran between the two would join the old fields with the
// new vector. The backend here holds the writer inside its metadata write, the read runs then,
// and whatever it returns must be one version whole. A delete is held the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "storage/engine/shredded_rows.h"

namespace quelm::engine_read_race_test {
namespace {

using namespace quelm::testing;

// A backend that, once armed, holds the next node-value write (put or batch), or the next
// delete of a chosen partition, until released.
class PausingBackend final : public StorageBackend {
 public:
  void arm() {
    paused_ = {};
    release_ = {};
    armed_ = true;
  }
  void arm_delete(BackendPartition p) {
    held_delete_ = p;
    arm();
  }
  // Waits until a writer is held.
  void wait_paused() { paused_.get_future().wait(); }
  void release() { release_.set_value(); }

  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (p == BackendPartition::Default && !held_delete_) hold();
    return inner_.put(p, key, value);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    if (!held_delete_) hold();
    return inner_.write_batch(std::move(ops));
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return inner_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return inner_.get_many(p, keys);
  }
  Status del(BackendPartition p, std::string_view key) override {
    if (held_delete_ == p) hold();
    return inner_.del(p, key);
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_.scan_prefix_iter(p, prefix);
  }

 private:
  void hold() {
    if (!armed_.exchange(false)) return;
    paused_.set_value();
    release_.get_future().wait();
  }

  std::atomic<bool> armed_{false};
  std::optional<BackendPartition> held_delete_;  // set before arming; none: writes are held
  std::promise<void> paused_, release_;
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

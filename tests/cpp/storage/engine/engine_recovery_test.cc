// The replay of the write-ahead log at open: which records it applies (checkpoint, transaction
// filter), what one replayed write and delete leave, writes that can never be applied, and
// logs written across several opens.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "base/codec.h"
#include "base/log.h"
#include "engine_test_util.h"
#include "model/vector_store_format.h"
#include "storage/engine/index_adds.h"
#include "storage/engine/replay_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/wal_replay.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "storage/wal/wal_reader.h"
#include "engine_test_util.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"

namespace quelm::engine_recovery_test {
namespace {

using namespace quelm::testing;

// ---- which records ----

TEST(WalReplay, EachShardSkipsItsRecordsBelowTheCheckpoint) {
  struct Case {
    uint64_t checkpoint, shards;
    std::vector<uint64_t> skips;
  };
  const Case cases[] = {
      {6, 4, {2, 2, 1, 1}}, {0, 4, {0, 0, 0, 0}}, {4, 4, {1, 1, 1, 1}}, {5, 1, {5}}, {7, 3, {3, 2, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> skips;
    for (uint64_t i = 0; i < c.shards; ++i) skips.push_back(records_below_checkpoint(c.checkpoint, c.shards, i));
    EXPECT_EQ(skips, c.skips) << c.checkpoint << " over " << c.shards;
  }
  EXPECT_EQ(decode_checkpoint(std::nullopt), 0u);
  EXPECT_EQ(decode_checkpoint(std::string("\x96\x01", 2)), 150u);
  EXPECT_EQ(decode_checkpoint(std::string("\x96\x01junk", 6)), 150u);  // read from its start
  EXPECT_EQ(decode_checkpoint(std::string("\xff", 1)), 0u);            // undecodable
}

// The replay takes the inspection's records out in position order, up to where the
// preparation keeps them, and leaves the survey none of their storage: the open holds the survey
// to its end, so storage left there is a second array of every replayed record.
TEST(WalReplay, TheInspectedRecordsLeaveTheSurveyInPositionOrder) {
  for (const uint64_t kept_end : {uint64_t{15}, uint64_t{13}}) {
    LogSurvey survey = LogSurvey::of_shards(2);
    survey.counts = {3, 2};
    survey.first_kept = {1, 0};  // shard 0's first record lies below the checkpoint
    for (const uint64_t id : {3, 5}) survey.kept[0].push_back(WalRecord{WalRecord::Delete{id}});
    for (const uint64_t id : {2, 4}) survey.kept[1].push_back(WalRecord{WalRecord::Delete{id}});
    const ReplayLog log = read_inspected_log(survey, 10, kept_end);
    std::vector<std::pair<uint64_t, uint64_t>> got;  // (position, id)
    for (const TimedRecord& t : log.records) {
      got.emplace_back(t.position, uint64_t(t.record.get_if<WalRecord::Delete>()->id));
    }
    std::vector<std::pair<uint64_t, uint64_t>> want = {{11, 2}, {12, 3}, {13, 4}, {14, 5}};
    want.resize(kept_end - 11);  // one past the last position kept
    EXPECT_EQ(got, want) << kept_end;
    EXPECT_EQ(log.counts, survey.counts);
    for (const std::vector<WalRecord>& kept : survey.kept) EXPECT_EQ(kept.capacity(), 0u) << kept_end;
  }
}

// Records written as a word each: "w" a write, "B1" begin of transaction 1, "C1" its commit,
// "A1" its abort. `kept` lists the words that survive, in order.
TEST(WalReplay, TheTransactionFilter) {
  struct Case {
    const char* log;
    const char* kept;
  };
  const Case cases[] = {
      {"w B1 w C1 w", "w B1 w C1 w"},           // committed and outside: kept
      {"w B1 w", "w"},                          // never finished: dropped to the end
      {"B1 w A1 w", "w"},                       // aborted: dropped with its abort
      {"B1 w B2 w C2", "B2 w C2"},              // a begin ends the open one unfinished
      {"B1 w C2 w", ""},                        // a commit naming another stays open
      {"B1 w A2 w C1", "B1 w A2 w C1"},         // an abort naming another is passed over
      {"C1 A1 w", "C1 A1 w"},                   // nothing open: nothing happens
      {"B1 w C1 B1 w A1", "B1 w C1"},           // an id used again after its commit
  };
  for (const Case& c : cases) {
    std::vector<TimedRecord> records;
    std::vector<std::string> words;
    std::istringstream in(c.log);
    for (std::string w; in >> w;) {
      const uint64_t id = w.size() > 1 ? uint64_t(w[1] - '0') : 0;
      WalRecord r = w[0] == 'B'   ? WalRecord{WalRecord::TxnBegin{id}}
                    : w[0] == 'C' ? WalRecord{WalRecord::TxnCommit{id}}
                    : w[0] == 'A' ? WalRecord{WalRecord::TxnAbort{id}}
                                  : delete_of(records.size() + 1);
      records.push_back({std::move(r), records.size()});
      words.push_back(w);
    }
    const std::vector<bool> skip = mark_unfinished_transactions(records);
    std::string kept;
    for (size_t i = 0; i < words.size(); ++i) {
      if (!skip[i]) kept += (kept.empty() ? "" : " ") + words[i];
    }
    EXPECT_EQ(kept, c.kept) << c.log;
  }
}

// Node i + 1 at global position i: with checkpoint 6 over four shards, positions 6 to 9.
TEST(WalReplay, OnlyRecordsAtOrBeyondTheCheckpointAreApplied) {
  struct Case {
    std::optional<std::string> checkpoint;
    uint64_t first_replayed;  // node id
  };
  const Case cases[] = {{std::string("\x06", 1), 7}, {std::nullopt, 1}, {std::string("\xff", 1), 1}};
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<WalRecord> log;
    for (u128 id = 1; id <= 10; ++id) log.push_back(insert_of(vector_node(id)));
    append_to_log(dir.path(), log);
    EngineOpenOptions o = persistent_options();
    if (c.checkpoint) {
      ASSERT_TRUE(persistent_factory({}, {}, FileOps::system()).value()->put(BackendPartition::InternalMetadata, "checkpoint_seq",
                                                           *c.checkpoint));
    }
    ScopedLogCapture capture;
    auto engine = open_engine(dir.path(), test_config(), o);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 10; ++id) {
      EXPECT_EQ((*engine)->index()->contains_node(id), id >= c.first_replayed) << u128_to_string(id);
      EXPECT_EQ(stored_value(**engine, id).has_value(), id >= c.first_replayed) << u128_to_string(id);
    }
    const auto events = capture.find("WAL replay: recovered un-flushed mutations");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("replayed"), std::to_string(11 - c.first_replayed));
  }
}

// Each open replays what the earlier ones logged and its writer goes on at the next position,
// so the shards keep their round-robin shape across opens.
TEST(WalReplay, FiveOpensEachLoggingOneNodeReplayAllFive) {
  TempDir dir;
  for (u128 id = 1; id <= 5; ++id) {
    auto engine = open_engine(dir.path());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 earlier = 1; earlier < id; ++earlier) EXPECT_TRUE((*engine)->index()->contains_node(earlier));
    ASSERT_TRUE(testing::EngineInternals::wal(*(*engine))->append(insert_of(vector_node(id))).has_value());
  }
  auto engine = open_engine(dir.path());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  for (u128 id = 1; id <= 5; ++id) {
    EXPECT_EQ(indexed_floats(**engine, id), vector_node(id).vector.to_f32()) << u128_to_string(id);
    EXPECT_TRUE(stored_value(**engine, id).has_value());
  }
  EXPECT_EQ(testing::EngineInternals::wal(*(*engine))->record_counts(), (std::vector<uint64_t>{2, 1, 1, 1}));
}

// A configured shard count of 0 means one shard: the log is still replayed.
TEST(WalReplay, WithNoShardsConfiguredTheLogIsStillReplayed) {
  for (uint64_t written_with : {1, 4}) {
    TempDir dir;
    append_to_log(dir.path(), {insert_of(vector_node(4))}, written_with);
    Config c = test_config();
    c.wal_shards = 0;
    auto engine = open_engine(dir.path(), c);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_TRUE((*engine)->index()->contains_node(4)) << written_with;
    EXPECT_EQ(testing::EngineInternals::wal(*(*engine))->shard_count(), written_with);
  }
}

// ---- what one record leaves ----

struct MemoryParts {
  InMemoryBackend backend;
  std::unique_ptr<IndexPort> index = new_in_memory_port();
  VstoreSegments segments{SegmentRegistry::create_in_memory()};

  // (id, offset, dead) of every record of segment 0, in file order.
  std::vector<std::tuple<u128, uint64_t, bool>> records() {
    std::vector<std::tuple<u128, uint64_t, bool>> out;
    SegmentReadGuard seg = segments.read(0);
    for_each_record(*seg, [&](const StoredRecord& r) { out.emplace_back(r.header.id, r.offset, r.header.is_deleted()); });
    return out;
  }
};

TEST(WalReplay, ANodeReplayedTwiceHasTwoRecordsTheIndexOnTheSecondAndOneValue) {
  MemoryParts p;
  const UnifiedNode n = vector_node(42);
  ASSERT_TRUE(testing::EngineInternals::replay_write_node(p.segments, *p.index, p.backend, 42, n).has_value());
  ASSERT_TRUE(testing::EngineInternals::replay_write_node(p.segments, *p.index, p.backend, 42, n).has_value());
  const auto records = p.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<0>(records[1]), 42u);
  EXPECT_EQ(p.index->storage_offset_of(42), std::get<1>(records[1]));
  const auto stored = *p.backend.scan(BackendPartition::Default);
  ASSERT_EQ(stored.size(), 1u);
  const NodeMetadata metadata = *deserialize_node_payload(as_bytes(stored[0].second));
  EXPECT_EQ(metadata.fields, n.fields);
  EXPECT_EQ(metadata.txn_seq, 0u);
}

// A logged write was acknowledged: a vector of another length than the index's (written by a
// version whose write road let it through) is replayed and indexed as stored, and counted,
// while the index's own add path still refuses such a vector from a caller.
TEST(WalReplay, LoggedVectorsOfAnotherLengthAreIndexedAsStoredAndCounted) {
  TempDir dir;
  append_to_log(dir.path(), {insert_of(vector_node(1, 8)), insert_of(vector_node(2, 5)), insert_of(vector_node(3, 8)),
                             insert_of(vector_node(2, 6))});
  MemoryParts p;
  auto out = testing::EngineInternals::recover_state(p.backend, *p.index, p.segments, dir / "data", test_config(), false,
                                          FileOps::system());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->replayed, 4u);
  EXPECT_EQ(out->skipped, 0u);
  EXPECT_EQ(out->mixed_length_vectors, 2u);
  EXPECT_EQ(p.index->stored_vector(2), vector_node(2, 6).vector);
  EXPECT_EQ(p.index->stored_vector(3), vector_node(3, 8).vector);
  auto refused = p.index->add_node(4, {}, vector_node(4, 6).vector, 64);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::DimensionMismatch>()) << refused.error().message();
}

// The replay's adds run beside each other, in level order: whichever node the index took first
// must not decide its length. Where one vector of the first length is followed by many of
// another, the first length still holds for the writes and searches after the open.
TEST(WalReplay, TheLengthTheReplayJudgedByHoldsWhicheverNodeTheIndexTookFirst) {
  TempDir dir;
  std::vector<WalRecord> log{insert_of(vector_node(1, 8))};
  for (u128 id = 2; id <= 60; ++id) log.push_back(insert_of(vector_node(id, 6)));
  append_to_log(dir.path(), log);
  MemoryParts p;
  auto out = testing::EngineInternals::recover_state(p.backend, *p.index, p.segments, dir / "data", test_config(), false,
                                          FileOps::system());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->mixed_length_vectors, 59u);
  auto refused = p.index->add_node(100, {}, vector_node(100, 6).vector, 64);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::DimensionMismatch>()) << refused.error().message();
  EXPECT_FALSE(check_query_length(*p.index, 6));
  EXPECT_TRUE(check_query_length(*p.index, 8));
}

TEST(WalReplay, AReplayedDeleteMarksTheRecordAndRemovesTheNodeEverywhere) {
  TempDir dir;
  append_to_log(dir.path(), {insert_of(vector_node(1)), insert_of(vector_node(2)), delete_of(1)});
  MemoryParts p;
  auto out = testing::EngineInternals::recover_state(p.backend, *p.index, p.segments, dir / "data", test_config(), false,
                                          FileOps::system());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->replayed, 3u);
  EXPECT_FALSE(p.index->contains_node(1));
  EXPECT_TRUE(p.index->contains_node(2));
  EXPECT_EQ(p.index->entry_point(), std::optional<u128>(2));
  EXPECT_FALSE(p.backend.get(BackendPartition::Default, id_key(1))->has_value());
  const auto records = p.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], std::make_tuple(u128(1), uint64_t(64), true));
  EXPECT_FALSE(std::get<2>(records[1]));
}

// A replay long enough that the index takes its nodes on the worker pool, mixing first writes,
// rewrites of a node, deletes, writes after a delete and deletes after a rewrite: the store
// ends as the writes one after another leave it. Each node's last write is in the index at that
// write's record with its vector, each deleted node is out of the index and the backend with
// its last record marked dead (a rewrite after a delete lives at its own record), the graph is
// valid and a search through it finds every node.
TEST(WalReplay, ALongReplayOfRewritesAndDeletesEndsAsTheWritesOneAfterAnother) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  auto gaussian_node = [&](u128 id) {
    UnifiedNode n(id);
    std::vector<float> v(16);
    for (float& x : v) x = normal(rng);
    n.vector = VectorRepresentations::full(std::move(v));
    n.bitset.words = {1};
    n.set_field("n", FieldValue::integer(int64_t(id)));
    return n;
  };
  std::vector<WalRecord> log;
  std::map<u128, UnifiedNode> live;  // the node each id ends as
  std::set<u128> deleted;
  auto write = [&](u128 id) {
    log.push_back(insert_of(gaussian_node(id)));
    live.insert_or_assign(id, log.back().get_if<WalRecord::Insert>()->node);
    deleted.erase(id);
  };
  auto remove = [&](u128 id) {
    log.push_back(delete_of(id));
    live.erase(id);
    deleted.insert(id);
  };
  for (u128 id = 1; id <= 800; ++id) write(id);
  for (u128 id = 1; id <= 100; ++id) write(id);    // rewritten with another vector
  for (u128 id = 101; id <= 150; ++id) remove(id);
  for (u128 id = 121; id <= 130; ++id) write(id);  // back after a delete
  for (u128 id = 1; id <= 10; ++id) remove(id);    // deleted after a rewrite
  ASSERT_GE(log.size(), kParallelIndexAdds);
  TempDir dir;
  append_to_log(dir.path(), log);
  MemoryParts p;
  auto out = testing::EngineInternals::recover_state(p.backend, *p.index, p.segments, dir / "data", test_config(),
                                                     false, FileOps::system());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->replayed, log.size());

  // The last record of each id in segment 0, and whether it is marked dead.
  std::map<u128, std::pair<uint64_t, bool>> last;
  for (const auto& [id, offset, dead] : p.records()) last[id] = {offset, dead};
  EXPECT_EQ(last.size(), 800u);
  EXPECT_EQ(p.index->node_count(), live.size());
  for (const auto& [id, node] : live) {
    SCOPED_TRACE(u128_to_string(id));
    EXPECT_EQ(p.index->storage_offset_of(id), last[id].first);
    EXPECT_FALSE(last[id].second);
    EXPECT_EQ(p.index->stored_vector(id), node.vector);
    EXPECT_TRUE(p.backend.get(BackendPartition::Default, id_key(id))->has_value());
  }
  for (const u128 id : deleted) {
    SCOPED_TRACE(u128_to_string(id));
    EXPECT_FALSE(p.index->contains_node(id));
    EXPECT_TRUE(last[id].second);
    EXPECT_FALSE(p.backend.get(BackendPartition::Default, id_key(id))->has_value());
  }
  EXPECT_EQ(p.index->validate_index(), std::vector<std::string>{});
  p.index->set_flat_threshold(std::nullopt);  // searched through the graph, not scanned
  size_t found = 0;
  for (const auto& [id, node] : live) {
    const std::vector<float> q = *node.vector.to_f32();
    auto hits = p.index->search_nearest(q, {}, {}, ALL_BITSET, 1, nullptr);
    ASSERT_TRUE(hits.has_value());
    found += !hits->empty() && (*hits)[0].id == id;
  }
  EXPECT_GE(found, live.size() * 99 / 100) << "of " << live.size();
}

// A node whose offset names a segment the engine does not have: no record is touched, yet the
// node leaves the index and the backend.
TEST(WalReplay, ADeleteOfANodeInAMissingSegmentStillRemovesIt) {
  TempDir dir;
  append_to_log(dir.path(), {delete_of(9)});
  MemoryParts p;
  ASSERT_TRUE(p.index->add_node(9, {}, vector_node(9).vector, 64 | 5).has_value());
  ASSERT_TRUE(p.backend.put(BackendPartition::Default, id_key(9), "x").has_value());
  ASSERT_TRUE(testing::EngineInternals::recover_state(p.backend, *p.index, p.segments, dir / "data", test_config(),
                                           false, FileOps::system()));
  EXPECT_FALSE(p.index->contains_node(9));
  EXPECT_FALSE(p.backend.get(BackendPartition::Default, id_key(9))->has_value());
  EXPECT_TRUE(p.records().empty());
}

// A backend whose deletes fail until told otherwise.
class DeleteFailingBackend final : public StorageBackend {
 public:
  bool fail_deletes = true;
  InMemoryBackend inner;
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p, std::string_view x) const override {
    return inner.scan_prefix_iter(p, x);
  }
  Status put(BackendPartition p, std::string_view k, std::string_view v) override { return inner.put(p, k, v); }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view k) const override {
    return inner.get(p, k);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& k) const override {
    return inner.get_many(p, k);
  }
  Status del(BackendPartition p, std::string_view k) override {
    if (fail_deletes) return fail(Error::io_other("disk on fire"));
    return inner.del(p, k);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override { return inner.write_batch(std::move(ops)); }
  uint32_t capabilities() const override { return 0; }
};

// Ignoring the failed delete would bring the node back for good; failing the open lets the
// next one repeat the delete.
TEST(WalReplay, AReplayedDeleteWhoseBackendDeleteFailsFailsTheOpen) {
  TempDir dir;
  append_to_log(dir.path(), {insert_of(vector_node(1)), delete_of(1)});
  DeleteFailingBackend backend;
  auto index = new_in_memory_port();
  VstoreSegments segments(SegmentRegistry::create_in_memory());
  auto failed = testing::EngineInternals::recover_state(backend, *index, segments, dir / "data", test_config(), false,
                                             FileOps::system());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "IO error: disk on fire");
  backend.fail_deletes = false;
  ASSERT_TRUE(testing::EngineInternals::recover_state(backend, *index, segments, dir / "data", test_config(), false,
                                           FileOps::system()));
  EXPECT_FALSE(backend.get(BackendPartition::Default, id_key(1))->has_value());
  EXPECT_FALSE(index->contains_node(1));
}

// A backend whose metadata batches fail from the `fail_from`-th on (0: the first), counting them.
class BatchFailingBackend final : public StorageBackend {
 public:
  size_t fail_from = 0;
  size_t batches = 0;
  InMemoryBackend inner;
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p, std::string_view x) const override {
    return inner.scan_prefix_iter(p, x);
  }
  Status put(BackendPartition p, std::string_view k, std::string_view v) override { return inner.put(p, k, v); }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view k) const override {
    return inner.get(p, k);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& k) const override {
    return inner.get_many(p, k);
  }
  Status del(BackendPartition p, std::string_view k) override { return inner.del(p, k); }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    if (batches++ >= fail_from) return fail(Error::io_other(fmt::format("batch {} refused", batches - 1)));
    return inner.write_batch(std::move(ops));
  }
  uint32_t capabilities() const override { return 0; }
};

// The replay's metadata batches are written beside the records that follow them: a batch that
// fails fails the open with its own error, the first in log order (a later batch is never
// written after it, nor a delete's own delete), and the next open replays every write.
TEST(WalReplay, AReplayedBatchThatFailsFailsTheOpenInLogOrder) {
  for (const size_t fail_from : {size_t{0}, size_t{1}}) {
    TempDir dir;
    std::vector<WalRecord> records;
    const uint64_t nodes = 3 * kReplayPutBatch + 10;
    for (uint64_t i = 1; i <= nodes; ++i) records.push_back(insert_of(vector_node(i)));
    records.push_back(delete_of(1));
    append_to_log(dir.path(), records);
    BatchFailingBackend backend;
    backend.fail_from = fail_from;
    auto index = new_in_memory_port();
    VstoreSegments segments(SegmentRegistry::create_in_memory());
    auto failed = testing::EngineInternals::recover_state(backend, *index, segments, dir / "data", test_config(),
                                                          false, FileOps::system());
    ASSERT_FALSE(failed.has_value()) << fail_from;
    EXPECT_EQ(failed.error().message(), fmt::format("IO error: batch {} refused", fail_from));
    EXPECT_EQ(backend.batches, fail_from + 1) << "no batch is written after a failed one";
    EXPECT_TRUE(backend.get(BackendPartition::Default, id_key(1))->has_value() == (fail_from > 0));
    backend.fail_from = SIZE_MAX;
    auto index2 = new_in_memory_port();
    VstoreSegments segments2(SegmentRegistry::create_in_memory());
    ASSERT_TRUE(testing::EngineInternals::recover_state(backend, *index2, segments2, dir / "data", test_config(), false,
                                                        FileOps::system()));
    EXPECT_FALSE(backend.get(BackendPartition::Default, id_key(1))->has_value());
    for (uint64_t i = 2; i <= nodes; ++i) ASSERT_TRUE(backend.get(BackendPartition::Default, id_key(i))->has_value()) << i;
    EXPECT_EQ(index2->node_count(), nodes - 1);
  }
}

// ---- writes that can never be applied ----

// A logged write that no open could apply (an older version logged it) is skipped with one
// warning naming it; the writes around it are applied and every later open succeeds.
TEST(WalReplay, ALoggedWriteThatCanNeverBeAppliedIsSkippedWithAWarning) {
  UnifiedNode edges = vector_node(10);
  for (uint32_t i = 0; i < 70'000; ++i) edges.edges.push_back(Edge{u128(i + 1), 0, 1.0f, false, 0});
  UnifiedNode zero = vector_node(11);
  zero.vector = VectorRepresentations::full({0.0f, 0.0f, 0.0f});
  UnifiedNode nan = vector_node(12);
  nan.vector = VectorRepresentations::full({1.0f, std::numeric_limits<float>::quiet_NaN()});
  struct Case {
    const char* name;
    UnifiedNode node;
    std::string reason;
  };
  const Case cases[] = {
      {"70,000 edges", edges, "has 70000 edges, exceeding the DiskNodeHeader u16 edge_count limit"},
      {"zero norm under cosine", zero, "zero-norm vector is undefined under cosine similarity"},
      {"not a number", nan, "vector has a non-finite component"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    append_to_log(dir.path(), {insert_of(vector_node(1)), insert_of(c.node), insert_of(vector_node(2))});
    for (int open = 0; open < 2; ++open) {
      ScopedLogCapture capture;
      auto engine = open_engine(dir.path());
      ASSERT_TRUE(engine.has_value()) << c.name << ": " << engine.error().message();
      const StorageEngine& e = **engine;
      EXPECT_TRUE(e.index()->contains_node(1) && e.index()->contains_node(2)) << c.name;
      EXPECT_FALSE(e.index()->contains_node(c.node.id)) << c.name;
      EXPECT_FALSE(stored_value(e, c.node.id).has_value()) << c.name;
      SegmentReadGuard seg0 = testing::EngineInternals::segments(e).read(0);
      for_each_record(*seg0, [&](const StoredRecord& r) { EXPECT_NE(r.header.id, c.node.id) << c.name; });
      const auto warnings = capture.find("WAL replay: skipping a logged node write that can never be applied");
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(*warnings[0].field("shard"), "1") << c.name;
      EXPECT_EQ(*warnings[0].field("position"), "1") << c.name;
      EXPECT_EQ(*warnings[0].field("id"), u128_to_string(c.node.id)) << c.name;
      EXPECT_NE(warnings[0].field("reason")->find(c.reason), std::string::npos) << *warnings[0].field("reason");
    }
  }
}

// A record in segment 0 that the index refuses (stored by an older version) is left out of
// the rebuild with a warning instead of failing every open.
TEST(WalReplay, AStoredRecordTheIndexRefusesLeavesTheDatabaseOpenable) {
  TempDir dir;
  const fs::path db = dir / "db";
  EngineOpenOptions o = persistent_options();
  ASSERT_TRUE(open_engine(db, test_config(), o).has_value());
  UnifiedNode zero = vector_node(7);
  zero.vector = VectorRepresentations::full({0.0f, 0.0f});
  {
    auto seg0 = File::open_with_mode(db / "data" / "vstore_L0.quelm", 0, false, *FileOps::system());
    ASSERT_TRUE(seg0.has_value());
    for (const UnifiedNode& n : {zero, vector_node(8)}) {
      ASSERT_TRUE(write_node_to_vstore(**seg0, n).has_value());
      const Bytes m = serialize_node_metadata(n.fields, n.edges, 1);
      ASSERT_TRUE(persistent_backend()->put(BackendPartition::Default, id_key(n.id), std::string(m.begin(), m.end())));
    }
    ASSERT_TRUE((*seg0)->flush());  // synced, as the store's writes were made durable
  }
  ScopedLogCapture capture;
  auto engine = open_engine(db, test_config(), o);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_TRUE((*engine)->index()->contains_node(8));
  EXPECT_FALSE((*engine)->index()->contains_node(7));
  const auto warnings = capture.find("index rebuild: leaving out a record the index refuses");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("id"), "7");
}


// ---- damaged shards ----

// The log's files (shards, count file, quarantine copies) with their bytes.
std::map<std::string, Bytes> log_files(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir / "data")) {
    if (e.path().filename().string().starts_with("quelm.")) out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

// The byte offset at which each record of a shard file that takes a position starts, then the
// file's end. The log's own markers are passed over: a log whose appends are each synced writes
// a durable marker ahead of a record, in its write.
std::vector<uint64_t> record_starts(const fs::path& shard) {
  auto reader = WalReader::open(shard, 0, *FileOps::system());
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<uint64_t> starts;
  while (true) {
    const uint64_t at = reader->position();
    auto r = reader->next_record();
    if (!r || !*r) break;
    if (takes_position(**r)) starts.push_back(at);
  }
  starts.push_back(reader->position());
  return starts;
}

// Forty single writes over four shards (ten each, positions 0 to 39), then one shard cut or
// flipped. With each synced before the next (as an engine in sync mode 0 writes them) the log
// carries durable markers: records that a later marker shows were durable are lost, and the
// open fails naming the shard and the first missing position, whatever the opener's sync
// mode, and changes no file. A cut of the newest record alone is a torn tail and opens without
// it. A log without markers (written without a sync on each append, as an older version's may
// be) is judged by the opener: one whose own appends defer their syncs (sync mode 1 with any
// threshold, or 2) takes a record above a missing one for one that reached the disk unsynced,
// and the open goes on without every record from the first missing position on (a prefix of
// the writes); one in sync mode 0 closes a short shard with gap markers.
TEST(WalReplay, ACutOrFlippedShardFailsTheOpenUnlessOnlyTheNewestRecordIsTorn) {
  struct Case {
    const char* what;
    int shard;
    std::function<void(const fs::path& file, const std::vector<uint64_t>& starts)> damage;
    std::string error;           // empty: the open succeeds
    std::set<u128> lost_ids;     // on success: the nodes not served (of 1 to 40)
    uint8_t sync_mode = 1;       // the opener's
    uint8_t written_in = kSyncEveryAppend;
    std::optional<uint32_t> threshold = std::nullopt;  // the opener's
  };
  const auto cut_to = [](uint64_t size) {
    return [size](const fs::path& f, const std::vector<uint64_t>&) { fs::resize_file(f, size); };
  };
  const auto cut_at_record = [](size_t k, uint64_t extra) {
    return [k, extra](const fs::path& f, const std::vector<uint64_t>& starts) { fs::resize_file(f, starts[k] + extra); };
  };
  const auto flip_in_record = [](size_t k) {
    return [k](const fs::path& f, const std::vector<uint64_t>& starts) {
      Bytes b = read_file(f);
      b[starts[k] + 9] ^= 0x04;  // inside the payload
      write_file(f, b);
    };
  };
  const auto missing = [](uint64_t p, uint64_t bound) {
    return fmt::format("position {} is missing below position {}, which a durable marker in the log holds durable", p,
                       bound);
  };
  const auto ids_from = [](u128 first) {
    std::set<u128> ids;
    for (u128 id = first; id <= 40; ++id) ids.insert(id);
    return ids;
  };
  const std::vector<Case> cases = {
      {"first shard cut to its header", 0, cut_to(20), missing(0, 39), {}, 0},
      {"middle shard cut inside a record", 1, cut_at_record(5, 7), missing(21, 39), {}, 0},
      {"middle shard cut at a record boundary", 2, cut_at_record(9, 0), missing(38, 39), {}, 0},
      // The marker ahead of position 39 went with it.
      {"last shard cut at a record boundary", 3, cut_at_record(8, 0), missing(35, 38), {}, 0},
      // A shard without a header whose positions other shards have passed: every header is
      // synced before any record is written, so no crash leaves one.
      {"middle shard emptied", 2, cut_to(0),
       "WAL error: Failed to open WAL shard 2 during recovery: WAL error: WAL file is truncated or too small for "
       "header",
       {}, 0},
      {"shard cut to 10 bytes", 1, cut_to(10),
       "WAL error: Failed to open WAL shard 1 during recovery: WAL error: WAL file is truncated or too small for "
       "header",
       {}, 1},
      {"shard cut to 10 bytes, one of them foreign", 1,
       [](const fs::path& f, const std::vector<uint64_t>&) {
         fs::resize_file(f, 10);
         Bytes b = read_file(f);
         b[1] = 0x51;  // no fresh header holds it: damage, not a creation cut short
         write_file(f, b);
       },
       "WAL error: Failed to open WAL shard 1 during recovery: WAL error: WAL file is truncated or too small for "
       "header",
       {}, 0},
      {"middle shard's last record flipped", 2, flip_in_record(9), "WAL shard 2: WAL file ", {}, 0},
      {"the newest record flipped", 3, flip_in_record(9), "WAL shard 3: WAL file ", {}, 0},
      {"the newest record cut", 3, cut_at_record(9, 30), "", {40}, 1},
      // The log's markers decide, not the opener's looser mode.
      {"middle shard cut, opened under group commit", 1, cut_at_record(5, 7), missing(21, 39), {}, 1},
      {"middle shard cut, opened with no sync on append", 1, cut_at_record(5, 7), missing(21, 39), {}, 2},
      // Without markers, opened in sync mode 0: positions 21, 25, ... 37 become gap markers,
      // nodes 22, 26, ... 38 are gone.
      {"a log without markers, middle shard cut, opened syncing each append", 1, cut_at_record(5, 7), "",
       {22, 26, 30, 34, 38}, 0, kSyncNever},
      // Opened in a mode that defers its syncs, sync mode 2 or 1 with a threshold: positions 21
      // to 39 are cut, nodes 22 to 40 gone.
      {"a log without markers, middle shard cut, no sync on append", 1, cut_at_record(5, 7), "", ids_from(22), 2,
       kSyncNever},
      {"a log without markers, middle shard cut, a threshold of 64", 1, cut_at_record(5, 7), "", ids_from(22), 1,
       kSyncNever, 64},
      // Under group commit: positions 21 to 39 are cut, nodes 22 to 40 gone; an emptied first
      // shard leaves nothing.
      {"a log without markers, middle shard cut, group commit", 1, cut_at_record(5, 7), "", ids_from(22), 1,
       kSyncNever},
      {"a log without markers, first shard cut to its header, group commit", 0, cut_to(20), "", ids_from(1), 1,
       kSyncNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<WalRecord> writes;
    for (u128 id = 1; id <= 40; ++id) writes.push_back(insert_of(vector_node(id)));
    append_to_log(dir.path(), writes, 4, c.written_in);
    const fs::path shard = dir / "data" / fmt::format("quelm.shard{}.wal", c.shard);
    c.damage(shard, record_starts(shard));
    const auto before = log_files(dir.path());
    Config config = test_config();
    config.wal_sync_mode = c.sync_mode;
    config.flush_threshold = c.threshold;
    auto engine = open_engine(dir.path(), config);
    if (!c.error.empty()) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error().code(), ErrorCode::Wal);
      EXPECT_THAT(engine.error().message(), ::testing::HasSubstr(c.error));
      EXPECT_TRUE(log_files(dir.path()) == before) << "a file of the log was changed";
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 40; ++id) {
      EXPECT_EQ((*engine)->index()->contains_node(id), !c.lost_ids.contains(id)) << u128_to_string(id);
    }
  }
}

// Eight nodes inserted one after another by an engine under group commit (its default), over a
// backend kept in memory, so that every reopen replays the log; then shard 1 cut. Each insert
// was acknowledged once its sync completed, and the next group sync's durable marker says so:
// a cut that takes an acknowledged record is damage, refused naming the shard and changing no
// file, where it used to open with node 1 alone. A cut of the newest group, which no marker
// names yet, is a crash's torn tail: the open keeps the seven before it.
TEST(WalReplay, ACutShardOfAnEngineThatCommittedInsertsOneByOneIsRefused) {
  TempDir written;
  {
    auto engine = open_engine(written.path());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 8; ++id) ASSERT_TRUE((*engine)->insert(vector_node(id)));
  }
  const std::string headerless =
      "WAL error: Failed to open WAL shard 1 during recovery: WAL error: WAL file is truncated or too small for header";
  const std::string truncated = "WAL error: WAL shard 1 is truncated: ";
  struct Case {
    uint64_t shard;
    std::function<uint64_t(const std::vector<uint64_t>& starts)> keep;  // the bytes kept
    std::string error;
    std::set<u128> lost = {};
  };
  const auto bytes = [](uint64_t n) { return [n](const std::vector<uint64_t>&) { return n; }; };
  const std::vector<Case> cases = {
      {1, bytes(10), headerless},
      {1, bytes(19), headerless},
      {1, bytes(20), truncated},
      {1, bytes(40), truncated},
      {1, [](const std::vector<uint64_t>& starts) { return starts[1] + 5; },
       "WAL error: WAL shard 2 has 2 records, more than the 1 in shard 1; round-robin order broken"},
      // Shard 3's last record is node 8's, the newest group's, and its marker follows it.
      {3, [](const std::vector<uint64_t>& starts) { return starts[starts.size() - 2] + 5; }, "", {8}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "data");
    for (const auto& e : fs::directory_iterator(written / "data")) fs::copy_file(e.path(), dir.path() / "data" / e.path().filename());
    for (const auto& e : fs::directory_iterator(written.path())) {
      if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
    }
    const fs::path shard = dir / "data" / fmt::format("quelm.shard{}.wal", c.shard);
    const uint64_t keep = c.keep(record_starts(shard));
    SCOPED_TRACE(fmt::format("shard {} cut to {} bytes", c.shard, keep));
    fs::resize_file(shard, keep);
    const auto before = log_files(dir.path());
    auto engine = open_engine(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error().code(), ErrorCode::Wal);
      EXPECT_THAT(engine.error().message(), ::testing::StartsWith(c.error));
      EXPECT_TRUE(log_files(dir.path()) == before) << "a file of the log was changed";
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 8; ++id) {
      EXPECT_EQ((*engine)->index()->contains_node(id), !c.lost.contains(id)) << u128_to_string(id);
    }
  }
}

// Where each record of the log lies: its position, its shard and its byte offset in that shard.
struct LoggedRecord {
  uint64_t position = 0;
  uint64_t shard = 0;
  uint64_t offset = 0;
  WalRecord record;
};
std::vector<LoggedRecord> logged_records(const fs::path& dir, uint64_t shards = 4) {
  std::vector<LoggedRecord> out;
  for (uint64_t s = 0; s < shards; ++s) {
    auto reader = WalReader::open(dir / "data" / fmt::format("quelm.shard{}.wal", s), s, *FileOps::system());
    EXPECT_TRUE(reader) << reader.error().message();
    for (uint64_t k = 0;;) {
      const uint64_t at = reader->position();
      auto r = reader->next_record();
      if (!r || !*r) break;
      if (takes_position(**r)) out.push_back(LoggedRecord{s + k++ * shards, s, at, std::move(**r)});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  return out;
}

// The shard file of `r` cut where `r` begins.
void cut_at(const fs::path& dir, const LoggedRecord& r) {
  fs::resize_file(dir / "data" / fmt::format("quelm.shard{}.wal", r.shard), r.offset);
}

// Every file of the database's data folder, by name.
// Each file of the data folder, read past its holes (its segments are preallocated).
std::map<std::string, SparseContent> data_files(const fs::path& dir) {
  std::map<std::string, SparseContent> out;
  for (const auto& e : fs::directory_iterator(dir / "data")) out[e.path().filename().string()] = read_sparse(e.path());
  return out;
}

// What a log lost, or which of its records a crash left unwritten, is the log's to say, not the
// mode of the engine that opens it. Eight nodes inserted one by one (under group commit also a
// batch of six after them) by an engine in the sync mode of the log, then one shard cut; opened
// in each sync mode. A log whose appends were each synced (mode 0) carries durable markers: a
// record missing below a later one was acknowledged and is refused whatever the opener's mode
// (an opener under group commit used to cut it away unseen), while a cut of the newest record
// alone is a torn tail. A log written under group commit whose last group sync a crash cut
// short, holes in any mix across the shards, opens in every mode without that group (an
// opener in mode 0 used to refuse it as lost records); a cut below a durable marker's bound is
// refused in every mode. A log written with a threshold of 64, or in sync mode 2, whose writers
// never waited for a sync, opens in every mode with a prefix of its writes: its first append
// marked it as written by deferred syncs, so that an opener in mode 0 cuts from the first
// missing position on too, where it used to close the hole with gap markers and serve the
// writes after it. A refusal changes no file.
TEST(WalReplay, WhatALogLostIsJudgedByHowItWasWrittenNotByTheOpenersMode) {
  struct Case {
    const char* what;
    uint8_t written_in;
    std::optional<uint32_t> threshold;  // the writer's
    // The record whose shard is cut where it begins, from the records of the log.
    std::function<const LoggedRecord&(const std::vector<LoggedRecord>&)> victim;
    std::string error;        // empty: the open succeeds
    std::set<u128> lost = {};  // on success, of nodes 1 to 14
  };
  const auto at_position = [](uint64_t p) {
    return [p](const std::vector<LoggedRecord>& log) -> const LoggedRecord& { return log.at(p); };
  };
  const auto last_insert = [](const std::vector<LoggedRecord>& log) -> const LoggedRecord& {
    auto it = std::find_if(log.rbegin(), log.rend(), [](const auto& r) { return r.record.template get_if<WalRecord::Insert>(); });
    return *it;
  };
  // The first record of the batch, after its begin: a hole below the rest of the batch.
  const auto batch_start = [](const std::vector<LoggedRecord>& log) -> const LoggedRecord& {
    auto it = std::find_if(log.rbegin(), log.rend(), [](const auto& r) { return r.record.template get_if<WalRecord::TxnBegin>(); });
    return log.at(it->position + 1);
  };
  const std::string lost = "is missing below position ";
  const std::set<u128> from_3 = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const std::vector<Case> cases = {
      {"each synced, a cut below later records", kSyncEveryAppend, std::nullopt, at_position(1), lost},
      {"each synced, the newest record cut", kSyncEveryAppend, std::nullopt, last_insert, "", {8}},
      {"group commit, the last group sync cut short", kSyncGroupCommit, std::nullopt, batch_start, "",
       {9, 10, 11, 12, 13, 14}},
      {"group commit, a cut below a durable marker", kSyncGroupCommit, std::nullopt, at_position(2), lost},
      {"a threshold of 64, the last batch cut short", kSyncGroupCommit, 64, batch_start, "", {9, 10, 11, 12, 13, 14}},
      {"a threshold of 64, a cut below later writes", kSyncGroupCommit, 64, at_position(2), "", from_3},
      {"no sync on append, a cut below later writes", kSyncNever, std::nullopt, at_position(2), "", from_3},
  };
  for (const Case& c : cases) {
    TempDir written;
    {
      Config config = test_config();
      config.wal_sync_mode = c.written_in;
      config.flush_threshold = c.threshold;
      auto engine = open_engine(written.path(), config);
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      for (u128 id = 1; id <= 8; ++id) ASSERT_TRUE((*engine)->insert(vector_node(id)));
      if (c.written_in != kSyncEveryAppend) {
        std::vector<UnifiedNode> batch;
        for (u128 id = 9; id <= 14; ++id) batch.push_back(vector_node(id));
        ASSERT_TRUE((*engine)->batch_insert_with_opts(batch, BatchInsertOptions{}));
      }
    }
    cut_at(written.path(), c.victim(logged_records(written.path())));
    for (const uint8_t opener : {kSyncEveryAppend, kSyncGroupCommit, kSyncNever}) {
      SCOPED_TRACE(fmt::format("{}, opened in sync mode {}", c.what, opener));
      TempDir dir;
      copy_folder_sparse(written.path(), dir.path());
      const auto before = data_files(dir.path());
      Config config = test_config();
      config.wal_sync_mode = opener;
      auto engine = open_engine(dir.path(), config);
      if (!c.error.empty()) {
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error().code(), ErrorCode::Wal);
        EXPECT_THAT(engine.error().message(), ::testing::HasSubstr(c.error));
        EXPECT_THAT(engine.error().message(), ::testing::HasSubstr("no file was changed"));
        EXPECT_TRUE(data_files(dir.path()) == before) << "a refused open changed a file";
        continue;
      }
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      const u128 nodes = c.written_in != kSyncEveryAppend ? 14 : 8;
      for (u128 id = 1; id <= nodes; ++id) {
        EXPECT_EQ((*engine)->index()->contains_node(id), !c.lost.contains(id)) << u128_to_string(id);
      }
    }
  }
}

// ---- failed reads ----

// Every read of the log at open goes through the open's file layer, and the open reads the
// records once: the one walk feeds the inspection, the replay and the writers. Each read, failed
// (reads are cut to 64 bytes, so that some fail between two records), fails the open with the
// read's error and changes no file of the log: a failed read is never taken for the end of the
// records, which would open the database without the records behind it. The next open replays
// every record.
TEST(WalReplay, AFailedReadOfTheLogFailsTheOpenAndLosesNothing) {
  constexpr size_t kTransfer = 64;
  constexpr u128 kNodes = 6;
  Config one_shard = test_config();
  one_shard.wal_shards = 1;
  const auto logged = [](const fs::path& dir) {
    std::vector<WalRecord> writes;
    for (u128 id = 1; id <= kNodes; ++id) writes.push_back(insert_of(vector_node(id)));
    append_to_log(dir, writes, 1);
  };
  const auto on_log = [](std::string_view path) { return path.ends_with(".wal"); };
  const auto options = [](const std::shared_ptr<FailingFileOps>& ops) {
    ops->limit_transfers(kTransfer);
    EngineOpenOptions o = memory_options();
    o.file_ops = ops;
    return o;
  };
  size_t reads = 0;
  {
    TempDir dir;
    logged(dir.path());
    const uint64_t log_bytes = fs::file_size(dir / "data" / "quelm.wal");
    auto ops = std::make_shared<FailingFileOps>();
    auto engine = open_engine(dir.path(), one_shard, options(ops));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    size_t sizes = 0;
    for (const FailingFileOps::Call& call : ops->calls()) {
      reads += kAnyRead.contains(call.op) && on_log(call.path);
      sizes += call.op == FileOp::Fstat && on_log(call.path);
    }
    // One whole pass over the records, in reads of at most 64 bytes: a pass that went around
    // the file layer would leave too few, a second pass too many.
    const uint64_t pass = (log_bytes - kWalHeaderSize) / kTransfer;
    ASSERT_GE(reads, pass);
    ASSERT_LT(reads, 2 * pass);
    // The file's size is asked once an open of it, not once a record.
    EXPECT_LT(sizes, size_t(kNodes));
  }
  for (size_t nth = 0; nth < reads; ++nth) {
    SCOPED_TRACE(nth);
    TempDir dir;
    logged(dir.path());
    const auto before = log_files(dir.path());
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_where(on_log, kAnyRead, EIO, nth);
    auto failed = open_engine(dir.path(), one_shard, options(ops));
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("Input/output error"));
    EXPECT_TRUE(log_files(dir.path()) == before) << "a file of the log was changed";
    auto engine = open_engine(dir.path(), one_shard);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= kNodes; ++id) EXPECT_TRUE((*engine)->index()->contains_node(id)) << u128_to_string(id);
  }
}

// ---- a full disk ----

// A reopen on a disk that is still full: the newest record's torn tail cannot be set aside, so
// the open fails with the disk's own error (an I/O error, not damage of the log: the caller
// may free space and retry) and changes no file of the log. With room the open goes on
// without the torn record.
TEST(WalReplay, AReopenOnAFullDiskFailsWithTheDisksErrorAndChangesNothing) {
  constexpr u128 kNodes = 8;
  TempDir dir;
  std::vector<WalRecord> writes;
  for (u128 id = 1; id <= kNodes; ++id) writes.push_back(insert_of(vector_node(id)));
  append_to_log(dir.path(), writes);
  const fs::path shard = dir / "data" / "quelm.shard3.wal";
  fs::resize_file(shard, record_starts(shard)[1] + 30);  // position 7, node 8, torn
  const auto before = log_files(dir.path());

  auto ops = std::make_shared<FailingFileOps>();
  const auto quarantine = [](std::string_view path) { return path.find(".corrupt") != std::string_view::npos; };
  ops->fail_where(quarantine, kAnyWrite, ENOSPC, 0, FailingFileOps::kAlways);
  EngineOpenOptions full_disk = memory_options();
  full_disk.file_ops = ops;
  auto refused = open_engine(dir.path(), test_config(), full_disk);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Io) << refused.error().message();
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("No space left on device"));
  EXPECT_TRUE(log_files(dir.path()) == before) << "a file of the log was changed";

  auto engine = open_engine(dir.path(), test_config());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  for (u128 id = 1; id <= kNodes; ++id) EXPECT_EQ((*engine)->index()->contains_node(id), id != kNodes) << u128_to_string(id);
}


// A node whose record (80 KB) passes what an earlier append allocated ahead, so that each
// write asks the file system for blocks.
UnifiedNode large_node(u128 id) { return vector_node(id, 20000); }

uint64_t logged_records(StorageEngine& e) {
  const std::vector<uint64_t> counts = EngineInternals::wal(e)->record_counts();
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

// A write whose vector-store blocks the disk cannot give is refused before it is logged: the
// log, the segment, the index and the store are as they were (no compensation is needed, so
// none can fail), and once room is made the engine takes the same write at once, without a
// reopen. A reopen then finds every acknowledged write and nothing of the refused ones.
TEST(EngineFullDisk, AWriteTheDiskHasNoRoomForIsRefusedBeforeItIsLogged) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  EngineOpenOptions o = persistent_options();
  o.file_ops = ops;
  auto opened = open_engine(dir.path(), test_config(), o);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  ASSERT_TRUE(e.insert(large_node(1)));

  using Write = std::function<Status(StorageEngine&, const std::vector<UnifiedNode>&)>;
  const std::vector<std::tuple<const char*, Write, std::vector<u128>>> writes{
      {"insert", [](StorageEngine& en, const auto& nodes) { return en.insert(nodes[0]); }, {2}},
      {"insert of several", [](StorageEngine& en, const auto& nodes) { return en.insert_all(nodes); }, {3, 4}},
      {"batch", [](StorageEngine& en, const auto& nodes) { return en.batch_insert_with_opts(nodes, {}); }, {5, 6, 7}},
  };
  for (const auto& [name, write, ids] : writes) {
    SCOPED_TRACE(name);
    std::vector<UnifiedNode> nodes;
    for (u128 id : ids) nodes.push_back(large_node(id));
    const uint64_t logged = logged_records(e);
    const uint64_t cursor = EngineInternals::segments(e).read(0)->cursor();
    ops->fail(FileOp::Fallocate, ENOSPC, 0, FailingFileOps::kAlways);
    Status refused = write(e, nodes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Io) << refused.error().message();
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("vstore_L0.quelm: No space left on device"));
    EXPECT_EQ(logged_records(e), logged) << "the refused write reached the log";
    EXPECT_EQ(EngineInternals::segments(e).read(0)->cursor(), cursor);
    for (u128 id : ids) {
      EXPECT_FALSE(e.index()->contains_node(id)) << u128_to_string(id);
      EXPECT_FALSE(stored_value(e, id).has_value()) << u128_to_string(id);
    }
    ops->heal();
    ASSERT_TRUE(write(e, nodes)) << "room made: the same write goes through";
  }
  ops->fail(FileOp::Fallocate, ENOSPC, 0, FailingFileOps::kAlways);
  ASSERT_FALSE(e.insert(large_node(8)));  // refused, and then the process ends
  ops->heal();
  opened->reset();

  auto again = open_engine(dir.path(), test_config(), [] {
    EngineOpenOptions keep;
    keep.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return keep;
  }());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  for (u128 id = 1; id <= 8; ++id) {
    auto node = (*again)->get(id);
    ASSERT_TRUE(node.has_value()) << node.error().message();
    ASSERT_EQ(node->has_value(), id != 8) << u128_to_string(id);
    if (id != 8) {
      EXPECT_EQ((*node)->vector.to_f32(), large_node(id).vector.to_f32()) << u128_to_string(id);
    }
  }
}

// The replay of a reopen on a disk that is still full appends nothing through the mapping
// without its blocks: the open fails with the disk's error (where a write into a hole of the
// mapping would end the process), and with room it replays everything.
TEST(EngineFullDisk, AReplayTheDiskHasNoRoomForFailsTheOpenWithTheDisksError) {
  TempDir dir;
  std::vector<WalRecord> writes;
  for (u128 id = 1; id <= 4; ++id) writes.push_back(insert_of(large_node(id)));
  append_to_log(dir.path(), writes);
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Fallocate, ENOSPC, 0, FailingFileOps::kAlways);
  EngineOpenOptions full_disk = memory_options();
  full_disk.file_ops = ops;
  auto refused = open_engine(dir.path(), test_config(), full_disk);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Io) << refused.error().message();
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("vstore_L0.quelm: No space left on device"));

  auto engine = open_engine(dir.path(), test_config());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  for (u128 id = 1; id <= 4; ++id) {
    EXPECT_EQ(indexed_floats(**engine, id), large_node(id).vector.to_f32()) << u128_to_string(id);
  }
}

// ---- a segment shorter than its stored cursor ----

// The log's files (quelm.*) of a database, by name.
std::map<std::string, std::vector<uint8_t>> log_snapshot(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quelm.")) files[name] = read_file(entry.path());
  }
  return files;
}

// The files of a database's data folder, each with its bytes outside its holes.
std::map<std::string, SparseContent> data_folder(const fs::path& dir) {
  std::map<std::string, SparseContent> files;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    files[entry.path().filename().string()] = read_sparse(entry.path());
  }
  return files;
}

// What a power cut left when segment 0's header page reached the disk through the mapping and
// its new length did not (an older version, which did not sync a segment's length before
// writing past it, and stored no synced cursor): nodes 1-4 checkpointed (flushed), nodes 5-8
// acknowledged through the log only, and the file cut inside node 5's record, past everything
// the checkpoint vouches for. With the log holding nodes 5-8 the open repairs the tail and has
// every node; with a log that holds nothing past the checkpoint (as the flush left it), or
// without the saved index that shows the checkpoint's records whole, the same file is damage:
// the open is refused as other damage found before its first write is (a Wal error naming the
// segment), and changes no file. Its advice followed where the segment is the damage (the file
// restored from a copy made before the cut), the open serves every node.
//
// This version's file says itself where its last sync ended (the synced cursor, the flush's):
// a cut past it is a crash tail whatever the index file, and a cut below it is damage.
TEST(EngineCutTail, ASegmentShorterThanItsCursorOpensWhenTheLogHoldsWhatItLost) {
  struct Case {
    const char* name;
    bool keep_log;
    bool keep_index;
    const char* refusal;  // null: the open succeeds
    bool put_back_opens;  // the segment restored, the open serves every node
    bool older_version = true;  // the synced cursor and the header checksum taken out
    bool cut_below_sync = false;  // cut inside node 4's record, not node 5's
  };
  const Case cases[] = {
      {"the log holds the lost records", true, true, nullptr, false},
      {"the log holds nothing past the checkpoint", false, true,
       "the log holds no write since the last checkpoint that could put the records back", false},
      {"the index file is gone", true, false,
       "no saved index tells whether the records of the last checkpoint are all still there", true},
      {"this version's file, the log holds the lost records", true, true, nullptr, false, false},
      {"this version's file, the index file gone", true, false, nullptr, false, false},
      {"this version's file cut below its synced cursor", true, true,
       "records a sync made durable are missing; the file was cut or its header damaged", true, false, true},
  };
  EngineOpenOptions reopen;
  reopen.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path segment = dir / "data" / "vstore_L0.quelm";
    uint64_t checkpointed = 0;
    std::map<std::string, std::vector<uint8_t>> flushed_log;
    {
      auto opened = open_engine(dir.path(), test_config(), persistent_options());
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      for (u128 id = 1; id <= 4; ++id) ASSERT_TRUE((*opened)->insert(vector_node(id, 64)));
      ASSERT_TRUE((*opened)->flush());
      checkpointed = EngineInternals::segments(**opened).read(0)->cursor();
      flushed_log = log_snapshot(dir.path());
      for (u128 id = 5; id <= 8; ++id) ASSERT_TRUE((*opened)->insert(vector_node(id, 64)));
    }  // dropped without a close: killed
    const uint64_t stored = decode_fixed64(read_file(segment).data() + 16);
    ASSERT_GT(stored, checkpointed + 100);
    ASSERT_EQ(decode_fixed64(read_file(segment).data() + kVstoreSyncedCursorOffset), checkpointed);
    if (c.older_version) {
      auto bytes = read_file(segment);
      encode_fixed16(bytes.data() + 4, kVectorStoreOlderVersion);
      encode_fixed64(bytes.data() + kVstoreSyncedCursorOffset, 0);
      encode_fixed32(bytes.data() + kVstoreHeaderChecksumOffset, 0);  // nor a header checksum
      write_file(segment, bytes);
    }
    const fs::path copy = dir / "segment copy";
    copy_file_sparse(segment, copy);
    const uint64_t cut_at = c.cut_below_sync ? checkpointed - 100 : checkpointed + 100;
    fs::resize_file(segment, cut_at);
    if (!c.keep_log) {
      for (const auto& [name, bytes] : log_snapshot(dir.path())) fs::remove(dir / "data" / name);
      for (const auto& [name, bytes] : flushed_log) write_file(dir / "data" / name, bytes);
    }
    if (!c.keep_index) fs::remove(dir / "data" / "vector_index.bin");
    const auto cut = read_file(segment);
    const auto before = data_folder(dir.path());

    ScopedLogCapture capture;
    auto opened = open_engine(dir.path(), test_config(), reopen);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code(), ErrorCode::Wal);
      if (c.older_version) {
        EXPECT_EQ(opened.error().message(),
                  fmt::format("WAL error: vector-store segment {} is damaged: the stored cursor {} lies past the end "
                              "of the file ({} bytes; the records read up to {}): the file was cut or its header "
                              "damaged; {}; restore the file from a copy made before the damage (no file was changed)",
                              segment.string(), stored, cut_at, checkpointed, c.refusal));
      } else {
        EXPECT_EQ(opened.error().message(),
                  fmt::format("WAL error: vector-store segment {} is damaged: the file ends at {}, before its synced "
                              "cursor {} (the records read up to {}): {}; restore the file from a copy made before "
                              "the damage (no file was changed)",
                              segment.string(), cut_at, checkpointed, checkpointed - 320, c.refusal));
      }
      EXPECT_TRUE(data_folder(dir.path()) == before) << "a refused open changed a file";
      if (!c.put_back_opens) continue;
      copy_file_sparse(copy, segment);
      opened = open_engine(dir.path(), test_config(), reopen);
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      const std::string_view warning =
          c.older_version ? "vector-store segment cut short by a crash: its length did not reach the disk; the log's "
                            "records since the last checkpoint are appended again"
                          : "vector-store segment: a crash tail after its last sync (records torn or missing, or "
                            "bytes of an unfinished append); set aside, the log's writes since the last checkpoint "
                            "are appended again";
      EXPECT_EQ(capture.find(warning).size(), 1u);
      EXPECT_EQ(read_file(segment.string() + ".corrupt"),
                std::vector<uint8_t>(cut.begin() + long(checkpointed), cut.end()));
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    for (int round = 0; round < 2; ++round) {  // and again after a clean close
      for (u128 id = 1; id <= 8; ++id) {
        auto node = (*opened)->get(id);
        ASSERT_TRUE(node.has_value()) << node.error().message();
        ASSERT_TRUE(node->has_value()) << u128_to_string(id);
        EXPECT_EQ((*node)->vector.to_f32(), vector_node(id, 64).vector.to_f32()) << u128_to_string(id);
      }
      ASSERT_TRUE((*opened)->flush_for_close());
      opened->reset();
      opened = open_engine(dir.path(), test_config(), reopen);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
    }
  }
}


// ---- the crash tail of segment 0 ----

// Segment 0's records past its synced cursor are a crash's tail only when no durable part of the
// folder says otherwise. Nodes 1 to 6 inserted and flushed (the synced cursor after node 6's
// record); then, as writes a crash lost leave them (their records written through the mapping,
// the log and the store without them), a record of a new node 9 and a newer record of node 3;
// then the engine dropped without a close. Opened as it is, the lost writes' records are the
// tail: the open serves nodes 1 to 6 as written and not node 9. With the synced cursor moved back
// over nodes 5 and 6 (stored without the checksum, as the release before stamps stores it, in a
// segment whose records name no write), the store holds nodes whose records lie past it: a
// writable open refuses
// naming segment 0 and changes no file, where it used to open without nodes 5 and 6 and mark
// their records dead; a read-only open serves them. With the index file kept, the index places
// them past the synced cursor, which no save leaves. And a node 7 the store holds of which no
// segment holds any record (a segment 0 from before its write, beside a store whose checkpoint
// carries no stamp to show it) is refused likewise, where it used to open without node 7.
TEST(WalReplay, RecordsPastTheSyncedCursorOfNodesTheStoreHoldsAreNoCrashTail) {
  constexpr uint64_t kRecord = 128;  // a header and 8 floats, on the 64-byte grid
  struct Case {
    const char* what;
    uint64_t records_back;  // the synced cursor moved back over the records of this many nodes
    bool index_kept;
    bool read_only;
    std::string error;  // empty: opens
    bool stored_without_record = false;  // node 7's metadata in the store, no record of it
  };
  const std::string store_holds =
      "the keyspace store holds node 5 (and 1 more nodes alike) as written, and the log's replay does not write it "
      "again, but no record of it lies below the synced cursor 576: its newest lies at offset 576 (the records end at "
      "1088)";
  const std::vector<Case> cases = {
      {"a crash's tail, index file removed", 0, false, false, ""},
      {"a crash's tail, index file kept", 0, true, false, ""},
      {"the cursor moved back, index file removed", 2, false, false, store_holds},
      {"the cursor moved back, index file kept", 2, true, false,
       "the index places node 5 at offset 576, past the segment's synced cursor 576 (the records end at 1088)"},
      {"the cursor moved back, index file removed, read-only", 2, false, true, ""},
      {"a stored node without a record, index file removed", 0, false, false,
       "the keyspace store holds node 7 as written, and the log's replay does not write it again, but no segment "
       "holds a record of it (segment 0's records end at 1088, synced to 832)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path db = dir / "db";
    const fs::path segment0 = db / "data" / "vstore_L0.quelm";
    EngineOpenOptions o = persistent_options();
    {
      auto engine = open_engine(db, test_config(), o);
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      for (u128 id = 1; id <= 6; ++id) ASSERT_TRUE((*engine)->insert(vector_node(id)));
      ASSERT_TRUE((*engine)->flush());
      SegmentWriteGuard seg0 = EngineInternals::segments(**engine).write(0);
      UnifiedNode newer = vector_node(3);
      newer.vector = vector_node(4).vector;
      for (const UnifiedNode& lost : {vector_node(9), newer}) ASSERT_TRUE(write_node_to_vstore(*seg0, lost));
    }
    if (c.stored_without_record) {
      ASSERT_TRUE(persistent_backend()->put(BackendPartition::Default, id_key(7), metadata_value(vector_node(7))));
    }
    // As a release before records named their writes left the segment, sealed at version 2, and
    // the synced cursor then stored without the checksum, as the release before stamps stores it
    // (which no checksum can show moved back). Records that name their writes would place every
    // node the store holds whatever the cursor says.
    Bytes bytes = read_file(segment0);
    records_without_names(bytes);
    const uint64_t synced = decode_fixed64(bytes.data() + kVstoreSyncedCursorOffset);
    ASSERT_EQ(synced, 64 + 6 * kRecord);
    encode_fixed16(bytes.data() + 4, kVectorStoreOlderVersion);
    seal_segment_header(bytes.data());
    encode_fixed64(bytes.data() + kVstoreSyncedCursorOffset, synced - c.records_back * kRecord);
    write_file(segment0, bytes);
    if (!c.index_kept) {
      fs::remove(db / "data" / "vector_index.bin");
      fs::remove(db / "data" / "vector_index.bin.sum");
    }
    const auto before = data_files(db);
    Config config = test_config();
    config.read_only = c.read_only;
    ScopedLogCapture capture;
    auto engine = open_engine(db, config, o);
    if (!c.error.empty()) {
      EXPECT_FALSE(engine.has_value()) << "opened";
      if (engine.has_value()) continue;
      EXPECT_EQ(engine.error().code(), ErrorCode::Wal);
      EXPECT_THAT(engine.error().message(),
                  ::testing::HasSubstr(fmt::format("vector-store segment {} is damaged", segment0.string())));
      EXPECT_THAT(engine.error().message(), ::testing::HasSubstr(c.error));
      EXPECT_THAT(engine.error().message(), ::testing::HasSubstr("no file was changed"));
      EXPECT_TRUE(data_files(db) == before) << "a refused open changed a file";
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    for (u128 id = 1; id <= 6; ++id) {
      auto node = (*engine)->get(id);
      ASSERT_TRUE(node.has_value()) << node.error().message();
      EXPECT_TRUE(node->has_value()) << u128_to_string(id) << " is gone";
      if (node->has_value()) {
        EXPECT_EQ((*node)->vector.to_f32(), vector_node(id).vector.to_f32()) << u128_to_string(id);
      }
    }
    EXPECT_FALSE((*engine)->index()->contains_node(9)) << "a lost write's node is served";
    EXPECT_EQ(capture.find("the records past segment 0's synced cursor are of writes the store holds; served as "
                           "stored").size(),
              c.read_only ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quelm::engine_recovery_test

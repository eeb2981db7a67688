// The engine's flush and checkpoint, WAL compaction, the automatic flush of the writes, the
// vector-index rebuild and quantisation maintenance, over a backend shared by every reopen (as
// a persistent store would be).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "index/index_persist.h"
#include "index/index_port.h"
#include "model/metrics.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/quantization_forms.h"
#include "storage/engine/wal_replay.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_reader.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"
#include "testing/forwarding_backend.h"
#include "testing/hex.h"
#include "testing/memory_engine.h"

namespace quelm::engine_flush_test {
namespace {

using namespace quelm::testing;

// Reopens over the backend the last persistent_options() made.
EngineOpenOptions same_backend() {
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
  return o;
}

std::optional<std::string> checkpoint_value(const StorageEngine& e) {
  auto v = testing::EngineInternals::backend(e).get(BackendPartition::InternalMetadata, kCheckpointKey);
  return v ? *v : std::nullopt;
}

// The position the log's files begin at: their file-start marker's, else 0.
uint64_t log_start(const fs::path& db) {
  auto reader = WalReader::open(wal_shard_path(wal_base(db), 0, 4), 0, *FileOps::system());
  EXPECT_TRUE(reader) << reader.error().message();
  if (!reader) return 0;
  auto first = reader->next_record();
  EXPECT_TRUE(first) << first.error().message();
  return first && *first && file_start_position(**first) ? *file_start_position(**first) : 0;
}

// The records the next open would replay.
size_t records_to_replay(const fs::path& db, const StorageBackend& backend) {
  auto stored = backend.get(BackendPartition::InternalMetadata, kCheckpointKey);
  EXPECT_TRUE(stored.has_value());
  const uint64_t checkpoint = decode_checkpoint(stored.value_or(std::nullopt));
  auto log = read_log_for_replay(wal_base(db), 4, log_start(db), checkpoint, *FileOps::system());
  EXPECT_TRUE(log.has_value()) << log.error().message();
  return log ? log->records.size() : 0;
}

// Every shard of the log at `db` holds its header and its file-start marker, and nothing else:
// the log goes on from `start`.
void expect_empty_log(const fs::path& db, uint64_t start) {
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(fmt::format("shard {}", i));
    auto reader = WalReader::open(wal_shard_path(wal_base(db), i, 4), i, *FileOps::system());
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->next_record().value(), file_start_marker(start + i));
    EXPECT_EQ(reader->next_record().value(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(wal_base(db).string() + ".rotating"));
}

constexpr std::string_view kZeroCheckpointHex = "00 00 00 00 00 00 00 00";

// The backend underneath, noting (in hex) every checkpoint value stored.
class CheckpointRecorder final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (p == BackendPartition::InternalMetadata && key == kCheckpointKey) {
      std::lock_guard lock(mu_);
      stored_.push_back(hex(value));
    }
    return ForwardingBackend::put(p, key, value);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(stored_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> stored_;  // guarded by mu_
};

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

class EngineFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { open(persistent_options()); }
  void open(EngineOpenOptions o, Config c = test_config()) {
    engine.reset();
    auto e = open_engine(db, std::move(c), std::move(o));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine = *e;
  }
  void reopen(Config c = test_config()) { open(same_backend(), std::move(c)); }
  void insert_nodes(u128 first, u128 count) {
    for (u128 id = first; id < first + count; ++id) ASSERT_TRUE(engine->insert(vector_node(id))) << u128_to_string(id);
  }

  TempDir dir;
  fs::path db = dir / "db";
  std::shared_ptr<StorageEngine> engine;
};

// The checkpoint is the varint of the log's end position, then that of the flush stamp the flush
// raised (1 at the first of the open, 2 at the next that stores one). Covering every record of the log, it
// is followed by the rotation: every shard back at its header and a file-start marker that goes
// on from the checkpoint, which stays as stored, so the next flush counts on (300, not 290). The
// reopen replays none of them and takes the saved index (the nodes are there without a replay).
TEST_F(EngineFlushTest, FlushStoresTheRecordCountAsCheckpoint) {
  auto recorder = std::make_shared<CheckpointRecorder>(persistent_backend());
  persistent_backend() = recorder;
  reopen();
  recorder->take();
  struct Case {
    u128 inserts;
    std::string_view bytes;
  };
  u128 next = 1;
  for (const Case& c : {Case{10, "0A 01"}, Case{290, "AC 02 02"}}) {
    insert_nodes(next, c.inserts);
    next += c.inserts;
    ASSERT_TRUE(engine->flush());
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{std::string(c.bytes)}));
    EXPECT_EQ(hex(checkpoint_value(*engine).value_or("")), c.bytes);
    expect_empty_log(db, uint64_t(next - 1));
    EXPECT_EQ(records_to_replay(db, testing::EngineInternals::backend(*engine)), 0u);
    // Nothing logged since: a flush stores nothing and leaves the files.
    ASSERT_TRUE(engine->flush());
    EXPECT_TRUE(recorder->take().empty());
    expect_empty_log(db, uint64_t(next - 1));
  }
  auto saved = load_from_file(db / "data" / "vector_index.bin", false, *FileOps::system());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->node_count(), 300u);
  reopen();
  for (u128 id = 1; id < next; ++id) {
    auto node = engine->get(id);
    ASSERT_TRUE(node && *node) << u128_to_string(id);
    EXPECT_EQ((*node)->vector, vector_node(id).vector);
  }
}

// The flush ends by refreshing the gauges from the index, the node cache and the mappings.
TEST_F(EngineFlushTest, FlushRefreshesTheGauges) {
  for (u128 id = 1; id <= 4; ++id) {
    UnifiedNode n = vector_node(id);
    n.tier = id % 2 == 0 ? StorageTier::Hot : StorageTier::Cold;  // Hot nodes stay in the node cache
    ASSERT_TRUE(engine->insert(n));
  }
  metrics::refresh_gauges({}, {0, 0});
  ASSERT_TRUE(engine->flush());
  EXPECT_EQ(metrics::LAST_HNSW_NODES_COUNT.load(), 4u);
  EXPECT_EQ(metrics::LAST_HNSW_LOGICAL_BYTES.load(), engine->index()->estimate_memory_bytes());
  EXPECT_EQ(metrics::LAST_VOLATILE_CACHE_ENTRIES.load(), 2u);
  EXPECT_TRUE(metrics::LAST_MMAP_RESIDENT_BYTES_PRESENT.load());  // the segment files are mapped
  EXPECT_GT(metrics::LAST_MMAP_RESIDENT_BYTES.load(), 0u);
  EXPECT_GT(metrics::LAST_PROCESS_RSS_BYTES.load(), 0u);
}

TEST_F(EngineFlushTest, FlushWithoutRecordsKeepsTheStoredCheckpoint) {
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::InternalMetadata,
                                                             kCheckpointKey, "\x05"));
  ASSERT_TRUE(engine->flush());
  EXPECT_EQ(checkpoint_value(*engine), "\x05");
}

TEST_F(EngineFlushTest, MaintenanceIsRefusedOnAReadOnlyEngine) {
  insert_nodes(1, 2);
  ASSERT_TRUE(engine->flush());
  Config c = test_config();
  c.read_only = true;
  reopen(c);
  const std::string expected = "Validation error on read_only: StorageEngine is read-only; write operation rejected";
  EXPECT_EQ(engine->flush().error().message(), expected);
  EXPECT_EQ(engine->compact_wal().error().message(), expected);
  EXPECT_EQ(engine->rebuild_vector_index().error().message(), expected);
  EXPECT_EQ(engine->run_quantization_maintenance().error().message(), expected);
  EXPECT_EQ(testing::EngineInternals::save_vector_index(*engine).has_value(), true);  // nothing to write without a log
}

TEST_F(EngineFlushTest, MaintenanceWaitsForTheInsertLockOnlyUpToTheTimeout) {
  Config c = test_config();
  c.insert_lock_timeout_ms = 30;
  reopen(c);
  std::unique_lock held(testing::EngineInternals::insert_lock(*engine));
  struct Case {
    std::function<Status()> call;
    std::string_view operation;
  };
  const Case cases[] = {
      {[&] { return engine->flush(); }, "flush (ERR-010 checkpoint)"},
      {[&] { return engine->compact_wal(); }, "compact_wal"},
      {[&] { return status_of(engine->rebuild_vector_index()); }, "flush (ERR-010 checkpoint)"},  // flushes first
      {[&] { return status_of(engine->run_quantization_maintenance()); }, ""},  // no candidate: no lock
  };
  for (const Case& k : cases) {
    Status s = k.call();
    if (k.operation.empty()) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              fmt::format("Operation acquire insert_lock in {} timed out after 30ms", k.operation));
  }
}

// The shards go back to their headers and file-start markers, the checkpoint stays the
// flush's, and the reopen replays nothing and reads every node.
TEST_F(EngineFlushTest, CompactWalEmptiesTheLog) {
  insert_nodes(1, 10);
  ASSERT_TRUE(engine->del(3, "test"));
  ASSERT_TRUE(engine->compact_wal());
  expect_empty_log(db, 11);
  EXPECT_EQ(hex(checkpoint_value(*engine).value_or("")), "0B 01");
  reopen();
  EXPECT_EQ(records_to_replay(db, testing::EngineInternals::backend(*engine)), 0u);
  for (u128 id = 1; id <= 10; ++id) {
    auto node = engine->get(id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->has_value(), id != 3) << u128_to_string(id);
  }
  // Records after a compaction go on from the checkpoint.
  insert_nodes(11, 3);
  EXPECT_EQ(records_to_replay(db, testing::EngineInternals::backend(*engine)), 3u);
  EXPECT_EQ(testing::EngineInternals::wal(*engine)->end_position(), 14u);
}

// A checkpoint above the log's end says the log lost positions it held durably: the open
// refuses it, naming the shard and the first position missing, and changes nothing. Only the
// rotation of an older version, cut short after its intent (it stored the checkpoint 0 after
// that, over fresh files that begin at 0), leaves one behind legitimately: that is reset to 0
// before anything is appended, which it would otherwise hide from the next replay.
TEST_F(EngineFlushTest, ACheckpointAboveTheLogIsRefusedUnlessAnOlderRotationLeftIt) {
  insert_nodes(1, 1);
  ASSERT_TRUE(engine->flush());
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::InternalMetadata,
                                                             kCheckpointKey, "\x32"));
  engine.reset();
  const std::vector<std::string> files = list_dir(db / "data");
  auto refused = open_engine(db, test_config(), same_backend());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Wal);
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("WAL shard 0 (" + (db / "data" / "quelm.shard0.wal").string() +
                                   ") has lost records: position 1 is missing below position 50, which the stored "
                                   "checkpoint holds durable"));
  EXPECT_EQ(list_dir(db / "data"), files);

  write_file(wal_base(db).string() + ".rotating", Bytes{'4'});
  reopen();
  EXPECT_EQ(hex(checkpoint_value(*engine).value_or("")), "00 00 00 00 00 00 00 00");
  insert_nodes(2, 1);
  reopen();  // without a flush: node 2 comes back through the replay alone
  for (u128 id : {1, 2}) {
    auto node = engine->get(id);
    ASSERT_TRUE(node && *node) << u128_to_string(id);
  }
}

// In a folder whose checkpoint carries a flush stamp, an older version's rotation cannot have
// left the checkpoint above the log: the log is older than the store (a data folder put back
// from an older copy beside it), and the open refuses naming the log instead of resetting the
// checkpoint, which would replay nothing of what the store's newer writes lack.
TEST_F(EngineFlushTest, ACheckpointAboveTheLogOfAStampedFolderIsRefusedBesideAnOlderRotation) {
  insert_nodes(1, 1);
  ASSERT_TRUE(engine->flush());
  const uint64_t stamp = decode_flush_stamp(checkpoint_value(*engine));
  ASSERT_GT(stamp, 0u);
  const Bytes above = encode_checkpoint(50, stamp);
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::InternalMetadata, kCheckpointKey,
                                                             as_chars(above)));
  engine.reset();
  write_file(wal_base(db).string() + ".rotating", Bytes{'4'});
  const std::vector<std::string> files = list_dir(db / "data");
  auto refused = open_engine(db, test_config(), same_backend());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Wal);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr((db / "data" / "quelm.wal").string() + " is behind"));
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("no file was changed"));
  EXPECT_EQ(list_dir(db / "data"), files);
}

TEST_F(EngineFlushTest, InMemoryDatabaseFlushesWithoutCheckpointAndCompactsToZero) {
  Config c = test_config();
  c.backend = BackendKind::InMemory;
  open(memory_options(), c);
  ASSERT_TRUE(engine->insert(vector_node(1)));
  ASSERT_TRUE(engine->flush());
  EXPECT_EQ(checkpoint_value(*engine), std::nullopt);
  ASSERT_TRUE(engine->compact_wal());
  EXPECT_EQ(hex(checkpoint_value(*engine).value_or("")), "00 00 00 00 00 00 00 00");
}

// A batch written without the log must not lose to an older logged version of its nodes at
// the next open: neither after the batch itself nor after a compaction.
TEST_F(EngineFlushTest, UnloggedBatchSurvivesTheReplayOfOlderVersions) {
  UnifiedNode old_version = vector_node(7);
  ASSERT_TRUE(engine->insert(old_version));
  UnifiedNode newer = vector_node(7);
  newer.set_field("n", FieldValue::integer(700));
  BatchInsertOptions unlogged;
  unlogged.skip_wal = true;
  ASSERT_TRUE(engine->batch_insert_with_opts(std::span(&newer, 1), unlogged));
  reopen();  // the engine is dropped without a flush of its own
  EXPECT_EQ(engine->get(7).value()->fields, newer.fields);

  ASSERT_TRUE(engine->insert(old_version));
  newer.set_field("n", FieldValue::integer(701));
  ASSERT_TRUE(engine->batch_insert_with_opts(std::span(&newer, 1), unlogged));
  ASSERT_TRUE(engine->compact_wal());
  reopen();
  EXPECT_EQ(engine->get(7).value()->fields, newer.fields);
}

// The automatic flush is due at kAutoFlushRecords records since the last checkpoint (nodes
// without vectors keep the index out of it), and its checkpoint, covering the whole log, empties
// the log.
TEST_F(EngineFlushTest, WritesFlushOnceTheRecordsSinceTheCheckpointReachTheBound) {
  std::vector<UnifiedNode> nodes;
  const uint64_t in_batch = kAutoFlushRecords - 3;  // with its begin and commit: the bound less one
  for (uint64_t i = 0; i < in_batch; ++i) nodes.emplace_back(u128(i + 1));
  BatchInsertOptions o;
  o.skip_existing_check = true;
  o.insert_mode = InsertMode::Incremental;  // a rebuild would flush
  ASSERT_TRUE(engine->batch_insert_with_opts(nodes, o));
  EXPECT_EQ(checkpoint_value(*engine), std::nullopt);
  EXPECT_FALSE(engine->auto_flush_due());
  ASSERT_TRUE(engine->insert(UnifiedNode(u128(in_batch + 1))));
  EXPECT_EQ(checkpoint_value(*engine), std::string("\xa0\x8d\x06\x01"));  // kAutoFlushRecords, stamp 1
  expect_empty_log(db, kAutoFlushRecords);
  EXPECT_FALSE(engine->auto_flush_due());
  reopen();
  EXPECT_EQ(records_to_replay(db, testing::EngineInternals::backend(*engine)), 0u);
  for (const u128 id : {u128(1), u128(in_batch + 1)}) {
    auto node = engine->get(id);
    EXPECT_TRUE(node && *node) << u128_to_string(id);
  }
}

// Past the fixed count the flush waits for as many records as the index holds nodes, but never
// past the bound: with an index larger than it, the write that brings the records since the
// checkpoint to 250,000 flushes. The index's nodes are registered waiting for their links, as an
// open after a crash registers its replay's (no record behind them: only their count matters).
TEST_F(EngineFlushTest, ALargeIndexLetsTheLogGrowNoFurtherThanTheBound) {
  {
    const std::shared_ptr<IndexPort> index = engine->index();
    for (uint64_t i = 1; i <= kAutoFlushRecordsBound + 1; ++i) {
      const Status added = add_stored_node_deferred(*index, u128(1) << 100 | u128(i), FilterBitset{{1}},
                                                    VectorRepresentations::full({float(i), 1.0f}), 64, 0);
      ASSERT_TRUE(added.has_value()) << added.error().message();
    }
  }
  std::vector<UnifiedNode> nodes;
  const uint64_t in_batch = kAutoFlushRecordsBound - 3;  // with its begin and commit: the bound less one
  for (uint64_t i = 0; i < in_batch; ++i) nodes.emplace_back(u128(i + 1));
  BatchInsertOptions o;
  o.skip_existing_check = true;
  o.insert_mode = InsertMode::Incremental;
  ASSERT_TRUE(engine->batch_insert_with_opts(nodes, o));
  EXPECT_EQ(checkpoint_value(*engine), std::nullopt);
  EXPECT_FALSE(engine->auto_flush_due());
  ASSERT_TRUE(engine->insert(UnifiedNode(u128(in_batch + 1))));
  const Bytes checkpoint = encode_checkpoint(kAutoFlushRecordsBound, 1);  // stamp 1
  EXPECT_EQ(checkpoint_value(*engine), std::string(checkpoint.begin(), checkpoint.end()));
  EXPECT_FALSE(engine->auto_flush_due());
}

// The rule of the automatic flush: at max(100,000, the index's node count) records since the
// checkpoint, and at 250,000 at the latest whatever the index holds, so that an open after a
// crash replays at most that many records (with the last write's). The numbers are written
// out: the bound is a promise the README makes.
TEST(AutoFlushRule, DueAtTheLargerOfTheFixedCountAndTheIndexUpToTheBound) {
  struct Case {
    uint64_t since, nodes;
    bool due;
  };
  for (const Case& c : {Case{99'999, 0, false}, Case{100'000, 0, true}, Case{100'000, 100'000, true},
                        Case{100'000, 100'001, false}, Case{180'000, 180'000, true}, Case{179'999, 180'000, false},
                        Case{249'999, 10'000'000, false}, Case{250'000, 10'000'000, true},
                        Case{250'000, 250'001, true}, Case{99'999, 10'000'000, false}}) {
    EXPECT_EQ(auto_flush_due_after(c.since, c.nodes), c.due) << c.since << " records, " << c.nodes << " nodes";
  }
}

// ---- rebuild ----

TEST_F(EngineFlushTest, RebuildOfAnEmptyStoreSavesAnEmptyIndex) {
  auto report = engine->rebuild_vector_index();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->indexed_vectors, 0u);
  EXPECT_EQ(report->scanned_nodes, 0u);
  auto saved = load_from_file(db / "data" / "vector_index.bin", false, *FileOps::system());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->node_count(), 0u);
}

TEST_F(EngineFlushTest, RebuildCountsDeletedRecordsAndSwapsInTheFreshIndex) {
  insert_nodes(1, 6);
  ASSERT_TRUE(engine->del(2, "test"));
  ASSERT_TRUE(engine->del(5, "test"));
  const std::shared_ptr<IndexPort> before = engine->index();
  auto report = engine->rebuild_vector_index();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->scanned_nodes, 6u);
  EXPECT_EQ(report->skipped_tombstones, 2u);
  EXPECT_EQ(report->indexed_vectors, 4u);
  EXPECT_NE(engine->index(), before);
  EXPECT_EQ(engine->index()->node_count(), 4u);
  EXPECT_GE(metrics::LAST_ANN_REBUILD_SCANNED_NODES.load(), 6u);
  EXPECT_GE(metrics::LAST_ANN_REBUILD_MS.load(), report->duration_ms);
  auto saved = load_from_file(db / "data" / "vector_index.bin", false, *FileOps::system());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->node_count(), 4u);
  for (u128 id : {1, 3, 4, 6}) EXPECT_EQ(indexed_floats(*engine, id), vector_node(id).vector.to_f32());
}

// A rebuild whose scan fails leaves the old index serving, unchanged.
TEST(EngineRebuildFailure, FailedRebuildKeepsTheOldIndex) {
  MemoryEngine m = open_memory_engine(test_config());
  for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(m->insert(vector_node(id)));
  const std::shared_ptr<IndexPort> before = m->index();
  m.backend->fail(FailingBackend::Call::GetMany, Error::backend("down"));
  auto report = m->rebuild_vector_index();
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message().find("down"), std::string::npos) << report.error().message();
  EXPECT_EQ(m->index(), before);
  EXPECT_EQ(before->node_count(), 5u);
  const std::vector<float> query = *vector_node(3).vector.to_f32();
  const std::vector<Scored> hits = m->index()->search(query, ALL_BITSET, 1, nullptr, DistanceMetric::Cosine).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 3u);
  m.backend->clear_failures();
  ASSERT_TRUE(m->rebuild_vector_index());
  EXPECT_NE(m->index(), before);
}

// A batch that leaves the index out (Rebuild, or Auto from the threshold on) is searchable
// when it returns; one below the threshold is added one by one.
TEST_F(EngineFlushTest, BatchesThatSkipTheIndexAreSearchableOnReturn) {
  struct Case {
    InsertMode mode;
    size_t nodes;
  };
  u128 next = 1;
  for (const Case& c : {Case{InsertMode::Auto, 1000}, Case{InsertMode::Rebuild, 5}, Case{InsertMode::Auto, 7}}) {
    std::vector<UnifiedNode> nodes;
    for (size_t i = 0; i < c.nodes; ++i) nodes.push_back(vector_node(next++, 16));
    BatchInsertOptions o;
    o.insert_mode = c.mode;
    ASSERT_TRUE(engine->batch_insert_with_opts(nodes, o));
    for (const UnifiedNode& n : nodes) {
      const std::vector<float> query = *n.vector.to_f32();
      const std::vector<Scored> hits =
          engine->index()->search(query, ALL_BITSET, 1, nullptr, DistanceMetric::Cosine).value();
      ASSERT_FALSE(hits.empty()) << insert_mode_name(c.mode) << " " << u128_to_string(n.id);
      EXPECT_NEAR(hits[0].score, 1.0, 1e-5);
    }
  }
  EXPECT_EQ(engine->index()->node_count(), next - 1);
}

// ---- quantisation ----

TEST(QuantizationFormsTest, CodesAndTheirFloats) {
  struct Case {
    std::vector<float> values;
    std::string_view codes;
    float scale;
  };
  const Case cases[] = {
      {{1.0f, 0.5f, -1.0f, 0.25f}, "7F 40 81 20", 1.0f},  // 63.5 and 31.75 round away from zero
      {{2.0f, -0.5f, 1.0f}, "7F E0 40", 2.0f},
      {{0.0f, 0.0f, 0.0f}, "00 00 00", 1.0f},
      {{}, "", 1.0f},
  };
  for (const Case& c : cases) {
    std::optional<vec::Sq8> q = sq8_form(c.values);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(hex(std::string(q->data.begin(), q->data.end())), c.codes);
    EXPECT_EQ(q->scale, c.scale);
  }
  EXPECT_EQ(sq8_form(std::vector<float>{1.0f, std::numeric_limits<float>::infinity()}), std::nullopt);
  EXPECT_EQ(full_form(vec::Sq8{{127, -64, 0}, 2.0f}).values,
            (std::vector<float>{127 * (2.0f / 127), -64 * (2.0f / 127), 0.0f}));
}

class QuantizationTest : public EngineFlushTest {
 protected:
  // Maintenance runs until the governor's tick is `tick`.
  void run_to_tick(uint64_t tick) {
    while (testing::EngineInternals::quantization_governor(*engine).tick() < tick)
      ASSERT_TRUE(engine->run_quantization_maintenance());
  }
  bool sq8(u128 id) { return engine->index()->is_sq8_vector(id).value_or(false); }
  void read(u128 id, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(engine->get(id));
  }
};

// Read at tick 0: idle for 100 runs it stays, at 101 it is quantised; then 4 reads keep it
// quantised and the 5th promotes it back to its stored floats.
TEST_F(QuantizationTest, ColdEntriesAreQuantisedAndHotOnesPromoted) {
  ASSERT_TRUE(engine->insert(vector_node(1)));
  read(1, 1);
  const uint64_t quantized_before = metrics::QUANTIZED_NODES_TOTAL.load();
  const uint64_t promoted_before = metrics::PROMOTED_NODES_TOTAL.load();
  run_to_tick(100);
  EXPECT_FALSE(sq8(1));
  auto run = engine->run_quantization_maintenance();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (QuantizationOutcome{1, 1, 0}));
  EXPECT_TRUE(sq8(1));
  EXPECT_EQ(testing::EngineInternals::quantization_governor(*engine).entry(1), std::nullopt);
  EXPECT_EQ(metrics::QUANTIZED_NODES_TOTAL.load(), quantized_before + 1);
  const std::vector<float> floats = *vector_node(1).vector.to_f32();
  EXPECT_EQ(engine->index()->stored_vector(1), VectorRepresentations(*sq8_form(floats)));
  EXPECT_EQ(engine->get(1)->value().vector, vector_node(1).vector);  // the store keeps the floats

  read(1, 3);  // four reads with the one above
  ASSERT_TRUE(engine->run_quantization_maintenance());
  EXPECT_TRUE(sq8(1));
  read(1, 1);
  run = engine->run_quantization_maintenance();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (QuantizationOutcome{1, 0, 1}));
  EXPECT_EQ(indexed_floats(*engine, 1), floats);
  EXPECT_EQ(metrics::PROMOTED_NODES_TOTAL.load(), promoted_before + 1);
}

// The flush runs the pass once it has let the insert lock go, taking it once per entry it
// converts: a writer waits behind one conversion at most, never behind all of them. The flush
// itself holds it twice: for its cut and for the rotation its checkpoint allows.
TEST_F(QuantizationTest, FlushRunsMaintenanceAfterLettingTheLockGo) {
  for (u128 id = 1; id <= 3; ++id) {
    ASSERT_TRUE(engine->insert(vector_node(id)));
    read(id, 1);
  }
  run_to_tick(100);
  const uint64_t holds = testing::EngineInternals::insert_lock_holds(*engine);
  ASSERT_TRUE(engine->flush());  // tick 101
  for (u128 id = 1; id <= 3; ++id) EXPECT_TRUE(sq8(id)) << u128_to_string(id);
  EXPECT_EQ(testing::EngineInternals::insert_lock_holds(*engine) - holds, 2u * (2 + 3));
}

// Elements all below 2^-23 take the scale 1.0 and would all quantise to zeros, a vector with
// no direction left (which the index then scores 0 against everything): the node keeps its
// floats, and the flush that runs the pass goes on.
TEST_F(QuantizationTest, VectorThatWouldQuantiseToZerosKeepsItsFloats) {
  UnifiedNode faint(1);
  faint.vector = VectorRepresentations::full(std::vector<float>(100, 1e-7f));
  ASSERT_TRUE(engine->insert(faint));
  read(1, 1);
  run_to_tick(100);
  ASSERT_TRUE(engine->flush());
  EXPECT_FALSE(sq8(1));
  EXPECT_EQ(engine->index()->stored_vector(1), faint.vector);
  auto run = engine->run_quantization_maintenance();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (QuantizationOutcome{1, 0, 0}));
}

// A layout compaction may put a node's newer record at the offset an older one was read from:
// a conversion whose read came before the rewrite then finds the index at the offset it read,
// with the same bit set, and only the vector stored there tells the records apart. The entry
// keeps the new floats; a conversion read afresh quantises the new vector.
TEST_F(QuantizationTest, ANewerRecordCompactedOntoTheOffsetReadKeepsItsEntry) {
  using Internals = testing::EngineInternals;
  ASSERT_TRUE(engine->insert(vector_node(1)));
  const std::optional<uint64_t> read_at = engine->index()->storage_offset_of(1);
  std::optional<Internals::QuantCandidateRead> stale =
      Internals::read_quant_candidate(*engine, 1, QuantConversion::Quantize);
  ASSERT_TRUE(stale);
  UnifiedNode replaced = vector_node(1);
  replaced.vector = VectorRepresentations::full({0.5f, 2, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f});
  ASSERT_TRUE(engine->insert(replaced));
  ASSERT_NE(engine->index()->storage_offset_of(1), read_at);
  ASSERT_TRUE(engine->compact_layout_bfs());
  ASSERT_EQ(engine->index()->storage_offset_of(1), read_at) << "the compaction put the newer record elsewhere";

  const Result<bool> installed = Internals::install_quant_candidate(*engine, std::move(*stale));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_FALSE(*installed);
  EXPECT_FALSE(sq8(1));
  EXPECT_EQ(engine->index()->stored_vector(1), replaced.vector);

  std::optional<Internals::QuantCandidateRead> fresh =
      Internals::read_quant_candidate(*engine, 1, QuantConversion::Quantize);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Internals::install_quant_candidate(*engine, std::move(*fresh)).value_or(false), true);
  EXPECT_EQ(engine->index()->stored_vector(1), VectorRepresentations(*sq8_form(*replaced.vector.to_f32())));
}

// A node written between the maintenance's read of it and its conversion keeps its new entry.
TEST_F(QuantizationTest, NodeWrittenDuringTheRunIsLeftAlone) {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reading = false, written = false;
  const std::thread::id* maintenance = nullptr;
  EngineOpenOptions o = persistent_options();
  o.probes.wall_clock_ms = [&]() -> uint64_t {
    std::unique_lock lock(mu);
    if (armed && maintenance != nullptr && std::this_thread::get_id() == *maintenance) {
      armed = false;
      reading = true;
      cv.notify_all();
      cv.wait(lock, [&] { return written; });
    }
    return 1000;
  };
  open(std::move(o));
  ASSERT_TRUE(engine->insert(vector_node(1)));
  read(1, 1);
  run_to_tick(100);

  std::optional<Result<QuantizationOutcome>> run;
  std::thread::id id;
  std::thread t([&] {
    {
      std::lock_guard lock(mu);
      id = std::this_thread::get_id();
      maintenance = &id;
      armed = true;
    }
    run = engine->run_quantization_maintenance();
  });
  UnifiedNode replaced = vector_node(1);
  replaced.vector = VectorRepresentations::full({0.5f, 2, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  ASSERT_TRUE(engine->insert(replaced));
  {
    std::lock_guard lock(mu);
    written = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(run && *run);
  EXPECT_EQ(**run, (QuantizationOutcome{1, 0, 0}));
  EXPECT_FALSE(sq8(1));
  EXPECT_EQ(engine->index()->stored_vector(1), replaced.vector);
}

// ---- everything at once ----

// Writers insert while maintenance flushes, compacts, rebuilds and quantises: every write ends
// in the index and survives a reopen. What is checked is where the writes end, not how long
// they wait: a flush syncs files under the insert lock, and on a loaded machine one sync can
// outlast the default lock timeout, so the writers here wait as long as it takes. Maintenance
// runs one step per write landed (and on after the last until every kind has run), so that
// back-to-back steps cannot keep the lock from the writers, whatever the scheduler does, and
// every kind of step still runs between writes.
TEST_F(EngineFlushTest, MaintenanceRunsBesideWriters) {
  constexpr int kWriters = 3;
  constexpr u128 kPerWriter = 60;
  constexpr int kKinds = 4;
  Config config = test_config();
  config.insert_lock_timeout_ms = 600'000;
  reopen(config);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t landed = 0;  // guarded by mu
  bool done = false;    // guarded by mu
  std::thread maintenance([&] {
    for (uint64_t round = 0;; ++round) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return landed > round || done; });
        if (done && round >= kKinds) return;
      }
      Status s;
      switch (round % kKinds) {
        case 0: s = engine->flush(); break;
        case 1: s = engine->compact_wal(); break;
        case 2: s = status_of(engine->rebuild_vector_index()); break;
        default: s = status_of(engine->run_quantization_maintenance()); break;
      }
      EXPECT_TRUE(s) << "round " << round << ": " << s.error().message();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (u128 i = 0; i < kPerWriter; ++i) {
        const u128 id = 1 + u128(w) * kPerWriter + i;
        const Status s = engine->insert(vector_node(id));
        EXPECT_TRUE(s) << u128_to_string(id) << ": " << s.error().message();
        auto read = engine->get(id);
        EXPECT_TRUE(read && *read) << u128_to_string(id);
        {
          std::lock_guard lock(mu);
          ++landed;
        }
        cv.notify_all();
      }
    });
  }
  for (auto& t : writers) t.join();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  maintenance.join();
  auto check = [&] {
    for (u128 id = 1; id <= kWriters * kPerWriter; ++id) {
      auto v = engine->index()->stored_vector(id);
      ASSERT_TRUE(v.has_value()) << u128_to_string(id);
      auto node = engine->get(id);
      ASSERT_TRUE(node && *node) << u128_to_string(id);
      EXPECT_EQ((*node)->vector, vector_node(id).vector);
    }
  };
  check();
  reopen(config);
  check();
}

// A backend that notes, as each checkpoint is stored, the file calls the engine has made so far
// and whether the backend was flushed since the calls were cleared.
class CheckpointWitness final : public ForwardingBackend {
 public:
  CheckpointWitness(std::shared_ptr<FailingFileOps> ops)
      : ForwardingBackend(std::make_shared<InMemoryBackend>()), ops_(std::move(ops)) {}
  struct Seen {
    std::vector<FailingFileOps::Call> calls;
    bool backend_flushed;
  };
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (p == BackendPartition::InternalMetadata && key == kCheckpointKey) {
      std::lock_guard lock(mu_);
      seen_.push_back({ops_->calls(), flushed_});
    }
    return ForwardingBackend::put(p, key, value);
  }
  Status flush() override {
    {
      std::lock_guard lock(mu_);
      flushed_ = true;
    }
    return ForwardingBackend::flush();
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
    flushed_ = false;
    ops_->clear_calls();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<FailingFileOps> ops_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  bool flushed_ = false;    // guarded by mu_
};

// A flush stores its checkpoint only once what the checkpoint says is persisted is: the
// backend flushed, every segment's data synced (records written through the mapping of
// segment 0 and of segment 1) and then its synced cursor, and the index file in place. A power cut between a checkpoint
// and an unsynced segment would replay nothing over a segment that lost records.
// Both shapes of the flush: an index kept in memory is copied at the cut and saved beside the
// writers, a mapped one is saved under the hold.
TEST(EngineFlushOrder, EverySegmentIsSyncedAndTheIndexSavedBeforeTheCheckpointIsStored) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped index" : "index in memory");
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    auto witness = std::make_shared<CheckpointWitness>(ops);
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &testing::detail::next_backend_factory);
    testing::detail::next_backend() = witness;
    o.file_ops = ops;
    Config config = test_config();
    config.index_mmap = mapped;
    config.index_mmap_force = mapped;
    auto opened = open_engine(dir / "db", config, std::move(o));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    VstoreSegments& segments = testing::EngineInternals::segments(e);
    ASSERT_GE(segments.size(), 2u);
    for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(e.insert(vector_node(id)).has_value());
    {
      SegmentWriteGuard seg1 = segments.write(1);
      ASSERT_TRUE(write_node_to_vstore(*seg1, vector_node(9)).has_value());
    }

    witness->clear();
    ASSERT_TRUE(e.flush().has_value());
    const std::vector<CheckpointWitness::Seen> seen = witness->seen();
    ASSERT_EQ(seen.size(), 1u);  // the checkpoint: the rotation stores nothing
    EXPECT_TRUE(seen[0].backend_flushed);
    const std::vector<FailingFileOps::Call>& before = seen[0].calls;
    // Every segment that holds a record; a new one that holds none has nothing a later open
    // needs on disk, so it is not synced.
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string path = segments.read(i)->path().string();
      const bool holds_records = segments.read(i)->cursor() > kVstoreHeaderSize;
      EXPECT_EQ(holds_records, i < 2) << "segments 0 and 1 were written to";
      const bool synced = std::any_of(before.begin(), before.end(), [&](const FailingFileOps::Call& c) {
        return kFileSync.contains(c.op) && c.path == path;
      });
      EXPECT_EQ(synced, holds_records) << "segment " << i << " (" << path << ") before the checkpoint";
      if (!holds_records) continue;
      // Then its synced cursor: written only after the records' sync, and synced itself before
      // the checkpoint, so that a power cut after the checkpoint finds where its records end.
      const auto is_sync = [&](const FailingFileOps::Call& c) { return kFileSync.contains(c.op) && c.path == path; };
      const auto records_synced = std::find_if(before.begin(), before.end(), is_sync);
      const auto cursor_written = std::find_if(records_synced, before.end(), [&](const FailingFileOps::Call& c) {
        return c.op == FileOp::Pwrite && c.path == path;
      });
      ASSERT_NE(cursor_written, before.end()) << "segment " << i << ": no synced cursor written after its sync";
      EXPECT_NE(std::find_if(cursor_written, before.end(), is_sync), before.end())
          << "segment " << i << ": its synced cursor is not synced before the checkpoint";
      EXPECT_EQ(decode_fixed64(read_file(path).data() + kVstoreSyncedCursorOffset), segments.read(i)->cursor());
    }
    const bool index_in_place = std::any_of(before.begin(), before.end(), [](const FailingFileOps::Call& c) {
      return (c.op == FileOp::Rename || c.op == FileOp::Renameat) && c.to.ends_with(kIndexFileName);
    });
    EXPECT_TRUE(index_in_place) << "the index file was not in place before the checkpoint";

    // A segment whose sync fails stops the flush before any checkpoint is stored. (A segment
    // written to since the last flush: one that was not has nothing to sync.)
    {
      SegmentWriteGuard seg1 = segments.write(1);
      ASSERT_TRUE(write_node_to_vstore(*seg1, vector_node(10)).has_value());
    }
    ASSERT_TRUE(e.insert(vector_node(6)).has_value());
    witness->clear();
    ops->fail_at(segments.read(1)->path().string(), kFileSync, EIO);
    EXPECT_FALSE(e.flush().has_value());
    EXPECT_TRUE(witness->seen().empty());
    ops->heal();
  }
}

// A flush (with its rotation) whose file calls fail from the N-th on, or at the N-th alone, for
// every N up to its last call: what was acknowledged before it, and a write the engine
// acknowledges after it, are all there at the reopen, with the vectors and fields of their last
// version and the deleted node absent. A failure inside the rotation that could leave its intent
// behind must keep the log from acknowledging the write after it (the next open would empty the
// shards that hold it); one that cannot, must not lose the checkpoint's records.
TEST(EngineFlushFault, AFlushFailingAtAnyFileCallLosesNoAcknowledgedWrite) {
  const FileOpSet changes{FileOp::Open,   FileOp::Openat,    FileOp::Write,   FileOp::Pwrite,   FileOp::Fsync,
                          FileOp::Fdatasync, FileOp::DirSync, FileOp::Ftruncate, FileOp::Rename, FileOp::Renameat,
                          FileOp::Unlink, FileOp::Unlinkat,  FileOp::SyncRange};
  auto version = [](u128 id, int64_t n) {
    UnifiedNode node = vector_node(id);
    node.set_field("n", FieldValue::integer(n));
    return node;
  };
  struct Mode {
    const char* name;
    size_t times;
  };
  for (const Mode mode : {Mode{"every call from the N-th on", FailingFileOps::kAlways}, Mode{"the N-th call alone", 1}}) {
    SCOPED_TRACE(mode.name);
    size_t flush_calls = SIZE_MAX;
    for (size_t n = 0; n <= flush_calls; ++n) {
      SCOPED_TRACE(::testing::Message() << "failing call " << n);
      TempDir dir;
      const fs::path db = dir / "db";
      auto ops = std::make_shared<FailingFileOps>();
      EngineOpenOptions o = persistent_options();
      o.file_ops = ops;
      auto opened = open_engine(db, test_config(), std::move(o));
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      std::shared_ptr<StorageEngine> e = std::move(*opened);
      std::map<u128, int64_t> acknowledged;
      for (u128 id = 1; id <= 12; ++id) {
        ASSERT_TRUE(e->insert(version(id, int64_t(id))));
        acknowledged[id] = int64_t(id);
      }
      ASSERT_TRUE(e->del(3, "test"));
      acknowledged.erase(3);
      ASSERT_TRUE(e->insert(version(5, 50)));
      acknowledged[5] = 50;
      ops->clear_calls();
      ops->fail(changes, EIO, n, mode.times);
      const bool flushed = e->flush().has_value();
      const size_t made = ops->count(changes);
      ops->heal();
      if (n == 0) {
        ASSERT_FALSE(flushed);
      } else if (flushed && made < n) {
        flush_calls = made;  // past the flush's last call: this round ran it whole
      }
      if (e->insert(version(20, 20))) acknowledged[20] = 20;
      e.reset();
      EngineOpenOptions again;
      again.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
      auto reopened = open_engine(db, test_config(), std::move(again));
      ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
      for (u128 id = 1; id <= 20; ++id) {
        auto node = (*reopened)->get(id);
        ASSERT_TRUE(node.has_value()) << u128_to_string(id);
        const auto it = acknowledged.find(id);
        ASSERT_EQ(node->has_value(), it != acknowledged.end()) << u128_to_string(id);
        if (it == acknowledged.end()) continue;
        EXPECT_EQ((**node).fields.at("n"), FieldValue::integer(it->second)) << u128_to_string(id);
        EXPECT_EQ((*reopened)->index()->stored_vector(id), vector_node(id).vector) << u128_to_string(id);
      }
    }
    ASSERT_NE(flush_calls, SIZE_MAX);
    EXPECT_GT(flush_calls, 20u) << "the flush with its rotation makes more calls than that";
  }
}

// A file layer that stops the first rename onto the index file until the test lets it go: the
// flush is then in its save, past its cut.
class IndexSavePause final : public FailingFileOps {
 public:
  int rename(const char* from, const char* to) override {
    if (std::string_view(to).ends_with(kIndexFileName)) {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        paused_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return FailingFileOps::rename(from, to);
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void wait_paused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;     // guarded by mu_
  bool paused_ = false;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The flush holds the insert lock only for its cut: while it saves the index, a writer whose
// lock timeout is 0 (refused at once when the lock is held) writes. The checkpoint names the
// cut, so the write made during the save is replayed at the next open; a compact_wal, which may
// rotate only once the checkpoint covers every record, flushes again (under one hold) and
// rotates at a cut that holds the write. Either way the reopened engine has every node, in the index too.
TEST(EngineFlushBesideWriters, AWriteDuringTheIndexSaveLandsAndIsCoveredOrReplayed) {
  struct Case {
    const char* name;
    bool compact;
    size_t replayed;  // records the reopen replays
  };
  const Case cases[] = {{"flush", false, 1}, {"compact_wal", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "db";
    Config config = test_config();
    config.index_mmap = false;  // an index kept in memory is the one copied at the cut
    config.insert_lock_timeout_ms = 0;
    auto ops = std::make_shared<IndexSavePause>();
    auto options = [&] {
      EngineOpenOptions o = persistent_options();
      o.file_ops = ops;
      return o;
    };
    auto opened = open_engine(db, config, options());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    std::shared_ptr<StorageEngine> e = std::move(*opened);
    for (u128 id = 1; id <= 20; ++id) ASSERT_TRUE(e->insert(vector_node(id)));
    ops->arm();
    Status maintained;
    std::thread maintenance([&] { maintained = c.compact ? e->compact_wal() : e->flush(); });
    ops->wait_paused();
    const Status written = e->insert(vector_node(21));
    ops->release();
    maintenance.join();
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(maintained) << maintained.error().message();
    if (!c.compact) {
      EXPECT_EQ(hex(checkpoint_value(*e).value_or("")), "14 01");  // the 20 records of the cut, stamp 1
    }
    e.reset();
    EXPECT_EQ(records_to_replay(db, *persistent_backend()), c.replayed);
    EngineOpenOptions again;
    again.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    auto reopened = open_engine(db, config, std::move(again));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    for (u128 id = 1; id <= 21; ++id) {
      EXPECT_EQ((*reopened)->index()->stored_vector(id), vector_node(id).vector) << u128_to_string(id);
      auto node = (*reopened)->get(id);
      ASSERT_TRUE(node && *node) << u128_to_string(id);
    }
  }
}

// The rebuild's adds run without the insert lock: a writer replaces, deletes and adds nodes
// while rebuilds run back to back, and the index swapped in last holds exactly the stored
// nodes, each at its newest record (a read gives its newest vector), and none of the deleted.
TEST_F(EngineFlushTest, RebuildKeepsTheWritesThatLandWhileItBuilds) {
  constexpr u128 kFirst = 300;
  Config config = test_config();
  config.insert_lock_timeout_ms = 600'000;
  reopen(config);
  insert_nodes(1, kFirst);
  // Version `v` of node `id`: a vector of its own per version.
  auto version = [](u128 id, uint64_t v) {
    UnifiedNode n = vector_node(id);
    n.vector = VectorRepresentations::full({1.0f, float(v % 5), float(id % 11), float(v % 3), 0.5f, float(id % 7),
                                            0.25f, 1.0f + float(v)});
    return n;
  };
  std::map<u128, std::optional<uint64_t>> model;  // id -> stored version; written by the writer alone
  for (u128 id = 1; id <= kFirst; ++id) model[id] = std::nullopt;  // vector_node's own vector
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t step = 1; !stop.load(); ++step) {
      const u128 id = 1 + u128(step * 7919) % (kFirst + 50);
      if (step % 5 == 0) {
        ASSERT_TRUE(engine->del(id, "test"));
        model.erase(id);
      } else {
        ASSERT_TRUE(engine->insert(version(id, step)));
        model[id] = step;
      }
    }
  });
  for (int i = 0; i < 4; ++i) {
    auto report = engine->rebuild_vector_index();
    ASSERT_TRUE(report) << report.error().message();
  }
  stop = true;
  writer.join();
  const std::shared_ptr<IndexPort> index = engine->index();
  EXPECT_EQ(index->node_count(), model.size());
  for (u128 id = 1; id <= kFirst + 50; ++id) {
    const auto it = model.find(id);
    ASSERT_EQ(index->contains_node(id), it != model.end()) << u128_to_string(id);
    if (it == model.end()) continue;
    const VectorRepresentations want = it->second ? version(id, *it->second).vector : vector_node(id).vector;
    EXPECT_EQ(index->stored_vector(id), want) << u128_to_string(id);
    auto node = engine->get(id);
    ASSERT_TRUE(node && *node) << u128_to_string(id);
    EXPECT_EQ((*node)->vector, want) << u128_to_string(id);
  }
}

// Runs `hook` once, on whichever thread first logs `message`, while it lives.
class LogHook {
 public:
  LogHook(std::string message, std::function<void()> hook) {
    set_log_sink(std::make_shared<const LogSink>([this, message = std::move(message), hook = std::move(hook)](const LogEvent& e) {
      if (e.message == message && !fired_.exchange(true)) hook();
    }));
  }
  ~LogHook() { set_log_sink(nullptr); }
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
};

// A layout compaction gives every record its place in the graph's order, so a node rewritten
// and compacted again lands where its previous record lay. The rebuild's catch-up notes where
// the index points and takes anew only the entries whose offset changed: with a write and a
// compaction between two of its rounds, the offset it noted comes back holding the newer
// record, and the older vector it had added must not stay. The write and the compaction run
// while the rebuild adds its entries without the lock, from the warning about a stored record
// the index refuses (a zero vector: no direction under cosine), put there for the purpose.
TEST_F(EngineFlushTest, RebuildTakesAnewAnEntryWhoseOffsetCameBackAfterACompaction) {
  constexpr u128 kNode = 1, kRefused = 2;
  UnifiedNode second = vector_node(kNode);
  second.vector = VectorRepresentations::full({2.0f, -1.0f, 0.5f, 0.25f, 3.0f, 0.25f, -0.5f, 1.0f});
  ASSERT_TRUE(engine->insert(vector_node(kNode)));
  ASSERT_TRUE(engine->compact_layout_bfs());
  const std::optional<uint64_t> placed = engine->index()->storage_offset_of(kNode);
  ASSERT_TRUE(placed);
  {
    UnifiedNode zero(kRefused);
    zero.vector = VectorRepresentations::full(std::vector<float>(8, 0.0f));
    SegmentWriteGuard seg0 = *testing::EngineInternals::segments(*engine).vstore0();
    ASSERT_TRUE(write_node_to_vstore(*seg0, zero));
    const Bytes value = serialize_node_metadata({}, {}, 1);
    ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::Default, id_key(kRefused), as_chars(value)));
  }
  LogHook hook("index rebuild: leaving out a record the index refuses", [&] {
    ASSERT_TRUE(engine->insert(second));
    ASSERT_TRUE(engine->compact_layout_bfs());
    ASSERT_EQ(engine->index()->storage_offset_of(kNode), placed);  // the same offset, the newer record
  });
  auto report = engine->rebuild_vector_index();
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(hook.fired());
  EXPECT_EQ(engine->index()->stored_vector(kNode), second.vector);
  EXPECT_EQ(engine->index()->storage_offset_of(kNode), placed);
  EXPECT_FALSE(engine->index()->contains_node(kRefused));
}

}  // namespace
}  // namespace quelm::engine_flush_test

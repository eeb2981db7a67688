// Batch put: validation of every input before any write, versions and quarantine carried within
// a call, one clock reading and one engine batch per chunk, the derived indexes updated chunk by
// chunk as a rebuild would leave them (whatever the batch's size beside the store; on the
// keyspace store, byte for byte) and rebuilt for an empty list and after a chunk that failed
// once it reached the engine, the replaced versions retracted from the engine, the expired
// record of a key written over, and the audit records.
#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "db/text_index_audit.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "record_api_test_util.h"
#include "storage/engine/shredded_rows.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"

namespace quelm::testing::put_batch_test {
namespace {

constexpr uint64_t T0 = kRecordClockStart;

MemoryInput numbered(int i, std::string ns = "main") {
  MemoryInput in = input_of(std::move(ns), fmt::format("k{:04}", i), fmt::format("word{} shared", i % 7));
  in.metadata["n"] = Value::integer(i % 3);
  return in;
}

MemoryListOptions limit_of(uint64_t limit) {
  MemoryListOptions o;
  o.limit = limit;
  return o;
}

std::vector<std::string> history_of(RecordHandle& h, std::string_view key) {
  std::vector<std::string> out;
  for (uint64_t v : history_versions(EngineInternals::backend(*engine_of(*h)), "main", key))
    out.push_back(std::to_string(v));
  return out;
}

TEST(PutBatchTest, AnEmptyListRebuildsTheDerivedIndexesAndAudits) {
  RecordHandle h = open_record_handle();
  store_node_only(*h, make_record("main", "k", "never indexed", {{"c", Value::integer(1)}}, std::map<uint32_t, float>{{3, 0.5f}}));
  const std::vector<MemoryRecord> none = h->put_batch({}).value();
  EXPECT_TRUE(none.empty());
  // The record stored behind the indexes' back is in them now.
  EXPECT_EQ(h->list("main", limit_of(5)).value().records.size(), 1u);
  EXPECT_EQ(load_sparse_index_state(EngineInternals::backend(*engine_of(*h))).value()->posting_count, 1u);
  expect_families_equal_rebuild(*h);
  EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"put_batch ok N/A/N/A -"}));
}

TEST(PutBatchTest, AnInvalidInputFailsBeforeAnythingIsWritten) {
  RecordHandle h = open_record_handle();
  h->put(input_of("main", "old")).value();
  const auto before = backend_contents(*h.backend);
  struct Case {
    const char* name;
    MemoryInput bad;
  };
  MemoryInput reserved = input_of("main", "r");
  reserved.metadata["__quelm_key"] = Value::string("x");
  const Case cases[] = {
      {"key", input_of("main", "")},
      {"namespace", input_of(std::string(129, 'n'), "k")},
      {"metadata", reserved},
  };
  for (const Case& c : cases) {
    const auto result = h->put_batch({input_of("first ns", "first key"), input_of("main", "old"), c.bad});
    EXPECT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(backend_contents(*h.backend), before) << c.name;
    EXPECT_EQ(audit_lines(h).back(), "put_batch err first ns/first key -") << c.name;
  }
}

TEST(PutBatchTest, VersionsFollowEarlierInputsAndStoredRecords) {
  RecordHandle h = open_record_handle();
  MemoryRecord stored = make_record("main", "seven", "stored");
  stored.version = 7;
  stored.valid_at_ms = 1000;
  store_node_only(*h, stored);
  h->put_batch({}).value();  // the derived indexes learn of it, as a put would have told them
  g_record_clock_ms = T0 + 10;
  const std::vector<MemoryRecord> out =
      h->put_batch({input_of("main", "new", "one"), input_of("main", "seven"), input_of("main", "new", "two")}).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].version, 1u);
  EXPECT_EQ(out[2].version, 2u);
  EXPECT_EQ(out[0].created_at_ms, T0 + 10);
  EXPECT_EQ(out[2].created_at_ms, T0 + 10);
  EXPECT_EQ(out[1].version, 8u);
  EXPECT_EQ(out[1].created_at_ms, 1000u);
  EXPECT_EQ(out[1].valid_at_ms, 1000u);
  EXPECT_EQ(out[1].updated_at_ms, T0 + 10);
  EXPECT_EQ(h->get("main", "new").value()->payload, "two");
  EXPECT_EQ(history_of(h, "new"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(history_of(h, "seven"), (std::vector<std::string>{"8"}));
  expect_families_equal_rebuild(*h);
}

TEST(PutBatchTest, QuarantineIsEnteredOnceAndCarriedToLaterInputs) {
  Config config;
  config.quarantine_review_default_days = 2;
  RecordHandle h = open_record_handle(config);
  MemoryInput asked = input_of("main", "q");
  asked.quarantine = true;
  const std::vector<MemoryRecord> out = h->put_batch({asked, input_of("main", "q"), input_of("main", "plain")}).value();
  for (const MemoryRecord* r : {&out[0], &out[1]}) {
    EXPECT_EQ(r->quarantined_at_ms, T0);
    EXPECT_EQ(r->quarantined_by, "system:put_batch");
    EXPECT_EQ(r->quarantine_reason, "explicit_write");
    EXPECT_EQ(r->quarantine_review_due_ms, T0 + 2 * 86'400'000);
  }
  EXPECT_EQ(out[2].quarantined_at_ms, std::nullopt);
  EXPECT_EQ(audit_lines(h),
            (std::vector<std::string>{"quarantine_enter ok main/q explicit_write", "put_batch ok main/q -"}));
}

TEST(PutBatchTest, AFailedChunkLeavesEarlierChunksStoredListedAndSearchable) {
  Config config;
  config.batch_size = 2;
  RecordHandle h = open_record_handle(config);
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(numbered(i));
  inputs[4].valid_at_ms = 0;
  const auto result = h->put_batch(inputs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Validation error on valid_at_ms: must be greater than 0; omit the field to default to created_at_ms");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(h->get("main", inputs[i].key).value().has_value()) << i;
  EXPECT_FALSE(h->get("main", inputs[4].key).value().has_value());
  // Without the rebuilds after the failure the indexes would not know the four records.
  EXPECT_EQ(h->list("main", limit_of(10)).value().records.size(), 4u);
  EXPECT_EQ(h->count("main", std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::integer(0)}}).value(), 2u);
  expect_families_equal_rebuild(*h);
  EXPECT_EQ(audit_lines(h).back(), "put_batch err main/k0000 -");
}

TEST(PutBatchTest, AParentIsFoundOnlyOnceItsChunkIsWritten) {
  Config config;
  config.batch_size = 2;
  RecordHandle h = open_record_handle(config);
  MemoryInput child = input_of("main", "child");
  child.confidence_class = ConfidenceClass::Derived;
  child.derived_from = std::vector<std::string>{"parent"};
  MemoryInput parent = input_of("main", "parent");
  parent.confidence = 0.5f;
  EXPECT_FALSE(h->put_batch({parent, child}).has_value());  // same chunk
  EXPECT_FALSE(h->get("main", "child").value().has_value());
  const std::vector<MemoryRecord> out = h->put_batch({input_of("main", "x"), parent, child}).value();
  EXPECT_FLOAT_EQ(out[2].confidence, 0.45f);
}

uint64_t ticking_clock() { return g_record_clock_ms.fetch_add(1); }

TEST(PutBatchTest, ChunksOfAThousandShareOneTimeAndEveryNodeIsIndexed) {
  // The in-memory kind inserts incrementally; the vector index of a large chunk on a persistent
  // kind is the engine's to rebuild.
  Config config;
  config.backend = BackendKind::InMemory;
  RecordHandle h = open_record_handle(config);
  h.db->set_clock(ticking_clock);  // one tick per reading
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 2500; ++i) {
    inputs.push_back(numbered(i));
    inputs.back().vector = std::vector<float>{float(i % 13) + 1.0f, float(i % 7), 1.0f};
  }
  const std::vector<MemoryRecord> out = h->put_batch(inputs).value();
  std::map<uint64_t, int> per_time;
  for (const MemoryRecord& r : out) ++per_time[r.updated_at_ms];
  EXPECT_EQ(per_time, (std::map<uint64_t, int>{{T0, 1000}, {T0 + 1, 1000}, {T0 + 2, 500}}));
  const std::shared_ptr<IndexPort> index = engine_of(*h)->index();
  EXPECT_EQ(index->node_count(), 2500u);
  for (const MemoryRecord& r : out) ASSERT_TRUE(index->contains_node(r.node_id)) << r.key;
  EXPECT_EQ(h->count("main", std::nullopt).value(), 2500u);
}

// Every record of the call: readable, listed, and a node of the vector index.
void expect_all_stored_and_indexed(const Embedded& db, const std::vector<MemoryRecord>& out) {
  for (const MemoryRecord& r : out) {
    const std::optional<MemoryRecord> got = db.get("main", r.key).value();
    ASSERT_TRUE(got.has_value()) << r.key;
    EXPECT_EQ(got->version, r.version) << r.key;
  }
  EXPECT_EQ(db.count("main", std::nullopt).value(), out.size());
  const std::shared_ptr<IndexPort> index = engine_of(db)->index();
  EXPECT_EQ(index->node_count(), out.size());
  for (const MemoryRecord& r : out) ASSERT_TRUE(index->contains_node(r.node_id)) << r.key;
}

TEST(PutBatchTest, ChunksRebuiltByAPersistentKindLeaveEveryNodeIndexedAcrossAReopen) {
  RecordHandle h = open_record_handle();  // the default, persistent kind
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 2500; ++i) {
    inputs.push_back(numbered(i));
    inputs.back().vector = std::vector<float>{float(i % 13) + 1.0f, float(i % 7), 1.0f};
  }
  const ScopedLogCapture logs;
  const std::vector<MemoryRecord> out = h->put_batch(inputs).value();
  ASSERT_EQ(out.size(), 2500u);
  // The first chunk rebuilds the empty index; the later ones, no larger than the index, are
  // added to it rather than rebuilding it once per chunk.
  EXPECT_EQ(logs.find("rebuild_vector_index completed").size(), 1u);
  {
    SCOPED_TRACE("when the call returns");
    expect_all_stored_and_indexed(*h, out);
  }
  h.db->close();
  h.db.reset();
  Result<Embedded> reopened = open_over(h.db_path(), h.audit_path(), h.backend, Config{});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  {
    SCOPED_TRACE("after a reopen over the same backend");
    expect_all_stored_and_indexed(*reopened, out);
  }
}

TEST(PutBatchTest, AReadOnlyHandleFailsAtTheEngine) {
  RecordHandle h = open_record_handle();
  Embedded ro = reopen_read_only(h);
  const auto result = ro.put_batch({input_of("main", "k")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Validation error on read_only: StorageEngine is read-only; write operation rejected");
}

// The replaced version's field values and shredded row go whatever the replacing input's place
// in its chunk: first, amid new keys or last, and in a chunk of its own after a chunk of others.
TEST(PutBatchTest, ReplacedVersionsLeaveNoFieldsOrRowsBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // the batch's keys, in order; "k" replaces the stored record
    uint32_t batch_size;
  };
  const Case cases[] = {
      {"first", {"k", "fresh", "fresh2"}, 0},
      {"amid", {"fresh", "k", "fresh2"}, 0},
      {"last", {"fresh", "k"}, 0},
      {"second chunk", {"fresh", "fresh2", "k"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    if (c.batch_size != 0) config.batch_size = c.batch_size;
    RecordHandle h = open_record_handle(config);
    const std::shared_ptr<StorageEngine> engine = engine_of(*h);
    MemoryInput first = input_of("main", "k");
    first.metadata["c"] = Value::integer(1);
    h->put(first).value();
    ASSERT_TRUE(ShreddedRowStore::get(EngineInternals::backend(*engine), memory_node_id("main", "k")).value());
    std::vector<MemoryInput> batch;
    for (const std::string& key : c.keys) batch.push_back(input_of("main", key));  // no metadata: no row
    h->put_batch(std::move(batch)).value();
    EXPECT_EQ(EngineInternals::scalar_index(*engine).ids("c", FieldValue::integer(1)).value_or(std::vector<u128>{}),
              std::vector<u128>{});
    EXPECT_FALSE(ShreddedRowStore::get(EngineInternals::backend(*engine), memory_node_id("main", "k")).value());
    EXPECT_TRUE(h->get("main", "k").value()->metadata.empty());
  }
}

// A batch that takes a key past the version-history limit keeps its newest `limit` snapshots,
// each the record as written: within one chunk, across chunks, and on top of single puts; a key
// within the limit keeps all of its own.
TEST(PutBatchTest, HistoryPastTheLimitKeepsTheNewestSnapshots) {
  struct Case {
    const char* name;
    uint64_t single_puts;  // before the batch
    uint64_t batch_inputs;
    uint32_t batch_size;
  };
  const Case cases[] = {
      {"one chunk", 0, 5, 0},
      {"chunks of two", 0, 5, 2},
      {"after single puts", 2, 3, 0},
      {"one input past the limit", 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.version_history_limit = 3;
    if (c.batch_size != 0) config.batch_size = c.batch_size;
    RecordHandle h = open_record_handle(config);
    for (uint64_t i = 0; i < c.single_puts; ++i) h->put(input_of("main", "k", fmt::format("put {}", i))).value();
    std::vector<MemoryInput> batch;
    for (uint64_t i = 0; i < c.batch_inputs; ++i) {
      batch.push_back(input_of("main", "k", fmt::format("batch {}", i)));
      if (i == 0) batch.push_back(input_of("main", "other"));
    }
    const std::vector<MemoryRecord> out = h->put_batch(std::move(batch)).value();
    const uint64_t last = c.single_puts + c.batch_inputs;
    EXPECT_EQ(history_of(h, "k"), (std::vector<std::string>{std::to_string(last - 2), std::to_string(last - 1),
                                                            std::to_string(last)}));
    EXPECT_EQ(history_of(h, "other"), (std::vector<std::string>{"1"}));
    const StorageBackend& backend = EngineInternals::backend(*engine_of(*h));
    ASSERT_EQ(out.front().key, "k");
    const MemoryRecord& newest = out.size() == 2 ? out.front() : out.back();
    ASSERT_EQ(newest.version, last);
    EXPECT_EQ(backend.get(BackendPartition::Versions, version_key("main", "k", last)).value(),
              encode_snapshot(newest));
  }
}

TEST(PutBatchTest, AnExpiredRecordOfTheKeyCountsAsDeleted) {
  RecordHandle h = open_record_handle();
  MemoryInput brief = input_of("main", "k", "old words");
  brief.ttl_ms = 0;
  h->put(brief).value();
  h->put(brief).value();  // version 2 within the same millisecond
  g_record_clock_ms = T0 + 1;
  const std::vector<MemoryRecord> out = h->put_batch({input_of("main", "k", "new words")}).value();
  EXPECT_EQ(out[0].version, 1u);
  EXPECT_EQ(out[0].created_at_ms, T0 + 1);
  EXPECT_EQ(history_of(h, "k"), (std::vector<std::string>{"1"}));
  expect_families_equal_rebuild(*h);
  // A node of another key under the id is still a collision.
  MemoryRecord foreign = make_record("main", "other", "x");
  foreign.node_id = memory_node_id("main", "z");
  store_node_only(*h, foreign);
  const auto collided = h->put_batch({input_of("main", "z")});
  ASSERT_FALSE(collided.has_value());
  EXPECT_TRUE(collided.error().is<err::NodeIdCollision>());
}

// 80 records with vectors, sparse vectors and metadata, and one that has expired by the end.
void fill_store(RecordHandle& h) {
  g_record_clock_ms = T0;
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 80; ++i) {
    MemoryInput in = numbered(i);
    in.vector = std::vector<float>{float(i), 1.0f, 0.5f};
    in.sparse_vector = std::map<uint32_t, float>{{uint32_t(i % 5), 1.0f}};
    inputs.push_back(std::move(in));
  }
  h->put_batch(std::move(inputs)).value();
  MemoryInput brief = input_of("main", "brief", "brief words");
  brief.ttl_ms = 0;
  h->put(brief).value();
  g_record_clock_ms = T0 + 1;
}

// Five inputs beside 80 stored vectors: a stored key replaced, one written twice, the expired
// key written over, and a new key.
std::vector<MemoryInput> small_batch() {
  MemoryInput replaced = input_of("main", "k0001", "fresh words");
  replaced.metadata["n"] = Value::integer(7);
  replaced.sparse_vector = std::map<uint32_t, float>{{9, 2.0f}};
  return {replaced, input_of("main", "k0002", "first rewrite"), input_of("main", "brief", "brief again"),
          input_of("main", "k0002", "second rewrite"), input_of("other", "new", "new words")};
}

// The same five first, then 300 more records (some rewriting the five's keys again): a batch
// several times the store.
std::vector<MemoryInput> large_batch() {
  std::vector<MemoryInput> inputs = small_batch();
  for (int i = 0; i < 300; ++i) {
    MemoryInput in = numbered(100 + i, i % 2 == 0 ? "main" : "other");
    in.vector = std::vector<float>{1.0f, float(i), 0.25f};
    if (i % 3 == 0) in.sparse_vector = std::map<uint32_t, float>{{uint32_t(i % 4), 0.5f}};
    inputs.push_back(std::move(in));
  }
  inputs.push_back(input_of("main", "k0001", "rewritten again"));
  inputs.push_back(input_of("other", "new", "new words again"));
  return inputs;
}

// Whatever its size beside the store, a batch replaces its keys' entries in the derived
// indexes as puts would, without rebuilding them from every stored record.
TEST(PutBatchTest, ABatchSmallOrLargeBesideTheStoreUpdatesItsRecordsAsARebuildWould) {
  Config chunks_of_64;
  chunks_of_64.batch_size = 64;  // the large batch's rewrites fall in later chunks than the first writes
  for (const auto& [name, inputs] : {std::pair{"small", small_batch()}, std::pair{"large", large_batch()}}) {
    SCOPED_TRACE(name);
    RecordHandle h = open_record_handle(chunks_of_64);
    fill_store(h);
    const std::vector<MemoryRecord> out = h->put_batch(inputs).value();
    EXPECT_EQ(out[3].version, 3u);  // k0002: stored, then the call's first rewrite
    EXPECT_EQ(out[2].version, 1u);  // the expired record counts as deleted
    expect_families_equal_rebuild(*h);
    // Without a rebuild: a record stored behind the indexes' back stays out of them.
    RecordHandle g = open_record_handle(chunks_of_64);
    fill_store(g);
    store_node_only(*g, make_record("hidden", "k", "never indexed"));
    g->put_batch(inputs).value();
    EXPECT_TRUE(g->list("hidden", limit_of(5)).value().records.empty());
    EXPECT_EQ(g->list("other", limit_of(500)).value().records.size(), inputs.size() == 5 ? 1u : 151u);
  }
}

// Records of 60 distinct words each, with metadata, a vector and (one in four) a sparse vector,
// in three namespaces: 1,100 of them make more than a page of a rebuild's node scan and more
// than one of its batches.
MemoryInput wordy(int i, int salt = 0) {
  std::string payload;
  for (int w = 0; w < 60; ++w) payload += fmt::format("w{} ", (i * 7 + w * 13 + salt) % 2000);
  MemoryInput in = input_of(fmt::format("ns{}", i % 3), fmt::format("k{:05}", i), std::move(payload));
  in.metadata["n"] = Value::integer(i % 5);
  in.metadata["tag"] = Value::string(fmt::format("t{}", (i + salt) % 4));
  in.vector = std::vector<float>{float(i % 11), 1.0f, 0.5f};
  if (i % 4 == 0) in.sparse_vector = std::map<uint32_t, float>{{uint32_t(i % 7), 1.0f}, {uint32_t(100 + salt), 0.5f}};
  return in;
}

DerivedSnapshot snapshot_of(const Embedded& h) { return derived_snapshot(*engine_of(h)); }

// On the keyspace store: a load into an empty store, then a batch replacing a tenth of it (one
// key twice) among new records, leave every derived partition byte for byte as the rebuilds
// make it, one family at a time or all in one pass, and the deep audit passes.
TEST(PutBatchTest, ALoadAndTheRebuildsLeaveTheSameDerivedPartitionsInTheKeyspaceStore) {
  TempDir dir;
  Embedded h = open_handle(dir / "db");
  std::vector<MemoryInput> load;
  for (int i = 0; i < 1100; ++i) load.push_back(wordy(i));
  ASSERT_TRUE(h.put_batch(std::move(load)).has_value());
  std::vector<MemoryInput> more;
  for (int i = 0; i < 110; ++i) more.push_back(wordy(i * 10, 1));
  more.push_back(wordy(30, 2));
  for (int i = 1100; i < 1300; ++i) more.push_back(wordy(i));
  ASSERT_TRUE(h.put_batch(std::move(more)).has_value());

  const DerivedSnapshot loaded = snapshot_of(h);
  EXPECT_GT(loaded.partitions.at(int(BackendPartition::TextIndex)).size(), 65'536u);
  expect_families_equal_rebuild(h);  // each family rebuilt on its own
  ASSERT_TRUE(h.put_batch({}).has_value());  // all three in one pass
  EXPECT_TRUE(snapshot_of(h) == loaded);
  const TextIndexAuditReport audit = audit_text_index_deep(h, std::nullopt).value();
  EXPECT_TRUE(audit.passed) << audit.mismatches;
  EXPECT_EQ(audit.records_scanned, 1300u);
  h.close();
}

// A call whose third chunk fails, in the engine's files or in its derived batch (after the
// engine stored it), leaves the first two chunks stored and indexed, and the indexes in step
// with whatever the store holds.
TEST(PutBatchTest, AChunkFailingMidCallLeavesTheIndexesInStepWithTheStore) {
  enum class Seam { EngineFiles, DerivedBatch };
  for (Seam seam : {Seam::EngineFiles, Seam::DerivedBatch}) {
    SCOPED_TRACE(seam == Seam::EngineFiles ? "engine files" : "derived batch");
    auto ops = std::make_shared<FailingFileOps>();
    Config chunks_of_10;
    chunks_of_10.batch_size = 10;
    RecordHandle h = open_record_handle(chunks_of_10, ops);
    std::vector<MemoryInput> first;
    for (int i = 0; i < 20; ++i) first.push_back(wordy(i));
    ASSERT_TRUE(h->put_batch(first).has_value());
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < 60; ++i) inputs.push_back(wordy(i < 10 ? i : 20 + i, 1));  // ten replace
    if (seam == Seam::EngineFiles) {
      // The writes of one chunk, measured; the failure lands half-way through the third.
      const FileOpSet writes{FileOp::Write, FileOp::Pwrite};
      const size_t before = ops->count(writes);
      std::vector<MemoryInput> one_chunk;
      for (int i = 500; i < 510; ++i) one_chunk.push_back(wordy(i));
      ASSERT_TRUE(h->put_batch(one_chunk).has_value());
      const size_t per_chunk = ops->count(writes) - before;
      ASSERT_GT(per_chunk, 0u);
      ops->fail_where([](std::string_view) { return true; }, writes, EIO, 2 * per_chunk + per_chunk / 2,
                      FailingFileOps::kAlways);
    } else {
      auto derived_batches = std::make_shared<int>(0);
      h.backend->fault = [derived_batches](FailingBackend::Call call, BackendPartition p,
                                           std::string_view) -> std::optional<Error> {
        const bool derived = p == BackendPartition::NamespaceIndex || p == BackendPartition::PayloadIndex;
        if (call == FailingBackend::Call::WriteBatch && derived && ++*derived_batches == 3) {
          return Error::io_other("derived batch refused");
        }
        return std::nullopt;
      };
    }
    EXPECT_FALSE(h->put_batch(inputs).has_value());
    ops->heal();
    h.backend->clear_failures();
    for (int i = 0; i < 20; ++i) {
      const std::optional<MemoryRecord> r = h->get(inputs[size_t(i)].namespace_, inputs[size_t(i)].key).value();
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->payload, inputs[size_t(i)].payload) << i;
    }
    const TextIndexAuditReport audit = audit_text_index_deep(*h, std::nullopt).value();
    EXPECT_TRUE(audit.passed) << audit.mismatches;
    expect_families_equal_rebuild(*h);
  }
}

// The engine's node of a record as a reader gets it, the access bookkeeping and the writer's
// name in a quarantine ("system:put" against "system:put_batch", by design) aside.
UnifiedNode comparable_node(const Embedded& db, std::string_view key) {
  std::optional<UnifiedNode> node = engine_of(db)->get(memory_node_id("main", key)).value();
  EXPECT_TRUE(node.has_value()) << key;
  if (!node) return {};
  node->last_accessed = 0;
  node->hits = 0;
  node->tier = StorageTier::Cold;
  node->fields.erase(std::string(record_field::kQuarantinedBy));
  return std::move(*node);
}

TEST(PutBatchTest, EveryOptionOfAPutReachesTheEngineAsThePutStoresIt) {
  struct Case {
    const char* key;
    std::function<void(MemoryInput&)> set;
  };
  const Case cases[] = {
      {"plain", [](MemoryInput&) {}},
      {"metadata",
       [](MemoryInput& in) {
         in.metadata["n"] = Value::integer(3);
         in.metadata["tags"] = Value::list_string({"a", "b"});
         in.metadata["w"] = Value::float64(0.25);
       }},
      {"vector", [](MemoryInput& in) { in.vector = std::vector<float>{0.5f, -1.0f, 2.0f}; }},
      {"zero vector", [](MemoryInput& in) { in.vector = std::vector<float>{0.0f, 0.0f, 0.0f}; }},
      {"sparse vector", [](MemoryInput& in) { in.sparse_vector = std::map<uint32_t, float>{{4, 0.5f}, {9, 1.5f}}; }},
      {"time to live", [](MemoryInput& in) { in.ttl_ms = 60'000; }},
      {"validity", [](MemoryInput& in) { in.valid_at_ms = T0 - 5'000; }},
      {"confidence", [](MemoryInput& in) { in.confidence = 0.4f; }},
      {"derived",
       [](MemoryInput& in) {
         in.confidence_class = ConfidenceClass::Derived;
         in.derived_from = std::vector<std::string>{"parent"};
       }},
      {"quarantine", [](MemoryInput& in) { in.quarantine = true; }},
      {"replaced", [](MemoryInput& in) { in.vector = std::vector<float>{1.0f, 1.0f, 0.0f}; }},
  };
  const auto inputs = [&] {
    std::vector<MemoryInput> out;
    for (const Case& c : cases) {
      out.push_back(input_of("main", c.key, fmt::format("payload of {}", c.key)));
      c.set(out.back());
    }
    return out;
  };
  // Stored first on both sides: the parent of "derived", and a first version of "replaced".
  MemoryInput parent = input_of("main", "parent");
  parent.confidence = 0.5f;
  MemoryInput first = input_of("main", "replaced", "first version");
  first.vector = std::vector<float>{0.0f, 1.0f, 1.0f};

  RecordHandle by_put = open_record_handle();
  by_put->put(parent).value();
  by_put->put(first).value();
  for (MemoryInput& in : inputs()) by_put->put(std::move(in)).value();
  RecordHandle by_batch = open_record_handle();
  by_batch->put(parent).value();
  by_batch->put(first).value();
  by_batch->put_batch(inputs()).value();

  const auto expect_same = [&](const Embedded& put_db, const Embedded& batch_db) {
    for (const Case& c : cases) {
      const UnifiedNode put = comparable_node(put_db, c.key);
      const UnifiedNode batch = comparable_node(batch_db, c.key);
      EXPECT_EQ(batch.fields, put.fields) << c.key;
      EXPECT_EQ(batch.vector, put.vector) << c.key;
      EXPECT_EQ(batch.flags, put.flags) << c.key;
      EXPECT_EQ(batch.confidence_score, put.confidence_score) << c.key;
      EXPECT_TRUE(batch == put) << c.key << ": another member of the node differs";
    }
    // What the flags hold: a stored vector is kept by the index through an eviction.
    for (const char* key : {"vector", "replaced"}) {
      EXPECT_NE(comparable_node(batch_db, key).flags & UnifiedNode::kFlagKeepVector, 0u) << key;
    }
    EXPECT_EQ(comparable_node(batch_db, "zero vector").flags & UnifiedNode::kFlagKeepVector, 0u);
  };
  {
    SCOPED_TRACE("when written");
    expect_same(*by_put, *by_batch);
  }
  // Read back from the stores: the flags from the records' headers, the rest from the log's replay.
  for (RecordHandle* h : {&by_put, &by_batch}) {
    h->db->close();
    h->db.reset();
    Result<Embedded> reopened = open_over(h->db_path(), h->audit_path(), h->backend, Config{});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    h->db = std::move(*reopened);
  }
  {
    SCOPED_TRACE("after a reopen");
    expect_same(*by_put, *by_batch);
  }
}

}  // namespace
}  // namespace quelm::testing::put_batch_test

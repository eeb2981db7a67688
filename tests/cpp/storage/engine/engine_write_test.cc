// The engine's node write road: insert, delete and batch insert. What each stores (the node
// value's bytes, the records, the counts and the edge and scalar indexes), the refusals and
// their texts, and that a fault at any step leaves the node as it was before the call, in
// memory and after a reopen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "storage/engine/partition_writes.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "storage/vstore/segments.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"

namespace quelm::engine_write_test {
namespace {

using namespace quelm::testing;
using ::testing::HasSubstr;

// A backend whose writes can be made to fail, kept across the engines opened on it.
class FaultyBackend final : public StorageBackend {
 public:
  std::atomic<bool> fail_put{false}, fail_del{false}, fail_batch{false};

  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (fail_put && p == BackendPartition::Default) return fail(Error::io_other("injected put failure"));
    return inner_.put(p, key, value);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return inner_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return inner_.get_many(p, keys);
  }
  Status del(BackendPartition p, std::string_view key) override {
    if (fail_del && p == BackendPartition::Default) return fail(Error::io_other("injected delete failure"));
    return inner_.del(p, key);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    if (fail_batch) return fail(Error::io_other("injected batch failure"));
    return inner_.write_batch(std::move(ops));
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_.scan_prefix_iter(p, prefix);
  }
  void heal() { fail_put = fail_del = fail_batch = false; }

 private:
  InMemoryBackend inner_;
};

std::shared_ptr<FaultyBackend>& faulty_backend() {
  static std::shared_ptr<FaultyBackend> backend;
  return backend;
}
Result<std::shared_ptr<StorageBackend>> faulty_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) {
  return std::shared_ptr<StorageBackend>(faulty_backend());
}

constexpr size_t kDims = 1024;

UnifiedNode node_of(u128 id, float lead, int64_t n, u128 edge_to, size_t dims = kDims) {
  UnifiedNode node(id);
  std::vector<float> v(dims, 0.01f);
  v[size_t(id % dims)] = lead;
  v[(size_t(id) + 1) % dims] = 0.5f;
  node.vector = VectorRepresentations::full(std::move(v));
  node.bitset.words = {1};
  node.set_field("n", FieldValue::integer(n));
  if (edge_to != 0) node.add_edge(edge_to, 0);
  return node;
}

uint64_t count_of(const StorageEngine& e, int64_t n) {
  std::shared_lock lock(testing::EngineInternals::cache(e).cardinality.mu);
  return testing::EngineInternals::cache(e).cardinality.value.count(
      "n", FieldValue::integer(n).to_cardinality_keys().front());
}

// What survives a reopen of one node: its value, its indexed vector, and whether the index
// points at a live record of its own.
struct Durable {
  std::optional<std::string> value;  // the node value's fields and edges, as text
  std::optional<std::vector<float>> vector;
  bool own_live_record = false;
  bool operator==(const Durable&) const = default;
};

// The fields and edges of a stored node value (its transaction number aside: a replayed write
// stores another).
std::optional<std::string> value_of(const StorageEngine& e, u128 id) {
  const std::optional<std::string> bytes = stored_value(e, id);
  if (!bytes) return std::nullopt;
  auto meta = deserialize_node_payload(as_bytes(*bytes));
  if (!meta) return "undecodable";
  std::string text;
  for (const auto& [name, value] : meta->fields) text += name + "=" + value.to_cardinality_keys().front() + ";";
  for (const Edge& edge : meta->edges) text += "->" + u128_to_string(edge.target) + ";";
  return text;
}

Durable durable_of(const StorageEngine& e, u128 id) {
  Durable d{value_of(e, id), indexed_floats(e, id), false};
  if (std::optional<uint64_t> offset = e.index()->storage_offset_of(id)) {
    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(segment_of(*offset));
    if (std::optional<StoredRecord> r = read_record(*seg, record_offset_of(*offset))) {
      d.own_live_record = r->header.id == id && !r->header.is_deleted() &&
                          decode_record_vector(*r).to_f32() == d.vector;
    }
  }
  return d;
}

TEST(EngineWrite, NodeValueBytesOfAFieldWithoutEdges) {
  TempDir dir;
  auto e = open_engine(dir.path());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  UnifiedNode node(7);
  node.vector = VectorRepresentations::full({1, 0, 0, 0});
  node.set_field("a", FieldValue::string("x"));
  ASSERT_TRUE((*e)->insert(node).has_value());
  // One field "a" = "x", no edges, the transaction number 1, then the write it names: present
  // (1), the log position 0 of its insert plus one.
  const std::string golden("\x01\x01\x61\x00\x01\x78\x00\x01\x01\x01", 10);
  EXPECT_EQ(stored_value(**e, 7), golden);
}

// A new node and its replacement: counts, edge and scalar indexes follow the stored version; the
// replaced record stays as it was, the index points at the new one.
TEST(EngineWrite, InsertAndReplaceKeepCountsAndIndexesInStep) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  ASSERT_TRUE(e.insert(node_of(1, 1.0f, 10, 2)).has_value());
  const uint64_t first = *e.index()->storage_offset_of(1);
  EXPECT_EQ(count_of(e, 10), 1u);
  EXPECT_TRUE(testing::EngineInternals::edge_index(e).contains(1, 2));
  EXPECT_EQ(testing::EngineInternals::scalar_index(e).ids("n", FieldValue::integer(10)),
            std::vector<u128>{1});

  ASSERT_TRUE(e.insert(node_of(1, 2.0f, 20, 3)).has_value());
  EXPECT_EQ(count_of(e, 10), 0u);
  EXPECT_EQ(count_of(e, 20), 1u);
  EXPECT_FALSE(testing::EngineInternals::edge_index(e).contains(1, 2));
  EXPECT_TRUE(testing::EngineInternals::edge_index(e).contains(1, 3));
  EXPECT_EQ(testing::EngineInternals::scalar_index(e)
                .ids("n", FieldValue::integer(10))
                .value_or(std::vector<u128>{}),
            std::vector<u128>{});
  EXPECT_EQ(testing::EngineInternals::scalar_index(e).ids("n", FieldValue::integer(20)),
            std::vector<u128>{1});
  const uint64_t second = *e.index()->storage_offset_of(1);
  EXPECT_GT(second, first);
  SegmentReadGuard seg = testing::EngineInternals::segments(e).read(0);
  EXPECT_FALSE(seg->read_header(first)->is_deleted());
  EXPECT_EQ(durable_of(e, 1).vector, node_of(1, 2.0f, 20, 3).vector.to_f32());
}

// Deleting a node sweeps both indexes: its own edges, edges pointing at it, its scalar entries.
TEST(EngineWrite, DeleteRemovesTheNodeEverywhere) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  ASSERT_TRUE(e.insert(node_of(1, 1.0f, 10, 2)).has_value());
  ASSERT_TRUE(e.insert(node_of(2, 1.0f, 11, 1)).has_value());
  const uint64_t offset = *e.index()->storage_offset_of(1);
  ASSERT_TRUE(e.del(1, "test").has_value());
  EXPECT_FALSE(e.index()->contains_node(1));
  EXPECT_EQ(stored_value(e, 1), std::nullopt);
  EXPECT_TRUE(testing::EngineInternals::segments(e).read(0)->read_header(offset)->is_deleted());
  EXPECT_EQ(count_of(e, 10), 0u);
  EXPECT_FALSE(testing::EngineInternals::edge_index(e).contains(1, 2));
  EXPECT_FALSE(testing::EngineInternals::edge_index(e).contains(2, 1));
  EXPECT_EQ(testing::EngineInternals::scalar_index(e).ids("n", FieldValue::integer(10)), std::nullopt);
  EXPECT_EQ(e.index()->entry_point(), std::optional<u128>(2));
  ASSERT_TRUE(e.del(2, "test").has_value());
  EXPECT_EQ(e.index()->entry_point(), std::nullopt);
  // An id never stored: succeeds.
  EXPECT_TRUE(e.del(99, "test").has_value());
}

TEST(EngineWrite, RefusalTexts) {
  TempDir dir;
  {
    auto e = open_engine(dir.path());
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE((*e)->insert(node_of(1, 1.0f, 1, 0, 8)).has_value());
    ASSERT_TRUE((*e)->flush().has_value());  // a read-only open needs nothing replayed
  }
  const std::vector<UnifiedNode> batch = {node_of(2, 1.0f, 2, 0, 8)};
  {
    Config ro = test_config();
    ro.read_only = true;
    auto e = open_engine(dir.path(), ro);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    for (const Status& s : {(*e)->insert(node_of(3, 1.0f, 3, 0, 8)), (*e)->del(1, "test"),
                            (*e)->batch_insert_with_opts(batch, {})}) {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().message(), HasSubstr("StorageEngine is read-only; write operation rejected"));
    }
    EXPECT_TRUE((*e)->batch_insert_with_opts({}, {}).has_value());  // nothing to write
  }
  for (const uint64_t timeout : {uint64_t{0}, uint64_t{30}}) {
    Config c = test_config();
    c.insert_lock_timeout_ms = timeout;
    auto e = open_engine(dir.path(), c);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    std::unique_lock held(testing::EngineInternals::insert_lock(**e));
    const auto start = std::chrono::steady_clock::now();
    const Status results[] = {(*e)->insert(node_of(3, 1.0f, 3, 0, 8)), (*e)->del(1, "test"),
                              (*e)->batch_insert_with_opts(batch, {})};
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string ops[] = {"insert (WAL + queue)", "delete (WAL + apply)", "batch_insert"};
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().message(),
                fmt::format("Operation acquire insert_lock in {} timed out after {}ms", ops[i], timeout));
    }
    if (timeout == 0) {
      EXPECT_LT(waited, std::chrono::milliseconds(500));  // no wait at all
    }
    held.unlock();
    EXPECT_TRUE(e.value()->index()->contains_node(1));
    EXPECT_FALSE(e.value()->index()->contains_node(3));
    EXPECT_EQ(count_of(**e, 3), 0u);
  }
}

// The stored node has no place for byte fields: a write carrying any is refused before the
// log, by insert and by batch alike, and nothing of it is stored (a node silently served
// without its bytes was the fault).
TEST(EngineWrite, ByteFieldsAreRefusedNotDropped) {
  TempDir dir;
  auto e = open_engine(dir.path());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  UnifiedNode with_bytes = node_of(7, 1.0f, 7, 0, 8);
  with_bytes.byte_fields.emplace("blob", Bytes{1, 2, 3});
  const uint64_t logged = testing::EngineInternals::wal(*(*e))->total_record_count();
  const std::vector<UnifiedNode> batch = {node_of(8, 1.0f, 8, 0, 8), with_bytes};
  for (const Status& s : {(*e)->insert(with_bytes), (*e)->batch_insert_with_opts(batch, {})}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().is<err::Validation>());
    EXPECT_THAT(s.error().message(), HasSubstr("Validation error on byte_fields: node 7 carries 1 byte field(s)"));
  }
  EXPECT_EQ(testing::EngineInternals::wal(*(*e))->total_record_count(), logged);
  for (u128 id : {7, 8}) {
    EXPECT_FALSE((*e)->index()->contains_node(id));
    EXPECT_FALSE((*e)->get(id)->has_value());
  }
  with_bytes.byte_fields.clear();
  ASSERT_TRUE((*e)->insert(with_bytes).has_value());
  EXPECT_TRUE((*e)->get(7)->has_value());
}

// ---- the failure matrix ----

enum class Op { Insert, Delete, Batch };
enum class Fault { ReadOnly, Lock, Check, Log, StoreGrowth, Backend };

struct FaultCase {
  Op op;
  Fault fault;
  const char* name;
};

class EngineWriteFault : public ::testing::TestWithParam<FaultCase> {};

// Node 1 (1024 floats, field n = 1, an edge to 2) is stored; the call would replace it with
// n = 100 and an edge to 3 (insert, batch, the batch adding node 5 too) or delete it. After a
// fault at the case's step, node 1 is as before and node 5 absent: in memory, and after a
// reopen that replays the log.
TEST_P(EngineWriteFault, LeavesTheNodeAsBefore) {
  const FaultCase fc = GetParam();
  TempDir dir;
  faulty_backend() = std::make_shared<FaultyBackend>();
  auto ops = std::make_shared<FailingFileOps>();
  Config c = test_config();
  c.wal_sync_mode = 0;
  c.insert_lock_timeout_ms = 0;
  auto options = [&] {
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &faulty_factory);
    o.file_ops = ops;
    return o;
  };
  // A small segment 0, so that the replacing record has to grow it.
  fs::create_directories(dir.path() / "data");
  ASSERT_TRUE(File::open_with_mode(dir.path() / "data" / "vstore_L0.quelm", 8192, false, *FileOps::system())
                  .has_value());

  auto opened = open_engine(dir.path(), c, options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE((*opened)->insert(node_of(1, 1.0f, 1, 2)).has_value());
  const Durable before = durable_of(**opened, 1);
  ASSERT_TRUE(before.own_live_record);
  if (fc.fault == Fault::ReadOnly) {
    ASSERT_TRUE((*opened)->flush().has_value());  // a read-only open needs nothing replayed
    opened->reset();
    Config ro = c;
    ro.read_only = true;
    opened = open_engine(dir.path(), ro, options());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  StorageEngine& e = **opened;
  const size_t dims = fc.fault == Fault::Check ? kDims + 1 : kDims;
  const UnifiedNode replacement = node_of(1, 3.0f, 100, 3, dims);
  const std::vector<UnifiedNode> batch = {node_of(5, 2.0f, 5, 0, dims), replacement};

  std::unique_lock<std::timed_mutex> held(testing::EngineInternals::insert_lock(e), std::defer_lock);
  switch (fc.fault) {
    case Fault::ReadOnly:
    case Fault::Check: break;
    case Fault::Lock: held.lock(); break;
    case Fault::Log: ops->fail({FileOp::Write, FileOp::Pwrite}, EIO, 0, FailingFileOps::kAlways); break;
    case Fault::StoreGrowth: ops->fail(FileOp::Ftruncate, ENOSPC, 0, FailingFileOps::kAlways); break;
    case Fault::Backend: faulty_backend()->fail_put = faulty_backend()->fail_del = faulty_backend()->fail_batch = true;
  }
  Status result;
  switch (fc.op) {
    case Op::Insert: result = e.insert(replacement); break;
    case Op::Delete: result = e.del(1, "test"); break;
    case Op::Batch: result = e.batch_insert_with_opts(batch, {}); break;
  }
  ASSERT_FALSE(result.has_value()) << fc.name;
  if (held.owns_lock()) held.unlock();
  ops->heal();
  faulty_backend()->heal();

  EXPECT_EQ(durable_of(e, 1), before) << fc.name;
  EXPECT_EQ(durable_of(e, 5), Durable{}) << fc.name;
  EXPECT_EQ(count_of(e, 1), 1u) << fc.name;
  EXPECT_EQ(count_of(e, 100), 0u) << fc.name;
  EXPECT_EQ(count_of(e, 5), 0u) << fc.name;
  // (The edge index starts empty at an open.)
  EXPECT_EQ(testing::EngineInternals::edge_index(e).contains(1, 2), fc.fault != Fault::ReadOnly) << fc.name;
  EXPECT_FALSE(testing::EngineInternals::edge_index(e).contains(1, 3)) << fc.name;
  EXPECT_EQ(testing::EngineInternals::scalar_index(e).ids("n", FieldValue::integer(1)), std::vector<u128>{1})
      << fc.name;
  // Before any reopen (whose replay appends a newer copy and would hide it): a record the
  // failed write appended to segment 0 is marked dead, so that no walk of the store takes it
  // for a live node; node 1's own record stays live.
  {
    const uint64_t live = *e.index()->storage_offset_of(1);
    SegmentReadGuard seg0 = testing::EngineInternals::segments(e).read(0);
    size_t records = 0;
    for_each_record(*seg0, [&](const StoredRecord& r) {
      ++records;
      EXPECT_EQ(r.header.is_deleted(), r.offset != live)
          << fc.name << ": the record of node " << u128_to_string(r.header.id) << " at " << r.offset;
    });
    EXPECT_GE(records, 1u) << fc.name;
  }
  opened->reset();

  for (int round = 0; round < 2; ++round) {  // the second reopen agrees with the first
    auto again = open_engine(dir.path(), c, options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(durable_of(**again, 1), before) << fc.name << " after reopen " << round;
    EXPECT_EQ(durable_of(**again, 5), Durable{}) << fc.name << " after reopen " << round;
    EXPECT_EQ(count_of(**again, 1), 1u) << fc.name;
    EXPECT_EQ(count_of(**again, 100), 0u) << fc.name;
  }
}

const FaultCase kFaultCases[] = {
    {Op::Insert, Fault::ReadOnly, "insert, read-only"},     {Op::Insert, Fault::Lock, "insert, lock"},
    {Op::Insert, Fault::Check, "insert, dimension"},        {Op::Insert, Fault::Log, "insert, log"},
    {Op::Insert, Fault::StoreGrowth, "insert, store growth"}, {Op::Insert, Fault::Backend, "insert, backend"},
    {Op::Delete, Fault::ReadOnly, "delete, read-only"},     {Op::Delete, Fault::Lock, "delete, lock"},
    {Op::Delete, Fault::Log, "delete, log"},                {Op::Delete, Fault::Backend, "delete, backend"},
    {Op::Batch, Fault::ReadOnly, "batch, read-only"},       {Op::Batch, Fault::Lock, "batch, lock"},
    {Op::Batch, Fault::Check, "batch, dimension"},          {Op::Batch, Fault::Log, "batch, log"},
    {Op::Batch, Fault::StoreGrowth, "batch, store growth"}, {Op::Batch, Fault::Backend, "batch, backend"},
};

INSTANTIATE_TEST_SUITE_P(Steps, EngineWriteFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// A dense vector of another length than the index's is refused before anything is written.
TEST(EngineWrite, DimensionMismatchIsRefusedBeforeTheLog) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  ASSERT_TRUE(e.insert(node_of(1, 1.0f, 1, 0, 8)).has_value());
  const uint64_t cursor = testing::EngineInternals::segments(e).read(0)->cursor();
  Status s = e.insert(node_of(2, 1.0f, 2, 0, 9));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is<err::DimensionMismatch>()) << s.error().message();
  EXPECT_EQ(testing::EngineInternals::segments(e).read(0)->cursor(), cursor);
  EXPECT_FALSE(e.index()->contains_node(2));
  EXPECT_EQ(count_of(e, 2), 0u);
}

// Every log shard written is synced once, after its last write, and nothing else is synced.
void expect_one_sync_per_log_shard_written(const std::vector<FailingFileOps::Call>& calls) {
  std::map<std::string, size_t> last_write, sync_at;
  size_t other_syncs = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const bool on_log = calls[i].path.find(".wal") != std::string::npos;
    if (on_log && kAnyWrite.contains(calls[i].op)) last_write[calls[i].path] = i;
    if (kFileSync.contains(calls[i].op) || calls[i].op == FileOp::DirSync) {
      if (on_log && !sync_at.contains(calls[i].path)) {
        sync_at[calls[i].path] = i;
      } else {
        ++other_syncs;
      }
    }
  }
  EXPECT_EQ(other_syncs, 0u);
  ASSERT_FALSE(last_write.empty());
  ASSERT_EQ(sync_at.size(), last_write.size());
  for (const auto& [path, at] : last_write) {
    ASSERT_TRUE(sync_at.contains(path)) << path;
    EXPECT_GT(sync_at[path], at) << path;  // the sync covers the shard's records
  }
}

// An engine on `dir` whose files go through `ops`, holding nodes 1 and 2 (the first write's
// costs aside), and the options that open it again on the same backend.
struct TwoNodeEngine {
  std::shared_ptr<FailingFileOps> ops = std::make_shared<FailingFileOps>();
  EngineOpenOptions options;
  std::shared_ptr<StorageEngine> engine;  // null, with the failure added, when it could not be set up

  explicit TwoNodeEngine(const std::filesystem::path& dir) : options(persistent_options()) {
    options.file_ops = ops;
    auto opened = open_engine(dir, test_config(), options);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    for (u128 id : {u128{1}, u128{2}}) {
      if (Status s = (*opened)->insert(node_of(id, 1.0f, 1, 0)); !s) {
        ADD_FAILURE() << s.error().message();
        return;
      }
    }
    engine = *opened;
  }
};

// The node writes whose log sync the tables below check, each on an engine holding nodes 1
// and 2: one record for the insert and the delete, a logged transaction for the batch.
struct SyncedWrite {
  const char* name;
  std::function<Status(StorageEngine&)> write;
};
std::vector<SyncedWrite> synced_writes() {
  return {
      {"insert", [](StorageEngine& e) { return e.insert(node_of(3, 1.0f, 1, 0)); }},
      {"batch insert",
       [](StorageEngine& e) {
         BatchInsertOptions o;
         o.insert_mode = InsertMode::Incremental;
         const std::vector<UnifiedNode> nodes = {node_of(3, 1.0f, 1, 0), node_of(4, 2.0f, 1, 0)};
         return e.batch_insert_with_opts(nodes, o);
       }},
      {"delete", [](StorageEngine& e) { return e.del(u128{2}, "test"); }},
  };
}

// Under the default durability an acknowledged write is on the disk: its log records have been
// written and synced once before the write returns. One sync per log shard written, after its
// last write, and nothing else: the vector store and the backend are recovered from the log, so
// they are not synced here.
TEST(EngineWrite, AnAcknowledgedWriteCostsOneLogSync) {
  for (const SyncedWrite& w : synced_writes()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    TwoNodeEngine t(dir.path());
    ASSERT_NE(t.engine, nullptr);
    t.ops->clear_calls();
    ASSERT_TRUE(w.write(*t.engine).has_value());
    expect_one_sync_per_log_shard_written(t.ops->calls());
  }
}

}  // namespace
}  // namespace quelm::engine_write_test

namespace quelm::engine_write_test {
namespace {

using namespace quelm::testing;

// Records placed in segment 1 (as tier moves will place them) are marked there, by a delete and
// by the replay of one, while the record at the same position of segment 0 (another node's)
// stays live.
TEST(EngineWrite, DeletesMarkTheRecordInItsOwnSegment) {
  TempDir dir;
  EngineOpenOptions o = persistent_options();
  uint64_t pos9 = 0, pos10 = 0, pos1 = 0;
  {
    auto opened = open_engine(dir.path(), test_config(), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    ASSERT_GE(testing::EngineInternals::segments(e).size(), 2u);
    ASSERT_TRUE(e.insert(node_of(1, 1.0f, 1, 0, 8)).has_value());
    pos1 = *e.index()->storage_offset_of(1);
    for (u128 id : {u128(9), u128(10)}) {
      const UnifiedNode n = node_of(id, 2.0f, int64_t(id), 0, 8);
      uint64_t pos = 0;
      {
        SegmentWriteGuard seg1 = testing::EngineInternals::segments(e).write(1);
        auto written = write_node_to_vstore(*seg1, n);
        ASSERT_TRUE(written.has_value());
        pos = *written;
      }
      (id == 9 ? pos9 : pos10) = pos;
      ASSERT_TRUE(e.index()->add_node(id, n.bitset, n.vector, make_index_offset(pos, 1)).has_value());
      const Bytes value = serialize_node_metadata(n.fields, n.edges, 1);
      ASSERT_TRUE(testing::EngineInternals::backend(e).put(
          BackendPartition::Default, id_key(id),
          std::string_view(reinterpret_cast<const char*>(value.data()), value.size())));
    }
    ASSERT_EQ(pos9, pos1);  // the same position in both segments
    ASSERT_TRUE(e.del(9, "test").has_value());
    EXPECT_TRUE(testing::EngineInternals::segments(e).read(1)->read_header(pos9)->is_deleted());
    EXPECT_FALSE(testing::EngineInternals::segments(e).read(0)->read_header(pos1)->is_deleted());
    EXPECT_FALSE(testing::EngineInternals::segments(e).read(1)->read_header(pos10)->is_deleted());
    {
      std::unique_lock lock(testing::EngineInternals::insert_lock(e));
      // The segments synced first, as a flush syncs them before it saves the index.
      for (size_t i = 0; i < testing::EngineInternals::segments(e).size(); ++i) {
        ASSERT_TRUE(testing::EngineInternals::segments(e).write(i)->flush());
      }
      ASSERT_TRUE(testing::EngineInternals::save_vector_index(e).has_value());
    }
  }
  append_to_log(dir.path(), {delete_of(10)});
  auto again = StorageEngine::open_with_config(dir.path(), test_config(), [] {
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return o;
  }());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(testing::EngineInternals::segments(**again).read(1)->read_header(pos10)->is_deleted());
  EXPECT_FALSE(testing::EngineInternals::segments(**again).read(0)->read_header(pos1)->is_deleted());
  EXPECT_FALSE((*again)->index()->contains_node(10));
  EXPECT_EQ(stored_value(**again, 10), std::nullopt);
  EXPECT_TRUE((*again)->index()->contains_node(1));
}

// Removed nodes stay in neighbour lists until a repair: the delete that brings the removals to
// 1,000 runs one, once.
TEST(EngineWrite, TheThousandthDeleteRepairsOrphanLinksOnce) {
  TempDir dir;
  auto opened = open_engine(dir.path());
  ASSERT_TRUE(opened.has_value());
  StorageEngine& e = **opened;
  std::vector<UnifiedNode> nodes;
  for (u128 id = 1; id <= 1100; ++id) nodes.push_back(vector_node(id, 4));
  BatchInsertOptions incremental;
  incremental.insert_mode = InsertMode::Incremental;
  ASSERT_TRUE(e.batch_insert_with_opts(nodes, incremental).has_value());
  for (u128 id = 1; id <= 999; ++id) ASSERT_TRUE(e.del(id, "test").has_value());
  EXPECT_EQ(e.orphan_repairs(), 0u);
  ASSERT_TRUE(e.del(1000, "test").has_value());
  EXPECT_EQ(e.orphan_repairs(), 1u);
  for (u128 id = 1001; id <= 1100; ++id) ASSERT_TRUE(e.del(id, "test").has_value());
  EXPECT_EQ(e.orphan_repairs(), 1u);
  // A removed node is in no list after the repair.
  for (u128 id = 1001; id <= 1100; ++id) EXPECT_FALSE(e.index()->contains_node(id));
}

// The open's count replaces the rule of 1,000 or a tenth of the indexed nodes.
TEST(EngineWrite, TheOpenSetsTheRemovalsBetweenRepairs) {
  struct Case {
    uint64_t floor;
    u128 nodes;
    u128 deletes_to_repair;
  };
  const Case cases[] = {{5, 30, 5}, {1, 30, 1}, {20, 400, 20}};
  for (const Case& c : cases) {
    TempDir dir;
    EngineOpenOptions o = memory_options();
    o.repair_after_removals = c.floor;
    auto opened = open_engine(dir.path(), test_config(), std::move(o));
    ASSERT_TRUE(opened.has_value());
    StorageEngine& e = **opened;
    for (u128 id = 1; id <= c.nodes; ++id) ASSERT_TRUE(e.insert(vector_node(id, 4)).has_value());
    for (u128 id = 1; id < c.deletes_to_repair; ++id) ASSERT_TRUE(e.del(id, "test").has_value());
    EXPECT_EQ(e.orphan_repairs(), 0u) << c.floor;
    ASSERT_TRUE(e.del(c.deletes_to_repair, "test").has_value());
    EXPECT_EQ(e.orphan_repairs(), 1u) << c.floor;
  }
}

}  // namespace
}  // namespace quelm::engine_write_test

namespace quelm::engine_write_test {
namespace {

using namespace quelm::testing;

// A batch cut short leaves its transaction open at the log's end; the open aborts it, so that
// the writes after it are not dropped with it at the next replay.
TEST(EngineWrite, AnOpenTransactionLeftByACrashIsAbortedAtOpen) {
  TempDir dir;
  append_to_log(dir.path(), {WalRecord{WalRecord::TxnBegin{5}}, insert_of(node_of(1, 1.0f, 1, 0, 8))});
  {
    auto e = open_engine(dir.path());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_FALSE((*e)->index()->contains_node(1));
    ASSERT_TRUE((*e)->insert(node_of(2, 1.0f, 2, 0, 8)).has_value());
  }
  auto again = open_engine(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE((*again)->index()->contains_node(1));
  EXPECT_TRUE((*again)->index()->contains_node(2));
  EXPECT_TRUE(stored_value(**again, 2).has_value());
}

}  // namespace
}  // namespace quelm::engine_write_test

namespace quelm::engine_write_test {
namespace {

using namespace quelm::testing;

// Nodes written together are one log transaction synced once: every shard the transaction
// touched is synced after its last write, and nothing else; the nodes are there after a
// reopen. The same ids twice in one such write are refused before anything is logged.
TEST(EngineWrite, InsertAllIsOneLoggedTransactionSyncedOnce) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  EngineOpenOptions o = persistent_options();
  o.file_ops = ops;
  {
    auto opened = open_engine(dir.path(), test_config(), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    ASSERT_TRUE(e.insert(node_of(1, 1.0f, 1, 0)).has_value());  // first-write costs aside
    const uint64_t records = EngineInternals::wal(e)->total_record_count();
    ops->clear_calls();
    const std::vector<UnifiedNode> pair = {node_of(2, 1.0f, 1, 0), node_of(3, 2.0f, 1, 0)};
    ASSERT_TRUE(e.insert_all(pair).has_value());
    EXPECT_EQ(EngineInternals::wal(e)->total_record_count(), records + 4);  // begin, two nodes, commit
    expect_one_sync_per_log_shard_written(ops->calls());

    const std::vector<UnifiedNode> twice = {node_of(4, 1.0f, 1, 0), node_of(4, 2.0f, 1, 0)};
    const Status refused = e.insert_all(twice);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Validation);
    EXPECT_EQ(EngineInternals::wal(e)->total_record_count(), records + 4);
  }
  auto reopened = open_engine(dir.path(), test_config(), o);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  for (u128 id : {u128{2}, u128{3}}) EXPECT_TRUE(*(*reopened)->get(id)) << u128_to_string(id);
  EXPECT_FALSE(*(*reopened)->get(u128{4}));
}

// A shared log sync that fails fails the write waiting on it, whichever write it is: the write
// is applied but not durable, so the error says it may be lost, and the engine refuses writes
// until it is reopened, which then opens the log again.
TEST(EngineWrite, AFailedSharedLogSyncFailsTheWriteAndRefusesLaterOnes) {
  for (const SyncedWrite& w : synced_writes()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    TwoNodeEngine t(dir.path());
    ASSERT_NE(t.engine, nullptr);
    {
      StorageEngine& e = *t.engine;
      t.ops->fail(FileOp::Fdatasync, EIO, 0, 1);
      const Status failed = w.write(e);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code(), ErrorCode::Io);
      EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("may be lost at a crash"));
      const Status later = e.insert(node_of(5, 1.0f, 1, 0));
      ASSERT_FALSE(later.has_value());
      EXPECT_THAT(later.error().message(), ::testing::HasSubstr("shared log sync failed"));
      t.ops->heal();
      t.engine.reset();
    }
    auto reopened = open_engine(dir.path(), test_config(), t.options);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_TRUE(*(*reopened)->get(u128{1}));
    EXPECT_TRUE((*reopened)->insert(node_of(5, 1.0f, 1, 0)).has_value());
  }
}

}  // namespace
}  // namespace quelm::engine_write_test

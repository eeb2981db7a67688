// Layout compaction: the breadth-first order, the rewritten segment (live records packed, each
// header naming its new vector place, dead and replaced records left behind, nodes the index
// lacks kept), and that a fault at any file step leaves a store a reopen reads every node from.
#include "storage/engine/layout_compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine_test_util.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"
#include "testing/forwarding_backend.h"
#include "testing/memory_engine.h"

namespace quelm::layout_compaction_test {
namespace {

using namespace quelm::testing;

constexpr u128 kNodes = 40;

EngineOpenOptions options_with(std::shared_ptr<FileOps> ops) {
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
  o.file_ops = std::move(ops);
  return o;
}

// Nodes 1..40 stored, 7 deleted, 9 replaced (its first record left behind). The nodes are not
// logged, so that a reopen reads them from the store and the backend alone, not from a replay.
void fill(StorageEngine& e) {
  BatchInsertOptions unlogged;
  unlogged.skip_wal = true;
  unlogged.insert_mode = InsertMode::Incremental;
  std::vector<UnifiedNode> nodes;
  for (u128 id = 1; id <= kNodes; ++id) nodes.push_back(vector_node(id, 8));
  ASSERT_TRUE(e.batch_insert_with_opts(nodes, unlogged).has_value());
  ASSERT_TRUE(e.del(7, "test").has_value());
  UnifiedNode again = vector_node(9, 8);
  again.vector = VectorRepresentations::full({0, 0, 0, 0, 0, 0, 1, 1});
  ASSERT_TRUE(e.batch_insert_with_opts(std::vector<UnifiedNode>{again}, unlogged).has_value());
}

std::vector<float> written_vector(u128 id) {
  return id == 9 ? std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1} : *vector_node(id, 8).vector.to_f32();
}

// Every node but 7 is in the index with the vector it was written with, pointing at a live
// record of its own whose vector is that one; `unindexed` is not in the index, but its vector is
// in a live record of segment 0.
void expect_every_node(const StorageEngine& e, const char* when, std::optional<u128> unindexed = std::nullopt) {
  for (u128 id = 1; id <= kNodes; ++id) {
    if (id == 7) {
      EXPECT_FALSE(e.index()->contains_node(id)) << when;
      continue;
    }
    const std::vector<float> expected = written_vector(id);
    if (id == unindexed) {
      EXPECT_FALSE(e.index()->contains_node(id)) << when;
      size_t found = 0;
      for_each_record(*testing::EngineInternals::segments(e).read(0), [&](const StoredRecord& r) {
        if (r.header.id == id && !r.header.is_deleted() && decode_record_vector(r).to_f32() == expected)
          ++found;
      });
      EXPECT_EQ(found, 1u) << when;
      continue;
    }
    const std::optional<std::vector<float>> v = indexed_floats(e, id);
    ASSERT_TRUE(v.has_value()) << when << " id " << u128_to_string(id);
    EXPECT_EQ(*v, expected) << when << " id " << u128_to_string(id);
    const uint64_t offset = *e.index()->storage_offset_of(id);
    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(segment_of(offset));
    const std::optional<StoredRecord> r = read_record(*seg, record_offset_of(offset));
    ASSERT_TRUE(r.has_value()) << when << " id " << u128_to_string(id);
    EXPECT_EQ(r->header.id, id) << when;
    EXPECT_FALSE(r->header.is_deleted()) << when;
    EXPECT_EQ(decode_record_vector(*r).to_f32(), expected) << when;
  }
}

// An engine in `dir` whose file calls go through `ops`, filled, with its index file saved.
std::shared_ptr<StorageEngine> filled_engine(const fs::path& dir, std::shared_ptr<FailingFileOps> ops) {
  persistent_backend() = std::make_shared<InMemoryBackend>();  // a new folder, a new store
  auto opened = open_engine(dir, test_config(), options_with(std::move(ops)));
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (!opened) return nullptr;
  fill(**opened);
  std::unique_lock lock(testing::EngineInternals::insert_lock(**opened));
  EXPECT_TRUE(testing::EngineInternals::save_vector_index(**opened).has_value());
  return std::move(*opened);
}

TEST(LayoutCompaction, TraverseGraphVisitsEachNodeOnceFromTheStart) {
  TempDir dir;
  auto e = open_engine(dir.path());
  ASSERT_TRUE(e.has_value());
  for (u128 id = 1; id <= 30; ++id) ASSERT_TRUE((*e)->insert(vector_node(id, 8)).has_value());
  const IndexPort& index = *(*e)->index();
  const std::vector<u128> order = traverse_graph(index, 5);
  ASSERT_EQ(order.size(), 30u);
  EXPECT_EQ(order.front(), u128(5));
  EXPECT_EQ(std::set<u128>(order.begin(), order.end()).size(), 30u);
  // Breadth first: the start's layer-0 neighbours come next, in list order.
  const std::vector<u128> first = index.layer_neighbors(5, 0);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), order.begin() + 1));
  // A start the index does not hold comes first, then every node in the index's own order.
  std::vector<u128> unknown = traverse_graph(index, 999);
  std::vector<u128> expected = {999};
  for (u128 id : index.all_node_ids()) expected.push_back(id);
  EXPECT_EQ(unknown, expected);
}

TEST(LayoutCompaction, RecordsArePackedInOrderAndSurviveAReopen) {
  TempDir dir;
  persistent_backend() = std::make_shared<InMemoryBackend>();  // a new folder, a new store
  {
    persistent_backend() = std::make_shared<InMemoryBackend>();  // a new folder, a new store
    auto opened = open_engine(dir.path(), test_config(), options_with(FileOps::system()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& e = **opened;
    fill(e);
    // Node 12 is stored but missing from the index: its vector must survive the rewrite.
    ASSERT_TRUE(e.index()->remove_node(12));
    auto placed = e.compact_layout_bfs();
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(*placed, kNodes - 1);

    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(0);
    std::vector<u128> ids;
    uint64_t expected_at = 64;
    for_each_record(*seg, [&](const StoredRecord& r) {
      EXPECT_EQ(r.offset, expected_at);
      EXPECT_EQ(r.header.vector_offset, r.offset + 64);
      EXPECT_FALSE(r.header.is_deleted());
      EXPECT_NE(r.header.checksum, 0u);
      EXPECT_TRUE(r.verifies()) << "a moved record's checksum was not rewritten";
      ids.push_back(r.header.id);
      expected_at = r.next_offset();
    });
    EXPECT_EQ(seg->cursor(), expected_at);
    EXPECT_EQ(ids.size(), size_t(kNodes - 1));  // 7 and 9's first record left behind
    EXPECT_EQ(std::count(ids.begin(), ids.end(), u128(7)), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), u128(12)), 1);
    EXPECT_EQ(ids.back(), u128(12));  // after the indexed nodes
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "vstore_L0.quelm.tmp"));
  }
  // The reopen reads the compacted file (its header, its cursor) and the index saved after it.
  auto again = open_engine(dir.path(), test_config(), [] {
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
    return o;
  }());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_every_node(**again, "after reopen", u128(12));
}

// A backend that never hands a partition out whole: at a million nodes the default partition's
// values are the metadata of every node, which the compaction has no use for.
class NoWholeScanBackend final : public ForwardingBackend {
 public:
  NoWholeScanBackend() : ForwardingBackend(std::make_shared<InMemoryBackend>()) {}
  Result<std::vector<KeyValue>> scan(BackendPartition) const override {
    return fail(Error::invalid_input("a partition was asked for whole"));
  }
};

// The ids the compaction keeps besides the index's (a stored node the index lacks) come from a
// streamed read of the stored keys: node 12, out of the index, is still packed after the others.
TEST(LayoutCompaction, TheStoredIdsAreStreamedNotCopiedWhole) {
  TempDir dir;
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &testing::detail::next_backend_factory);
  testing::detail::next_backend() = std::make_shared<NoWholeScanBackend>();
  auto opened = open_engine(dir.path(), test_config(), std::move(o));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  fill(e);
  ASSERT_TRUE(e.index()->remove_node(12));
  auto placed = e.compact_layout_bfs();
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(*placed, kNodes - 1);
  std::vector<u128> ids;
  for_each_record(*testing::EngineInternals::segments(e).read(0), [&](const StoredRecord& r) { ids.push_back(r.header.id); });
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), u128(12));
  EXPECT_EQ(ids.size(), size_t(kNodes - 1));
}

TEST(LayoutCompaction, AnInMemoryStoreIsLeftAsItIs) {
  TempDir dir;  // the engine's own files (its log, the vector store) still live in a folder
  Config c = test_config();
  c.backend = BackendKind::InMemory;
  auto opened = StorageEngine::open_with_config(dir.path(), c);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageEngine& e = **opened;
  for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(e.insert(vector_node(id, 8)).has_value());
  std::vector<uint64_t> before;
  for (u128 id = 1; id <= 5; ++id) before.push_back(*e.index()->storage_offset_of(id));
  const uint64_t cursor = testing::EngineInternals::segments(e).read(0)->cursor();
  auto placed = e.compact_layout_bfs();
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(*placed, 5u);
  for (u128 id = 1; id <= 5; ++id) EXPECT_EQ(*e.index()->storage_offset_of(id), before[size_t(id - 1)]);
  EXPECT_EQ(testing::EngineInternals::segments(e).read(0)->cursor(), cursor);
}

// The compaction publishes the new segment by renaming it over the old one, so what the rename
// relies on is durable first: the new file synced, and the index file's removal (its offsets
// point into the old layout) made durable by a folder sync. The folder is synced after the
// rename too, or a crash could bring the old file back under a reopened index that no longer
// exists. Each step is checked against the calls the file layer saw, in order.
TEST(LayoutCompaction, EveryStepIsDurableBeforeTheRenamePublishesIt) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  std::shared_ptr<StorageEngine> opened = filled_engine(dir.path(), ops);
  ASSERT_TRUE(opened);
  StorageEngine& e = *opened;
  // The compaction's own flush first, so that the calls below are the rewrite's.
  ASSERT_TRUE(e.flush().has_value());
  ops->clear_calls();
  ASSERT_TRUE(e.compact_layout_bfs().has_value());
  const std::vector<FailingFileOps::Call> calls = ops->calls();
  const auto is_segment = [](const std::string& path) { return fs::path(path).filename() == "vstore_L0.quelm"; };
  const auto first = [&](auto&& pred, long from = 0) {
    return long(std::find_if(calls.begin() + from, calls.end(), pred) - calls.begin());
  };
  const long rename = first([&](const FailingFileOps::Call& c) { return c.op == FileOp::Rename && is_segment(c.to); });
  ASSERT_LT(rename, long(calls.size()));
  const fs::path data = fs::path(calls[size_t(rename)].to).parent_path();
  const std::string tmp = calls[size_t(rename)].path;
  const auto in_data = [&](const FailingFileOps::Call& c) {
    return c.op == FileOp::DirSync && fs::equivalent(fs::path(c.path), data);
  };
  long last_write = -1, tmp_synced = -1, index_removed = -1;
  for (long i = 0; i < rename; ++i) {
    const FailingFileOps::Call& c = calls[size_t(i)];
    if (fs::path(c.path).filename() != fs::path(tmp).filename()) {
      if ((c.op == FileOp::Unlink || c.op == FileOp::Unlinkat) && c.path.find(kIndexFileName) != std::string::npos)
        index_removed = i;
      continue;
    }
    if (kAnyWrite.contains(c.op) || c.op == FileOp::Ftruncate) last_write = i;
    if (kFileSync.contains(c.op)) tmp_synced = i;
  }
  ASSERT_GE(last_write, 0);
  EXPECT_GT(tmp_synced, last_write) << "the new segment is not synced after its last write and before its rename";
  ASSERT_GE(index_removed, 0) << "the index file was not removed before the rename";
  EXPECT_LT(first(in_data, index_removed), rename) << "the index file's removal is not durable before the rename";
  EXPECT_LT(first(in_data, rename), long(calls.size())) << "the folder is not synced after the rename";
  // And the reopened store reads every node from the new layout.
  opened.reset();
  auto again = open_engine(dir.path(), test_config(), options_with(std::make_shared<FailingFileOps>()));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_every_node(**again, "reopened");
}

// A fault at each file step of the compaction: the call fails (or succeeds when the step is one
// it may do without), and a reopen reads every node. A failure before the rename removes the
// temporary file; one after it refuses writes until the reopen.
// The rewritten segment is a new file: the blocks the old one held ahead of its cursor are not
// its own, so the first append after the compaction reserves its blocks in the new file. On a
// full disk that reservation is refused and so is the write, with "No space left on device",
// before the log holds it and before a byte goes through the mapping into the new file's hole
// (a bus error on a really full disk); with room made the same write goes through, and is
// read back, after a reopen too.
TEST(LayoutCompaction, AnAppendAfterTheRewriteReservesItsBlocksInTheNewFile) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  std::shared_ptr<StorageEngine> opened = filled_engine(dir.path(), ops);
  ASSERT_TRUE(opened);
  StorageEngine& e = *opened;
  ASSERT_TRUE(e.compact_layout_bfs().has_value());
  const UnifiedNode added = vector_node(kNodes + 1, 8);
  {
    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(0);
    ASSERT_LE(seg->cursor() + record_bytes(added), seg->capacity()) << "the append must fit the new file as it is";
  }
  const uint64_t logged = testing::EngineInternals::wal(e)->total_record_count();
  ops->fail_at("vstore_L0.quelm", FileOp::Fallocate, ENOSPC, 0, FailingFileOps::kAlways);
  const Status refused = e.insert(added);
  ASSERT_FALSE(refused.has_value()) << "the append wrote into the new file without reserving its blocks";
  const err::Io* io = refused.error().get_if<err::Io>();
  ASSERT_NE(io, nullptr) << refused.error().message();
  EXPECT_EQ(io->error.code, ENOSPC);
  EXPECT_NE(refused.error().message().find("vstore_L0.quelm: No space left on device"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(testing::EngineInternals::wal(e)->total_record_count(), logged) << "the refused write was logged";
  EXPECT_FALSE(e.index()->contains_node(kNodes + 1));

  ops->heal();
  ASSERT_TRUE(e.insert(added).has_value());
  expect_every_node(e, "after the append");
  EXPECT_EQ(indexed_floats(e, kNodes + 1), added.vector.to_f32());
  opened.reset();
  auto again = open_engine(dir.path(), test_config(), options_with(std::make_shared<FailingFileOps>()));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_every_node(**again, "after reopen");
  EXPECT_EQ(indexed_floats(**again, kNodes + 1), added.vector.to_f32());
}

TEST(LayoutCompaction, AFaultAtAnyStepLeavesAStoreTheReopenReadsEveryNodeFrom) {
  struct Step {
    FileOpSet ops;
    const char* name;
  };
  const Step steps[] = {
      {FileOp::Open, "open"},         {{FileOp::Write, FileOp::Pwrite}, "write"},
      {FileOp::Ftruncate, "length"},  {{FileOp::Fsync, FileOp::Fdatasync}, "sync"},
      {FileOp::Unlink, "index file"}, {FileOp::DirSync, "directory sync"},
      {FileOp::Rename, "rename"},
  };
  for (const Step& step : steps) {
    // Each step's first and second call, so that the steps after the first one are reached too.
    for (size_t nth : {size_t{0}, size_t{1}}) {
      TempDir dir;
      auto ops = std::make_shared<FailingFileOps>();
      std::shared_ptr<StorageEngine> opened = filled_engine(dir.path(), ops);
      ASSERT_TRUE(opened);
      StorageEngine& e = *opened;
      ops->fail(step.ops, EIO, nth, 1);
      auto placed = e.compact_layout_bfs();
      ops->heal();
      const std::string when = std::string(step.name) + " #" + std::to_string(nth);
      if (nth == 0) {
        EXPECT_FALSE(placed.has_value()) << when << ": every step's first call is needed";
      }
      if (!placed) {
        EXPECT_FALSE(fs::exists(dir.path() / "data" / "vstore_L0.quelm.tmp")) << when;
        // The old file is still the store, or the engine refuses writes.
        if (!e.write_refusal()) expect_every_node(e, when.c_str());
      } else {
        expect_every_node(e, when.c_str());
      }
      opened.reset();
      auto again = open_engine(dir.path(), test_config(), [] {
        EngineOpenOptions o;
        o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
        return o;
      }());
      ASSERT_TRUE(again.has_value()) << when << ": " << again.error().message();
      expect_every_node(**again, (when + ", reopened").c_str());
    }
  }
}

}  // namespace
}  // namespace quelm::layout_compaction_test

// Memtable flushes: what reaches the tables (the GC rule of the flush stream, key-value
// separation at the threshold), what the flush installs and releases, and the files a failed
// or skipped flush leaves: none that the version does not list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "store/lsm/blob_tree.h"
#include "store/lsm/tree_fixture.h"
#include "store/table/value_handle.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::flush_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::TempDir;
using testing::entry;
using testing::files_in;
using testing::listed_blob_files;
using testing::listed_tables;
using testing::Model;
using testing::open_plain;
using testing::tree_config;

// Every entry of every table of level 0, newest run first, as "key:seqno:type=value".
std::vector<std::string> level0_entries(const Tree& tree) {
  std::vector<std::string> out;
  for (const RunPtr& run : tree.current_version().level(0).runs()) {
    for (const TablePtr& t : run->tables()) {
      table::Iter it = open_table_of(*t)->range(Bound::unbounded(), Bound::unbounded());
      while (true) {
        auto e = it.next();
        EXPECT_TRUE(e) << e.error().debug();
        if (!e || !*e) break;
        std::string value((*e)->value.str());
        if ((*e)->key.value_type == ValueType::Indirection) {
          value = fmt::format("blob of {}", blob::decode_blob_indirection((*e)->value.view())->size);
        }
        out.push_back(fmt::format("{}:{}:{}={}", (*e)->key.user_key.str(), (*e)->key.seqno,
                                  value_type_letters((*e)->key.value_type), value));
      }
    }
  }
  return out;
}

StoreResult<std::optional<uint64_t>> seal_and_flush(const Tree& tree, SeqNo gc_watermark) {
  const auto lock = tree.get_flush_lock();
  EXPECT_TRUE(tree.rotate_memtable());
  return tree.flush(gc_watermark);
}

TEST(FlushTest, NothingSealedTakesNoIdAndWritesNothing) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  ASSERT_TRUE(tree.insert(Slice("a"), Slice("1"), 1));  // active, not sealed
  const auto lock = tree.get_flush_lock();
  auto flushed = tree.flush(0);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, std::nullopt);
  EXPECT_EQ(tree.inner()->table_id_counter.get(), 0u);
  EXPECT_TRUE(files_in(tree, "tables").empty());
  EXPECT_EQ(tree.current_version().id(), 0u);
}

TEST(FlushTest, EverySealedMemtableBecomesOneLevel0Run) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  const lsm::Config& c = tree.config();
  ASSERT_TRUE(tree.insert(Slice("k"), Slice("old"), *c.seqno.next()));
  ASSERT_TRUE(tree.insert(Slice("z"), Slice("z"), *c.seqno.next()));
  const MemtablePtr first = *tree.rotate_memtable();
  ASSERT_TRUE(tree.insert(Slice("k"), Slice("new"), *c.seqno.next()));
  const MemtablePtr second = *tree.rotate_memtable();
  ASSERT_TRUE(tree.insert(Slice("active"), Slice("stays"), *c.seqno.next()));

  auto flushed = tree.flush(0);
  ASSERT_TRUE(flushed) << flushed.error().debug();
  EXPECT_EQ(*flushed, first->size() + second->size());
  EXPECT_EQ(tree.l0_run_count(), 1u);
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.active_memtable()->len(), 1u);
  // Both versions of "k", the newer first; tables record level 0 and open pinned as level 0.
  EXPECT_EQ(level0_entries(tree), (std::vector<std::string>{"k:2:V=new", "k:0:V=old", "z:1:V=z"}));
  const table::Table& t = *open_table_of(*tree.current_version().level(0).runs()[0]->tables()[0]);
  EXPECT_EQ(t.has_pinned_filter(), c.filter_block_pinning_policy.get(0));
  EXPECT_EQ(t.global_seqno(), 0u);
  EXPECT_EQ(listed_tables(tree), files_in(tree, "tables"));
}

TEST(FlushTest, OldVersionsBelowTheWatermarkAreDropped) {
  struct Case {
    std::string name;
    std::vector<InternalValue> writes;
    SeqNo watermark;
    std::vector<std::string> want;
  };
  const std::vector<InternalValue> three = {entry("k", 30, "c"), entry("k", 20, "b"), entry("k", 10, "a")};
  const std::vector<Case> cases = {
      {"W 25", three, 25, {"k:30:V=c"}},
      {"W 15", three, 15, {"k:30:V=c", "k:20:V=b"}},
      {"W 5", three, 5, {"k:30:V=c", "k:20:V=b", "k:10:V=a"}},
      {"W 0", three, 0, {"k:30:V=c", "k:20:V=b", "k:10:V=a"}},
      {"weak tombstone over a value", {entry("k", 10, "", ValueType::WeakTombstone), entry("k", 5, "a")}, 8, {}},
      {"weak tombstone over a tombstone",
       {entry("k", 10, "", ValueType::WeakTombstone), entry("k", 5, "", ValueType::Tombstone)},
       8,
       {"k:10:W="}},
      {"weak tombstone over a value above the watermark",
       {entry("k", 10, "", ValueType::WeakTombstone), entry("k", 5, "a")},
       5,
       {"k:10:W=", "k:5:V=a"}},
      {"tombstone over a value", {entry("k", 10, "", ValueType::Tombstone), entry("k", 5, "a")}, 8, {"k:10:T="}},
      {"lone tombstone", {entry("k", 10, "", ValueType::Tombstone)}, 99, {"k:10:T="}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Tree tree = open_plain(tree_config(dir.file("tree")));
    for (const InternalValue& e : c.writes) tree.append_entry(e);
    ASSERT_TRUE(tree.insert(Slice("z"), Slice("other key"), 1));
    auto flushed = seal_and_flush(tree, c.watermark);
    ASSERT_TRUE(flushed) << flushed.error().debug();
    std::vector<std::string> want = c.want;
    want.push_back("z:1:V=other key");
    EXPECT_EQ(level0_entries(tree), want) << c.name;
  }
}

lsm::Config blob_config(const TempDir& dir, uint32_t threshold) {
  lsm::Config config = tree_config(dir.file("blob"));
  config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, threshold, 0.5f, 0.5f, CompressionType::None};
  return config;
}

TEST(FlushTest, ABlobTreeSeparatesValuesFromTheThresholdOn) {
  TempDir dir;
  auto opened = lsm::open_tree(blob_config(dir, 4096));
  ASSERT_TRUE(opened) << opened.error().debug();
  const BlobTree& blob = *opened->as_blob();
  const Tree& index = blob.index();
  ASSERT_TRUE(blob.insert(Slice("a"), Slice(std::string(4095, 'a')), 1));
  ASSERT_TRUE(blob.insert(Slice("b"), Slice(std::string(4096, 'b')), 2));
  ASSERT_TRUE(index.remove(Slice("c"), 3));
  {
    const auto lock = index.get_flush_lock();
    ASSERT_TRUE(index.rotate_memtable());
    auto flushed = blob.flush(0);
    ASSERT_TRUE(flushed) << flushed.error().debug();
  }
  EXPECT_EQ(level0_entries(index),
            (std::vector<std::string>{"a:1:V=" + std::string(4095, 'a'), "b:2:Vb=blob of 4096", "c:3:T="}));
  EXPECT_EQ(listed_blob_files(index), (std::set<std::string>{"0"}));
  EXPECT_EQ(files_in(index, "blobs"), listed_blob_files(index));
  auto value = blob.get(as_bytes("b"), 4);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->str(), std::string(4096, 'b'));
  const auto refs = index.current_version().level(0).runs()[0]->tables()[0]->list_blob_file_references();
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<BlobFileReference>{{0, 1, 4096, 4096}}));
}

TEST(FlushTest, ABlobFileLeftEmptyIsRemovedAndItsIdSkipped) {
  TempDir dir;
  auto opened = lsm::open_tree(blob_config(dir, 4096));
  ASSERT_TRUE(opened) << opened.error().debug();
  const BlobTree& blob = *opened->as_blob();
  const Tree& index = blob.index();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(blob.insert(Slice("k"), Slice("small"), SeqNo(round)));
    const auto lock = index.get_flush_lock();
    ASSERT_TRUE(index.rotate_memtable());
    ASSERT_TRUE(blob.flush(0));
  }
  EXPECT_EQ(index.inner()->blob_file_id_counter.get(), 2u);
  EXPECT_TRUE(index.current_version().blob_files()->empty());
  EXPECT_TRUE(files_in(index, "blobs").empty());

  // The index tree's own flush (an ingestion's) keeps every value inline.
  ASSERT_TRUE(blob.insert(Slice("big"), Slice(std::string(5000, 'x')), 9));
  auto flushed = seal_and_flush(index, 0);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(level0_entries(index).front(), "big:9:V=" + std::string(5000, 'x'));
  EXPECT_EQ(index.inner()->blob_file_id_counter.get(), 2u);
}

// Runs `hook` once, at the first file sync of a table (the tables folder in the path).
class HookFileOps : public FileOps {
 public:
  std::function<void()> hook;
  int fsync(int fd) override {
    if (hook) std::exchange(hook, nullptr)();
    return FileOps::fsync(fd);
  }
};

TEST(FlushTest, AFlushWhoseMemtablesWentInstallsNothingAndLeavesNoFile) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("tree"));
  auto ops = std::make_shared<HookFileOps>();
  config.file_ops = ops;
  const Tree tree = open_plain(std::move(config));
  ASSERT_TRUE(tree.insert(Slice("a"), Slice("1"), *tree.config().seqno.next()));
  const uint64_t size = tree.active_memtable()->size();
  // The tree's first version is written ahead, so that the first sync is the table's.
  ASSERT_TRUE(tree.persist_first_version());
  // While the flush writes its table, a clear takes the sealed memtable.
  ops->hook = [&] { ASSERT_TRUE(tree.clear()); };
  auto flushed = seal_and_flush(tree, 0);
  ASSERT_TRUE(flushed) << flushed.error().debug();
  EXPECT_EQ(*flushed, size);
  EXPECT_EQ(tree.l0_run_count(), 0u);
  EXPECT_TRUE(files_in(tree, "tables").empty());
}

// The calls on table and blob files (their opens, writes and syncs), of which the tests fail
// one at a time; version files and folders are left alone.
bool is_data_file(std::string_view path) {
  return path.find("/tables/") != path.npos || path.find("/blobs/") != path.npos;
}
using quelm::testing::FileOp;
constexpr quelm::testing::FileOpSet kDataFileCalls{FileOp::Open, FileOp::Write, FileOp::Pwrite, FileOp::Fsync,
                                                   FileOp::Fdatasync};

// A tree (a blob tree: values from 100 bytes in blob files) whose flushes write several small
// tables and blob files, its file calls going through `ops`.
lsm::Config many_files_config(const TempDir& dir, bool blob_tree, std::shared_ptr<FileOps> ops) {
  lsm::Config config = blob_tree ? blob_config(dir, 100) : tree_config(dir.file("tree"));
  config.table_target_size = 4 * 1024;
  if (config.kv_separation_opts) config.kv_separation_opts->file_target_size = 8 * 1024;
  config.data_block_size_policy = lsm::BlockSizePolicy::all(1024);
  config.file_ops = std::move(ops);
  return config;
}

// A flush into several tables (and blob files) failed at every call on them in turn: each
// failure removes what it finished at once and keeps the memtables sealed; the flush that
// finally succeeds installs everything.
class FailedFlushTest : public ::testing::TestWithParam<bool> {};

TEST_P(FailedFlushTest, LeavesNoFileTheVersionDoesNotList) {
  const bool blob_tree = GetParam();
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto opened = lsm::open_tree(many_files_config(dir, blob_tree, ops));
  ASSERT_TRUE(opened) << opened.error().debug();
  const Tree& tree = opened->tree();
  Model model;
  for (int i = 0; i < 120; ++i) {
    const std::string key = fmt::format("key{:04}", i);
    const std::string value(i % 2 ? 150 : 50, char('a' + i % 26));
    ASSERT_TRUE(opened->insert(Slice(key), Slice(value), SeqNo(i)));
    model.write(key, SeqNo(i), ValueType::Value, value);
  }
  const auto lock = tree.get_flush_lock();
  ASSERT_TRUE(tree.rotate_memtable());
  // The install's rename of `current` fails: nothing can name what the flush wrote.
  ops->fail(FileOp::Rename, EIO);
  ASSERT_FALSE(opened->flush(0));
  ASSERT_EQ(tree.sealed_memtable_count(), 1u);
  ASSERT_EQ(files_in(tree, "tables"), std::set<std::string>{});
  ASSERT_EQ(files_in(tree, "blobs"), std::set<std::string>{});
  int failures = 0;
  for (size_t fail_at = 0;; ++fail_at) {
    ops->heal();
    ops->fail_where(is_data_file, kDataFileCalls, EIO, fail_at);
    auto flushed = opened->flush(0);
    if (flushed) break;
    ++failures;
    ASSERT_EQ(tree.sealed_memtable_count(), 1u) << "call " << fail_at;
    ASSERT_EQ(tree.l0_run_count(), 0u);
    ASSERT_EQ(files_in(tree, "tables"), std::set<std::string>{}) << "call " << fail_at;
    ASSERT_EQ(files_in(tree, "blobs"), std::set<std::string>{}) << "call " << fail_at;
  }
  ops->heal();  // the tables' reads below go through the same calls
  EXPECT_GT(failures, 6);
  EXPECT_GT(tree.current_version().level(0).table_count(), 1u);
  if (blob_tree) {
    EXPECT_GT(tree.current_version().blob_files()->size(), 1u);
  }
  EXPECT_EQ(files_in(tree, "tables"), listed_tables(tree));
  EXPECT_EQ(files_in(tree, "blobs"), listed_blob_files(tree));
  for (int i = 0; i < 120; i += 7) {
    const std::string key = fmt::format("key{:04}", i);
    auto got = opened->get(as_bytes(key), UINT64_MAX);
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ(std::string((*got)->str()), model.get(key, UINT64_MAX));
  }
}

INSTANTIATE_TEST_SUITE_P(TreeKinds, FailedFlushTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blob" : "Plain"; });

// A flush publishes its files by replacing `current`, so everything `current` will name is
// durable first: each new table and blob file synced, then its folder (the file's name), and
// the new version file synced with the tree folder after it. The tree folder is synced after
// the rename too, or the new `current` itself could be lost. Each step is checked against the
// calls the file layer saw, in order.
class FlushOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(FlushOrderTest, EveryFileIsDurableBeforeCurrentNamesIt) {
  const bool blob_tree = GetParam();
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto opened = lsm::open_tree(many_files_config(dir, blob_tree, ops));
  ASSERT_TRUE(opened) << opened.error().debug();
  const Tree& tree = opened->tree();
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(opened->insert(Slice(fmt::format("key{:04}", i)), Slice(std::string(150, char('a' + i % 26))), SeqNo(i)));
  }
  // A tree's first flush writes its empty version first; this checks the flush's own rename.
  ASSERT_TRUE(tree.persist_first_version());
  ops->clear_calls();
  ASSERT_TRUE(seal_and_flush(tree, 0));
  const std::vector<FailingFileOps::Call> calls = ops->calls();
  const std::filesystem::path folder = std::filesystem::canonical(tree.config().path);

  const auto rename = std::find_if(calls.begin(), calls.end(), [](const FailingFileOps::Call& c) {
    return c.op == FileOp::Rename && std::filesystem::path(c.to).filename() == "current";
  });
  ASSERT_NE(rename, calls.end());
  const long published = rename - calls.begin();
  // The last sync of each file the flush made, by its path, all before the rename.
  std::map<std::string, long> last_sync;
  for (long i = 0; i < published; ++i) {
    if (quelm::testing::kFileSync.contains(calls[i].op)) last_sync[calls[i].path] = i;
  }
  std::map<std::filesystem::path, long> newest_in_folder;  // the last file sync in each folder
  size_t tables = 0, blob_files = 0, version_files = 0;
  for (const auto& [path, at] : last_sync) {
    const std::filesystem::path p(path);
    if (p.filename().string().starts_with(".tmp")) continue;  // `current`'s own replacement
    const std::string parent = p.parent_path().filename().string();
    tables += parent == "tables";
    blob_files += parent == "blobs";
    version_files += p.parent_path() == folder && p.filename().string().starts_with("v");
    newest_in_folder[p.parent_path()] = std::max(newest_in_folder[p.parent_path()], at);
  }
  const std::set<std::string> listed = listed_tables(tree);
  EXPECT_EQ(tables, listed.size()) << "a table the version lists was not synced before current named it";
  EXPECT_GT(tables, 1u);
  EXPECT_EQ(blob_files, blob_tree ? listed_blob_files(tree).size() : 0u);
  EXPECT_EQ(version_files, 1u) << "the new version file was not synced before the rename";
  for (const auto& [sub, at] : newest_in_folder) {
    const bool synced = std::any_of(calls.begin() + at, calls.begin() + published, [&](const FailingFileOps::Call& c) {
      return c.op == FileOp::DirSync && std::filesystem::path(c.path) == sub;
    });
    EXPECT_TRUE(synced) << sub << " is not synced between its last file and the rename of current";
  }
  const bool after = std::any_of(rename, calls.end(), [&](const FailingFileOps::Call& c) {
    return c.op == FileOp::DirSync && std::filesystem::path(c.path) == folder;
  });
  EXPECT_TRUE(after) << "the tree folder is not synced after current was replaced";
}

INSTANTIATE_TEST_SUITE_P(TreeKinds, FlushOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blob" : "Plain"; });

}  // namespace
}  // namespace quelm::store::flush_test

// Compaction of real trees through Tree::compact: moves and drops with their declines, merges
// with their stream settings, table settings, stops, failures and vanished inputs, the files
// each leaves behind, the FIFO strategy's drops, and the leveled strategy over many flushes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "base/log.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/compaction_filter.h"
#include "store/lsm/compaction_worker.h"
#include "store/lsm/fifo_strategy.h"
#include "store/lsm/leveled_strategy.h"
#include "store/lsm/tree_fixture.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::compaction_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using quelm::testing::TempDir;
using testing::files_in;
using testing::listed_tables;
using testing::open_plain;
using testing::tree_config;

// Answers the same choice every time.
class FixedStrategy final : public CompactionStrategy {
 public:
  explicit FixedStrategy(Choice c) : choice_(std::move(c)) {}
  std::string_view get_name() const override { return "Fixed"; }
  StrategyConfig get_config() const override { return {}; }
  Choice choose(const Version&, const lsm::Config&, const CompactionState&) const override { return choice_; }

 private:
  Choice choice_;
};

std::shared_ptr<const CompactionStrategy> fixed(Choice c) { return std::make_shared<FixedStrategy>(std::move(c)); }

using FilterFn = std::function<StoreResult<lsm::Verdict>(const lsm::ItemAccessor&)>;

// Makes filters that call `fn`, and records the context each was made with.
class TestFactory final : public lsm::CompactionFilterFactory {
 public:
  explicit TestFactory(FilterFn fn) : fn_(std::move(fn)) {}
  std::string name() const override { return "test filter"; }
  std::unique_ptr<lsm::CompactionFilter> make_filter(const lsm::Context& context) const override {
    contexts.push_back(context.is_last_level);
    return std::make_unique<Filter>(fn_, finished);
  }
  mutable std::vector<bool> contexts;
  std::shared_ptr<int> finished = std::make_shared<int>(0);

 private:
  class Filter final : public lsm::CompactionFilter {
   public:
    Filter(FilterFn fn, std::shared_ptr<int> finished) : fn_(std::move(fn)), finished_(std::move(finished)) {}
    StoreResult<lsm::Verdict> filter(const lsm::ItemAccessor& item, const lsm::Context&) override { return fn_(item); }
    void finish() override { ++*finished_; }

   private:
    FilterFn fn_;
    std::shared_ptr<int> finished_;
  };
  FilterFn fn_;
};

class CompactionTest : public ::testing::Test {
 protected:
  void open(std::function<void(lsm::Config&)> adjust = {}) {
    lsm::Config config = tree_config(dir_.file("tree"));
    config.file_ops = ops_;
    if (adjust) adjust(config);
    tree_.emplace(open_plain(std::move(config)));
  }
  const Tree& tree() const { return *tree_; }
  // A new tree whose level 0 holds two tables, both with "a" ("1", then "2"); their ids.
  std::set<uint64_t> two_tables_of_a() {
    open();
    write("a", "1");
    testing::flush(tree());
    write("a", "2");
    testing::flush(tree());
    return ids_at(0);
  }

  SeqNo write(std::string_view key, std::string_view value, ValueType type = ValueType::Value) {
    const SeqNo s = *tree().config().seqno.next();
    tree().append_entry(testing::entry(key, s, value, type));
    tree().config().visible_seqno.fetch_max(s + 1);
    return s;
  }
  std::optional<std::string> read(std::string_view key, SeqNo seqno = UINT64_MAX) const {
    auto e = tree().get_internal_entry(as_bytes(key), seqno);
    EXPECT_TRUE(e) << e.error().debug();
    if (!e || !*e) return std::nullopt;
    return std::string((*e)->value.str());
  }
  std::set<uint64_t> ids_at(size_t level) const { return tree().current_version().level(level).list_ids(); }
  // Every entry of level `level`, table by table, as "key:seqno:type=value".
  std::vector<std::string> entries_at(size_t level) const {
    std::vector<std::string> out;
    for (const RunPtr& run : tree().current_version().level(level).runs()) {
      for (const TablePtr& t : run->tables()) {
        table::Iter it = open_table_of(*t)->range(Bound::unbounded(), Bound::unbounded());
        while (auto e = it.next()) {
          if (!*e) break;
          out.push_back(fmt::format("{}:{}:{}={}", (*e)->key.user_key.str(), (*e)->key.seqno,
                                    value_type_letters((*e)->key.value_type), (*e)->value.str()));
        }
      }
    }
    return out;
  }
  StoreStatus compact(Choice c, SeqNo watermark = 0) const { return tree().compact(fixed(std::move(c)), watermark); }
  static Choice merge(std::set<uint64_t> ids, uint8_t dest, uint8_t canonical = 1, uint64_t target_size = 64 << 20) {
    return choice::Merge{Input{std::move(ids), dest, canonical, target_size}};
  }
  static Choice move(std::set<uint64_t> ids, uint8_t dest) { return choice::Move{Input{std::move(ids), dest, 1, 0}}; }
  void hide(const std::set<uint64_t>& ids) {
    const std::lock_guard lock(tree().inner()->compaction_state->mu);
    tree().inner()->compaction_state->state.hidden_set.hide(ids);
  }
  bool hidden_empty() const {
    const std::lock_guard lock(tree().inner()->compaction_state->mu);
    return tree().inner()->compaction_state->state.hidden_set.empty();
  }

  TempDir dir_;
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
  std::optional<Tree> tree_;
};

TEST_F(CompactionTest, MoveRelevelsTheSameFilesAndDeclinesHiddenOrMissingTables) {
  open();
  write("a", "1");
  write("c", "2");
  testing::flush(tree());
  const std::set<uint64_t> ids = ids_at(0);
  const std::set<std::string> files = files_in(tree(), "tables");
  const uint64_t version = tree().current_version().id();

  ScopedLogCapture logs;
  hide(ids);
  ASSERT_TRUE(compact(move(ids, 3)));
  EXPECT_EQ(logs.find("Compaction task created by \"Fixed\" contained hidden tables, declining to run it - please "
                      "report this at the QuelmDB issue tracker").size(), 1u);
  {
    const std::lock_guard lock(tree().inner()->compaction_state->mu);
    tree().inner()->compaction_state->state.hidden_set.show(ids);
  }
  ASSERT_TRUE(compact(move({ids.begin(), ids.end()}, 3)));
  ASSERT_TRUE(compact(move({999}, 3)));
  EXPECT_EQ(logs.find("[999] are not referenced anymore; skipping move").size(), 1u);
  ASSERT_TRUE(compact(move(ids, 3)));  // already there: a second move keeps the files too

  EXPECT_EQ(ids_at(3), ids);
  EXPECT_TRUE(ids_at(0).empty());
  EXPECT_EQ(tree().current_version().id(), version + 2);  // the two moves; the declines changed nothing
  EXPECT_EQ(files_in(tree(), "tables"), files);
  EXPECT_EQ(read("a"), "1");
  EXPECT_EQ(read("c"), "2");
}

TEST_F(CompactionTest, DropRemovesTablesOnceUnreferencedAndDeclinesHiddenOrMissingTables) {
  open();
  write("a", "1");
  testing::flush(tree());
  write("b", "2");
  testing::flush(tree());
  const uint64_t first = *ids_at(0).begin();
  const uint64_t version = tree().current_version().id();

  ScopedLogCapture logs;
  hide({first});
  ASSERT_TRUE(compact(choice::Drop{{first}}));
  EXPECT_EQ(logs.find("Compaction task created by \"Fixed\" contained hidden tables, declining to run it - please "
                      "report this at the QuelmDB issue tracker").size(), 1u);
  {
    const std::lock_guard lock(tree().inner()->compaction_state->mu);
    tree().inner()->compaction_state->state.hidden_set.show(std::set<uint64_t>{first});
  }
  ASSERT_TRUE(compact(choice::Drop{{first, 999}}));
  EXPECT_EQ(logs.find("Compaction task created by \"Fixed\" contained tables not referenced in the level manifest")
                .size(),
            1u);
  EXPECT_EQ(tree().current_version().id(), version);

  std::optional<SuperVersion> before = tree().newest_super_version();
  const SeqNo snapshot = tree().config().visible_seqno.get();
  ASSERT_TRUE(compact(choice::Drop{{first}}));
  EXPECT_EQ(read("a"), std::nullopt);
  EXPECT_EQ(read("b"), "2");
  // A reader of the old version still has the file; it goes with the last holder.
  EXPECT_TRUE(fs::exists(dir_.file("tree/tables/" + std::to_string(first))));
  auto old = get_internal_entry_from_version(*before, as_bytes(std::string_view("a")), snapshot);
  ASSERT_TRUE(old && *old);
  {
    auto lock = tree().get_version_history_lock();
    ASSERT_TRUE(lock.super_versions().maintenance(tree().config().path, tree().config().seqno.get(),
                                                  *FileOps::system()));
  }
  EXPECT_TRUE(fs::exists(dir_.file("tree/tables/" + std::to_string(first))));
  before.reset();
  EXPECT_FALSE(fs::exists(dir_.file("tree/tables/" + std::to_string(first))));
  EXPECT_EQ(listed_tables(tree()), files_in(tree(), "tables"));
}

TEST_F(CompactionTest, FifoDropsTheOldestTableThroughCompact) {
  open();
  for (const char* key : {"a", "b", "c"}) {
    write(key, std::string(300, *key));
    testing::flush(tree());
  }
  uint64_t total = 0;
  uint64_t oldest = 0;
  {
    const Version v = tree().current_version();
    ASSERT_EQ(v.level(0).run_count(), 1u);  // disjoint tables share one run
    for (const TablePtr& t : v.level(0).runs()[0]->tables()) total += t->file_size();
    oldest = v.level(0).runs()[0]->tables().front()->id();  // "a", flushed first
  }
  std::optional<SuperVersion> reader = tree().newest_super_version();

  // Over the limit by one byte: the oldest table alone frees enough.
  ASSERT_TRUE(tree().compact(std::make_shared<fifo::Strategy>(total - 1), 0));
  EXPECT_EQ(ids_at(0).count(oldest), 0u);
  EXPECT_EQ(ids_at(0).size(), 2u);
  EXPECT_EQ(read("a"), std::nullopt);
  EXPECT_EQ(read("c"), std::string(300, 'c'));
  const std::string path = dir_.file("tree/tables/" + std::to_string(oldest));
  EXPECT_TRUE(fs::exists(path));
  {
    auto lock = tree().get_version_history_lock();
    ASSERT_TRUE(lock.super_versions().maintenance(tree().config().path, tree().config().seqno.get(),
                                                  *FileOps::system()));
  }
  reader.reset();
  EXPECT_FALSE(fs::exists(path));
  // At the limit nothing more goes.
  ASSERT_TRUE(tree().compact(std::make_shared<fifo::Strategy>(total), 0));
  EXPECT_EQ(ids_at(0).size(), 2u);
}

TEST_F(CompactionTest, FailedVersionWriteLeavesThePreviousVersionAndDeletesNothing) {
  const std::set<uint64_t> ids = two_tables_of_a();
  const uint64_t version = tree().current_version().id();
  const size_t history = tree().inner()->version_history->super_versions.size();

  for (const Choice& c : {move(ids, 2), merge(ids, 2), Choice(choice::Drop{ids})}) {
    SCOPED_TRACE(choice_debug(c));
    ops_->fail(FileOp::Rename, EIO);
    EXPECT_FALSE(compact(c));
    ops_->heal();
    EXPECT_EQ(tree().current_version().id(), version);
    EXPECT_EQ(tree().inner()->version_history->super_versions.size(), history);
    EXPECT_EQ(ids_at(0), ids);
    EXPECT_TRUE(hidden_empty());
    EXPECT_EQ(read("a"), "2");
    for (uint64_t id : ids) EXPECT_TRUE(fs::exists(dir_.file("tree/tables/" + std::to_string(id))));
    // The failed rename was the pointer's: nothing can name a merge's output, so it is gone.
    EXPECT_EQ(files_in(tree(), "tables"), listed_tables(tree()));
  }
}

// A merge that fails after `current` was replaced (its folder's sync fails) keeps its output:
// the pointer on disk names it, and the next open serves it.
TEST_F(CompactionTest, AMergeFailedPastItsPointerKeepsItsOutputForTheNextOpen) {
  const std::set<uint64_t> inputs = two_tables_of_a();
  // The tree folder's syncs: one after the version file, one after the pointer's rename.
  ops_->fail_at("/tree", FileOp::DirSync, EIO, 1);
  EXPECT_FALSE(compact(merge(inputs, 2)));
  ops_->heal();
  EXPECT_EQ(ids_at(0), inputs) << "the memory keeps the version it had";
  const std::set<std::string> on_disk = files_in(tree(), "tables");
  EXPECT_EQ(on_disk.size(), inputs.size() + 1) << "inputs and output both stay";

  tree_.reset();
  open();
  EXPECT_EQ(ids_at(0), std::set<uint64_t>{});
  EXPECT_EQ(ids_at(2).size(), 1u);
  EXPECT_TRUE(on_disk.contains(std::to_string(*ids_at(2).begin())));
  EXPECT_EQ(read("a"), "2");
}

TEST_F(CompactionTest, MergeIntoTheLastLevelEvictsTombstonesAndWritesNoFilterForPointReadHits) {
  std::shared_ptr<TestFactory> factory;
  open([&](lsm::Config& c) {
    c.expect_point_read_hits = true;
    factory = std::make_shared<TestFactory>([](const lsm::ItemAccessor&) { return lsm::Verdict::keep(); });
    c.compaction_filter_factory = factory;
  });
  write("a", "old");
  write("b", "gone");
  write("c", "kept");
  testing::flush(tree());
  write("a", "new");
  write("b", "", ValueType::Tombstone);
  testing::flush(tree());
  const SeqNo watermark = tree().config().seqno.get();

  // Into level 5 first: every version below the watermark but the newest goes; tombstones stay.
  ScopedLogCapture logs;
  ASSERT_TRUE(compact(merge(ids_at(0), 5), watermark));
  EXPECT_EQ(entries_at(5), (std::vector<std::string>{"a:4:V=new", "b:5:T=", "c:2:V=kept"}));
  ASSERT_TRUE(compact(merge(ids_at(5), 6), watermark));
  EXPECT_EQ(entries_at(6), (std::vector<std::string>{"a:4:V=new", "c:2:V=kept"}));
  EXPECT_EQ(factory->contexts, (std::vector<bool>{false, true}));
  EXPECT_EQ(*factory->finished, 2);
  EXPECT_EQ(logs.find("Installing custom compaction filter \"test filter\"").size(), 2u);

  const Version v = tree().current_version();
  const table::Table& last = *open_table_of(*v.level(6).runs()[0]->tables()[0]);
  EXPECT_FALSE(last.regions().filter.has_value());
  EXPECT_EQ(listed_tables(tree()).size(), 1u);
  // The inputs go once the version history lets go of them.
  {
    auto lock = tree().get_version_history_lock();
    ASSERT_TRUE(lock.super_versions().maintenance(tree().config().path, tree().config().seqno.get(),
                                                  *FileOps::system()));
  }
  EXPECT_EQ(listed_tables(tree()), files_in(tree(), "tables"));
  EXPECT_EQ(read("a"), "new");
  EXPECT_EQ(read("b"), std::nullopt);
  EXPECT_TRUE(hidden_empty());
}

TEST_F(CompactionTest, MergeTakesBlockSettingsAtTheCanonicalLevelAndTheFilterAtTheDestination) {
  open([](lsm::Config& c) {
    c.data_block_size_policy = lsm::BlockSizePolicy(uint32_t{4096}, uint32_t{8192});
    c.data_block_restart_interval_policy = lsm::RestartIntervalPolicy(uint8_t{16}, uint8_t{4}, uint8_t{8});
    c.data_block_compression_policy = lsm::CompressionPolicy(CompressionType::None);
    const lsm::FilterPolicyEntry bloom = lsm::FilterPolicyEntry::bits_per_key(10);
    c.filter_policy = lsm::FilterPolicy(bloom, bloom, bloom, lsm::FilterPolicyEntry::none());
  });
  for (int i = 0; i < 640; ++i) write(fmt::format("key{:04}", i), std::string(90, 'v'));
  testing::flush(tree());
  const uint64_t level0_blocks = open_table_of(*tree().current_version().level(0).runs()[0]->tables()[0])
                                     ->metadata()
                                     .data_block_count;

  ASSERT_TRUE(compact(merge(ids_at(0), 3, 1)));
  const table::Table& t = *open_table_of(*tree().current_version().level(3).runs()[0]->tables()[0]);
  // About 64 KiB of entries: some 16 blocks of 4 KiB at level 0, half as many of 8 KiB.
  EXPECT_GE(level0_blocks, 15u);
  EXPECT_LE(t.metadata().data_block_count, level0_blocks / 2 + 1);
  EXPECT_GE(t.metadata().data_block_count, level0_blocks / 2 - 1);
  EXPECT_FALSE(t.regions().filter.has_value());  // level 3's entry, not level 1's

  // The same merge into level 2 takes level 2's filter.
  ASSERT_TRUE(compact(merge(ids_at(3), 2, 1)));
  EXPECT_TRUE(open_table_of(*tree().current_version().level(2).runs()[0]->tables()[0])->regions().filter.has_value());
}

TEST_F(CompactionTest, MergeDeclinesStopsAndFailuresInstallNothingAndLeaveNoFiles) {
  int calls = 0;
  std::function<StoreResult<lsm::Verdict>(const lsm::ItemAccessor&)> on_item;
  open([&](lsm::Config& c) {
    c.table_target_size = 256;
    c.data_block_size_policy = lsm::BlockSizePolicy(uint32_t{64});
    c.compaction_filter_factory = std::make_shared<TestFactory>([&](const lsm::ItemAccessor& item) {
      ++calls;
      return on_item ? on_item(item) : lsm::Verdict::keep();
    });
  });
  for (int i = 0; i < 30; ++i) write(fmt::format("k{:02}", i), std::string(40, 'x'));
  testing::flush(tree());
  const std::vector<TablePtr>& run = tree().current_version().level(0).runs()[0]->tables();
  ASSERT_GE(run.size(), 3u);
  const std::set<uint64_t> all = ids_at(0);
  const uint64_t version = tree().current_version().id();
  const auto unchanged = [&] {
    EXPECT_EQ(tree().current_version().id(), version);
    EXPECT_EQ(ids_at(0), all);
    EXPECT_TRUE(hidden_empty());
    EXPECT_EQ(listed_tables(tree()), files_in(tree(), "tables"));
  };

  ScopedLogCapture logs;
  ASSERT_TRUE(compact(merge({run[0]->id(), run[2]->id()}, 1, 1, 256)));
  EXPECT_EQ(logs.find("Compaction task tried to compact tables that do not exist, declining to run it").size(), 1u);
  unchanged();

  tree().inner()->stop_signal->store(true);
  ASSERT_TRUE(compact(merge(all, 1, 1, 256)));
  EXPECT_EQ(logs.find("Stopping before compaction because of stop signal").size(), 1u);
  tree().inner()->stop_signal->store(false);
  EXPECT_EQ(calls, 0);
  unchanged();

  // Raised during the merge: it stops after the item being written.
  on_item = [&](const lsm::ItemAccessor&) {
    tree().inner()->stop_signal->store(true);
    return lsm::Verdict::keep();
  };
  ASSERT_TRUE(compact(merge(all, 1, 1, 256)));
  EXPECT_EQ(logs.find("Stopping amidst compaction because of stop signal").size(), 1u);
  EXPECT_EQ(calls, 1);
  tree().inner()->stop_signal->store(false);
  unchanged();

  on_item = [&](const lsm::ItemAccessor&) -> StoreResult<lsm::Verdict> {
    if (calls == 20) return store::fail(Error::unrecoverable());
    return lsm::Verdict::keep();
  };
  calls = 0;
  EXPECT_FALSE(compact(merge(all, 1, 1, 256)));
  EXPECT_EQ(logs.find(fmt::format("Compaction failed: {}", Error(Error::unrecoverable()).debug())).size(), 1u);
  unchanged();

  // Another operation empties the tree while the merge runs: its result is not installed.
  on_item = [&](const lsm::ItemAccessor&) -> StoreResult<lsm::Verdict> {
    if (calls == 1) {
      EXPECT_TRUE(tree().clear());
    }
    return lsm::Verdict::keep();
  };
  calls = 0;
  ASSERT_TRUE(compact(merge(all, 1, 1, 256)));
  EXPECT_EQ(logs.find("Input table(s) are not referenced anymore; skipping result installation").size(), 1u);
  EXPECT_EQ(tree().current_version().table_count(), 0u);
  EXPECT_TRUE(hidden_empty());
  {
    auto lock = tree().get_version_history_lock();
    ASSERT_TRUE(lock.super_versions().maintenance(tree().config().path, tree().config().seqno.get(),
                                                  *FileOps::system()));
  }
  EXPECT_TRUE(files_in(tree(), "tables").empty());
}

// A blob tree's merge passes indirections through: the new table refers to their blob files,
// whose values a filter can read and which stay listed; a blob file the statistics count
// wholly dead leaves with the merge.
TEST(BlobTreeCompactionTest, IndirectionsPassThroughAndWhollyDeadBlobFilesLeave) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("blob"));
  config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 100, 0.5f, 0.5f, CompressionType::None};
  std::vector<std::string> seen;
  config.compaction_filter_factory =
      std::make_shared<TestFactory>([&](const lsm::ItemAccessor& item) -> StoreResult<lsm::Verdict> {
        seen.emplace_back(QUELM_TRY(item.value()).str());
        return lsm::Verdict::keep();
      });
  auto opened = lsm::open_tree(std::move(config));
  ASSERT_TRUE(opened) << opened.error().debug();
  const BlobTree& blob = *opened->as_blob();
  const Tree& index = blob.index();
  const auto flush_one = [&](std::string_view key, const std::string& value) {
    ASSERT_TRUE(blob.insert(Slice(key), Slice(value), *index.config().seqno.next()));
    const auto lock = index.get_flush_lock();
    ASSERT_TRUE(index.rotate_memtable());
    ASSERT_TRUE(blob.flush(0));
  };
  flush_one("a", std::string(200, 'a'));
  flush_one("b", std::string(300, 'b'));
  flush_one("c", std::string(400, 'c'));
  const Version v = index.current_version();
  ASSERT_EQ(v.blob_files()->size(), 3u);
  // Statistics counting the first blob file's every byte as dead (what a later accounting of
  // dropped values would record).
  const uint64_t dead_id = v.blob_files()->files().begin()->first;
  FragmentationMap stats;
  stats.entries()[dead_id] = {1, v.blob_files()->files().begin()->second->uncompressed_size(), 200};
  {
    const std::lock_guard lock(index.inner()->compaction_state->mu);
    ASSERT_TRUE(index.install_version(Tree::Install{
        Version::from_levels(v.id() + 1, v.tree_type(), v.levels(), v.blob_files(),
                             std::make_shared<const FragmentationMap>(stats)),
        {}, false, std::nullopt}));
  }
  std::set<uint64_t> level0;
  for (const RunPtr& run : v.level(0).runs()) {
    for (const TablePtr& t : run->tables()) {
      if (t->key_range().min.str() != "a") level0.insert(t->id());
    }
  }
  ASSERT_TRUE(index.compact(fixed(choice::Merge{Input{level0, 1, 1, 64 << 20}}), 0));

  EXPECT_EQ(seen, (std::vector<std::string>{std::string(300, 'b'), std::string(400, 'c')}));
  const Version after = index.current_version();
  EXPECT_FALSE(after.blob_files()->contains(dead_id));
  EXPECT_EQ(after.blob_files()->size(), 2u);
  const TablePtr merged = after.level(1).runs()[0]->tables()[0];
  auto refs = merged->list_blob_file_references();
  ASSERT_TRUE(refs) << refs.error().debug();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].bytes + (*refs)[1].bytes, 700u);
  for (const auto& [key, size] : {std::pair{"b", 300}, std::pair{"c", 400}}) {
    auto value = blob.get(as_bytes(std::string_view(key)), UINT64_MAX);
    ASSERT_TRUE(value && *value) << key;
    EXPECT_EQ((*value)->size(), size_t(size));
  }
}

// A blob tree with LZ4 blob files whose first blob file becomes half dead: two flushes of
// four keys, the second overwriting "a" and "b", merged into one level-1 table, so that the
// merge counts the old "a" and "b" dead in the first blob file.
class BlobRelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lsm::Config config = tree_config(dir_.file("blob"));
    config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 100, 0.5f, 1.0f, CompressionType::Lz4};
    auto opened = lsm::open_tree(std::move(config));
    ASSERT_TRUE(opened) << opened.error().debug();
    tree_.emplace(std::move(*opened));
    for (const char* k : {"a", "b", "c", "d"}) put(k, value_of(k, 1));
    flush();
    for (const char* k : {"a", "b"}) put(k, value_of(k, 2));
    flush();
    first_ = index().current_version().blob_files()->files().begin()->first;
    ASSERT_TRUE(index().compact(fixed(choice::Merge{Input{index().current_version().level(0).list_ids(), 1, 1,
                                                              64 << 20}}),
                                UINT64_MAX));
  }
  const BlobTree& blob() const { return *tree_->as_blob(); }
  const Tree& index() const { return blob().index(); }
  // Compressible, and different per key and round, so a value read from the wrong place or
  // compressed twice shows.
  static std::string value_of(std::string_view key, int round) {
    return fmt::format("{}{}", std::string(300, key[0]), std::string(100 + round, char('0' + round)));
  }
  void put(std::string_view key, const std::string& value) {
    ASSERT_TRUE(blob().insert(Slice(key), Slice(value), *index().config().seqno.next()));
  }
  void flush() {
    const auto lock = index().get_flush_lock();
    ASSERT_TRUE(index().rotate_memtable());
    ASSERT_TRUE(blob().flush(0));
  }
  std::string read(std::string_view key) const {
    auto value = blob().get(as_bytes(key), UINT64_MAX);
    EXPECT_TRUE(value && *value) << key;
    return value && *value ? std::string((*value)->str()) : std::string();
  }
  StoreStatus merge_level1() const {
    return index().compact(fixed(choice::Merge{Input{index().current_version().level(1).list_ids(), 1, 1, 64 << 20}}),
                           UINT64_MAX);
  }
  // The current version's statistics equal a recount from the files: per blob file, its value
  // bytes minus those the tables still point to.
  void expect_recount_holds() const {
    const Version v = index().current_version();
    const std::map<uint64_t, uint64_t> live = bytes_by_blob_file();
    for (const auto& [id, file] : v.blob_files()->files()) {
      const uint64_t dead = file->uncompressed_size() - (live.contains(id) ? live.at(id) : 0);
      const FragmentationEntry* e = v.gc_stats()->find(id);
      EXPECT_EQ(e == nullptr ? 0 : e->bytes, dead) << "blob file " << id;
    }
    for (const auto& [id, e] : v.gc_stats()->entries()) EXPECT_TRUE(v.blob_files()->contains(id)) << id;
  }
  std::map<uint64_t, uint64_t> bytes_by_blob_file() const {
    std::map<uint64_t, uint64_t> out;
    for (const RunPtr& run : index().current_version().level(1).runs()) {
      for (const TablePtr& t : run->tables()) {
        const auto refs = t->list_blob_file_references();
        EXPECT_TRUE(refs);
        if (!refs) continue;
        for (const BlobFileReference& r : *refs) out[r.blob_file_id] += r.bytes;
      }
    }
    return out;
  }

  TempDir dir_;
  std::optional<AnyTree> tree_;
  uint64_t first_ = 0;
};

TEST_F(BlobRelocationTest, MergeCountsDroppedValuesAndRelocatesTheLiveOnes) {
  expect_recount_holds();
  uint64_t second = 0;
  {
    const Version counted = index().current_version();
    const FragmentationEntry* dead = counted.gc_stats()->find(first_);
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->len, 2u);
    EXPECT_EQ(dead->bytes, value_of("a", 1).size() + value_of("b", 1).size());
    ASSERT_EQ(counted.blob_files()->size(), 2u);
    second = std::prev(counted.blob_files()->files().end())->first;
  }
  const uint64_t second_bytes = bytes_by_blob_file().at(second);

  ASSERT_TRUE(merge_level1());
  const Version after = index().current_version();
  EXPECT_FALSE(after.blob_files()->contains(first_));
  EXPECT_EQ(after.gc_stats()->find(first_), nullptr);
  ASSERT_EQ(after.blob_files()->size(), 2u);
  const std::map<uint64_t, uint64_t> refs = bytes_by_blob_file();
  // Only the live "c" and "d" were copied; the entries into the second file are unchanged.
  const uint64_t copy = std::prev(after.blob_files()->files().end())->first;
  EXPECT_GT(copy, second);
  EXPECT_EQ(refs.at(copy), value_of("c", 1).size() + value_of("d", 1).size());
  EXPECT_EQ(after.blob_files()->files().at(copy)->uncompressed_size(), refs.at(copy));
  EXPECT_EQ(refs.at(second), second_bytes);
  for (const auto& [key, round] : {std::pair{"a", 2}, std::pair{"b", 2}, std::pair{"c", 1}, std::pair{"d", 1}}) {
    EXPECT_EQ(read(key), value_of(key, round)) << key;
  }
  expect_recount_holds();
  // The rewritten file goes once nothing holds it.
  EXPECT_FALSE(files_in(index(), "blobs").contains(std::to_string(first_)));
  EXPECT_EQ(files_in(index(), "blobs"), (std::set<std::string>{std::to_string(second), std::to_string(copy)}));
}

TEST_F(BlobRelocationTest, ABlobFileThatDisagreesWithTheTreeFailsAndInstallsNothing) {
  const Version before = index().current_version();
  const uint64_t second = std::prev(before.blob_files()->files().end())->first;
  // The first file's bytes replaced by the second's: "c" and "d" are nowhere in it.
  const fs::path blobs = fs::path(index().config().path) / "blobs";
  fs::copy_file(blobs / std::to_string(second), blobs / std::to_string(first_), fs::copy_options::overwrite_existing);
  const std::set<std::string> files = files_in(index(), "blobs");
  const std::set<std::string> tables = files_in(index(), "tables");

  const StoreStatus merged = merge_level1();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().debug(), "Unrecoverable");
  EXPECT_EQ(index().current_version().id(), before.id());
  EXPECT_EQ(files_in(index(), "blobs"), files);
  EXPECT_EQ(files_in(index(), "tables"), tables);
  const std::lock_guard lock(index().inner()->compaction_state->mu);
  EXPECT_TRUE(index().inner()->compaction_state->state.hidden_set.empty());
}

// A filter's replacement of at least the separation threshold goes to a new blob file that
// the merge installs; one byte shorter stays in the table.
TEST(BlobTreeCompactionTest, FilterReplacementsOfTheThresholdAreSeparated) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("blob"));
  config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 100, 0.5f, 1.0f, CompressionType::Lz4};
  const std::string at(100, 'x');
  const std::string below(99, 'y');
  config.compaction_filter_factory = std::make_shared<TestFactory>([&](const lsm::ItemAccessor& item) {
    return lsm::Verdict::replace_value(Slice(std::string_view(item.key().str() == "x" ? at : below)));
  });
  auto opened = lsm::open_tree(std::move(config));
  ASSERT_TRUE(opened) << opened.error().debug();
  const BlobTree& blob = *opened->as_blob();
  const Tree& index = blob.index();
  for (const char* k : {"x", "y"}) {
    ASSERT_TRUE(blob.insert(Slice(std::string_view(k)), Slice(std::string_view("small")),
                            *index.config().seqno.next()));
  }
  {
    const auto lock = index.get_flush_lock();
    ASSERT_TRUE(index.rotate_memtable());
    ASSERT_TRUE(blob.flush(0));
  }
  ASSERT_TRUE(index.current_version().blob_files()->empty());
  const Input level0{index.current_version().level(0).list_ids(), 1, 1, 64 << 20};
  ASSERT_TRUE(index.compact(fixed(choice::Merge{level0}), 0));

  const Version after = index.current_version();
  ASSERT_EQ(after.blob_files()->size(), 1u);
  EXPECT_EQ(after.blob_files()->files().begin()->second->uncompressed_size(), 100u);
  const uint64_t written = after.blob_files()->files().begin()->first;
  EXPECT_EQ(files_in(index, "blobs"), (std::set<std::string>{std::to_string(written)}));
  std::vector<ValueType> types;
  const TablePtr merged = after.level(1).runs()[0]->tables()[0];
  table::Iter it = open_table_of(*merged)->range(Bound::unbounded(), Bound::unbounded());
  while (auto e = it.next()) {
    if (!*e) break;
    types.push_back((*e)->key.value_type);
  }
  EXPECT_EQ(types, (std::vector<ValueType>{ValueType::Indirection, ValueType::Value}));
  for (const auto& [key, value] : {std::pair{"x", at}, std::pair{"y", below}}) {
    auto got = blob.get(as_bytes(std::string_view(key)), UINT64_MAX);
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ((*got)->str(), value) << key;
  }
}

// The blob files a filter's replacements went to belong to the merge: when it is not installed
// (stopped amidst it, failed by the filter, or its inputs gone), every one of them, the
// finished ones and the one being written, is deleted by the time the compaction returns,
// and the version is as before.
TEST(BlobTreeCompactionTest, FilterBlobFilesOfAMergeNotInstalledAreDeletedAtOnce) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("blob"));
  // A small target size: each replacement finishes a file of its own.
  config.kv_separation_opts = lsm::KvSeparationOptions{64, 100, 0.5f, 1.0f, CompressionType::None};
  enum class Ending { Stop, Fail, Clear } ending = Ending::Stop;
  int calls = 0;
  const BlobTree* tree = nullptr;
  const std::string big(150, 'v');
  config.compaction_filter_factory = std::make_shared<TestFactory>([&](const lsm::ItemAccessor&) -> StoreResult<lsm::Verdict> {
    ++calls;
    // The merge looks at the stop signal after its first item (and then only every so often).
    if (ending == Ending::Stop && calls == 1) tree->index().inner()->stop_signal->store(true);
    if (ending == Ending::Fail && calls == 5) return store::fail(Error::unrecoverable());
    if (ending == Ending::Clear && calls == 5) {
      EXPECT_TRUE(tree->index().clear());
    }
    return lsm::Verdict::replace_value(Slice(std::string_view(big)));
  });
  auto opened = lsm::open_tree(std::move(config));
  ASSERT_TRUE(opened) << opened.error().debug();
  const BlobTree& blob = *opened->as_blob();
  tree = &blob;
  const Tree& index = blob.index();
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(blob.insert(Slice(std::string_view(fmt::format("k{:02}", i))), Slice(std::string_view("small")),
                            *index.config().seqno.next()));
  }
  {
    const auto lock = index.get_flush_lock();
    ASSERT_TRUE(index.rotate_memtable());
    ASSERT_TRUE(blob.flush(0));
  }
  for (const Ending e : {Ending::Stop, Ending::Fail, Ending::Clear}) {
    SCOPED_TRACE(int(e));
    ending = e;
    calls = 0;
    const Version before = index.current_version();
    const Input level0{before.level(0).list_ids(), 1, 1, 64 << 20};
    const auto compacted = index.compact(fixed(choice::Merge{level0}), 0);
    EXPECT_EQ(bool(compacted), e != Ending::Fail);
    index.inner()->stop_signal->store(false);
    EXPECT_GE(calls, e == Ending::Stop ? 1 : 5);
    EXPECT_TRUE(index.current_version().blob_files()->empty());
    EXPECT_EQ(files_in(index, "blobs"), std::set<std::string>{});
    EXPECT_TRUE(index.inner()->compaction_state->state.hidden_set.empty());
    if (e != Ending::Clear) {
      EXPECT_EQ(index.current_version().id(), before.id());
    }
  }
}

// The version GC after a publish fails: the compaction is live, so it succeeds and only logs.
TEST_F(CompactionTest, ManifestMaintenanceFailureAfterThePublishIsLoggedNotReturned) {
  open();
  write("a", "1");
  testing::flush(tree());
  write("a", "2");
  testing::flush(tree());
  const std::set<uint64_t> ids = ids_at(0);
  ScopedLogCapture logs;
  ops_->fail(FileOp::Unlink, EIO, 0, FailingFileOps::kAlways);
  ASSERT_TRUE(compact(merge(ids, 1), tree().config().seqno.get()));
  ops_->heal();
  EXPECT_EQ(ids_at(1).size(), 1u);
  EXPECT_TRUE(ids_at(0).empty());
  EXPECT_TRUE(hidden_empty());
  EXPECT_EQ(read("a"), "2");
  bool logged = false;
  for (const LogEvent& e : logs.events()) {
    logged |= e.level == LogLevel::Error && e.message.starts_with("Manifest maintenance failed: ");
  }
  EXPECT_TRUE(logged);
}

// The meta keyspace's maintenance: after each of ten small flushes, one compaction with
// ratios [20], 64 MiB and level-0 threshold 2. Every flush shares a key with the last level,
// so it cannot move there; every second one brings level 0 to its threshold.
TEST_F(CompactionTest, TenFlushesOfAMetaTreeLeaveOneTableInLevel0AndOneInLevel6) {
  open();
  const auto strategy = std::make_shared<leveled::Strategy>(std::vector<float>{20.0f}, 64 << 20, 2);
  for (int i = 0; i < 10; ++i) {
    write(fmt::format("keyspace#{}", i), "options");
    write("next_keyspace_id", std::to_string(i + 1));
    testing::flush(tree());
    ASSERT_TRUE(tree().compact(strategy, 0));
  }
  const Version v = tree().current_version();
  for (size_t level = 1; level < 6; ++level) EXPECT_EQ(v.level(level).table_count(), 0u) << level;
  EXPECT_EQ(v.level(0).table_count(), 1u);
  EXPECT_EQ(v.level(6).table_count(), 1u);
  EXPECT_EQ(read("next_keyspace_id"), "10");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read(fmt::format("keyspace#{}", i)), "options") << i;
}

}  // namespace
}  // namespace quelm::store::compaction_test

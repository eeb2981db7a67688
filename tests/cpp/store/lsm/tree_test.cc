// Tree operations over real tables: point reads against a model at every snapshot, rotation,
// registration of flushed tables, clearing, sequence-number queries and the hidden set.
#include "store/lsm/tree.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <map>
#include <random>

#include "base/log.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/fake_handles.h"
#include "store/lsm/tree_fixture.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::tree_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using quelm::testing::TempDir;
using testing::entry;
using testing::flush;
using testing::Model;
using testing::move_oldest_run;
using testing::open_plain;
using testing::tree_config;

std::optional<std::string> read(const Tree& t, const std::string& key, SeqNo snapshot) {
  auto got = t.get_internal_entry(as_bytes(key), snapshot);
  EXPECT_TRUE(got) << got.error().debug();
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->value.str());
}

// A read that opens no snapshot and takes the visible sequence number before it looks for the
// version serving it can find none: a flush installs a version past the number, and the
// collection after the next write drops every version below. Taking both under the history
// lock leaves no such gap.
TEST(TreeTest, AReadWithoutASnapshotTakesItsNumberAndVersionTogether) {
  TempDir dir;
  const AnyTree tree(open_plain(tree_config(dir.file("tree"))));
  const lsm::Config& config = tree.tree().config();
  const auto write = [&](const char* key) {
    const SeqNo s = *config.seqno.next();
    ASSERT_TRUE(tree.insert(Slice(key), Slice("v"), s));
    config.visible_seqno.fetch_max(s + 1);
  };
  write("k");
  const SeqNo taken_early = config.visible_seqno.get();
  flush(tree.tree());
  write("later");
  {
    VersionHistoryLock history = tree.tree().get_version_history_lock();
    ASSERT_TRUE(history.super_versions().maintenance(config.path, config.visible_seqno.get() - 1,
                                                     tree.tree().file_ops()));
  }
  EXPECT_FALSE(tree.tree().get_version_for_snapshot(taken_early)) << "no version serves the number taken early";
  auto got = tree.get_visible(as_bytes("k"));
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->str(), "v");
}

TEST(TreeTest, PointReadsEqualAModelAtEverySnapshot) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  const lsm::Config& config = tree.config();
  Model model;
  std::mt19937 rng(31);
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) keys.push_back(fmt::format("key{:02}", i));
  keys.push_back("key0");  // a prefix of other keys
  for (int step = 0; step < 500; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const std::string& key = keys[rng() % keys.size()];
    if (op < 80) {
      const SeqNo s = *config.seqno.next();
      const ValueType type = op < 60 ? ValueType::Value : op < 72 ? ValueType::Tombstone : ValueType::WeakTombstone;
      const std::string value = type == ValueType::Value ? fmt::format("{}@{}", key, s) : "";
      const auto r = type == ValueType::Value  ? tree.insert(Slice(key), Slice(value), s)
                     : type == ValueType::Tombstone ? tree.remove(Slice(key), s)
                                                    : tree.remove_weak(Slice(key), s);
      ASSERT_TRUE(r);
      config.visible_seqno.fetch_max(s + 1);
      model.write(key, s, type, value);
    } else if (op < 88) {
      if (!tree.active_memtable()->is_empty()) flush(tree);
    } else if (op < 93) {
      ASSERT_TRUE(tree.rotate_memtable());  // leaves a sealed memtable behind
    } else {
      move_oldest_run(tree, rng() % 6);
    }
  }
  for (int i = 0; i < 3; ++i) {  // end with sealed memtables over the tables
    const std::string& key = keys[rng() % keys.size()];
    const SeqNo s = *config.seqno.next();
    ASSERT_TRUE(tree.insert(Slice(key), Slice("sealed"), s));
    model.write(key, s, ValueType::Value, "sealed");
    ASSERT_TRUE(tree.rotate_memtable());
  }
  const Version v = tree.current_version();
  size_t deep_levels = 0;
  for (size_t l = 1; l < v.level_count(); ++l) deep_levels += v.level(l).run_count() > 0;
  EXPECT_GT(v.level(0).run_count(), 1u);
  EXPECT_GT(deep_levels, 2u);
  EXPECT_GT(tree.sealed_memtable_count(), 0u);

  const SeqNo end = config.seqno.get() + 1;
  for (SeqNo s = 0; s <= end; ++s) {
    for (const std::string& key : keys) ASSERT_EQ(read(tree, key, s), model.get(key, s)) << key << " at " << s;
  }
  for (const std::string& key : keys) ASSERT_EQ(read(tree, key, UINT64_MAX), model.get(key, UINT64_MAX)) << key;

  // Reopened from its files (flushed first: the memtables are the journal's to restore),
  // the tree answers the newest state the same way.
  ASSERT_TRUE(tree.insert(Slice("last"), Slice("x"), *config.seqno.next()));
  model.write("last", config.seqno.get() - 1, ValueType::Value, "x");
  flush(tree);
  const std::string path = config.path;
  const Tree reopened = open_plain(tree_config(path));
  keys.push_back("last");
  for (const std::string& key : keys) ASSERT_EQ(read(reopened, key, UINT64_MAX), model.get(key, UINT64_MAX)) << key;
}

TEST(TreeTest, RotationSealsInOrderAndLeavesTheVersionAlone) {
  TempDir dir;
  const Tree t = open_plain(tree_config(dir.file("tree")));
  const SuperVersion before = t.newest_super_version();
  auto none = t.rotate_memtable();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(t.inner()->memtable_id_counter.get(), 1u);
  EXPECT_EQ(t.active_memtable(), before.active_memtable);

  ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), 1));
  auto first = t.rotate_memtable();
  ASSERT_TRUE(t.insert(Slice("b"), Slice("2"), 2));
  auto second = t.rotate_memtable();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->id(), 0u);
  EXPECT_EQ((*second)->id(), 1u);
  EXPECT_EQ(t.active_memtable()->id(), 2u);
  const SuperVersion after = t.newest_super_version();
  EXPECT_EQ(*after.sealed_memtables, (SealedMemtables{*first, *second}));
  EXPECT_EQ(after.seqno, before.seqno);
  EXPECT_EQ(after.version.id(), before.version.id());
  EXPECT_EQ(t.inner()->version_history->super_versions.size(), 1u);
  EXPECT_EQ(t.get_highest_memtable_seqno(), 2u);
}

// The journal mark: a flush records the newest journal its memtables were sealed in (a seal
// naming none, or an older journal than the mark, keeps the mark as it was), and a raise writes
// a version only to move the mark up, which the reopened tree reads back. A tree without a
// version file gets none.
TEST(TreeTest, TheJournalMarkFollowsTheSealsAndOnlyRises) {
  TempDir dir;
  const std::string path = dir.file("tree");
  {
    const Tree t = open_plain(tree_config(path));
    EXPECT_FALSE(t.raise_journal_mark(9).value()) << "no version file yet";
    EXPECT_FALSE(t.journal_mark());
    ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), 1));
    ASSERT_TRUE(t.rotate_memtable(4));
    ASSERT_TRUE(t.insert(Slice("b"), Slice("2"), 2));
    ASSERT_TRUE(t.rotate_memtable(5));
    {
      const auto lock = t.get_flush_lock();
      ASSERT_TRUE(t.flush(0));
    }
    EXPECT_EQ(t.journal_mark(), (JournalMark{5, 2}));
    ASSERT_TRUE(t.insert(Slice("c"), Slice("3"), 3));
    flush(t);  // sealed naming no journal
    EXPECT_EQ(t.journal_mark(), (JournalMark{5, 2}));
    const uint64_t id = t.current_version().id();
    EXPECT_FALSE(t.raise_journal_mark(5).value());
    EXPECT_EQ(t.current_version().id(), id) << "a raise that does not move the mark writes nothing";
    EXPECT_TRUE(t.raise_journal_mark(8).value());
    EXPECT_EQ(t.journal_mark(), (JournalMark{8, 3}));
    EXPECT_EQ(t.current_version().id(), id + 1);
    // A flush of a memtable sealed in an older journal than the mark names keeps the mark: the
    // journals below it may be gone already.
    ASSERT_TRUE(t.insert(Slice("d"), Slice("4"), 4));
    ASSERT_TRUE(t.rotate_memtable(6));
    {
      const auto lock = t.get_flush_lock();
      ASSERT_TRUE(t.flush(0));
    }
    EXPECT_EQ(t.journal_mark(), (JournalMark{8, 4}));
  }
  const Tree reopened = open_plain(tree_config(path));
  EXPECT_EQ(reopened.journal_mark(), (JournalMark{8, 4}));
}

TEST(TreeTest, RegisteringTablesReleasesTheirMemtablesOrNothing) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("tree"));
  auto ops = std::make_shared<FailingFileOps>();
  config.file_ops = ops;
  const Tree t = open_plain(std::move(config));
  ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), *t.config().seqno.next()));
  const MemtablePtr a = *t.rotate_memtable();
  ASSERT_TRUE(t.insert(Slice("b"), Slice("2"), *t.config().seqno.next()));
  const MemtablePtr b = *t.rotate_memtable();

  // A memtable that is not sealed (any more): nothing installed, the tables deleted.
  auto stray = testing::table(90, "a", "a");
  ASSERT_TRUE(t.register_tables({stray}, std::nullopt, std::nullopt, {a->id(), 77}, 0));
  EXPECT_TRUE(stray->deleted_);
  EXPECT_EQ(t.l0_run_count(), 0u);
  EXPECT_EQ(t.sealed_memtable_count(), 2u);

  // A failed persist: nothing changes in memory and nothing is drawn. Short of the pointer's
  // rename (the version file's sync fails) nothing can name the tables, and they go; past it
  // (the folder's sync after the rename fails) `current` names them, and they stay.
  const SeqNo seqno_before = t.config().seqno.get();
  const SeqNo visible_before = t.config().visible_seqno.get();
  struct Case {
    const char* what;
    std::function<void()> fail;
    bool kept;
  };
  const Case cases[] = {
      {"before the rename", [&] { ops->fail({FileOp::Fsync, FileOp::Fdatasync}, EIO); }, false},
      {"after the rename", [&] { ops->fail_at("/tree", FileOp::DirSync, EIO, 1); }, true},
  };
  uint64_t id = 91;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = testing::table(id++, "a", "a");
    c.fail();
    ASSERT_FALSE(t.register_tables({table}, std::nullopt, std::nullopt, {a->id()}, 0));
    ops->heal();
    EXPECT_EQ(table->deleted_, !c.kept);
    EXPECT_EQ(t.l0_run_count(), 0u);
    EXPECT_EQ(t.sealed_memtable_count(), 2u);
    EXPECT_EQ(t.inner()->version_history->super_versions.size(), 1u);
    EXPECT_EQ(t.config().seqno.get(), seqno_before);
    EXPECT_EQ(t.config().visible_seqno.get(), visible_before);
  }

  // Installed: exactly the named memtable goes, the run lands in level 0, visible passes it.
  const TablePtr table_a = testing::write_table(t, testing::entries_of(*a));
  ASSERT_TRUE(t.register_tables({table_a}, std::nullopt, FragmentationMap(), {a->id()}, 0));
  EXPECT_EQ(t.l0_run_count(), 1u);
  EXPECT_EQ(*t.newest_super_version().sealed_memtables, (SealedMemtables{b}));
  EXPECT_EQ(t.config().visible_seqno.get(), t.newest_super_version().seqno + 1);
  EXPECT_EQ(t.get_highest_persisted_seqno(), 0u);
  EXPECT_EQ(t.get_highest_memtable_seqno(), 1u);
}

TEST(TreeTest, AFailedManifestGcAfterAnInstallIsLoggedAndTheInstallStands) {
  TempDir dir;
  const Tree t = open_plain(tree_config(dir.file("tree")));
  ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), *t.config().seqno.next()));
  flush(t);
  // v0 cannot be deleted: a folder of that name with a file inside.
  fs::remove(dir / "tree/v0");
  fs::create_directories(dir / "tree/v0/x");
  ASSERT_TRUE(t.insert(Slice("b"), Slice("2"), *t.config().seqno.next()));
  ScopedLogCapture logs;
  flush(t, UINT64_MAX);
  bool logged = false;
  for (const LogEvent& e : logs.events()) logged |= e.level == LogLevel::Warn && e.message.starts_with("Version GC failed: Io(");
  EXPECT_TRUE(logged);
  EXPECT_EQ(t.l0_run_count(), 1u);
  EXPECT_EQ(t.current_version().table_count(), 2u);
  EXPECT_EQ(read(t, "b", UINT64_MAX), "2");
  EXPECT_EQ(t.inner()->version_history->super_versions.size(), 3u);
}

TEST(TreeTest, ClearHidesEverythingFromLaterSnapshotsOnly) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("tree"));
  auto ops = std::make_shared<FailingFileOps>();
  config.file_ops = ops;
  const Tree t = open_plain(std::move(config));
  const auto write = [&](const char* key) {
    const SeqNo s = *t.config().seqno.next();
    ASSERT_TRUE(t.insert(Slice(key), Slice(key), s));
    t.config().visible_seqno.fetch_max(s + 1);
  };
  write("a");
  flush(t);
  write("b");
  ASSERT_TRUE(t.rotate_memtable());
  write("c");
  const SeqNo before = t.config().visible_seqno.get();
  const std::string table_path = dir.file("tree/tables/0");
  ASSERT_TRUE(fs::exists(table_path));

  ops->fail(FileOp::Rename, EIO);
  ASSERT_FALSE(t.clear());
  EXPECT_EQ(read(t, "a", UINT64_MAX), "a");
  EXPECT_EQ(t.sealed_memtable_count(), 1u);

  ASSERT_TRUE(t.clear());
  const SeqNo after = t.config().visible_seqno.get();
  EXPECT_GT(after, before);
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_EQ(read(t, key, after), std::nullopt) << key;
    EXPECT_EQ(read(t, key, before), key) << key;
  }
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_TRUE(t.active_memtable()->is_empty());
  EXPECT_EQ(t.l0_run_count(), 0u);
  EXPECT_EQ(t.current_version().table_count(), 0u);
  EXPECT_FALSE(t.get_highest_seqno());

  // Its table stays while an old super version holds it, and goes with the last holder.
  EXPECT_TRUE(fs::exists(table_path));
  {
    auto lock = t.get_version_history_lock();
    ASSERT_TRUE(lock.super_versions().maintenance(t.config().path, after, *FileOps::system()));
  }
  EXPECT_FALSE(fs::exists(table_path));
}

TEST(TreeTest, ClearingTheActiveMemtableDropsTheSealedOnesToo) {
  TempDir dir;
  const Tree t = open_plain(tree_config(dir.file("tree")));
  ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), 1));
  flush(t);
  ASSERT_TRUE(t.clear_active_memtable());  // nothing in memory: no change
  EXPECT_EQ(t.active_memtable()->id(), 1u);
  for (SeqNo s : {0, 1}) {
    ASSERT_TRUE(t.insert(Slice("a"), Slice("replayed"), s));
    ASSERT_TRUE(t.rotate_memtable());
  }
  ASSERT_TRUE(t.insert(Slice("b"), Slice("replayed"), 1));
  ASSERT_TRUE(t.clear_active_memtable());
  EXPECT_TRUE(t.active_memtable()->is_empty());
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_EQ(t.active_memtable()->id(), 4u);
  EXPECT_EQ(read(t, "a", UINT64_MAX), "1");
  EXPECT_EQ(t.inner()->version_history->super_versions.size(), 2u);
}

TEST(TreeTest, HighestSequenceNumbersCountTheGlobalSequenceNumber) {
  TempDir dir;
  const Tree t = open_plain(tree_config(dir.file("tree")));
  EXPECT_FALSE(t.get_highest_seqno());
  EXPECT_FALSE(t.get_highest_memtable_seqno());
  EXPECT_FALSE(t.get_highest_persisted_seqno());

  // A bulk-ingested table: its entries read as stored seqno + 100.
  const std::string path = dir.file("tree/tables/7");
  auto w = table::Writer::create(path, 7, 6, FileOps::system());
  ASSERT_TRUE(w && w->write(entry("k", 41)));
  auto done = std::move(*w).finish();
  ASSERT_TRUE(done && *done);
  auto table = table::Table::recover(path, (*done)->checksum, 100, t.id(), t.config().cache, nullptr, false, false, FileOps::system());
  ASSERT_TRUE(table);
  {
    const std::lock_guard compaction(t.inner()->compaction_state->mu);
    ASSERT_TRUE(t.install_version(
        Tree::Install{t.current_version().with_new_l0_run({make_table_handle(std::move(*table))}), {}, false, {}}));
  }
  EXPECT_EQ(t.get_highest_seqno(), 141u);
  EXPECT_EQ(t.get_highest_persisted_seqno(), 141u);
  ASSERT_TRUE(t.insert(Slice("m"), Slice("x"), 150));
  EXPECT_EQ(t.get_highest_seqno(), 150u);
}

TEST(TreeTest, KeysOutsideTheirLengthsAreErrors) {
  TempDir dir;
  const Tree t = open_plain(tree_config(dir.file("tree")));
  const std::string longest(65535, 'k');
  EXPECT_TRUE(t.remove(Slice(longest), 1));
  EXPECT_TRUE(t.remove_weak(Slice(longest), 2));
  EXPECT_TRUE(t.insert(Slice(longest), Slice("v"), 3));
  for (const std::string& bad : {std::string(), std::string(65536, 'k')}) {
    for (auto r : {t.insert(Slice(bad), Slice("v"), 4), t.remove(Slice(bad), 4), t.remove_weak(Slice(bad), 4)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().get_if<IoError>()->kind, "InvalidInput");
    }
  }
  EXPECT_EQ(t.active_memtable()->len(), 3u);
}

TEST(TreeTest, DroppingTheLastHandleStopsCompactionsThatOutliveIt) {
  TempDir dir;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<VersionHistory> history;
  {
    const Tree t = open_plain(tree_config(dir.file("tree")));
    const Tree copy = t;  // copies share one state
    stop = t.inner()->stop_signal;
    history = t.inner()->version_history;
    EXPECT_FALSE(*stop);
  }
  EXPECT_TRUE(*stop);
  EXPECT_EQ(history->super_versions.size(), 1u);  // what a compaction kept is still readable
}

TEST(HiddenSetTest, HideShowAndBlock) {
  HiddenSet h;
  h.show(std::vector<uint64_t>{1, 2});  // never hidden: no change
  EXPECT_TRUE(h.empty());
  h.hide(std::vector<uint64_t>{1, 2});
  h.hide(std::vector<uint64_t>{1, 2});
  EXPECT_TRUE(h.is_hidden(1));
  EXPECT_TRUE(h.is_blocked(std::vector<uint64_t>{3, 2}));
  EXPECT_FALSE(h.is_blocked(std::vector<uint64_t>{}));
  EXPECT_FALSE(h.is_blocked(std::vector<uint64_t>{3}));
  h.show(std::vector<uint64_t>{1, 2});
  EXPECT_FALSE(h.is_hidden(1));
  EXPECT_FALSE(h.is_hidden(2));
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace quelm::store::tree_test

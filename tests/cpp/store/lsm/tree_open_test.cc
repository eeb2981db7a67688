// Opening a tree folder: creation, recovery, what an open deletes and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/log.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/tree_fixture.h"
#include "store/lsm/version_file.h"
#include "store/table/blob_writer.h"
#include "testing/temp_dir.h"

namespace quelm::store::tree_open_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::TempDir;
using quelm::testing::write_file;
using testing::entry;
using testing::flush;
using testing::open_plain;
using testing::tree_config;

// Both the helper that builds a blob tree and the tests that open one use these options. Setting
// them in `kv_separation_opts` is what asks `open_tree` for a blob tree; a config without them
// asks for a standard one.
constexpr lsm::KvSeparationOptions kSeparation{1 << 20, 64, 0.5f, 0.5f, CompressionType::None};

// Every file and folder below `dir`, relative, sorted ("tables/" for a folder).
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // Iterating a missing folder would throw, and some cases start without one, so a missing folder
  // counts as an empty list.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no fixed order, so the list is sorted by bytes, and expected lists
  // must be written in that order: "tables/" comes before "tables/.DS_Store", then "tables/._0",
  // then "tables/0".
  std::sort(out.begin(), out.end());
  return out;
}

std::string error_text(const Error& e) {
  // An I/O error is cut down to its kind, such as "InvalidInput"; any other error keeps its whole
  // debug text, such as "InvalidVersion(1)".
  const IoError* io = e.get_if<IoError>();
  return io != nullptr ? io->kind : e.debug();
}

// A tree in `dir` with two flushed tables (ids 0 and 1, so versions v1 and v2).
void tree_with_two_tables(const fs::path& dir) {
  // A failed ASSERT in this helper, as in the others here, returns from the helper only; the
  // calling test goes on. The tree handle is local, so it is gone before the caller edits the
  // files or opens the folder again.
  const Tree t = open_plain(tree_config(dir.string()));
  ASSERT_TRUE(t.insert(Slice("a"), Slice("1"), 1));
  // Flushing between the inserts puts each key in its own table: "a" in table 0 and "b" in table
  // 1. Tests that damage or remove one table rely on this split.
  flush(t);
  ASSERT_TRUE(t.insert(Slice("b"), Slice("2"), 2));
  flush(t);
}

// With nothing inserted or flushed there is no `current` afterwards. A case that still removes it
// relies on `fs::remove` returning false, not throwing, for a missing path.
void empty_tree(const fs::path& dir) { open_plain(tree_config(dir.string())); }

// An empty tree as created before new trees deferred their first version: v0 and `current`.
void empty_tree_with_v0(const fs::path& dir) {
  // The tree folder does not exist yet; this creates it together with its "tables" subfolder
  // before the version is written into it.
  fs::create_directories(dir / "tables");
  ASSERT_TRUE(persist_version(dir.string(), Version::create(0, TreeType::Standard), *FileOps::system()));
}

// A blob tree whose current version lists blob files 3 and 9.
void blob_tree_with_files_3_and_9(const fs::path& dir) {
  lsm::Config c = tree_config(dir.string());
  c.kv_separation_opts = kSeparation;
  auto opened = lsm::open_tree(std::move(c));
  ASSERT_TRUE(opened) << opened.error().debug();
  const Tree& t = opened->tree();
  std::vector<BlobFilePtr> files;
  for (uint64_t id : {3, 9}) {
    // The counter given to the writer starts at `id`, which is how the file gets the name 3 or 9.
    // The gap matters: a blob counter taken from the number of files would be 2 or 3, while one
    // past the highest id is 10.
    auto w = blob::MultiWriter::create(SequenceNumberCounter(id), (dir / "blobs").string(), t.id(), nullptr,
                                       FileOps::system());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(as_bytes("k"), 1, Bytes(100, 'x')));
    auto done = std::move(*w).finish();
    // A multi-file writer may split its output, so exactly one file is required before `front()`
    // can stand for all that was written.
    ASSERT_TRUE(done && done->size() == 1u);
    files.push_back(make_blob_file_handle(done->front()));
  }
  // The tree's own entry is a plain small value. The blob files get into the version because they
  // are passed to `register_tables` below, not because this entry points to them.
  ASSERT_TRUE(t.insert(Slice("k"), Slice("small"), 1));
  // The steps of a flush are done by hand here, so that the blob files with chosen ids can be
  // registered along with the table. The check that follows covers both a failed rotation and one
  // that sealed nothing.
  auto sealed = t.rotate_memtable();
  ASSERT_TRUE(sealed && *sealed);
  const TablePtr table = testing::write_table(t, testing::entries_of(**sealed));
  // The table is registered with the id of the sealed memtable its entries came from. This single
  // registration makes version 1, hence the "v1" expected after a reopen.
  ASSERT_TRUE(t.register_tables({table}, files, std::nullopt, {(*sealed)->id()}, 0));
}

// Rewrites the current version with only its first `levels` levels, or with extra empty ones.
void with_level_count(const fs::path& dir, size_t levels) {
  tree_with_two_tables(dir);
  const Tree t = open_plain(tree_config(dir.string()));
  const Version v = t.current_version();
  std::vector<LevelPtr> kept = v.levels();
  // Shrinking from 7 to 5 drops the two deepest levels, and the two tables survive because they
  // lie in level 0. Growing to 9 adds two slots that share one empty, immutable level.
  kept.resize(levels, std::make_shared<const Level>());
  // The version is written straight to the folder, without going through `t`. Its id is 2 + 1 = 3,
  // so the cases expect "v3" as the current version file.
  ASSERT_TRUE(persist_version(
      dir.string(), Version::from_levels(v.id() + 1, v.tree_type(), kept, v.blob_files(), v.gc_stats()),
      *FileOps::system()));
}

// The byte at `at` of the file turned into another.
void flip_byte(const fs::path& file, uint64_t at) {
  std::vector<uint8_t> bytes = quelm::testing::read_file(file);
  // An offset equal to the size is already past the end, so an empty file fails for every offset.
  ASSERT_LT(at, bytes.size());
  // XOR with 0xFF inverts every bit, so the byte differs whatever it was before (0x00 becomes
  // 0xFF), and the file keeps its length.
  bytes[at] ^= 0xFF;
  write_file(file, bytes);
}

// Where `text` first lies in the file.
uint64_t offset_of(const fs::path& file, std::string_view text) {
  const std::vector<uint8_t> bytes = quelm::testing::read_file(file);
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  // ASSERT cannot be used in a function that returns a value, so a missing text only records a
  // failure. The offset returned is then the file size, which `flip_byte` refuses, so no unrelated
  // byte is changed.
  EXPECT_NE(at, bytes.end()) << text;
  return uint64_t(at - bytes.begin());
}

// One row of the table below: how to prepare the folder, how to open it, and what must hold
// afterwards. A row expects either an error with an untouched folder or a success with the given
// files and counters.
struct OpenCase {
  // The defaults let a row that expects an error stop after the error text, since the later
  // columns are read on success only.
  OpenCase(std::string n, std::function<void(const fs::path&)> p, bool s, std::string e,
           std::vector<std::string> l = {}, uint64_t tables = 0, uint64_t blobs = 0)
      : name(std::move(n)), prepare(std::move(p)), separated(s), error(std::move(e)), left(std::move(l)),
        table_counter(tables), blob_counter(blobs) {}

  std::string name;
  // Receives the path of the tree folder, which does not exist yet; a preparation that needs it
  // must create it.
  std::function<void(const fs::path&)> prepare;
  bool separated;
  std::string error;              // empty: the open succeeds
  std::vector<std::string> left;  // the files afterwards; empty: as before the open
  uint64_t table_counter;         // on success
  uint64_t blob_counter;          // on success of a blob tree
};

TEST(TreeOpenTest, CasesLeaveTheExpectedFiles) {
  const std::vector<std::string> two_tables = {"current", "tables/", "tables/0", "tables/1", "v2"};
  const std::vector<OpenCase> cases = {
      // A new tree writes no version until its first flush: its folder holds "tables" alone.
      {"a missing folder is created", [](const fs::path&) {}, false, "", {"tables/"}, 0},
      {"a blob tree gets a blobs folder", [](const fs::path&) {}, true, "", {"blobs/", "tables/"}, 0, 0},
      {"interrupted creation (v0 without current) is created again",
       [](const fs::path& d) {
         fs::create_directories(d / "tables");
         // These bytes are not written by `persist_version`, yet the open must succeed and leave
         // the file in place. Without `current`, a lone v0 counts as an unfinished creation,
         // whereas a v1 is refused further down.
         write_file(d / "v0", {1, 2, 3});
       },
       false, "", {"tables/", "v0"}, 0},
      {"a tree that never flushed is created again", empty_tree, false, "", {"tables/"}, 0},
      {"an empty tree with v0 and current reopens with table counter 1", empty_tree_with_v0, false, "",
       {"current", "tables/", "v0"}, 1},
      {"tables reopen, older version files go", tree_with_two_tables, false, "", two_tables, 2},
      {"V1 marker", [](const fs::path& d) { tree_with_two_tables(d), write_file(d / "version", {1}); }, false,
       "InvalidVersion(1)"},
      {"orphans go, macOS metadata stays",
       [](const fs::path& d) {
         tree_with_two_tables(d);
         // The name is a valid table id, but no version lists it, so the file is deleted. It does
         // not raise the table counter either: 2 is expected, not 78.
         write_file(d / "tables/77", {1});
         // Neither of these two names is a number, yet they are not refused as "abc" is below.
         write_file(d / "tables/.DS_Store", {1});
         write_file(d / "tables/._0", {1});
       },
       false, "", {"current", "tables/", "tables/.DS_Store", "tables/._0", "tables/0", "tables/1", "v2"}, 2},
      {"a table file named abc",
       [](const fs::path& d) { tree_with_two_tables(d), write_file(d / "tables/abc", {1}); }, false,
       R"(Unrecoverable("invalid table file name \"abc\": \"invalid digit found in string\""))"},
      {"a folder inside tables",
       [](const fs::path& d) { tree_with_two_tables(d), fs::create_directory(d / "tables/5"); }, false,
       R"(Unrecoverable("<tree>/tables/5 is a folder, not a table file"))"},
      {"a listed table is missing", [](const fs::path& d) { tree_with_two_tables(d), fs::remove(d / "tables/0"); },
       false, "Unrecoverable(\"the version lists table files that are missing: <tree>/tables/0\")"},
      {"a missing tables folder is recreated when nothing is listed",
       [](const fs::path& d) { empty_tree_with_v0(d), fs::remove_all(d / "tables"); }, false, "",
       {"current", "tables/", "v0"}, 1},
      {"stray version files go, folders stay",
       [](const fs::path& d) {
         tree_with_two_tables(d);
         // The number is higher than that of the current version, and the file still goes:
         // `current` decides which version counts, not the highest name.
         write_file(d / "v9", {1});
         write_file(d / "vx", {1});
         fs::create_directory(d / "vdir");
       },
       false, "", {"current", "tables/", "tables/0", "tables/1", "v2", "vdir/"}, 2},
      {"a standard tree opened as a blob tree", tree_with_two_tables, true,
       R"(Unrecoverable("Tried to open a BlobTree, but the existing tree is of type StandardTree. This indicates a )"
       R"(misconfiguration or corruption."))"},
      {"a blob tree opened as a standard tree", blob_tree_with_files_3_and_9, false,
       R"(Unrecoverable("Tried to open a StandardTree, but the existing tree is of type BlobTree. This indicates a )"
       R"(misconfiguration or corruption."))"},
      {"blob file counter one past the highest blob file", blob_tree_with_files_3_and_9, true, "",
       {"blobs/", "blobs/3", "blobs/9", "current", "tables/", "tables/0", "v1"}, 1, 10},
      // Without `current`, files that a lost `current` pointed to are never replaced.
      {"no current, a table file",
       [](const fs::path& d) { tree_with_two_tables(d), fs::remove(d / "current"); }, false,
       R"(Unrecoverable("the tree pointer <tree>/current is missing, but the folder holds <tree>/tables/0; no new )"
       R"(tree is created over it"))"},
      {"no current, a blob file",
       [](const fs::path& d) {
         // There is no "tables" folder here, and the file list must be unchanged after the
         // refusal, so the open has to refuse before it creates that folder.
         fs::create_directories(d / "blobs");
         write_file(d / "blobs/4", {1});
       },
       true,
       R"(Unrecoverable("the tree pointer <tree>/current is missing, but the folder holds <tree>/blobs/4; no new )"
       R"(tree is created over it"))"},
      {"no current, a version file after v0",
       [](const fs::path& d) { empty_tree(d), fs::remove(d / "current"), write_file(d / "v1", {1}); }, false,
       R"(Unrecoverable("the tree pointer <tree>/current is missing, but the folder holds <tree>/v1; no new tree )"
       R"(is created over it"))"},
      {"a five-level version is padded", [](const fs::path& d) { with_level_count(d, 5); }, false, "",
       {"current", "tables/", "tables/0", "tables/1", "v3"}, 2},
      {"a nine-level version is refused", [](const fs::path& d) { with_level_count(d, 9); }, false,
       R"(Unrecoverable("<tree>/v3 is damaged: version #3 has 9 levels; a tree has 7"))"},
      // Damage names the file to put back: the pointer, the version file (with the pointer that
      // holds its checksum, either of which may be the damaged one), a table.
      {"current cut short",
       [](const fs::path& d) { tree_with_two_tables(d), fs::resize_file(d / "current", 10); }, false,
       R"(Unrecoverable("<tree>/current is damaged: read_exact(10) at 0 did not read enough bytes 24; file has )"
       R"(length 10"))"},
      {"current names a missing version file",
       [](const fs::path& d) { tree_with_two_tables(d), fs::remove(d / "v2"); }, false,
       R"(Unrecoverable("the version file <tree>/v2 that <tree>/current names is missing"))"},
      {"a byte of the version file changed", [](const fs::path& d) { tree_with_two_tables(d), flip_byte(d / "v2", 20); },
       false,
       R"(Unrecoverable("the version file <tree>/v2 does not match the checksum <tree>/current holds for it, so )"
       R"(one of the two is damaged: ChecksumMismatch { got: ...)"},
      {"a byte of a table's meta block changed",
       [](const fs::path& d) { tree_with_two_tables(d), flip_byte(d / "tables/0", offset_of(d / "tables/0", "item_count")); },
       false, R"(Unrecoverable("<tree>/tables/0 is damaged: ChecksumMismatch { got: ...)"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // A subfolder that nothing has created yet, so the first case really starts from a missing
    // folder.
    const fs::path dir = root / "tree";
    c.prepare(dir);
    // Taken after the preparation, so that it shows only what the open itself changes.
    const std::vector<std::string> before = files_under(dir);
    lsm::Config config = tree_config(dir.string());
    if (c.separated) config.kv_separation_opts = kSeparation;
    auto opened = lsm::open_tree(std::move(config));
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      std::string text = error_text(opened.error());
      // Temporary paths differ from run to run, so each occurrence is replaced; some messages hold
      // two. The loop ends because "<tree>" does not contain the path.
      for (size_t at; (at = text.find(dir.string())) != std::string::npos;) text.replace(at, dir.string().size(), "<tree>");
      // "..." ends an expected text whose rest (a checksum of bytes that hold a time) varies.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
      // A refused open must not add or delete a file. This compares names, not contents.
      EXPECT_EQ(files_under(dir), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(files_under(dir), c.left.empty() ? before : c.left);
    EXPECT_EQ(opened->tree_type(), c.separated ? TreeType::Blob : TreeType::Standard);
    // The counter is the next table id: 2 after tables 0 and 1, 0 for a newly created tree, but 1
    // for a tree recovered from an empty v0.
    EXPECT_EQ(opened->tree().inner()->table_id_counter.get(), c.table_counter);
    // Checked for standard trees too, where the default of 0 applies.
    EXPECT_EQ(opened->tree().inner()->blob_file_id_counter.get(), c.blob_counter);
    // Holds for every successful open, including the one whose stored version had only five
    // levels.
    EXPECT_EQ(opened->tree().current_version().level_count(), 7u);
  }
}

TEST(TreeOpenTest, RecoveredTreeReadsItsTablesAndCountsOn) {
  TempDir root;
  const fs::path dir = root / "tree";
  tree_with_two_tables(dir);
  const Tree t = open_plain(tree_config(dir.string()));
  const Version v = t.current_version();
  EXPECT_EQ(v.id(), 2u);
  EXPECT_EQ(v.level(0).run_count(), 1u);  // the two disjoint tables share one run
  EXPECT_EQ(v.table_count(), 2u);
  for (const auto& [key, value] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    // The highest possible sequence number makes every written entry visible. The result has two
    // layers: the read may fail, or it may succeed and find nothing.
    auto got = t.get_internal_entry(as_bytes(key), UINT64_MAX);
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ((*got)->value.str(), value);
  }
  // Memtables start empty and with id 0; the next rotation takes id 1.
  EXPECT_EQ(t.active_memtable()->id(), 0u);
  ASSERT_TRUE(t.insert(Slice("c"), Slice("3"), 5));
  auto sealed = t.rotate_memtable();
  ASSERT_TRUE(sealed && *sealed);
  EXPECT_EQ(t.active_memtable()->id(), 1u);
}

// A table's data blocks are read when a read needs them, after the open: a damaged one fails
// that read, naming the table's file (the file to put back), and the other table still reads.
TEST(TreeOpenTest, ADamagedBlockAReadFindsNamesItsTable) {
  TempDir root;
  const fs::path dir = root / "tree";
  tree_with_two_tables(dir);
  flip_byte(dir / "tables/0", 0);  // the magic of its first data block, which holds "a"
  // The open must still succeed with this damage, unlike the case above where a changed byte in a
  // table's meta block makes the open itself fail.
  const Tree t = open_plain(tree_config(dir.string()));
  auto damaged = t.get_internal_entry(as_bytes("a"), UINT64_MAX);
  ASSERT_FALSE(damaged);
  // The inner error is quoted inside an already quoted message, so its quotes appear escaped in
  // the debug text, and the backslashes double up in this literal.
  EXPECT_EQ(damaged.error().debug(),
            "Unrecoverable(\"" + (dir / "tables/0").string() + " is damaged: InvalidHeader(\\\"Block\\\")\")");
  auto whole = t.get_internal_entry(as_bytes("b"), UINT64_MAX);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->value.str(), "2");
}

TEST(TreeOpenTest, TreesOfOneProcessGetDistinctIds) {
  TempDir root;
  const Tree a = open_plain(tree_config((root / "a").string()));
  const Tree b = open_plain(tree_config((root / "a2").string()));
  // The same folder as `a`, opened while `a` is still alive: the id belongs to the opened tree,
  // not to its path. The exact steps of one need no other tree to be opened in between.
  const Tree c = open_plain(tree_config((root / "a").string()));
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(c.id(), b.id() + 1);
}

TEST(TreeOpenTest, LogsWhyItRefuses) {
  TempDir root;
  const fs::path dir = root / "tree";
  tree_with_two_tables(dir);
  write_file(dir / "version", {1});
  // Starts after the preparation, so that messages from building the tree are not captured.
  ScopedLogCapture logs;
  EXPECT_FALSE(Tree::open(tree_config(dir.string())));
  EXPECT_EQ(logs.find("It looks like you are trying to open a V1 database - the database needs a manual migration, "
                      "however a migration tool is not provided, as V1 is extremely outdated.")
                .size(),
            1u);
  // The marker must go first, or the open would be refused for it again and never reach the
  // missing table.
  fs::remove(dir / "version");
  fs::remove(dir / "tables/1");
  logs.clear();
  EXPECT_FALSE(Tree::open(tree_config(dir.string())));
  // The message lists the ids the version expects, so 0 appears although only table 1 was removed.
  EXPECT_EQ(logs.find("Recovered less tables than expected: [0, 1]").size(), 1u);

  const fs::path other = root / "other";
  // This needs a recorded version: a tree that never flushed has no stored type to disagree with
  // and would simply be created again as a blob tree.
  empty_tree_with_v0(other);
  lsm::Config blob = tree_config(other.string());
  blob.kv_separation_opts = kSeparation;
  logs.clear();
  EXPECT_FALSE(lsm::open_tree(std::move(blob)));
  EXPECT_EQ(logs.find("Tried to open a BlobTree, but the existing tree is of type StandardTree. This indicates a "
                      "misconfiguration or corruption.")
                .size(),
            1u);
}

TEST(TreeOpenTest, ConfigurationIsCheckedBeforeTheFolderIsTouched) {
  TempDir root;
  const fs::path dir = root / "tree";
  struct Case {
    std::string name;
    std::function<void(lsm::Config&)> change;
  };
  const std::vector<Case> cases = {
      {"relative path", [](lsm::Config& c) { c.path = "relative/tree"; }},
      {"bits per key below 1", [](lsm::Config& c) { c.filter_policy = lsm::FilterPolicy(lsm::FilterPolicyEntry::bits_per_key(0.5f)); }},
      {"false-positive rate of 1 on level 2",
       [](lsm::Config& c) {
         // Entries go by level, so the bad rate stands third, after valid entries for levels 0 and
         // 1. This shows that later entries are checked as well as the first.
         c.filter_policy = lsm::FilterPolicy(lsm::FilterPolicyEntry::bits_per_key(10.0f), lsm::FilterPolicyEntry::none(),
                                             lsm::FilterPolicyEntry::false_positive_rate(1.0f));
       }},
      {"eight levels", [](lsm::Config& c) { c.level_count = 8; }},
      {"no cache", [](lsm::Config& c) { c.cache = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid configuration and changes one setting, so the refusal can only
    // come from that setting.
    lsm::Config config = tree_config(dir.string());
    c.change(config);
    auto t = Tree::open(std::move(config));
    ASSERT_FALSE(t);
    EXPECT_EQ(error_text(t.error()), "InvalidInput");
    // A successful open would have created the folder, so its absence shows that the check came
    // first.
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace quelm::store::tree_open_test

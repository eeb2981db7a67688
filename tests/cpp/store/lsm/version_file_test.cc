/*
 * Tests that a tree version survives the trip to its version file and `current` pointer and back,
 * and that damage is reported. Some tests persist Versions built from fake tables and compare the
 * bytes or the Recovery with hand-written values; others assemble an archive section by section,
 * alter it and check the resulting error. recover_version starts from `current` and verifies the
 * checksum held there, while read_version_file and check_manifest take a path directly. The last
 * tests swap in file operations that fail, record or shorten calls. sample_version and
 * sample_recovery describe the same state and must change together.
 */
#include "store/lsm/version_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "store/common/hash.h"
#include "store/common/writer.h"
#include "store/lsm/fake_handles.h"
#include "store/packlet/reader.h"
#include "store/packlet/writer.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::version_file_test {
namespace {

using testing::blob;
using quelm::testing::read_file;
using testing::table;
using quelm::testing::TempDir;
using quelm::testing::write_file;
using Sections = std::vector<std::pair<std::string, Bytes>>;

// Filled with a section name and a version id by fmt::format. ReadChecks looks the finished text
// up in the captured log, so the wording has to match the logged message.
constexpr const char* kMissingSection = "{} section not found in version #{} - maybe the file is corrupted?";

// Writes the sections in the order given, without checking names or contents, so a test can build
// archives that persist_version would not produce. `out` is complete only after into_inner
// succeeds, which is why it is returned last.
Bytes archive_of(const Sections& sections) {
  Bytes out;
  VecWriter vec(out);
  packlet::Writer w(vec);
  for (const auto& [name, bytes] : sections) {
    EXPECT_TRUE(w.start(name));
    EXPECT_TRUE(w.write(bytes));
  }
  EXPECT_TRUE(w.into_inner());
  return out;
}

// The sections of a new standard tree, as a version file holds them.
Sections empty_tree_sections() {
  // The sizes add up to 26 bytes: 1 + 6 + 1 + 1 + 1 + 8 + 4 + 4. The `tables` section repeats the
  // level count in its first byte, followed by one run count for each of the seven levels, while
  // the two blob sections are just a four-byte count of zero.
  return {{"format_version", {3}},
          {"crate_version", Bytes{'3', '.', '1', '.', '1', '0'}},
          {"tree_type", {0}},
          {"level_count", {7}},
          {"filter_hash_type", {0}},
          {"tables", {7, 0, 0, 0, 0, 0, 0, 0}},
          {"blob_files", {0, 0, 0, 0}},
          {"blob_gc_stats", {0, 0, 0, 0}}};
}

// Builds the 25 bytes of `current`: the id in 8 bytes, the 128-bit hash of the whole version file
// in 16, little-endian, and one final byte. The hash covers the archive's framing as well as its
// sections.
Bytes current_for(uint64_t id, ByteView version_file) {
  Bytes out;
  put_fixed64(out, id);
  const auto sum = Checksum(hash128(version_file)).to_le_bytes();
  out.insert(out.end(), sum.begin(), sum.end());
  // The CurrentPointer test shows that a `current` cut to 24 bytes is still accepted, so this byte
  // matters to the golden comparison and not to reading.
  out.push_back(0);
  return out;
}

// Writes `bytes` as version `id` of the tree folder and points `current` at it.
void install(const TempDir& dir, uint64_t id, const Bytes& bytes) {
  // The checksum in `current` is taken from these same bytes, so an archive with bad sections
  // still passes the checksum check and its defects reach the section parser.
  write_file(dir / version_file_name(id), bytes);
  write_file(dir / "current", current_for(id, bytes));
}

// Returns an empty string for an error that is not an I/O error. ReadChecks relies on that to fall
// back to the error's debug text.
std::string io_kind(const Error& e) {
  const IoError* io = e.get_if<IoError>();
  return io == nullptr ? "" : io->kind;
}

// A version with tables in two levels, blob files and statistics.
Version sample_version() {
  // Table 3 (b to e) overlaps both 1 (a to c) and 2 (d to f), so level 0 keeps two runs, {3} in
  // front of {1, 2}. Without the overlap the runs would be joined and the file would no longer
  // hold several runs in one level.
  auto t1 = table(1, "a", "c");
  auto t2 = table(2, "d", "f");
  auto t3 = table(3, "b", "e");
  auto t4 = table(4, "m", "z");
  // All eight bytes differ, so a truncated or byte-swapped sequence number would not read back as
  // the same value.
  t4->global_seqno_ = 0x0102030405060708;
  // The id counts the edits: create gives 0, the two new runs give 1 and 2, and the merge below
  // gives 3. The first statistics field is deliberately wider than 32 bits: 0x1'0000'0002 is
  // stored as 2, which is what sample_recovery expects.
  const Version v = Version::create(0, TreeType::Blob)
                        .with_new_l0_run({t1, t2}, {blob(20), blob(21)},
                                         FragmentationMap(FragmentationMap::Entries{{20, {0x1'0000'0002, 5, 4}}}))
                        .with_new_l0_run({t3});
  // Removes nothing and puts table 4 into level 2, leaving level 1 empty between two filled
  // levels.
  return *v.with_merge({}, {t4}, 2, std::nullopt, {}, {});
}

// The Recovery expected after sample_version has been persisted. The id is a parameter, but the
// contents are fixed, so a change to a table, run, blob file or statistic in sample_version needs
// the same change here.
Recovery sample_recovery(uint64_t id) {
  // The checksum comes from a new fake table with the same id and empty keys, so the comparison
  // works only while a fake's checksum does not depend on its key range.
  auto rt = [](uint64_t tid, SeqNo seqno = 0) { return RecoveredTable{tid, table(tid, "", "")->checksum(), seqno}; };
  Recovery r;
  r.version_id = id;
  r.tree_type = TreeType::Blob;
  r.levels.resize(7);
  // Runs are listed from the front of the level, newest first, in the order the version holds
  // them.
  r.levels[0] = {{rt(3)}, {rt(1), rt(2)}};
  r.levels[2] = {{rt(4, 0x0102030405060708)}};
  r.blob_files = {{20, blob(20)->checksum()}, {21, blob(21)->checksum()}};
  r.gc_stats = FragmentationMap(FragmentationMap::Entries{{20, {2, 5, 4}}});  // len keeps its low 32 bits
  return r;
}

TEST(VersionFileTest, NewStandardTreeGoldenBytes) {
  TempDir dir;
  ScopedLogCapture logs;
  ASSERT_TRUE(
      persist_version(dir.path().string(), Version::create(0, TreeType::Standard), *FileOps::system()));
  EXPECT_EQ(logs.find("Persisting version 0 in " + dir.path().string()).size(), 1u);

  const Bytes file = read_file(dir / "v0");
  // A fixed size pins the archive's own framing too: 26 of these bytes are section contents and
  // the other 282 belong to the container.
  ASSERT_EQ(file.size(), 308u);
  // Read in order: format version 3, the text 3.1.10, tree type 0, level count 7, filter hash type
  // 0, then 7 with seven zero run counts, then two zero counts of four bytes. They stand at the
  // start of the file with nothing between them.
  const Bytes sections = {3, '3', '.', '1', '.', '1', '0', 0, 7, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 26), sections);
  EXPECT_EQ(file, archive_of(empty_tree_sections()));

  const Bytes current = read_file(dir / "current");
  ASSERT_EQ(current.size(), 25u);
  EXPECT_EQ(current, current_for(0, file));

  const auto toc = packlet::Reader::open((dir / "v0").string(), *FileOps::system());
  ASSERT_TRUE(toc);
  std::vector<std::string> names;
  for (const auto& e : toc->toc().entries) names.push_back(e.name);
  // The names and their order are part of the format under test; adding, renaming or moving a
  // section changes this list as well as the golden bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"format_version", "crate_version", "tree_type", "level_count",
                                             "filter_hash_type", "tables", "blob_files", "blob_gc_stats"}));

  const auto rec = recover_version(dir.path().string(), *FileOps::system());
  ASSERT_TRUE(rec) << rec.error().debug();
  Recovery empty;
  // An empty tree still comes back with seven levels, each without runs. The other fields of a
  // default Recovery, among them id 0 and no journal mark, are already the expected ones.
  empty.levels.resize(7);
  EXPECT_EQ(*rec, empty);
  EXPECT_TRUE(check_manifest((dir / "v0").string(), 0, *FileOps::system()));
}

TEST(VersionFileTest, BlobTreeTypeByte) {
  TempDir dir;
  ASSERT_TRUE(persist_version(dir.path().string(), Version::create(0, TreeType::Blob), *FileOps::system()));
  // Offset 7 is the tree type: one byte of format version and six bytes of version text come
  // before it.
  EXPECT_EQ(read_file(dir / "v0")[7], 1);
  EXPECT_EQ(recover_version(dir.path().string(), *FileOps::system())->tree_type, TreeType::Blob);
}

TEST(VersionFileTest, RoundTripOfTablesBlobFilesAndStatistics) {
  TempDir dir;
  const Version v = sample_version();
  ASSERT_EQ(v.id(), 3u);
  ASSERT_TRUE(persist_version(dir.path().string(), Version::create(0, TreeType::Blob), *FileOps::system()));
  ASSERT_TRUE(persist_version(dir.path().string(), v, *FileOps::system()));
  EXPECT_TRUE(std::filesystem::exists(dir / "v0"));  // older files are left to the manifest GC

  // 26 bytes of an empty tree, plus 4 per run, 33 per table, 25 per blob file, 28 per entry.
  const auto toc = packlet::Reader::open((dir / "v3").string(), *FileOps::system());
  // For the sample this gives 26 + 12 + 132 + 50 + 28 = 248. A table's 33 bytes are id 8, checksum
  // type 1, checksum 16 and sequence number 8; a blob file's 25 are the same without the sequence
  // number.
  uint64_t section_bytes = 0;
  for (const auto& e : toc->toc().entries) section_bytes += e.len;
  EXPECT_EQ(section_bytes, 26u + 3 * 4 + 4 * 33 + 2 * 25 + 28);

  const auto rec = recover_version(dir.path().string(), *FileOps::system());
  ASSERT_TRUE(rec) << rec.error().debug();
  EXPECT_EQ(*rec, sample_recovery(3));
  EXPECT_TRUE(check_manifest((dir / "v3").string(), 3, *FileOps::system()));

  // from_recovery needs handles for the tables the Recovery names. They are gathered here from the
  // original version, so the rebuilt levels can be compared with it by table id.
  std::vector<TablePtr> opened;
  for (const LevelPtr& l : v.levels()) {
    for (const RunPtr& r : l->runs()) opened.insert(opened.end(), r->tables().begin(), r->tables().end());
  }
  const auto back = Version::from_recovery(*rec, opened, {blob(20), blob(21)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), 3u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(back->level(i).list_ids(), v.level(i).list_ids()) << i;
  EXPECT_FALSE(back->journal_mark());

  // A journal mark: 16 bytes more, read back, and carried by every edit of the version.
  const Version marked = v.with_journal_mark(JournalMark{7, 42});
  // Setting the mark is an edit like the others and takes the next id, so the marked version goes
  // to its own file and does not overwrite v3.
  ASSERT_EQ(marked.id(), 4u);
  ASSERT_TRUE(persist_version(dir.path().string(), marked, *FileOps::system()));
  const auto again = recover_version(dir.path().string(), *FileOps::system());
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->journal_mark, (JournalMark{7, 42}));
  EXPECT_EQ(marked.with_new_l0_run({}).journal_mark(), (JournalMark{7, 42}));
  EXPECT_EQ(Version::from_recovery(*again, opened, {blob(20), blob(21)})->journal_mark(), (JournalMark{7, 42}));
}

TEST(VersionFileTest, CurrentPointer) {
  TempDir dir;
  const Bytes file = archive_of(empty_tree_sections());
  install(dir, 5, file);
  Bytes current = current_for(5, file);

  current.push_back(9);  // bytes after the checksum are ignored
  write_file(dir / "current", current);
  ASSERT_TRUE(recover_version(dir.path().string(), *FileOps::system()));
  EXPECT_EQ(read_current(dir.path().string(), *FileOps::system())->version_id, 5u);

  // The shortest usable `current` has 24 bytes, 8 of id and 16 of checksum. The lengths tried are
  // an empty file, an id without a checksum, and one byte too few.
  for (size_t len : {0, 8, 23}) {
    SCOPED_TRACE(len);
    write_file(dir / "current", Bytes(current.begin(), current.begin() + long(len)));
    const auto r = recover_version(dir.path().string(), *FileOps::system());
    ASSERT_FALSE(r);
    EXPECT_EQ(io_kind(r.error()), "UnexpectedEof");
  }
  write_file(dir / "current", Bytes(current.begin(), current.begin() + 24));
  EXPECT_TRUE(recover_version(dir.path().string(), *FileOps::system()));

  // A folder without `current` is reported as NotFound even though v5 is still there: recovery
  // does not search the folder for version files.
  std::filesystem::remove(dir / "current");
  EXPECT_EQ(io_kind(recover_version(dir.path().string(), *FileOps::system()).error()), "NotFound");
}

// One row of ReadChecks. `change` edits the sections of an empty tree before they are archived,
// and the error texts are compared with the output of `describe` in that test. When recover_error
// is set, check_manifest is not called and manifest_error is ignored.
struct ReadCase {
  const char* name;
  std::function<void(Sections&)> change;
  std::string recover_error;   // empty: recovery succeeds
  std::string manifest_error;  // checked when recovery succeeds; empty: accepted
  // When set, it must match exactly one captured event, logged at Error level.
  std::string log = {};
};

// Replaces the contents of a section that is already listed; an unlisted name changes nothing. The
// bytes are moved into the first match, so section names must be unique in the list.
void set_section(Sections& s, const std::string& name, Bytes bytes) {
  for (auto& [n, b] : s) {
    if (n == name) b = std::move(bytes);
  }
}
void drop_section(Sections& s, const std::string& name) {
  std::erase_if(s, [&](const auto& kv) { return kv.first == name; });
}

// A `tables` section holding a single entry, so that the checksum type byte can be varied on its
// own. The result is 45 bytes: 6 of counts, 33 for the table and 6 empty levels.
Bytes tables_with_entry(uint8_t checksum_type) {
  // Seven levels, one run in level 0, and one table in that run, with the table count in four
  // little-endian bytes.
  Bytes t = {7, 1, 1, 0, 0, 0};
  put_fixed64(t, 11);
  t.push_back(checksum_type);
  t.insert(t.end(), 16, 0xab);
  put_fixed64(t, 0);
  t.insert(t.end(), 6, 0);  // levels 1 to 6
  return t;
}

TEST(VersionFileTest, ReadChecks) {
  // The rows show how the checks are divided. Recovery reads the tree type, tables, blob files,
  // statistics and journal mark, and accepts a wrong format version, level count or filter hash
  // type; check_manifest is the one that refuses those.
  const std::vector<ReadCase> cases = {
      {"accepted as written", [](Sections&) {}, "", ""},
      {"no blob_gc_stats", [](Sections& s) { drop_section(s, "blob_gc_stats"); }, "Unrecoverable", "",
       fmt::format(kMissingSection, "blob_gc_stats", 0)},
      {"no tables", [](Sections& s) { drop_section(s, "tables"); }, "Unrecoverable", "",
       fmt::format(kMissingSection, "tables", 0)},
      {"no blob_files", [](Sections& s) { drop_section(s, "blob_files"); }, "Unrecoverable", "",
       fmt::format(kMissingSection, "blob_files", 0)},
      {"no tree_type", [](Sections& s) { drop_section(s, "tree_type"); }, "Unrecoverable", "",
       fmt::format(kMissingSection, "tree_type", 0)},
      {"table checksum type 1", [](Sections& s) { set_section(s, "tables", tables_with_entry(1)); },
       "InvalidTag((\"ChecksumType\", 1))", ""},
      {"a table entry reads back", [](Sections& s) { set_section(s, "tables", tables_with_entry(0)); }, "", ""},
      {"blob file checksum type 1",
       [](Sections& s) {
         // A count of 1 in four bytes, id 9 in eight, then checksum type 1. The 16 checksum bytes
         // appended next complete the entry, so the type is the single thing wrong with it.
         Bytes b = {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1};
         b.insert(b.end(), 16, 0);
         set_section(s, "blob_files", b);
       },
       "InvalidTag((\"ChecksumType\", 1))", ""},
      {"tree type 2", [](Sections& s) { set_section(s, "tree_type", {2}); }, "InvalidHeader(\"TreeType\")", ""},
      {"empty tree_type", [](Sections& s) { set_section(s, "tree_type", {}); }, "UnexpectedEof", ""},
      {"format version 2", [](Sections& s) { set_section(s, "format_version", {2}); }, "", "InvalidVersion(2)"},
      {"format version 4", [](Sections& s) { set_section(s, "format_version", {4}); }, "", "InvalidVersion(4)"},
      {"format version 0 before the tree type",
       [](Sections& s) {
         // Two faults at once reveal the order of the checks. Version 0 is reported although the
         // level count is wrong too, so it is refused before the level count is looked at.
         set_section(s, "format_version", {0});
         set_section(s, "level_count", {8});
       },
       "", "InvalidVersion(0)"},
      {"format version 1 after the level count",
       [](Sections& s) {
         // The counterpart of the case above: with version 1 the level count's Unrecoverable wins,
         // so this version is refused at a later point than version 0.
         set_section(s, "format_version", {1});
         set_section(s, "level_count", {8});
       },
       "", "Unrecoverable"},
      {"no format_version", [](Sections& s) { drop_section(s, "format_version"); }, "", "Unrecoverable",
       fmt::format(kMissingSection, "format_version", 0)},
      // Fewer levels are padded by the open; more cannot be kept.
      {"level count 6", [](Sections& s) { set_section(s, "level_count", {6}); }, "", ""},
      {"level count 8", [](Sections& s) { set_section(s, "level_count", {8}); }, "", "Unrecoverable",
       "version #0 has 8 levels; a tree has 7"},
      {"level count 0", [](Sections& s) { set_section(s, "level_count", {0}); }, "", "Unrecoverable"},
      {"no level_count", [](Sections& s) { drop_section(s, "level_count"); }, "", "Unrecoverable"},
      {"filter hash type 1", [](Sections& s) { set_section(s, "filter_hash_type", {1}); }, "", "Unrecoverable"},
      {"filter hash type of two bytes", [](Sections& s) { set_section(s, "filter_hash_type", {0, 0}); }, "",
       "Unrecoverable"},
      {"empty filter hash type", [](Sections& s) { set_section(s, "filter_hash_type", {}); }, "", "UnexpectedEof"},
      {"no crate_version", [](Sections& s) { drop_section(s, "crate_version"); }, "", ""},
      {"bytes left in tables", [](Sections& s) { set_section(s, "tables", {7, 0, 0, 0, 0, 0, 0, 0, 1, 2}); }, "", ""},
      {"run without tables", [](Sections& s) { set_section(s, "tables", {1, 1, 0, 0, 0, 0}); }, "Unrecoverable", "",
       "run without tables in version #0"},
      {"table count beyond the section",
       [](Sections& s) { set_section(s, "tables", {1, 1, 0xff, 0xff, 0xff, 0xff}); }, "UnexpectedEof", ""},
      {"run count beyond the section", [](Sections& s) { set_section(s, "tables", {1, 200, 1, 0, 0, 0}); },
       "UnexpectedEof", ""},
      {"level count beyond the section", [](Sections& s) { set_section(s, "tables", {255, 0, 0}); },
       "UnexpectedEof", ""},
      {"blob file count beyond the section",
       [](Sections& s) { set_section(s, "blob_files", {0xff, 0xff, 0xff, 0x0f, 1, 2, 3}); }, "UnexpectedEof", ""},
      {"gc entry count beyond the section",
       [](Sections& s) { set_section(s, "blob_gc_stats", {0x10, 0, 0, 0, 1, 2, 3}); }, "UnexpectedEof", ""},
      {"a journal mark", [](Sections& s) { s.emplace_back("journal_mark", Bytes(16, 1)); }, "", ""},
      {"a journal mark of 15 bytes", [](Sections& s) { s.emplace_back("journal_mark", Bytes(15, 1)); },
       "Unrecoverable", "", "journal_mark section of version #0 has 15 bytes, not 16"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Built anew for each case, so one row's change cannot carry over into the next.
    Sections sections = empty_tree_sections();
    c.change(sections);
    install(dir, 0, archive_of(sections));
    ScopedLogCapture logs;
    const auto rec = recover_version(dir.path().string(), *FileOps::system());
    // An Unrecoverable's text is checked with the log's below.
    const auto describe = [](const Error& e) {
      // Reduces an error to a short text: the bare word for Unrecoverable, the kind for an I/O
      // error, and the debug text for the rest, such as InvalidVersion(2).
      if (e.get_if<err::Unrecoverable>() != nullptr) return std::string("Unrecoverable");
      return io_kind(e).empty() ? e.debug() : io_kind(e);
    };
    if (!c.recover_error.empty()) {
      ASSERT_FALSE(rec);
      EXPECT_EQ(describe(rec.error()), c.recover_error);
    } else {
      ASSERT_TRUE(rec) << rec.error().debug();
      const auto m = check_manifest((dir / "v0").string(), 0, *FileOps::system());
      if (c.manifest_error.empty()) {
        EXPECT_TRUE(m) << m.error().debug();
      } else {
        ASSERT_FALSE(m);
        EXPECT_EQ(describe(m.error()), c.manifest_error);
      }
    }
    if (!c.log.empty()) {
      const auto events = logs.find(c.log);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, LogLevel::Error);
    }
  }
}

TEST(VersionFileTest, AnyChangedByteIsCaughtThroughCurrent) {
  TempDir dir;
  ASSERT_TRUE(persist_version(dir.path().string(), sample_version(), *FileOps::system()));
  const Bytes good = read_file(dir / "v3");
  const Checksum expected(hash128(good));
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flipping one bit always yields a different byte. `current` is left alone, so it keeps the
    // checksum of the undamaged file.
    bad[i] ^= 0x01;
    write_file(dir / "v3", bad);
    const auto r = recover_version(dir.path().string(), *FileOps::system());
    ASSERT_FALSE(r) << i;
    const auto* mismatch = r.error().get_if<err::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr) << i;
    EXPECT_EQ(mismatch->got, Checksum(hash128(bad)));
    EXPECT_EQ(mismatch->expected, expected);
  }
  // A file one byte short is also a checksum mismatch and not an UnexpectedEof, because the
  // checksum is compared before the sections are parsed.
  write_file(dir / "v3", Bytes(good.begin(), good.end() - 1));
  EXPECT_NE(recover_version(dir.path().string(), *FileOps::system()).error().get_if<err::ChecksumMismatch>(), nullptr);
}

// Every truncation and one-byte change of a real file, parsed without the checksum check,
// gives an error or a well-formed recovery.
TEST(VersionFileTest, DamagedFilesNeverCrashTheParser) {
  TempDir dir;
  ASSERT_TRUE(persist_version(dir.path().string(), sample_version(), *FileOps::system()));
  const Bytes good = read_file(dir / "v3");
  const std::string path = (dir / "damaged").string();
  // Counts the damaged files that still parse. Without it the test would also pass if the parser
  // refused every input, and the checks on the recovered values would never run.
  size_t parsed = 0;
  // An ASSERT inside this lambda returns from the lambda alone, so the loops below go on to the
  // next input after a failure.
  auto check = [&](const Bytes& bytes) {
    write_file(path, bytes);
    const auto r = read_version_file(path, 3, *FileOps::system());
    (void)check_manifest(path, 3, *FileOps::system());
    // An error is a valid outcome here. What follows applies to a recovery that was handed out: no
    // empty runs, blob files in id order, and a tree type that is one of the two known values.
    if (!r) return;
    ++parsed;
    for (const auto& level : r->levels) {
      for (const auto& run : level) ASSERT_FALSE(run.empty());
    }
    ASSERT_TRUE(std::is_sorted(r->blob_files.begin(), r->blob_files.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    ASSERT_LE(uint8_t(r->tree_type), 1);
  };
  // Every proper prefix is tried, from the empty file up to one byte short of the whole.
  for (size_t n = 0; n < good.size(); ++n) check(Bytes(good.begin(), good.begin() + long(n)));
  for (size_t i = 0; i < good.size(); ++i) {
    // Flips the lowest bit, the highest bit, and all eight bits of the byte, which turns small
    // counts into slightly different, large and nearly maximal ones.
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      Bytes bad = good;
      bad[i] ^= x;
      check(bad);
    }
  }
  EXPECT_GT(parsed, 0u);  // changes inside table checksums and ids still parse
}

TEST(VersionFileTest, TooManyRunsInALevelIsRefusedBeforeWriting) {
  TempDir dir;
  ASSERT_TRUE(
      persist_version(dir.path().string(), Version::create(0, TreeType::Standard), *FileOps::system()));
  std::vector<RunPtr> runs;
  // A level's run count is stored in one byte, so 255 is the most it can hold and 256 would wrap
  // to 0. All tables share the range a to b, so no two of these runs could be joined to lower the
  // number.
  for (uint64_t i = 0; i < 256; ++i) runs.push_back(std::make_shared<const store::Run>(std::vector<TablePtr>{table(i, "a", "b")}));
  // The seven slots share one empty Level; slot 0 is then given its own.
  std::vector<LevelPtr> levels(7, std::make_shared<const Level>());
  levels[0] = std::make_shared<const Level>(std::move(runs));
  const Version big = Version::from_levels(1, TreeType::Standard, levels, std::make_shared<const BlobFileList>(),
                                           std::make_shared<const FragmentationMap>());
  const auto r = persist_version(dir.path().string(), big, *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), "InvalidInput");
  // The refusal has to come before anything is written: there is no v1 file, and `current` still
  // names version 0.
  EXPECT_FALSE(std::filesystem::exists(dir / "v1"));
  EXPECT_EQ(read_current(dir.path().string(), *FileOps::system())->version_id, 0u);
}

// persist_version failing at each of its system calls (the version file's open, writes and
// sync, the folder sync, and every call of replacing `current`) leaves `current` naming the
// old or the new version, and the version it names reads back verified.
TEST(VersionFileTest, AFailureAtAnyCallLeavesAVerifiedVersion) {
  using quelm::testing::FileOp;
  using quelm::testing::FileOpSet;
  using quelm::testing::kAnyWrite;
  const Version old_version = sample_version();
  const Version new_version = old_version.with_new_l0_run({table(9, "q", "r")});

  // A run without failures that records how often persist_version makes each kind of call. These
  // counts set the bounds of the loops below, so new calls are covered without editing the test.
  quelm::testing::FailingFileOps counting;
  {
    TempDir dir;
    ASSERT_TRUE(persist_version(dir.path().string(), new_version, counting));
  }
  ASSERT_GE(counting.count(kAnyWrite), 1u);
  ASSERT_EQ(counting.count(FileOp::Rename), 1u);

  size_t points = 0;
  // Each kind is failed separately. `skip` is the number of calls of that kind let through first,
  // so the inner loop moves the failure from the first such call to the last.
  const FileOpSet calls[] = {FileOp::Open, kAnyWrite, quelm::testing::kFileSync, FileOp::DirSync, FileOp::Rename};
  for (const FileOpSet call : calls) {
    for (size_t skip = 0; skip < counting.count(call); ++skip, ++points) {
      SCOPED_TRACE(::testing::Message() << "call " << call << " after " << skip);
      TempDir dir;
      ASSERT_TRUE(persist_version(dir.path().string(), old_version, *FileOps::system()));
      quelm::testing::FailingFileOps ops;
      ops.fail(call, call == kAnyWrite ? ENOSPC : EIO, skip);
      EXPECT_FALSE(persist_version(dir.path().string(), new_version, ops));

      // Recovery uses the system's operations, so the injected failure affects the write alone.
      const auto rec = recover_version(dir.path().string(), *FileOps::system());
      ASSERT_TRUE(rec) << rec.error().debug();
      // Only a failure after the rename of `current` (its folder sync) leaves the new version.
      const bool renamed = ops.count(FileOp::Rename) == 1;
      EXPECT_EQ(rec->version_id, renamed ? 4u : 3u);
      if (!renamed) {
        EXPECT_EQ(*rec, sample_recovery(3));
      } else {
        // Table 9 (q to r) is added in front of {3} and {1, 2}. Table 3 (b to e) does not overlap
        // it and joins its run, sorted by key as {3, 9}, so the new table is the last one of the
        // first run.
        EXPECT_EQ(rec->levels[0][0].back().id, 9u);
      }
      // rfind with position 0 tests for a prefix: it returns 0 just when the name starts with
      // .tmp. No temporary file may remain after a failure.
      for (const auto& name : quelm::testing::list_dir(dir.path())) EXPECT_NE(name.rfind(".tmp", 0), 0u) << name;

      // A later persist of the same version succeeds over the left-over file.
      ASSERT_TRUE(persist_version(dir.path().string(), new_version, *FileOps::system()));
      EXPECT_EQ(recover_version(dir.path().string(), *FileOps::system())->version_id, 4u);
    }
  }
  // Keeps the loops from passing without having tried anything, for instance if the counting run
  // had recorded no calls.
  EXPECT_GE(points, 6u);
}

// The new version file's folder entry is durable before `current` points at it: the folder is
// synced after the version file's last sync and before `current` is renamed into place.
// Without that sync a crash could leave a `current` naming a version file that is not there.
TEST(VersionFileTest, FolderIsSyncedBetweenTheVersionFileAndTheRenameOfCurrent) {
  using quelm::testing::FileOp;
  TempDir dir;
  const std::string folder = dir.path().string();
  ASSERT_TRUE(persist_version(folder, sample_version(), *FileOps::system()));
  const Version next = sample_version().with_new_l0_run({table(9, "q", "r")});
  quelm::testing::FailingFileOps ops;
  ASSERT_TRUE(persist_version(folder, next, ops));

  const auto calls = ops.calls();
  // Descriptor calls are recorded under the system's name for the file.
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  const std::string vfile = (real / version_file_name(next.id())).string();
  // The rename is recorded under the path the caller passed in, so this one is built from `folder`
  // and not from the canonical path.
  const std::string current = folder + "/current";
  // Index of the first matching call at or after `from`, or -1 when there is none.
  auto index_of = [&](auto&& pred, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (pred(calls[i])) return long(i);
    }
    return -1L;
  };
  // The last sync counts, because data written after an earlier one would not be covered by it.
  long last_vfile_sync = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    const bool file_sync = calls[i].op == FileOp::Fsync || calls[i].op == FileOp::Fdatasync;
    if (file_sync && calls[i].path == vfile) last_vfile_sync = long(i);
  }
  ASSERT_GE(last_vfile_sync, 0) << "the version file is never synced";
  const long rename = index_of([&](const auto& c) { return c.op == FileOp::Rename && c.to == current; });
  ASSERT_GE(rename, 0);
  // The search starts at the version file's last sync, so an earlier folder sync is not mistaken
  // for the needed one. Replacing `current` syncs the folder as well, after its rename, so finding
  // a sync is not enough and its position is compared too.
  const long folder_sync = index_of(
      [&](const auto& c) { return c.op == FileOp::DirSync && std::filesystem::path(c.path) == real; },
      size_t(last_vfile_sync));
  ASSERT_GE(folder_sync, 0) << "the folder is not synced after the version file";
  EXPECT_LT(folder_sync, rename) << "the folder is synced only after current was replaced";
}

TEST(VersionFileTest, ShortAndInterruptedCallsStillWriteTheWholeVersion) {
  TempDir dir;
  quelm::testing::FailingFileOps ops;
  ops.interrupt_each_call = true;
  // At 7 bytes a transfer, the 248 bytes of section contents alone take at least 36 transfers, so
  // a writer that did not continue after a short write would leave a file that fails recovery.
  ops.limit_transfers(7);
  ASSERT_TRUE(persist_version(dir.path().string(), sample_version(), ops));
  const auto rec = recover_version(dir.path().string(), *FileOps::system());
  ASSERT_TRUE(rec) << rec.error().debug();
  EXPECT_EQ(*rec, sample_recovery(3));
}

}  // namespace
}  // namespace quelm::store::version_file_test

// A store folder damaged at rest: every file the store wrote, deleted, cut short or with a
// byte flipped, then opened and read. Each case must end in an error (at the open or at a
// read) or in exactly the records written before: never in an empty or older store without a
// word. Also the lost files the open must not mistake: a lost version file is no new folder,
// a keyspace without a tree pointer whose writes are all in the journal is no unfinished
// keyspace, and a lost lock file holds nothing.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/file_io.h"
#include "store/lsm/version_file.h"
#include "store/ostrel/database.h"
#include "store/ostrel/worker.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::folder_damage_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::TempDir;

// What the fixture writes: "a" has its first writes in a table and the rest (a delete among
// them) after it; "b" is written only after that table.
using Records = std::map<std::string, std::map<std::string, std::string>>;

Records expected_records() {
  Records r;
  for (int i = 0; i < 30; ++i) r["a"][fmt::format("k{:02}", i)] = fmt::format("a-{}", i);
  r["a"].erase("k05");
  for (int i = 0; i < 10; ++i) r["b"][fmt::format("j{}", i)] = fmt::format("b-{}", i);
  return r;
}

// How the fixture's store was left: closed as the product closes it (every write in tables,
// no journal holding any), or dropped with writes still only in its journal, as a kill leaves it.
enum class Left { Closed, Killed };

Config config_at(const fs::path& path) {
  Config config = Config::create(path.string(), FileOps::system()).value();
  config.worker_threads = 0;  // the test's own steps only: the same files every time
  return config;
}

void build(const fs::path& path, Left left) {
  Database db = Database::open(config_at(path)).value();
  const Keyspace a = db.keyspace("a").value();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.insert(as_bytes(fmt::format("k{:02}", i)), as_bytes(fmt::format("a-{}", i))));
  ASSERT_TRUE(a.tree().tree().rotate_memtable());
  const SupervisorInner& sup = *db.inner().supervisor;
  ASSERT_TRUE(run_flush_worker(a, sup.write_buffer_manager, sup.snapshot_tracker));
  for (int i = 20; i < 30; ++i) ASSERT_TRUE(a.insert(as_bytes(fmt::format("k{:02}", i)), as_bytes(fmt::format("a-{}", i))));
  ASSERT_TRUE(a.remove(as_bytes("k05")));
  const Keyspace b = db.keyspace("b").value();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.insert(as_bytes(fmt::format("j{}", i)), as_bytes(fmt::format("b-{}", i))));
  if (left == Left::Closed) {
    ASSERT_TRUE(db.flush_to_tables());
  }
  ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
}

// Every file under `root`, relative to it, then every keyspace folder with a "/" after it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  std::vector<std::string> folders;
  if (fs::exists(root / "keyspaces")) {
    for (const auto& e : fs::directory_iterator(root / "keyspaces")) {
      if (e.is_directory()) folders.push_back(fs::relative(e.path(), root).string() + "/");
    }
  }
  std::sort(folders.begin(), folders.end());
  out.insert(out.end(), folders.begin(), folders.end());
  return out;
}

// The file's kind: its path with the numbers taken out.
std::string kind_of(const std::string& rel) { return std::regex_replace(rel, std::regex("[0-9]+"), "#"); }

// The length of the file without the zeros a journal is extended with ahead of use.
uint64_t used_length(const fs::path& file) {
  FileOps& ops = *FileOps::system();
  const ScopedFd fd = open_fd(file.string(), O_RDONLY, 0, ops).value();
  return end_of_nonzero_bytes(fd.get(), 0, fs::file_size(file), file.string(), ops).value();
}

enum class Damage { Delete, Cut, Flip };
std::string_view damage_name(Damage d) {
  switch (d) {
    case Damage::Delete: return "deleted";
    case Damage::Cut: return "cut to half";
    case Damage::Flip: return "middle byte flipped";
  }
  return "?";
}

// Damages the file, or deletes the folder whole; false when the damage does not apply (a file
// without used bytes, a folder not deleted).
bool damage(const fs::path& file, Damage d) {
  if (file.string().ends_with("/")) {
    if (d != Damage::Delete) return false;
    fs::remove_all(file);
    return true;
  }
  const uint64_t used = used_length(file);
  switch (d) {
    case Damage::Delete: fs::remove(file); return true;
    case Damage::Cut:
      if (used == 0) return false;
      fs::resize_file(file, used / 2);
      return true;
    case Damage::Flip: {
      if (used == 0) return false;
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(std::streamoff(used / 2));
      const int byte = f.get();
      f.seekp(std::streamoff(used / 2));
      f.put(char(byte ^ 0xFF));
      return true;
    }
  }
  return false;
}

// Every record of the keyspace, by one range read.
KeyspaceResult<std::map<std::string, std::string>> records_of(const Keyspace& keyspace) {
  std::map<std::string, std::string> got;
  auto iter = QUELM_TRY(keyspace.range(store::Bound::unbounded(), store::Bound::unbounded()));
  while (auto pair = iter.next()) {
    if (!*pair) return ostrel::fail(pair->error());
    got[std::string((*pair)->key.str())] = std::string((*pair)->value.str());
  }
  return got;
}

// What opening and reading the folder gave: "error: ..." or "records" when every record read
// back exactly, else the first difference.
std::string judge(const fs::path& path) {
  auto opened = Database::open(config_at(path));
  if (!opened) return "error: " + opened.error().debug();
  const Records want = expected_records();
  for (const auto& [name, records] : want) {
    auto keyspace = opened->keyspace(name);
    if (!keyspace) return "error: " + keyspace.error().debug();
    auto read = records_of(*keyspace);
    if (!read) return "error: " + read.error().debug();
    const std::map<std::string, std::string>& got = *read;
    if (got != records) {
      return fmt::format("WRONG: keyspace {} reads {} records of {} without an error", name, got.size(),
                         records.size());
    }
    // Point reads go through the filters and the index, which a range does not ask.
    for (const auto& [key, value] : records) {
      auto v = keyspace->get(as_bytes(key));
      if (!v) return "error: " + v.error().debug();
      if (!*v || (*v)->str() != value) return fmt::format("WRONG: keyspace {} misses {} without an error", name, key);
    }
  }
  return "records";
}

struct Outcomes {
  std::set<std::string> kinds;
  std::vector<std::string> lines;
  std::vector<std::string> faults;
};

Outcomes run_table(Left left) {
  TempDir dir;
  build(dir / "pristine", left);
  Outcomes out;
  int n = 0;
  for (const std::string& rel : files_under(dir / "pristine")) {
    const std::string kind = kind_of(rel);
    // A journal's tail is what a kill tears: with writes that live only there, the store
    // cannot tell a cut or a flip from a write that never completed, nor a lost journal from
    // one a flush emptied. The engine's log holds those writes again; the closed folder's
    // journals, which hold nothing the tables lack, are in the table.
    if (left == Left::Killed && kind == "#.jnl") continue;
    out.kinds.insert(kind);
    for (const Damage d : {Damage::Delete, Damage::Cut, Damage::Flip}) {
      const fs::path path = dir / fmt::format("case{}", n++);
      build(path, left);
      if (!damage(path / rel, d)) continue;
      const std::string outcome = judge(path);
      const std::string line = fmt::format("{} {}: {}", rel, damage_name(d), outcome);
      out.lines.push_back(line);
      if (!outcome.starts_with("error: ") && outcome != "records") out.faults.push_back(line);
      fs::remove_all(path);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(FolderDamageTest, EveryDamagedFileGivesAnErrorOrEveryRecord) {
  const std::set<std::string> closed_kinds = {"version", "lock", "#.jnl", "keyspaces/#/current",
                                              "keyspaces/#/v#", "keyspaces/#/tables/#", "keyspaces/#/"};
  for (const Left left : {Left::Closed, Left::Killed}) {
    SCOPED_TRACE(left == Left::Closed ? "closed" : "killed");
    const Outcomes out = run_table(left);
    for (const std::string& kind : closed_kinds) {
      if (left == Left::Killed && kind == "#.jnl") continue;
      EXPECT_TRUE(out.kinds.contains(kind)) << "the table lost the kind " << kind;
    }
    EXPECT_TRUE(out.faults.empty()) << joined(out.faults) << "\nall cases:\n" << joined(out.lines);
  }
}

// The mends the table's cases rest on, with the errors they give.
TEST(FolderDamageTest, ALostVersionFileIsNoNewFolder) {
  TempDir dir;
  build(dir / "db", Left::Closed);
  fs::remove(dir / "db" / "version");
  const std::vector<std::string> before = files_under(dir / "db");
  auto opened = Database::open(config_at(dir / "db"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().debug(),
            fmt::format("Io(Os {{ code: 0, kind: InvalidData, message: \"corrupt store: the version file {} is "
                        "missing, but the folder holds {}; no new store is created over it\" }})",
                        (dir / "db" / "version").string(), (dir / "db" / "keyspaces" / "0").string()));
  EXPECT_EQ(files_under(dir / "db"), before) << "nothing is written beside the old files";

  // A folder whose keyspaces are gone but whose journal holds a batch is no new folder either.
  TempDir other;
  build(other / "db", Left::Killed);
  fs::remove(other / "db" / "version");
  fs::remove_all(other / "db" / "keyspaces");
  opened = Database::open(config_at(other / "db"));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().debug().find("holds " + (other / "db" / "0.jnl").string() + "; no new store"),
            std::string::npos)
      << opened.error().debug();
  EXPECT_FALSE(fs::exists(other / "db" / "version"));
}

// A keyspace that never flushed has no tree pointer: its tree writes its first version at its
// first flush, and its writes are all in the journal. Its folder opens as an empty tree and the
// replay fills it, whether the journal is active or sealed, and whether the folder holds
// nothing (as this store leaves it), the empty v0 and pointer older stores wrote, or that v0
// with its pointer lost. The open must not take any of them for an interrupted creation.
TEST(FolderDamageTest, AKeyspaceWithoutATreePointerOpensWithItsJournalWrites) {
  enum class Layout { NoPointer, OldV0, OldV0PointerLost };
  for (const bool sealed : {false, true}) {
    for (const Layout layout : {Layout::NoPointer, Layout::OldV0, Layout::OldV0PointerLost}) {
      SCOPED_TRACE(fmt::format("{} journal, layout {}", sealed ? "sealed" : "active", int(layout)));
      TempDir dir;
      build(dir / "db", Left::Killed);
      const fs::path b = dir / "db" / "keyspaces" / "2";  // "b": no table
      if (sealed) {
        // The next open continues in a new journal once the old one is sealed by a rotation.
        Config config = config_at(dir / "db");
        config.journal_rotation_threshold = 0;
        Database db = Database::open(std::move(config)).value();
        ASSERT_TRUE(rotate_journal_past(*db.inner().supervisor, 0).value());
      }
      ASSERT_TRUE(fs::is_empty(b / "tables"));
      ASSERT_FALSE(fs::exists(b / "current")) << "a keyspace that never flushed writes no version";
      if (layout != Layout::NoPointer) {
        ASSERT_TRUE(store::persist_version(b.string(), store::Version::create(0, store::TreeType::Standard),
                                           *FileOps::system()));
      }
      if (layout == Layout::OldV0PointerLost) fs::remove(b / "current");
      EXPECT_EQ(judge(dir / "db"), "records");
      EXPECT_EQ(judge(dir / "db"), "records") << "the first open's replay and journal continue";
    }
  }
}

// A lost keyspace folder, the meta keyspace's among them, fails the open and names the folder;
// the other keyspaces' folders stay.
TEST(FolderDamageTest, ALostKeyspaceFolderFailsTheOpenNamingIt) {
  struct Case {
    const char* folder;
    const char* says;  // the message, up to the folder
  };
  const Case cases[] = {
      {"1", R"(corrupt store: keyspace \"a\" is named in the meta keyspace but its folder )"},  // as the debug form quotes
      {"0", "corrupt store: the meta keyspace folder "},
  };
  for (const Left left : {Left::Closed, Left::Killed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", left == Left::Closed ? "closed" : "killed", c.folder));
      TempDir dir;
      build(dir / "db", left);
      const fs::path keyspaces = dir / "db" / "keyspaces";
      fs::remove_all(keyspaces / c.folder);
      auto opened = Database::open(config_at(dir / "db"));
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().debug().find(std::string(c.says) + (keyspaces / c.folder).string() + " is missing"),
                std::string::npos)
          << opened.error().debug();
      EXPECT_TRUE(fs::exists(keyspaces / "2" / "tables")) << "nothing is deleted";
    }
  }
}

// A table file deleted or cut fails the open with an error that names the file and what is
// wrong with it, the kind staying Storage(Unrecoverable): the caller may see nothing else.
TEST(FolderDamageTest, ALostOrCutTableNamesItsFileInTheError) {
  TempDir dir;
  build(dir / "pristine", Left::Closed);
  std::string table;  // one of keyspace "a"'s tables, relative to the store
  for (const std::string& rel : files_under(dir / "pristine")) {
    if (rel.starts_with("keyspaces/1/tables/")) table = rel;
  }
  ASSERT_FALSE(table.empty());
  struct Case {
    Damage damage;
    std::string says;
  };
  const Case cases[] = {
      {Damage::Delete, "the version lists table files that are missing: {file}"},
      {Damage::Cut, "{file}: Invalid archive header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(damage_name(c.damage));
    const fs::path store = dir / fmt::format("case{}", int(c.damage));
    build(store, Left::Closed);
    ASSERT_TRUE(damage(store / table, c.damage));
    auto opened = Database::open(config_at(store));
    ASSERT_FALSE(opened);
    const std::string says = std::regex_replace(c.says, std::regex("\\{file\\}"), (store / table).string());
    EXPECT_EQ(opened.error().debug(), "Storage(Unrecoverable(\"" + says + "\"))");
  }
}

// A lost tree pointer of a keyspace with tables, the meta keyspace's among them, fails the
// open with an error that names the pointer's file; the kind stays what it was (the meta keyspace's tree refuses, the others' folders are checked
// before their trees open). Nothing of the keyspace's folder is deleted.
TEST(FolderDamageTest, ALostTreePointerNamesItsFileInTheError) {
  struct Case {
    const char* folder;
    const char* kind;  // the error's debug form, up to its message
    const char* says;  // the message, up to the pointer's path
  };
  const Case cases[] = {
      {"0", "Storage(Unrecoverable(\"", "the tree pointer "},
      {"1", "Io(Os { code: 0, kind: InvalidData, message: \"", "corrupt store: keyspace folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    build(dir / "db", Left::Closed);
    const fs::path folder = dir / "db" / "keyspaces" / c.folder;
    ASSERT_TRUE(fs::remove(folder / "current"));
    const std::vector<std::string> before = files_under(folder);
    auto opened = Database::open(config_at(dir / "db"));
    ASSERT_FALSE(opened);
    const std::string debug = opened.error().debug();
    EXPECT_TRUE(debug.starts_with(std::string(c.kind) + c.says)) << debug;
    EXPECT_NE(debug.find((folder / "current").string() + " is missing"), std::string::npos) << debug;
    EXPECT_EQ(files_under(folder), before);
  }
}

// The offset of the batch that journals `key` with `value` in the folder's only journal.
uint64_t batch_offset(const fs::path& journal, std::string_view key, std::string_view value) {
  const std::vector<uint8_t> bytes = quelm::testing::read_file(journal);
  const std::string item = std::string(key) + std::string(value);
  const auto at = std::search(bytes.begin(), bytes.end(), item.begin(), item.end());
  EXPECT_NE(at, bytes.end()) << key;
  return uint64_t(at - bytes.begin()) - 21 - 13;  // the Item's head, and the batch's Start before it
}

// Opens the store at `store` and reads "a" and "b" whole ("b" left out when empty).
Records read_store(const fs::path& store) {
  Database db = Database::open(config_at(store)).value();
  Records got;
  for (const char* name : {"a", "b"}) got[name] = records_of(db.keyspace(name).value()).value();
  if (got["b"].empty()) got.erase("b");
  return got;
}

// The killed fixture at `store`, its journal cut to its written bytes (without its unwritten
// 64 MiB, which the tests read and write whole): the journal's path.
fs::path killed_fixture_journal(const fs::path& store) {
  build(store, Left::Killed);
  const fs::path journal = store / "0.jnl";
  fs::resize_file(journal, used_length(journal));
  return journal;
}

// A marker tag no writer makes (111, a letter of another writer's value, say) where a batch of
// a killed store's journal begins. With whole batches after it, it is damage: the open fails
// naming the journal, the offset and where the whole batches end, and changes nothing, and
// doing what the error says (the journal put back as it was) opens the store with every record.
// As the last batch it is a torn tail: the open cuts it (setting its bytes aside) and keeps
// every record before it.
TEST(FolderDamageTest, ABadMarkerTagInTheJournalNamesItsPlaceOrIsCutAsATornTail) {
  TempDir dir;
  const fs::path store = dir / "db";
  const fs::path journal = killed_fixture_journal(store);
  const uint64_t middle = batch_offset(journal, "k25", "a-25");
  const uint64_t last = batch_offset(journal, "j9", "b-9");
  const std::vector<uint8_t> pristine = quelm::testing::read_file(journal);
  Records before_last = expected_records();
  before_last["b"].erase("j9");


  std::vector<uint8_t> damaged = pristine;
  damaged[middle] = 111;
  quelm::testing::write_file(journal, damaged);
  auto refused = Database::open(config_at(store));
  ASSERT_FALSE(refused);
  const std::string text = refused.error().debug();
  EXPECT_NE(text.find(fmt::format("journal {} is damaged at offset {}: InvalidTag((\\\"JournalMarkerTag\\\", 111))",
                                  journal.string(), middle)),
            std::string::npos)
      << text;
  EXPECT_EQ(quelm::testing::read_file(journal), damaged);
  EXPECT_NE(text.find(fmt::format("Its batches before offset {} are whole", middle)), std::string::npos) << text;
  EXPECT_NE(text.find("No file was changed: put the journal back as it was"), std::string::npos) << text;
  quelm::testing::write_file(journal, pristine);
  EXPECT_EQ(read_store(store), expected_records());

  damaged = pristine;
  damaged[last] = 111;
  quelm::testing::write_file(journal, damaged);
  EXPECT_EQ(read_store(store), before_last);
  EXPECT_EQ(fs::file_size(journal), last) << "cut before the torn batch";
  EXPECT_TRUE(fs::exists(store / "0.jnl.corrupt")) << "what was cut is set aside";
}

// A batch's sequence number lies in its Start marker, which its checksum does not cover.
// Damaged to a number at or below the one before it (or above the one after), replayed, its
// writes would lose to older writes of their keys, or a later batch's to its own. The open
// refuses naming the journal and the batch's offset, reads and writable alike, and changes no
// file; the journal put back as it was opens the store with every record.
TEST(FolderDamageTest, ABatchSequenceNumberOutOfOrderIsDamage) {
  TempDir dir;
  const fs::path store = dir / "db";
  const fs::path journal = killed_fixture_journal(store);
  const uint64_t middle = batch_offset(journal, "k25", "a-25");
  const uint64_t next = batch_offset(journal, "k26", "a-26");
  const std::vector<uint8_t> pristine = quelm::testing::read_file(journal);
  struct Case {
    const char* name;
    uint64_t seqno;     // written into the middle batch's Start
    uint64_t refused;   // the offset of the batch the open names
  };
  const Case cases[] = {
      {"lowered to 0", 0, middle},
      {"one below its own", decode_fixed64(pristine.data() + middle + 5) - 1, middle},
      {"raised past the next batch's", uint64_t{1} << 40, next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = pristine;
    encode_fixed64(damaged.data() + middle + 5, c.seqno);
    quelm::testing::write_file(journal, damaged);
    for (const bool read_only : {true, false}) {
      Config config = config_at(store);
      config.read_only = read_only;
      auto refused = Database::open(std::move(config));
      ASSERT_FALSE(refused);
      const std::string text = refused.error().debug();
      EXPECT_NE(text.find(fmt::format("journal {} is damaged: the batch at offset {} has sequence number",
                                      journal.string(), c.refused)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("put it back as it was"), std::string::npos) << text;
      EXPECT_EQ(quelm::testing::read_file(journal), damaged);
    }
  }
  quelm::testing::write_file(journal, pristine);
  EXPECT_EQ(read_store(store), expected_records());
}

// A killed store whose journal holds a long run of batches (3,000 single writes): every record
// comes back; damage far into it is refused naming its offset, and a damaged sequence number
// before that damage (a few batches or a thousand before it) is what the open names, as a pass
// that reads and inserts one batch at a time meets it first, however far a reader reads ahead;
// the last batch damaged is a torn tail cut with every write before it kept.
TEST(FolderDamageTest, ALongJournalsFirstDamageInOrderIsNamed) {
  TempDir dir;
  const fs::path store = dir / "db";
  constexpr int kWrites = 3000;
  Records all;
  {
    Database db = Database::open(config_at(store)).value();
    const Keyspace a = db.keyspace("a").value();
    const Keyspace b = db.keyspace("b").value();
    for (int i = 0; i < kWrites; ++i) {
      const Keyspace& ks = i % 3 == 0 ? b : a;
      const std::string key = fmt::format("n{:04}", i);
      const std::string value = fmt::format("v-{}", i);
      ASSERT_TRUE(ks.insert(as_bytes(key), as_bytes(value)));
      all[i % 3 == 0 ? "b" : "a"][key] = value;
    }
    ASSERT_TRUE(db.persist(journal::PersistMode::SyncAll));
  }
  const fs::path journal = store / "0.jnl";
  fs::resize_file(journal, used_length(journal));
  const std::vector<uint8_t> pristine = quelm::testing::read_file(journal);
  const auto at = [&](int i) { return batch_offset(journal, fmt::format("n{:04}", i), fmt::format("v-{}", i)); };
  const uint64_t last = at(kWrites - 1);
  ASSERT_EQ(read_store(store), all);

  const auto bad_tag = [&](int i) {
    return fmt::format("journal {} is damaged at offset {}: InvalidTag((\\\"JournalMarkerTag\\\", 111))", journal.string(), at(i));
  };
  const auto seqno_zero = [&](int i) {
    return fmt::format("journal {} is damaged: the batch at offset {} has sequence number 0", journal.string(), at(i));
  };
  struct Case {
    const char* name;
    std::optional<int> seqno_zeroed;  // the write whose batch's sequence number is made 0
    std::optional<int> tag_damaged;   // the write whose batch's marker tag is made 111
    std::string says;
  };
  const Case cases[] = {
      {"a bad marker tag far in", std::nullopt, 2500, bad_tag(2500)},
      {"a sequence number out of order a thousand batches before it", 1500, 2500, seqno_zero(1500)},
      {"a sequence number out of order a few batches before it", 1500, 1510, seqno_zero(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = pristine;
    if (c.seqno_zeroed) encode_fixed64(damaged.data() + at(*c.seqno_zeroed) + 5, 0);
    if (c.tag_damaged) damaged[at(*c.tag_damaged)] = 111;
    quelm::testing::write_file(journal, damaged);
    for (const bool read_only : {true, false}) {
      Config config = config_at(store);
      config.read_only = read_only;
      auto refused = Database::open(std::move(config));
      ASSERT_FALSE(refused);
      const std::string text = refused.error().debug();
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_EQ(quelm::testing::read_file(journal), damaged);
    }
  }
  quelm::testing::write_file(journal, pristine);
  EXPECT_EQ(read_store(store), all);

  std::vector<uint8_t> damaged = pristine;
  damaged[last] = 111;
  quelm::testing::write_file(journal, damaged);
  Records before_last = all;
  before_last["a"].erase("n2999");
  EXPECT_EQ(read_store(store), before_last);
  EXPECT_EQ(fs::file_size(journal), last) << "cut before the torn batch";
}

// Every file under `root`, one per line, with its length and a hash of its bytes.
std::string contents_under(const fs::path& root) {
  std::string out;
  for (const std::string& rel : files_under(root)) {
    if (rel.ends_with("/")) {
      out += rel + "\n";
      continue;
    }
    const std::vector<uint8_t> bytes = quelm::testing::read_file(root / rel);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out += fmt::format("{} {} bytes, hash {:016x}\n", rel, bytes.size(), std::hash<std::string_view>{}(text));
  }
  return out;
}

// contents_under without the version files a newer one of the same keyspace supersedes: every
// writable open of a tree removes those, which nothing reads.
std::string without_superseded_versions(const std::string& listing) {
  const std::regex version("^(keyspaces/[0-9]+/)v([0-9]+) .*$");
  std::map<std::string, uint64_t> newest;
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    std::smatch m;
    if (std::regex_match(line, m, version)) newest[m[1]] = std::max<uint64_t>(newest[m[1]], std::stoull(m[2]));
  }
  std::string out;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, version) && std::stoull(m[2]) < newest[m[1]]) continue;
    out += line + "\n";
  }
  return out;
}

// The killed fixture's journal losing writes that "a"'s table holds (k00 to k19): cut at a
// batch's start below them, emptied, or deleted. A crash cannot leave that, since a table is
// written only once the journal is durable through it; opening would serve "a" from its table
// beside a journal that lost the rest of those times. The open refuses naming the keyspace and
// the journal, changes no file (makes no new journal either; only the version files a newer one
// supersedes go, as at every open), and the journal put back as it was opens the store with
// every record.
TEST(FolderDamageTest, AJournalThatLostWritesATableHoldsIsRefusedAndOpensPutBack) {
  TempDir dir;
  const fs::path store = dir / "db";
  const fs::path journal = killed_fixture_journal(store);
  const std::vector<uint8_t> pristine = quelm::testing::read_file(journal);
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* says;
  };
  const Case cases[] = {
      {"cut at a batch the table holds", [&] { fs::resize_file(journal, batch_offset(journal, "k10", "a-10")); },
       "but the journals end at sequence number"},
      {"emptied", [&] { fs::resize_file(journal, 0); }, "holds no whole batch"},
      {"deleted", [&] { fs::remove(journal); }, "no journal is left in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quelm::testing::write_file(journal, pristine);
    c.damage();
    const std::string before = without_superseded_versions(contents_under(store));
    for (const bool read_only : {true, false}) {
      Config config = config_at(store);
      config.read_only = read_only;
      auto refused = Database::open(std::move(config));
      ASSERT_FALSE(refused);
      const std::string text = refused.error().debug();
      EXPECT_NE(text.find("keyspace \\\"a\\\" holds writes up to sequence number"), std::string::npos) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("put it back as it was"), std::string::npos) << text;
      EXPECT_EQ(without_superseded_versions(contents_under(store)), before) << "a refused open changed a file";
    }
    quelm::testing::write_file(journal, pristine);
    EXPECT_EQ(read_store(store), expected_records());
  }
}


// A read-only open reads what a writable one would, and leaves every file as it found it: the
// newest journal's torn tail is skipped, not cut or set aside; a journal a newer one sealed is
// not flushed to tables and deleted, for no worker starts (a clean close's mark may name that
// journal for the next writable open); an unnamed keyspace folder stays. A folder without a
// store is refused, and nothing is made there.
TEST(FolderDamageTest, AReadOnlyOpenReadsTheJournalsAndChangesNoFile) {
  const auto read_only_at = [](const fs::path& path) {
    Config config = config_at(path);
    config.read_only = true;
    config.worker_threads = 2;
    return config;
  };
  const auto read_all = [](const Database& db) {
    Records got;
    for (const char* name : {"a", "b"}) got[name] = records_of(db.keyspace(name).value()).value();
    return got;
  };
  TempDir dir;

  // The newest journal cut inside its last batch, as a kill leaves it, and an unnamed folder.
  const fs::path torn = dir / "torn";
  build(torn, Left::Killed);
  const fs::path journal = torn / "0.jnl";
  fs::resize_file(journal, used_length(journal));
  fs::resize_file(journal, (batch_offset(journal, "j9", "b-9") + fs::file_size(journal)) / 2);
  fs::create_directory(torn / "keyspaces" / "77");
  Records before_last = expected_records();
  before_last["b"].erase("j9");
  const auto pristine = contents_under(torn);
  {
    Database db = Database::open(read_only_at(torn)).value();
    EXPECT_EQ(read_all(db), before_last);
  }
  EXPECT_EQ(contents_under(torn), pristine) << "a read-only open changed a file";
  {
    Database db = Database::open(config_at(torn)).value();
    EXPECT_EQ(read_all(db), before_last);
  }
  EXPECT_FALSE(fs::exists(torn / "keyspaces" / "77")) << "the writable open deletes the unnamed folder";

  // A journal sealed by a newer, empty one: a writable open would flush it and delete it.
  const fs::path sealed = dir / "sealed";
  build(sealed, Left::Killed);
  ASSERT_TRUE(journal::Journal::create_new((sealed / "1.jnl").string(), FileOps::system()));
  const auto written = contents_under(sealed);
  {
    Database db = Database::open(read_only_at(sealed)).value();
    EXPECT_EQ(read_all(db), expected_records());
    const std::lock_guard lock(db.inner().worker_pool->threads_mu);
    EXPECT_TRUE(db.inner().worker_pool->threads.empty()) << "a read-only open started workers";
  }
  EXPECT_EQ(contents_under(sealed), written) << "a read-only open changed a file";

  const fs::path none = dir / "none";
  fs::create_directory(none);
  const auto refused = Database::open(read_only_at(none));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("a read-only open found no store at"), std::string::npos)
      << refused.error().debug();
  EXPECT_TRUE(fs::is_empty(none));
}

TEST(FolderDamageTest, ALostLockFileIsMadeAgainAndStillLocks) {
  TempDir dir;
  build(dir / "db", Left::Closed);
  fs::remove(dir / "db" / "lock");
  auto opened = Database::open(config_at(dir / "db"));
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_TRUE(fs::exists(dir / "db" / "lock"));
  auto second = Database::open(config_at(dir / "db"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "Locked");
}

}  // namespace
}  // namespace quelm::ostrel::folder_damage_test

// The super-version history: snapshot lookup, the manifest GC and its version files, and the
// point read's walk through memtables and runs.
#include "store/lsm/super_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "store/lsm/fake_handles.h"
#include "store/lsm/version_file.h"
#include "testing/temp_dir.h"

namespace quelm::store::super_version_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::TempDir;
using quelm::testing::write_file;

// Entries stamped 0, 10 and 20 over versions 0, 1 and 2, with a version file each in `dir`.
SuperVersions history_0_10_20(const TempDir& dir) {
  SuperVersions h(Version::create(0, TreeType::Standard));
  for (uint64_t id : {1, 2}) {
    const SuperVersion& newest = h.newest();
    h.append(SuperVersion{newest.active_memtable, newest.sealed_memtables, Version::create(id, TreeType::Standard),
                          id * 10});
  }
  for (uint64_t id : {0, 1, 2}) write_file(dir / version_file_name(id), {1});
  return h;
}

std::vector<SeqNo> stamps(const SuperVersions& h) {
  std::vector<SeqNo> out;
  for (const SuperVersion& sv : h.entries()) out.push_back(sv.seqno);
  return out;
}

TEST(SuperVersionsTest, ANewHistoryServesEverySnapshot) {
  const SuperVersions h(Version::create(0, TreeType::Standard));
  for (SeqNo s : {SeqNo{0}, SeqNo{1}, SeqNo{1} << 62, UINT64_MAX}) {
    auto sv = h.get_version_for_snapshot(s);
    ASSERT_TRUE(sv);
    EXPECT_EQ(sv->seqno, 0u);
    EXPECT_EQ(sv->active_memtable->id(), 0u);
    EXPECT_TRUE(sv->sealed_memtables->empty());
  }
}

TEST(SuperVersionsTest, LookupTakesTheNewestEntryStampedBelowTheSnapshot) {
  TempDir dir;
  const SuperVersions h = history_0_10_20(dir);
  const std::pair<SeqNo, SeqNo> cases[] = {{0, 0}, {1, 0}, {10, 0}, {11, 10}, {20, 10}, {21, 20}, {UINT64_MAX, 20}};
  for (const auto& [snapshot, stamp] : cases) {
    auto sv = h.get_version_for_snapshot(snapshot);
    ASSERT_TRUE(sv);
    EXPECT_EQ(sv->seqno, stamp) << "snapshot " << snapshot;
    EXPECT_EQ(sv->version.id(), stamp / 10);
  }
}

TEST(SuperVersionsTest, ManifestGcKeepsWhatSnapshotsAtTheWatermarkNeed) {
  struct Case {
    SeqNo watermark;
    std::vector<SeqNo> left;
    std::vector<bool> files;  // v0, v1, v2 still on disk
  };
  const Case cases[] = {
      {0, {0, 10, 20}, {true, true, true}},
      {5, {0, 10, 20}, {true, true, true}},
      {15, {10, 20}, {false, true, true}},
      {100, {20}, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watermark);
    TempDir dir;
    SuperVersions h = history_0_10_20(dir);
    ASSERT_TRUE(h.maintenance(dir.path().string(), c.watermark, *FileOps::system()));
    EXPECT_EQ(stamps(h), c.left);
    for (uint64_t id : {0, 1, 2}) EXPECT_EQ(fs::exists(dir / version_file_name(id)), c.files[id]) << id;
    // Every snapshot at or above the watermark still finds its entry.
    EXPECT_TRUE(h.get_version_for_snapshot(std::max<SeqNo>(c.watermark, 1)));
  }
}

// Entries stamped 0, 10, .., 40 over versions 0 to 4, each with a memtable of its own holding
// one entry (as after a flush each install has a new active one), a version file each in `dir`.
SuperVersions history_of_five(const TempDir& dir) {
  SuperVersions h(Version::create(0, TreeType::Standard));
  const auto fill = [](const MemtablePtr& m, uint64_t id) {
    m->insert(InternalValue::from_components(Slice(fmt::format("key{}", id)), Slice(std::string(100, 'v')), id * 10 + 1,
                                             ValueType::Value)
                  .value());
  };
  fill(h.newest().active_memtable, 0);
  for (uint64_t id = 1; id <= 4; ++id) {
    auto active = std::make_shared<Memtable>(id);
    fill(active, id);
    h.append(SuperVersion{active, std::make_shared<const SealedMemtables>(), Version::create(id, TreeType::Standard),
                          id * 10});
  }
  for (uint64_t id = 0; id <= 4; ++id) write_file(dir / version_file_name(id), {1});
  return h;
}

// The GC by read points keeps the entry each held snapshot reads and everything from the one
// the visible point reads, dropping the entries between snapshots (and their memtables), so
// that a snapshot held across many installs keeps one set of memtables, not all of them.
TEST(SuperVersionsTest, GcByReadPointsKeepsWhatEachSnapshotReadsAndNothingBetween) {
  struct Case {
    std::vector<SeqNo> points;  // held snapshots ascending, then the visible sequence number
    std::vector<SeqNo> left;
  };
  const Case cases[] = {
      {{}, {0, 10, 20, 30, 40}},
      {{45}, {40}},
      {{35}, {30, 40}},
      {{15, 45}, {10, 40}},
      {{11, 12, 20, 45}, {10, 40}},
      {{5, 25, 45}, {0, 20, 40}},
      {{0, 41}, {0, 40}},
      {{1, 11, 21, 31, 41}, {0, 10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.points));
    TempDir dir;
    SuperVersions h = history_of_five(dir);
    std::vector<SeqNo> read_before;
    for (SeqNo p : c.points) read_before.push_back(h.get_version_for_snapshot(p)->seqno);
    ASSERT_TRUE(h.keep_for_read_points(dir.path().string(), c.points, *FileOps::system()));
    EXPECT_EQ(stamps(h), c.left);
    for (uint64_t id = 0; id <= 4; ++id) {
      const bool kept = std::ranges::find(c.left, id * 10) != c.left.end();
      EXPECT_EQ(fs::exists(dir / version_file_name(id)), kept) << id;
    }
    // Every held snapshot, and every one opened at or above the visible point, reads the
    // entry it read before.
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(h.get_version_for_snapshot(c.points[i])->seqno, read_before[i]) << c.points[i];
    }
    if (!c.points.empty()) {
      EXPECT_EQ(h.get_version_for_snapshot(UINT64_MAX)->seqno, 40u);
    }
    // The memtables of the dropped entries are no longer held.
    uint64_t superseded = 0;
    for (size_t i = 0; i + 1 < h.entries().size(); ++i) superseded += h.entries()[i].active_memtable->memory_usage();
    EXPECT_EQ(h.memtable_memory().superseded, superseded);
    EXPECT_EQ(h.memtable_memory().newest, h.newest().active_memtable->memory_usage());
  }
  // A failed deletion stops the GC there: that entry and the ones behind it stay.
  TempDir dir;
  SuperVersions h = history_of_five(dir);
  fs::remove(dir / version_file_name(2));
  fs::create_directory(dir / version_file_name(2));
  write_file(dir / version_file_name(2) / "x", {1});
  ASSERT_FALSE(h.keep_for_read_points(dir.path().string(), {45}, *FileOps::system()));
  EXPECT_EQ(stamps(h), (std::vector<SeqNo>{20, 30, 40}));
  fs::remove_all(dir / version_file_name(2));
  ASSERT_TRUE(h.keep_for_read_points(dir.path().string(), {45}, *FileOps::system()));
  EXPECT_EQ(stamps(h), (std::vector<SeqNo>{40}));
  EXPECT_EQ(h.memtable_memory().superseded, 0u);
}

TEST(SuperVersionsTest, ManifestGcSkipsMissingFilesAndStopsAtAFailedDeletion) {
  TempDir dir;
  SuperVersions h = history_0_10_20(dir);
  fs::remove(dir / "v0");
  // v1 cannot be deleted: a folder of that name with a file inside.
  fs::remove(dir / "v1");
  fs::create_directory(dir / "v1");
  write_file(dir / "v1" / "x", {1});
  auto gc = h.maintenance(dir.path().string(), 100, *FileOps::system());
  ASSERT_FALSE(gc);
  EXPECT_EQ(stamps(h), (std::vector<SeqNo>{10, 20}));
  fs::remove_all(dir / "v1");
  ASSERT_TRUE(h.maintenance(dir.path().string(), 100, *FileOps::system()));
  EXPECT_EQ(stamps(h), (std::vector<SeqNo>{20}));
  // One entry: nothing to do, whatever the watermark.
  ASSERT_TRUE(h.maintenance(dir.path().string(), UINT64_MAX, *FileOps::system()));
  EXPECT_TRUE(fs::exists(dir / "v2"));
}

TEST(SuperVersionsTest, ASnapshotBelowEveryEntryIsAnErrorWithTheHistoryLogged) {
  TempDir dir;
  SuperVersions h = history_0_10_20(dir);
  ASSERT_TRUE(h.maintenance(dir.path().string(), 100, *FileOps::system()));
  ScopedLogCapture logs;
  auto sv = h.get_version_for_snapshot(5);
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().debug(), "Unrecoverable");
  EXPECT_EQ(logs.find("Failed to find a SuperVersion for snapshot with seqno=5").size(), 1u);
  EXPECT_EQ(logs.find("-> 2, seqno=20").size(), 1u);
}

// A table that counts its reads and holds one entry per key of its range.
class CountingTable final : public TableHandle {
 public:
  CountingTable(uint64_t id, std::string min, std::string max, SeqNo seqno)
      : id_(id), range_{Slice(min), Slice(max)}, seqno_(seqno) {}
  uint64_t id() const override { return id_; }
  const KeyRange& key_range() const override { return range_; }
  SeqNo lowest_seqno() const override { return seqno_; }
  SeqNo highest_seqno() const override { return seqno_; }
  uint64_t file_size() const override { return 1; }
  u128 created_at() const override { return 0; }
  Checksum checksum() const override { return Checksum(id_); }
  SeqNo global_seqno() const override { return 0; }
  StoreResult<std::vector<BlobFileReference>> list_blob_file_references() const override {
    return std::vector<BlobFileReference>{};
  }
  StoreResult<uint64_t> referenced_blob_bytes() const override { return 0; }
  StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t) const override {
    reads.fetch_add(1);
    if (seqno <= seqno_) return std::nullopt;
    return InternalValue::from_components(key, as_bytes("t" + std::to_string(id_)), seqno_, ValueType::Value);
  }
  void mark_deleted() const override {}

  mutable std::atomic<int> reads{0};

 private:
  uint64_t id_;
  KeyRange range_;
  SeqNo seqno_;
};

TEST(PointReadTest, WalksMemtablesThenOneTablePerRun) {
  auto low = std::make_shared<CountingTable>(1, "a", "c", 1);
  auto high = std::make_shared<CountingTable>(2, "m", "z", 2);
  auto deep = std::make_shared<CountingTable>(3, "a", "z", 0);
  auto with_deep = Version::create(0, TreeType::Standard).with_new_l0_run({deep}).with_moved({3}, 4);
  ASSERT_TRUE(with_deep);
  const Version version = with_deep->with_new_l0_run({low, high});
  SuperVersions h(version);
  const SuperVersion sv = h.newest();

  // Between the two tables of level 0's run: only the deep table is read.
  auto got = get_internal_entry_from_version(sv, as_bytes("f"), 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value.str(), "t3");
  EXPECT_EQ(low->reads + high->reads, 0);
  EXPECT_EQ(deep->reads, 1);

  // In range of table 2: found there, the deeper level is not read.
  got = get_internal_entry_from_version(sv, as_bytes("q"), 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value.str(), "t2");
  EXPECT_EQ(deep->reads, 1);

  // Memtables come first, the newest sealed one before older ones; a tombstone there hides
  // the tables, and so does a weak tombstone.
  auto older = std::make_shared<Memtable>(1);
  auto newer = std::make_shared<Memtable>(2);
  older->insert(*InternalValue::from_components(as_bytes("b"), as_bytes("old"), 5, ValueType::Value));
  newer->insert(*InternalValue::from_components(as_bytes("b"), as_bytes("new"), 6, ValueType::Value));
  newer->insert(*InternalValue::from_components(as_bytes("q"), {}, 7, ValueType::WeakTombstone));
  sv.active_memtable->insert(*InternalValue::from_components(as_bytes("a"), {}, 8, ValueType::Tombstone));
  const SuperVersion with_sealed{sv.active_memtable, std::make_shared<const SealedMemtables>(SealedMemtables{older, newer}),
                                 version, 0};
  const int reads_before = low->reads + high->reads + deep->reads;
  got = get_internal_entry_from_version(with_sealed, as_bytes("b"), 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value.str(), "new");
  EXPECT_FALSE(*get_internal_entry_from_version(with_sealed, as_bytes("q"), 100));
  EXPECT_FALSE(*get_internal_entry_from_version(with_sealed, as_bytes("a"), 100));
  EXPECT_EQ(low->reads + high->reads + deep->reads, reads_before);
  // Below the tombstone's sequence number the table's value shows again.
  got = get_internal_entry_from_version(with_sealed, as_bytes("q"), 7);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value.str(), "t2");
}

}  // namespace
}  // namespace quelm::store::super_version_test

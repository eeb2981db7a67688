/*
 * Tests the in-memory Version and its parts: runs, levels, run optimisation and the edits that
 * derive one version from another. Fake tables with chosen key ranges are put into runs, an edit
 * is applied, and the resulting layout is compared as table ids per run. Edits return a new
 * version with the next id and leave their input alone; comparing the handles of levels, blob file
 * lists and statistics shows which parts are shared instead of copied. The order of runs matters
 * throughout, since newer data stands in front.
 */
#include "store/lsm/version.h"

#include <gtest/gtest.h>

#include <map>

#include "store/lsm/fake_handles.h"

namespace quelm::store::version_test {
namespace {

using testing::blob;
using testing::table;
using Ids = std::vector<std::vector<uint64_t>>;  // table ids per run

Ids ids_of(const std::vector<RunPtr>& runs) {
  Ids out;
  for (const RunPtr& r : runs) {
    // Added before the tables are read, so a run without tables would show up as an empty list
    // instead of disappearing.
    out.emplace_back();
    for (const TablePtr& t : r->tables()) out.back().push_back(t->id());
  }
  return out;
}
Ids ids_of(const Level& level) { return ids_of(level.runs()); }

// A table per id with the given ranges, for building runs by id.
class Tables {
 public:
  // Creates one fake per id and keeps it, so every list or run made from this object holds the
  // same handle. A change made through operator[] is therefore seen by versions that already
  // contain the table.
  explicit Tables(std::map<uint64_t, std::pair<std::string, std::string>> ranges) {
    for (auto& [id, r] : ranges) tables_[id] = table(id, r.first, r.second);
  }
  // Keeps the order of the ids and does not sort by key, which lets tests build unsorted or
  // overlapping runs. An id without a range makes `at` throw.
  std::vector<TablePtr> list(const std::vector<uint64_t>& ids) const {
    std::vector<TablePtr> out;
    for (uint64_t id : ids) out.push_back(tables_.at(id));
    return out;
  }
  // Makes new Run objects at each call. A test that compares run handles has to keep the returned
  // vector.
  std::vector<RunPtr> runs(const Ids& ids) const {
    std::vector<RunPtr> out;
    for (const auto& run : ids) out.push_back(std::make_shared<const Run>(list(run)));
    return out;
  }
  std::shared_ptr<testing::FakeTable> operator[](uint64_t id) const { return tables_.at(id); }

 private:
  std::map<uint64_t, std::shared_ptr<testing::FakeTable>> tables_;
};

TEST(OptimizeRunsTest, Cases) {
  const Tables t({{1, {"a", "c"}},
                  {2, {"a", "c"}},
                  {3, {"a", "c"}},
                  {4, {"m", "n"}},
                  {5, {"m", "m"}},
                  {6, {"c", "e"}},
                  {7, {"x", "z"}},
                  {8, {"b", "b"}}});
  struct Case {
    const char* name;
    Ids in;
    Ids want;
  };
  // The longest case, step by step: 1, 2 and 3 all cover a to c, so they end up in three
  // successive runs. Table 4 (m to n) overlaps nothing and goes to run 0. Table 5 (m to m)
  // overlaps 4 there, so it goes to run 1 beside 2. The result is {1, 4}, {2, 5}, {3}.
  const std::vector<Case> cases = {
      {"no runs", {}, {}},
      {"one unsorted run stays", {{7, 1}}, {{7, 1}}},
      {"disjoint older run joins run 0", {{7}, {1}}, {{1, 7}}},
      {"a shared boundary key overlaps", {{1}, {6}}, {{1}, {6}}},
      {"newer overlapping table stays in front", {{2}, {1, 7}}, {{2, 7}, {1}}},
      {"goes right after the last overlapping run", {{1}, {2}, {3, 4}, {5}}, {{1, 4}, {2, 5}, {3}}},
      {"appends after the last run", {{1, 7}, {8}}, {{1, 7}, {8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(optimize_runs(t.runs(c.in))), c.want);
  }
  // Fewer than two runs come back as the same runs.
  const auto one = t.runs({{7, 1}});
  EXPECT_EQ(optimize_runs(one)[0], one[0]);
}

TEST(RunTest, RangeOverlapIndexes) {
  const Tables t({{1, {"b", "d"}}, {2, {"f", "h"}}, {3, {"j", "l"}}});
  // Sorted and disjoint, with gaps between d and f and between h and j, so a range can fall
  // between two tables.
  const store::Run run(t.list({1, 2, 3}));
  using R = std::optional<std::pair<size_t, size_t>>;
  struct Case {
    const char* min;
    const char* max;
    R want;
  };
  // The result is the first and last overlapping position, both included. From c to g touches
  // tables 1 and 2, giving 0 and 1; e to e falls into a gap and gives nothing. Bounds are
  // inclusive, so h to j meets the end of table 2 and the start of table 3, giving 1 and 2.
  for (const Case& c : std::vector<Case>{{"a", "a", std::nullopt},
                                         {"m", "z", std::nullopt},
                                         {"a", "b", R({0, 0})},
                                         {"l", "z", R({2, 2})},
                                         {"e", "e", std::nullopt},
                                         {"c", "g", R({0, 1})},
                                         {"a", "z", R({0, 2})},
                                         {"h", "j", R({1, 2})}}) {
    SCOPED_TRACE(std::string(c.min) + ".." + c.max);
    EXPECT_EQ(run.range_overlap_indexes(as_bytes(c.min), as_bytes(c.max)), c.want);
  }
  EXPECT_EQ(store::Run({}).range_overlap_indexes(as_bytes("a"), as_bytes("z")), std::nullopt);
}

TEST(LevelTest, AggregateKeyRangeAndIds) {
  const Tables t({{1, {"c", "d"}}, {2, {"f", "h"}}, {3, {"a", "e"}}, {4, {"g", "z"}}});
  // The smallest key comes from the second run and the largest from the third, so looking at the
  // first run alone would give the wrong range.
  const Level level(t.runs({{1, 2}, {3}, {4}}));
  const KeyRange r = level.aggregate_key_range();
  EXPECT_EQ(r.min.str(), "a");
  EXPECT_EQ(r.max.str(), "z");
  EXPECT_EQ(level.list_ids(), (std::set<uint64_t>{1, 2, 3, 4}));
  const KeyRange none = Level().aggregate_key_range();
  EXPECT_TRUE(none.min.empty());
  EXPECT_TRUE(none.max.empty());
}

class VersionTest : public ::testing::Test {
 protected:
  // Tables 1 and 3 overlap in b to c, and 6 covers all the others; 1, 2, 4 and 5 are disjoint from
  // one another. GoogleTest builds the fixture anew for each test, so references or failures set
  // on a fake do not reach the next one.
  const Tables t_{{{1, {"a", "c"}},
                   {2, {"m", "p"}},
                   {3, {"b", "d"}},
                   {4, {"x", "z"}},
                   {5, {"e", "f"}},
                   {6, {"a", "z"}}}};
};

TEST_F(VersionTest, NewVersionIsEmptyWithSevenLevels) {
  const Version v = Version::create(0, TreeType::Blob);
  EXPECT_EQ(v.id(), 0u);
  EXPECT_EQ(v.tree_type(), TreeType::Blob);
  EXPECT_EQ(v.level_count(), 7u);
  EXPECT_EQ(v.table_count(), 0u);
  EXPECT_TRUE(v.blob_files()->empty());
  EXPECT_TRUE(v.gc_stats()->empty());
}

TEST_F(VersionTest, NewL0Run) {
  const Version v0 = Version::create(0, TreeType::Standard);
  const Version v1 = v0.with_new_l0_run(t_.list({1}));
  const Version v2 = v1.with_new_l0_run(t_.list({2}));
  EXPECT_EQ(v2.id(), 2u);
  EXPECT_EQ(ids_of(v2.level(0)), (Ids{{1, 2}}));  // disjoint older table joins run 0
  const Version v3 = v2.with_new_l0_run(t_.list({3}));
  // Table 3 goes in front. Table 1 overlaps it and has to stay behind in a second run, while table
  // 2 overlaps nothing and moves up beside 3.
  EXPECT_EQ(ids_of(v3.level(0)), (Ids{{3, 2}, {1}}));
  // Compares handles, not contents: an edit of level 0 shares the other six levels with its input.
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(v3.levels()[i], v2.levels()[i]) << i;
  EXPECT_EQ(v3.blob_files(), v2.blob_files());
  EXPECT_EQ(v3.gc_stats(), v2.gc_stats());

  // An empty run adds nothing but is a new version.
  const Version v4 = v3.with_new_l0_run({});
  EXPECT_EQ(v4.id(), 4u);
  EXPECT_EQ(ids_of(v4.level(0)), (Ids{{3, 2}, {1}}));
  // Only the first run is taken as given.
  const Version v5 = v0.with_new_l0_run(t_.list({6, 1}));
  // Table 6 covers table 1, yet they stay in one run: with no second run in the level, nothing is
  // rearranged. The caller has to supply a proper run.
  EXPECT_EQ(ids_of(v5.level(0)), (Ids{{6, 1}}));
}

TEST_F(VersionTest, NewL0RunWithBlobFilesAndADiff) {
  const Version v0 = Version::create(0, TreeType::Blob).with_new_l0_run({}, {blob(10), blob(11)});
  FragmentationMap diff(FragmentationMap::Entries{{10, {1, 5, 4}}, {99, {1, 1, 1}}});
  const Version v1 = v0.with_new_l0_run(t_.list({1}), {blob(12)}, std::move(diff));
  EXPECT_EQ(v1.blob_files()->size(), 3u);
  EXPECT_TRUE(v1.blob_files()->contains(12));
  EXPECT_EQ(v1.gc_stats()->entries(), (FragmentationMap::Entries{{10, {1, 5, 4}}}));  // 99 is not listed
  EXPECT_EQ(v0.blob_files()->size(), 2u);  // the input is untouched
  EXPECT_TRUE(v0.gc_stats()->empty());
}

TEST_F(VersionTest, MergeReplacesTablesAndReoptimisesEveryLevel) {
  const Version base =
      Version::create(0, TreeType::Standard).with_new_l0_run(t_.list({1})).with_new_l0_run(t_.list({3}));
  // Tables 1 and 3 overlap, so level 0 starts as two runs. This merge removes nothing and only
  // fills level 1, so that the next one has tables to remove in one level and a run to join in
  // another.
  const Version v = *base.with_merge({}, t_.list({2}), 1, std::nullopt, {}, {});
  ASSERT_EQ(ids_of(v.level(0)), (Ids{{3}, {1}}));
  ASSERT_EQ(ids_of(v.level(1)), (Ids{{2}}));
  const auto merged = v.with_merge({1, 3}, t_.list({5}), 1, std::nullopt, {}, {});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id(), v.id() + 1);
  EXPECT_TRUE(ids_of(merged->level(0)).empty());
  // Table 5 (e to f) is disjoint from table 2 (m to p), so the two share a run sorted by key.
  EXPECT_EQ(ids_of(merged->level(1)), (Ids{{5, 2}}));
  EXPECT_EQ(merged->blob_files(), v.blob_files());
  EXPECT_EQ(merged->gc_stats(), v.gc_stats());

  // Without new tables a merge only removes; emptied runs disappear.
  const auto removed = merged->with_merge({5, 2}, {}, 1, std::nullopt, {}, {});
  EXPECT_EQ(removed->table_count(), 0u);
  EXPECT_TRUE(ids_of(removed->level(1)).empty());

  // The valid destinations are levels 0 to 6, so 7 is an error even though table 1 exists.
  EXPECT_FALSE(v.with_merge({1}, {}, 7, std::nullopt, {}, {}));
}

TEST_F(VersionTest, MergeBlobFileListAndStatistics) {
  const Version v = Version::create(0, TreeType::Blob)
                        .with_new_l0_run(t_.list({1}), {blob(10), blob(11)},
                                         FragmentationMap(FragmentationMap::Entries{{10, {1, 1, 1}}, {11, {2, 2, 2}}}));
  // Only new blob files: the statistics stay shared.
  const auto added = v.with_merge({}, {}, 0, std::nullopt, {blob(12)}, {});
  EXPECT_EQ(added->blob_files()->size(), 3u);
  EXPECT_EQ(added->gc_stats(), v.gc_stats());
  // A removal without a diff still copies and prunes the statistics.
  const auto removed = v.with_merge({}, {}, 0, std::nullopt, {blob(12)}, {11, 77});
  // Two files, plus 12, minus 11, leaves two. Id 77 is not in the list and is ignored.
  EXPECT_EQ(removed->blob_files()->size(), 2u);
  EXPECT_FALSE(removed->blob_files()->contains(11));
  EXPECT_EQ(removed->gc_stats()->entries(), (FragmentationMap::Entries{{10, {1, 1, 1}}}));
  // A diff is added and pruned against the new list.
  const auto with_diff =
      v.with_merge({}, {}, 0, FragmentationMap(FragmentationMap::Entries{{10, {1, 9, 9}}, {12, {1, 1, 1}}}), {}, {});
  // File 10 adds up field by field: 1 + 1, 1 + 9 and 1 + 9. File 11 keeps its entry. The entry for
  // 12 is dropped because this edit starts from `v`, whose list has no file 12.
  EXPECT_EQ(with_diff->gc_stats()->entries(),
            (FragmentationMap::Entries{{10, {2, 10, 10}}, {11, {2, 2, 2}}}));
}

TEST_F(VersionTest, MovedTables) {
  const Version v =
      Version::create(0, TreeType::Standard).with_new_l0_run(t_.list({1, 2})).with_new_l0_run(t_.list({6}));
  ASSERT_EQ(ids_of(v.level(0)), (Ids{{6}, {1, 2}}));
  // Into an empty level the moved run stands as collected, overlapping or not.
  const auto moved = v.with_moved({2, 6}, 3);
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_EQ(ids_of(moved->level(0)), (Ids{{1}}));
  // The moved run follows the order in which the tables stand in the source, {6} before {1, 2},
  // and not the order of the ids in the call.
  EXPECT_EQ(ids_of(moved->level(3)), (Ids{{6, 2}}));
  EXPECT_EQ(moved->blob_files(), v.blob_files());
  EXPECT_EQ(moved->gc_stats(), v.gc_stats());
  // Into a level with runs, optimisation separates overlapping moved tables.
  const auto again = moved->with_moved({1}, 3);
  // Table 1 arrives as the front run. Table 6 overlaps it and goes behind, and table 2 overlaps 6
  // and goes behind that, so the old run {6, 2} is split.
  EXPECT_EQ(ids_of(again->level(3)), (Ids{{1}, {6}, {2}}));

  // One list names an unknown table next to a known one, the other names the same table twice.
  // Both are refused as a whole with the same error.
  for (const std::vector<uint64_t>& bad : {std::vector<uint64_t>{1, 99}, {1, 1}}) {
    const auto r = v.with_moved(bad, 1);
    ASSERT_FALSE(r);
    const IoError* io = r.error().get_if<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, "InvalidInput");
    EXPECT_EQ(io->description, "invalid table IDs");
  }
  EXPECT_FALSE(v.with_moved({1}, 7));
}

TEST_F(VersionTest, DroppedTablesCountTheirBlobValuesAsDead) {
  auto a = t_[1];
  auto b = t_[2];
  // Each reference gives a blob file id, then a number of values and two byte totals. Dropping the
  // table adds these figures to that file's statistics.
  a->refs_ = {{10, 3, 600, 300}, {11, 1, 100, 50}};
  b->refs_ = {{10, 2, 400, 200}, {11, 1, 98, 40}};
  // The sizes are chosen against the references: tables 1 and 2 together refer to 600 + 400 = 1000
  // bytes of file 10, its full size, but to 100 + 98 = 198 of the 200 bytes of file 11.
  const Version v =
      Version::create(0, TreeType::Blob).with_new_l0_run({a, b, t_[4]}, {blob(10, 1000), blob(11, 200)});

  std::vector<BlobFilePtr> dropped;
  const auto r = v.with_dropped({1, 2}, dropped);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(ids_of(r->level(0)), (Ids{{4}}));
  // Blob file 10 is dead to the byte; 11 has two bytes left.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->id(), 10u);
  EXPECT_EQ(r->blob_files()->size(), 1u);
  EXPECT_TRUE(r->blob_files()->contains(11));
  // The entry for file 10 stays in the statistics although the file has left the list; unlike a
  // merge that removes blob files, this edit does not prune them.
  EXPECT_EQ(r->gc_stats()->entries(), (FragmentationMap::Entries{{10, {5, 1000, 500}}, {11, {2, 198, 90}}}));

  // Ids that name no table: the next version, sharing everything.
  const auto none = v.with_dropped({99}, dropped);
  EXPECT_EQ(none->id(), v.id() + 1);
  EXPECT_EQ(none->table_count(), 3u);
  EXPECT_EQ(none->blob_files(), v.blob_files());
  EXPECT_EQ(none->gc_stats(), v.gc_stats());

  // A failed reference read ends the edit and leaves the caller's list alone.
  b->fail_ = true;
  // The version holds the same handle as `b`, so the failure set after the version was built takes
  // effect when table 2's references are read.
  std::vector<BlobFilePtr> untouched;
  EXPECT_FALSE(v.with_dropped({1, 2}, untouched));
  EXPECT_TRUE(untouched.empty());
}

TEST_F(VersionTest, FromRecovery) {
  Recovery rec;
  rec.version_id = 9;
  rec.tree_type = TreeType::Blob;
  rec.levels.resize(7);
  // Runs are taken as stored, not optimised.
  rec.levels[0] = {Recovery::RecoveredRun{RecoveredTable{6, {}, 0}},
                   Recovery::RecoveredRun{RecoveredTable{1, {}, 0}, RecoveredTable{2, {}, 0}}};
  rec.gc_stats = FragmentationMap(FragmentationMap::Entries{{10, {1, 2, 3}}});
  // Handles are matched to the recovered entries by id, so their order here need not follow the
  // stored runs.
  const auto opened = t_.list({1, 2, 6});

  const auto v = Version::from_recovery(rec, opened, {blob(10, 5), blob(10, 7)});
  ASSERT_TRUE(v) << v.error().debug();
  EXPECT_EQ(v->id(), 9u);
  EXPECT_EQ(v->tree_type(), TreeType::Blob);
  EXPECT_EQ(ids_of(v->level(0)), (Ids{{6}, {1, 2}}));
  EXPECT_EQ(v->blob_files()->files().at(10)->uncompressed_size(), 7u);  // the later one wins
  // Compares contents, since the version holds its own copy of the recovered statistics.
  EXPECT_EQ(*v->gc_stats(), rec.gc_stats);

  struct Bad {
    const char* name;
    std::vector<Recovery::RecoveredLevel> levels;
  };
  const Recovery::RecoveredLevel unknown_id{Recovery::RecoveredRun{RecoveredTable{99, {}, 0}}};
  const Recovery::RecoveredLevel empty_run{Recovery::RecoveredRun{}};
  for (const Bad& bad : std::vector<Bad>{{"unknown table id", {unknown_id}},
                                         {"run without tables", {empty_run}},
                                         {"no levels", {}}}) {
    SCOPED_TRACE(bad.name);
    // Starts from the recovery that succeeded above and replaces just its levels, so the levels
    // are what makes each case fail.
    Recovery r = rec;
    r.levels = bad.levels;
    const auto failed = Version::from_recovery(r, opened, {});
    ASSERT_FALSE(failed);
    // All three kinds of bad levels end in the same error, so the case name in the trace is what
    // tells them apart.
    EXPECT_EQ(failed.error().debug(), "Unrecoverable");
  }
}

}  // namespace
}  // namespace quelm::store::version_test

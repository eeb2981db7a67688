// The choice of blob files to rewrite, over versions of stand-in tables and blob files: the
// stale share against the threshold, wholly dead files, the age cutoff, files that tables
// outside the compaction still point into, and the errors of reading references.
#include "store/lsm/blob_gc.h"

#include <gtest/gtest.h>

#include "store/lsm/fake_handles.h"

namespace quelm::store::blob_gc_test {
namespace {

using testing::blob;
using testing::FakeTable;
using Entries = FragmentationMap::Entries;

struct TableSpec {
  uint64_t id;
  std::vector<uint64_t> blob_ids;  // referenced blob files
};

// Tables each in a run of their own in level 0; blob files of 1000 uncompressed bytes, ids 1..n.
Version version_of(const std::vector<TableSpec>& tables, uint64_t blob_count, Entries stats,
                   std::shared_ptr<FakeTable>* failing = nullptr) {
  std::vector<RunPtr> runs;
  for (const TableSpec& t : tables) {
    auto table = testing::table(t.id, "k" + std::to_string(t.id), "k" + std::to_string(t.id));
    for (uint64_t b : t.blob_ids) table->refs_.push_back(BlobFileReference{b, 1, 100, 100});
    if (failing != nullptr && *failing == nullptr) *failing = table;
    runs.push_back(std::make_shared<const Run>(std::vector<TablePtr>{table}));
  }
  std::vector<LevelPtr> levels{std::make_shared<const Level>(std::move(runs))};
  for (size_t i = 1; i < Version::kDefaultLevelCount; ++i) levels.push_back(std::make_shared<const Level>());
  BlobFileList::Map files;
  for (uint64_t id = 1; id <= blob_count; ++id) files[id] = blob(id);
  return Version::from_levels(1, TreeType::Blob, std::move(levels),
                              std::make_shared<const BlobFileList>(std::move(files)),
                              std::make_shared<const FragmentationMap>(FragmentationMap(std::move(stats))));
}

std::vector<uint64_t> ids_of(const std::vector<BlobFilePtr>& files) {
  std::vector<uint64_t> ids;
  for (const BlobFilePtr& f : files) ids.push_back(f->id());
  return ids;
}

lsm::KvSeparationOptions opts(float staleness, float age_cutoff) {
  return lsm::KvSeparationOptions{1 << 20, 100, staleness, age_cutoff, CompressionType::None};
}

TEST(BlobGcTest, PickTable) {
  const std::vector<TableSpec> five{{11, {1}}, {12, {2}}, {13, {3}}, {14, {4}}, {15, {5}}};
  const std::set<uint64_t> all{11, 12, 13, 14, 15};
  Entries six_hundred;
  for (uint64_t id = 1; id <= 5; ++id) six_hundred[id] = {6, 600, 600};
  struct Case {
    const char* name;
    std::vector<TableSpec> tables;
    std::set<uint64_t> picked;
    Entries stats;
    float staleness;
    float age_cutoff;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"half dead at 0.5", {{11, {1}}}, {11}, {{1, {5, 500, 500}}}, 0.5f, 1.0f, {1}},
      {"half dead at 0.51", {{11, {1}}}, {11}, {{1, {5, 500, 500}}}, 0.51f, 1.0f, {}},
      {"wholly dead never", {{11, {1}}}, {11}, {{1, {10, 1000, 1000}}}, 0.0f, 1.0f, {}},
      {"no entry for the file", {{11, {1, 2}}}, {11}, {{2, {1, 900, 900}}}, 0.5f, 1.0f, {2}},
      {"empty statistics", {{11, {1}}}, {11}, {}, 0.0f, 1.0f, {}},
      {"referenced twice, once", {{11, {2, 1}}, {12, {1}}}, {11, 12}, {{1, {1, 700, 1}}}, 0.5f, 1.0f, {1}},
      {"oldest half of five", five, all, six_hundred, 0.5f, 0.5f, {1, 2}},
      {"all of five", five, all, six_hundred, 0.5f, 1.0f, {1, 2, 3, 4, 5}},
      {"age cutoff 0", five, all, six_hundred, 0.5f, 0.0f, {}},
      {"outside table keeps the only candidate", {{11, {1}}, {12, {1}}}, {11}, {{1, {5, 600, 600}}}, 0.5f, 1.0f, {}},
      {"outside table keeps one of two", {{11, {1, 2}}, {12, {2}}}, {11}, {{1, {5, 600, 600}}, {2, {5, 600, 600}}},
       0.5f, 1.0f, {1}},
      // The cutoff is applied before the outside tables remove theirs: one of two kept (1),
      // then removed, leaves none even though 2 is free.
      {"cutoff before outside removal", {{11, {1, 2}}, {12, {1}}}, {11}, {{1, {5, 600, 600}}, {2, {5, 600, 600}}},
       0.5f, 0.5f, {}},
  };
  for (const Case& c : cases) {
    const Version v = version_of(c.tables, 5, c.stats);
    auto picked = compaction::pick_blob_files_to_rewrite(c.picked, v, opts(c.staleness, c.age_cutoff));
    ASSERT_TRUE(picked) << c.name << ": " << picked.error().debug();
    EXPECT_EQ(ids_of(*picked), c.expected) << c.name;
  }
}

TEST(BlobGcTest, EmptyBlobFileShareIsNotANumberAndNeverPicked) {
  std::vector<RunPtr> runs;
  auto t = testing::table(11, "a", "a");
  t->refs_.push_back(BlobFileReference{1, 0, 0, 0});
  runs.push_back(std::make_shared<const store::Run>(std::vector<TablePtr>{t}));
  std::vector<LevelPtr> levels{std::make_shared<const Level>(std::move(runs))};
  const Version v = Version::from_levels(
      1, TreeType::Blob, std::move(levels), std::make_shared<const BlobFileList>(BlobFileList::Map{{1, blob(1, 0)}}),
      std::make_shared<const FragmentationMap>(FragmentationMap(Entries{{1, {0, 0, 0}}})));
  auto picked = compaction::pick_blob_files_to_rewrite({11}, v, opts(0.0f, 1.0f));
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->empty());
}

TEST(BlobGcTest, ReferenceErrorsAndAMissingBlobFileFail) {
  // A picked table whose references cannot be read.
  std::shared_ptr<FakeTable> first;
  Version v = version_of({{11, {1}}, {12, {2}}}, 2, {{1, {5, 600, 600}}}, &first);
  first->fail_ = true;
  EXPECT_FALSE(compaction::pick_blob_files_to_rewrite({11}, v, opts(0.5f, 1.0f)));
  // A table outside the compaction, read even with nothing kept.
  EXPECT_FALSE(compaction::pick_blob_files_to_rewrite({12}, v, opts(0.5f, 0.0f)));
  // A reference to a blob file the version lacks.
  v = version_of({{11, {9}}}, 2, {{1, {5, 600, 600}}});
  auto missing = compaction::pick_blob_files_to_rewrite({11}, v, opts(0.5f, 1.0f));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "Unrecoverable");
}

}  // namespace
}  // namespace quelm::store::blob_gc_test

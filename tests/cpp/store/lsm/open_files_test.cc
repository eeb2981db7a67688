// Versions over real table and blob files: the files are written by the table and blob-file
// writers, opened by their readers, and edited, persisted and recovered as a tree does it.
#include "store/lsm/open_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "store/lsm/version.h"
#include "store/lsm/version_file.h"
#include "store/table/blob_reader.h"
#include "store/table/blob_writer.h"
#include "store/table/table_writer.h"
#include "store/lsm/fake_handles.h"
#include "testing/temp_dir.h"

namespace quelm::store::open_files_test {
namespace {

using quelm::testing::TempDir;

constexpr uint64_t kTreeId = 3;
constexpr uint64_t kBlobId = 7;
constexpr size_t kBlobValueSize = 100;

// One table as written: where it lies, the blob references it declares and its checksum.
struct WrittenFile {
  std::string path;
  table::WrittenTable written;
};

// A tree folder with "tables" and "blobs", one blob file of four 100-byte values (keys d to
// g), and tables written by the real table writer.
class OpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "tables");
    std::filesystem::create_directory(dir_ / "blobs");
    auto w = blob::MultiWriter::create(SequenceNumberCounter(kBlobId), dir_.file("blobs"), kTreeId, nullptr,
                                       FileOps::system());
    ASSERT_TRUE(w) << w.error().debug();
    for (const char* key : {"d", "e", "f", "g"}) {
      ASSERT_TRUE(w->write(as_bytes(std::string_view(key)), 1, Bytes(kBlobValueSize, 'v')));
    }
    auto files = std::move(*w).finish();
    ASSERT_TRUE(files && files->size() == 1u);
    blob_ = files->front();
  }

  // Writes table `id` holding `keys` at sequence numbers from `seqno` down, and pointing
  // `refs` values of kBlobValueSize bytes into the blob file.
  WrittenFile write_table(uint64_t id, std::vector<std::string> keys, SeqNo seqno, uint64_t refs = 0) {
    const std::string path = dir_.file("tables/" + std::to_string(id));
    auto w = table::Writer::create(path, id, 0, FileOps::system());
    EXPECT_TRUE(w);
    for (const std::string& k : keys) {
      EXPECT_TRUE(w->write(*InternalValue::from_components(as_bytes(k), as_bytes("value"), seqno--, ValueType::Value)));
    }
    if (refs > 0) {
      w->link_blob_files({{kBlobId, table::LinkedFile{kBlobId, refs, refs * kBlobValueSize, refs * kBlobValueSize}}});
    }
    auto done = std::move(*w).finish();
    EXPECT_TRUE(done && *done);
    return {path, **done};
  }

  TablePtr open(const WrittenFile& f, SeqNo global_seqno = 0) {
    auto t = table::Table::recover(f.path, f.written.checksum, global_seqno, kTreeId, cache_, nullptr, false, false, FileOps::system());
    EXPECT_TRUE(t) << t.error().debug();
    return make_table_handle(std::move(*t));
  }

  // Opens the tables and blob files a recovery lists, as a tree open does, and rebuilds the
  // version.
  Version reopen(const Recovery& rec) {
    std::vector<TablePtr> tables;
    for (const auto& level : rec.levels) {
      for (const auto& run : level) {
        for (const RecoveredTable& t : run) {
          const WrittenFile f{dir_.file("tables/" + std::to_string(t.id)), {t.id, t.checksum}};
          tables.push_back(open(f, t.global_seqno));
        }
      }
    }
    std::vector<blob::ListedBlobFile> listed;
    for (const RecoveredBlobFile& b : rec.blob_files) listed.push_back({b.id, b.checksum});
    auto blobs = blob::recover_blob_files(dir_.file("blobs"), listed, kTreeId, nullptr, FileOps::system());
    EXPECT_TRUE(blobs) << blobs.error().debug();
    std::vector<BlobFilePtr> blob_files;
    for (blob::BlobFile& b : blobs->files) blob_files.push_back(make_blob_file_handle(std::move(b)));
    auto v = Version::from_recovery(rec, tables, blob_files);
    EXPECT_TRUE(v) << v.error().debug();
    return *v;
  }

  TempDir dir_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>(1 << 20, 2);
  std::optional<blob::BlobFile> blob_;
};

// Table ids level by level, run by run.
std::vector<std::vector<std::vector<uint64_t>>> shape(const Version& v) {
  std::vector<std::vector<std::vector<uint64_t>>> out;
  for (const LevelPtr& level : v.levels()) {
    auto& runs = out.emplace_back();
    for (const RunPtr& run : level->runs()) {
      auto& ids = runs.emplace_back();
      for (const TablePtr& t : run->tables()) ids.push_back(t->id());
    }
  }
  return out;
}

TEST_F(OpenFilesTest, HandlesReportWhatTheFilesRecord) {
  const WrittenFile plain = write_table(1, {"a", "b", "c"}, 30);
  const WrittenFile linked = write_table(2, {"d", "e"}, 12, 2);
  const TablePtr t1 = open(plain, 100);
  const TablePtr t2 = open(linked);

  EXPECT_EQ(t1->id(), 1u);
  EXPECT_EQ(t1->key_range().min.str(), "a");
  EXPECT_EQ(t1->key_range().max.str(), "c");
  // Stored sequence numbers 28 to 30, read through the global sequence number 100.
  EXPECT_EQ(t1->lowest_seqno(), 128u);
  EXPECT_EQ(t1->highest_seqno(), 130u);
  EXPECT_EQ(t1->global_seqno(), 100u);
  EXPECT_EQ(t1->checksum(), plain.written.checksum);
  EXPECT_EQ(t1->file_size(), std::filesystem::file_size(plain.path));
  EXPECT_EQ(open_table_of(*t1)->path(), plain.path);

  auto none = t1->list_blob_file_references();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refs = t2->list_blob_file_references();
  ASSERT_TRUE(refs) << refs.error().debug();
  EXPECT_EQ(*refs, (std::vector<BlobFileReference>{{kBlobId, 2, 200, 200}}));

  const BlobFilePtr b = make_blob_file_handle(*blob_);
  EXPECT_EQ(b->id(), kBlobId);
  EXPECT_EQ(b->checksum(), blob_->checksum());
  EXPECT_EQ(b->uncompressed_size(), 4 * kBlobValueSize);
  // The file's length, not the stored value bytes its metadata sums (the records' headers,
  // keys and the metadata come on top).
  EXPECT_EQ(b->file_size(), std::filesystem::file_size(blob_->path()));
  EXPECT_GT(b->file_size(), 4 * kBlobValueSize + 4 * blob::kRecordHeaderSize);
  EXPECT_EQ(blob_->metadata().stored_value_bytes, 4 * kBlobValueSize);
  EXPECT_EQ(open_blob_file_of(*b)->path(), blob_->path());

  EXPECT_EQ(open_table_of(*testing::table(1, "a", "c")), nullptr);
  EXPECT_EQ(open_blob_file_of(*testing::blob(kBlobId)), nullptr);
}

// A flush, an overlapping second flush, a merge and a drop over real tables; the result is
// persisted, read back verified and reopened from the files, and a last drop over the reopened
// tables takes the blob file out once every one of its values is dead.
TEST_F(OpenFilesTest, EditsPersistAndReopenOverRealFiles) {
  const WrittenFile f1 = write_table(1, {"a", "b", "c"}, 10);
  const WrittenFile f2 = write_table(2, {"d", "e"}, 10, 2);
  const WrittenFile f3 = write_table(3, {"b", "c"}, 20);
  const WrittenFile f4 = write_table(4, {"f", "g"}, 10, 2);
  const WrittenFile f5 = write_table(5, {"a", "b", "c"}, 20);
  const TablePtr t1 = open(f1), t2 = open(f2), t3 = open(f3), t5 = open(f5);
  const TablePtr t4 = open(f4, 50);  // as if ingested
  const BlobFilePtr b = make_blob_file_handle(*blob_);

  const Version v1 = Version::create(0, TreeType::Blob).with_new_l0_run({t1, t2, t4}, {b});
  const Version v2 = v1.with_new_l0_run({t3});
  // The newer table 3 overlaps table 1 only, so table 1 alone goes to the older run.
  EXPECT_EQ(shape(v2)[0], (std::vector<std::vector<uint64_t>>{{3, 2, 4}, {1}}));

  const auto v3 = v2.with_merge({1, 3}, {t5}, 1, std::nullopt, {}, {});
  ASSERT_TRUE(v3);
  std::vector<BlobFilePtr> dropped;
  const auto v4 = v3->with_dropped({2}, dropped);
  ASSERT_TRUE(v4) << v4.error().debug();
  EXPECT_TRUE(dropped.empty());  // 200 of the blob file's 400 bytes are dead
  EXPECT_EQ(v4->id(), 4u);
  EXPECT_EQ(*v4->gc_stats()->find(kBlobId), (FragmentationEntry{2, 200, 200}));
  const auto expected_shape = shape(*v4);
  EXPECT_EQ(expected_shape[0], (std::vector<std::vector<uint64_t>>{{4}}));
  EXPECT_EQ(expected_shape[1], (std::vector<std::vector<uint64_t>>{{5}}));

  ASSERT_TRUE(persist_version(dir_.path().string(), *v4, *FileOps::system()));
  const auto rec = recover_version(dir_.path().string(), *FileOps::system());
  ASSERT_TRUE(rec) << rec.error().debug();
  EXPECT_EQ(rec->version_id, 4u);
  EXPECT_EQ(rec->tree_type, TreeType::Blob);
  ASSERT_EQ(rec->levels.size(), 7u);
  EXPECT_EQ(rec->levels[0], (Recovery::RecoveredLevel{{RecoveredTable{4, f4.written.checksum, 50}}}));
  EXPECT_EQ(rec->levels[1], (Recovery::RecoveredLevel{{RecoveredTable{5, f5.written.checksum, 0}}}));
  EXPECT_EQ(rec->blob_files, (std::vector<RecoveredBlobFile>{{kBlobId, blob_->checksum()}}));
  EXPECT_EQ(rec->gc_stats, *v4->gc_stats());
  EXPECT_TRUE(check_manifest(dir_.file(version_file_name(4)), 4, *FileOps::system()));

  const Version reopened = reopen(*rec);
  EXPECT_EQ(shape(reopened), expected_shape);
  EXPECT_EQ(reopened.get_table(4)->highest_seqno(), 60u);  // stored 10 + global 50
  EXPECT_EQ(reopened.get_table(5)->checksum(), f5.written.checksum);
  ASSERT_TRUE(reopened.blob_files()->contains(kBlobId));
  EXPECT_EQ(reopened.blob_files()->files().at(kBlobId)->uncompressed_size(), 4 * kBlobValueSize);

  const auto v5 = reopened.with_dropped({4}, dropped);
  ASSERT_TRUE(v5) << v5.error().debug();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->id(), kBlobId);
  EXPECT_EQ(open_blob_file_of(*dropped[0])->path(), dir_.file("blobs/7"));
  EXPECT_TRUE(v5->blob_files()->empty());
  EXPECT_EQ(*v5->gc_stats()->find(kBlobId), (FragmentationEntry{4, 400, 400}));  // kept past the drop

  ASSERT_TRUE(persist_version(dir_.path().string(), *v5, *FileOps::system()));
  const auto rec5 = recover_version(dir_.path().string(), *FileOps::system());
  ASSERT_TRUE(rec5);
  EXPECT_TRUE(rec5->blob_files.empty());
  EXPECT_EQ(shape(reopen(*rec5)), shape(*v5));
}

// A table whose blob list cannot be read fails the drop with the reader's error and leaves the
// caller's list alone.
TEST_F(OpenFilesTest, ADropFailsWhenATableCannotListItsBlobFiles) {
  const WrittenFile f = write_table(2, {"d", "e"}, 10, 2);
  const TablePtr t = open(f);
  // The section's entry count now claims more entries than its bytes hold.
  {
    const auto region = *open_table_of(*t)->regions().linked_blob_files;
    std::fstream file(f.path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(region.offset));
    file.write("\xff\xff\xff\x0f", 4);
    ASSERT_TRUE(file.good());
  }
  std::vector<BlobFilePtr> dropped{make_blob_file_handle(*blob_)};
  const Version v = Version::create(0, TreeType::Blob).with_new_l0_run({t}, {make_blob_file_handle(*blob_)});
  const auto r = v.with_dropped({2}, dropped);
  ASSERT_FALSE(r);
  EXPECT_EQ(dropped.size(), 1u);
}

}  // namespace
}  // namespace quelm::store::open_files_test

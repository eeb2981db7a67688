/*
 * Feeds sorted entries to a MultiWriter and checks how they are split over table files: which ids
 * and files result, where one table ends and the next begins, and which table takes the linked
 * blob files. The finished files are taken apart with InspectedFile, so most checks rest on the
 * bytes on disk. Settings are made before the first write, and finish() consumes the writer. The
 * last test makes file calls fail one after another and compares the directory with the tables
 * reported as finished.
 */
#include "store/table/table_multi_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "store/common/hash.h"
#include "testing/failing_file_ops.h"
#include "store/table/file_inspect.h"

namespace quelm::store::table::table_multi_writer_test {
namespace {

using testing::as_map;
using testing::InspectedFile;
using testing::le64;
using testing::TempDir;

InternalValue iv(const std::string& key, SeqNo seqno, size_t value_len = 8) {
  return InternalValue{InternalKey(Slice(key), seqno, ValueType::Value), Slice(std::string(value_len, 'v'))};
}

// Pads to eight digits so that byte order equals numeric order: 42 becomes "00000042". The number
// may have at most eight digits, because the pad length is unsigned.
std::string key_of(size_t i) {
  std::string k = std::to_string(i);
  return std::string(8 - k.size(), '0') + k;
}

// User keys of every entry of a finished table (full index), in order.
std::vector<std::pair<std::string, SeqNo>> table_keys(const std::string& path) {
  const InspectedFile f(path);
  std::vector<std::pair<std::string, SeqNo>> out;
  // Reads the top-level index as a list of data blocks, all uncompressed. That holds for the
  // writer's default settings used by the callers, but not with a partitioned index, where the
  // entries would point to index blocks.
  for (const auto& h : InspectedFile::handles(f.block_at(f.entry("tli").pos, CompressionType::None))) {
    for (const auto& e : InspectedFile::entries(f.block(h.handle, CompressionType::None))) {
      out.emplace_back(std::string(e.key.user_key.str()), e.key.seqno);
    }
  }
  return out;
}

std::set<std::string> files_in(const TempDir& dir) {
  const auto names = testing::list_dir(dir.path());
  return std::set<std::string>(names.begin(), names.end());
}

MultiWriter make(const TempDir& dir, SequenceNumberCounter counter, uint64_t target) {
  auto w = MultiWriter::create(dir.path().string(), std::move(counter), target, 1, FileOps::system());
  EXPECT_TRUE(w) << (w ? "" : w.error().debug());
  return std::move(*w);
}

TEST(TableMultiWriterTest, TargetZeroGivesOneTablePerUserKeyWithAllItsVersions) {
  TempDir dir;
  SequenceNumberCounter ids(10);
  MultiWriter w = make(dir, ids, 0);
  ASSERT_TRUE(w.use_data_block_size(64));
  // "b" has versions filling several data blocks; they must still share one table.
  const std::vector<std::pair<std::string, SeqNo>> stream = {
      {"a", 3}, {"b", 9}, {"b", 8}, {"b", 7}, {"b", 6}, {"b", 5}, {"c", 1}};
  for (const auto& [k, s] : stream) ASSERT_TRUE(w.write(iv(k, s, 40)));
  auto tables = std::move(w).finish();
  ASSERT_TRUE(tables);
  // Id 10 went to the table created by `new`, deleted empty at the first write.
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].id, 11u);
  EXPECT_EQ((*tables)[1].id, 12u);
  EXPECT_EQ((*tables)[2].id, 13u);
  // The writer was given a copy of `ids`, yet this one has moved on past 10, 11, 12 and 13: copies
  // of the counter share one count.
  EXPECT_EQ(ids.get(), 14u);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"11", "12", "13"}));
  EXPECT_EQ(table_keys(dir.file("11")), (std::vector<std::pair<std::string, SeqNo>>{{"a", 3}}));
  EXPECT_EQ(table_keys(dir.file("12")).size(), 5u);
  // Shows that the five versions of "b" really did fill more than one data block. Otherwise their
  // sharing a table would prove little.
  EXPECT_GT(le64(as_map(InspectedFile(dir.file("12")).meta_at(InspectedFile(dir.file("12")).entry("meta").pos))
                     .at("block_count#data")),
            1u);
  for (const auto& t : *tables) {
    // The reported checksum is the 128-bit hash of the whole file as it lies on disk.
    EXPECT_EQ(t.checksum, Checksum(hash128(testing::read_file(dir.file(std::to_string(t.id))))));
  }
}

TEST(TableMultiWriterTest, RotationWaitsForTheNextUserKey) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0), 2000);
  ASSERT_TRUE(w.use_data_block_size(256));
  std::vector<std::pair<std::string, SeqNo>> stream;
  // Key i gets 1 + i % 9 versions, so runs of one to nine entries meet the target at varying
  // points. The numbers count down because a key's versions have to arrive newest first.
  for (size_t i = 0; i < 60; ++i) {
    for (SeqNo s = 1 + i % 9; s >= 1; --s) stream.emplace_back(key_of(i), s);
  }
  for (const auto& [k, s] : stream) ASSERT_TRUE(w.write(iv(k, s, 30)));
  auto tables = std::move(w).finish();
  ASSERT_TRUE(tables);
  // At least three tables, so that two or more ended by reaching the target and not because the
  // input ran out.
  ASSERT_GT(tables->size(), 2u);

  std::vector<std::pair<std::string, SeqNo>> all;
  std::string previous_last;
  for (size_t t = 0; t < tables->size(); ++t) {
    const std::string path = dir.file(std::to_string((*tables)[t].id));
    const auto keys = table_keys(path);
    ASSERT_FALSE(keys.empty());
    // Strictly greater: an equal key would mean that its versions went on in the next table. The
    // empty start value lies below any key, so the first table passes.
    EXPECT_GT(keys.front().first, previous_last) << "a user key is split over two tables";
    previous_last = keys.back().first;
    all.insert(all.end(), keys.begin(), keys.end());
    const InspectedFile f(path);
    const uint64_t data = f.entry("data").len;
    // The last table ends with the input and may be of any size.
    if (t + 1 < tables->size()) {
      // A table ends at the first new key after its written blocks reach the target, so
      // dropping its last key's blocks leaves it below the target.
      EXPECT_GE(data, 2000u);
    }
  }
  // Joined in table order, the tables give back the input with nothing lost, repeated or moved.
  EXPECT_EQ(all, stream);
}

TEST(TableMultiWriterTest, NoEntriesLeaveNoFile) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0), 1000);
  auto tables = std::move(w).finish();
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());
  // The first table's file is created together with the writer, so finish() has to remove it when
  // nothing was written.
  EXPECT_TRUE(files_in(dir).empty());
}

TEST(TableMultiWriterTest, LinkedBlobFilesGoToTheTableThatHoldsThePointers) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0), 0);
  const auto ind = [](uint64_t file, uint32_t on_disk, uint32_t size) {
    return blob::BlobIndirection{blob::ValueHandle{file, 0, on_disk}, size};
  };
  ASSERT_TRUE(w.write(iv("a", 1)));
  // Registered after "a" was written and before "b" is, so these belong to the table still open
  // for "a". File 7 comes twice and has to be summed into one record.
  w.register_blob(ind(7, 10, 100));
  w.register_blob(ind(9, 5, 50));
  w.register_blob(ind(7, 20, 200));
  ASSERT_TRUE(w.write(iv("b", 1)));  // rotates: "a"'s table takes the pointers
  auto tables = std::move(w).finish();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);

  const InspectedFile first(dir.file(std::to_string((*tables)[0].id)));
  EXPECT_EQ(first.section_names(),
            (std::vector<std::string>{"data", "tli", "filter", "linked_blob_files", "table_version", "meta"}));
  Bytes expected;
  put_fixed32(expected, 2);
  // Per blob file: its id, the number of pointers, the bytes and the bytes on disk. File 7 gives
  // 2, 100 + 200 = 300 and 10 + 20 = 30; file 9 gives 1, 50 and 5.
  for (const uint64_t v : {7, 2, 300, 30, 9, 1, 50, 5}) put_fixed64(expected, v);
  const ByteView list = first.section("linked_blob_files");
  EXPECT_EQ(Bytes(list.begin(), list.end()), expected);
  const InspectedFile second(dir.file(std::to_string((*tables)[1].id)));
  EXPECT_EQ(second.toc().section("linked_blob_files"), nullptr);
}

TEST(TableMultiWriterTest, SettingsReachEveryTable) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0), 0);
  // 4,194,304 is exactly 4 MiB and still allowed; one byte more is refused.
  EXPECT_TRUE(w.use_data_block_size(4'194'304));
  auto refused = w.use_data_block_size(4'194'305);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("data block size must be <= 4 MiB"), std::string::npos);
  EXPECT_FALSE(w.use_bloom_policy(BloomConstructionPolicy::bits_per_key(0.25f)));
  ASSERT_TRUE(w.use_bloom_policy(BloomConstructionPolicy::false_positive_rate(0.01f)));
  w.use_data_block_compression(CompressionType::Lz4);
  w.use_index_block_compression(CompressionType::Lz4);
  w.use_data_block_restart_interval(8);
  w.use_index_block_restart_interval(1);
  w.use_data_block_hash_ratio(0.75f);
  w.use_partitioned_index();
  w.use_partitioned_filter();
  // With target 0 the second key gets a table of its own, made by a rotation, which shows that the
  // settings carry over to later tables.
  for (const char* k : {"a", "b"}) ASSERT_TRUE(w.write(iv(k, 1)));
  auto tables = std::move(w).finish();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  for (const auto& t : *tables) {
    const InspectedFile f(dir.file(std::to_string(t.id)));
    EXPECT_EQ(f.section_names(),
              (std::vector<std::string>{"data", "index", "tli", "filter", "filter_tli", "table_version", "meta"}));
    const auto m = as_map(f.meta_at(f.entry("meta").pos));
    EXPECT_EQ(m.at("compression#data"), Bytes{1});
    EXPECT_EQ(m.at("compression#index"), Bytes{1});
    EXPECT_EQ(m.at("restart_interval#data"), Bytes{8});
    // 0.75f is 0x3F400000 in IEEE 754 single precision, stored here with the low byte first.
    EXPECT_EQ(m.at("data_block_hash_ratio"), (Bytes{0x00, 0x00, 0x40, 0x3f}));
  }
}

TEST(TableMultiWriterTest, AFailureLeavesOnlyTheTablesItReportsFinished) {
  using quelm::testing::FileOp;
  const quelm::testing::FileOpSet steps[] = {FileOp::Open, quelm::testing::kAnyWrite, quelm::testing::kFileSync,
                                             FileOp::DirSync};
  for (const quelm::testing::FileOpSet step : steps) {
    // Lets n matching calls pass and fails the next one. The loop ends with the first run that
    // finishes without meeting its fault, so each call of that kind has failed once by then.
    for (int n = 0;; ++n) {
      TempDir dir;
      auto fp = std::make_shared<quelm::testing::FailingFileOps>();
      fp->fail(step, EIO, n);
      std::vector<WrittenTable> finished;
      StoreStatus outcome;
      if (auto w = MultiWriter::create(dir.path().string(), SequenceNumberCounter(0), 400, 0, fp)) {
        ASSERT_TRUE(w->use_data_block_size(128));
        for (size_t i = 0; i < 40 && outcome; ++i) outcome = w->write(iv(key_of(i), 1, 20));
        if (outcome) {
          auto r = std::move(*w).finish();
          if (r) finished = *r;
          else outcome = store::fail(r.error());
        }
        // After a failed write or finish() the writer can still be asked which tables it had
        // completed.
        if (!outcome) finished = w->finished();
      } else {
        outcome = store::fail(w.error());
      }
      std::set<std::string> expected;
      for (const auto& t : finished) {
        expected.insert(std::to_string(t.id));
        EXPECT_EQ(t.checksum, Checksum(hash128(testing::read_file(dir.file(std::to_string(t.id))))));
      }
      // Equality catches both an unfinished file left behind and a reported table that is gone.
      EXPECT_EQ(files_in(dir), expected) << "step " << step << " #" << n;
      if (outcome) {
        // The run without a fault has to make more than two tables, so that the faults before it
        // also struck in the middle of the work.
        EXPECT_GT(finished.size(), 2u);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quelm::store::table::table_multi_writer_test

#include "storage/wal/sharded_wal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/crc32c.h"
#include "base/log.h"
#include "storage/wal/wal_reader.h"
#include "wal_test_util.h"

namespace quelm::sharded_wal_test {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileOps;
using testing::FileOp;
using testing::TempDir;
using testing::read_file;
using testing::read_text;
using testing::write_file;

std::unique_ptr<ShardedWal> open_log(const fs::path& base, ShardedWalOptions o = testing::sharded_options()) {
  auto wal = ShardedWal::open(base, o);
  if (!wal) ADD_FAILURE() << wal.error().message();
  return wal ? std::move(*wal) : nullptr;
}

struct ShardContents {
  std::vector<uint64_t> counts;               // records that take a position
  std::map<uint64_t, WalRecord> by_position;  // what replay would see, merged
  std::vector<std::optional<WalRecord>> starts;  // each shard's file-start marker
  std::vector<WalRecord> durable_markers;
};

// Reads every shard the way replay does and merges them by global position.
ShardContents read_shards(const fs::path& base, uint64_t n) {
  ShardContents out;
  out.starts.resize(n);
  for (uint64_t s = 0; s < n; ++s) {
    uint64_t k = 0;
    uint64_t first_position = s;
    const fs::path p = wal_shard_path(base, s, n);
    if (fs::exists(p)) {
      auto reader = WalReader::open(p, s, *FileOps::system());
      EXPECT_TRUE(reader) << reader.error().message();
      for (bool first = true; reader; first = false) {
        auto r = reader->next_record();
        EXPECT_TRUE(r);
        if (!r || !*r) break;
        if (first && file_start_position(**r)) {
          out.starts[s] = **r;
          first_position = *file_start_position(**r);
        }
        if (durable_bound(**r)) out.durable_markers.push_back(**r);
        if (!takes_position(**r)) continue;
        out.by_position.emplace(first_position + k * n, **r);
        ++k;
      }
    }
    out.counts.push_back(k);
  }
  return out;
}

// Every shard of a log that a rotation at `start` made holds its file-start marker alone.
void expect_fresh_shards(const fs::path& base, uint64_t n, uint64_t start) {
  const ShardContents contents = read_shards(base, n);
  EXPECT_EQ(contents.counts, std::vector<uint64_t>(n, 0));
  EXPECT_TRUE(contents.by_position.empty());
  EXPECT_TRUE(contents.durable_markers.empty());
  for (uint64_t s = 0; s < n; ++s) EXPECT_EQ(contents.starts[s], file_start_marker(start + s)) << s;
}

TEST(ShardedWalTest, FreshLogGoldenBytes) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto wal = open_log(base);
  EXPECT_EQ(wal->shard_count(), 4u);
  for (int i = 0; i < 4; ++i) {
    const Bytes file = read_file(dir / ("quelm.shard" + std::to_string(i) + ".wal"));
    ASSERT_EQ(file.size(), 20u) << i;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x51, 0x57, 0x41, 0x4C, 0x03, 0x00, 0x01, 0x00}));
    EXPECT_EQ(decode_fixed32(file.data() + 16), crc32c::value(file.data(), 16));
  }
  EXPECT_EQ(read_text(dir / "quelm.wal.shards"), "4");
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(dir / "quelm.wal.shards.tmp"));

  // Records 0 and 4 both land in shard 0; its chain links them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wal->append(testing::delete_record(uint64_t(i))));
  wal.reset();
  const Bytes shard0 = read_file(dir / "quelm.shard0.wal");
  const size_t rec = (shard0.size() - 20) / 2;
  ASSERT_EQ(shard0.size(), 20 + 2 * rec);
  const auto field = [&](size_t record, size_t from_end) {
    const size_t end = 20 + (record + 1) * rec;
    return Bytes(shard0.begin() + long(end - from_end), shard0.begin() + long(end - from_end + 32));
  };
  EXPECT_EQ(field(0, 64), Bytes(32, 0));      // first record's prev_hash
  EXPECT_EQ(field(1, 64), field(0, 32));      // second's prev_hash is the first's hash
  const Bytes payload0(shard0.begin() + 24, shard0.begin() + long(24 + rec - 72));
  const ChainHash h0 = chain_hash(kZeroChainHash, uint32_t(payload0.size()), payload0, crc32c::value(payload0));
  EXPECT_EQ(field(0, 32), Bytes(h0.begin(), h0.end()));
}

// Options as a caller leaves them reach the files through the system's calls: the log opens,
// appends, is prepared for replay and opens again with nothing set.
TEST(ShardedWalTest, DefaultOptionsUseTheSystemsFileCalls) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = ShardedWal::open(base, ShardedWalOptions{});
    ASSERT_TRUE(wal) << wal.error().message();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*wal)->append(testing::delete_record(uint64_t(i))));
  }
  auto shape = ShardedWal::prepare_for_replay(base, ShardedWalOptions{}, 0);
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->shard_count, 4u);
  auto reopened = ShardedWal::new_with_buffer(base, 4, kSyncEveryAppend, 4096, std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->record_counts(), (std::vector<uint64_t>{2, 1, 1, 1}));
}

TEST(ShardedWalTest, ShardPathsAndDetection) {
  EXPECT_EQ(wal_shard_path("/d/quelm.wal", 0, 1), fs::path("/d/quelm.wal"));
  EXPECT_EQ(wal_shard_path("/d/quelm.wal", 3, 4), fs::path("/d/quelm.shard3.wal"));
  EXPECT_EQ(wal_shard_path("/d/log", 1, 2), fs::path("/d/log.shard1"));
  EXPECT_EQ(wal_shard_meta_path("/d/quelm.wal"), fs::path("/d/quelm.wal.shards"));

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty directory", {}, std::nullopt},
      {"base file wins", {"quelm.wal", "quelm.shard7.wal"}, 1},
      {"largest plus one", {"quelm.shard0.wal", "quelm.shard3.wal"}, 4},
      {"plus sign", {"quelm.shard+2.wal"}, 3},
      {"rejected names",
       {"quelm.shard-1.wal", "quelm.shard.wal", "quelm.shardx.wal", "quelm.shard1.wal.1700000000000",
        "quelm.shard99999999999999999999999.wal", "quelm.shard1.wal.corrupt", "other.shard5.wal"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, {});
    EXPECT_EQ(detect_shard_count(dir / "quelm.wal", *FileOps::system()).value(), c.expected);
  }
}

TEST(ShardedWalTest, CountFileParsingAndZero) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {" 3\n", 3}, {"+5", 5}, {"three", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt}, {"0", 0}};
  for (const auto& [text, expected] : cases) {
    TempDir dir;
    write_file(dir / "quelm.wal.shards", Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_shard_meta(dir / "quelm.wal", *FileOps::system()).value(), expected) << '"' << text << '"';
  }
  // Text that is no count from 1 to 256 is damage, even with no shard file to contradict it:
  // the open names the file and what it holds, and creates nothing.
  for (const std::string& text :
       std::vector<std::string>{"0", "", "three", "257", std::string("4\xff", 2), std::string(100, '7')}) {
    TempDir dir;
    write_file(dir / "quelm.wal.shards", Bytes(text.begin(), text.end()));
    auto count = resolve_shard_count(dir / "quelm.wal", 3, *FileOps::system());
    ASSERT_FALSE(count) << '"' << text << '"';
    EXPECT_EQ(count.error().code(), ErrorCode::Wal);
    EXPECT_THAT(count.error().message(),
                ::testing::HasSubstr("WAL shard count file " + (dir / "quelm.wal.shards").string() + " is damaged"));
    EXPECT_FALSE(ShardedWal::open(dir / "quelm.wal", testing::sharded_options()));
    EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"quelm.wal.shards"});
  }
}

// Without a count file the files decide; once it exists it does, and files that do not match
// it fail the open instead of losing or ignoring a shard.
TEST(ShardedWalTest, ExistingFilesDecideTheShardCountUntilTheCountFileExists) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    ShardedWalOptions o = testing::sharded_options();
    o.requested_shards = 1;
    auto wal = open_log(base, o);
    ASSERT_TRUE(wal->append(testing::delete_record(1)));
  }
  EXPECT_TRUE(fs::exists(base));
  EXPECT_EQ(read_text(dir / "quelm.wal.shards"), "1");
  fs::remove(dir / "quelm.wal.shards");
  ShardedWalOptions o = testing::sharded_options();
  o.requested_shards = 6;
  {
    auto wal = open_log(base, o);
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->shard_count(), 1u);
    EXPECT_EQ(wal->total_record_count(), 1u);
  }
  write_file(dir / "quelm.wal.shards", Bytes{'8'});
  auto eight = ShardedWal::open(base, o);
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().code(), ErrorCode::Wal);
  EXPECT_THAT(eight.error().message(), ::testing::HasSubstr("WAL shard 0 (" + (dir / "quelm.shard0.wal").string() +
                                                            ") is missing, but " +
                                                            (dir / "quelm.wal.shards").string() + " names 8 shard(s)"));

  // Shard files holding no record and no count file: a first open cut short. It keeps the
  // count asked for, and creates what is missing.
  TempDir other;
  const Bytes header = [] {
    const auto h = WalHeader::create(kWalVersion).serialize();
    return Bytes(h.begin(), h.end());
  }();
  write_file(other / "quelm.shard0.wal", header);
  write_file(other / "quelm.shard3.wal", {});
  auto six = open_log(other / "quelm.wal", o);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->shard_count(), 6u);
  EXPECT_EQ(read_file(other / "quelm.shard1.wal").size(), 20u);
  EXPECT_EQ(read_file(other / "quelm.shard5.wal").size(), 20u);
  EXPECT_EQ(read_text(other / "quelm.wal.shards"), "6");

  // Files that hold records decide by their numbers.
  TempDir third;
  {
    ShardedWalOptions two_shards = testing::sharded_options();
    two_shards.requested_shards = 2;
    auto two = open_log(third / "quelm.wal", two_shards);
    ASSERT_TRUE(two->append(testing::delete_record(0)));
  }
  write_file(third / "quelm.shard3.wal", header);
  fs::remove(third / "quelm.wal.shards");
  auto four = open_log(third / "quelm.wal", o);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->shard_count(), 4u);
}

// A shard file that the count file names but that is missing, or a damaged count, fails the
// open naming the shard or the count file; nothing is created or changed. Only a missing count
// file (a log written before it existed) lets the files decide.
TEST(ShardedWalTest, MissingShardFilesAndDamagedCountFilesFailTheOpen) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> damage;
    std::string error;  // empty: the open succeeds with every record
  };
  const std::vector<Case> cases = {
      {"shard 0 deleted", [](const fs::path& d) { fs::remove(d / "quelm.shard0.wal"); }, "WAL shard 0 ("},
      {"shard 1 deleted", [](const fs::path& d) { fs::remove(d / "quelm.shard1.wal"); }, "WAL shard 1 ("},
      {"last shard deleted", [](const fs::path& d) { fs::remove(d / "quelm.shard3.wal"); }, "WAL shard 3 ("},
      {"count raised", [](const fs::path& d) { write_file(d / "quelm.wal.shards", Bytes{'5'}); }, "WAL shard 4 ("},
      {"count lowered", [](const fs::path& d) { write_file(d / "quelm.wal.shards", Bytes{'2'}); },
       "do not match the 2 shard(s)"},
      {"count of one", [](const fs::path& d) { write_file(d / "quelm.wal.shards", Bytes{'1'}); }, "WAL shard 0 ("},
      {"count garbled", [](const fs::path& d) { write_file(d / "quelm.wal.shards", Bytes{'4', 0xFF}); },
       "shards is damaged: it holds \"4\\xff\""},
      {"count emptied", [](const fs::path& d) { write_file(d / "quelm.wal.shards", {}); }, "shards is damaged"},
      // Garbage in the count file and the highest shard gone: counting the files would replay
      // three shards and put every later record at the wrong position.
      {"count garbled, last shard deleted",
       [](const fs::path& d) {
         write_file(d / "quelm.wal.shards", Bytes{'x', 'y'});
         fs::remove(d / "quelm.shard3.wal");
       },
       "shards is damaged"},
      {"count deleted", [](const fs::path& d) { fs::remove(d / "quelm.wal.shards"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    {
      auto wal = open_log(base);
      for (uint64_t g = 0; g < 10; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    }
    c.damage(dir.path());
    const std::vector<std::string> before = testing::list_dir(dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {  // the open and the replay's preparation
      auto opened = attempt == 0
                        ? ShardedWal::prepare_for_replay(base, testing::sharded_options(), 0).map([](const LogShape& shape) {
                            return shape.shard_count;
                          })
                        : ShardedWal::open(base, testing::sharded_options()).map([](auto&& w) { return w->shard_count(); });
      if (c.error.empty()) {
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, 4u);
        continue;
      }
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code(), ErrorCode::Wal);
      EXPECT_THAT(opened.error().message(), ::testing::HasSubstr(c.error));
      EXPECT_EQ(testing::list_dir(dir.path()), before);
    }
    if (c.error.empty()) {
      const ShardContents contents = read_shards(base, 4);
      for (uint64_t g = 0; g < 10; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g)) << g;
      EXPECT_EQ(read_text(dir / "quelm.wal.shards"), "4");
    }
  }
}

// The count file is written only once every shard file exists, from a synced temporary file.
// The shards' names are made durable by one folder sync after the last shard's header, before
// the count file names them (a record appended after open is acknowledged with its shard's
// sync alone).
TEST(ShardedWalTest, FirstOpenWritesTheCountFileLastAndDurably) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ShardedWalOptions o = testing::sharded_options();
  o.file_ops = ops;
  // The calls as "write <file>", "sync <file>" and "rename <from> <to>".
  const auto events = [&] {
    std::vector<std::string> out;
    for (const FailingFileOps::Call& c : ops->calls()) {
      const std::string name = fs::path(c.path).filename().string();
      if (c.op == FileOp::Pwrite) out.push_back("write " + name);
      if (c.op == FileOp::Fdatasync) out.push_back("sync " + name);
      if (c.op == FileOp::DirSync) out.push_back("dirsync " + name);
      if (c.op == FileOp::Rename) out.push_back("rename " + name + " " + fs::path(c.to).filename().string());
    }
    return out;
  };
  ASSERT_TRUE(open_log(dir / "quelm.wal", o));
  std::vector<std::string> e = events();
  const auto at = [&](const std::string& event) { return std::find(e.begin(), e.end(), event) - e.begin(); };
  const auto rename = at("rename quelm.wal.shards.tmp quelm.wal.shards");
  ASSERT_LT(rename, long(e.size()));
  EXPECT_LT(at("sync quelm.wal.shards.tmp"), rename);
  EXPECT_LT(at("write quelm.wal.shards.tmp"), at("sync quelm.wal.shards.tmp"));
  const std::string folder_sync = "dirsync " + dir.path().filename().string();
  const auto shards_synced = at(folder_sync);
  ASSERT_LT(shards_synced, at("write quelm.wal.shards.tmp"));
  EXPECT_EQ(std::count(e.begin(), e.begin() + shards_synced, folder_sync), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string shard = "quelm.shard" + std::to_string(i) + ".wal";
    EXPECT_LT(at("write " + shard), at("sync " + shard)) << i;
    EXPECT_LT(at("sync " + shard), shards_synced) << i;
  }
  // An unchanged count is not written again, and shards that exist cost no folder sync.
  ops->clear_calls();
  ASSERT_TRUE(open_log(dir / "quelm.wal", o));
  e = events();
  EXPECT_EQ(at("rename quelm.wal.shards.tmp quelm.wal.shards"), long(e.size()));
  EXPECT_EQ(at(folder_sync), long(e.size()));
}

TEST(ShardedWalTest, ShardCountFromTheCallerIsBounded) {
  TempDir dir;
  for (const uint64_t requested : {uint64_t{257}, uint64_t{1} << 40, UINT64_MAX}) {
    ShardedWalOptions o = testing::sharded_options();
    o.requested_shards = requested;
    auto wal = ShardedWal::open(dir / "quelm.wal", o);
    ASSERT_FALSE(wal) << requested;
    EXPECT_EQ(wal.error().code(), ErrorCode::Validation);
    EXPECT_THAT(wal.error().message(), ::testing::HasSubstr("between 1 and 256"));
  }
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  EXPECT_EQ(resolve_shard_count(dir / "quelm.wal", kMaxWalShards, *FileOps::system()), kMaxWalShards);
  EXPECT_EQ(resolve_shard_count(dir / "quelm.wal", 0, *FileOps::system()), 1u);
  // Shard files beyond the bound are damage, not a request.
  write_file(dir / "quelm.shard299.wal", {});
  auto files = resolve_shard_count(dir / "quelm.wal", 4, *FileOps::system());
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().message(), ::testing::HasSubstr("name 300 shards, more than the 256 allowed"));
}

TEST(ShardedWalTest, CounterResumesFromTheRecordCounts) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = open_log(base);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(wal->append(testing::delete_record(uint64_t(i))));
    EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{3, 3, 2, 2}));
  }
  auto wal = open_log(base);
  EXPECT_EQ(wal->next_shard(), 2u);
  ASSERT_TRUE(wal->append(testing::delete_record(10)));
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{3, 3, 3, 2}));
  wal.reset();
  const ShardContents contents = read_shards(base, 4);
  ASSERT_EQ(contents.by_position.size(), 11u);
  for (uint64_t g = 0; g < 11; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
}

TEST(ShardedWalTest, BatchContinuesTheRoundRobin) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto wal = open_log(base);
  std::vector<WalRecord> first = {testing::delete_record(0), testing::delete_record(1), testing::delete_record(2)};
  ASSERT_TRUE(wal->batch_append(first));
  EXPECT_EQ(wal->next_shard(), 3u);
  std::vector<WalRecord> batch;
  for (uint64_t g = 3; g < 8; ++g) batch.push_back(testing::delete_record(g));
  ASSERT_TRUE(wal->batch_append(batch));  // shards 3, 0, 1, 2, 3
  EXPECT_EQ(wal->end_position(), 8u);
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{2, 2, 2, 2}));
  ASSERT_TRUE(wal->batch_append({}));
  EXPECT_EQ(wal->end_position(), 8u);
  wal.reset();
  const ShardContents contents = read_shards(base, 4);
  for (uint64_t g = 0; g < 8; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
}

TEST(ShardedWalTest, VerifyShardCounts) {
  const std::vector<std::pair<std::vector<uint64_t>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{5, 5, 4, 4}, std::nullopt},
      {{3, 3, 2, 2}, std::nullopt},
      {{0, 0}, std::nullopt},
      {{1}, std::nullopt},
      {{5, 3, 5, 5},
       "WAL shard 1 is truncated: 3 durable records, but round-robin requires at least 4; aborting recovery "
       "instead of silently dropping data"},
      {{3, 3, 1, 1},
       "WAL shard 2 is truncated: 1 durable records, but round-robin requires at least 2; aborting recovery "
       "instead of silently dropping data"},
      {{4, 4, 5, 4},
       "WAL shard 2 has 5 records, more than the 4 in shard 1; round-robin order broken (truncated tail); aborting "
       "recovery instead of silently dropping data"},
      {{2, 3, 2, 2},
       "WAL shard 1 has 3 records, more than the 2 in shard 0; round-robin order broken (truncated tail); aborting "
       "recovery instead of silently dropping data"},
      {{0, 1},
       "WAL shard 1 has 1 records, more than the 0 in shard 0; round-robin order broken (truncated tail); aborting "
       "recovery instead of silently dropping data"},
  };
  for (const auto& [counts, expected] : cases) {
    EXPECT_EQ(verify_shard_counts(counts), expected) << ::testing::PrintToString(counts);
  }
}

// Four shards; a batch begun at position 3 writes positions 4 to 11 shard by shard (shard 0
// takes 4 and 8, shard 1 5 and 9, ...). Missing positions below the highest present are lost
// records unless that batch, still open, explains them.
TEST(ShardedWalTest, FindLostRecordsTellsACutBatchFromLostRecords) {
  struct Case {
    const char* what;
    std::vector<uint64_t> counts;
    std::vector<TxnMark> marks;
    std::optional<uint64_t> first_missing;  // none: nothing lost
  };
  const std::vector<TxnMark> begun{{3, true}};
  const std::vector<Case> cases = {
      {"round-robin shape", {3, 3, 2, 2}, {}, std::nullopt},
      {"only the newest records missing", {3, 3, 3, 2}, {}, std::nullopt},
      {"empty log", {0, 0, 0, 0}, {}, std::nullopt},
      {"a middle shard short by one", {3, 2, 3, 3}, {}, 9},
      {"the first shard empty", {0, 1, 1, 1}, {}, 0},
      {"the batch cut after shards 0 and 1", {3, 3, 1, 1}, begun, std::nullopt},
      {"the batch cut inside shard 1", {3, 2, 1, 1}, begun, std::nullopt},
      {"the batch cut after shard 0", {3, 1, 1, 1}, begun, std::nullopt},
      {"a later shard holds part of the batch", {3, 2, 3, 1}, begun, 7},
      {"the batch was committed", {3, 3, 1, 1}, {{3, true}, {12, false}}, 6},
      {"the begin lies above the first gap", {3, 1, 3, 3}, {{8, true}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lost = find_lost_records(c.counts, c.marks);
    ASSERT_EQ(lost.has_value(), c.first_missing.has_value());
    if (!lost) continue;
    EXPECT_EQ(lost->first_missing, *c.first_missing);
    EXPECT_EQ(lost->shard, *c.first_missing % 4);
  }
}

TEST(ShardedWalTest, OversizedRecordIsRefusedWithoutTakingAPosition) {
  TempDir dir;
  auto wal = open_log(dir / "quelm.wal");
  ASSERT_TRUE(wal->append(testing::delete_record(0)));
  const WalRecord huge = testing::insert_of_payload_size(size_t(kWalMaxRecordLen) + 1);
  auto r = wal->append(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ResourceLimit);
  r = wal->batch_append(std::vector<WalRecord>{testing::delete_record(1), huge});
  ASSERT_FALSE(r);
  EXPECT_EQ(wal->next_shard(), 1u);
  EXPECT_FALSE(wal->failed());
  ASSERT_TRUE(wal->append(testing::delete_record(1)));
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{1, 1, 0, 0}));
}

// A batch whose write fails in its second shard: shard 0 already holds a later record than
// the ones that never reached shards 1 to 3. The log refuses further appends; reopening a log
// that carries no durable marker (each append synced by the threshold of 1, as the defaults
// leave it) fills the missing positions with markers, so every acknowledged record is read
// back in place and the counts pass the round-robin check.
TEST(ShardedWalTest, FailedBatchLeavesTheLogOpenable) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto ops = std::make_shared<FailingFileOps>();
  ShardedWalOptions o = testing::sharded_options();
  o.file_ops = ops;
  auto wal = open_log(base, o);
  for (uint64_t g = 0; g < 3; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));  // acknowledged
  std::vector<WalRecord> batch;
  for (uint64_t g = 3; g < 9; ++g) batch.push_back(testing::delete_record(g));
  // Shard 0 gets positions 4 and 8 (fine), shard 1 position 5: give it 10 bytes, then a full disk.
  const size_t shard0_bytes = 2 * wal_record_size(encode_wal_record(batch[1])->size(), 3);
  ops->cut_writes_after(shard0_bytes + 10);
  auto r = wal->batch_append(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_TRUE(wal->failed());
  ops->uncut_writes();
  auto refused = wal->append(testing::delete_record(100));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("refuses appends after an earlier write failure"));
  wal.reset();

  // Before repair the shape is what made the database unopenable.
  EXPECT_TRUE(verify_shard_counts(read_shards(base, 4).counts).has_value());

  ScopedLogCapture capture;
  EXPECT_EQ(ShardedWal::prepare_for_replay(base, o, 0)->shard_count, 4u);
  const ShardContents contents = read_shards(base, 4);
  EXPECT_EQ(verify_shard_counts(contents.counts), std::nullopt);
  EXPECT_EQ(contents.counts, (std::vector<uint64_t>{3, 2, 2, 2}));
  for (uint64_t g = 0; g < 3; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
  EXPECT_EQ(contents.by_position.at(4), testing::delete_record(4));
  EXPECT_EQ(contents.by_position.at(8), testing::delete_record(8));
  for (uint64_t g : {3, 5, 6, 7}) {
    EXPECT_EQ(contents.by_position.at(g), (WalRecord{WalRecord::Marker{g, {}, {}}})) << g;
  }
  // One warning per short shard, saying only how many positions and where.
  const auto short_shards =
      capture.find("WAL: a shard ends short of the positions the other shards reach; filling them with gap markers");
  ASSERT_EQ(short_shards.size(), 3u);
  EXPECT_EQ(*short_shards[0].field("shard"), "1");
  EXPECT_EQ(*short_shards[0].field("positions"), "1");
  EXPECT_EQ(*short_shards[0].field("first_position"), "5");
  EXPECT_EQ(*short_shards[1].field("shard"), "2");
  EXPECT_EQ(*short_shards[2].field("first_position"), "3");
  for (const auto& event : short_shards) EXPECT_EQ(event.level, LogLevel::Warn);
  EXPECT_EQ(read_file(dir / "quelm.shard1.wal.corrupt").size(), 10u);

  auto reopened = open_log(base, o);
  EXPECT_EQ(reopened->next_shard(), 1u);  // 9 records
  ASSERT_TRUE(reopened->append(testing::delete_record(9)));
  reopened.reset();
  EXPECT_EQ(read_shards(base, 4).by_position.at(9), testing::delete_record(9));
}

// The same failed batch in sync mode 0: each append carried a durable marker naming the ones
// before it, so the log says it was written by appends that waited for their sync, and the
// preparation cuts every record from the lowest missing position on (the batch's, never
// acknowledged), whatever the opener's mode, rather than keep records of a batch beside holes.
// A cut that takes an acknowledged record, below a marker's bound, is refused in every mode.
TEST(ShardedWalTest, AFailedBatchInALogSyncingEachAppendIsCutFromItsFirstMissingPosition) {
  for (const uint8_t opener : {kSyncEveryAppend, kSyncGroupCommit, kSyncNever}) {
    SCOPED_TRACE(int(opener));
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    auto ops = std::make_shared<FailingFileOps>();
    ShardedWalOptions o = testing::sharded_options();
    o.sync_mode = kSyncEveryAppend;
    o.file_ops = ops;
    auto wal = open_log(base, o);
    for (uint64_t g = 0; g < 3; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));  // acknowledged
    std::vector<WalRecord> batch;
    for (uint64_t g = 3; g < 9; ++g) batch.push_back(testing::delete_record(g));
    const size_t shard0_bytes = 2 * wal_record_size(encode_wal_record(batch[1])->size(), 3);
    ops->cut_writes_after(shard0_bytes + 10);
    ASSERT_FALSE(wal->batch_append(batch));
    ops->uncut_writes();
    wal.reset();
    EXPECT_EQ(read_shards(base, 4).durable_markers.size(), 2u);  // ahead of positions 1 and 2

    ShardedWalOptions reopen = testing::sharded_options();
    reopen.sync_mode = opener;
    const fs::path copy = dir / "copy";
    fs::create_directories(copy);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_regular_file()) fs::copy_file(e.path(), copy / e.path().filename());
    }
    ASSERT_TRUE(ShardedWal::prepare_for_replay(base, reopen, 0));
    const ShardContents contents = read_shards(base, 4);
    EXPECT_EQ(contents.counts, (std::vector<uint64_t>{1, 1, 1, 0}));
    for (uint64_t g = 0; g < 3; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));

    // Position 1 (shard 1's only record) cut away: the marker ahead of position 2 names it.
    const fs::path shard1 = copy / "quelm.shard1.wal";
    fs::resize_file(shard1, kWalHeaderSize);
    const Bytes before = read_file(shard1);
    auto refused = ShardedWal::prepare_for_replay(copy / "quelm.wal", reopen, 0);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::HasSubstr("position 1 is missing below position 2, which a durable marker in the log holds"));
    EXPECT_EQ(read_file(shard1), before);
  }
}

// Damage in the middle of a shard loses the record there and would move every later record of
// the shard one position up: the open fails naming the shard and the offset, after setting a
// copy aside, and leaves the shard as it was.
TEST(ShardedWalTest, DamageInsideAShardFailsTheOpenNamingShardAndOffset) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = open_log(base);
    for (uint64_t g = 0; g < 16; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  }
  const fs::path shard1 = dir / "quelm.shard1.wal";
  Bytes file = read_file(shard1);
  const size_t rec = (file.size() - 20) / 4;
  file[20 + rec + 6] ^= 0x01;  // inside the payload of shard 1's second record
  write_file(shard1, file);

  ScopedLogCapture capture;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = attempt == 0 ? ShardedWal::prepare_for_replay(base, testing::sharded_options(), 0).map([](auto&&) {
      return uint64_t{0};
    })
                          : ShardedWal::open(base, testing::sharded_options()).map([](auto&&) { return uint64_t{0}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Wal);
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith(fmt::format("WAL error: WAL shard 1: WAL file {} has lost records", shard1.string())));
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(fmt::format("byte offset {} ", 20 + rec)));
  }
  EXPECT_TRUE(capture.find("WAL: a shard ends short of the positions the other shards reach; filling them with gap markers").empty());
  EXPECT_EQ(read_file(shard1), file);
  EXPECT_EQ(read_file(dir / "quelm.shard1.wal.corrupt"), file);
  EXPECT_EQ(read_file(dir / "quelm.shard1.wal.corrupt.1"), file);
}

// The shards are read side by side, and judged in shard order as a read of them one by one
// judges them: of two damaged shards the lower one is named, and damage beyond a shard whose
// records stop at a gap is never reported, whichever read finished first.
TEST(ShardedWalTest, OfSeveralDamagedShardsTheLowestIsNamed) {
  TempDir written;
  {
    auto wal = open_log(written / "quelm.wal");
    for (uint64_t g = 0; g < 16; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  }
  // A flipped byte inside a shard's second record: records lost from its middle (a gap).
  const auto gap_in = [](const fs::path& shard) {
    Bytes file = read_file(shard);
    file[20 + (file.size() - 20) / 4 + 6] ^= 0x01;
    write_file(shard, file);
  };
  // A header no release writes: the shard cannot be read at all.
  const auto header_of = [](const fs::path& shard) {
    Bytes file = read_file(shard);
    file[0] ^= 0xff;
    write_file(shard, file);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, bool>> damage;  // shard, whether its header (else a gap)
    uint64_t named;
    bool gap;
  };
  const std::vector<Case> cases = {
      {"gaps in shards 1 and 3", {{3, false}, {1, false}}, 1, true},
      {"a gap in shard 1, a header in shard 2", {{2, true}, {1, false}}, 1, true},
      {"a header in shard 0, a gap in shard 2", {{2, false}, {0, true}}, 0, false},
      {"headers in shards 1 and 3", {{3, true}, {1, true}}, 1, false},
      {"a gap in shard 3 alone", {{3, false}}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& entry : fs::directory_iterator(written.path())) fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    for (const auto& [shard, header] : c.damage) (header ? header_of : gap_in)(wal_shard_path(dir / "quelm.wal", shard, 4));
    for (int attempt = 0; attempt < 3; ++attempt) {  // the reads finish in any order
      auto r = ShardedWal::inspect(dir / "quelm.wal", testing::sharded_options(), 0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::Wal);
      const std::string message = r.error().message();
      if (c.gap) {
        EXPECT_THAT(message, ::testing::StartsWith(fmt::format("WAL error: WAL shard {}: WAL file {} has lost records",
                                                               c.named, wal_shard_path(dir / "quelm.wal", c.named, 4).string())));
      } else {
        EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("WAL shard {}", c.named)));
      }
      for (const auto& [shard, header] : c.damage) {
        if (shard == c.named) continue;
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(fmt::format("shard {}", shard))));
      }
    }
  }
}

TEST(ShardedWalTest, ReopenShardsKeepsRecordsAndCounter) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  ShardedWalOptions o = testing::sharded_options();
  o.sync_mode = kSyncNever;
  auto wal = open_log(base, o);
  for (uint64_t g = 0; g < 6; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  ASSERT_TRUE(wal->reopen_shards());
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{2, 2, 1, 1}));
  EXPECT_EQ(wal->end_position(), 6u);
  ASSERT_TRUE(wal->append(testing::delete_record(6)));
  wal.reset();
  const ShardContents contents = read_shards(base, 4);
  for (uint64_t g = 0; g < 7; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
}

TEST(ShardedWalTest, RotationReplacesAllShardsOnlyWhenCovered) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  ShardedWalOptions o = testing::sharded_options();
  o.max_file_size = 400;
  auto wal = open_log(base, o);
  uint64_t g = 0;
  while (!wal->rotation_due()) ASSERT_TRUE(wal->append(testing::delete_record(g++)));
  const uint64_t total = wal->total_record_count();
  // A checkpoint that does not cover everything: nothing happens.
  EXPECT_FALSE(wal->rotation_would_free(total - 1));
  auto r = wal->rotate_after_checkpoint(total - 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(wal->total_record_count(), total);

  r = wal->rotate_after_checkpoint(total);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Positions go on from the checkpoint: each fresh shard begins with the marker of its place.
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(wal->base_position(), total);
  EXPECT_EQ(wal->end_position(), total);
  EXPECT_EQ(wal->next_shard(), 0u);
  expect_fresh_shards(base, 4, total);
  EXPECT_FALSE(fs::exists(wal_rotation_intent_path(base)));
  // Nothing left to free: the fresh files hold their markers alone.
  EXPECT_FALSE(wal->rotation_would_free(total));
  r = wal->rotate_after_checkpoint(total, ShardedWal::RotateWhen::Always);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  for (uint64_t k = 0; k < 6; ++k) ASSERT_TRUE(wal->append(testing::delete_record(1000 + k)));
  wal.reset();
  const ShardContents contents = read_shards(base, 4);
  EXPECT_EQ(verify_shard_counts(contents.counts), std::nullopt);
  for (uint64_t k = 0; k < 6; ++k) EXPECT_EQ(contents.by_position.at(total + k), testing::delete_record(1000 + k));
  auto reopened = open_log(base, o);
  EXPECT_EQ(reopened->base_position(), total);
  EXPECT_EQ(reopened->end_position(), total + 6);
  EXPECT_EQ(reopened->next_shard(), 2u);
}

// Each "sync, then publish" step of a rotation, from the calls the file layer saw: a step's
// sync comes after what it makes durable and before the step that relies on it. The intent
// must be durable before any old shard is replaced (or a crash could leave shards of two
// generations with nothing saying which), each fresh shard synced before its rename, and the
// shards' new names durable before the intent goes.
TEST(ShardedWalTest, RotationSyncsEachStepBeforePublishingIt) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto ops = std::make_shared<FailingFileOps>();
  ShardedWalOptions o = testing::sharded_options();
  o.file_ops = ops;
  auto wal = open_log(base, o);
  for (uint64_t g = 0; g < 10; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  ops->clear_calls();
  auto rotated = wal->rotate_after_checkpoint(10, ShardedWal::RotateWhen::Always);
  ASSERT_TRUE(rotated && *rotated);
  const std::vector<FailingFileOps::Call> calls = ops->calls();
  std::vector<std::string> e;
  for (const FailingFileOps::Call& c : calls) {
    const std::string name = fs::path(c.path).filename().string();
    if (testing::kFileSync.contains(c.op)) e.push_back("sync " + name);
    if (c.op == FileOp::DirSync) e.push_back("dirsync");  // one folder holds every file
    if (c.op == FileOp::Rename) e.push_back("rename " + name + " " + fs::path(c.to).filename().string());
    if (c.op == FileOp::Unlink || c.op == FileOp::Unlinkat) e.push_back("unlink " + name);
  }
  const auto at = [&](const std::string& event) { return long(std::find(e.begin(), e.end(), event) - e.begin()); };
  struct Step {
    std::string made;     // what the sync makes durable (empty: nothing before it)
    std::string sync;
    std::string publish;  // what relies on it
  };
  std::vector<Step> steps = {
      {"", "sync quelm.wal.rotating.tmp", "rename quelm.wal.rotating.tmp quelm.wal.rotating"},
      {"rename quelm.wal.rotating.tmp quelm.wal.rotating", "dirsync", "rename quelm.shard0.wal.tmp quelm.shard0.wal"},
      {"rename quelm.shard3.wal.tmp quelm.shard3.wal", "dirsync", "unlink quelm.wal.rotating"},
  };
  for (int i = 0; i < 4; ++i) {
    const std::string shard = "quelm.shard" + std::to_string(i) + ".wal";
    steps.push_back({"rename quelm.wal.rotating.tmp quelm.wal.rotating", "sync " + shard + ".tmp",
                     "rename " + shard + ".tmp " + shard});
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sync + " before " + step.publish);
    const long publish = at(step.publish);
    ASSERT_LT(publish, long(e.size()));
    const long from = step.made.empty() ? 0 : at(step.made) + 1;
    ASSERT_LE(from, long(e.size()));
    const auto to = e.begin() + std::max(from, publish);
    EXPECT_NE(std::find(e.begin() + from, to, step.sync), to) << ::testing::PrintToString(e);
  }
}

// WAL compaction rotates a log that is not due, still only under a covering checkpoint.
TEST(ShardedWalTest, ForcedRotationReplacesShardsThatAreNotDue) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto wal = open_log(base, testing::sharded_options());
  for (uint64_t g = 0; g < 7; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  ASSERT_FALSE(wal->rotation_due());
  auto r = wal->rotate_after_checkpoint(7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = wal->rotate_after_checkpoint(6, ShardedWal::RotateWhen::Always);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = wal->rotate_after_checkpoint(7, ShardedWal::RotateWhen::Always);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  expect_fresh_shards(base, 4, 7);
}

// Only a file that is not there reads as absent. A count file, shard file or folder that cannot
// be opened, inspected or listed fails the open with Io naming it (taken for absent, an
// unreadable count file would let the shard files decide a count it may contradict); the
// files stay as they were.
TEST(ShardedWalTest, AFileThatCannotBeReadFailsTheOpenInsteadOfReadingAsAbsent) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = open_log(base);
    for (uint64_t g = 0; g < 6; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  }
  struct Case {
    FileOp op;
    std::string path;
    int err;
  };
  const std::string count_file = (dir / "quelm.wal.shards").string();
  const std::vector<Case> cases = {
      {FileOp::Open, count_file, EIO},
      {FileOp::Open, count_file, EACCES},
      {FileOp::Read, count_file, EIO},
      {FileOp::Stat, (dir / "quelm.shard2.wal").string(), EIO},    // a shard the count file names
      {FileOp::Opendir, dir.path().string(), EIO},                   // the search for extra shards
      {FileOp::Stat, (dir / "quelm.wal.rotating").string(), EACCES},  // an interrupted rotation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << c.path << " " << c.err);
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail_at(c.path, c.op, c.err);
    ShardedWalOptions o = testing::sharded_options();
    o.file_ops = ops;
    auto wal = ShardedWal::open(base, o);
    ASSERT_FALSE(wal);
    EXPECT_EQ(wal.error().code(), ErrorCode::Io);
    EXPECT_EQ(wal.error().message(), "IO error: " + c.path + ": " + IoError::from_errno(c.err).description);
    EXPECT_EQ(read_text(dir / "quelm.wal.shards"), "4");
    EXPECT_EQ(read_shards(base, 4).by_position.size(), 6u);
  }
  // Absence itself still reads as absence: the shard files decide.
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail_at(count_file, FileOp::Open, ENOENT);
  ShardedWalOptions o = testing::sharded_options();
  o.file_ops = ops;
  EXPECT_EQ(open_log(base, o)->shard_count(), 4u);
}

// The third shard's replacement fails: the log refuses appends, the intent file stays, and
// the next open finishes the rotation so that all shards are fresh together.
TEST(ShardedWalTest, FailedRotationIsFinishedAtTheNextOpen) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto ops = std::make_shared<FailingFileOps>();
  ShardedWalOptions o = testing::sharded_options();
  o.max_file_size = 300;
  o.file_ops = ops;
  auto wal = open_log(base, o);
  uint64_t g = 0;
  while (!wal->rotation_due()) ASSERT_TRUE(wal->append(testing::delete_record(g++)));
  ops->fail(FileOp::Rename, EIO, 3, FailingFileOps::kAlways);  // after the intent file and shards 0 and 1
  auto r = wal->rotate_after_checkpoint(g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(wal->failed());
  EXPECT_FALSE(wal->append(testing::delete_record(g)));
  EXPECT_EQ(read_text(wal_rotation_intent_path(base)), "start " + std::to_string(g));
  EXPECT_EQ(read_shards(base, 4).starts[0], file_start_marker(g));
  EXPECT_GT(read_shards(base, 4).counts[3], 0u);
  wal.reset();
  ops->heal();

  wal = open_log(base, o);
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(wal->base_position(), g);
  EXPECT_FALSE(fs::exists(wal_rotation_intent_path(base)));
  ASSERT_TRUE(wal->append(testing::delete_record(500)));
  wal.reset();
  EXPECT_EQ(read_shards(base, 4).by_position.at(g), testing::delete_record(500));
}

// A rotation that fails while its intent file may stay on disk (or come back after a power cut,
// its removal not synced) must leave the log refusing appends: the next open takes that intent
// for a rotation cut short and empties every shard, records appended since included. Where the
// intent is durably withdrawn, the log goes on and what it takes survives the reopen. Either
// way, no acknowledged append is lost.
TEST(ShardedWalTest, ARotationThatMayLeaveItsIntentBehindRefusesLaterAppends) {
  struct Case {
    const char* name;
    FileOp op;
    const char* path;  // suffix; empty: any path
    size_t nth;        // of the rotation's calls of `op` there
    bool refuses;
  };
  const std::vector<Case> cases = {
      {"the intent's data sync fails, nothing is there to withdraw", FileOp::Fdatasync, "quelm.wal.rotating.tmp", 0,
       false},
      {"the intent's folder sync fails, the intent is withdrawn", FileOp::DirSync, "", 0, false},
      {"the first fresh shard cannot take its place", FileOp::Rename, "quelm.shard0.wal.tmp", 0, true},
      {"the folder sync after the fresh shards fails", FileOp::DirSync, "", 1, true},
      {"the intent cannot be removed after the fresh shards", FileOp::Unlink, "quelm.wal.rotating", 0, true},
      {"the folder sync of the intent's removal fails", FileOp::DirSync, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    auto ops = std::make_shared<FailingFileOps>();
    ShardedWalOptions o = testing::sharded_options();
    o.file_ops = ops;
    auto wal = open_log(base, o);
    for (uint64_t g = 0; g < 6; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    ops->fail_at(c.path, c.op, EIO, c.nth);
    auto rotated = wal->rotate_after_checkpoint(6, ShardedWal::RotateWhen::Always);
    ASSERT_FALSE(rotated);
    ops->heal();
    EXPECT_EQ(wal->failed(), c.refuses);
    const Status appended = wal->append(testing::delete_record(100));
    EXPECT_EQ(bool(appended), !c.refuses);
    wal.reset();
    ASSERT_TRUE(ShardedWal::prepare_for_replay(base, o, 6));
    wal = open_log(base, o);
    ASSERT_NE(wal, nullptr);
    const ShardContents contents = read_shards(base, 4);
    const bool kept = std::any_of(contents.by_position.begin(), contents.by_position.end(),
                                  [](const auto& p) { return p.second == testing::delete_record(100); });
    EXPECT_EQ(kept, bool(appended)) << "an acknowledged append was lost";
  }
}

// A crash in the middle of a rotation left shards 0 and 1 fresh and 2 and 3 full, with the
// intent file: the next open finishes the job instead of failing the round-robin check.
TEST(ShardedWalTest, InterruptedRotationIsFinishedAtOpen) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = open_log(base);
    for (uint64_t g = 0; g < 8; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  }
  const auto header = WalHeader::create(3).serialize();
  for (int i = 0; i < 2; ++i) write_file(dir / ("quelm.shard" + std::to_string(i) + ".wal"), Bytes(header.begin(), header.end()));
  // The intent of an older version names the shard count alone: its fresh files begin at 0.
  write_file(wal_rotation_intent_path(base), Bytes{'4'});
  ScopedLogCapture capture;
  const auto shape = ShardedWal::prepare_for_replay(base, testing::sharded_options(), 8);
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->shard_count, 4u);
  EXPECT_TRUE(shape->older_rotation_interrupted);
  EXPECT_EQ(capture.find("WAL: finishing a shard rotation interrupted by a crash").size(), 1u);
  EXPECT_FALSE(fs::exists(wal_rotation_intent_path(base)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(dir / ("quelm.shard" + std::to_string(i) + ".wal")).size(), 20u);
  auto wal = open_log(base);
  EXPECT_EQ(wal->end_position(), 0u);
}

// The same cut short in this version's rotation: its intent names the checkpoint, and every shard
// begins at it with its file-start marker, whatever the crash left of it.
TEST(ShardedWalTest, InterruptedRotationGoesOnFromTheCheckpointItNames) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  {
    auto wal = open_log(base);
    for (uint64_t g = 0; g < 8; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  }
  const auto header = WalHeader::create(3).serialize();
  write_file(dir / "quelm.shard1.wal", Bytes(header.begin(), header.end()));
  write_file(wal_rotation_intent_path(base), Bytes{'s', 't', 'a', 'r', 't', ' ', '8'});
  // A read-only look takes the files as the rotation will leave them.
  const auto seen = ShardedWal::inspect(base, testing::sharded_options(), 8);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->base, 8u);
  EXPECT_EQ(seen->writes_beyond_checkpoint, 0u);
  const auto shape = ShardedWal::prepare_for_replay(base, testing::sharded_options(), 8);
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_FALSE(shape->older_rotation_interrupted);
  EXPECT_EQ(shape->base, 8u);
  EXPECT_EQ(shape->end, 8u);
  expect_fresh_shards(base, 4, 8);
  // Damaged intent text is refused, not guessed at.
  write_file(wal_rotation_intent_path(base), Bytes{'s', 't', 'a', 'r', 't', ' ', 'x'});
  const auto refused = ShardedWal::prepare_for_replay(base, testing::sharded_options(), 8);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("quelm.wal.rotating is damaged"));
}

// A rotation renames each fresh file over its shard and syncs the folder only once every shard
// is replaced, so a cut among the renames leaves each shard's name as the file system keeps an
// unsynced replace: the old file, the fresh one, or (a replace taken back as a new name lost)
// none. Under the intent each is the same: the stored checkpoint covers every record the old
// files held, and the open writes every shard afresh, a missing one included. A look that
// changes nothing takes the files as the rotation will leave them; a missing shard with no
// intent is still refused (MissingShardFilesAndDamagedCountFilesFailTheOpen).
TEST(ShardedWalTest, AnInterruptedRotationIsFinishedWhateverIsLeftOfItsShards) {
  enum class Left : uint8_t { Old, Fresh, Missing };
  struct Case {
    const char* what;
    std::vector<Left> shards;
    bool older_intent = false;  // the shard count alone: the fresh files begin at 0
  };
  const std::vector<Case> cases = {
      {"shards 0 and 1 replaced and lost, 2 and 3 old", {Left::Missing, Left::Missing, Left::Old, Left::Old}},
      {"shard 0 fresh, 1 lost, 2 and 3 old", {Left::Fresh, Left::Missing, Left::Old, Left::Old}},
      {"every shard lost", {Left::Missing, Left::Missing, Left::Missing, Left::Missing}},
      {"every shard fresh", {Left::Fresh, Left::Fresh, Left::Fresh, Left::Fresh}},
      {"an older version's rotation, shard 1 lost", {Left::Old, Left::Missing, Left::Old, Left::Old}, true},
  };
  constexpr uint64_t kCheckpoint = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    {
      auto wal = open_log(base);
      for (uint64_t g = 0; g < kCheckpoint; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    }
    // An earlier open's set-aside of a torn tail stays beside the shards, and counts for nothing.
    write_file(dir / "quelm.shard0.wal.corrupt", Bytes(40, 0x5a));
    for (uint64_t s = 0; s < 4; ++s) {
      const fs::path shard = wal_shard_path(base, s, 4);
      if (c.shards[s] == Left::Missing) fs::remove(shard);
      if (c.shards[s] == Left::Fresh) {
        ChainHash hash = kZeroChainHash;
        const auto header = WalHeader::create(kWalVersion).serialize();
        Bytes content(header.begin(), header.end());
        const Bytes marker = encode_wal_record(file_start_marker(kCheckpoint + s)).value();
        append_framed_record(content, marker, kWalVersion, hash);
        write_file(shard, content);
      }
    }
    const std::string intent = c.older_intent ? "4" : "start " + std::to_string(kCheckpoint);
    write_file(wal_rotation_intent_path(base), Bytes(intent.begin(), intent.end()));
    const uint64_t start = c.older_intent ? 0 : kCheckpoint;

    const auto files = [&] {
      std::map<std::string, Bytes> out;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        out[e.path().filename().string()] = read_file(e.path());
      }
      return out;
    };
    const std::map<std::string, Bytes> before = files();
    const auto seen = ShardedWal::inspect(base, testing::sharded_options(), kCheckpoint);
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_TRUE(seen->rotation_interrupted);
    EXPECT_EQ(seen->shard_count, 4u);
    EXPECT_EQ(seen->base, start);
    EXPECT_EQ(seen->writes_beyond_checkpoint, 0u);
    EXPECT_EQ(files(), before) << "the look changed a file";

    const auto shape = ShardedWal::prepare_for_replay(base, testing::sharded_options(), kCheckpoint);
    ASSERT_TRUE(shape) << shape.error().message();
    EXPECT_EQ(shape->base, start);
    EXPECT_EQ(shape->end, start);
    EXPECT_FALSE(fs::exists(wal_rotation_intent_path(base)));
    if (c.older_intent) {
      for (uint64_t s = 0; s < 4; ++s) {
        EXPECT_EQ(read_file(wal_shard_path(base, s, 4)).size(), kWalHeaderSize) << s;
      }
    } else {
      expect_fresh_shards(base, 4, kCheckpoint);
    }
    EXPECT_EQ(read_file(dir / "quelm.shard0.wal.corrupt"), Bytes(40, 0x5a));
    auto wal = open_log(base);
    ASSERT_NE(wal, nullptr);
    ASSERT_TRUE(wal->append(testing::delete_record(500)));
    wal.reset();
    EXPECT_EQ(read_shards(base, 4).by_position.at(start), testing::delete_record(500));
  }
}

TEST(ShardedWalTest, ConcurrentAppendsGetDistinctPositions) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  ShardedWalOptions o = testing::sharded_options();
  o.sync_mode = kSyncNever;
  auto wal = open_log(base, o);
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 10 == 0) {
          std::vector<WalRecord> b = {testing::delete_record(uint64_t(t * 1000 + i)),
                                      testing::delete_record(uint64_t(t * 1000 + i + 500))};
          EXPECT_TRUE(wal->batch_append(b));
        } else {
          EXPECT_TRUE(wal->append(testing::delete_record(uint64_t(t * 1000 + i))));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const uint64_t expected = kThreads * (kPerThread + kPerThread / 10);
  EXPECT_EQ(wal->total_record_count(), expected);
  wal.reset();
  const ShardContents contents = read_shards(base, 4);
  EXPECT_EQ(verify_shard_counts(contents.counts), std::nullopt);
  EXPECT_EQ(contents.by_position.size(), expected);
}

}  // namespace
}  // namespace quelm::sharded_wal_test

namespace quelm::sharded_wal_test {
namespace {

// A record the readers would refuse is never acknowledged: a node whose text is not UTF-8 (a
// field name, a string value, a string in a list, a byte field's name) or whose date-time the
// reader cannot parse back fails the append with the serialisation error, before any position
// is taken or any byte written, and the records around it stay in order.
TEST(ShardedWalTest, RecordsTheReaderWouldRefuseAreRefusedBeforeTheAppend) {
  const std::string bad = "caf\xC3";  // a cut two-byte sequence
  struct Case {
    const char* what;
    std::function<void(UnifiedNode&)> spoil;
  };
  const std::vector<Case> cases = {
      {"field name", [&](UnifiedNode& n) { n.set_field(bad, FieldValue::integer(1)); }},
      {"string value", [&](UnifiedNode& n) { n.set_field("s", FieldValue::string(bad)); }},
      {"string in a list", [&](UnifiedNode& n) { n.set_field("l", FieldValue::list_string({"ok", bad})); }},
      {"byte field name", [&](UnifiedNode& n) { n.byte_fields.emplace(bad, Bytes{1}); }},
      {"date-time beyond the readable years",
       [](UnifiedNode& n) { n.set_field("t", FieldValue::date_time(Timestamp{std::numeric_limits<int64_t>::max(), 0})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    ShardedWalOptions o = testing::sharded_options();
    o.requested_shards = 2;
    auto wal = open_log(base, o);
    ASSERT_TRUE(wal->append(testing::insert_record(0)));
    UnifiedNode node = testing::test_node(1);
    c.spoil(node);
    auto single = wal->append(WalRecord{WalRecord::Insert{node}});
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().code(), ErrorCode::Serialization);
    const std::vector<WalRecord> batch = {testing::insert_record(2), WalRecord{WalRecord::Update{NodeId{1}, node}}};
    auto batched = wal->batch_append(batch);
    ASSERT_FALSE(batched);
    EXPECT_EQ(batched.error().code(), ErrorCode::Serialization);
    EXPECT_FALSE(wal->failed());
    EXPECT_EQ(wal->next_shard(), 1u);
    ASSERT_TRUE(wal->append(testing::insert_record(3)));
    wal.reset();
    const ShardContents contents = read_shards(base, 2);
    EXPECT_EQ(contents.counts, (std::vector<uint64_t>{1, 1}));
    EXPECT_EQ(contents.by_position.at(0), testing::insert_record(0));
    EXPECT_EQ(contents.by_position.at(1), testing::insert_record(3));
  }
}

}  // namespace
}  // namespace quelm::sharded_wal_test

namespace quelm::sharded_wal_test {
namespace {

ShardedWalOptions group_commit_options(std::shared_ptr<FileOps> ops) {
  ShardedWalOptions o;
  o.file_ops = std::move(ops);
  o.sync_mode = kSyncGroupCommit;
  o.group_commit = true;
  return o;
}

// Under group commit an append leaves its record unsynced, and one sync covers every record
// appended before it: a later committer whose records it covered makes no sync of its own,
// and only the shards written since the last sync are synced. With a threshold above 1, and in
// sync mode 2, the log defers its syncs as well, and only says when a writer is due to wait
// for one (sync_due); without the option, the writers keep their own policy.
TEST(ShardedWalTest, GroupCommitSyncsOnceForEveryRecordAppendedBeforeIt) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto wal = open_log(dir / "quelm.wal", group_commit_options(ops));
  ASSERT_TRUE(wal->defers_sync());
  const size_t before = ops->count(FileOp::Fdatasync);
  std::vector<uint64_t> tickets;
  for (uint64_t g = 0; g < 3; ++g) {
    ASSERT_TRUE(wal->append(testing::delete_record(g)));
    tickets.push_back(wal->sequence());
  }
  EXPECT_EQ(tickets, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before);  // nothing synced by the appends
  ASSERT_TRUE(wal->sync_through(tickets.back()));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before + 3);  // shards 0, 1 and 2, not shard 3
  ASSERT_TRUE(wal->sync_through(tickets.front()));
  ASSERT_TRUE(wal->sync_through(tickets.back()));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before + 3);
  ASSERT_TRUE(wal->append(testing::delete_record(3)));
  ASSERT_TRUE(wal->sync_through(wal->sequence()));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before + 4);

  EXPECT_TRUE(wal->sync_due());  // a threshold of 1: every writer waits

  {
    TempDir other;
    ShardedWalOptions o = group_commit_options(FileOps::system());
    o.group_commit = false;
    auto own = open_log(other / "quelm.wal", o);
    EXPECT_FALSE(own->defers_sync());
    EXPECT_FALSE(own->sync_due());
    EXPECT_TRUE(own->sync_through(0));
  }
  // The threshold counts per shard: a writer is due once the log holds the threshold's records
  // per shard unsynced (the window), as each shard's own writer synced once that many of its
  // records were.
  struct Case {
    uint8_t mode;
    std::optional<uint64_t> threshold;
    uint64_t shards;
    std::vector<bool> due;  // sync_due after each of the appends
    size_t syncs;           // the shard syncs they made
  };
  for (const Case& c : {Case{kSyncGroupCommit, 3, 1, {false, false, true, false, false}, 1},
                        Case{kSyncGroupCommit, 2, 3, {false, false, false, false, false, true, false, false}, 3},
                        Case{kSyncNever, std::nullopt, 4, {false, false, false, false, false}, 0}}) {
    SCOPED_TRACE(fmt::format("sync mode {}, threshold {}, {} shards", c.mode, c.threshold.value_or(0), c.shards));
    TempDir other;
    auto counted = std::make_shared<FailingFileOps>();
    ShardedWalOptions o = group_commit_options(counted);
    o.sync_mode = c.mode;
    o.flush_threshold = c.threshold;
    o.requested_shards = c.shards;
    auto own = open_log(other / "quelm.wal", o);
    ASSERT_TRUE(own->defers_sync());
    EXPECT_EQ(own->sync_window(), c.threshold.value_or(0) * c.shards);
    const size_t syncs = counted->count(FileOp::Fdatasync);
    std::vector<bool> due;
    for (uint64_t g = 0; g < c.due.size(); ++g) {
      ASSERT_TRUE(own->append(testing::delete_record(g)));
      due.push_back(own->sync_due());
      if (due.back()) {
        ASSERT_TRUE(own->sync_through(own->sync_needed_through(own->sequence())));
      }
    }
    EXPECT_EQ(due, c.due);
    EXPECT_EQ(counted->count(FileOp::Fdatasync), syncs + c.syncs);
    EXPECT_FALSE(own->appended_durable());  // records 4 and 5 wait for a sync
    ASSERT_TRUE(own->sync_through(own->sequence()));
    EXPECT_TRUE(own->appended_durable());
  }
}

// A write-out puts the buffered records in the files (a killed process keeps them) without a
// sync, and leaves them owed: the next group sync still syncs every shard they went to.
TEST(ShardedWalTest, AWriteOutWritesTheRecordsAndLeavesTheirSyncOwed) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto wal = open_log(dir / "quelm.wal", group_commit_options(ops));
  const testing::FileOpSet writes{FileOp::Write, FileOp::Pwrite};
  for (uint64_t g = 0; g < 2; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  const size_t syncs = ops->count(FileOp::Fdatasync);
  const size_t written = ops->count(writes);
  ASSERT_TRUE(wal->write_out_appended());
  EXPECT_EQ(ops->count(writes), written + 2);  // shards 0 and 1
  EXPECT_EQ(ops->count(FileOp::Fdatasync), syncs);
  ASSERT_TRUE(wal->write_out_appended());  // nothing left to write
  EXPECT_EQ(ops->count(writes), written + 2);
  ASSERT_TRUE(wal->sync_through(wal->sequence()));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), syncs + 2);
  EXPECT_EQ(ops->count(writes), written + 2);
}

// Concurrent committers, each acknowledged only once sync_through returned: after the log is
// closed and prepared for replay as the engine's open does, every acknowledged record is in
// its place.
TEST(ShardedWalTest, EveryRecordAcknowledgedByConcurrentCommittersIsRecovered) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  const ShardedWalOptions o = group_commit_options(FileOps::system());
  auto wal = open_log(base, o);
  constexpr int kThreads = 6, kPerThread = 40;
  std::vector<std::vector<uint64_t>> acknowledged(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t n = uint64_t(t) * 1000 + uint64_t(i);
        Status appended = i % 7 == 0 ? wal->append_transaction(n + 1, std::vector<WalRecord>{testing::delete_record(n),
                                                                                           testing::delete_record(n + 500)})
                                     : wal->append(testing::delete_record(n));
        ASSERT_TRUE(appended);
        ASSERT_TRUE(wal->sync_through(wal->sequence()));
        acknowledged[size_t(t)].push_back(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  wal.reset();
  ASSERT_EQ(ShardedWal::prepare_for_replay(base, o, 0)->shard_count, 4u);
  const ShardContents contents = read_shards(base, 4);
  EXPECT_EQ(verify_shard_counts(contents.counts), std::nullopt);
  std::vector<uint64_t> present;
  for (const auto& [position, record] : contents.by_position) {
    if (const auto* d = record.get_if<WalRecord::Delete>()) present.push_back(uint64_t(d->id - (NodeId(1) << 62)));
  }
  std::sort(present.begin(), present.end());
  for (const auto& list : acknowledged) {
    for (uint64_t n : list) EXPECT_TRUE(std::binary_search(present.begin(), present.end(), n)) << n;
  }
}

// A shared sync that fails fails its leader and every committer waiting on it, and the log
// then refuses appends and syncs, as after any failed write, until it is opened again.
TEST(ShardedWalTest, AFailedSharedSyncFailsEveryWaiter) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto wal = open_log(dir / "quelm.wal", group_commit_options(ops));
  constexpr int kWaiters = 5;
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(wal->append(testing::delete_record(uint64_t(i))));
    tickets.push_back(wal->sequence());
  }
  ops->fail(FileOp::Fdatasync, EIO, 0, 1);
  std::vector<std::optional<Status>> results(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] { results[size_t(i)] = wal->sync_through(tickets[size_t(i)]); });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(results[size_t(i)].has_value());
    EXPECT_FALSE(*results[size_t(i)]) << "waiter " << i << " was acknowledged after the sync failed";
  }
  EXPECT_TRUE(wal->failed());
  EXPECT_FALSE(wal->append(testing::delete_record(99)));
  EXPECT_FALSE(wal->sync_through(tickets.front()));
}

// After a crash under group commit each shard holds a prefix of its records, and any record
// above the lowest missing position came after the last completed sync: the open cuts them
// from the shards' ends (copies set aside), so that the records left are exactly those below,
// in the round-robin shape, and a transaction cut short has no record left.
TEST(ShardedWalTest, OpenUnderGroupCommitCutsEveryRecordAboveTheFirstMissingOne) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  const ShardedWalOptions o = group_commit_options(FileOps::system());
  auto wal = open_log(base, o);
  for (uint64_t g = 0; g < 4; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
  // Positions 4 (begin), 5, 6, 7 (commit) of one transaction.
  ASSERT_TRUE(wal->append_transaction(7, std::vector<WalRecord>{testing::delete_record(5), testing::delete_record(6)}));
  ASSERT_TRUE(wal->append(testing::delete_record(8)));
  wal.reset();
  // The crash took position 5 (the end of shard 1) but left 6, 7 and 8.
  const fs::path shard1 = wal_shard_path(base, 1, 4);
  const size_t record_len = wal_record_size(encode_wal_record(testing::delete_record(5))->size(), 3);
  const Bytes bytes = read_file(shard1);
  write_file(shard1, Bytes(bytes.begin(), bytes.end() - long(record_len)));
  ASSERT_EQ(read_shards(base, 4).counts, (std::vector<uint64_t>{3, 1, 2, 2}));

  ASSERT_EQ(ShardedWal::prepare_for_replay(base, o, 0)->shard_count, 4u);
  const ShardContents contents = read_shards(base, 4);
  EXPECT_EQ(contents.counts, (std::vector<uint64_t>{2, 1, 1, 1}));
  ASSERT_EQ(contents.by_position.size(), 5u);
  for (uint64_t g = 0; g < 4; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
  EXPECT_NE(contents.by_position.at(4).get_if<WalRecord::TxnBegin>(), nullptr);
  for (uint64_t s : {0, 2, 3}) EXPECT_TRUE(fs::exists(wal_shard_path(base, s, 4).string() + ".corrupt")) << s;
  EXPECT_FALSE(fs::exists(shard1.string() + ".corrupt"));

  // The log goes on from position 5.
  auto reopened = open_log(base, o);
  ASSERT_TRUE(reopened->append(testing::delete_record(9)));
  ASSERT_TRUE(reopened->sync_through(reopened->sequence()));
  reopened.reset();
  EXPECT_EQ(read_shards(base, 4).by_position.at(5), testing::delete_record(9));
}

// Each record of a file with the offset it starts at.
std::vector<std::pair<uint64_t, WalRecord>> records_at(const fs::path& file) {
  std::vector<std::pair<uint64_t, WalRecord>> out;
  auto reader = WalReader::open(file, 0, *FileOps::system());
  EXPECT_TRUE(reader) << reader.error().message();
  while (reader) {
    const uint64_t at = reader->position();
    auto r = reader->next_record();
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) break;
    out.emplace_back(at, **r);
  }
  return out;
}

// Commits `count` single records under group commit, each acknowledged (synced) before the
// next is appended, as one writer does.
void commit_one_by_one(ShardedWal& wal, uint64_t first, uint64_t count) {
  for (uint64_t g = first; g < first + count; ++g) {
    ASSERT_TRUE(wal.append(testing::delete_record(g)));
    ASSERT_TRUE(wal.sync_through(wal.sequence()));
  }
}

// The open's one read of the shards (inspect's survey) stands in for every later read: the
// preparation judges and cuts by it, and the writers go on from what it left in the survey.
// For each shape a crash leaves, that road ends where the road that reads the files at every
// step ends (the same records, counts, positions, durable bound, and the next append at the
// same position), without walking the records again.
TEST(ShardedWalTest, AnOpenFromItsSurveyEndsWhereOneThatReadsTheFilesEnds) {
  struct Shape {
    const char* name;
    ShardedWalOptions options;
    uint64_t checkpoint;
    std::function<void(const fs::path& base)> make;
  };
  const auto cut_last_record = [](const fs::path& shard, const WalRecord& record) {
    const Bytes bytes = read_file(shard);
    const size_t record_len = wal_record_size(encode_wal_record(record)->size(), 3);
    write_file(shard, Bytes(bytes.begin(), bytes.end() - long(record_len)));
  };
  const auto add_junk = [](const fs::path& shard) {
    Bytes bytes = read_file(shard);
    bytes.insert(bytes.end(), {0x05, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    write_file(shard, bytes);
  };
  ShardedWalOptions loose = testing::sharded_options();
  loose.sync_mode = kSyncNever;
  const Shape shapes[] = {
      {"group commit: a hole above the durable bound, a torn tail", group_commit_options(FileOps::system()), 0,
       [&](const fs::path& base) {
         auto wal = open_log(base, group_commit_options(FileOps::system()));
         commit_one_by_one(*wal, 0, 6);
         ASSERT_TRUE(wal->append_transaction(9, std::vector<WalRecord>{testing::delete_record(7),
                                                                       testing::delete_record(8)}));
         ASSERT_TRUE(wal->append(testing::delete_record(10)));
         ASSERT_TRUE(wal->write_out_appended());
         wal.reset();
         cut_last_record(wal_shard_path(base, 3, 4), testing::delete_record(7));  // position 7
         add_junk(wal_shard_path(base, 1, 4));
       }},
      {"no durable marker: a short shard closed with gap markers", loose, 0,
       [&](const fs::path& base) {
         auto wal = open_log(base, loose);
         for (uint64_t g = 0; g < 7; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
         wal.reset();
         cut_last_record(wal_shard_path(base, 1, 4), testing::delete_record(5));
       }},
      {"rotated files, a torn tail", group_commit_options(FileOps::system()), 4,
       [&](const fs::path& base) {
         auto wal = open_log(base, group_commit_options(FileOps::system()));
         commit_one_by_one(*wal, 0, 4);
         ASSERT_TRUE(*wal->rotate_after_checkpoint(4, ShardedWal::RotateWhen::Always));
         commit_one_by_one(*wal, 4, 5);
         ASSERT_TRUE(wal->append(testing::delete_record(9)));
         ASSERT_TRUE(wal->write_out_appended());
         wal.reset();
         add_junk(wal_shard_path(base, 2, 4));
       }},
      {"a creation cut short", loose, 0,
       [&](const fs::path& base) {
         auto wal = open_log(base, loose);
         for (uint64_t g = 0; g < 3; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
         wal.reset();
         write_file(wal_shard_path(base, 3, 4), Bytes{0x51, 0x57});
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir read_dir;
    TempDir surveyed_dir;
    shape.make(read_dir / "quelm.wal");
    fs::copy(read_dir.path(), surveyed_dir.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    const fs::path read_base = read_dir / "quelm.wal";
    ASSERT_TRUE(ShardedWal::inspect(read_base, shape.options, shape.checkpoint));
    ASSERT_TRUE(ShardedWal::prepare_for_replay(read_base, shape.options, shape.checkpoint));
    auto read = open_log(read_base, shape.options);

    const fs::path surveyed_base = surveyed_dir / "quelm.wal";
    auto ops = std::make_shared<FailingFileOps>();
    ShardedWalOptions counted = shape.options;
    counted.file_ops = ops;
    LogSurvey survey;
    ASSERT_TRUE(ShardedWal::inspect(surveyed_base, counted, shape.checkpoint, &survey));
    ops->clear_calls();
    ops->limit_transfers(64);  // a walk of a shard's records takes several reads
    ASSERT_TRUE(ShardedWal::prepare_for_replay(surveyed_base, counted, shape.checkpoint, &survey));
    auto surveyed = ShardedWal::open(surveyed_base, counted, &survey);
    ASSERT_TRUE(surveyed) << surveyed.error().message();
    // Each of the two opens reads a shard's header and its chain's last hash, one read each;
    // the only other reads are those of the bytes set aside.
    for (uint64_t s = 0; s < 4; ++s) {
      const std::string shard = wal_shard_path(surveyed_base, s, 4).string();
      uint64_t set_aside = 0;
      for (const auto& entry : fs::directory_iterator(surveyed_dir.path())) {
        if (entry.path().string().starts_with(shard + ".corrupt")) set_aside += entry.file_size();
      }
      size_t reads = 0;
      for (const FailingFileOps::Call& call : ops->calls()) {
        reads += testing::kAnyRead.contains(call.op) && call.path == shard;
      }
      EXPECT_LE(reads, 4 + (set_aside + 63) / 64) << shard;
    }
    ASSERT_TRUE(read && *surveyed);

    EXPECT_EQ((*surveyed)->record_counts(), read->record_counts());
    EXPECT_EQ((*surveyed)->base_position(), read->base_position());
    EXPECT_EQ((*surveyed)->end_position(), read->end_position());
    EXPECT_EQ((*surveyed)->durable_position(), read->durable_position());
    for (ShardedWal* wal : {read.get(), surveyed->get()}) {
      ASSERT_TRUE(wal->append(testing::delete_record(99)));
      ASSERT_TRUE(wal->sync_appended_records());
    }
    read.reset();
    surveyed->reset();
    const ShardContents a = read_shards(read_base, 4);
    const ShardContents b = read_shards(surveyed_base, 4);
    EXPECT_EQ(b.counts, a.counts);
    EXPECT_TRUE(b.by_position == a.by_position);
    EXPECT_EQ(b.durable_markers.size(), a.durable_markers.size());
  }
}

// Each group sync names in a durable marker the position below which the syncs before it made
// every record durable. The marker takes no position and goes to a shard the sync writes
// anyway: a commit of one record still syncs one file. A sync that makes nothing new durable
// writes none.
TEST(ShardedWalTest, DurableMarkersRideInAShardTheSyncWritesAnyway) {
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  auto ops = std::make_shared<FailingFileOps>();
  auto wal = open_log(base, group_commit_options(ops));
  const size_t before = ops->count(FileOp::Fdatasync);
  commit_one_by_one(*wal, 0, 8);
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before + 8) << "one sync per commit";
  EXPECT_EQ(wal->end_position(), 8u);
  EXPECT_EQ(wal->record_counts(), (std::vector<uint64_t>{2, 2, 2, 2}));
  ASSERT_TRUE(wal->sync_through(wal->sequence()));  // nothing new: no sync, no marker
  EXPECT_EQ(ops->count(FileOp::Fdatasync), before + 8);
  wal.reset();

  const ShardContents contents = read_shards(base, 4);
  for (uint64_t g = 0; g < 8; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
  // Commit g (from 1 on) carries the marker of the commit before it, in the shard of its record;
  // the session's first append carries one ahead of its record, naming what was durable then
  // (nothing), which says the log defers its syncs.
  for (uint64_t s = 0; s < 4; ++s) {
    std::vector<WalRecord> want;
    if (s == 0) want.push_back(durable_marker(0, 0));
    for (uint64_t g = s; g < 8; g += 4) {
      want.push_back(testing::delete_record(g));
      if (g > 0) want.push_back(durable_marker(g + 1, g));
    }
    std::vector<WalRecord> got;
    for (const auto& [at, record] : records_at(wal_shard_path(base, s, 4))) got.push_back(record);
    EXPECT_EQ(got, want) << "shard " << s;
  }
}

// Twelve records committed one by one, then each shard damaged or cut as a crash would leave it.
// A position missing below the highest durable marker (or the stored checkpoint) was lost to
// damage: the open refuses it, naming the shard and the position, and changes no file. Only
// the newest group, which no marker names yet, may go as a crash's torn tail.
TEST(ShardedWalTest, AHoleBelowTheDurableBoundIsDamageAndOnlyTheNewestGroupIsACrashTail) {
  TempDir written;
  const fs::path log = written / "quelm.wal";
  {
    auto wal = open_log(log, group_commit_options(FileOps::system()));
    commit_one_by_one(*wal, 0, 12);
  }
  const auto positioned_starts = [](const fs::path& file) {
    std::vector<uint64_t> starts;
    for (const auto& [at, record] : records_at(file)) {
      if (takes_position(record)) starts.push_back(at);
    }
    return starts;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> damage;
    std::string error;  // "{dir}" stands for the folder; empty: the open keeps positions 0 to kept - 1
    uint64_t checkpoint = 0;
    uint64_t kept = 12;
  };
  const auto shard = [](const fs::path& dir, uint64_t s) { return wal_shard_path(dir / "quelm.wal", s, 4); };
  const auto cut_to = [&](uint64_t s, uint64_t size) {
    return [&, s, size](const fs::path& dir) { fs::resize_file(shard(dir, s), size); };
  };
  const auto cut_in_last_record = [&](uint64_t s) {
    return [&, s](const fs::path& dir) { fs::resize_file(shard(dir, s), positioned_starts(shard(dir, s)).back() + 7); };
  };
  const std::string truncated = "WAL error: WAL shard 1 is truncated: ";
  const std::string headerless =
      "WAL error: Failed to open WAL shard 1 during recovery: WAL error: WAL file is truncated or too small for header";
  const std::vector<Case> cases = {
      {"shard 1 cut to its header", cut_to(1, 20),
       truncated + "0 durable records, but round-robin requires at least 2; aborting recovery instead of silently "
                   "dropping data: position 1 is missing below position 11, which a durable marker in the log holds "
                   "durable"},
      {"shard 1 emptied", cut_to(1, 0), headerless},
      {"shard 1 cut to 10 bytes", cut_to(1, 10), headerless},
      {"shard 1 cut to 19 bytes", cut_to(1, 19), headerless},
      {"shard 1 cut to 40 bytes", cut_to(1, 40), truncated + "0 durable records"},
      {"shard 2 cut inside its last record", cut_in_last_record(2),
       "WAL error: WAL shard 3 has 3 records, more than the 2 in shard 2; round-robin order broken (truncated tail); "
       "aborting recovery instead of silently dropping data: position 10 is missing below position 11, which a "
       "durable marker in the log holds durable"},
      // Position 11, the newest group, is above every bound: a crash may have taken it.
      {"shard 3 cut inside its last record", cut_in_last_record(3), "", 0, 11},
      // With no marker left to say so, the stored checkpoint still vouches for what it covers.
      {"every shard cut below the checkpoint",
       [&](const fs::path& dir) {
         for (uint64_t s = 0; s < 4; ++s) fs::resize_file(shard(dir, s), 20);
       },
       "WAL error: WAL shard 0 ({dir}/quelm.shard0.wal) has lost records: position 0 is missing below position 6, "
       "which the stored checkpoint holds durable",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& entry : fs::directory_iterator(written.path())) fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    c.damage(dir.path());
    std::map<std::string, Bytes> files;
    for (const std::string& name : testing::list_dir(dir.path())) files[name] = read_file(dir / name);
    const fs::path base = dir / "quelm.wal";
    const ShardedWalOptions o = group_commit_options(FileOps::system());
    auto seen = ShardedWal::inspect(base, o, c.checkpoint);
    auto prepared = ShardedWal::prepare_for_replay(base, o, c.checkpoint);
    if (!c.error.empty()) {
      std::string error = c.error;
      if (const size_t at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.path().string());
      for (const auto* r : {&seen, &prepared}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().code(), ErrorCode::Wal);
        EXPECT_THAT(r->error().message(), ::testing::HasSubstr(error));
      }
      for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(dir / name), bytes) << name << " was changed";
      continue;
    }
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->end, c.kept);
    const ShardContents contents = read_shards(base, 4);
    EXPECT_EQ(contents.by_position.size(), c.kept);
    for (uint64_t g = 0; g < c.kept; ++g) EXPECT_EQ(contents.by_position.at(g), testing::delete_record(g));
  }
}

// A log that defers its syncs says so with a durable marker ahead of the first append to its
// files, and a rotation starts fresh files: the first append after a rotation mid-session marks
// them again, in each mode that defers (a threshold, sync mode 2). A crash before the next sync
// that loses a record of the fresh files below others is then cut to a prefix by every opener,
// as the mark says, one that syncs each append included; unmarked, that opener would close the
// short shard with a gap marker and keep the records above the hole.
TEST(ShardedWalTest, TheFirstAppendAfterARotationMarksTheFreshFiles) {
  for (const uint8_t mode : {kSyncGroupCommit, kSyncNever}) {
    SCOPED_TRACE(int(mode));
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    ShardedWalOptions o = group_commit_options(FileOps::system());
    o.sync_mode = mode;
    if (mode == kSyncGroupCommit) o.flush_threshold = 8;
    auto wal = open_log(base, o);
    ASSERT_TRUE(wal->defers_sync());
    commit_one_by_one(*wal, 0, 4);
    const auto rotated = wal->rotate_after_checkpoint(4, ShardedWal::RotateWhen::Always);
    ASSERT_TRUE(rotated && *rotated);
    for (uint64_t g = 4; g < 10; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    ASSERT_TRUE(wal->write_out_appended());
    // The files as a killed process leaves them: written out, the new records never synced.
    const fs::path crashed = dir / "crashed";
    fs::create_directories(crashed);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_regular_file()) fs::copy_file(e.path(), crashed / e.path().filename());
    }
    wal.reset();

    // Shard 0 holds position 4, the first append after the rotation: its file-start marker,
    // then the durable marker naming the checkpoint, then the record.
    const std::vector<std::pair<uint64_t, WalRecord>> shard0 = records_at(wal_shard_path(crashed / "quelm.wal", 0, 4));
    ASSERT_GE(shard0.size(), 3u);
    EXPECT_EQ(shard0[0].second, file_start_marker(4));
    EXPECT_EQ(shard0[1].second, durable_marker(4, 4)) << "the fresh files' first append carries no durable marker";
    EXPECT_EQ(shard0[2].second, testing::delete_record(4));

    // The crash took shard 1's tail from position 5 on (5 and 9); 6 to 8 stayed.
    const fs::path shard1 = wal_shard_path(crashed / "quelm.wal", 1, 4);
    const std::vector<std::pair<uint64_t, WalRecord>> held = records_at(shard1);
    ASSERT_EQ(held.size(), 3u);
    ASSERT_EQ(held[1].second, testing::delete_record(5));
    fs::resize_file(shard1, held[1].first);
    ShardedWalOptions opener = testing::sharded_options();
    opener.sync_mode = kSyncEveryAppend;
    ASSERT_TRUE(ShardedWal::prepare_for_replay(crashed / "quelm.wal", opener, 4));
    const ShardContents contents = read_shards(crashed / "quelm.wal", 4);
    EXPECT_EQ(contents.counts, (std::vector<uint64_t>{1, 0, 0, 0}));
    ASSERT_EQ(contents.by_position.size(), 1u);
    EXPECT_EQ(contents.by_position.at(4), testing::delete_record(4));
  }
}

// The files a rotation made each begin with a file-start marker, and name one start. A shard
// that lost its marker, or one of another rotation, is refused before anything is changed; a
// read-only look at intact files gives where they begin and end, and the writes beyond a
// checkpoint.
TEST(ShardedWalTest, FilesOfOneRotationBeginWithTheirMarkersOrAreRefused) {
  TempDir written;
  const fs::path log = written / "quelm.wal";
  {
    auto wal = open_log(log);
    for (uint64_t g = 0; g < 6; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    ASSERT_TRUE(wal->rotate_after_checkpoint(6, ShardedWal::RotateWhen::Always).value());
    for (uint64_t g = 6; g < 11; ++g) ASSERT_TRUE(wal->append(testing::delete_record(g)));
    ASSERT_TRUE(wal->append(WalRecord{WalRecord::TxnBegin{1}}));
  }
  auto shape = ShardedWal::inspect(log, testing::sharded_options(), 8);
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->base, 6u);
  EXPECT_EQ(shape->end, 12u);
  EXPECT_EQ(shape->writes_beyond_checkpoint, 3u);  // deletes 8 to 10; the begin is no write

  // A shard file of a rotation whose files began at `start`: its marker names that start.
  const auto rotated_at = [](uint64_t start, uint64_t shard) {
    const auto header = WalHeader::create(kWalVersion).serialize();
    Bytes file(header.begin(), header.end());
    ChainHash hash = kZeroChainHash;
    append_framed_record(file, encode_wal_record(file_start_marker(start + shard)).value(), kWalVersion, hash);
    return file;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string error;
  };
  // The shard named is the one that differs from the current rotation: the latest one the
  // checkpoint (6) covers, whichever shard holds it and however many shards do.
  const auto put = [&](std::vector<uint64_t> shards, uint64_t start) {
    return [=](const fs::path& dir) {
      for (const uint64_t s : shards) write_file(dir / fmt::format("quelm.shard{}.wal", s), rotated_at(start, s));
    };
  };
  const std::vector<Case> cases = {
      {"shard 2 lost its marker", [](const fs::path& dir) { fs::resize_file(dir / "quelm.shard2.wal", 20); },
       "does not begin with the file-start marker the other shards begin with"},
      {"shard 3 of a rotation past the checkpoint", put({3}, 100),
       "WAL shards 0 and 3 come from different rotations (their files begin at positions 6 and 100): {dir}/"
       "quelm.shard3.wal is a file of another rotation than the log's current files; put it back as it was"},
      {"shard 0 of an older rotation", put({0}, 2),
       "WAL shards 1 and 0 come from different rotations (their files begin at positions 6 and 2): {dir}/"
       "quelm.shard0.wal is a file of another rotation"},
      {"shards 0 to 2 of an older rotation", put({0, 1, 2}, 2),
       "WAL shards 3 and 0 come from different rotations (their files begin at positions 6 and 2): {dir}/"
       "quelm.shard0.wal is a file of another rotation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& entry : fs::directory_iterator(written.path())) fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    c.damage(dir.path());
    std::string error = c.error;
    if (const size_t at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.path().string());
    for (const bool read_only : {true, false}) {
      auto r = read_only ? ShardedWal::inspect(dir / "quelm.wal", testing::sharded_options(), 6)
                         : ShardedWal::prepare_for_replay(dir / "quelm.wal", testing::sharded_options(), 6);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::Wal);
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(error));
    }
  }
}

}  // namespace
}  // namespace quelm::sharded_wal_test

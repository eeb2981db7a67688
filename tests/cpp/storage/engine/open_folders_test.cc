// The claims of database folders in this process: a writer excludes everyone, readers only a
// writer, a waiting claim goes on when the conflicting one is released, and claims taken on
// many threads at once keep that rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "storage/engine/open_folders.h"

namespace quelm::open_folders_test {
namespace {

using namespace quelm::testing;

Result<FolderClaim> claim(const fs::path& folder, bool read_only, uint64_t timeout_ms = 0) {
  return claim_database_folder(folder, read_only, lock_deadline_after(timeout_ms), *FileOps::system());
}

TEST(OpenFolders, AWriterExcludesEveryoneAndReadersOnlyAWriter) {
  TempDir dir;
  fs::create_directories(dir / "db");
  const fs::path db = dir / "db";
  {
    auto writer = claim(db, false);
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(claim(db, false).error().is<err::DatabaseBusy>());
    EXPECT_TRUE(claim(db, true).error().is<err::DatabaseBusy>());
    fs::create_directories(dir / "other");
    EXPECT_TRUE(claim(dir / "other", false).has_value());  // another folder is another claim
  }
  auto r1 = claim(db, true);
  auto r2 = claim(db, true);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_TRUE(claim(db, false).error().is<err::DatabaseBusy>());
  *r1 = FolderClaim();
  EXPECT_TRUE(claim(db, false).error().is<err::DatabaseBusy>());  // one reader is left
  *r2 = FolderClaim();
  EXPECT_TRUE(claim(db, false).has_value());
}

// The same folder through a link, or after a move, is the same claim.
TEST(OpenFolders, AFolderIsKnownByWhatItIsNotByItsPath) {
  TempDir dir;
  fs::create_directories(dir / "db");
  fs::create_directory_symlink(dir / "db", dir / "link");
  auto writer = claim(dir / "db", false);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(claim(dir / "link", true).error().is<err::DatabaseBusy>());
  fs::rename(dir / "db", dir / "moved");
  EXPECT_TRUE(claim(dir / "moved", true).error().is<err::DatabaseBusy>());
  EXPECT_TRUE(claim(dir / "missing", false).error().is<err::Io>());
}

TEST(OpenFolders, AWaitingClaimGoesOnWhenTheConflictingOneIsReleased) {
  TempDir dir;
  fs::create_directories(dir / "db");
  auto writer = claim(dir / "db", false);
  ASSERT_TRUE(writer.has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    *writer = FolderClaim();
  });
  auto reader = claim(dir / "db", true, 60'000);
  release.join();
  EXPECT_TRUE(reader.has_value());
  // A moved claim is released once, by its new owner.
  FolderClaim moved = std::move(*reader);
  EXPECT_FALSE(reader->held());
  EXPECT_TRUE(claim(dir / "db", false).error().is<err::DatabaseBusy>());
  moved = FolderClaim();
  EXPECT_TRUE(claim(dir / "db", false).has_value());
}

// Threads claim and release one folder at random, as writers and readers, some waiting: while
// a thread holds a claim, what it holds is what the rule allows, counted beside the claims.
TEST(OpenFolders, ClaimsOnManyThreadsKeepTheRule) {
  TempDir dir;
  fs::create_directories(dir / "db");
  const fs::path db = dir / "db";
  std::atomic<int> writers{0};
  std::atomic<int> readers{0};
  std::atomic<int> violations{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(uint32_t(t) + 1);
      for (int i = 0; i < 2000; ++i) {
        const bool read_only = rng() % 3 != 0;
        auto c = claim(db, read_only, rng() % 4 == 0 ? 2 : 0);
        if (!c) continue;
        granted.fetch_add(1);
        std::atomic<int>& mine = read_only ? readers : writers;
        const int held = mine.fetch_add(1) + 1;
        if (read_only ? writers.load() != 0 : (held != 1 || readers.load() != 0)) violations.fetch_add(1);
        std::this_thread::yield();
        mine.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(granted.load(), 0);
  EXPECT_TRUE(claim(db, false).has_value());  // every claim was released
}

}  // namespace
}  // namespace quelm::open_folders_test

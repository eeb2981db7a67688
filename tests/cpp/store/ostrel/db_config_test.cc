/*
 * Checks the values a config gets from its path alone, the worker count worked out from the
 * processor count, and how create turns the path it is given into an absolute one or an error.
 */
#include "store/ostrel/db_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace quelm::ostrel::db_config_test {
namespace {

namespace fs = std::filesystem;

TEST(DbConfigTest, Defaults) {
  const Config c = *Config::create("/data/db", FileOps::system());
  EXPECT_EQ(c.path, "/data/db");
  ASSERT_TRUE(c.cache);
  EXPECT_EQ(c.cache->capacity(), 33'554'432u);
  EXPECT_TRUE(c.descriptor_table);
  EXPECT_EQ(c.max_journaling_size_in_bytes, 536'870'912u);
  EXPECT_EQ(c.journal_compression_type, store::CompressionType::Lz4);
  EXPECT_EQ(c.journal_compression_threshold, 4096u);
  EXPECT_FALSE(c.compaction_filter_factories);
  EXPECT_FALSE(c.temporary);
  EXPECT_FALSE(c.manual_journal_persist);
  // Computed rather than fixed, since the result depends on the machine: 2 processors give 2
  // workers, 16 give 4.
  EXPECT_EQ(c.worker_threads, default_worker_threads(available_processors()));

  const Config copy = c;  // copies share the cache and the descriptor table
  EXPECT_EQ(copy.cache, c.cache);
  EXPECT_EQ(copy.descriptor_table, c.descriptor_table);
}

TEST(DbConfigTest, WorkerCountIsCappedAtFourWithOneAsFallback) {
  EXPECT_EQ(default_worker_threads(1), 1u);
  EXPECT_EQ(default_worker_threads(2), 2u);
  EXPECT_EQ(default_worker_threads(4), 4u);
  EXPECT_EQ(default_worker_threads(5), 4u);
  EXPECT_EQ(default_worker_threads(16), 4u);
  // An unknown processor count gives one worker, not the cap of four.
  EXPECT_EQ(default_worker_threads(std::nullopt), 1u);
}

TEST(DbConfigTest, PathsAreMadeAbsoluteWithoutResolvingLinks) {
  ::quelm::testing::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The link's own path must come back; had create resolved it, the path would end in "real".
  EXPECT_EQ(Config::create(dir.file("link"), FileOps::system())->path, dir.file("link"));
  EXPECT_EQ(Config::create("rel/db", FileOps::system())->path, (fs::current_path() / "rel/db").string());
  auto empty = Config::create("", FileOps::system());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<IoError>()->kind, "InvalidInput");
}

}  // namespace
}  // namespace quelm::ostrel::db_config_test

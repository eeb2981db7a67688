#include "store/table/new_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::new_file_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using quelm::testing::TempDir;
namespace fs = std::filesystem;

// A file is its writer's until kept: dropped unfinished it goes, kept it stays.
TEST(NewFileTest, AnUnfinishedFileGoesWithItsWriterAndAKeptOneStays) {
  TempDir dir;
  for (const bool keep : {false, true}) {
    const std::string path = dir.file(keep ? "kept" : "dropped");
    {
      auto f = NewFile::create(path, NewFile::Mode::Exclusive, 16, FileOps::system());
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->write(as_bytes("some bytes")));
      ASSERT_TRUE((*f)->sync());
      if (keep) (*f)->keep();
    }
    EXPECT_EQ(fs::exists(path), keep);
  }
}

// A removal that fails is reported: by remove() as its error, and on a drop, where nothing can
// be returned, as a warning naming the file that stays behind.
TEST(NewFileTest, AFailedRemovalIsReportedNeverSilent) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  auto f = NewFile::create(dir.file("a"), NewFile::Mode::Exclusive, 16, ops);
  ASSERT_TRUE(f);
  ops->fail(FileOp::Unlink, EACCES);
  auto removed = (*f)->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().description, dir.file("a") + ": Permission denied (os error 13)");

  ScopedLogCapture logs;
  {
    auto g = NewFile::create(dir.file("b"), NewFile::Mode::Exclusive, 16, ops);
    ASSERT_TRUE(g);
    ops->fail(FileOp::Unlink, EIO);
  }
  EXPECT_TRUE(fs::exists(dir.file("b")));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].message, "Failed to remove the unfinished file " + dir.file("b") + ": " +
                                   IoError::from_errno(EIO, dir.file("b")).debug());
}

}  // namespace
}  // namespace quelm::store::new_file_test

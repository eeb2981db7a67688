// The store's locks, of its lock file and of its keyspaces folder: held while any copy of their
// guard lives, released by the last one, even when the unlock calls fail (closing the
// descriptors lets the locks go).
#include "store/ostrel/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::locked_file_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;

// Whether another open file description can take the lock now.
bool lockable(const std::filesystem::path& path) {
  ScopedFd fd = open_fd(path, O_RDONLY, 0, *FileOps::system()).value();
  const bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (ok) ::flock(fd.get(), LOCK_UN);
  return ok;
}

TEST(LockedFileTest, LastGuardReleasesTheLocksEvenWhenUnlockFails) {
  for (const bool unlock_fails : {false, true}) {
    quelm::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "lock";
    const std::filesystem::path folder = dir.path() / "keyspaces";
    std::filesystem::create_directory(folder);
    auto ops = std::make_shared<FailingFileOps>();
    ScopedFd fd = open_fd(path, O_RDWR | O_CREAT, 0644, *ops).value();
    ScopedFd folder_fd = open_dir(folder, *ops).value();
    ASSERT_EQ(ops->flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ops->flock(folder_fd.get(), LOCK_EX | LOCK_NB), 0);
    LockedFileGuard guard = std::make_shared<LockedFileGuardInner>(std::move(fd), std::move(folder_fd), ops);
    LockedFileGuard copy = guard;
    guard.reset();
    EXPECT_FALSE(lockable(path)) << "a copy still holds the lock";
    EXPECT_FALSE(lockable(folder)) << "and the folder's";
    if (unlock_fails) ops->fail(FileOp::Flock, EIO, 0, FailingFileOps::kAlways);
    copy.reset();
    const char* why = unlock_fails ? "closing released it" : "unlocked";
    EXPECT_TRUE(lockable(path)) << why;
    EXPECT_TRUE(lockable(folder)) << why;
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
  }
}

}  // namespace
}  // namespace quelm::ostrel::locked_file_test

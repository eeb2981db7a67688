// The store's lock file: held while any copy of its guard lives, released by the last one,
// even when the unlock call fails (closing the file lets the lock go).
#include "store/ostrel/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>

#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::locked_file_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;

// Whether another open file description can take the lock now.
bool lockable(const std::string& path) {
  ScopedFd fd = open_fd(path, O_RDWR, 0666, *FileOps::system()).value();
  const bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (ok) ::flock(fd.get(), LOCK_UN);
  return ok;
}

TEST(LockedFileTest, LastGuardReleasesTheLockEvenWhenUnlockFails) {
  for (const bool unlock_fails : {false, true}) {
    quelm::testing::TempDir dir;
    const std::string path = (dir.path() / "lock").string();
    auto ops = std::make_shared<FailingFileOps>();
    ScopedFd fd = open_fd(path, O_RDWR | O_CREAT, 0644, *ops).value();
    ASSERT_EQ(ops->flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    LockedFileGuard guard = std::make_shared<LockedFileGuardInner>(std::move(fd), ScopedFd(), ops);
    LockedFileGuard copy = guard;
    guard.reset();
    EXPECT_FALSE(lockable(path)) << "a copy still holds the lock";
    if (unlock_fails) ops->fail(FileOp::Flock, EIO);
    copy.reset();
    EXPECT_TRUE(lockable(path)) << (unlock_fails ? "closing the file released it" : "unlocked");
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
  }
}

}  // namespace
}  // namespace quelm::ostrel::locked_file_test

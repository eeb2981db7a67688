// The tests' fault-injecting FileOps: every suite that claims a failure path is covered relies
// on it failing exactly the call it was asked to, and on its record of what reached the disk.
#include "testing/failing_file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace quelm::testing::failing_file_ops_test {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(FailingFileOpsTest, FailsTheNthCallOfTheNamedOpsOnlyAndKeepsItFromTheDisk) {
  TempDir dir;
  FailingFileOps ops;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd);
  const auto one = bytes_of("1");
  ops.fail(kAnyWrite, ENOSPC, 2, 2);  // the third and fourth writes, whichever call makes them
  for (int i = 0; i < 6; ++i) {
    const auto r = write_all_at(fd->get(), one.data(), 1, uint64_t(i), {}, ops);
    EXPECT_EQ(r.has_value(), i < 2 || i > 3) << i;
    if (!r) {
      EXPECT_EQ(r.error().code, ENOSPC);
    }
    ASSERT_TRUE(sync_fd(fd->get(), SyncKind::Data, {}, ops));  // other calls go through
  }
  EXPECT_EQ(read_file(dir / "f"), bytes_of(std::string("11\0\0", 4) + "11"));
  EXPECT_EQ(ops.count(kAnyWrite), 4u);  // the failed calls never reached the system
  EXPECT_EQ(ops.count(FileOp::Fdatasync), 6u);

  ops.fail(FileOp::Fdatasync, EIO, 0, FailingFileOps::kAlways);
  EXPECT_FALSE(sync_fd(fd->get(), SyncKind::Data, {}, ops));
  EXPECT_FALSE(sync_fd(fd->get(), SyncKind::Data, {}, ops));
  EXPECT_TRUE(sync_fd(fd->get(), SyncKind::All, {}, ops));  // fsync is another call
  ops.heal();
  EXPECT_TRUE(sync_fd(fd->get(), SyncKind::Data, {}, ops));
}

TEST(FailingFileOpsTest, RecordsEachCallInOrderWithItsPath) {
  TempDir dir;
  FailingFileOps ops;
  ops.interrupt_each_call = true;  // the retried EINTR is not a call that ran
  const auto content = bytes_of("abc");
  ASSERT_TRUE(replace_atomically(dir / "target", content, {}, ops));
  const std::string tmp = (dir / "target").string() + ".tmp";
  const std::vector<FailingFileOps::Call> calls = ops.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].op, FileOp::Open);
  EXPECT_EQ(calls[0].path, tmp);
  EXPECT_EQ(calls[1].op, FileOp::Pwrite);
  EXPECT_EQ(calls[1].path, tmp);  // a call on a descriptor names the file it was opened as
  EXPECT_EQ(calls[2].op, FileOp::Fsync);
  EXPECT_EQ(calls[3].op, FileOp::Rename);
  EXPECT_EQ(calls[3].path, tmp);
  EXPECT_EQ(calls[3].to, (dir / "target").string());
  EXPECT_EQ(calls[4].op, FileOp::Open);
  EXPECT_EQ(calls[4].path, dir.path().string());
  EXPECT_EQ(calls[5].op, FileOp::DirSync);  // an fsync of a folder is told apart
  EXPECT_EQ(calls[5].path, dir.path().string());
}

TEST(FailingFileOpsTest, CutWritesStopAtTheBudgetAndTornWritesRunTheHookBetweenHalves) {
  TempDir dir;
  FailingFileOps ops;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd);
  const auto data = bytes_of("0123456789");

  ops.cut_writes_after(4);  // a disk with four bytes left: a short write, then the error
  auto cut = write_all_at(fd->get(), data.data(), data.size(), 0, {}, ops);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ENOSPC);
  EXPECT_EQ(read_file(dir / "f"), bytes_of("0123"));
  ops.uncut_writes();

  std::vector<std::vector<uint8_t>> seen_at_half;
  ops.tear_writes([&] { seen_at_half.push_back(read_file(dir / "f")); });
  ASSERT_TRUE(set_len(fd->get(), 0, {}, *FileOps::system()));
  ASSERT_TRUE(write_all_at(fd->get(), data.data(), data.size(), 0, {}, ops));
  EXPECT_EQ(read_file(dir / "f"), data);
  // One tear per write: the first half was on disk when the hook ran; the rest came whole.
  EXPECT_EQ(seen_at_half, (std::vector<std::vector<uint8_t>>{bytes_of("01234")}));
  EXPECT_EQ(ops.count(FileOp::Pwrite), 1u + 2u);  // the cut write's one that ran, the torn write's two
}

// A crash test stops a process at one file's call: a tear and a hook before a call given a
// path suffix (with the calls not recorded, as a child that writes until it is killed has them)
// leave every other file's calls alone.
TEST(FailingFileOpsTest, TearsAndHooksGivenASuffixTouchOnlyThatFilesCalls) {
  TempDir dir;
  FailingFileOps ops;
  ops.record_calls = false;
  auto log = open_fd(dir / "x.wal", O_RDWR | O_CREAT, 0644, ops);
  auto other = open_fd(dir / "x.jnl", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(log && other);
  const auto data = bytes_of("0123456789");
  std::vector<std::string> events;
  ops.tear_writes([&] { events.push_back("half of x.wal: " + read_text(dir / "x.wal")); }, ".wal");
  ops.before_calls(kFileSync, ".wal", [&] { events.push_back("sync of x.wal"); });
  ASSERT_TRUE(write_all_at(other->get(), data.data(), data.size(), 0, {}, ops));
  ASSERT_TRUE(sync_fd(other->get(), SyncKind::Data, {}, ops));
  ASSERT_TRUE(write_all_at(log->get(), data.data(), data.size(), 0, {}, ops));
  ASSERT_TRUE(sync_fd(log->get(), SyncKind::Data, {}, ops));
  EXPECT_EQ(events, (std::vector<std::string>{"half of x.wal: 01234", "sync of x.wal"}));
  EXPECT_EQ(read_file(dir / "x.wal"), data);
}

// The double is shared by writers on several threads: no call is lost from the record and a
// failure is handed to exactly one of them.
TEST(FailingFileOpsTest, ThreadsShareOneDouble) {
  TempDir dir;
  FailingFileOps ops;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd);
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  ops.fail(FileOp::Pwrite, EIO, 100);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t b = uint8_t('a' + t);
      for (int i = 0; i < kWrites; ++i) {
        if (!write_all_at(fd->get(), &b, 1, uint64_t(t * kWrites + i), {}, ops)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(ops.count(FileOp::Pwrite), size_t(kThreads * kWrites - 1));
}

}  // namespace
}  // namespace quelm::testing::failing_file_ops_test

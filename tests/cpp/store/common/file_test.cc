/*
 * Checks exact reads, reads bounded by a limit, and atomic replacement of a file, all against real
 * files in a temporary directory. The read tests compare both the bytes and the error text. The
 * rewrite tests look at the target's content and at the directory listing, since a leftover
 * temporary file would appear there. Failures come either from FailingFileOps, which makes a
 * chosen call fail, or from a target that the file system refuses to replace.
 */
#include "store/common/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::file_test {
namespace {

using quelm::testing::list_dir;
using quelm::testing::read_file;
using quelm::testing::TempDir;
using quelm::testing::write_file;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ReadExactTest, ReadsExactlyOrReportsTheShortRead) {
  TempDir dir;
  Bytes content(120);
  // Each byte equals its own offset, so the first byte of a read tells where it started. With 120
  // bytes the values do not wrap.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i);
  write_file(dir.file("f"), content);
  File f = *File::open_read(dir.file("f"), *FileOps::system());

  auto ok = read_exact(f, 10, 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 20u);
  EXPECT_EQ((*ok)[0], 10);

  // Bytes 50 to 149 are asked for but the file ends at 120, so the message reports the 70 that
  // were available.
  auto short_read = read_exact(f, 50, 100);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind, "UnexpectedEof");
  EXPECT_EQ(short_read.error().description,
            "read_exact(70) at 50 did not read enough bytes 100; file has length 120");

  // A damaged multi-gigabyte length is refused before a buffer is allocated for it.
  auto huge = read_exact(f, 0, size_t{3} << 30);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().description,
            "read_exact(120) at 0 did not read enough bytes 3221225472; file has length 120");
  // The offset lies beyond the end, so the available count must come out as 0 and not as 120 - 500
  // wrapped round to a huge unsigned number.
  auto past_end = read_exact(f, 500, size_t{2} << 20);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().description,
            "read_exact(0) at 500 did not read enough bytes 2097152; file has length 120");
}

TEST(FileReaderTest, StopsAtItsLimit) {
  TempDir dir;
  write_file(dir.file("f"), bytes_of("0123456789"));
  // The reader starts at offset 2 and may give out 5 bytes, "23456", although the file goes on to
  // "9".
  FileReader r(*File::open_read(dir.file("f"), *FileOps::system()), 2, 5, 3);
  uint8_t buf[8] = {};
  ASSERT_TRUE(r.read_exact(buf, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "2345");
  EXPECT_EQ(r.remaining(), 1u);
  // One byte is left under the limit while the file itself still has four, so this end of input
  // comes from the limit and not from the file.
  auto err = r.read_exact(buf, 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, "UnexpectedEof");
}

TEST(RewriteAtomicTest, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("current");
  write_file(path, bytes_of("old"));
  ASSERT_TRUE(rewrite_atomic(path, as_bytes("new contents"), *FileOps::system()));
  EXPECT_EQ(read_file(path), bytes_of("new contents"));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"current"});

  // Creating a file that did not exist works the same way.
  ASSERT_TRUE(rewrite_atomic(dir.file("fresh"), as_bytes("x"), *FileOps::system()));
  EXPECT_EQ(read_file(dir.file("fresh")), bytes_of("x"));

  // A bare name has no directory part, and the rewrite refuses it.
  auto no_parent = rewrite_atomic("current", as_bytes("x"), *FileOps::system());
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().description, "should have a parent");
}

TEST(RewriteAtomicTest, AFailureAtAnyStepLeavesTheOldOrTheNewFile) {
  using quelm::testing::FileOp;
  struct Case {
    quelm::testing::FileOpSet call;
    // True when the failing step comes after the rename, so that readers already see the new
    // content.
    bool renamed;
  };
  // Syncing the directory is the one step here that follows the rename: the call still reports an
  // error, yet the file already holds "new". A caller must not take an error to mean that the old
  // content is still there.
  const Case cases[] = {{FileOp::Open, false},   {quelm::testing::kAnyWrite, false}, {quelm::testing::kFileSync, false},
                        {FileOp::Rename, false}, {FileOp::DirSync, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("current");
    write_file(path, bytes_of("old"));
    quelm::testing::FailingFileOps ops;
    ops.fail(c.call, EIO);
    auto r = rewrite_atomic(path, as_bytes("new"), ops);
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error().code, EIO);
    EXPECT_EQ(read_file(path), bytes_of(c.renamed ? "new" : "old")) << c.call;
    // Holds for each failing step, including a failed open, where there may be no temporary file
    // to remove.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"current"}) << c.call;
  }
}

TEST(RewriteAtomicTest, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir.file("occupied");
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(target + "/child");  // renaming a file over a non-empty folder fails
  auto r = rewrite_atomic(target, as_bytes("x"), *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"occupied"});
}

}  // namespace
}  // namespace quelm::store::file_test

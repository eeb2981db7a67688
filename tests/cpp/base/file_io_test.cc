/*
 * Exercises the file functions on real files in a temporary folder: whole transfers, syncs, locks,
 * atomic replacement, folder handling and quarantine copies. The functions under test take a
 * FileOps, so a test passes either the system's own calls or a double that interrupts, shortens or
 * fails chosen calls and records those that ran. Results are judged by what is on the disk and by
 * the number and order of the recorded calls. Failures are armed just before the call they are
 * meant for, and a transfer limit stays in force until it is changed, so the order of statements
 * inside a test matters.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/failing_file_ops.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::file_io_test {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileOps;
using testing::FileOp;
using testing::FileOpSet;
using testing::kAnyWrite;
using testing::kFileSync;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Sorted because directory_iterator returns entries in no fixed order, and the callers compare the
// result with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every call interrupted once and every transfer cut to three bytes: the whole-transfer
// functions still move every byte, in order, to the right offsets.
TEST(FileIoTest, WholeTransfersSurviveInterruptionsAndShortTransfers) {
  TempDir dir;
  FailingFileOps ops;
  ops.interrupt_each_call = true;
  ops.limit_transfers(3);
  const auto content = bytes_of("0123456789abcdefghij");

  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd) << fd.error().description;
  // write_all moves the descriptor's own offset from 0 to 10, while write_all_at is told to start
  // at 10, so the two halves join into the twenty bytes without a gap or an overlap.
  ASSERT_TRUE(write_all(fd->get(), content.data(), 10, "f", ops));
  ASSERT_TRUE(write_all_at(fd->get(), content.data() + 10, 10, 10, "f", ops));
  ASSERT_TRUE(sync_fd(fd->get(), SyncKind::Data, "f", ops));
  ASSERT_TRUE(sync_fd(fd->get(), SyncKind::All, "f", ops));
  // Each ten bytes go out as 3, 3, 3 and 1. The interrupted attempts are not counted, so retries
  // do not raise the number.
  EXPECT_EQ(ops.count(kAnyWrite), 8u);  // 4 + 4 pieces of at most three bytes
  EXPECT_EQ(testing::read_file(dir / "f"), content);

  std::vector<uint8_t> back(20);
  ASSERT_TRUE(read_exact_at(fd->get(), back.data(), back.size(), 0, "f", ops));
  EXPECT_EQ(back, content);
  // Twenty bytes are asked for at offset 15 of a twenty-byte file. Only five remain, and
  // read_full_at reports that count as a success where read_exact_at would fail.
  auto tail = read_full_at(fd->get(), back.data(), back.size(), 15, "f", ops);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 5u);  // short only at the end of the file
  EXPECT_EQ(fd_size(fd->get(), {}, *FileOps::system()).value(), 20u);

  // A fresh descriptor starts at offset 0, while the offset of fd was already moved by write_all.
  auto seq = open_fd(dir / "f", O_RDONLY, 0, ops);
  ASSERT_TRUE(seq);
  auto text = read_to_end(seq->get(), "f", ops);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0123456789abcdefghij");
}

TEST(FileIoTest, FailuresCarryTheCallsErrorAndTheContext) {
  TempDir dir;
  FailingFileOps ops;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd);
  const auto data = bytes_of("abc");

  // The index counts from zero: with pieces of two bytes, "ab" is write 0 and goes through, and
  // "c" is write 1 and gets ENOSPC.
  ops.fail(kAnyWrite, ENOSPC, 1);  // the second piece of the write fails
  ops.limit_transfers(2);
  size_t written = 0;
  auto w = write_all(fd->get(), data.data(), data.size(), "ctx", ops, &written);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ENOSPC);
  EXPECT_EQ(w.error().description, "ctx: No space left on device (os error 28)");
  // The count is filled in on failure too, so a caller can tell how much of the buffer reached the
  // file before the error.
  EXPECT_EQ(written, 2u);

  // A write that takes zero bytes makes no progress and sets no errno. A loop that just tried
  // again would never end, so this case has an error kind of its own.
  ops.limit_transfers(0);  // the system takes nothing
  auto zero = write_all_at(fd->get(), data.data(), data.size(), 0, "ctx", ops);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, "WriteZero");
  EXPECT_EQ(zero.error().description, "ctx: failed to write whole buffer");
  // The limit is lifted so that the short read below comes from the real end of the file and not
  // from the double.
  ops.limit_transfers(SIZE_MAX);

  uint8_t buf[8];
  // The file holds just the two bytes "ab" from the first write, so a buffer of eight cannot be
  // filled.
  auto eof = read_exact_at(fd->get(), buf, sizeof buf, 0, "ctx", ops);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, "UnexpectedEof");
  EXPECT_EQ(eof.error().description, "ctx: failed to fill whole buffer");

  ops.fail(kFileSync, EIO);
  auto s = sync_fd(fd->get(), SyncKind::Data, {}, ops);
  ASSERT_FALSE(s);
  // With an empty context the description is the system's text alone, with no leading colon.
  EXPECT_EQ(s.error().description, "Input/output error (os error 5)");

  // open_fd is given no context; the path takes that place in the description.
  auto missing = open_fd(dir / "missing", O_RDONLY, 0, ops);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "NotFound");
  EXPECT_EQ(missing.error().description, (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(FileIoTest, SetLenAndRemoveFile) {
  TempDir dir;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, *FileOps::system());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(set_len(fd->get(), 4096, {}, *FileOps::system()));
  EXPECT_EQ(*fd_size(fd->get(), {}, *FileOps::system()), 4096u);
  ASSERT_TRUE(set_len(fd->get(), 10, {}, *FileOps::system()));
  EXPECT_EQ(*fd_size(fd->get(), {}, *FileOps::system()), 10u);
  ASSERT_TRUE(remove_file(dir / "f", *FileOps::system()));
  EXPECT_FALSE(fs::exists(dir / "f"));
  // A missing file is an error for remove_file. Callers that accept absence use
  // remove_file_if_exists, tested further down.
  auto missing = remove_file(dir / "f", *FileOps::system());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, (dir / "f").string() + ": No such file or directory (os error 2)");
}

// Blocks held ahead of writes: the range gets blocks on the disk and the length never moves,
// also for a range past the end; interruptions are retried; a file system without the call
// says so (false), where a full disk is an error naming the file.
TEST(FileIoTest, AllocateRangeHoldsBlocksWithoutChangingTheLength) {
  TempDir dir;
  FailingFileOps ops;
  ops.interrupt_each_call = true;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT, 0644, ops);
  ASSERT_TRUE(fd);
  // Growing the file this way leaves a hole: the length is 1 MiB, but few or no blocks stand
  // behind it. The first check of allocated() needs that starting point.
  ASSERT_TRUE(set_len(fd->get(), 1 << 20, {}, ops));
  const auto allocated = [&] {
    struct stat st{};
    EXPECT_EQ(::fstat(fd->get(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return uint64_t(st.st_blocks) * 512;
  };
  EXPECT_LT(allocated(), uint64_t{1} << 20);
  EXPECT_EQ(allocate_range(fd->get(), 0, 1 << 20, "f", ops), true);
  EXPECT_GE(allocated(), uint64_t{1} << 20);
  // The range starts 4096 bytes before the end of the file and runs on for 1 MiB, so nearly all of
  // it lies past the end. Without keeping the size, the call would lengthen the file.
  EXPECT_EQ(allocate_range(fd->get(), (1 << 20) - 4096, 1 << 20, "f", ops), true);
  EXPECT_EQ(*fd_size(fd->get(), {}, ops), uint64_t{1} << 20) << "the length moved";
  // From here on, each call meets only the failure armed for it.
  ops.interrupt_each_call = false;

  for (const int unsupported : {EOPNOTSUPP, ENOSYS}) {
    ops.fail(FileOp::Fallocate, unsupported);
    EXPECT_EQ(allocate_range(fd->get(), 0, 4096, "f", ops), false) << unsupported;
  }
  ops.fail(FileOp::Fallocate, ENOSPC);
  auto full = allocate_range(fd->get(), 0, 4096, "f", ops);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().description, "f: No space left on device (os error 28)");
}

// flock locks belong to the open file, so two descriptors of one file contend like two
// processes: a writer excludes everyone, readers exclude only a writer, closing releases.
TEST(FileIoTest, AdvisoryLocksContendPerOpenFile) {
  TempDir dir;
  // Each call opens the file anew. Descriptors made with dup would share one open file, and so one
  // lock, and could not contend with each other.
  auto open_lock = [&] { return *open_fd(dir / "lock", O_RDWR | O_CREAT, 0644, *FileOps::system()); };
  ScopedFd a = open_lock(), b = open_lock(), c = open_lock();
  EXPECT_EQ(try_lock_fd(a.get(), LockKind::Shared, {}, *FileOps::system()), true);
  EXPECT_EQ(try_lock_fd(b.get(), LockKind::Shared, {}, *FileOps::system()), true);
  // Contention is reported at once as false. The call must not wait, because the holders live on
  // this same thread and waiting would hang the test.
  EXPECT_EQ(try_lock_fd(c.get(), LockKind::Exclusive, {}, *FileOps::system()), false);
  // Assigning an empty ScopedFd closes the descriptor held before, which drops its lock. Both
  // shared locks have to go before c can lock exclusively.
  a = ScopedFd();
  b = ScopedFd();
  EXPECT_EQ(try_lock_fd(c.get(), LockKind::Exclusive, {}, *FileOps::system()), true);
  ScopedFd d = open_lock();
  EXPECT_EQ(try_lock_fd(d.get(), LockKind::Shared, {}, *FileOps::system()), false);
  EXPECT_EQ(try_lock_fd(d.get(), LockKind::Exclusive, {}, *FileOps::system()), false);

  // A failure other than contention is an error, not "held elsewhere".
  FailingFileOps no_locks;
  // c still holds the exclusive lock, so the real call would answer false; the armed ENOLCK takes
  // its place and must surface as an error.
  no_locks.fail(FileOp::Flock, ENOLCK);
  auto refused = try_lock_fd(d.get(), LockKind::Shared, "lockfile", no_locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOLCK);
  // rfind with position 0 is a prefix test: the context must come first, and the wording of the
  // system's text is left open.
  EXPECT_EQ(refused.error().description.rfind("lockfile: ", 0), 0u) << refused.error().description;
}

TEST(FileIoTest, SyncParentDirFindsTheParent) {
  const fs::path tmp = fs::temp_directory_path();
  EXPECT_TRUE(sync_parent_dir(tmp / "any-file", *FileOps::system()));
  // The folder "sub" is not created here. The call still succeeds, because only its parent is
  // opened and synced.
  EXPECT_TRUE(sync_parent_dir(tmp / "sub" / "", *FileOps::system()));  // trailing separator: the parent of "sub"
  EXPECT_TRUE(sync_parent_dir("/", *FileOps::system()));
  // A bare name has an empty parent path, which cannot be opened as it stands, so it has to be
  // taken as the current folder.
  EXPECT_TRUE(sync_parent_dir("bare-name", *FileOps::system()));
  auto r = sync_parent_dir(tmp / "quelm-no-such-dir-4242" / "file", *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "NotFound");
  auto named = sync_dir(tmp / "quelm-no-such-dir-4242", *FileOps::system());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().description,
            (tmp / "quelm-no-such-dir-4242").string() + ": No such file or directory (os error 2)");
}

// The calls relative to a folder go through the seam like the others: openat is retried
// after an interruption, and each call is recorded with the folder's path and the name.
TEST(FileIoTest, CallsRelativeToAFolderGoThroughTheSeam) {
  TempDir dir;
  FailingFileOps ops;
  ops.interrupt_each_call = true;
  auto folder = open_dir(dir.path(), ops);
  ASSERT_TRUE(folder) << folder.error().description;
  // Calls made directly on the double return the system's plain 0 and have no wrapper to retry
  // them, unlike open_at, so they must succeed at the first attempt even with interruptions on.
  ASSERT_EQ(ops.mkdirat(folder->get(), "sub", 0755), 0);
  auto file = open_at(folder->get(), "sub/f", O_WRONLY | O_CREAT | O_EXCL, 0600, "f", ops);
  ASSERT_TRUE(file) << file.error().description;
  ASSERT_EQ(ops.renameat(folder->get(), "sub/f", folder->get(), "g", 0), 0);
  EXPECT_TRUE(fs::exists(dir / "g"));
  ASSERT_EQ(ops.unlinkat(folder->get(), "g", 0), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});

  // Entry 0 is the opening of the folder itself, so mkdirat, openat, renameat and unlinkat follow
  // as entries 1 to 4.
  const auto calls = ops.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].op, FileOp::Mkdirat);
  EXPECT_EQ(calls[1].path, dir.file("sub"));
  EXPECT_EQ(calls[2].op, FileOp::Openat);
  EXPECT_EQ(calls[3].op, FileOp::Renameat);
  EXPECT_EQ(calls[3].to, dir.file("g"));

  ops.fail(FileOp::Openat, EACCES);
  auto refused = open_at(folder->get(), "h", O_WRONLY | O_CREAT, 0600, "h", ops);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "h: Permission denied (os error 13)");
  // A failed call is never passed on to the system, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(dir / "h"));
}

// The order of the calls is what makes the replace durable: the data is synced before the
// rename publishes it, and the folder after it.
TEST(ReplaceAtomicallyTest, SyncsTheFileThenRenamesThenSyncsTheFolder) {
  // Both ways of naming the temporary file must give the same order of calls and leave no extra
  // name in the folder.
  for (TempNaming naming : {TempNaming::Beside, TempNaming::Unique}) {
    TempDir dir;
    testing::write_file(dir / "current", bytes_of("old"));
    FailingFileOps ops;
    ops.interrupt_each_call = true;
    ops.limit_transfers(2);
    ReplaceOptions options;
    options.temp = naming;
    auto fd = replace_atomically(dir / "current", bytes_of("new contents"), options, ops);
    ASSERT_TRUE(fd) << fd.error().error.description;
    EXPECT_EQ(testing::read_file(dir / "current"), bytes_of("new contents"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"current"});

    std::vector<FileOp> order;
    for (FileOp op : ops.ops()) {
      // Writes and opens are left out. The number of writes depends on the transfer limit (twelve
      // bytes in pieces of two make six), and what counts here is how the syncs stand around the
      // rename.
      if (!kAnyWrite.contains(op) && op != FileOp::Open) order.push_back(op);
    }
    EXPECT_EQ(order, (std::vector<FileOp>{FileOp::Fsync, FileOp::Rename, FileOp::DirSync}));

    uint8_t first[3];
    // The descriptor refers to the file and not to its name, so it stays usable after the
    // temporary file is renamed.
    ASSERT_TRUE(read_exact_at(fd->get(), first, 3, 0, {}, *FileOps::system()));  // the new file, open for reading
    EXPECT_EQ(std::string(first, first + 3), "new");
  }
}

TEST(ReplaceAtomicallyTest, AFailedStepLeavesTheOldFileOrTheCompleteNewOne) {
  // Each row fails one call and gives the step the error must report. The flag renamed says
  // whether the new contents were already in place when that call failed.
  struct Case {
    FileOpSet call;
    ReplaceStep step;
    bool renamed;
  };
  // The failure armed for Open hits the first open, which creates the temporary file; the folder
  // is opened only after the rename.
  const Case cases[] = {
      {FileOp::Open, ReplaceStep::CreateTemp, false}, {kAnyWrite, ReplaceStep::Write, false},
      {kFileSync, ReplaceStep::SyncTemp, false},     {FileOp::Rename, ReplaceStep::Rename, false},
      {FileOp::DirSync, ReplaceStep::SyncDir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.step));
    TempDir dir;
    testing::write_file(dir / "current", bytes_of("old"));
    FailingFileOps ops;
    ops.fail(c.call, EIO);
    auto r = replace_atomically(dir / "current", bytes_of("new"), {}, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().error.code, EIO);
    // With a failed folder sync the caller gets an error although the target already holds the new
    // bytes. An error alone therefore does not mean that the old file is still there; the step
    // tells the two apart.
    EXPECT_EQ(testing::read_file(dir / "current"), bytes_of(c.renamed ? "new" : "old"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"current"});  // no temporary file left
  }
}

TEST(ReplaceAtomicallyTest, SyncsOnlyWhatTheOptionsAsk) {
  TempDir dir;
  FailingFileOps ops;
  ReplaceOptions quick;
  quick.sync = std::nullopt;
  quick.sync_dir = false;
  ASSERT_TRUE(replace_atomically(dir / "a", bytes_of("1"), quick, ops));
  EXPECT_EQ(ops.count({FileOp::Fsync, FileOp::Fdatasync, FileOp::DirSync}), 0u);

  // The record adds up over calls, so it is emptied to let the counts below cover the second
  // replacement only.
  ops.clear_calls();
  ReplaceOptions data_only;
  data_only.sync = SyncKind::Data;
  data_only.sync_dir = false;
  ASSERT_TRUE(replace_atomically(dir / "a", bytes_of("2"), data_only, ops));
  EXPECT_EQ(ops.count(FileOp::Fdatasync), 1u);
  EXPECT_EQ(ops.count({FileOp::Fsync, FileOp::DirSync}), 0u);
  EXPECT_EQ(testing::read_file(dir / "a"), bytes_of("2"));

  // A temporary file left by a crash is simply truncated and reused.
  testing::write_file(dir / "a.tmp", bytes_of("leftover from a crash, longer than the new file"));
  ASSERT_TRUE(replace_atomically(dir / "a", bytes_of("3"), {}, *FileOps::system()));
  EXPECT_EQ(testing::read_file(dir / "a"), bytes_of("3"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
}


// Only "nothing is there" reads as absence: any other failure to look is an error naming the
// path, so that a caller never takes an unreadable file for a missing one.
TEST(PathsTest, StatusAndExistenceTellAbsenceFromFailure) {
  TempDir dir;
  testing::write_file(dir / "file", bytes_of("12345"));
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link");

  // The result has two layers: the outer one tells failure from success, and the optional inside
  // it is empty when nothing is there.
  EXPECT_EQ(file_status(dir / "file", *FileOps::system())->value().kind, FileKind::Regular);
  EXPECT_EQ(file_status(dir / "file", *FileOps::system())->value().size, 5u);
  EXPECT_EQ(file_status(dir / "sub", *FileOps::system())->value().kind, FileKind::Directory);
  EXPECT_EQ(file_status(dir / "link", *FileOps::system())->value().kind, FileKind::Regular);
  // The last argument turns off the following of links. By default the status is that of the
  // link's target, as the line above shows.
  EXPECT_EQ(file_status(dir / "link", *FileOps::system(), false)->value().kind, FileKind::Symlink);
  EXPECT_EQ(*file_status(dir / "missing", *FileOps::system()), std::nullopt);
  EXPECT_EQ(*file_status(dir / "file" / "below", *FileOps::system()), std::nullopt);  // ENOTDIR: nothing there
  EXPECT_EQ(*path_exists(dir / "sub", *FileOps::system()), true);
  EXPECT_EQ(*path_exists(dir / "missing", *FileOps::system()), false);

  for (int err : {EACCES, EIO}) {
    FailingFileOps ops;
    ops.fail(FileOp::Stat, err);
    auto r = path_exists(dir / "file", ops);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(r.error().code, err);
    EXPECT_TRUE(r.error().description.starts_with((dir / "file").string() + ": ")) << r.error().description;
  }
}

TEST(PathsTest, ListDirNamesEveryEntryWithItsKindAndFailsAsAWhole) {
  TempDir dir;
  testing::write_file(dir / "a", bytes_of("x"));
  fs::create_directory(dir / "d");
  // list_dir reports the link as a link, where file_status follows it unless told otherwise.
  fs::create_symlink(dir / "a", dir / "l");
  auto entries = list_dir(dir.path(), *FileOps::system());
  ASSERT_TRUE(entries);
  // Collected into a map because the order of the entries is not fixed.
  std::map<std::string, FileKind> got;
  for (const DirEntry& e : *entries) got[e.name] = e.kind;
  EXPECT_EQ(got, (std::map<std::string, FileKind>{
                     {"a", FileKind::Regular}, {"d", FileKind::Directory}, {"l", FileKind::Symlink}}));

  EXPECT_EQ(list_dir(dir / "missing", *FileOps::system()).error().code, ENOENT);
  struct Case {
    FileOp op;
    size_t nth;
  };
  // Index 2 fails the third read, after two have succeeded. The entries read so far are dropped,
  // so a caller never takes a partial list for the whole folder.
  for (const Case c : {Case{FileOp::Opendir, 0}, Case{FileOp::Readdir, 2}}) {  // the open, a read mid-way
    FailingFileOps ops;
    ops.fail(c.op, EIO, c.nth);
    auto r = list_dir(dir.path(), ops);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().description, dir.path().string() + ": Input/output error (os error 5)");
    if (c.op == FileOp::Readdir) {
      EXPECT_EQ(ops.count(FileOp::Closedir), 1u);  // the stream is closed
    }
  }
}

TEST(PathsTest, CreateDirsMakesEveryMissingFolderAndNamesThePathOnFailure) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c", *FileOps::system()));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(create_dirs(dir / "a" / "b", *FileOps::system()));  // already there
  ASSERT_TRUE(create_dirs(dir / "x" / "y" / "", *FileOps::system()));

  testing::write_file(dir / "f", bytes_of("x"));
  // A plain file stands in the way, once as the last part of the path and once in the middle. For
  // the last part mkdir itself would say EEXIST; callers get ENOTDIR in both cases.
  for (const fs::path& p : {dir / "f", dir / "f" / "sub"}) {
    auto r = create_dirs(p, *FileOps::system());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, ENOTDIR) << p;
    EXPECT_EQ(r.error().description, p.string() + ": Not a directory (os error 20)");
  }
  FailingFileOps ops;
  // Folder p is made, q is refused and r is not reached. What was already made stays, and the
  // error names the whole path asked for, not the part that failed.
  ops.fail(FileOp::Mkdir, EACCES, 1);  // the second folder of three
  auto r = create_dirs(dir / "p" / "q" / "r", ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, (dir / "p" / "q" / "r").string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_directory(dir / "p"));
  EXPECT_FALSE(fs::exists(dir / "p" / "q"));
}

// A power cut keeps a new folder only once the folder holding it is synced, and with a lost
// folder go the files later synced below it.
TEST(PathsTest, CreateDirsDurablyMakesEveryNewFolderOutlastAPowerCut) {
  // The plain variant is the control: it runs the same steps and must lose the file, which shows
  // that the simulated cut really drops unsynced folders.
  for (const bool durably : {false, true}) {
    SCOPED_TRACE(durably ? "create_dirs_durably" : "create_dirs");
    TempDir dir;
    fs::create_directory(dir / "top");
    // This folder exists before the power-cut double is built, so it must survive in both runs;
    // only a and b below it are new.
    fs::create_directory(dir / "top" / "old");
    fs::create_directory(dir / "stash");
    testing::PowerCutFileOps ops(dir / "top", dir / "stash");
    const fs::path deep = dir / "top" / "old" / "a" / "b";
    ASSERT_TRUE(durably ? create_dirs_durably(deep, ops) : create_dirs(deep, ops));
    {
      ScopedFd f = open_fd(deep / "f", O_WRONLY | O_CREAT, 0644, ops).value();
      // The temporary vector lives until the end of the full expression, so the pointer stays
      // valid for the whole call.
      ASSERT_TRUE(write_all(f.get(), bytes_of("x").data(), 1, {}, ops));
      ASSERT_TRUE(sync_fd(f.get(), SyncKind::Data, {}, ops));
      // This keeps the name f inside b. It does nothing for the entry of b in a or of a in old,
      // which only the durable variant has synced.
      ASSERT_TRUE(sync_dir(deep, ops));
    }
    ops.cut_now();
    // After the cut, restore puts the folder back to what would have outlasted it, so the checks
    // below must come after this call.
    ops.restore(testing::PowerCutFileOps::MappedBytes::AsAtCut);
    EXPECT_EQ(fs::exists(deep / "f"), durably);
    EXPECT_TRUE(fs::is_directory(dir / "top" / "old"));
  }
  // Nothing made, nothing synced; a failure names the folder.
  TempDir dir;
  FailingFileOps ops;
  ASSERT_TRUE(create_dirs_durably(dir.path(), ops));
  EXPECT_EQ(ops.count(FileOp::DirSync), 0u);
  ASSERT_TRUE(create_dirs_durably(dir / "p" / "q", ops));
  // Two folders are new, p and q, and the folder holding each of them is synced: first-level dir
  // for p, and p for q.
  EXPECT_EQ(ops.count(FileOp::DirSync), 2u);
  ops.fail(FileOp::DirSync, EIO);
  // Only r is new here, so the one sync that fails is that of q, the folder holding it, and the
  // error names q and not r.
  auto r = create_dirs_durably(dir / "p" / "q" / "r", ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, (dir / "p" / "q").string() + ": Input/output error (os error 5)");
}

TEST(PathsTest, ReadAndRemoveIfExistsTakeOnlyAbsenceAsNothing) {
  TempDir dir;
  testing::write_file(dir / "f", bytes_of("count"));
  EXPECT_EQ(*read_file_if_exists(dir / "f", *FileOps::system()), std::optional<std::string>("count"));
  EXPECT_EQ(*read_file_if_exists(dir / "missing", *FileOps::system()), std::nullopt);
  // Failing the read as well as the open shows that a file that opens but cannot be read gives an
  // error, not empty contents.
  for (FileOp op : {FileOp::Open, FileOp::Read}) {
    FailingFileOps ops;
    ops.fail(op, EIO);
    auto r = read_file_if_exists(dir / "f", ops);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().description, (dir / "f").string() + ": Input/output error (os error 5)") << op;
  }

  EXPECT_EQ(*remove_file_if_exists(dir / "f", *FileOps::system()), true);
  // True means that this call removed the file, false that there was nothing to remove, so a
  // repeated removal is not an error.
  EXPECT_EQ(*remove_file_if_exists(dir / "f", *FileOps::system()), false);
  testing::write_file(dir / "g", bytes_of("x"));
  FailingFileOps ops;
  ops.fail(FileOp::Unlink, EACCES);
  EXPECT_EQ(remove_file_if_exists(dir / "g", ops).error().code, EACCES);
  EXPECT_TRUE(fs::exists(dir / "g"));
}

// The end of what was written, found across holes: a preallocated file whose data sits in
// two stretches, one ending in zeros, and reads that stop at the end of the file.
TEST(QuarantineTest, EndOfNonzeroBytesSkipsHolesAndTrailingZeros) {
  TempDir dir;
  const fs::path path = dir / "sparse";
  auto fd = *open_fd(path, O_RDWR | O_CREAT, 0666, *FileOps::system());
  ASSERT_TRUE(set_len(fd.get(), 64 << 20, {}, *FileOps::system()));
  const auto head = bytes_of("head");
  std::vector<uint8_t> middle(5000, 0);
  // The single nonzero byte has 1,234 zeros before it and 3,765 after it. Those trailing zeros
  // were really written, so skipping holes alone would not find the right end.
  middle[1234] = 7;
  ASSERT_TRUE(write_all_at(fd.get(), head.data(), head.size(), 0, {}, *FileOps::system()));
  ASSERT_TRUE(write_all_at(fd.get(), middle.data(), middle.size(), 40 << 20, {}, *FileOps::system()));
  struct Case {
    uint64_t begin, end, expect;
  };
  // One past the last nonzero byte: 41943040 + 1234 + 1 = 41944275.
  const uint64_t mid = (40 << 20) + 1235;
  // A range without nonzero bytes gives back its own begin, as 4 does for 4 to 40 MiB. The end is
  // exclusive: stopping at mid - 1 misses the byte and gives 4, while stopping at mid finds it.
  // The last range runs past the 64 MiB file and still gives mid.
  for (const Case& c : {Case{0, 64 << 20, mid}, Case{0, 3, 3}, Case{4, 40 << 20, 4}, Case{4, mid - 1, 4},
                        Case{4, mid, mid}, Case{mid, 64 << 20, mid}, Case{0, 128 << 20, mid}}) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(*end_of_nonzero_bytes(fd.get(), c.begin, c.end, {}, *FileOps::system()), c.expect);
  }
}

// Copies go to "<path>.corrupt", then ".corrupt.1" and on; with all 1,000 names taken the copy
// is refused (EEXIST) and, like a copy whose sync fails, leaves no file behind.
TEST(QuarantineTest, CopiesTakeTheNextFreeNameAndFailuresLeaveNoCopy) {
  TempDir dir;
  const fs::path path = dir / "log";
  write_file(path, bytes_of("0123456789"));
  // The begin is included and the end is not, so 2 to 5 copies the three bytes "234".
  EXPECT_EQ(*copy_to_quarantine(path, 2, 5, *FileOps::system()), dir / "log.corrupt");
  EXPECT_EQ(*copy_to_quarantine(path, 9, 10, *FileOps::system()), dir / "log.corrupt.1");
  EXPECT_EQ(read_file(dir / "log.corrupt"), bytes_of("234"));
  EXPECT_EQ(read_file(dir / "log.corrupt.1"), bytes_of("9"));

  FailingFileOps ops;
  // The copy is written before it is synced, so this failure comes when log.corrupt.2 may already
  // exist and has to be removed again.
  ops.fail(kFileSync, EIO);
  auto failed = copy_to_quarantine(path, 0, 10, ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_FALSE(fs::exists(dir / "log.corrupt.2"));

  // The plain name and number 1 are taken by the copies above. Filling 2 to 999 uses up the rest:
  // one plain name and 999 numbered ones.
  for (int i = 2; i <= 999; ++i) write_file(dir / ("log.corrupt." + std::to_string(i)), {});
  auto full = copy_to_quarantine(path, 0, 10, *FileOps::system());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, EEXIST);
  // Quarantine copies and does not move: the source keeps all its bytes after both successes and
  // failures.
  EXPECT_EQ(read_file(path), bytes_of("0123456789"));
}

}  // namespace
}  // namespace quelm::file_io_test

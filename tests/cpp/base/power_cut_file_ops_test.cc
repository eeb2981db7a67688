// The power-cut file layer: the crash tests trust it to leave exactly what strict POSIX
// promises after a power cut, no more (a test that passes on bytes no sync covered proves
// nothing) and no less (a test that fails on them accuses the code of a fault the disk made).
#include "testing/power_cut_file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/mapped_file.h"
#include "testing/temp_dir.h"

namespace quelm::testing::power_cut_file_ops_test {
namespace {

namespace fs = std::filesystem;
using MappedBytes = PowerCutFileOps::MappedBytes;

struct Folders {
  TempDir dir;
  fs::path top = dir / "top";
  fs::path stash = dir / "stash";
  Folders() {
    fs::create_directory(top);
    fs::create_directory(stash);
  }
};

ScopedFd create(const fs::path& path, FileOps& ops) { return open_fd(path, O_RDWR | O_CREAT, 0644, ops).value(); }
void put(int fd, std::string_view bytes, uint64_t at, FileOps& ops) {
  ASSERT_TRUE(write_all_at(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), at, {}, ops));
}
void sync(int fd, FileOps& ops) { ASSERT_TRUE(sync_fd(fd, SyncKind::Data, {}, ops)); }
std::string text(const fs::path& p) { return fs::exists(p) ? read_text(p) : "<none>"; }

TEST(PowerCutFileOpsTest, KeepsTheBytesAndLengthOfTheLastSyncOfEachFile) {
  Folders s;
  PowerCutFileOps ops(s.top, s.stash);
  {
    ScopedFd f = create(s.top / "f", ops);
    ScopedFd g = create(s.top / "g", ops);
    ASSERT_TRUE(sync_dir(s.top, ops));
    put(f.get(), "abcdef", 0, ops);
    sync(f.get(), ops);
    put(f.get(), "XY", 1, ops);      // over synced bytes
    put(f.get(), "ghi", 6, ops);     // past the durable length
    ASSERT_TRUE(set_len(f.get(), 3, {}, ops));  // a cut of synced bytes, written again after
    put(f.get(), "zzzz", 2, ops);
    put(g.get(), "never synced", 0, ops);
    ops.cut_now();
  }
  ops.restore(MappedBytes::AsAtCut);
  EXPECT_EQ(text(s.top / "f"), "abcdef");
  EXPECT_EQ(text(s.top / "g"), "");
}

TEST(PowerCutFileOpsTest, ACreateRenameOrUnlinkLastsOnlyOnceItsFolderIsSynced) {
  Folders s;
  fs::create_directory(s.top / "old");
  write_file(s.top / "old" / "kept", {'k'});
  write_file(s.top / "target", {'o', 'l', 'd'});
  write_file(s.top / "gone", {'g'});
  PowerCutFileOps ops(s.top, s.stash);
  {
    // A new folder whose own entries are synced, but not its name in the folder above.
    ASSERT_TRUE(create_dirs(s.top / "new" / "deeper", ops));
    ScopedFd lost = create(s.top / "new" / "deeper" / "file", ops);
    sync(lost.get(), ops);
    ASSERT_TRUE(sync_dir(s.top / "new" / "deeper", ops));
    ASSERT_TRUE(sync_dir(s.top / "new", ops));
    // A replace whose rename no folder sync follows, and one that one does.
    ScopedFd tmp = create(s.top / "target.tmp", ops);
    put(tmp.get(), "new", 0, ops);
    sync(tmp.get(), ops);
    ASSERT_EQ(ops.rename((s.top / "target.tmp").c_str(), (s.top / "target").c_str()), 0);
    ASSERT_EQ(ops.unlink((s.top / "gone").c_str()), 0);
    ScopedFd moved = create(s.top / "old" / "moved.tmp", ops);
    put(moved.get(), "m", 0, ops);
    sync(moved.get(), ops);
    ASSERT_TRUE(sync_dir(s.top / "old", ops));
    ASSERT_EQ(ops.rename((s.top / "old" / "moved.tmp").c_str(), (s.top / "old" / "moved").c_str()), 0);
    ASSERT_TRUE(sync_dir(s.top / "old", ops));
    ops.cut_now();
  }
  ops.restore(MappedBytes::AsAtCut);
  EXPECT_FALSE(fs::exists(s.top / "new"));
  EXPECT_EQ(text(s.top / "target"), "old");
  EXPECT_FALSE(fs::exists(s.top / "target.tmp"));
  EXPECT_EQ(text(s.top / "gone"), "g");
  EXPECT_EQ(text(s.top / "old" / "kept"), "k");
  EXPECT_EQ(text(s.top / "old" / "moved"), "m");
  EXPECT_FALSE(fs::exists(s.top / "old" / "moved.tmp"));

  // The same calls with the syncs that make them last.
  Folders t;
  PowerCutFileOps synced(t.top, t.stash);
  {
    ASSERT_TRUE(create_dirs(t.top / "new", synced));
    ScopedFd kept = create(t.top / "new" / "file", synced);
    put(kept.get(), "x", 0, synced);
    sync(kept.get(), synced);
    ASSERT_TRUE(sync_dir(t.top / "new", synced));
    ASSERT_TRUE(sync_dir(t.top, synced));
    synced.cut_now();
  }
  synced.restore(MappedBytes::AsAtCut);
  EXPECT_EQ(text(t.top / "new" / "file"), "x");
}

TEST(PowerCutFileOpsTest, MappedBytesBelowTheDurableLengthAreTakenAsAtTheCutOrAsAtTheLastSync) {
  Folders s;
  PowerCutFileOps ops(s.top, s.stash, [](std::string_view name) { return name == "m"; });
  std::shared_ptr<MappedFile> map;
  {
    ScopedFd f = create(s.top / "m", ops);
    ASSERT_TRUE(sync_dir(s.top, ops));
    ASSERT_TRUE(set_len(f.get(), 8192, {}, ops));
    map = MappedFile::map(f.get(), 8192, true).value();
    std::memcpy(map->data(), "synced", 6);
    ASSERT_TRUE(map->sync());
    sync(f.get(), ops);
    std::memcpy(map->data(), "later!", 6);
    std::memcpy(map->data() + 5000, "far", 3);
    ASSERT_TRUE(set_len(f.get(), 16384, {}, ops));  // longer, never synced
    ops.cut_now();
    std::memcpy(map->data(), "after!", 6);  // the power is gone: this never reaches the disk
  }
  map.reset();
  for (const MappedBytes which : {MappedBytes::AsAtCut, MappedBytes::AsAtLastSync}) {
    ops.restore(which);
    const std::vector<uint8_t> bytes = read_file(s.top / "m");
    ASSERT_EQ(bytes.size(), 8192u);
    const bool at_cut = which == MappedBytes::AsAtCut;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), at_cut ? "later!" : "synced");
    EXPECT_EQ(std::string(bytes.begin() + 5000, bytes.begin() + 5003), at_cut ? "far" : std::string(3, '\0'));
  }
}

TEST(PowerCutFileOpsTest, TheCutFailsTheCountedCallAndEveryLaterOneButTheLocks) {
  Folders s;
  PowerCutFileOps ops(s.top, s.stash);
  ScopedFd f = create(s.top / "f", ops);
  const size_t before = ops.count();
  ops.cut_at(1);
  put(f.get(), "a", 0, ops);  // counted, let through
  EXPECT_FALSE(ops.cut());
  const uint8_t b = 'b';
  EXPECT_FALSE(write_all_at(f.get(), &b, 1, 1, {}, ops));
  EXPECT_TRUE(ops.cut());
  EXPECT_EQ(ops.count(), before + 1);
  ASSERT_TRUE(ops.cut_call());
  EXPECT_EQ(ops.cut_call()->op, FileOp::Pwrite);
  EXPECT_FALSE(file_status(s.top / "f", ops));
  EXPECT_TRUE(try_lock_fd(f.get(), LockKind::Exclusive, {}, ops).value());
  EXPECT_EQ(text(s.top / "f"), "a");  // the real file: only the restore drops the unsynced byte
}

}  // namespace
}  // namespace quelm::testing::power_cut_file_ops_test

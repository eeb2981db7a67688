// Crash test: a child process writes batches of keys into a tree, seals and flushes each, and
// reports every flush that returned; it is killed with SIGKILL at a planned file call (a
// write, a sync, a rename or a removal of a table, blob or version file) or at a random
// moment. The parent reopens the tree after every kill: the open must succeed with the old or
// the new version in force, every key of every reported flush reads back, the interrupted
// flush's keys are all present or all absent, and no table, blob file or version file remains
// that the version does not list.
//
// QUELM_CRASH_ROUNDS sets the number of kills per tree kind (default 16, about two seconds).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "store/lsm/blob_tree.h"
#include "store/lsm/tree_fixture.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::store::flush_crash_test {
namespace {

using quelm::testing::kill_writer_child;
using quelm::testing::KilledChild;
using quelm::testing::spawn_writer_child;
using quelm::testing::TempDir;
using quelm::testing::write_msg;

constexpr int kBatchKeys = 40;

std::string key_of(int round, uint64_t batch, int i) { return fmt::format("r{:03}-b{:04}-k{:02}", round, batch, i); }
// Some values reach the blob tree's separation threshold.
std::string value_of(const std::string& key) { return key + std::string(key.back() % 3 == 0 ? 300 : 20, '.'); }

lsm::Config crash_config(const std::string& path, bool blob) {
  lsm::Config c = testing::tree_config(path);
  if (blob) c.kv_separation_opts = lsm::KvSeparationOptions{4096, 256, 0.5f, 0.5f, CompressionType::None};
  c.table_target_size = 2048;  // several tables per flush
  c.data_block_size_policy = lsm::BlockSizePolicy::all(512);
  return c;
}

// Reports each call that makes or changes a file ('H' and a running count) and stops at the
// planned one until the parent kills it.
class PausingOps : public FileOps {
 public:
  PausingOps(int fd, int64_t pause_at) : fd_(fd), pause_at_(pause_at) {}
  ssize_t write(int fd, const void* d, size_t n) override { return step(), FileOps::write(fd, d, n); }
  ssize_t pwrite(int fd, const void* d, size_t n, off_t o) override { return step(), FileOps::pwrite(fd, d, n, o); }
  int fsync(int fd) override { return step(), FileOps::fsync(fd); }
  int fdatasync(int fd) override { return step(), FileOps::fdatasync(fd); }
  int rename(const char* from, const char* to) override { return step(), FileOps::rename(from, to); }
  int unlink(const char* path) override { return step(), FileOps::unlink(path); }

 private:
  void step() {
    write_msg(fd_, 'H', uint64_t(calls_));
    if (calls_++ == pause_at_) ::pause();
  }
  int fd_;
  int64_t pause_at_;
  int64_t calls_ = 0;
};

// The child: opens the tree and flushes batch after batch until it is killed.
[[noreturn]] void child_main(const std::string& path, bool blob, int round, int out_fd, int64_t pause_at) {
  lsm::Config config = crash_config(path, blob);
  config.file_ops = std::make_shared<PausingOps>(out_fd, pause_at);
  auto opened = lsm::open_tree(std::move(config));
  if (!opened) _exit(2);
  const AnyTree& tree = *opened;
  const lsm::Config& c = tree.tree().config();
  c.seqno.set(tree.get_highest_seqno().value_or(0) + 1);
  for (uint64_t batch = 0;; ++batch) {
    for (int i = 0; i < kBatchKeys; ++i) {
      const std::string key = key_of(round, batch, i);
      if (!tree.insert(Slice(key), Slice(value_of(key)), *c.seqno.next())) _exit(3);
    }
    const auto lock = tree.tree().get_flush_lock();
    if (!tree.tree().rotate_memtable() || !tree.flush(0)) _exit(4);
    write_msg(out_fd, 'A', batch + 1);
  }
}

// Whether every key of the batch reads back (1), none does (0), or some do (-1).
int batch_state(const AnyTree& tree, int round, uint64_t batch) {
  int present = 0;
  for (int i = 0; i < kBatchKeys; ++i) {
    const std::string key = key_of(round, batch, i);
    auto got = tree.get(as_bytes(key), UINT64_MAX);
    EXPECT_TRUE(got) << got.error().debug();
    if (got && *got) {
      EXPECT_EQ((*got)->str(), value_of(key));
      ++present;
    }
  }
  return present == kBatchKeys ? 1 : present == 0 ? 0 : -1;
}

void check_files(const AnyTree& tree) {
  const Tree& t = tree.tree();
  EXPECT_EQ(testing::files_in(t, "tables"), testing::listed_tables(t));
  EXPECT_EQ(testing::files_in(t, "blobs"), testing::listed_blob_files(t));
  std::set<std::string> versions;
  for (const std::string& name : testing::files_in(t, "")) {
    if (name.starts_with('v')) versions.insert(name);
  }
  EXPECT_EQ(versions, std::set<std::string>{fmt::format("v{}", t.current_version().id())});
}

class FlushCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(FlushCrashTest, EveryReportedFlushSurvivesAndNoStrayFileRemains) {
  const bool blob = GetParam();
  const char* env = std::getenv("QUELM_CRASH_ROUNDS");
  const int rounds = env ? std::atoi(env) : 16;
  TempDir dir;
  const std::string path = dir.file("tree");
  std::mt19937 rng(blob ? 41 : 40);
  // (round, batch) of every batch that must read back.
  std::vector<std::pair<int, uint64_t>> durable;
  for (int round = 0; round < rounds; ++round) {
    const bool at_call = rng() % 3 != 0;
    const int64_t pause_at = at_call ? int64_t(rng() % 160) : -1;
    auto child = spawn_writer_child([&](int fd) { child_main(path, blob, round, fd, pause_at); });
    ASSERT_NE(child.pid, -1);
    // At the planned call, or a random delay after the first few flushes returned.
    const uint64_t kill_after = at_call ? uint64_t(pause_at) : rng() % 3;
    const KilledChild killed = kill_writer_child(child, at_call, kill_after, rng() % 3000);
    ASSERT_TRUE(killed.killed_by_sigkill()) << "round " << round << " status " << killed.status;

    auto opened = lsm::open_tree(crash_config(path, blob));
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().debug();
    for (uint64_t b = 0; b < killed.acked; ++b) durable.emplace_back(round, b);
    for (const auto& [r, b] : durable) ASSERT_EQ(batch_state(*opened, r, b), 1) << "round " << r << " batch " << b;
    const int interrupted = batch_state(*opened, round, killed.acked);
    ASSERT_NE(interrupted, -1) << "round " << round << ": the interrupted flush is partly there";
    if (interrupted == 1) durable.emplace_back(round, killed.acked);
    EXPECT_EQ(batch_state(*opened, round, killed.acked + 1), 0);
    check_files(*opened);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(durable.size(), size_t(rounds));
}

INSTANTIATE_TEST_SUITE_P(TreeKinds, FlushCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blob" : "Plain"; });

}  // namespace
}  // namespace quelm::store::flush_crash_test

// Crash test of compaction: a child process overwrites and deletes keys of one small key space
// in batches, seals and flushes each batch, reports every flush that returned, and compacts
// after each one with small targets and a GC watermark past every write, so that moves, merges
// and version GC run all the time. It is killed with SIGKILL at a planned file call (a write,
// a sync, a rename or a removal) or at a random moment. After every kill the parent reopens
// the tree: every key reads its value as of the last reported flush (or of the flush that was
// interrupted, when that one landed whole), and no table or version file remains that the
// version does not list.
//
// QUELM_CRASH_ROUNDS sets the number of kills (default 16).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <random>

#include "store/lsm/leveled_strategy.h"
#include "store/lsm/tree_fixture.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::store::compaction_crash_test {
namespace {

using quelm::testing::kill_writer_child;
using quelm::testing::KilledChild;
using quelm::testing::spawn_writer_child;
using quelm::testing::TempDir;
using quelm::testing::write_msg;

constexpr int kKeys = 120;
constexpr int kBatchWrites = 30;

std::string key_name(int k) { return fmt::format("key{:03}", k); }

// One write of a batch: a key and its new value, or none for a deletion.
struct Write {
  std::string key;
  std::optional<std::string> value;
};

// The writes of batch `batch` of round `round`: distinct keys (17 is prime to 120), a few
// deletions.
std::vector<Write> batch_writes(int round, uint64_t batch) {
  std::vector<Write> out;
  for (int i = 0; i < kBatchWrites; ++i) {
    const int k = int((uint64_t(round) * 7919 + batch * 131 + uint64_t(i) * 17) % kKeys);
    std::optional<std::string> value;
    if ((batch + uint64_t(i)) % 9 != 0) value = fmt::format("r{}-b{}-i{}-{}", round, batch, i, std::string(40, '.'));
    out.push_back({key_name(k), std::move(value)});
  }
  return out;
}

lsm::Config crash_config(const std::string& path) {
  lsm::Config c = testing::tree_config(path);
  c.table_target_size = 2048;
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

[[noreturn]] void child_main(const std::string& path, int round, int out_fd, int64_t pause_at) {
  lsm::Config config = crash_config(path);
  config.file_ops = std::make_shared<PausingOps>(out_fd, pause_at);
  auto opened = Tree::open(std::move(config));
  if (!opened) _exit(2);
  const Tree& tree = *opened;
  const lsm::Config& c = tree.config();
  c.seqno.set(tree.get_highest_seqno().value_or(0) + 1);
  const auto strategy = std::make_shared<leveled::Strategy>(std::vector<float>{2.0f}, 2048, 2);
  for (uint64_t batch = 0;; ++batch) {
    for (const Write& w : batch_writes(round, batch)) {
      const SeqNo s = *c.seqno.next();
      const bool ok =
          w.value ? bool(tree.insert(Slice(w.key), Slice(*w.value), s)) : bool(tree.remove(Slice(w.key), s));
      if (!ok) _exit(3);
    }
    {
      const auto lock = tree.get_flush_lock();
      if (!tree.rotate_memtable() || !tree.flush(0)) _exit(4);
    }
    write_msg(out_fd, 'A', batch + 1);
    for (int i = 0; i < 2; ++i) {
      if (!tree.compact(strategy, c.seqno.get())) _exit(5);
    }
  }
}

using Model = std::map<std::string, std::optional<std::string>>;

void apply_writes(Model& model, const std::vector<Write>& writes) {
  for (const Write& w : writes) model[w.key] = w.value;
}

std::optional<std::string> read_key(const Tree& tree, const std::string& key) {
  auto got = tree.get_internal_entry(as_bytes(key), UINT64_MAX);
  EXPECT_TRUE(got) << got.error().debug();
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->value.str());
}

// Whether the batch's values all read back (1), none do (0), or some do (-1). Deletions are not
// counted: an older deletion looks the same.
int batch_state(const Tree& tree, const std::vector<Write>& writes) {
  int present = 0;
  int puts = 0;
  for (const Write& w : writes) {
    if (!w.value) continue;
    ++puts;
    if (read_key(tree, w.key) == w.value) ++present;
  }
  return present == puts ? 1 : present == 0 ? 0 : -1;
}

void check_files(const Tree& t) {
  EXPECT_EQ(testing::files_in(t, "tables"), testing::listed_tables(t));
  std::set<std::string> versions;
  for (const std::string& name : testing::files_in(t, "")) {
    if (name.starts_with('v')) versions.insert(name);
  }
  EXPECT_EQ(versions, std::set<std::string>{fmt::format("v{}", t.current_version().id())});
}

TEST(CompactionCrashTest, EveryReportedFlushSurvivesCompactionAndNoStrayFileRemains) {
  const char* env = std::getenv("QUELM_CRASH_ROUNDS");
  const int rounds = env ? std::atoi(env) : 16;
  TempDir dir;
  const std::string path = dir.file("tree");
  std::mt19937 rng(52);
  Model model;
  uint64_t compacted_levels = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool at_call = rng() % 3 != 0;
    const int64_t pause_at = at_call ? int64_t(rng() % 600) : -1;
    auto child = spawn_writer_child([&](int fd) { child_main(path, round, fd, pause_at); });
    ASSERT_NE(child.pid, -1);
    const uint64_t kill_after = at_call ? uint64_t(pause_at) : 1 + rng() % 4;
    const KilledChild killed = kill_writer_child(child, at_call, kill_after, rng() % 5000);
    ASSERT_TRUE(killed.killed_by_sigkill()) << "round " << round << " status " << killed.status;

    auto opened = Tree::open(crash_config(path));
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().debug();
    for (uint64_t b = 0; b < killed.acked; ++b) apply_writes(model, batch_writes(round, b));
    const std::vector<Write> interrupted = batch_writes(round, killed.acked);
    const int state = batch_state(*opened, interrupted);
    ASSERT_NE(state, -1) << "round " << round << ": the interrupted flush is partly there";
    if (state == 1) apply_writes(model, interrupted);
    for (const auto& [key, value] : model) {
      ASSERT_EQ(read_key(*opened, key), value) << "round " << round << " key " << key;
    }
    check_files(*opened);
    for (size_t level = 1; level < 7; ++level) compacted_levels += opened->current_version().level(level).table_count();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(compacted_levels, 0u);  // compactions did run
}

}  // namespace
}  // namespace quelm::store::compaction_crash_test

// Crash test: a child process appends to a sharded log with a sync on every append and is
// killed with SIGKILL, either at a random moment or while one of its writes is half done. The
// parent then checks that every record the child saw acknowledged is read back at its
// position, that a torn tail was set aside, and that the log takes new appends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_reader.h"
#include "wal_test_util.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

WalRecord record_at(uint64_t g) { return testing::insert_record(g, 20 + g % 50); }

// Splits every write in two, reporting the half-way point to a hook: a kill there leaves a
// record torn in the file.
class SplitWriteOps : public FileOps {
 public:
  std::function<void()> at_half;
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) override {
    if (!at_half || n < 2 || continuing_) {
      continuing_ = false;
      return FileOps::pwrite(fd, data, n, offset);
    }
    const ssize_t w = FileOps::pwrite(fd, data, n / 2, offset);
    continuing_ = true;
    at_half();
    return w;  // a short write: the caller comes back with the rest
  }

 private:
  bool continuing_ = false;
};

void write_msg(int fd, char tag, uint64_t value) {
  char buf[9];
  buf[0] = tag;
  std::memcpy(buf + 1, &value, 8);
  if (::write(fd, buf, 9) != 9) _exit(3);
}

bool read_msg(int fd, char& tag, uint64_t& value) {
  char buf[9];
  size_t got = 0;
  while (got < 9) {
    const ssize_t r = ::read(fd, buf + got, 9 - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  tag = buf[0];
  std::memcpy(&value, buf + 1, 8);
  return true;
}

ShardedWalOptions crash_options() {
  ShardedWalOptions o;
  o.requested_shards = 4;
  o.sync_mode = kSyncEveryAppend;
  return o;
}

// Runs in the child: appends forever (until killed), reporting each acknowledgement.
[[noreturn]] void child_main(const fs::path& base, int out_fd, int64_t pause_at_half, uint32_t seed) {
  auto ops = std::make_shared<SplitWriteOps>();
  ShardedWalOptions o = crash_options();
  o.file_ops = ops;
  auto wal = ShardedWal::open(base, o);
  if (!wal) _exit(2);
  int64_t halves = 0;
  ops->at_half = [&] {
    write_msg(out_fd, 'H', uint64_t(halves));
    if (halves++ == pause_at_half) ::pause();  // wait for the kill
  };
  std::mt19937 rng(seed);
  uint64_t g = 0;
  while (true) {
    const uint64_t batch = rng() % 3 == 0 ? 2 + rng() % 5 : 1;
    std::vector<WalRecord> records;
    for (uint64_t k = 0; k < batch; ++k) records.push_back(record_at(g + k));
    const Status s = batch == 1 ? (*wal)->append(records[0]) : (*wal)->batch_append(records);
    if (!s) _exit(4);
    g += batch;
    write_msg(out_fd, 'A', g);
  }
}

struct Round {
  bool kill_mid_write;
  uint64_t kill_after;  // acknowledgements (random kill) or half-writes (mid-write kill)
  uint32_t delay_us;
};

TEST(WalCrashTest, AcknowledgedRecordsSurviveSigkill) {
  std::mt19937 rng(20261212);
  int quarantined_rounds = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path base = dir / "quelm.wal";
    const Round plan{round % 2 == 1, 5 + rng() % 40, uint32_t(rng() % 3000)};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(base, fds[1], plan.kill_mid_write ? int64_t(plan.kill_after) : -1, rng());
    }
    ::close(fds[1]);
    uint64_t acked = 0;
    char tag;
    uint64_t value;
    while (read_msg(fds[0], tag, value)) {
      if (tag == 'A') acked = value;
      if (plan.kill_mid_write && tag == 'H' && value == plan.kill_after) break;
      if (!plan.kill_mid_write && tag == 'A' && value >= plan.kill_after) {
        ::usleep(plan.delay_us);
        break;
      }
    }
    ::kill(pid, SIGKILL);
    // Acknowledgements already in the pipe count too: the child saw them.
    while (read_msg(fds[0], tag, value)) {
      if (tag == 'A') acked = value;
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    ASSERT_GT(acked, 0u) << plan.kill_mid_write << " " << plan.kill_after;

    auto prepared = ShardedWal::prepare_for_replay(base, crash_options());
    ASSERT_TRUE(prepared) << prepared.error().message();
    ASSERT_EQ(*prepared, 4u);

    std::vector<uint64_t> counts;
    std::map<uint64_t, WalRecord> by_position;
    for (uint64_t s = 0; s < 4; ++s) {
      auto reader = WalReader::open(wal_shard_path(base, s, 4), s);
      ASSERT_TRUE(reader);
      uint64_t k = 0;
      while (true) {
        auto r = reader->next_record();
        ASSERT_TRUE(r);
        if (!*r) break;
        by_position.emplace(s + 4 * k++, **r);
      }
      counts.push_back(k);
    }
    EXPECT_EQ(verify_shard_counts(counts), std::nullopt);
    for (uint64_t g = 0; g < acked; ++g) {
      ASSERT_TRUE(by_position.count(g)) << "acknowledged record " << g << " lost";
      EXPECT_EQ(by_position.at(g), record_at(g)) << g;
    }
    for (const auto& [g, r] : by_position) {
      if (g < acked) continue;
      EXPECT_TRUE(r == record_at(g) || r == (WalRecord{WalRecord::Marker{g, {}, {}}})) << g;
    }
    bool any_quarantine = false;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      any_quarantine = any_quarantine || entry.path().string().find(".corrupt") != std::string::npos;
    }
    if (plan.kill_mid_write) {
      EXPECT_TRUE(any_quarantine) << "a half-written record must be set aside";
    }
    quarantined_rounds += any_quarantine;

    auto wal = ShardedWal::open(base, crash_options());
    ASSERT_TRUE(wal) << wal.error().message();
    const uint64_t next = (*wal)->total_record_count();
    ASSERT_TRUE((*wal)->append(record_at(next)));
    wal->reset();
    auto reader = WalReader::open(wal_shard_path(base, next % 4, 4), next % 4);
    ASSERT_TRUE(reader);
    std::optional<WalRecord> last;
    while (auto r = *reader->next_record()) last = *r;
    EXPECT_EQ(last, record_at(next));
  }
  EXPECT_GE(quarantined_rounds, 3);
}

}  // namespace
}  // namespace quelm

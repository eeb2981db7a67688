// Crash tests: a child process appends to a sharded log with a sync on every append and is
// killed with SIGKILL, either at a random moment or while one of its writes is half done. The
// parent then checks that every record the child saw acknowledged is read back at its
// position, that a torn tail was set aside, and that the log takes new appends. The heavier
// test kills the same log many times, reopens it twice after each kill, and then damages
// copies of it in each way outside damage can: each ends with every acknowledged record in
// its place or with a clear error, never with a silent loss or a reorder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <random>

#include "base/log.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_reader.h"
#include "testing/crash_child.h"
#include "wal_test_util.h"

namespace quelm::wal_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

WalRecord record_at(uint64_t g) { return testing::insert_record(g, 20 + g % 50); }

using quelm::testing::FailingFileOps;
using quelm::testing::read_msg;
using quelm::testing::write_msg;
using quelm::testing::KilledChild;
using quelm::testing::kill_writer_child;
using quelm::testing::spawn_writer_child;
using quelm::testing::WriterChild;

ShardedWalOptions crash_options() {
  ShardedWalOptions o = testing::sharded_options();
  o.requested_shards = 4;
  o.sync_mode = kSyncEveryAppend;
  return o;
}

// Runs in the child: appends forever (until killed), reporting each acknowledgement.
[[noreturn]] void child_main(const fs::path& base, int out_fd, int64_t pause_at_half, uint32_t seed) {
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;  // it writes until it is killed
  ShardedWalOptions o = crash_options();
  o.file_ops = ops;
  auto wal = ShardedWal::open(base, o);
  if (!wal) _exit(2);
  int64_t halves = 0;
  ops->tear_writes([&] {
    write_msg(out_fd, 'H', uint64_t(halves));
    if (halves++ == pause_at_half) ::pause();  // wait for the kill
  });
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
    const WriterChild child = spawn_writer_child([&](int out_fd) {
      child_main(base, out_fd, plan.kill_mid_write ? int64_t(plan.kill_after) : -1, rng());
    });
    ASSERT_GE(child.pid, 0);
    const KilledChild ended = kill_writer_child(child, plan.kill_mid_write, plan.kill_after, plan.delay_us);
    ASSERT_TRUE(ended.killed_by_sigkill()) << "child ended with status " << ended.status;
    const uint64_t acked = ended.acked;
    ASSERT_GT(acked, 0u) << plan.kill_mid_write << " " << plan.kill_after;

    auto prepared = ShardedWal::prepare_for_replay(base, crash_options(), 0);
    ASSERT_TRUE(prepared) << prepared.error().message();
    ASSERT_EQ(prepared->shard_count, 4u);

    std::vector<uint64_t> counts;
    std::map<uint64_t, WalRecord> by_position;
    for (uint64_t s = 0; s < 4; ++s) {
      auto reader = WalReader::open(wal_shard_path(base, s, 4), s, *FileOps::system());
      ASSERT_TRUE(reader);
      uint64_t k = 0;
      while (true) {
        auto r = reader->next_record();
        ASSERT_TRUE(r);
        if (!*r) break;
        if (!takes_position(**r)) continue;  // the durable markers of sync mode 0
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
    auto reader = WalReader::open(wal_shard_path(base, next % 4, 4), next % 4, *FileOps::system());
    ASSERT_TRUE(reader);
    std::optional<WalRecord> last;
    while (auto r = *reader->next_record()) last = *r;
    EXPECT_EQ(last, record_at(next));
  }
  EXPECT_GE(quarantined_rounds, 3);
}

// Runs in the child of the heavier test: opens the log (its first open after the last kill),
// then appends from the next free position on, reporting each acknowledged position + 1.
[[noreturn]] void appending_child(const fs::path& base, int out_fd, uint32_t seed) {
  auto wal = ShardedWal::open(base, crash_options());
  if (!wal) _exit(2);
  std::mt19937 rng(seed);
  uint64_t g = (*wal)->total_record_count();
  write_msg(out_fd, 'O', g);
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

// Every record of the log by position, read the way replay reads it; fails on a reader error.
std::map<uint64_t, WalRecord> read_log(const fs::path& base, uint64_t n) {
  std::map<uint64_t, WalRecord> by_position;
  std::vector<uint64_t> counts;
  for (uint64_t s = 0; s < n; ++s) {
    auto reader = WalReader::open(wal_shard_path(base, s, n), s, *FileOps::system());
    EXPECT_TRUE(reader) << reader.error().message();
    uint64_t k = 0;
    while (reader) {
      auto r = reader->next_record();
      EXPECT_TRUE(r) << r.error().message();
      if (!r || !*r) break;
      if (!takes_position(**r)) continue;  // the durable markers of sync mode 0
      by_position.emplace(s + n * k++, **r);
    }
    counts.push_back(k);
  }
  EXPECT_EQ(verify_shard_counts(counts), std::nullopt);
  return by_position;
}

bool is_marker_for(const WalRecord& r, uint64_t g) { return r == (WalRecord{WalRecord::Marker{g, {}, {}}}); }

// Acknowledged positions hold their records; others hold theirs or a gap marker.
void expect_acknowledged(const std::map<uint64_t, WalRecord>& log, const std::map<uint64_t, bool>& acked) {
  for (const auto& [g, is_acked] : acked) {
    ASSERT_TRUE(log.count(g)) << "position " << g << " lost";
    if (is_acked) {
      ASSERT_EQ(log.at(g), record_at(g)) << "acknowledged record " << g << " lost or moved";
    }
  }
  for (const auto& [g, r] : log) EXPECT_TRUE(r == record_at(g) || is_marker_for(r, g)) << g;
}

TEST(WalCrashTest, ManyKillsOfOneLogThenEachKindOfDamage) {
  std::mt19937 rng(424242);
  TempDir dir;
  const fs::path base = dir / "quelm.wal";
  std::map<uint64_t, bool> acked;  // every position ever taken: acknowledged or not
  constexpr int kCycles = 40;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const uint32_t seed = rng();
    const uint32_t delay_us = rng() % 4000;
    // Each cycle acknowledges a few appends before the kill, however slow the machine, so the
    // log grows past what the damage cases below need; the delay then lands the kill anywhere.
    const uint32_t acks_before_kill = 3 + rng() % 5;
    const WriterChild child = spawn_writer_child([&](int out_fd) { appending_child(base, out_fd, seed); });
    ASSERT_GE(child.pid, 0);
    char tag;
    uint64_t value;
    uint64_t first = UINT64_MAX;
    uint64_t done = 0;
    const auto take = [&] {
      if (tag == 'O') first = done = value;
      if (tag == 'A') done = value;
    };
    uint32_t acks = 0;
    bool open = true;
    while (acks < acks_before_kill && (open = read_msg(child.read_fd, tag, value))) {
      take();
      if (tag == 'A') ++acks;
    }
    if (open) ::usleep(delay_us);
    ::kill(child.pid, SIGKILL);
    while (read_msg(child.read_fd, tag, value)) take();
    ::close(child.read_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    ASSERT_NE(first, UINT64_MAX) << "the child never opened the log";
    for (uint64_t g = first; g < done; ++g) acked[g] = true;

    // First reopen (replay's preparation), then a second one that appends, then a read.
    ASSERT_TRUE(ShardedWal::prepare_for_replay(base, crash_options(), 0));
    expect_acknowledged(read_log(base, 4), acked);
    auto wal = ShardedWal::open(base, crash_options());
    ASSERT_TRUE(wal) << wal.error().message();
    const uint64_t next = (*wal)->total_record_count();
    for (uint64_t g = done; g < next; ++g) acked.emplace(g, false);  // cut or filled by a marker
    ASSERT_TRUE((*wal)->append(record_at(next)));
    acked[next] = true;
    wal->reset();
    const auto log = read_log(base, 4);
    expect_acknowledged(log, acked);
    ASSERT_EQ(log.size(), next + 1);
  }
  const auto final_log = read_log(base, 4);
  ASSERT_GT(final_log.size(), 100u);

  // Each kind of outside damage, on a copy of the log.
  struct Damage {
    const char* what;
    std::function<void(const fs::path& dir)> apply;
    std::string error;  // empty: the log opens with every acknowledged record in place
  };
  const auto shard = [](const fs::path& d, int i) { return d / ("quelm.shard" + std::to_string(i) + ".wal"); };
  const auto flip = [&](const fs::path& d, int i, size_t from_end) {
    Bytes file = testing::read_file(shard(d, i));
    file[file.size() - from_end] ^= 0x20;
    testing::write_file(shard(d, i), file);
  };
  const size_t rec = wal_record_size(encode_wal_record(record_at(0))->size(), 3);
  const std::vector<Damage> damages = {
      {"a byte flipped in the middle of shard 1", [&](const fs::path& d) { flip(d, 1, 6 * rec); }, "WAL shard 1: "},
      {"a byte flipped in shard 2's first record",
       [&](const fs::path& d) {
         Bytes file = testing::read_file(shard(d, 2));
         file[30] ^= 0x01;
         testing::write_file(shard(d, 2), file);
       },
       "WAL shard 2: "},
      {"shard 0 deleted", [&](const fs::path& d) { fs::remove(shard(d, 0)); }, "WAL shard 0 ("},
      {"shard 3 deleted", [&](const fs::path& d) { fs::remove(shard(d, 3)); }, "WAL shard 3 ("},
      {"count file names 3", [](const fs::path& d) { testing::write_file(d / "quelm.wal.shards", {'3'}); },
       "do not match the 3 shard(s)"},
      {"count file names 6", [](const fs::path& d) { testing::write_file(d / "quelm.wal.shards", {'6'}); },
       "WAL shard 4 ("},
      {"count file garbled", [](const fs::path& d) { testing::write_file(d / "quelm.wal.shards", {'#'}); },
       "quelm.wal.shards is damaged"},
      {"count file deleted", [](const fs::path& d) { fs::remove(d / "quelm.wal.shards"); }, ""},
      {"junk appended to shard 2", [&](const fs::path& d) { testing::append_file(shard(d, 2), Bytes(37, 0xAB)); }, ""},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    TempDir copy;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find(".corrupt") == std::string::npos) {
        fs::copy_file(entry.path(), copy / entry.path().filename().string());
      }
    }
    damage.apply(copy.path());
    auto prepared = ShardedWal::prepare_for_replay(copy / "quelm.wal", crash_options(), 0);
    if (!damage.error.empty()) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().code(), ErrorCode::Wal);
      EXPECT_THAT(prepared.error().message(), ::testing::HasSubstr(damage.error));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(read_log(copy / "quelm.wal", 4), final_log);
  }

  // A cut end of a shard below the newest record: sync mode 0 wrote a durable marker ahead of
  // every append naming the ones before it, so the cut took records that were acknowledged. It
  // is refused, and no file changes. A cut of the newest record alone cannot
  // be told from an append a crash interrupted: it is set aside, and every other record stays
  // in its place.
  const uint64_t highest = final_log.rbegin()->first;
  const auto copy_of_log = [&](const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find(".corrupt") == std::string::npos) {
        fs::copy_file(entry.path(), to / entry.path().filename().string());
      }
    }
  };
  {
    TempDir cut;
    copy_of_log(cut.path());
    const int victim = int((highest + 2) % 4);  // a shard whose last record is not the highest
    fs::resize_file(shard(cut.path(), victim), fs::file_size(shard(cut.path(), victim)) - rec / 2);
    const Bytes before = testing::read_file(shard(cut.path(), victim));
    auto refused = ShardedWal::prepare_for_replay(cut / "quelm.wal", crash_options(), 0);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("which a durable marker in the log holds durable"));
    EXPECT_EQ(testing::read_file(shard(cut.path(), victim)), before);
  }
  TempDir cut;
  copy_of_log(cut.path());
  const int newest = int(highest % 4);
  fs::resize_file(shard(cut.path(), newest), fs::file_size(shard(cut.path(), newest)) - rec / 2);
  ASSERT_TRUE(ShardedWal::prepare_for_replay(cut / "quelm.wal", crash_options(), 0));
  auto cut_log = read_log(cut / "quelm.wal", 4);
  auto expected = final_log;
  expected.erase(highest);
  EXPECT_EQ(cut_log, expected);
}

}  // namespace
}  // namespace quelm::wal_crash_test

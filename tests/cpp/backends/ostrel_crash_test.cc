// A child writes through the keyspace-store backend (puts, deletes and batches over several
// partitions; memtables and journals are small, so the workers seal, flush and rotate as it
// goes; one partition is written seldom, so it pins old journals until the bound on the
// journals flushes it and they are deleted) and is killed with SIGKILL at a random point, now
// and then during its open. Every reopen, and a second one, must show each acknowledged
// write at its last value, every batch whole or absent, and nothing else but the one call
// that was in flight.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "backends/ostrel_backend.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel_crash_test {
namespace {

using quelm::testing::TempDir;
namespace fs = std::filesystem;

// The last is the seldom written one.
constexpr BackendPartition kPartitions[] = {BackendPartition::Default, BackendPartition::TextIndex,
                                           BackendPartition::Versions, BackendPartition::NamespaceIndex};
constexpr size_t kBusyPartitions = std::size(kPartitions) - 1;
constexpr uint64_t kKeys = 24;

// Partition number -> key -> value: what the three partitions should hold.
using Model = std::map<int, std::map<std::string, std::string>>;

// Operation `i`, the same in the child and the parent.
std::vector<BackendWriteOp> op_at(uint64_t i) {
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 17);
  const auto one = [&](uint64_t n) {
    const BackendPartition p = rng() % 64 == 0 ? kPartitions[kBusyPartitions] : kPartitions[rng() % kBusyPartitions];
    std::string key = "key" + std::to_string(rng() % kKeys);
    if (rng() % 4 == 0) return BackendWriteOp::del(p, std::move(key));
    return BackendWriteOp::put(p, std::move(key), "v" + std::to_string(i) + "." + std::to_string(n) +
                                                       std::string(rng() % 300, 'x'));
  };
  const size_t count = rng() % 3 == 0 ? 1 + rng() % 5 : 1;
  std::vector<BackendWriteOp> ops;
  for (size_t n = 0; n < count; ++n) ops.push_back(one(n));
  return ops;
}

void apply_ops(Model& model, const std::vector<BackendWriteOp>& ops) {
  for (const BackendWriteOp& op : ops) {
    if (const auto* put = std::get_if<BackendWriteOp::Put>(&op.op)) {
      model[int(put->partition)][put->key] = put->value;
    } else {
      const auto& del = std::get<BackendWriteOp::Delete>(op.op);
      model[int(del.partition)].erase(del.key);
    }
  }
}

Model read_back(const StorageBackend& b) {
  Model out;
  for (BackendPartition p : kPartitions) {
    out[int(p)];
    const std::vector<KeyValue> pairs = b.scan(p).value();
    for (const auto& [k, v] : pairs) out[int(p)][k] = v;
  }
  return out;
}

// The store as the factory configures it, with small memtables and journals: the writes of a
// run seal and flush memtables, rotate the journal and release the journals the seldom written
// partition pins many times, so kills land in all of it. Level 0 stays below the runs at which
// writers halt until compaction merges it.
constexpr uint64_t kJournalRotation = 48 * 1024;
Result<std::shared_ptr<OstrelBackend>> open_small(const std::string& dir) {
  ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(dir, FileOps::system()));
  config.worker_threads = 2;
  config.max_memtable_size = 24 * 1024;
  config.journal_rotation_threshold = kJournalRotation;
  config.max_journaling_size_in_bytes = 3 * kJournalRotation;
  return OstrelBackend::open(std::move(config));
}

[[noreturn]] void child_body(const std::string& dir, uint64_t start, int fd) {
  quelm::testing::write_msg(fd, 'S', start);
  auto opened = open_small(dir);
  if (!opened) _exit(4);
  OstrelBackend& b = **opened;
  for (uint64_t i = start;; ++i) {
    std::vector<BackendWriteOp> ops = op_at(i);
    Status st;
    if (ops.size() > 1) {
      st = b.write_batch(std::move(ops));
    } else if (const auto* put = std::get_if<BackendWriteOp::Put>(&ops[0].op)) {
      st = b.put(put->partition, put->key, put->value);
    } else {
      const auto& del = std::get<BackendWriteOp::Delete>(ops[0].op);
      st = b.del(del.partition, del.key);
    }
    if (!st) _exit(5);
    quelm::testing::write_msg(fd, 'A', i + 1);
  }
}

// Kills the child `delay_us` after it starts to open the store.
quelm::testing::KilledChild kill_in_open(quelm::testing::WriterChild child, uint32_t delay_us) {
  quelm::testing::KilledChild out;
  char tag = 0;
  uint64_t value = 0;
  if (quelm::testing::read_msg(child.read_fd, tag, value)) ::usleep(delay_us);
  ::kill(child.pid, SIGKILL);
  while (quelm::testing::read_msg(child.read_fd, tag, value)) {
    if (tag == 'A') out.acked = value;
  }
  ::close(child.read_fd);
  int status = 0;
  if (::waitpid(child.pid, &status, 0) == child.pid) out.status = status;
  return out;
}

TEST(OstrelCrashTest, EveryAcknowledgedWriteSurvivesAKill) {
  TempDir dir;
  std::mt19937_64 rng(20261213);
  Model model;
  for (BackendPartition p : kPartitions) model[int(p)];
  uint64_t next = 0;
  for (int run = 0; run < 15; ++run) {
    const uint64_t start = next;
    quelm::testing::WriterChild child =
        quelm::testing::spawn_writer_child([&](int fd) { child_body(dir.path().string(), start, fd); });
    ASSERT_NE(child.pid, -1);
    // Every third kill lands in the child's open (its recovery of the last kill's state);
    // the others after a random number of acknowledged writes.
    const quelm::testing::KilledChild killed =
        run % 3 == 2 ? kill_in_open(child, uint32_t(rng() % 20000))
                     : quelm::testing::kill_writer_child(child, false, start + 20 + rng() % 400, uint32_t(rng() % 3000));
    ASSERT_TRUE(killed.killed_by_sigkill()) << "child status " << killed.status << " in run " << run;
    const uint64_t acked = std::max(killed.acked, start);
    for (uint64_t i = start; i < acked; ++i) apply_ops(model, op_at(i));
    Model with_in_flight = model;
    apply_ops(with_in_flight, op_at(acked));
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto b = open_small(dir.path().string());
      ASSERT_TRUE(b) << b.error().message();
      const Model found = read_back(**b);
      if (found == with_in_flight && found != model) {
        model = with_in_flight;
        next = acked + 1;
      } else {
        ASSERT_EQ(found, model) << "run " << run << ", reopen " << reopen << ", acked " << acked;
        next = acked;
      }
    }
    // The in-flight call, decided by the first reopen, is taken back by no later one.
  }
  // The runs flushed memtables and rotated the journal: the kills met both. (Compaction may
  // have moved the flushed tables below level 0.)
  auto b = open_small(dir.path().string()).value();
  EXPECT_GT(b->keyspace(BackendPartition::Default).tree().tree().current_version().table_count(), 0u);
  EXPECT_NE(b->database().inner().supervisor->journal->path().value(), (dir / "0.jnl").string());
  // The seldom written partition did not keep the first journals: the bound flushed it.
  EXPECT_FALSE(fs::exists(dir / "0.jnl"));
  EXPECT_GT(b->keyspace(BackendPartition::NamespaceIndex).tree().tree().current_version().table_count(), 0u);
}

}  // namespace
}  // namespace quelm::ostrel_crash_test

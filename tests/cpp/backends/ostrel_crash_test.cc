// A child writes through the keyspace-store backend (puts, deletes and batches over several
// partitions, with memtables sealed and flushed on the workers as it goes) and is killed with
// SIGKILL at a random point. Every reopen, and a second one, must show each acknowledged
// write at its last value, every batch whole or absent, and nothing else but the one call
// that was in flight.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "backends/ostrel_backend.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel_crash_test {
namespace {

using quelm::testing::TempDir;

constexpr BackendPartition kPartitions[] = {BackendPartition::Default, BackendPartition::TextIndex,
                                           BackendPartition::Versions};
constexpr uint64_t kKeys = 24;

// Partition number -> key -> value: what the three partitions should hold.
using Model = std::map<int, std::map<std::string, std::string>>;

// Operation `i`, the same in the child and the parent.
std::vector<BackendWriteOp> op_at(uint64_t i) {
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 17);
  const auto one = [&](uint64_t n) {
    const BackendPartition p = kPartitions[rng() % std::size(kPartitions)];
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

[[noreturn]] void child_body(const std::string& dir, uint64_t start, int fd) {
  auto opened = ostrel_factory(dir, Config{});
  if (!opened) _exit(4);
  auto& b = static_cast<OstrelBackend&>(**opened);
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
    // Seal a memtable now and then, so that kills land in flushes on the workers.
    if (i % 16 == 0) b.keyspace(kPartitions[i % std::size(kPartitions)]).request_rotation();
  }
}

TEST(OstrelCrashTest, EveryAcknowledgedWriteSurvivesAKill) {
  TempDir dir;
  std::mt19937_64 rng(20261213);
  Model model;
  for (BackendPartition p : kPartitions) model[int(p)];
  uint64_t next = 0;
  for (int run = 0; run < 12; ++run) {
    const uint64_t start = next;
    quelm::testing::WriterChild child =
        quelm::testing::spawn_writer_child([&](int fd) { child_body(dir.path().string(), start, fd); });
    ASSERT_NE(child.pid, -1);
    const uint64_t kill_after = start + 20 + rng() % 300;
    const quelm::testing::KilledChild killed =
        quelm::testing::kill_writer_child(child, false, kill_after, uint32_t(rng() % 3000));
    ASSERT_TRUE(killed.killed_by_sigkill()) << "child status " << killed.status << " in run " << run;
    const uint64_t acked = std::max(killed.acked, start);
    for (uint64_t i = start; i < acked; ++i) apply_ops(model, op_at(i));
    Model with_in_flight = model;
    apply_ops(with_in_flight, op_at(acked));
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto b = ostrel_factory(dir.path(), Config{});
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
}

}  // namespace
}  // namespace quelm::ostrel_crash_test

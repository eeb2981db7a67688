// Crash test of the write road: a child process inserts, replaces and deletes nodes with a log
// synced on every append, telling its parent each call it has acknowledged, and is killed with
// SIGKILL at a random moment. The reopen must show every acknowledged write once, the last
// version of each id, deleted ids absent, and of the call in flight either nothing or all of
// it; a second reopen agrees with the first.
//
// The backend of these tests lives in memory, so a reopen holds what the log's replay gives
// back: the test pins the log side of each write (its record and the compensation of a failed
// one), and that the replay of the records in any surviving prefix is a state some prefix of
// calls reached.
//
// QUELM_WRITE_CRASH_ROUNDS sets the number of kills (default 8); a long run:
//   QUELM_WRITE_CRASH_ROUNDS=500 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineWriteCrash.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/crash_child.h"
#include "testing/engine_internals.h"

namespace quelm::engine_write_crash_test {
namespace {

using namespace quelm::testing;

constexpr uint64_t kIds = 24;
constexpr uint64_t kOps = 150;

struct WriteOp {
  enum Kind { Insert, Delete, Batch } kind;
  u128 id;
  uint64_t version;
};

// The calls of one run, the same in the child and the parent.
std::vector<WriteOp> plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<WriteOp> ops;
  for (uint64_t i = 1; i <= kOps; ++i) {
    const uint64_t r = rng() % 10;
    const u128 id = 1 + rng() % kIds;
    ops.push_back({r < 6 ? WriteOp::Insert : r < 8 ? WriteOp::Delete : WriteOp::Batch, id, i});
  }
  return ops;
}

UnifiedNode version_of(u128 id, uint64_t version) {
  UnifiedNode n = vector_node(id, 8);
  std::vector<float> v = *n.vector.to_f32();
  v[7] = float(version);
  n.vector = VectorRepresentations::full(std::move(v));
  n.set_field("n", FieldValue::integer(int64_t(version)));
  return n;
}

// The batch of an op: its node and the next id's, both at the op's version.
std::vector<UnifiedNode> batch_of(const WriteOp& op) {
  return {version_of(op.id, op.version), version_of(op.id % kIds + 1, op.version)};
}

// Id -> version after the first `count` calls.
using Model = std::map<u128, uint64_t>;
Model model_after(const std::vector<WriteOp>& ops, uint64_t count) {
  Model m;
  for (uint64_t i = 0; i < count && i < ops.size(); ++i) {
    const WriteOp& op = ops[i];
    if (op.kind == WriteOp::Delete) {
      m.erase(op.id);
    } else {
      for (const UnifiedNode& n : op.kind == WriteOp::Batch ? batch_of(op) : std::vector<UnifiedNode>{version_of(op.id, op.version)}) {
        m[n.id] = op.version;
      }
    }
  }
  return m;
}

Config crash_config() {
  Config c = test_config();
  c.wal_sync_mode = 0;
  return c;
}

std::string text_of(const Model& m) {
  std::string out;
  for (const auto& [id, version] : m) out += u128_to_string(id) + ":" + std::to_string(version) + " ";
  return out;
}

// What the reopened engine holds, as a model, checking that each indexed node's value, vector
// and record agree with one version.
Model observed(const StorageEngine& e) {
  Model m;
  for (u128 id = 1; id <= kIds; ++id) {
    const std::optional<std::string> value = stored_value(e, id);
    const bool indexed = e.index()->contains_node(id);
    EXPECT_EQ(value.has_value(), indexed) << u128_to_string(id);
    if (!value || !indexed) continue;
    auto meta = deserialize_node_payload(as_bytes(*value));
    if (!meta) {
      ADD_FAILURE() << "undecodable value of " << u128_to_string(id);
      continue;
    }
    const uint64_t version = uint64_t(std::get<int64_t>(meta->fields.at("n").variant()));
    m[id] = version;
    EXPECT_EQ(indexed_floats(e, id), version_of(id, version).vector.to_f32()) << u128_to_string(id);
    const uint64_t offset = *e.index()->storage_offset_of(id);
    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(segment_of(offset));
    const std::optional<StoredRecord> r = read_record(*seg, record_offset_of(offset));
    EXPECT_TRUE(r && r->header.id == id && !r->header.is_deleted()) << u128_to_string(id);
  }
  return m;
}

[[noreturn]] void run_writer(const fs::path& dir, const std::vector<WriteOp>& ops, int fd) {
  auto opened = open_engine(dir, crash_config());
  if (!opened) _exit(4);
  StorageEngine& e = **opened;
  for (uint64_t i = 0; i < ops.size(); ++i) {
    const WriteOp& op = ops[i];
    Status s;
    switch (op.kind) {
      case WriteOp::Insert: s = e.insert(version_of(op.id, op.version)); break;
      case WriteOp::Delete: s = e.del(op.id, "crash test"); break;
      case WriteOp::Batch: s = e.batch_insert_with_opts(batch_of(op), {}); break;
    }
    if (!s) _exit(5);
    write_msg(fd, 'A', i + 1);
  }
  _exit(0);
}

TEST(EngineWriteCrash, EveryAcknowledgedWriteSurvivesAKillOnce) {
  const char* env = std::getenv("QUELM_WRITE_CRASH_ROUNDS");
  const uint64_t rounds = env ? std::strtoull(env, nullptr, 10) : 8;
  std::mt19937_64 rng(20261213);
  for (uint64_t round = 0; round < rounds; ++round) {
    TempDir dir;
    const uint64_t seed = rng();
    const std::vector<WriteOp> ops = plan(seed);
    const uint64_t kill_after = 1 + rng() % (kOps - 1);
    const uint32_t delay_us = uint32_t(rng() % 2000);
    WriterChild child = spawn_writer_child([&](int fd) { run_writer(dir.path(), ops, fd); });
    ASSERT_NE(child.pid, -1);
    const KilledChild killed = kill_writer_child(child, false, kill_after, delay_us);
    ASSERT_TRUE(killed.killed_by_sigkill() || (WIFEXITED(killed.status) && WEXITSTATUS(killed.status) == 0))
        << "seed " << seed << " status " << killed.status;

    const Model acked = model_after(ops, killed.acked);
    const Model with_next = model_after(ops, killed.acked + 1);
    Model first;
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto e = open_engine(dir.path(), crash_config());
      ASSERT_TRUE(e.has_value()) << "seed " << seed << ": " << e.error().message();
      const Model seen = observed(**e);
      EXPECT_TRUE(seen == acked || seen == with_next)
          << "seed " << seed << ", round " << round << ", acknowledged " << killed.acked << ", reopen " << reopen
          << "\n seen " << text_of(seen) << "\n acked " << text_of(acked) << "\n next  " << text_of(with_next);
      if (reopen == 0) first = seen;
      else EXPECT_EQ(seen, first) << "seed " << seed << ": the second reopen disagrees";
    }
  }
}

}  // namespace
}  // namespace quelm::engine_write_crash_test

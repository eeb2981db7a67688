// Crash test of the flush and the maintenance beside the writes: a child process inserts,
// deletes, writes batches (some without the log), flushes, compacts the log and rebuilds the
// index over a persistent backend, telling its parent each call it has acknowledged, and is
// killed with SIGKILL at a random moment (inside a flush between the index save and the
// checkpoint, or inside the replacement of the shards, among others). The reopen must show
// every acknowledged write once, the last version of each id, deleted ids absent, and of the
// call in flight either nothing or all of it; a second reopen agrees with the first.
//
// Two rounds in three aim the kill: right before a flush stores its checkpoint (the index file
// already saved), or right after it is stored and made durable, where the rotation that
// follows every checkpoint covering the whole log begins (a flush's, a compaction's or a
// rebuild's; the rotation itself stores nothing).
//
// A batch written without the log and cut short by the kill is the one exception: with nothing
// logged, the nodes it reached may hold its values beside an older record (what the next
// flush or rebuild would have settled), so its ids are only checked against its two outcomes.
//
// QUELM_FLUSH_CRASH_ROUNDS sets the number of kills (default 8); a long run:
//   QUELM_FLUSH_CRASH_ROUNDS=300 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineFlushCrash.*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/crash_child.h"
#include "testing/engine_internals.h"
#include "testing/file_log_backend.h"

namespace quelm::engine_flush_crash_test {
namespace {

using namespace quelm::testing;

constexpr uint64_t kIds = 24;
constexpr uint64_t kOps = 90;

struct Op {
  enum Kind { Insert, Delete, Batch, UnloggedBatch, Flush, CompactWal, Rebuild } kind;
  u128 id;
  uint64_t version;
  bool writes() const { return kind == Insert || kind == Batch || kind == UnloggedBatch; }
  bool batch() const { return kind == Batch || kind == UnloggedBatch; }
};

std::vector<Op> plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Op> ops;
  for (uint64_t i = 1; i <= kOps; ++i) {
    const uint64_t r = rng() % 100;
    const u128 id = 1 + rng() % kIds;
    const Op::Kind kind = r < 40   ? Op::Insert
                          : r < 55 ? Op::Delete
                          : r < 66 ? Op::Batch
                          : r < 78 ? Op::UnloggedBatch
                          : r < 88 ? Op::Flush
                          : r < 94 ? Op::CompactWal
                                   : Op::Rebuild;
    ops.push_back({kind, id, i});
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

std::vector<UnifiedNode> nodes_of(const Op& op) {
  if (!op.batch()) return {version_of(op.id, op.version)};
  return {version_of(op.id, op.version), version_of(op.id % kIds + 1, op.version),
          version_of((op.id + 5) % kIds + 1, op.version)};
}

using Model = std::map<u128, uint64_t>;
Model model_after(const std::vector<Op>& ops, uint64_t count) {
  Model m;
  for (uint64_t i = 0; i < count && i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.kind == Op::Delete) m.erase(op.id);
    if (!op.writes()) continue;
    for (const UnifiedNode& n : nodes_of(op)) m[n.id] = op.version;
  }
  return m;
}

Config crash_config() {
  Config c = test_config();
  c.wal_sync_mode = 0;
  return c;
}

EngineOpenOptions file_log_options() {
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &FileLogBackend::factory);
  return o;
}

// Where a targeted kill lands: before the checkpoint of a flush is stored (after the index file
// was saved), or once the backend's flush after it has made it durable (before any shard is
// replaced).
enum class KillPoint : uint8_t { Anywhere, BeforeCheckpoint, BeforeRotation };

// The file-log backend, announcing each checkpoint put of the chosen kind to the parent ('H'
// with the number of the call in flight) and pausing, so that the kill lands right there.
class KillPointBackend final : public StorageBackend {
 public:
  KillPointBackend(std::shared_ptr<StorageBackend> inner, KillPoint point, int fd, const uint64_t& call)
      : inner_(std::move(inner)), point_(point), fd_(fd), call_(call) {}

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_->scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_->scan_prefix_iter(p, prefix);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return inner_->get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return inner_->get_many(p, keys);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    const bool checkpoint = p == BackendPartition::InternalMetadata && key == kCheckpointKey;
    const bool zero = value == kZeroCheckpoint;
    if (checkpoint && point_ == KillPoint::BeforeCheckpoint && !zero) pause_for_the_kill();
    QUELM_TRY(inner_->put(p, key, value));
    checkpoint_unflushed_ = checkpoint_unflushed_ || (checkpoint && !zero);
    return ok();
  }
  Status del(BackendPartition p, std::string_view key) override { return inner_->del(p, key); }
  Status write_batch(std::vector<BackendWriteOp> ops) override { return inner_->write_batch(std::move(ops)); }
  Status flush() override {
    QUELM_TRY(inner_->flush());
    // The checkpoint durable, no shard replaced yet.
    const bool checkpoint_flushed = std::exchange(checkpoint_unflushed_, false);
    if (checkpoint_flushed && point_ == KillPoint::BeforeRotation) pause_for_the_kill();
    return ok();
  }
  uint32_t capabilities() const override { return inner_->capabilities(); }

 private:
  void pause_for_the_kill() {
    write_msg(fd_, 'H', call_);
    ::usleep(200'000);
  }

  std::shared_ptr<StorageBackend> inner_;
  const KillPoint point_;
  const int fd_;
  const uint64_t& call_;  // the number (from 1) of the call in flight
  bool checkpoint_unflushed_ = false;
};

// The child's backend factory: the file-log backend behind the kill point of the round.
struct ChildBackend {
  static ChildBackend& get() {
    static ChildBackend b;
    return b;
  }
  KillPoint point = KillPoint::Anywhere;
  int fd = -1;
  uint64_t call = 0;
  static Result<std::shared_ptr<StorageBackend>> factory(const fs::path& dir, const Config& c,
                                                         const std::shared_ptr<FileOps>& ops) {
    std::shared_ptr<StorageBackend> inner = QUELM_TRY(FileLogBackend::factory(dir, c, ops));
    ChildBackend& b = get();
    return std::shared_ptr<StorageBackend>(std::make_shared<KillPointBackend>(std::move(inner), b.point, b.fd, b.call));
  }
};

std::string text_of(const Model& m) {
  std::string out;
  for (const auto& [id, version] : m) out += u128_to_string(id) + ":" + std::to_string(version) + " ";
  return out;
}

// What the reopened engine holds. Ids outside `loose` must agree everywhere: value, index entry,
// vector and a live record of their own.
Model observed(const StorageEngine& e, const std::set<u128>& loose) {
  Model m;
  for (u128 id = 1; id <= kIds; ++id) {
    const std::optional<std::string> value = stored_value(e, id);
    const bool indexed = e.index()->contains_node(id);
    if (!loose.contains(id)) {
      EXPECT_EQ(value.has_value(), indexed) << u128_to_string(id);
    }
    if (!value || (!indexed && !loose.contains(id))) continue;
    auto meta = deserialize_node_payload(as_bytes(*value));
    if (!meta) {
      ADD_FAILURE() << "undecodable value of " << u128_to_string(id);
      continue;
    }
    const uint64_t version = uint64_t(std::get<int64_t>(meta->fields.at("n").variant()));
    m[id] = version;
    if (loose.contains(id)) continue;
    EXPECT_EQ(indexed_floats(e, id), version_of(id, version).vector.to_f32()) << u128_to_string(id);
    const uint64_t offset = *e.index()->storage_offset_of(id);
    SegmentReadGuard seg = testing::EngineInternals::segments(e).read(segment_of(offset));
    const std::optional<StoredRecord> r = read_record(*seg, record_offset_of(offset));
    EXPECT_TRUE(r && r->header.id == id && !r->header.is_deleted()) << u128_to_string(id);
  }
  return m;
}

[[noreturn]] void run_child(const fs::path& dir, const std::vector<Op>& ops, KillPoint point, int fd) {
  ChildBackend& backend = ChildBackend::get();
  backend.point = point;
  backend.fd = fd;
  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, &ChildBackend::factory);
  auto opened = open_engine(dir, crash_config(), std::move(options));
  if (!opened) _exit(4);
  StorageEngine& e = **opened;
  for (uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    backend.call = i + 1;
    Status s;
    BatchInsertOptions batch;
    batch.skip_wal = op.kind == Op::UnloggedBatch;
    switch (op.kind) {
      case Op::Insert: s = e.insert(version_of(op.id, op.version)); break;
      case Op::Delete: s = e.del(op.id, "crash test"); break;
      case Op::Batch:
      case Op::UnloggedBatch: s = e.batch_insert_with_opts(nodes_of(op), batch); break;
      case Op::Flush: s = e.flush(); break;
      case Op::CompactWal: s = e.compact_wal(); break;
      case Op::Rebuild:
        if (auto r = e.rebuild_vector_index(); !r) s = fail(r.error());
        break;
    }
    if (!s) _exit(5);
    write_msg(fd, 'A', i + 1);
  }
  _exit(0);
}

// In one model, equal to `a` or `b` id by id for the ids of `loose`, and equal to both
// elsewhere.
bool matches_either(const Model& seen, const Model& a, const Model& b, const std::set<u128>& loose) {
  for (u128 id = 1; id <= kIds; ++id) {
    auto at = [id](const Model& m) { return m.contains(id) ? std::optional(m.at(id)) : std::nullopt; };
    if (loose.contains(id)) {
      if (at(seen) != at(a) && at(seen) != at(b)) return false;
    }
  }
  Model strict_seen, strict_a, strict_b;
  for (const auto& [id, v] : seen) if (!loose.contains(id)) strict_seen[id] = v;
  for (const auto& [id, v] : a) if (!loose.contains(id)) strict_a[id] = v;
  for (const auto& [id, v] : b) if (!loose.contains(id)) strict_b[id] = v;
  return strict_seen == strict_a || strict_seen == strict_b;
}

TEST(EngineFlushCrash, EveryAcknowledgedWriteSurvivesAKillDuringMaintenance) {
  const char* env = std::getenv("QUELM_FLUSH_CRASH_ROUNDS");
  const uint64_t rounds = env ? std::strtoull(env, nullptr, 10) : 8;
  std::mt19937_64 rng(std::random_device{}());
  uint64_t aimed_kills = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    TempDir dir;
    const uint64_t seed = rng();
    const std::vector<Op> ops = plan(seed);
    // One round in three kills at random; the others right before a checkpoint is stored or
    // once it is durable, before the rotation after it (a flush, a compaction or a rebuild
    // chosen as the target).
    const KillPoint point = KillPoint(round % 3);
    std::vector<uint64_t> targets;
    for (uint64_t i = 0; i < ops.size(); ++i) {
      const bool stores = ops[i].kind == Op::Flush || ops[i].kind == Op::CompactWal || ops[i].kind == Op::Rebuild;
      if (stores) targets.push_back(i + 1);
    }
    const bool targeted = point != KillPoint::Anywhere && !targets.empty();
    const uint64_t kill_after = targeted ? targets[rng() % targets.size()] : 1 + rng() % (kOps - 1);
    const uint32_t delay_us = uint32_t(rng() % 20000);
    WriterChild child = spawn_writer_child([&](int fd) { run_child(dir.path(), ops, point, fd); });
    ASSERT_NE(child.pid, -1);
    const KilledChild killed = kill_writer_child(child, targeted, kill_after, delay_us);
    ASSERT_TRUE(killed.killed_by_sigkill() || (WIFEXITED(killed.status) && WEXITSTATUS(killed.status) == 0))
        << "seed " << seed << " status " << killed.status;
    aimed_kills += targeted && killed.killed_by_sigkill();

    const Model acked = model_after(ops, killed.acked);
    const Model with_next = model_after(ops, killed.acked + 1);
    std::set<u128> loose;
    if (killed.acked < ops.size() && ops[killed.acked].kind == Op::UnloggedBatch) {
      for (const UnifiedNode& n : nodes_of(ops[killed.acked])) loose.insert(n.id);
    }
    Model first;
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto e = open_engine(dir.path(), crash_config(), file_log_options());
      ASSERT_TRUE(e.has_value()) << "seed " << seed << ": " << e.error().message();
      const Model seen = observed(**e, loose);
      EXPECT_TRUE(matches_either(seen, acked, with_next, loose))
          << "seed " << seed << ", round " << round << ", acknowledged " << killed.acked << ", reopen " << reopen
          << "\n seen " << text_of(seen) << "\n acked " << text_of(acked) << "\n next  " << text_of(with_next);
      if (reopen == 0) {
        first = seen;
      } else {
        EXPECT_EQ(seen, first) << "seed " << seed << ": the second reopen disagrees";
      }
    }
  }
  // A plan holds a few flushes and compactions, so aimed rounds do land where they aim.
  if (rounds >= 3) {
    EXPECT_GT(aimed_kills, 0u);
  }
}

}  // namespace
}  // namespace quelm::engine_flush_crash_test

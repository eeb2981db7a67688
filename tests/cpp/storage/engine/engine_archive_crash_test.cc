// Crash test of archive recovery and cold-node eviction: a child process writes and deletes
// nodes, archives versions of some ids under a new summary, recovers each summary and evicts
// Hot nodes, over a persistent backend, telling its parent each call it has acknowledged, and
// is killed with SIGKILL at a random moment (two rounds in three right as a recovery or an
// eviction starts). The reopen must show every acknowledged write, each node whole (value,
// index entry, vector and a live record of its own agree), the ids of a recovery in flight
// each either restored or as before, and the archive exactly as written; a second reopen
// agrees with the first.
//
// QUELM_ARCHIVE_CRASH_ROUNDS sets the number of kills (default 8); a long run:
//   QUELM_ARCHIVE_CRASH_ROUNDS=300 build/asan/tests/cpp/storage/storage_engine_tests --gtest_filter='EngineArchiveCrash.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/crash_child.h"
#include "testing/engine_internals.h"
#include "testing/file_log_backend.h"

namespace quelm::engine_archive_crash_test {
namespace {

using namespace quelm::testing;

constexpr uint64_t kIds = 16;
constexpr uint64_t kOps = 70;
constexpr u128 kSummaryBase = u128{1} << 60;

struct Op {
  enum Kind { Insert, Delete, Archive, Recover, Evict } kind;
  u128 id;           // Insert, Delete: the id; Archive: the first of its three ids
  uint64_t version;  // the call's number: the version it writes, the summary it names
  bool aimed() const { return kind == Recover || kind == Evict; }
  friend bool operator==(const Op&, const Op&) = default;
};

// An Archive call puts the op's version of three ids under summary kSummaryBase + version; the
// next Recover recovers the last summary archived.
std::vector<Op> plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Op> ops;
  for (uint64_t i = 1; i <= kOps; ++i) {
    const uint64_t r = rng() % 100;
    const Op::Kind kind = r < 40 ? Op::Insert : r < 60 ? Op::Delete : r < 72 ? Op::Archive : r < 86 ? Op::Recover : Op::Evict;
    ops.push_back({kind, 1 + rng() % kIds, i});
  }
  return ops;
}

std::vector<u128> archived_ids(const Op& op) { return {op.id, op.id % kIds + 1, (op.id + 6) % kIds + 1}; }

UnifiedNode version_of(u128 id, uint64_t version) {
  UnifiedNode n = vector_node(id, 8);
  std::vector<float> v = *n.vector.to_f32();
  v[7] = float(version);
  n.vector = VectorRepresentations::full(std::move(v));
  n.set_field("n", FieldValue::integer(int64_t(version)));
  n.tier = version % 2 ? StorageTier::Hot : StorageTier::Cold;
  return n;
}

// The archived form of an id under an Archive call: its version with the summary edge, every
// other one carrying the deleted bit of its last life.
std::string archived_value(u128 id, const Op& archive, uint32_t belonged_to) {
  UnifiedNode n = version_of(id, archive.version);
  n.add_edge(kSummaryBase + archive.version, belonged_to);
  n.edges.back().created_at_ms = 0;
  n.last_accessed = 0;  // the same bytes in the child and the parent
  if (uint64_t(id) % 2) n.flags |= UnifiedNode::kFlagDeleted;
  const Bytes b = n.serialize();
  return std::string(b.begin(), b.end());
}
std::string archive_key(u128 id, const Op& archive) { return std::to_string(archive.version) + "/" + u128_to_string(id); }

struct Model {
  std::map<u128, uint64_t> nodes;                // id -> version
  std::map<std::string, std::string> archive;    // tombstone_storage, as written
  std::optional<Op> last_archive;
  friend bool operator==(const Model&, const Model&) = default;
};

// The label id is the engine's, the same in the child and every reopen: the first one interned.
constexpr uint32_t kBelongedTo = 0;

Model model_after(const std::vector<Op>& ops, uint64_t count) {
  Model m;
  for (uint64_t i = 0; i < count && i < ops.size(); ++i) {
    const Op& op = ops[i];
    switch (op.kind) {
      case Op::Insert: m.nodes[op.id] = op.version; break;
      case Op::Delete: m.nodes.erase(op.id); break;
      case Op::Archive:
        for (u128 id : archived_ids(op)) m.archive[archive_key(id, op)] = archived_value(id, op, kBelongedTo);
        m.last_archive = op;
        break;
      case Op::Recover:
        if (!m.last_archive) break;
        for (u128 id : archived_ids(*m.last_archive)) m.nodes.try_emplace(id, m.last_archive->version);
        break;
      case Op::Evict: break;
    }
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

std::string text_of(const std::map<u128, uint64_t>& m) {
  std::string out;
  for (const auto& [id, version] : m) out += u128_to_string(id) + ":" + std::to_string(version) + " ";
  return out;
}

// What the reopened engine holds, checking that each node is whole and readable.
Model observed(const StorageEngine& e) {
  Model m;
  for (u128 id = 1; id <= kIds; ++id) {
    const std::optional<std::string> value = stored_value(e, id);
    EXPECT_EQ(value.has_value(), e.index()->contains_node(id)) << u128_to_string(id);
    if (!value) continue;
    auto meta = deserialize_node_payload(as_bytes(*value));
    if (!meta) {
      ADD_FAILURE() << "undecodable value of " << u128_to_string(id);
      continue;
    }
    const uint64_t version = uint64_t(std::get<int64_t>(meta->fields.at("n").variant()));
    m.nodes[id] = version;
    EXPECT_EQ(indexed_floats(e, id), version_of(id, version).vector.to_f32()) << u128_to_string(id);
    const Result<std::optional<UnifiedNode>> read = e.get(id);
    EXPECT_TRUE(read && *read && (*read)->is_alive()) << u128_to_string(id) << " does not read back";
  }
  const Result<std::vector<KeyValue>> archive =
      testing::EngineInternals::backend(e).scan(BackendPartition::TombstoneStorage);
  EXPECT_TRUE(archive.has_value());
  if (archive) {
    for (const auto& [key, value] : *archive) m.archive[key] = value;
  }
  return m;
}

[[noreturn]] void run_child(const fs::path& dir, const std::vector<Op>& ops, int fd) {
  auto opened = open_engine(dir, crash_config(), file_log_options());
  if (!opened) _exit(4);
  StorageEngine& e = **opened;
  if (e.intern_label("belonged_to").value_or(~0u) != kBelongedTo) _exit(6);
  std::optional<Op> last_archive;
  for (uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.aimed()) write_msg(fd, 'H', i + 1);
    Status s;
    switch (op.kind) {
      case Op::Insert: s = e.insert(version_of(op.id, op.version)); break;
      case Op::Delete: s = e.del(op.id, "crash test"); break;
      case Op::Archive: {
        std::vector<BackendWriteOp> puts;
        for (u128 id : archived_ids(op)) {
          puts.push_back(BackendWriteOp::put(BackendPartition::TombstoneStorage, archive_key(id, op),
                                             archived_value(id, op, kBelongedTo)));
        }
        s = testing::EngineInternals::backend(e).write_batch(std::move(puts));
        last_archive = op;
        break;
      }
      case Op::Recover:
        if (last_archive) {
          if (auto r = e.recover_archived_nodes(kSummaryBase + last_archive->version); !r) s = fail(r.error());
        }
        break;
      case Op::Evict:
        if (auto r = testing::EngineInternals::evict_cold_nodes_inner(e, op.version % 3 ? 0.2 : 1.0, EvictionReason::Manual, false); !r) {
          s = fail(r.error());
        }
        break;
    }
    if (!s) _exit(5);
    write_msg(fd, 'A', i + 1);
  }
  _exit(0);
}

TEST(EngineArchiveCrash, RestoredNodesAreWholeOrAbsentAndTheArchiveStays) {
  const char* env = std::getenv("QUELM_ARCHIVE_CRASH_ROUNDS");
  const uint64_t rounds = env ? std::strtoull(env, nullptr, 10) : 8;
  std::mt19937_64 rng(std::random_device{}());
  for (uint64_t round = 0; round < rounds; ++round) {
    TempDir dir;
    const uint64_t seed = rng();
    const std::vector<Op> ops = plan(seed);
    std::vector<uint64_t> targets;
    for (uint64_t i = 0; i < ops.size(); ++i)
      if (ops[i].aimed()) targets.push_back(i + 1);
    const bool aimed = round % 3 != 0 && !targets.empty();
    const uint64_t kill_after = aimed ? targets[rng() % targets.size()] : 1 + rng() % (kOps - 1);
    const uint32_t delay_us = uint32_t(rng() % 20000);
    WriterChild child = spawn_writer_child([&](int fd) { run_child(dir.path(), ops, fd); });
    ASSERT_NE(child.pid, -1);
    const KilledChild killed = kill_writer_child(child, aimed, kill_after, delay_us);
    ASSERT_TRUE(killed.killed_by_sigkill() || (WIFEXITED(killed.status) && WEXITSTATUS(killed.status) == 0))
        << "seed " << seed << " status " << killed.status;

    const Model acked = model_after(ops, killed.acked);
    const Model with_next = model_after(ops, killed.acked + 1);
    Model first;
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto e = open_engine(dir.path(), crash_config(), file_log_options());
      ASSERT_TRUE(e.has_value()) << "seed " << seed << ": " << e.error().message();
      const Model seen = observed(**e);
      const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                                ", acknowledged " + std::to_string(killed.acked) + ", reopen " + std::to_string(reopen);
      EXPECT_TRUE(seen.archive == acked.archive || seen.archive == with_next.archive) << where;
      // Id by id: a recovery in flight may have restored some of its ids and not yet others.
      for (u128 id = 1; id <= kIds; ++id) {
        auto at = [id](const Model& m) {
          return m.nodes.contains(id) ? std::optional(m.nodes.at(id)) : std::nullopt;
        };
        EXPECT_TRUE(at(seen) == at(acked) || at(seen) == at(with_next))
            << where << ", id " << u128_to_string(id) << "\n seen " << text_of(seen.nodes) << "\n acked "
            << text_of(acked.nodes) << "\n next  " << text_of(with_next.nodes);
      }
      if (reopen == 0) {
        first = seen;
      } else {
        EXPECT_TRUE(seen == first) << where << ": the second reopen disagrees";
      }
    }
  }
}

}  // namespace
}  // namespace quelm::engine_archive_crash_test

// The derived-index write of one put (replace_derived_indexes: one batch of namespace,
// payload, text and sparse entries, the statistics, the three state records) next to the
// engine insert of the same record (log append, vector-store write, node metadata put), call
// by call in alternation on one engine, as the put road runs them. Over the in-memory backend,
// with the engine's default configuration; records as bench/memory_records.h makes them,
// without a dense vector.
//
// Two phases per round: first puts of every record, then a put of every key with another
// record's payload, metadata and sparse vector (the old record handed in, as put does).
//
//   derived_write_bench [records=100000] [rounds=3] [seed=1] [dir=/tmp/quelm_derived_write_bench] [wal_sync_mode]
//
// wal_sync_mode as QUELMDB_WAL_SYNC_MODE takes it (0 every append, 1 the default, 2 never);
// with 2 the insert is measured without its data syncs, its CPU work alone.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/derived_index_state.h"
#include "db/derived_index_writer.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "memory_records.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;

// On a machine shared with other builds the wall clock counts the time this thread waits for
// a core; the thread's CPU time does not, so the ratios are taken on it. The wall clock is
// printed beside it: with data syncs the insert's waits for the disk are part of its cost.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The in-memory backend with the time its batch writes take, so the report can say how much of
// the derived write is the backend applying the batch.
class TimedBackend final : public StorageBackend {
 public:
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_.scan_prefix_iter(p, prefix);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    return inner_.put(p, key, value);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return inner_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return inner_.get_many(p, keys);
  }
  Status del(BackendPartition p, std::string_view key) override { return inner_.del(p, key); }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    const double start = thread_cpu_seconds();
    batch_ops += ops.size();
    Status s = inner_.write_batch(std::move(ops));
    batch_seconds += thread_cpu_seconds() - start;
    return s;
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }

  double batch_seconds = 0;
  uint64_t batch_ops = 0;

 private:
  InMemoryBackend inner_;
};

std::shared_ptr<TimedBackend>& timed_backend() {
  static std::shared_ptr<TimedBackend> backend;
  return backend;
}
Result<std::shared_ptr<StorageBackend>> timed_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) {
  timed_backend() = std::make_shared<TimedBackend>();
  return timed_backend();
}

std::shared_ptr<StorageEngine> open_engine(const fs::path& dir, int wal_sync_mode) {
  fs::remove_all(dir);
  Config c;
  if (wal_sync_mode >= 0) c.wal_sync_mode = uint8_t(wal_sync_mode);
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &timed_factory);
  auto engine = must(StorageEngine::open_with_config(dir, c, std::move(o)), "open");
  StorageBackend& b = engine->partitions();
  must(write_derived_index_state(b, false, DerivedIndexState::fresh(1)), "derived state");
  must(write_text_index_state(b, false, fresh_text_index_state({}, 1)), "text state");
  must(write_sparse_index_state(b, false, SparseIndexState::fresh(1)), "sparse state");
  return engine;
}

struct Phase {
  double insert = 0, derived = 0, batch = 0;  // thread CPU; batch: the backend applying the derived batches
  double insert_wall = 0, derived_wall = 0;
  uint64_t batch_ops = 0;
};

// insert(node) then replace_derived_indexes(old, new) for every record, each call timed alone.
Phase run_phase(StorageEngine& engine, const std::vector<UnifiedNode>& nodes, const std::vector<MemoryRecord>& olds,
                const std::vector<MemoryRecord>& news) {
  Phase p;
  const double batch_before = timed_backend()->batch_seconds;
  const uint64_t ops_before = timed_backend()->batch_ops;
  for (size_t i = 0; i < news.size(); ++i) {
    const auto w0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    must(engine.insert(nodes[i]), "insert");
    const auto w1 = Clock::now();
    const double c1 = thread_cpu_seconds();
    must(replace_derived_indexes(engine, olds.empty() ? nullptr : &olds[i], &news[i]),
         "replace_derived_indexes");
    const auto w2 = Clock::now();
    const double c2 = thread_cpu_seconds();
    p.insert += c1 - c0;
    p.derived += c2 - c1;
    p.insert_wall += std::chrono::duration<double>(w1 - w0).count();
    p.derived_wall += std::chrono::duration<double>(w2 - w1).count();
  }
  p.batch = timed_backend()->batch_seconds - batch_before;
  p.batch_ops = timed_backend()->batch_ops - ops_before;
  return p;
}

void print_summary(const char* name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: ratio min %.2f median %.2f max %.2f\n", name, ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const fs::path dir = argc > 4 ? argv[4] : "/tmp/quelm_derived_write_bench";
  const int wal_sync_mode = argc > 5 ? std::atoi(argv[5]) : -1;

  std::mt19937_64 rng(seed);
  const auto words = vocabulary(rng, 5000);
  std::vector<MemoryRecord> first, second;
  for (size_t i = 0; i < n; ++i) first.push_back(make_record(rng, words, i));
  // The same keys with another record's contents.
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r = make_record(rng, words, i);
    r.version = 2;
    second.push_back(std::move(r));
  }
  std::vector<UnifiedNode> first_nodes, second_nodes;
  for (const MemoryRecord& r : first) first_nodes.push_back(memory_record_to_node_owned(r));
  for (const MemoryRecord& r : second) second_nodes.push_back(memory_record_to_node_owned(r));

  std::printf("records %zu, 10 metadata fields, 50-word payloads, 20 sparse dimensions, no dense vector, "
              "wal_sync_mode %s\n",
              n, wal_sync_mode < 0 ? "default" : std::to_string(wal_sync_mode).c_str());
  std::printf("%-6s %-7s %10s %10s %8s %11s %11s %11s %11s %10s %8s\n", "round", "phase", "insert cpu", "derived cpu",
              "ratio", "insert us", "derived us", "of it batch", "wall ratio", "insert wall", "ops/put");
  std::vector<double> first_ratios, second_ratios;
  for (int round = 0; round < rounds; ++round) {
    auto engine = open_engine(dir, wal_sync_mode);
    const Phase a = run_phase(*engine, first_nodes, {}, first);
    const Phase b = run_phase(*engine, second_nodes, first, second);
    first_ratios.push_back(a.derived / a.insert);
    second_ratios.push_back(b.derived / b.insert);
    for (const auto& [name, ph] : {std::pair{"first", a}, std::pair{"replace", b}}) {
      std::printf("%-6d %-7s %10.3f %11.3f %8.2f %11.1f %11.1f %10.0f%% %11.2f %10.3f %8.1f\n", round + 1, name,
                  ph.insert, ph.derived, ph.derived / ph.insert, ph.insert / double(n) * 1e6,
                  ph.derived / double(n) * 1e6, 100.0 * ph.batch / ph.derived, ph.derived_wall / ph.insert_wall,
                  ph.insert_wall, double(ph.batch_ops) / double(n));
    }
    engine.reset();
    fs::remove_all(dir);
  }
  print_summary("first puts", first_ratios);
  print_summary("replacing puts", second_ratios);
  return 0;
}

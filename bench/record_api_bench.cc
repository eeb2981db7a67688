// The handle's put and get against their parts timed alone, and puts of distinct keys from 1,
// 4 and 8 threads.
//
// Two handles over in-memory backends (the engine's log and vector store are real files in
// `dir`). For each chunk of records, in alternation: the put of every record through handle A,
// and on handle B the parts a put is made of, each called as the put calls it (the engine's
// get of the stored node, its insert, the shredded row, the version-history snapshot,
// replace_derived_indexes). Two phases: first puts of every key, then replacements of every
// key by another record's content. Then get of every key through A against the engine's get
// plus memory_record_from_node_inner on B. Ratios are of thread CPU time (the machine is
// shared; waiting for a core is not the code's cost), min / median / max over the rounds.
// Records as bench/memory_records.h makes them, with a 384-float vector.
//
//   record_api_bench [records=100000] [rounds=3] [dir=/tmp/quelm_record_api_bench] [wal_sync_mode=2]
//                    [backend=memory|file-log]
//
// wal_sync_mode as QUELMDB_WAL_SYNC_MODE takes it (0 every append, 1 the default, 2 never); the
// default 2 measures CPU work, without the log's data syncs. With "file-log" the handles run
// on the test backend that appends and syncs every backend write (tests/cpp/testing), where a
// put's cost is mostly its synced writes; the ratios are then taken on the wall clock.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/record_mapping.h"
#include "db/version_history.h"
#include "memory_records.h"
#include "storage/engine/shredded_rows.h"
#include "testing/file_log_backend.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDim = 384;
constexpr size_t kChunk = 1000;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool g_file_log = false;

double cost_seconds() {
  return g_file_log ? std::chrono::duration<double>(Clock::now().time_since_epoch()).count() : thread_cpu_seconds();
}

Embedded open_handle(const fs::path& dir, int wal_sync_mode) {
  fs::remove_all(dir);
  Config c;
  c.storage_path = dir.string();
  c.backend = g_file_log ? BackendKind::Ostrel : BackendKind::InMemory;
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  c.wal_sync_mode = uint8_t(wal_sync_mode);
  EmbeddedOpenOptions o;
  o.engine.registry = testing::file_log_registry();
  return must(Embedded::open_with_config(c, std::move(o)), "open");
}

MemoryInput input_of(const MemoryRecord& r, std::mt19937_64& rng) {
  MemoryInput in;
  in.namespace_ = r.namespace_;
  in.key = r.key;
  in.payload = r.payload;
  in.metadata = r.metadata;
  in.sparse_vector = r.sparse_vector;
  std::normal_distribution<float> d;
  in.vector = std::vector<float>(kDim);
  for (float& x : *in.vector) x = d(rng);
  return in;
}

// The record a put of `in` writes over `old` (the parts' side builds it untimed: building it is
// the put's own work, not one of its parts).
MemoryRecord record_of(const MemoryInput& in, const std::optional<MemoryRecord>& old, uint64_t now) {
  MemoryRecord r;
  r.node_id = memory_node_id(in.namespace_, in.key);
  r.namespace_ = in.namespace_;
  r.key = in.key;
  r.payload = in.payload;
  r.metadata = in.metadata;
  r.vector = in.vector;
  r.sparse_vector = in.sparse_vector;
  r.created_at_ms = old ? old->created_at_ms : now;
  r.updated_at_ms = now;
  r.version = old ? old->version + 1 : 1;
  r.valid_at_ms = r.created_at_ms;
  return r;
}

struct PhaseTimes {
  double whole = 0, parts = 0;
};

// Puts `inputs` through A and their parts through B, a chunk at a time in alternation.
PhaseTimes put_phase(const Embedded& a, const Embedded& b, const std::vector<MemoryInput>& inputs) {
  const std::shared_ptr<StorageEngine> eb = b.engine_handle().value();
  const std::optional<uint32_t> limit = b.config().version_history_limit;
  PhaseTimes t;
  for (size_t start = 0; start < inputs.size(); start += kChunk) {
    const size_t end = std::min(inputs.size(), start + kChunk);
    double s = cost_seconds();
    for (size_t i = start; i < end; ++i) must(a.put(inputs[i]), "put");
    t.whole += cost_seconds() - s;
    for (size_t i = start; i < end; ++i) {
      const MemoryInput& in = inputs[i];
      const NodeId id = memory_node_id(in.namespace_, in.key);
      s = cost_seconds();
      std::optional<UnifiedNode> node = must(eb->get(id), "get");
      double spent = cost_seconds() - s;
      std::optional<MemoryRecord> old;
      if (node) old = memory_record_from_node_inner(*node, false);
      const MemoryRecord r = record_of(in, old, now_ms());
      UnifiedNode fresh = memory_record_to_node_owned(r);
      s = cost_seconds();
      must(eb->insert(fresh), "insert");
      must(ShreddedRowStore::put(eb->partitions(), id, r.metadata), "shredded row");
      must(write_snapshot(eb->partitions(), false, r, limit), "snapshot");
      must(replace_derived_indexes(*eb, old ? &*old : nullptr, &r), "derived");
      t.parts += spent + cost_seconds() - s;
    }
  }
  return t;
}

PhaseTimes get_phase(const Embedded& a, const Embedded& b, const std::vector<MemoryInput>& inputs) {
  const std::shared_ptr<StorageEngine> eb = b.engine_handle().value();
  PhaseTimes t;
  size_t found = 0;
  for (size_t start = 0; start < inputs.size(); start += kChunk) {
    const size_t end = std::min(inputs.size(), start + kChunk);
    double s = cost_seconds();
    for (size_t i = start; i < end; ++i)
      found += must(a.get(inputs[i].namespace_, inputs[i].key), "get").has_value();
    t.whole += cost_seconds() - s;
    s = cost_seconds();
    for (size_t i = start; i < end; ++i) {
      std::optional<UnifiedNode> node =
          must(eb->get(memory_node_id(inputs[i].namespace_, inputs[i].key)), "get");
      if (node) found += memory_record_from_node_inner(*node, true).has_value();
    }
    t.parts += cost_seconds() - s;
  }
  if (found != 2 * inputs.size()) std::fprintf(stderr, "get found %zu of %zu\n", found, 2 * inputs.size());
  return t;
}

// Puts of distinct keys per second (wall clock) on `threads` threads into a fresh handle.
double put_throughput(const fs::path& dir, int wal_sync_mode, const std::vector<MemoryInput>& inputs,
                      unsigned threads) {
  const Embedded h = open_handle(dir, wal_sync_mode);
  const auto start = Clock::now();
  parallel_for(inputs.size(), threads, [&](size_t i) { must(h.put(inputs[i]), "put"); });
  const double rate = double(inputs.size()) / seconds_since(start);
  h.close();
  return rate;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp/quelm_record_api_bench");
  const int wal_sync_mode = argc > 4 ? std::atoi(argv[4]) : 2;
  g_file_log = argc > 5 && std::string(argv[5]) == "file-log";

  std::mt19937_64 rng(1);
  const std::vector<std::string> words = vocabulary(rng, 5000);
  std::vector<MemoryInput> first, second;
  for (size_t i = 0; i < records; ++i) first.push_back(input_of(make_record(rng, words, i), rng));
  // Replacements: every key with the content of another record.
  for (size_t i = 0; i < records; ++i) {
    MemoryInput in = input_of(make_record(rng, words, (i + 7) % records), rng);
    in.key = first[i].key;
    second.push_back(std::move(in));
  }

  std::printf("record_api_bench: %zu records, %d rounds, wal_sync_mode %d, %s backend, load %s\n", records, rounds,
              wal_sync_mode, g_file_log ? "file-log" : "in-memory", load_average().c_str());
  std::vector<double> first_ratio, replace_ratio, get_ratio, t4, t8;
  for (int round = 0; round < rounds; ++round) {
    const Embedded a = open_handle(dir / "a", wal_sync_mode);
    const Embedded b = open_handle(dir / "b", wal_sync_mode);
    const PhaseTimes p1 = put_phase(a, b, first);
    const PhaseTimes p2 = put_phase(a, b, second);
    const PhaseTimes g = get_phase(a, b, second);
    a.close();
    b.close();
    first_ratio.push_back(p1.whole / p1.parts);
    replace_ratio.push_back(p2.whole / p2.parts);
    get_ratio.push_back(g.whole / g.parts);
    std::printf("round %d: first put %.2f us vs parts %.2f us; replace %.2f vs %.2f us; get %.2f vs %.2f us\n", round,
                p1.whole / double(records) * 1e6, p1.parts / double(records) * 1e6, p2.whole / double(records) * 1e6,
                p2.parts / double(records) * 1e6, g.whole / double(records) * 1e6, g.parts / double(records) * 1e6);
    const double one = put_throughput(dir / "t", wal_sync_mode, first, 1);
    const double four = put_throughput(dir / "t", wal_sync_mode, first, 4);
    const double eight = put_throughput(dir / "t", wal_sync_mode, first, 8);
    t4.push_back(four / one);
    t8.push_back(eight / one);
    std::printf("round %d: puts/s 1 thread %.0f, 4 threads %.0f, 8 threads %.0f\n", round, one, four, eight);
  }
  fs::remove_all(dir);
  auto row = [](const std::string& name, const std::vector<double>& v) {
    const Spread s = spread_of(v);
    std::printf("| %s | %.2f / %.2f / %.2f |\n", name.c_str(), s.min, s.median, s.max);
  };
  std::printf("| ratio | min / median / max |\n|---|---|\n");
  row(g_file_log ? "first put / its parts (wall)" : "first put / its parts (CPU)", first_ratio);
  row(g_file_log ? "replacing put / its parts (wall)" : "replacing put / its parts (CPU)", replace_ratio);
  row(g_file_log ? "get / engine get + decode (wall)" : "get / engine get + decode (CPU)", get_ratio);
  row("puts/s 4 threads / 1 thread", t4);
  row("puts/s 8 threads / 1 thread", t8);
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}

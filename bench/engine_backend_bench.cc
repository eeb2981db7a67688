// StorageEngine::insert of N nodes of D floats, one call each, on the keyspace-store backend
// against the in-memory backend: what the persistent default costs the engine's write road.
// Each round opens a fresh database on each backend; the two alternate which goes first.
// Times are wall times of the insert loop. Pin the process with taskset.
//
// Usage: engine_backend_bench <empty dir> [nodes=100000] [dims=384] [rounds=3]
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "bench_util.h"
#include "storage/engine/storage_engine.h"

using namespace quelm;
namespace fs = std::filesystem;

namespace {

// The generator is seeded with a constant, so the same n and dims give the same nodes on every run
// with the same standard library. Ids run from 1 to n, and field "n" repeats the id as an integer.
std::vector<UnifiedNode> make_nodes(uint64_t n, size_t dims) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<UnifiedNode> nodes;
  nodes.reserve(n);
  for (u128 id = 1; id <= n; ++id) {
    std::vector<float> v(dims);
    for (float& x : v) x = normal(rng);
    UnifiedNode node(id);
    node.vector = VectorRepresentations::full(std::move(v));
    node.bitset.words = {1};
    node.set_field("n", FieldValue::integer(int64_t(id)));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Wipes dir, opens a fresh engine there and returns the wall seconds of the insert loop alone. A
// failed open or insert ends the process, so a partial run never yields a time.
double insert_all(const fs::path& dir, const std::vector<UnifiedNode>& nodes, bool persistent) {
  fs::remove_all(dir);
  Config config;
  config.file_lock_timeout_ms = 0;
  config.memory_pressure_ratio = 1.0;
  EngineOpenOptions options;
  options.registry = BackendRegistry::default_registry(&ostrel_factory);
  // The in-memory factory is registered under the same kind, Ostrel, so config stays identical for
  // both runs. This must follow the assignment above, which would overwrite the registration.
  if (!persistent) options.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  auto engine = StorageEngine::open_with_config(dir, config, std::move(options));
  if (!engine) {
    std::fprintf(stderr, "open failed: %s\n", engine.error().message().c_str());
    std::exit(1);
  }
  const auto start = bench::Clock::now();
  for (const UnifiedNode& node : nodes) {
    if (auto st = (*engine)->insert(node); !st) {
      std::fprintf(stderr, "insert failed: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  // The clock is read before the engine is released, which keeps closing and deletion out of the
  // result. The reset acts on the pointer inside the result and comes before remove_all, so this
  // function's hold on the engine ends before its files go.
  const double seconds = bench::seconds_since(start);
  engine->reset();
  fs::remove_all(dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [nodes] [dims] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const uint64_t n = argc > 2 ? std::stoull(argv[2]) : 100000;
  const size_t dims = argc > 3 ? std::stoul(argv[3]) : 384;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const std::vector<UnifiedNode> nodes = make_nodes(n, dims);
  std::vector<double> ratios, ours, memory;
  for (int r = 0; r < rounds; ++r) {
    double store = 0, mem = 0;
    // Even rounds run the persistent store first, odd rounds the in-memory one. With 3 rounds the
    // store leads in rounds 0 and 2.
    if (r % 2 == 0) {
      store = insert_all(dir / "store", nodes, true);
      mem = insert_all(dir / "memory", nodes, false);
    } else {
      mem = insert_all(dir / "memory", nodes, false);
      store = insert_all(dir / "store", nodes, true);
    }
    ours.push_back(store);
    memory.push_back(mem);
    // Each ratio pairs two runs of the same round, so the median ratio can differ from the ratio
    // of the medians in the table. Store times 2, 3, 8 against 1, 2, 2 give ratios 2, 1.5, 4 with
    // median 2, while the medians give 3 / 2 = 1.5.
    ratios.push_back(store / mem);
  }
  const bench::Spread ratio = bench::spread_of(ratios);
  std::printf("%llu nodes of %zu floats, %d rounds, load %s\n", (unsigned long long)n, dims, rounds,
              bench::load_average().c_str());
  std::printf("| backend | seconds (median) |\n|---|---:|\n| keyspace store | %.2f |\n| in-memory | %.2f |\n",
              bench::spread_of(ours).median, bench::spread_of(memory).median);
  std::printf("time ratio store / in-memory, min / median / max: %.2f / %.2f / %.2f\n", ratio.min, ratio.median,
              ratio.max);
  return 0;
}

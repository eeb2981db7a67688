// Batch insert of N nodes (incremental index, previous versions looked up) against its parts
// each timed alone in the same run: one ShardedWal::batch_append of the same records, the
// write_node_to_vstore of the same nodes into a fresh segment, the index adds at the same
// seeded levels in the same order into a fresh index, and the backend batch of their values.
// The aim is at most 1.2x the sum of the first three; the backend batch is shown beside them.
// hnswlib's addPoint of the same (normalised) vectors on one thread, M 32, ef_construction 100
// (the index's own defaults), is the peer of the index share; its aim is at most 1.5x.
//
// Every round starts from a fresh database; the batch, the parts and hnswlib rotate their order
// from round to round. Times are the calling thread's CPU time (the lookup of previous versions
// runs on the TBB pool but finds nothing in a fresh database); wall time is printed beside the
// batch's. Pin the process to one core with taskset so that both sides get the same one. The
// load is printed before and after every measurement.
//
// With "index" as last argument only the index share is measured: each round the index adds
// (as in the parts) and hnswlib's addPoint, the side that goes first alternating round by round,
// each into a fresh index.
//
// Usage: batch_insert_bench <empty dir> [nodes=100000] [dims=384] [rounds=3] [index]
#include <hnswlib/hnswlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

using namespace quelm;
namespace fs = std::filesystem;
using bench::load_average;
using bench::must;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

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

Config bench_config() {
  Config c;
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  return c;
}

struct BatchTimes {
  double cpu = 0, wall = 0;
};

BatchTimes time_batch(const fs::path& dir, const std::vector<UnifiedNode>& nodes) {
  fs::remove_all(dir);
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  auto engine = must(StorageEngine::open_with_config(dir, bench_config(), std::move(o)), "open");
  BatchInsertOptions options;
  options.insert_mode = InsertMode::Incremental;
  const auto wall = quelm::bench::Clock::now();
  const double start = thread_cpu_seconds();
  must(engine->batch_insert_with_opts(nodes, options), "batch_insert_with_opts");
  return {thread_cpu_seconds() - start, quelm::bench::seconds_since(wall)};
}

struct Parts {
  double log = 0, store = 0, index = 0, backend = 0;
  double sum3() const { return log + store + index; }
};

// The batch's index share alone: the adds into a fresh index at the levels a bulk load draws,
// highest first.
double time_index_adds(const std::vector<UnifiedNode>& nodes, const std::vector<uint64_t>& positions) {
  auto index = new_in_memory_port();
  const double start = thread_cpu_seconds();
  const std::vector<uint64_t> levels = index->bulk_levels_seeded(42, nodes.size());
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return levels[a] > levels[b]; });
  for (size_t i : order) {
    must(index->add_node_with_level(nodes[i].id, nodes[i].bitset, nodes[i].vector, positions[i], levels[i]),
         "add_node_with_level");
  }
  return thread_cpu_seconds() - start;
}

Parts time_parts(const fs::path& dir, const std::vector<UnifiedNode>& nodes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const Config config = bench_config();
  Parts p;

  std::vector<WalRecord> records;
  records.reserve(nodes.size());
  for (const UnifiedNode& n : nodes) records.push_back(WalRecord{WalRecord::Insert{n}});
  {
    ShardedWalOptions o;
    o.file_ops = FileOps::system();
    o.requested_shards = config.wal_shards;
    o.sync_mode = config.wal_sync_mode;
    auto wal = must(ShardedWal::open(dir / "parts.wal", o), "wal open");
    const double start = thread_cpu_seconds();
    must(wal->batch_append(records), "batch_append");
    p.log = thread_cpu_seconds() - start;
  }

  std::vector<uint64_t> positions;
  positions.reserve(nodes.size());
  {
    auto file =
        must(File::open_with_mode(dir / "parts_vstore.quelm", kSegmentInitialLen, false, *FileOps::system()),
             "segment");
    const double start = thread_cpu_seconds();
    for (const UnifiedNode& n : nodes)
      positions.push_back(must(write_node_to_vstore(*file, n), "write_node_to_vstore"));
    p.store = thread_cpu_seconds() - start;
  }

  p.index = time_index_adds(nodes, positions);

  InMemoryBackend backend;
  {
    const double start = thread_cpu_seconds();
    std::vector<BackendWriteOp> ops;
    ops.reserve(nodes.size());
    for (const UnifiedNode& n : nodes) {
      const auto key = u128_to_le_bytes(n.id);
      const Bytes value = serialize_node_metadata(n.fields, n.edges, 1);
      ops.push_back(BackendWriteOp::put(BackendPartition::Default, std::string(key.begin(), key.end()),
                                        std::string(reinterpret_cast<const char*>(value.data()), value.size())));
    }
    must(backend.write_batch(std::move(ops)), "write_batch");
    p.backend = thread_cpu_seconds() - start;
  }
  return p;
}

double time_hnswlib(const std::vector<UnifiedNode>& nodes, size_t dims) {
  // Cosine, as the index scores: normalised vectors under the inner product.
  std::vector<std::vector<float>> data;
  data.reserve(nodes.size());
  for (const UnifiedNode& n : nodes) {
    std::vector<float> v = *n.vector.to_f32();
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    const float inv = float(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
    data.push_back(std::move(v));
  }
  hnswlib::InnerProductSpace space(dims);
  hnswlib::HierarchicalNSW<float> theirs(&space, nodes.size(), 32, 100, 42);
  const double start = thread_cpu_seconds();
  for (size_t i = 0; i < data.size(); ++i) theirs.addPoint(data[i].data(), i);
  return thread_cpu_seconds() - start;
}

// The index adds against addPoint alone, alternating which goes first.
int index_share(const std::vector<UnifiedNode>& nodes, size_t dims, int rounds) {
  std::vector<uint64_t> positions(nodes.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::printf("%zu nodes of %zu floats; index adds against hnswlib's addPoint, CPU seconds of the calling thread\n\n",
              nodes.size(), dims);
  std::printf("| run | index adds s | hnswlib s | ratio | load before / after |\n|---:|---:|---:|---:|---|\n");
  bench::PairedSeries series;
  for (int r = 0; r < rounds; ++r) {
    const std::string before = load_average();
    const auto [ours, theirs] = bench::alternate(
        r, "index adds", "hnswlib", [&] { return time_index_adds(nodes, positions); },
        [&] { return time_hnswlib(nodes, dims); });
    series.add(ours, theirs);
    std::printf("| %d | %.2f | %.2f | %.3f | %s / %s |\n", r + 1, ours, theirs, ours / theirs, before.c_str(),
                load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("\n| | index adds s (min / median / max) | hnswlib s | ratio |\n|---|---|---|---|\n");
  series.print("index adds / addPoint", "%.2f");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [nodes] [dims] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const size_t dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const bool index_only = argc > 5 && std::string(argv[5]) == "index";
  const std::vector<UnifiedNode> nodes = make_nodes(n, dims);
  if (index_only) return index_share(nodes, dims, rounds);

  std::printf("%llu nodes of %zu floats; CPU seconds of the calling thread\n\n", (unsigned long long)n, dims);
  std::printf("| round | batch s | log s | store s | index s | backend s | log+store+index s | batch / sum | "
              "hnswlib s | index / hnswlib |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<double> sum_ratios, index_ratios;
  for (int r = 0; r < rounds; ++r) {
    BatchTimes batch;
    Parts parts;
    double theirs = 0;
    for (int k = 0; k < 3; ++k) {
      std::fprintf(stderr, "round %d, %s: load %s\n", r + 1, k == 0 ? "start" : "next", load_average().c_str());
      switch ((r + k) % 3) {
        case 0: batch = time_batch(dir / "batch", nodes); break;
        case 1: parts = time_parts(dir / "parts", nodes); break;
        case 2: theirs = time_hnswlib(nodes, dims); break;
      }
    }
    std::fprintf(stderr, "round %d, end: load %s\n", r + 1, load_average().c_str());
    sum_ratios.push_back(batch.cpu / parts.sum3());
    index_ratios.push_back(parts.index / theirs);
    std::printf("| %d | %.2f (wall %.2f) | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.3f |\n", r + 1, batch.cpu,
                batch.wall, parts.log, parts.store, parts.index, parts.backend, parts.sum3(), sum_ratios.back(), theirs,
                index_ratios.back());
    std::fflush(stdout);
  }
  std::sort(sum_ratios.begin(), sum_ratios.end());
  std::sort(index_ratios.begin(), index_ratios.end());
  std::printf("\nbatch / (log + store + index): min %.3f, median %.3f, max %.3f\n", sum_ratios.front(),
              sum_ratios[sum_ratios.size() / 2], sum_ratios.back());
  std::printf("index adds / hnswlib addPoint: min %.3f, median %.3f, max %.3f\n", index_ratios.front(),
              index_ratios[index_ratios.size() / 2], index_ratios.back());
  fs::remove_all(dir);
  return 0;
}

// The engine's flush and what it buys:
//  1. open time independent of the log's history: a database loaded in batches of 1,000 nodes
//     opened after a checkpointing close, after its stored checkpoint was set to 0 (the whole
//     log replayed), and after compact_wal; the aim is the first within 1.2x of the third;
//  2. the log's size: rounds of inserts each ending in a flush, the shard files' total after
//     each, then after compact_wal (headers only);
//  3. the flush next to its parts timed alone (segment msync, index file write, checkpoint put),
//     with the insert lock held for the whole flush;
//  4. the index's memory estimate before and after every node was quantised.
// The backend is the in-memory one kept across opens inside the process, as a persistent store
// would keep it; the log, segments and index file are real files under `dir`.
//
//   flush_bench dir [nodes=200000] [dims=32] [flush_nodes=20000] [flush_dims=384] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"
#include "testing/engine_internals.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<StorageBackend>& kept_backend() {
  static std::shared_ptr<StorageBackend> backend;
  return backend;
}
Result<std::shared_ptr<StorageBackend>> kept_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) { return kept_backend(); }

std::shared_ptr<StorageEngine> open(const fs::path& dir) {
  Config c;
  c.file_lock_timeout_ms = 0;
  c.wal_sync_mode = 2;  // the load measures the engine, not the disk's sync latency
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &kept_factory);
  return must(StorageEngine::open_with_config(dir, c, std::move(o)), "open");
}

// Loads `n` nodes of `dims` Gaussian floats from id `first`, in incremental batches of 1,000.
void load(StorageEngine& e, uint64_t first, uint64_t n, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  BatchInsertOptions o;
  o.insert_mode = InsertMode::Incremental;
  o.skip_existing_check = true;
  for (uint64_t done = 0; done < n;) {
    std::vector<UnifiedNode> batch;
    for (uint64_t i = 0; i < 1000 && done < n; ++i, ++done) {
      UnifiedNode node(u128(first + done));
      std::vector<float> v(dims);
      for (float& x : v) x = d(rng);
      node.vector = VectorRepresentations::full(std::move(v));
      batch.push_back(std::move(node));
    }
    must(e.batch_insert_with_opts(batch, o), "batch insert");
  }
}

uint64_t shard_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quelm.shard") && name.ends_with(".wal")) total += uint64_t(entry.file_size());
  }
  return total;
}

double timed_open(const fs::path& dir) {
  const auto start = Clock::now();
  std::shared_ptr<StorageEngine> e = open(dir);
  const double s = seconds_since(start);
  e.reset();  // dropped without a flush: the next open finds the same state
  return s;
}

void open_times(const fs::path& root, uint64_t nodes, size_t dims, int rounds) {
  const fs::path dir = root / "open";
  kept_backend() = std::make_shared<InMemoryBackend>();
  {
    std::shared_ptr<StorageEngine> e = open(dir);
    const auto start = Clock::now();
    load(*e, 1, nodes, dims, 1);
    std::printf("open: loaded %llu nodes of %zu floats in %.1f s\n", (unsigned long long)nodes, dims,
                seconds_since(start));
    must(e->flush(), "flush");
  }
  // The replayed open appends every replayed record to the store again, so each round puts the
  // checkpoint back with a flush; the compacted opens come last, once the log is emptied.
  std::vector<double> closed, replayed, compacted;
  for (int round = 1; round <= rounds; ++round) {
    closed.push_back(timed_open(dir));
    must(kept_backend()->put(BackendPartition::InternalMetadata, kCheckpointKey, std::string(1, '\0')), "put");
    replayed.push_back(timed_open(dir));
    must(open(dir)->flush(), "flush");
  }
  must(open(dir)->compact_wal(), "compact_wal");
  for (int round = 1; round <= rounds; ++round) compacted.push_back(timed_open(dir));
  std::printf("| round | after close (s) | checkpoint 0, all replayed (s) | after compact_wal (s) | close / compacted |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (int i = 0; i < rounds; ++i) {
    std::printf("| %d | %.3f | %.3f | %.3f | %.2f |\n", i + 1, closed[size_t(i)], replayed[size_t(i)],
                compacted[size_t(i)], closed[size_t(i)] / compacted[size_t(i)]);
  }
}

void log_size(const fs::path& root, uint64_t per_round, size_t dims) {
  const fs::path dir = root / "log";
  kept_backend() = std::make_shared<InMemoryBackend>();
  std::shared_ptr<StorageEngine> e = open(dir);
  std::printf("\n| round | shard files after the flush (bytes) |\n|---|---:|\n");
  for (int round = 1; round <= 10; ++round) {
    load(*e, 1 + uint64_t(round - 1) * per_round, per_round, dims, uint32_t(round));
    must(e->flush(), "flush");
    std::printf("| %d | %llu |\n", round, (unsigned long long)shard_bytes(dir));
  }
  must(e->compact_wal(), "compact_wal");
  std::printf("after compact_wal: %llu bytes in %llu shards\n", (unsigned long long)shard_bytes(dir),
              (unsigned long long)quelm::testing::EngineInternals::wal(*e)->shard_count());
}

// The flush against its parts alone: every segment's msync, the index file, the checkpoint put.
void flush_parts(const fs::path& root, uint64_t nodes, size_t dims, int rounds) {
  const fs::path dir = root / "flush";
  kept_backend() = std::make_shared<InMemoryBackend>();
  std::shared_ptr<StorageEngine> e = open(dir);
  load(*e, 1, nodes, dims, 7);
  must(e->flush(), "flush");
  std::printf("\n| round | flush = insert-lock hold (s) | parts alone (s) | ratio |\n|---|---:|---:|---:|\n");
  std::mt19937 rng(3);
  for (int round = 1; round <= rounds; ++round) {
    load(*e, nodes + uint64_t(round), 1, dims, uint32_t(100 + round));  // one record to checkpoint
    auto start = Clock::now();
    must(e->flush(), "flush");
    const double flush = seconds_since(start);
    start = Clock::now();
    for (size_t i = 0; i < quelm::testing::EngineInternals::segments(*e).size(); ++i)
      must(quelm::testing::EngineInternals::segments(*e).read(i)->flush(), "msync");
    must(e->index()->persist_to_file(dir / "data" / kIndexFileName, *FileOps::system()), "index save");
    must(quelm::testing::EngineInternals::backend(*e).put(BackendPartition::InternalMetadata, kCheckpointKey,
                                                          std::string("\x80\x80\x01", 3)),
         "put");
    must(quelm::testing::EngineInternals::backend(*e).flush(), "backend flush");
    const double parts = seconds_since(start);
    std::printf("| %d | %.3f | %.3f | %.2f |\n", round, flush, parts, flush / parts);
  }

  // Every node read once at tick 0, then enough passes for all of them to turn cold.
  const uint64_t before = e->index()->estimate_memory_bytes();
  for (uint64_t id = 1; id <= nodes; ++id) must(e->get(u128(id)), "get");
  for (int i = 0; i <= int(QuantizationGovernor::kColdThreshold); ++i) {
    must(e->run_quantization_maintenance(), "quantisation");
  }
  const uint64_t after = e->index()->estimate_memory_bytes();
  std::printf("\nindex estimate: %llu bytes before quantising, %llu after (%.2f)\n", (unsigned long long)before,
              (unsigned long long)after, double(after) / double(before));
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s dir [nodes] [dims] [flush_nodes] [flush_dims] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
  const uint64_t nodes = arg(2, 200000);
  const size_t dims = size_t(arg(3, 32));
  const uint64_t flush_nodes = arg(4, 20000);
  const size_t flush_dims = size_t(arg(5, 384));
  const int rounds = int(arg(6, 3));
  fs::remove_all(root);
  open_times(root, nodes, dims, rounds);
  log_size(root, nodes / 10, dims);
  flush_parts(root, flush_nodes, flush_dims, rounds);
  fs::remove_all(root);
  return 0;
}

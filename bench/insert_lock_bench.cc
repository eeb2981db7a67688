// How long a writer waits behind the engine's maintenance: a store of `nodes` records, one
// writer inserting beside each maintenance operation in turn (flush after a round of inserts,
// compact_wal, the vector-index rebuild, the scalar-index rebuild, quantisation passes that
// convert every entry, a cold-node eviction, the layout compaction). For each operation: its
// time, the writer's longest insert while it ran (the wait for the insert lock included) and
// the engine's longest insert-lock hold so far, counted from a reopen after the load (the
// load's longest hold, its batches', is printed before). The aim: no hold over 100 ms at
// 100,000 records.
// The backend is the in-memory one; the log, segments and index file are real files.
//
//   insert_lock_bench dir [nodes=100000] [dims=32] [rounds=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

std::shared_ptr<StorageBackend>& kept_backend() {
  static std::shared_ptr<StorageBackend> backend;
  return backend;
}
Result<std::shared_ptr<StorageBackend>> kept_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) { return kept_backend(); }

UnifiedNode node_of(u128 id, size_t dims, std::mt19937& rng) {
  std::normal_distribution<float> d;
  UnifiedNode node(id);
  std::vector<float> v(dims);
  for (float& x : v) x = d(rng);
  node.vector = VectorRepresentations::full(std::move(v));
  node.set_field("g", FieldValue::integer(int64_t(id % 5)));
  node.tier = id % 3 == 0 ? StorageTier::Hot : StorageTier::Cold;
  return node;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s dir [nodes] [dims] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
  const uint64_t nodes = arg(2, 100000);
  const size_t dims = size_t(arg(3, 32));
  const int rounds = int(arg(4, 3));
  fs::remove_all(dir);
  kept_backend() = std::make_shared<InMemoryBackend>();
  Config c;
  c.file_lock_timeout_ms = 0;
  c.insert_lock_timeout_ms = 600'000;
  c.wal_sync_mode = 2;
  auto open = [&] {
    EngineOpenOptions o;
    o.registry.register_factory(BackendKind::Ostrel, &kept_factory);
    return must(StorageEngine::open_with_config(dir, c, std::move(o)), "open");
  };
  std::shared_ptr<StorageEngine> e = open();

  std::mt19937 rng(1);
  const auto start = Clock::now();
  BatchInsertOptions incremental;
  incremental.insert_mode = InsertMode::Incremental;
  for (uint64_t done = 0; done < nodes;) {
    std::vector<UnifiedNode> batch;
    for (uint64_t i = 0; i < 1000 && done < nodes; ++i, ++done) batch.push_back(node_of(u128(done + 1), dims, rng));
    must(e->batch_insert_with_opts(batch, incremental), "batch insert");
  }
  must(e->flush(), "flush");
  std::printf("loaded %llu nodes of %zu floats in %.1f s; longest hold while loading %.0f ms\n",
              (unsigned long long)nodes, dims, seconds_since(start), double(e->longest_insert_lock_hold_us()) / 1000);
  // Reopened, so that the longest hold below counts the maintenance and its writer alone.
  e.reset();
  e = open();

  // Every entry read once at tick 0: enough passes later, every one of them turns cold at once.
  for (uint64_t id = 1; id <= nodes; ++id) must(e->get(u128(id)), "get");
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"flush", [&] { return e->flush(); }},
      {"compact_wal", [&] { return e->compact_wal(); }},
      {"rebuild_vector_index", [&] { return status_of(e->rebuild_vector_index()); }},
      {"rebuild_scalar_index", [&] { return e->rebuild_scalar_index(); }},
      {"quantisation passes",
       [&]() -> Status {
         for (uint64_t i = 0; i <= QuantizationGovernor::kColdThreshold + 1; ++i) {
           QUELM_TRY(status_of(e->run_quantization_maintenance()));
         }
         return ok();
       }},
      {"flush after the entries turned cold", [&] { return e->flush(); }},
      {"eviction", [&] { return status_of(e->evict_cold_nodes(0.2, EvictionReason::Manual)); }},
      {"compact_layout_bfs", [&] { return status_of(e->compact_layout_bfs()); }},
  };
  std::printf("\n| round | operation | its time (ms) | writer's longest insert (ms) | longest hold so far (ms) |\n");
  std::printf("|---|---|---:|---:|---:|\n");
  u128 next = nodes + 1;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [name, op] : ops) {
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> longest_us{0};
      std::thread writer([&] {
        std::mt19937 wrng{uint32_t(next)};
        while (!stop.load()) {
          const auto t = Clock::now();
          must(e->insert(node_of(next++, dims, wrng)), "insert");
          const auto us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
          longest_us = std::max(longest_us.load(), us);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto t = Clock::now();
      must(op(), name);
      const double ms = seconds_since(t) * 1000;
      stop = true;
      writer.join();
      std::printf("| %d | %s | %.0f | %.1f | %.1f |\n", round, name, ms, double(longest_us.load()) / 1000,
                  double(e->longest_insert_lock_hold_us()) / 1000);
      std::fflush(stdout);
    }
  }
  e.reset();
  fs::remove_all(dir);
  return 0;
}

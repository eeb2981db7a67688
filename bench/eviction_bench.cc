// One cold-node eviction pass (fraction 0.2) over Hot nodes of 384 floats, against what it
// must do at least: the backend puts of the same nodes' metadata, timed alone. Beside it, what
// the pass frees: the resident size before and after against the bytes the pass reports, and
// whether the ten hits of each of 1,000 searches stay the same (the evicted nodes' index
// entries score from the mapped store instead of their heap copies).
//
// The engine is a directory engine (its segments mapped files) over the in-memory backend, with
// a memory budget far above the process, so nothing evicts but the passes measured. Each round
// evicts a fifth of the Hot nodes still cached, then puts the same nodes' metadata again
// through the backend, timed alone.
//
// With "store" as the last argument the backend is the keyspace store itself: the floor is
// then the puts as a real database pays them.
//
// Usage: eviction_bench <empty dir> [nodes=200000] [dims=384] [rounds=3] [queries=1000] [memory|store]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "bench_util.h"
#include "model/hardware.h"
#include "model/metrics.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "testing/engine_internals.h"

using namespace quelm;

namespace {

UnifiedNode node_of(u128 id, size_t dims, std::mt19937_64& rng) {
  UnifiedNode n(id);
  std::normal_distribution<float> d;
  std::vector<float> v(dims);
  for (float& x : v) x = d(rng);
  n.vector = VectorRepresentations::full(std::move(v));
  n.bitset.words = {1};
  n.set_field("n", FieldValue::integer(int64_t(id)));
  n.set_field("group", FieldValue::string("g" + std::to_string(uint64_t(id) % 17)));
  n.tier = StorageTier::Hot;
  n.importance = float(uint64_t(id) % 1000) / 1000.0f;
  return n;
}

// RssAnon and RssFile of /proc/self/status, in bytes: which part of the resident size moved.
std::pair<uint64_t, uint64_t> anon_and_file_rss() {
  uint64_t anon = 0, file = 0;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return {0, 0};
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "RssAnon: %llu kB", &kb) == 1) anon = kb * 1024;
    if (std::sscanf(line, "RssFile: %llu kB", &kb) == 1) file = kb * 1024;
  }
  std::fclose(f);
  return {anon, file};
}

std::set<u128> cached_ids(const StorageEngine& e) {
  std::shared_lock lock(quelm::testing::EngineInternals::cache(e).nodes.mu);
  std::set<u128> ids;
  for (const auto& [id, node] : quelm::testing::EngineInternals::cache(e).nodes.value) ids.insert(id);
  return ids;
}

std::vector<std::vector<u128>> hits_of(const StorageEngine& e, const std::vector<std::vector<float>>& queries) {
  std::vector<std::vector<u128>> out;
  const std::shared_ptr<IndexPort> index = e.index();
  for (const auto& q : queries) {
    std::vector<u128> ids;
    const std::vector<Scored> hits = index->search(q, FilterBitset{}, 10, nullptr, DistanceMetric::Cosine).value();
    for (const Scored& s : hits) ids.push_back(s.id);
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [nodes] [dims] [rounds] [queries]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  const size_t dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const size_t query_count = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1000;
  const bool keyspace_store = argc > 6 && std::string(argv[6]) == "store";

  Config config;
  config.memory_limit = uint64_t{1} << 42;
  config.insert_lock_timeout_ms = 600'000;
  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, keyspace_store ? &ostrel_factory : &in_memory_factory);
  auto opened = StorageEngine::open_with_config(dir / "db", config, std::move(options));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  StorageEngine& engine = **opened;

  std::mt19937_64 rng(7);
  const auto fill_start = bench::Clock::now();
  constexpr uint64_t kChunk = 10'000;
  for (uint64_t first = 1; first <= nodes; first += kChunk) {
    std::vector<UnifiedNode> chunk;
    for (uint64_t id = first; id < first + kChunk && id <= nodes; ++id) chunk.push_back(node_of(id, dims, rng));
    BatchInsertOptions o;
    o.skip_existing_check = true;
    o.insert_mode = InsertMode::Incremental;
    if (Status s = engine.batch_insert_with_opts(chunk, o); !s) {
      std::fprintf(stderr, "insert failed: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  std::printf("%llu nodes of %zu floats inserted in %.1f s (backend: %s); load %s\n", (unsigned long long)nodes,
              dims, bench::seconds_since(fill_start), keyspace_store ? "keyspace store" : "in memory",
              bench::load_average().c_str());
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < query_count; ++i) queries.push_back(*node_of(u128(i + 1), dims, rng).vector.to_f32());
  const std::vector<std::vector<u128>> hits_before = hits_of(engine, queries);

  std::printf("\n| round | Hot nodes | evicted | entries mapped | pass s | puts alone s | ratio | freed MB | RSS fall MB | fall / freed | same hits |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<double> ratios, falls;
  for (int r = 0; r < rounds; ++r) {
    // What the floor writes: each cached node's metadata as the pass writes it back.
    std::map<u128, Bytes> metadata;
    {
      std::shared_lock lock(quelm::testing::EngineInternals::cache(engine).nodes.mu);
      for (const auto& [id, n] : quelm::testing::EngineInternals::cache(engine).nodes.value) {
        metadata.emplace(id, serialize_node_metadata(n.fields, n.edges, 0));
      }
    }
    const std::set<u128> before = cached_ids(engine);
    const uint64_t rss_before = _get_rss_virt().first;
    const auto [anon_before, file_before] = anon_and_file_rss();
    const uint64_t freed_before = metrics::EVICTION_BYTES_TOTAL.load();
    const auto pass_start = bench::Clock::now();
    const Result<EvictionOutcome> out = engine.evict_cold_nodes(0.2, EvictionReason::Manual);
    const double pass_s = bench::seconds_since(pass_start);
    if (!out) {
      std::fprintf(stderr, "eviction failed: %s\n", out.error().message().c_str());
      return 1;
    }
    const uint64_t rss_after = _get_rss_virt().first;
    const auto [anon_after, file_after] = anon_and_file_rss();
    const uint64_t freed = metrics::EVICTION_BYTES_TOTAL.load() - freed_before;
    const std::set<u128> after = cached_ids(engine);
    std::vector<u128> evicted;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(evicted));

    // The floor: the same nodes' metadata put again through the backend, alone.
    const auto puts_start = bench::Clock::now();
    for (u128 id : evicted) {
      if (Status s = quelm::testing::EngineInternals::backend(engine).put(
              BackendPartition::Default, node_key(id), as_chars(metadata.at(id)));
          !s) {
        std::fprintf(stderr, "put failed: %s\n", s.error().message().c_str());
        return 1;
      }
    }
    const double puts_s = bench::seconds_since(puts_start);
    uint64_t mapped = 0;  // evicted nodes whose index entry now reads the store in place
    for (u128 id : evicted) {
      const auto v = engine.index()->stored_vector(id);
      mapped += v && v->kind() == VectorRepresentations::kMmapFull;
    }
    const bool same = hits_of(engine, queries) == hits_before;
    const double fall = rss_before > rss_after ? double(rss_before - rss_after) : 0.0;
    ratios.push_back(pass_s / puts_s);
    falls.push_back(freed ? fall / double(freed) : 0.0);
    std::printf("| %d | %zu | %llu | %llu | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f | %s |\n", r + 1, before.size(),
                (unsigned long long)out->evicted, (unsigned long long)mapped, pass_s, puts_s, pass_s / puts_s, double(freed) / 1e6, fall / 1e6,
                falls.back(), same ? "yes" : "NO");
    std::printf("|   | anon %.1f -> %.1f MB, file %.1f -> %.1f MB |\n", double(anon_before) / 1e6, double(anon_after) / 1e6,
                double(file_before) / 1e6, double(file_after) / 1e6);
  }
  const bench::Spread rs = bench::spread_of(ratios), fs = bench::spread_of(falls);
  std::printf("\npass / puts alone: %.2f / %.2f / %.2f (min / median / max); RSS fall / freed: %.2f / %.2f / %.2f\n",
              rs.min, rs.median, rs.max, fs.min, fs.median, fs.max);
  return 0;
}

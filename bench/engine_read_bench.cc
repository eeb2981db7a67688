// Node reads: get_many of 1,000 random ids from a store of 1,000,000 nodes with 384-float
// vectors, next to the limit: the same headers and vectors read from a bare read-only mapping
// of the same segment file in the same state.
//
// - hot: the segment's pages resident (read once before), the node cache empty (store reads do
//   not fill it);
// - cold: before each batch the segment's pages are dropped: the mappings' pages are released
//   (madvise DONTNEED) and the file's clean pages dropped from the page cache
//   (posix_fadvise DONTNEED), for the engine's mapping and the bare one alike.
// - co-access, in its own rows: every get_many of two or more nodes records all ordered pairs of its result
//   (499,500 for 1,000 ids) in the co-access statistics under one write lock. That recording is
//   timed alone on the engine's own statistics, in the state the reads leave them (the pair limit
//   reached after the first calls, so only known pairs grow), and subtracted to give the reads
//   without it; and one recording into empty statistics, where every pair is new, as the first
//   calls after each halving find them.
//
// The engine is a directory engine (its segments are mapped files) over the in-memory backend,
// which stands in for the keyspace store. Nodes are indexed without their vectors (the read
// path asks the index only for the record's offset), so that filling the store does not
// build a million-node graph.
//
// Sides alternate within each round (which goes first alternates too). Wall time per batch;
// pin the process to one core with taskset.
//
// Usage: engine_read_bench <empty dir> [nodes=1000000] [rounds=5] [hot batches=20] [cold batches=3, at least 1]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"

using namespace quelm;
using quelm::bench::Clock;
using quelm::bench::seconds_since;

namespace {

constexpr size_t kDims = 384;
constexpr size_t kBatch = 1000;

void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

u128 id_of(uint64_t i) { return (u128(KeyedU128Hash::mix(i + 1)) << 64) | u128(i + 1); }

UnifiedNode node_of(uint64_t i, std::mt19937_64& rng) {
  UnifiedNode n(id_of(i));
  std::vector<float> v(kDims);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& x : v) x = d(rng);
  n.vector = VectorRepresentations::full(std::move(v));
  n.bitset.words = {1};
  n.set_field("n", FieldValue::integer(int64_t(i)));
  return n;
}

void fill(StorageEngine& e, uint64_t nodes) {
  std::mt19937_64 rng(42);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < nodes; ++i) {
    const UnifiedNode n = node_of(i, rng);
    uint64_t offset = 0;
    {
      SegmentWriteGuard seg = quelm::testing::EngineInternals::segments(e).write(0);
      auto r = write_node_to_vstore(*seg, n);
      if (!r) die("append failed");
      offset = make_index_offset(*r, 0);
    }
    if (!e.index()->add_node(n.id, n.bitset, VectorRepresentations::none(), offset)) die("index add failed");
    const Bytes m = serialize_node_metadata(n.fields, n.edges, 0);
    if (!quelm::testing::EngineInternals::backend(e).put(BackendPartition::Default, node_key(n.id),
                                                         std::string(m.begin(), m.end())))
      die("backend put failed");
  }
  if (!quelm::testing::EngineInternals::segments(e).write(0)->flush()) die("flush failed");
  std::printf("filled %llu nodes in %.1f s\n", (unsigned long long)nodes, seconds_since(start));
}

// The bare side: a read-only mapping of segment 0 and the record offsets of the ids.
struct BareMapping {
  const uint8_t* base = nullptr;
  size_t size = 0;
  int fd = -1;

  explicit BareMapping(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open failed");
    size = size_t(std::filesystem::file_size(path));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) die("mmap failed");
    base = static_cast<const uint8_t*>(p);
  }
  ~BareMapping() {
    ::munmap(const_cast<uint8_t*>(base), size);
    ::close(fd);
  }

  // Header and vector of each record, the vector copied out as the engine does.
  size_t read(const std::vector<uint64_t>& offsets) const {
    size_t sum = 0;
    for (uint64_t off : offsets) {
      const DiskNodeHeader h = DiskNodeHeader::decode(base + off, off);
      std::vector<float> v(h.vector_len);
      std::memcpy(v.data(), base + h.vector_offset, size_t(h.vector_len) * 4);
      sum += v.size() + size_t(h.flags);
    }
    return sum;
  }
};

// Faults the records' pages into a mapping (the page cache alone does not map them).
size_t touch(const uint8_t* base, const std::vector<uint64_t>& offsets) {
  size_t sum = 0;
  for (uint64_t off : offsets) {
    for (uint64_t at = off; at < off + DiskNodeHeader::kSize + kDims * 4; at += 512) sum += base[at];
  }
  return sum;
}

void drop_pages(const uint8_t* base, size_t size, int fd) {
  ::madvise(const_cast<uint8_t*>(base), size, MADV_DONTNEED);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [nodes] [rounds] [hot batches] [cold batches]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int hot_batches = argc > 4 ? std::atoi(argv[4]) : 20;
  const int cold_batches = std::max(1, argc > 5 ? std::atoi(argv[5]) : 3);

  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  Config config;
  config.file_lock_timeout_ms = 0;
  auto opened = StorageEngine::open_with_config(dir / "db", config, std::move(options));
  if (!opened) die(opened.error().message().c_str());
  StorageEngine& engine = **opened;
  fill(engine, nodes);

  const std::filesystem::path segment_path =
      quelm::testing::EngineInternals::segments(engine).read(0)->path();
  const BareMapping bare(segment_path);
  const std::span<const uint8_t> engine_map =
      quelm::testing::EngineInternals::segments(engine).read(0)->mmap_bytes();
  const int engine_fd = quelm::testing::EngineInternals::segments(engine).read(0)->descriptor();

  std::mt19937_64 rng(7);
  auto sample = [&] {
    std::vector<u128> ids(kBatch);
    std::vector<uint64_t> offsets(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      ids[i] = id_of(rng() % nodes);
      offsets[i] = record_offset_of(*engine.index()->storage_offset_of(ids[i]));
    }
    return std::make_pair(ids, offsets);
  };
  auto engine_batch = [&](const std::vector<u128>& ids) {
    const auto t = Clock::now();
    auto got = engine.get_many(ids);
    const double s = seconds_since(t);
    if (!got || got->size() != ids.size()) die("get_many lost nodes");
    return s;
  };
  auto bare_batch = [&](const std::vector<uint64_t>& offsets) {
    const auto t = Clock::now();
    if (bare.read(offsets) == 0) die("bare read failed");
    return seconds_since(t);
  };
  // The lookups a read needs before it touches a record, timed alone: the metadata from the
  // backend (one batched read) and the record offsets from the index.
  auto lookups = [&](const std::vector<u128>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (u128 id : ids) keys.push_back(node_key(id));
    const auto t = Clock::now();
    auto found = quelm::testing::EngineInternals::backend(engine).get_many(BackendPartition::Default, keys);
    const double backend_s = seconds_since(t);
    const std::shared_ptr<IndexPort> index = engine.index();
    const auto u = Clock::now();
    uint64_t sum = 0;
    for (u128 id : ids) sum += index->storage_offset_of(id).value_or(0);
    const double index_s = seconds_since(u);
    if (!found || found->size() != ids.size() || sum == 0) die("lookups failed");
    return std::make_pair(backend_s, index_s);
  };
  // One call into empty statistics: every one of the 499,500 pairs is new (what the first calls
  // after each halving pay).
  auto co_access_fresh = [&](const std::vector<u128>& ids) {
    CacheWarmer fresh;
    const auto t = Clock::now();
    fresh.record_co_access(ids);
    return seconds_since(t);
  };
  auto co_access = [&](const std::vector<u128>& ids) {
    const auto t = Clock::now();
    quelm::testing::EngineInternals::cache(engine).warmer.record_co_access(ids);
    return seconds_since(t);
  };

  // Warm everything once (and bring the co-access statistics to their steady state).
  for (int i = 0; i < 4; ++i) engine_batch(sample().first);
  bare.read(sample().second);

  std::vector<double> fresh_co_ms, backend_ms, index_ms;
  std::vector<double> hot_ratio, hot_ratio_without, cold_ratio, hot_ms, hot_co_ms, bare_hot_ms, cold_ms, bare_cold_ms;
  for (int r = 0; r < rounds; ++r) {
    double e_hot = 0, b_hot = 0, co = 0, e_cold = 0, b_cold = 0, backend_sum = 0, index_sum = 0;
    for (int b = 0; b < hot_batches; ++b) {
      const auto [ids, offsets] = sample();
      // Make the sample's pages resident in both mappings, then time them alternately.
      if (touch(bare.base, offsets) + touch(engine_map.data(), offsets) == size_t(-1)) die("unreachable");
      if ((r + b) % 2 == 0) {
        e_hot += engine_batch(ids);
        b_hot += bare_batch(offsets);
      } else {
        b_hot += bare_batch(offsets);
        e_hot += engine_batch(ids);
      }
      co += co_access(ids);
      // A fresh sample, in the state get_many found its own in (index entries just looked up).
      const auto [backend_s, index_s] = lookups(sample().first);
      backend_sum += backend_s;
      index_sum += index_s;
    }
    for (int b = 0; b < cold_batches; ++b) {
      const auto [ids, offsets] = sample();
      const bool engine_first = (r + b) % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        drop_pages(engine_map.data(), engine_map.size(), engine_fd);
        drop_pages(bare.base, bare.size, bare.fd);
        if ((side == 0) == engine_first) {
          e_cold += engine_batch(ids);
        } else {
          b_cold += bare_batch(offsets);
        }
      }
    }
    double fresh = 0;
    for (int b = 0; b < 3; ++b) fresh += co_access_fresh(sample().first);
    fresh_co_ms.push_back(fresh / 3 * 1e3);
    backend_ms.push_back(backend_sum / hot_batches * 1e3);
    index_ms.push_back(index_sum / hot_batches * 1e3);
    e_hot /= hot_batches, b_hot /= hot_batches, co /= hot_batches, e_cold /= cold_batches, b_cold /= cold_batches;
    hot_ms.push_back(e_hot * 1e3);
    hot_co_ms.push_back(co * 1e3);
    bare_hot_ms.push_back(b_hot * 1e3);
    cold_ms.push_back(e_cold * 1e3);
    bare_cold_ms.push_back(b_cold * 1e3);
    hot_ratio.push_back(b_hot / e_hot);
    hot_ratio_without.push_back(b_hot / std::max(e_hot - co, 1e-9));
    cold_ratio.push_back(b_cold / e_cold);
    std::printf("round %d: hot %.3f ms (co-access %.3f ms), bare %.3f ms; cold %.3f ms, bare %.3f ms\n", r + 1,
                e_hot * 1e3, co * 1e3, b_hot * 1e3, e_cold * 1e3, b_cold * 1e3);
  }
  auto row = [](const char* name, const std::vector<double>& v, const char* fmt) {
    const Spread s = spread(v);
    std::printf("| %s | ", name);
    std::printf(fmt, s.min);
    std::printf(" | ");
    std::printf(fmt, s.median);
    std::printf(" | ");
    std::printf(fmt, s.max);
    std::printf(" |\n");
  };
  std::printf("\n| per batch of %zu ids (%d rounds) | min | median | max |\n|---|---:|---:|---:|\n", kBatch, rounds);
  row("get_many hot, ms", hot_ms, "%.3f");
  row("  of which co-access recording, ms", hot_co_ms, "%.3f");
  row("  backend get_many of the same keys alone, ms", backend_ms, "%.3f");
  row("  index offsets of the same ids alone, ms", index_ms, "%.3f");
  row("bare mapping hot, ms", bare_hot_ms, "%.3f");
  row("co-access recording into empty statistics, ms", fresh_co_ms, "%.2f");
  row("get_many cold, ms", cold_ms, "%.2f");
  row("bare mapping cold, ms", bare_cold_ms, "%.2f");
  row("hot ratio (bare / get_many)", hot_ratio, "%.3f");
  row("hot ratio without co-access", hot_ratio_without, "%.3f");
  row("cold ratio (bare / get_many)", cold_ratio, "%.3f");
  return 0;
}

// The replay at open of a log of node writes, against its parts each timed alone in the same
// run: reading the shards (read_log_for_replay), appending the records to segment 0
// (write_node_to_vstore), adding the nodes to the index (add_node, in log order) and putting
// their metadata into the backend. The replay does all four plus the check of each write, the
// log's repair pass (prepare_for_replay) and the transaction filter; the aim is at most 1.2x the
// sum of the parts.
//
// Every round starts from fresh segments, index and backend; the full replay and the parts
// alternate in order from round to round. Times are the thread's CPU time (all the work is on
// the calling thread), so that other processes sharing the core do not count; wall time is
// printed beside the replay's.
//
// Usage: replay_bench <empty dir> [nodes=100000] [dims=384] [rounds=3]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_util.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/wal_replay.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"

using namespace quelm;
namespace fs = std::filesystem;

namespace {

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
struct CpuClock {
  static double now() { return thread_cpu_seconds(); }
};
double seconds_since(double start) { return thread_cpu_seconds() - start; }

void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

UnifiedNode random_node(u128 id, size_t dims, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  UnifiedNode n(id);
  n.vector = VectorRepresentations::full(std::move(v));
  n.bitset.words = {1};
  n.set_field("n", FieldValue::integer(int64_t(id)));
  return n;
}

std::unique_ptr<VstoreSegments> fresh_segment(const fs::path& path) {
  fs::remove(path);
  auto file = File::open_with_mode(path, kSegmentInitialLen, false, *FileOps::system());
  if (!file) std::exit(1);
  std::vector<std::unique_ptr<File>> files;
  files.push_back(std::move(*file));
  return std::make_unique<VstoreSegments>(std::move(files));
}

struct Parts {
  double reads = 0, appends = 0, adds = 0, puts = 0;
  double sum() const { return reads + appends + adds + puts; }
};

Parts time_parts(const fs::path& dir, const Config& config) {
  Parts p;
  double start = CpuClock::now();
  // A log begun by this run: its files start at position 0, and no checkpoint covers any of it.
  ReplayLog log = read_log_for_replay(dir / "data" / kWalBaseName, std::max<uint64_t>(config.wal_shards, 1),
                                      /*start=*/0, /*checkpoint=*/0, *FileOps::system())
                      .value();
  p.reads = seconds_since(start);

  auto segments = fresh_segment(dir / "parts_vstore.quelm");
  std::vector<uint64_t> offsets;
  offsets.reserve(log.records.size());
  start = CpuClock::now();
  {
    SegmentWriteGuard seg0 = segments->vstore0().value();
    for (const TimedRecord& t : log.records) {
      offsets.push_back(write_node_to_vstore(*seg0, t.record.get_if<WalRecord::Insert>()->node).value());
    }
  }
  p.appends = seconds_since(start);

  auto index = new_in_memory_port();
  start = CpuClock::now();
  for (size_t i = 0; i < log.records.size(); ++i) {
    const UnifiedNode& n = log.records[i].record.get_if<WalRecord::Insert>()->node;
    check(index->add_node(n.id, n.bitset, n.vector, offsets[i]), "add_node");
  }
  p.adds = seconds_since(start);

  InMemoryBackend backend;
  start = CpuClock::now();
  for (const TimedRecord& t : log.records) {
    const UnifiedNode& n = t.record.get_if<WalRecord::Insert>()->node;
    const auto key = u128_to_le_bytes(n.id);
    const Bytes value = serialize_node_metadata(n.fields, n.edges, 0);
    check(backend.put(BackendPartition::Default, std::string_view(reinterpret_cast<const char*>(key.data()), 16),
                      std::string_view(reinterpret_cast<const char*>(value.data()), value.size())),
          "put");
  }
  p.puts = seconds_since(start);
  return p;
}

struct ReplayTimes {
  double cpu = 0, wall = 0;
};

ReplayTimes time_replay(const fs::path& dir, const Config& config) {
  InMemoryBackend backend;
  auto index = new_in_memory_port();
  auto segments = fresh_segment(dir / "replay_vstore.quelm");
  const auto wall = quelm::bench::Clock::now();
  const double start = CpuClock::now();
  auto out = testing::EngineInternals::recover_state(backend, *index, *segments, dir / "data", config, false,
                                          FileOps::system());
  const ReplayTimes t{seconds_since(start), quelm::bench::seconds_since(wall)};
  if (!out) {
    std::fprintf(stderr, "replay failed: %s\n", out.error().message().c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [nodes] [dims] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const size_t dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

  Config config;
  fs::create_directories(dir / "data");
  {
    ShardedWalOptions o;
    o.file_ops = FileOps::system();
    o.requested_shards = config.wal_shards;
    o.sync_mode = kSyncNever;
    auto wal = ShardedWal::open(dir / "data" / kWalBaseName, o).value();
    std::mt19937 rng(42);
    for (u128 id = 1; id <= nodes; ++id) check(wal->append(WalRecord{WalRecord::Insert{random_node(id, dims, rng)}}), "append");
    check(wal->sync_all(), "sync");
  }

  std::vector<double> ratios;
  std::printf("%llu nodes of %zu floats, %llu shards\n\n", (unsigned long long)nodes, dims,
              (unsigned long long)config.wal_shards);
  std::printf("CPU seconds of the calling thread\n\n");
  std::printf("| round | replay s | reads s | appends s | index adds s | puts s | sum of parts s | replay / sum |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int r = 0; r < rounds; ++r) {
    ReplayTimes replay;
    Parts parts;
    if (r % 2 == 0) {
      replay = time_replay(dir, config);
      parts = time_parts(dir, config);
    } else {
      parts = time_parts(dir, config);
      replay = time_replay(dir, config);
    }
    ratios.push_back(replay.cpu / parts.sum());
    std::printf("| %d | %.2f (wall %.2f) | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f |\n", r + 1, replay.cpu, replay.wall,
                parts.reads, parts.appends, parts.adds, parts.puts, parts.sum(), ratios.back());
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("\nreplay / sum of parts: min %.3f, median %.3f, max %.3f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  return 0;
}

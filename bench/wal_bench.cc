// Write-ahead-log append throughput against the disk's own limit.
//
// Usage: wal_bench [directory] [seconds per case]
// Measures appends per second of one WalWriter with a sync on every append, with group commit
// every 64 records, and without sync, plus a 4-shard ShardedWal syncing every append, next to
// a bare pwrite + fdatasync loop of the same record size in the same directory (the physical
// limit of synced appends). Prints a table with each rate as a ratio of the bare loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_writer.h"

namespace fs = std::filesystem;
using namespace quelm;

namespace {

using bench::Clock;
using bench::rate;

WalRecord make_record(uint64_t n) {
  UnifiedNode node(NodeId(n) + 1);
  node.set_field("kind", FieldValue::string("memory"));
  node.byte_fields.emplace("payload", Bytes(512, uint8_t(n)));
  return WalRecord{WalRecord::Insert{std::move(node)}};
}

double writer_case(const fs::path& dir, uint8_t mode, std::optional<uint64_t> threshold, double seconds) {
  const fs::path p = dir / "writer.wal";
  fs::remove(p);
  WalWriterOptions o;
  o.file_ops = FileOps::system();
  o.sync_mode = mode;
  o.flush_threshold = threshold;
  auto w = WalWriter::open(p, o);
  if (!w) std::exit(1);
  const double r = rate(seconds, [&](uint64_t n) { return (*w)->append(make_record(n)).has_value(); });
  w->reset();
  fs::remove(p);
  return r;
}

double sharded_case(const fs::path& dir, double seconds) {
  const fs::path sub = dir / "sharded";
  fs::create_directories(sub);
  ShardedWalOptions o;
  o.file_ops = FileOps::system();
  o.requested_shards = 4;
  o.sync_mode = kSyncEveryAppend;
  auto wal = ShardedWal::open(sub / "quelm.wal", o);
  if (!wal) std::exit(1);
  const double r = rate(seconds, [&](uint64_t n) { return (*wal)->append(make_record(n)).has_value(); });
  wal->reset();
  fs::remove_all(sub);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "wal_bench_dir";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  fs::create_directories(dir);
  const size_t payload = encode_wal_record(make_record(0))->size();
  const size_t record_size = size_t(wal_record_size(payload, kWalVersion));

  // The disk is shared and noisy: run every case in several interleaved rounds, keep medians.
  struct Case {
    const char* name;
    std::function<double()> run;
    std::vector<double> rates;
  };
  std::vector<Case> cases = {
      {"bare pwrite + fdatasync (limit)", [&] { return bench::bare_sync_loop(dir, record_size, seconds); }, {}},
      {"WalWriter, sync every append", [&] { return writer_case(dir, kSyncEveryAppend, std::nullopt, seconds); }, {}},
      {"WalWriter, group commit of 64", [&] { return writer_case(dir, kSyncGroupCommit, 64, seconds); }, {}},
      {"WalWriter, no sync", [&] { return writer_case(dir, kSyncNever, std::nullopt, seconds); }, {}},
      {"ShardedWal 4 shards, sync every append", [&] { return sharded_case(dir, seconds); }, {}},
  };
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (Case& c : cases) c.rates.push_back(c.run());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bare = median(cases[0].rates);
  std::printf("record: %zu payload bytes, %zu bytes framed; median of %d interleaved rounds of %.1f s; directory %s\n\n",
              payload, record_size, kRounds, seconds, dir.c_str());
  std::printf("| case | appends/s | ratio to bare synced write |\n|---|---:|---:|\n");
  for (const Case& c : cases) {
    const double m = median(c.rates);
    std::printf("| %s | %.0f | %.2f |\n", c.name, m, m / bare);
  }
  fs::remove_all(dir);
  return 0;
}

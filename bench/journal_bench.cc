// Keyspace-store journal append throughput against the disk's own limit.
//
// Usage: journal_bench [directory] [seconds per case]
// Measures batches per second of a journal Writer with a SyncData persist after every batch
// (one item, and ten items), and with Buffer persists only, next to a bare pwrite + fdatasync
// loop writing the same bytes per batch in the same directory, both into a growing file and
// into a file preallocated the way journals are (a 64 MiB length set up front). Prints a table
// with each rate as a ratio of the bare loop on the preallocated file.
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
#include "store/ostrel/journal/entry.h"
#include "store/ostrel/journal/writer.h"

namespace fs = std::filesystem;
using namespace quelm;
using namespace quelm::ostrel::journal;

namespace {

using bench::Clock;
using bench::rate;

double writer_case(const fs::path& dir, size_t items, PersistMode mode, double seconds) {
  const fs::path p = dir / "0.jnl";
  fs::remove(p);
  auto w = Writer::create_new(p.string());
  if (!w) std::exit(1);
  w->set_compression(store::CompressionType::Lz4, 4096);
  const std::string value(512, 'v');
  std::vector<std::string> keys;
  for (size_t i = 0; i < items; ++i) keys.push_back("key-" + std::to_string(i));
  std::vector<BatchItem> batch;
  for (const std::string& k : keys) batch.push_back({1, as_bytes(k), as_bytes(value), store::ValueType::Value});
  const double r = rate(seconds, [&](uint64_t n) { return w->write_batch(batch, n) && w->persist(mode); });
  fs::remove(p);
  return r;
}

size_t batch_bytes(size_t items) {
  // Start + items * (header + "key-N" + 512-byte value) + End, as the writer lays them out.
  size_t n = kStartSize + kEndSize;
  for (size_t i = 0; i < items; ++i) n += kItemHeaderSize + ("key-" + std::to_string(i)).size() + 512;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "journal_bench_dir";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  fs::create_directories(dir);

  // The disk is shared and noisy: run every case in several interleaved rounds, keep medians.
  struct Case {
    std::string name;
    std::function<double()> run;
    std::vector<double> rates;
  };
  std::vector<Case> cases = {
      {"bare pwrite + fdatasync, preallocated file (limit)", [&] { return bench::bare_sync_loop(dir, batch_bytes(1), seconds, off_t(kPreallocatedSize)); }, {}},
      {"bare pwrite + fdatasync, growing file", [&] { return bench::bare_sync_loop(dir, batch_bytes(1), seconds); }, {}},
      {"journal, 1-item batch + SyncData", [&] { return writer_case(dir, 1, PersistMode::SyncData, seconds); }, {}},
      {"bare pwrite + fdatasync of a 10-item batch, preallocated", [&] { return bench::bare_sync_loop(dir, batch_bytes(10), seconds, off_t(kPreallocatedSize)); }, {}},
      {"journal, 10-item batch + SyncData", [&] { return writer_case(dir, 10, PersistMode::SyncData, seconds); }, {}},
      {"journal, 1-item batch + Buffer (no sync)", [&] { return writer_case(dir, 1, PersistMode::Buffer, seconds); }, {}},
  };
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (Case& c : cases) c.rates.push_back(c.run());
  }
  std::printf("batch of 1: %zu bytes; batch of 10: %zu bytes; median of %d interleaved rounds of %.1f s\n\n",
              batch_bytes(1), batch_bytes(10), kRounds, seconds);
  std::printf("| case | batches/s | ratio to its bare synced write |\n|---|---:|---:|\n");
  double limit1 = 0, limit10 = 0;
  for (Case& c : cases) {
    std::sort(c.rates.begin(), c.rates.end());
    const double median = c.rates[c.rates.size() / 2];
    if (c.name.starts_with("bare pwrite + fdatasync, preallocated")) limit1 = median;
    if (c.name.starts_with("bare pwrite + fdatasync of a 10")) limit10 = median;
    const double base = c.name.find("10-item") != std::string::npos ? limit10 : limit1;
    std::printf("| %s | %.0f | %.2f |\n", c.name.c_str(), median, median / base);
  }
  fs::remove_all(dir);
  return 0;
}

// Keyspace-store journal append throughput against the disk's own limit.
//
// Usage: journal_bench [directory] [seconds per case]
// Measures batches per second of a journal Writer with a SyncData persist after every batch
// (one item, and ten items), and with Buffer persists only, next to a bare pwrite + fdatasync
// loop writing the same bytes per batch in the same directory, both into a growing file and
// into a file preallocated the way journals are (a 64 MiB length set up front). Like with like:
// the journal writes without compression, and each batch is checked to be exactly the bytes the
// bare loop writes. The cases run in interleaved rounds, in reverse order every other round;
// the table gives each median rate and min / median / max over the rounds of its ratio to the
// bare loop of the same round, with the machine's load. Run it under taskset.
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

size_t batch_bytes(size_t items) {
  // Start + items * (header + "key-N" + 512-byte value) + End, as the writer lays them out.
  size_t n = kStartSize + kEndSize;
  for (size_t i = 0; i < items; ++i) n += kItemHeaderSize + ("key-" + std::to_string(i)).size() + 512;
  return n;
}

double writer_case(const fs::path& dir, size_t items, PersistMode mode, double seconds) {
  const fs::path p = dir / "0.jnl";
  fs::remove(p);
  auto w = Writer::create_new(p.string(), FileOps::system());
  if (!w) std::exit(1);
  w->set_compression(store::CompressionType::None, 0);  // the bare loop writes the bytes as they are
  const std::string value(512, 'v');
  std::vector<std::string> keys;
  for (size_t i = 0; i < items; ++i) keys.push_back("key-" + std::to_string(i));
  std::vector<BatchItem> batch;
  for (const std::string& k : keys) batch.push_back({1, as_bytes(k), as_bytes(value), store::ValueType::Value});
  const size_t expected = batch_bytes(items);
  const double r = rate(seconds, [&](uint64_t n) {
    auto written = w->write_batch(batch, n);
    return written && *written == expected && w->persist(mode);
  });
  fs::remove(p);
  return r;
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
  const std::string load_before = bench::load_average();
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Case& c = cases[round % 2 ? cases.size() - 1 - i : i];
      c.rates.push_back(c.run());
    }
  }
  std::printf("batch of 1: %zu bytes; batch of 10: %zu bytes; %d interleaved rounds of %.1f s; load before: %s, "
              "after: %s\n\n",
              batch_bytes(1), batch_bytes(10), kRounds, seconds, load_before.c_str(), bench::load_average().c_str());
  std::printf("| case | batches/s (median) | ratio to its bare synced write, min / median / max |\n|---|---:|---:|\n");
  const Case& limit1 = cases[0];
  const Case& limit10 = cases[3];
  for (const Case& c : cases) {
    const Case& base = c.name.find("10-item") != std::string::npos ? limit10 : limit1;
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) ratios.push_back(c.rates[r] / base.rates[r]);
    const auto rate = bench::spread_of(c.rates);
    const auto ratio = bench::spread_of(ratios);
    std::printf("| %s | %.0f | %.2f / %.2f / %.2f |\n", c.name.c_str(), rate.median, ratio.min, ratio.median,
                ratio.max);
  }
  fs::remove_all(dir);
  return 0;
}

// The memory-pressure check every write runs first, against its limit: one bare read of
// /proc/self/statm (open, read to the end of the file, close), which is what the check must do
// at least. Beside them,
// the check as first written (a full stats() snapshot, with a page-residency measurement of
// every segment mapping, before the resident size is even read), to show what deciding on the
// resident size alone saves.
//
// The engine is a directory engine with its four 64 MiB segments (the in-memory backend stands
// in for the keyspace store) and a budget far above the process, so no check evicts.
//
// Times are the thread's CPU time per call (user and system), so that other processes sharing
// the core do not count; the cases alternate within each round.
//
// Usage: pressure_bench <empty dir> [rounds=5] [calls per case=200000]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "model/hardware.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"

using namespace quelm;

namespace {

bool bare_statm_read() {
  char buf[256];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t total = 0, n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) total += n;  // to the end of the file
  ::close(fd);
  return total > 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU nanoseconds per call of `op`, over `calls` calls.
template <class F>
double cpu_ns_per_call(uint64_t calls, F&& op) {
  const double start = thread_cpu_seconds();
  for (uint64_t i = 0; i < calls; ++i) {
    if (!op()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
  }
  return (thread_cpu_seconds() - start) * 1e9 / double(calls);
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
    std::fprintf(stderr, "usage: %s <empty dir> [rounds] [seconds per case]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t calls = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200'000;

  Config config;
  config.memory_limit = uint64_t{1} << 40;
  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  auto opened = StorageEngine::open_with_config(dir / "db", config, std::move(options));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  StorageEngine& engine = **opened;

  std::vector<double> limit_ns, check_ns, full_ns;
  for (int r = 0; r < rounds; ++r) {
    limit_ns.push_back(cpu_ns_per_call(calls, bare_statm_read));
    check_ns.push_back(cpu_ns_per_call(calls, [&] { return engine.check_pressure().has_value(); }));
    full_ns.push_back(cpu_ns_per_call(std::max<uint64_t>(calls / 200, 10), [&] {
      const EngineStats s = engine.stats();
      return _get_rss_virt().first != 0 && s.memory_limit_bytes != 0;
    }));
  }
  std::vector<double> check_ratio, full_ratio;
  for (int r = 0; r < rounds; ++r) {
    check_ratio.push_back(check_ns[size_t(r)] / limit_ns[size_t(r)]);
    full_ratio.push_back(full_ns[size_t(r)] / limit_ns[size_t(r)]);
  }
  const Spread l = spread(limit_ns), c = spread(check_ns), f = spread(full_ns);
  const Spread cr = spread(check_ratio), fr = spread(full_ratio);
  std::printf("%d rounds of %llu calls per case (the full snapshot: 1/200 of them), CPU time per call\n\n", rounds,
              (unsigned long long)calls);
  std::printf("| case | ns per call (min / median / max) | x limit (min / median / max) |\n|---|---:|---:|\n");
  std::printf("| bare read of /proc/self/statm (limit) | %.0f / %.0f / %.0f | 1.00 |\n", l.min, l.median, l.max);
  std::printf("| check_pressure | %.0f / %.0f / %.0f | %.2f / %.2f / %.2f |\n", c.min, c.median, c.max, cr.min,
              cr.median, cr.max);
  std::printf("| stats() + resident size (the check as first written) | %.0f / %.0f / %.0f | %.2f / %.2f / %.2f |\n",
              f.min, f.median, f.max, fr.min, fr.median, fr.max);
  return 0;
}

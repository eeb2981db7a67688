// What the benchmarks share: timing, a parallel loop, a loop timed by the clock, and the disk's own limit for
// synced appends (a bare pwrite + fdatasync loop) that each log is measured against.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quelm::bench {

// Ends the benchmark with the failure's message: a benchmark has no caller to hand it to.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
inline void must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// A store benchmark's key: "key:" and 12 decimal digits, so that keys sort as their numbers.
struct Key {
  char buf[16];
  explicit Key(uint64_t i) {
    std::memcpy(buf, "key:", 4);
    for (int d = 15; d >= 4; --d, i /= 10) buf[d] = char('0' + i % 10);
  }
  std::string_view view() const { return {buf, sizeof buf}; }
};

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The machine's load as /proc/loadavg gives it (1, 5 and 15 minutes), to print beside a table.
inline std::string load_average() {
  double one = 0, five = 0, fifteen = 0;
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  const int got = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen);
  std::fclose(f);
  if (got != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// The cores this process may run on (taskset's list): background thread counts follow them.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1u, unsigned(CPU_COUNT(&set)));
}

// The smallest, middle and largest of some figures (of runs): what a table shows of a ratio.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Calls body(i) for every i below n, on `threads` threads taking the next i in turn.
inline void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    });
  for (auto& th : pool) th.join();
}

// Runs `op` until `seconds` have passed; returns operations per second. A failed operation
// ends the benchmark.
inline double rate(double seconds, const std::function<bool(uint64_t)>& op) {
  const auto start = Clock::now();
  uint64_t n = 0;
  while (true) {
    if (!op(n)) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
    ++n;
    if ((n & 7) == 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) break;
  }
  return double(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Appends of `bytes` each with a data sync after every one, into a new file in `dir`; with
// `preallocate` the file is first given that length and synced, as preallocating logs do.
// Returns appends per second.
inline double bare_sync_loop(const std::filesystem::path& dir, size_t bytes, double seconds, off_t preallocate = 0) {
  const std::filesystem::path p = dir / "bare.bin";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || (preallocate > 0 && (::ftruncate(fd, preallocate) != 0 || ::fsync(fd) != 0))) std::exit(1);
  std::vector<uint8_t> buf(bytes, 0xAB);
  uint64_t offset = 0;
  const double r = rate(seconds, [&](uint64_t) {
    const bool ok = ::pwrite(fd, buf.data(), buf.size(), off_t(offset)) == ssize_t(buf.size()) && ::fdatasync(fd) == 0;
    offset += buf.size();
    return ok;
  });
  ::close(fd);
  std::filesystem::remove(p);
  return r;
}

// One figure of ours and one of the peer's per run, printed as a table row: min / median / max
// of each side and of their ratio, each figure in `value_format` (a printf format of one double).
struct PairedSeries {
  std::vector<double> ours, theirs;
  void add(double o, double t) {
    ours.push_back(o);
    theirs.push_back(t);
  }
  void print(const char* name, const char* value_format) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    const auto figure = [&](double x) {
      char out[64];
      std::snprintf(out, sizeof out, value_format, x);
      return std::string(out);
    };
    const Spread o = spread_of(ours), t = spread_of(theirs), r = spread_of(ratios);
    std::printf("| %s | %s / %s / %s | %s / %s / %s | %.2f / %.2f / %.2f |\n", name, figure(o.min).c_str(),
                figure(o.median).c_str(), figure(o.max).c_str(), figure(t.min).c_str(),
                figure(t.median).c_str(), figure(t.max).c_str(), r.min, r.median, r.max);
    std::fflush(stdout);
  }
};

// Times `ours` and `theirs` (each returns its figure) in the order the run picks, so that the side
// going first alternates run by run; the load is printed around each. Returns (ours, theirs).
template <class A, class B>
std::pair<double, double> alternate(int run, const char* what, const char* peer, const A& ours,
                                    const B& theirs) {
  const auto timed = [&](const char* side, const auto& f) {
    const std::string before = load_average();
    const double x = f();
    std::fprintf(stderr, "  %s %s: %.4g (load %s -> %s)\n", what, side, x, before.c_str(),
                 load_average().c_str());
    return x;
  };
  if (run % 2 == 0) {
    const double x = timed("quelm", ours);
    return {x, timed(peer, theirs)};
  }
  const double y = timed(peer, theirs);
  return {timed("quelm", ours), y};
}

}  // namespace quelm::bench

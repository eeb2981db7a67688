// The proximity-graph index against hnswlib on the same clustered data, measured so that neither
// side is favoured: both in one process, every thread pinned to its own core (the same cores for
// both sides), the two sides alternating at every measurement (the side that goes first swaps
// each time), every figure taken in `runs` runs. Tables give min / median / max of quelm's figure
// over hnswlib's across the runs, and the machine's load before and after.
//
//   index_bench [points=100000] [queries=1000] [threads=cores allowed] [clusters=100] [spread=0.35]
//               [runs=3] [quelm | layout | as-built | cached DIR [BREADTHS=256,384,512]]
//
// What is timed is what users call: this index through its port (add_node, search_nearest), and
// hnswlib's addPoint and searchKnn. This index's build ends with renumber_breadth_first, as the
// engine's does (its open loads the index file, whose order that is, or rebuilds and renumbers);
// a last argument "as-built" leaves the slots in insertion order.
// - Build, in each run: each side builds its index on one thread in a process of its own
//   (forked before either index exists); memory per node is the growth of that process's
//   resident set over the build, so no index reuses memory another freed (the vectors count, as
//   each index keeps a copy). Then both search indexes are built afresh on `threads` threads in
//   this process, so that build-to-build variation is in the spread. The adds are timed apart
//   from this index's renumbering: the adds against addPoint, and the whole build.
// - Search, in each run, on that run's indexes: each breadth is measured on one thread and on
//   `threads` threads. Recall@10 is against an exact scan. At equal recall, each side's queries
//   per second are interpolated on a log scale between the two breadths around the recall, per
//   run, and the ratio is taken per run.
// - Every measurement is printed with the load average before and after it.
//
// A last argument "quelm" builds this index alone on `threads` threads and runs every breadth
// of a short sweep twice on one thread, so that profiles of two versions cover the same work;
// it prints a digest of the layer-0 lists and the answers (a one-thread build is deterministic).
//
// A last argument "layout" times this index alone as built against the same graph saved and
// loaded again (whose slots follow the file's breadth-first order), then the built one after
// renumber_breadth_first against the loaded one; same queries, same breadths, queries per second
// of the threads' CPU time.
//
// Run it under taskset to pick the cores: threads are pinned to the allowed cores in order.
// Built without hnswlib's header, only the modes "quelm" and "layout" run.
// Data: bench/clustered_data.h.
#if __has_include(<hnswlib/hnswlib.h>)
#include <hnswlib/hnswlib.h>
#define QUELM_BENCH_HNSWLIB 1
#endif
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_port.h"
#include "index/kernels.h"

namespace {

using quelm::bench::Clock;
using quelm::bench::seconds_since;
constexpr int kDim = 128, kM = 32, kEfConstruction = 100, kK = 10;
constexpr uint32_t kSeed = quelm::bench::kClusteredSeed;
constexpr double kMeasureSeconds = 0.3;  // per measurement, at least one pass over the queries
const size_t kBreadths[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768};
const double kRecalls[] = {0.90, 0.95, 0.99};

// ---- cores, threads, load ----

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}
std::vector<int> g_cpus;

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Calls body(i) for every i below n on `threads` threads, thread t pinned to the t-th allowed
// core. Returns the CPU time the threads spent, summed.
double pinned_for(size_t n, unsigned threads, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> cpu_ns{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      pin_to(g_cpus[t % g_cpus.size()]);
      const double c0 = thread_cpu_seconds();
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
      cpu_ns.fetch_add(int64_t((thread_cpu_seconds() - c0) * 1e9), std::memory_order_relaxed);
    });
  for (auto& th : pool) th.join();
  return 1e-9 * double(cpu_ns.load());
}

// Seconds of the process's CPU time, all threads.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A span of work in wall-clock seconds and in seconds of CPU time its threads ran for: under a
// load above the core count the second leaves out the time another process had the core.
struct Timing {
  double wall = 0, cpu = 0;
};

std::string loadavg() {
  char buf[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(buf, sizeof(buf), f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The three load averages (1, 5 and 15 minutes), for the log of each measurement.
std::string load3() {
  std::string s = loadavg();
  for (int spaces = 0, i = 0; i < int(s.size()); ++i)
    if (s[size_t(i)] == ' ' && ++spaces == 3) return s.substr(0, size_t(i));
  return s;
}

[[maybe_unused]] std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), " %.2f", s);
  return buf;
}

// Resident bytes of this process now (second field of /proc/self/statm, in pages).
uint64_t resident_bytes() {
  unsigned long long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

struct Spread {
  double min, median, max;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// ---- the two sides ----

struct Data {
  size_t n, nq;
  std::vector<float> points, queries;
};

// Whether this index is searched as built, its slots in insertion order.
bool g_as_built = false;

// This index through its port; `raw` sets the search breadth (not part of the port).
struct Quelm {
  quelm::CPIndex* raw = nullptr;
  std::unique_ptr<quelm::IndexPort> port;
  quelm::FilterBitset all = quelm::FilterBitset::all_set();

  Quelm() {
    quelm::HnswConfig cfg;
    cfg.flat_threshold = std::nullopt;
    cfg.m = kM;
    cfg.m_max0 = 2 * kM;
    cfg.ef_construction = kEfConstruction;
    cfg.metric = quelm::DistanceMetric::Euclidean;
    adopt(quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory()).value());
  }
  explicit Quelm(std::unique_ptr<quelm::CPIndex> idx) { adopt(std::move(idx)); }
  void adopt(std::unique_ptr<quelm::CPIndex> idx) {
    raw = idx.get();
    port = quelm::port_over(std::move(idx));
  }
  // Adds every point; then, unless g_as_built, moves the nodes into breadth-first slot order
  // as the engine does where it builds or loads an index.
  // Returns the time of the adds and of the renumbering.
  std::pair<Timing, Timing> build(const Data& d, unsigned threads) {
    const auto t0 = Clock::now();
    Timing adds, renumber;
    adds.cpu = pinned_for(d.n, threads, [&](size_t i) {
      std::vector<float> v(&d.points[i * kDim], &d.points[(i + 1) * kDim]);
      if (!port->add_node(quelm::u128(i), all, quelm::VectorRepresentations::full(std::move(v)), 0)) std::abort();
    });
    adds.wall = seconds_since(t0);
    const auto t1 = Clock::now();
    const double c1 = process_cpu_seconds();
    if (!g_as_built && !quelm::renumber_breadth_first(*port)) std::abort();
    renumber = {seconds_since(t1), process_cpu_seconds() - c1};
    return {adds, renumber};
  }
  void set_ef(size_t ef) { raw->set_ef_search(ef); }
  void query(const float* q, std::vector<uint64_t>& out) const {
    auto hits = port->search_nearest(std::span<const float>(q, kDim), {}, {}, all, kK, nullptr).value();
    out.clear();
    for (const auto& h : hits) out.push_back(uint64_t(h.id));
  }
};

#ifdef QUELM_BENCH_HNSWLIB
struct Hnswlib {
  hnswlib::L2Space space{kDim};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;

  explicit Hnswlib(size_t n) : index(std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, kM, kEfConstruction, kSeed)) {}
  std::pair<Timing, Timing> build(const Data& d, unsigned threads) {
    const auto t0 = Clock::now();
    Timing adds;
    adds.cpu = pinned_for(d.n, threads, [&](size_t i) { index->addPoint(&d.points[i * kDim], i); });
    adds.wall = seconds_since(t0);
    return {adds, Timing{}};
  }
  void set_ef(size_t ef) { index->setEf(ef); }
  void query(const float* q, std::vector<uint64_t>& out) const {
    auto pq = index->searchKnn(q, kK);
    out.clear();
    while (!pq.empty()) {
      out.push_back(pq.top().second);
      pq.pop();
    }
  }
};
#endif

// ---- build and memory, each in a process of its own ----

struct BuildFigures {
  Timing adds;      // the adds alone
  Timing renumber;  // the renumbering after them (this index)
  double bytes_per_node = 0;
};

template <class Side, class Make>
BuildFigures build_in_child(const Data& d, unsigned threads, Make make) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const uint64_t before = resident_bytes();
    std::unique_ptr<Side> side = make();
    const auto [adds, renumber] = side->build(d, threads);
    BuildFigures f{adds, renumber, double(resident_bytes() - before) / double(d.n)};
    if (write(fds[1], &f, sizeof(f)) != ssize_t(sizeof(f))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  BuildFigures f;
  const bool ok = read(fds[0], &f, sizeof(f)) == ssize_t(sizeof(f));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "index_bench: a build process failed\n");
    std::exit(1);
  }
  return f;
}

// ---- search ----

// Queries per second of one side over every query, repeated until kMeasureSeconds have passed
// (or `rounds` times when that is set). With g_cpu_time, per second of the threads' CPU time
// (times the thread count): time the threads were not running (another process had the core)
// does not count.
bool g_cpu_time = false;
// Queries per second of wall-clock time and per second of the threads' CPU time.
struct Qps {
  double wall = 0, cpu = 0;
};
template <class Side>
Qps measure_both(const Side& side, const Data& d, unsigned threads, size_t rounds = 0) {
  size_t done = 0, passes = 0;
  double cpu = 0;
  const auto start = Clock::now();
  do {
    cpu += pinned_for(d.nq, threads, [&](size_t i) {
      thread_local std::vector<uint64_t> out;
      side.query(&d.queries[i * kDim], out);
    });
    done += d.nq;
    ++passes;
  } while (rounds ? passes < rounds : seconds_since(start) < kMeasureSeconds);
  return {double(done) / seconds_since(start), double(done) * threads / cpu};
}
template <class Side>
double measure_qps(const Side& side, const Data& d, unsigned threads, size_t rounds = 0) {
  const Qps q = measure_both(side, d, threads, rounds);
  return g_cpu_time ? q.cpu : q.wall;
}

template <class Side>
double recall_of(const Side& side, const Data& d, const std::vector<std::vector<uint64_t>>& truth, unsigned threads) {
  std::vector<size_t> hits(d.nq, 0);
  pinned_for(d.nq, threads, [&](size_t i) {
    std::vector<uint64_t> got;
    side.query(&d.queries[i * kDim], got);
    for (uint64_t id : got) hits[i] += size_t(std::count(truth[i].begin(), truth[i].end(), id));
  });
  size_t total = 0;
  for (size_t h : hits) total += h;
  return double(total) / double(d.nq * kK);
}

// One side's curve: per breadth its recall and, per run, its queries per second.
struct Curve {
  std::vector<double> recall;                   // [run * breadths + breadth]
  std::vector<std::vector<double>> qps1, qpsn;  // [run][breadth]: wall-clock
  std::vector<std::vector<double>> cpu1, cpun;  // [run][breadth]: per CPU second of the threads
};

// Queries per second at `target` recall, interpolated on a log scale between the two breadths
// around it (breadths ascending); nothing when no breadth reaches it.
[[maybe_unused]] std::optional<double> qps_at_recall(const std::vector<double>& recall, const std::vector<double>& qps, double target) {
  for (size_t i = 0; i < recall.size(); ++i) {
    if (recall[i] < target) continue;
    if (i == 0 || recall[i - 1] >= recall[i]) return qps[i];
    const double t = (target - recall[i - 1]) / (recall[i] - recall[i - 1]);
    return std::exp(std::log(qps[i - 1]) + t * (std::log(qps[i]) - std::log(qps[i - 1])));
  }
  return std::nullopt;
}

[[maybe_unused]] void print_ratio_row(const char* what, const std::vector<double>& ratios) {
  if (ratios.empty()) {
    std::printf("| %s | not reached by both |\n", what);
    return;
  }
  const Spread s = spread_of(ratios);
  std::printf("| %s | %.2f / %.2f / %.2f |\n", what, s.min, s.median, s.max);
}

// A digest of the layer-0 lists and of the answers at three breadths, so that two versions of
// the index can be checked for the same graph and the same results.
uint64_t digest_of(Quelm& q, const Data& d) {
  uint64_t digest = 0xcbf29ce484222325ULL;
  auto mix = [&digest](uint64_t v) {
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((v >> (8 * b)) & 0xff)) * 0x100000001b3ULL;
  };
  for (size_t i = 0; i < d.n; ++i)
    for (quelm::u128 w : q.port->layer_neighbors(quelm::u128(i), 0)) mix(uint64_t(w));
  for (size_t ef : {50, 100, 200}) {
    q.set_ef(ef);
    for (size_t i = 0; i < d.nq; ++i) {
      const std::vector<quelm::Scored> hits =
          q.port->search_nearest(std::span<const float>(&d.queries[i * kDim], kDim), {}, {}, q.all, kK, nullptr).value();
      for (const auto& h : hits) {
        mix(uint64_t(h.id));
        mix(std::bit_cast<uint32_t>(h.score));
      }
    }
  }
  return digest;
}

int profile_quelm(const Data& d, unsigned threads) {
  Quelm q;
  const auto [adds, renumber] = q.build(d, threads);
  std::printf("quelm build: %.2f s on %u threads (adds %.2f s, renumbering %.3f s)\n", adds.wall + renumber.wall,
              threads, adds.wall, renumber.wall);
  for (size_t ef : {50, 100, 200}) {
    q.set_ef(ef);
    std::printf("ef %zu: %.0f queries per second, one thread\n", ef, measure_qps(q, d, 1, 2));
  }
  std::printf("quelm digest of layer-0 lists and answers: %016llx\n", static_cast<unsigned long long>(digest_of(q, d)));
  return 0;
}

// Whether two indexes over the same graph give the same answers at every breadth.
bool same_answers(Quelm& x, Quelm& y, const Data& d) {
  for (size_t ef : kBreadths) {
    x.set_ef(ef);
    y.set_ef(ef);
    for (size_t i = 0; i < d.nq; ++i) {
      auto a = x.port->search_nearest(std::span<const float>(&d.queries[i * kDim], kDim), {}, {}, x.all, kK, nullptr).value();
      auto b = y.port->search_nearest(std::span<const float>(&d.queries[i * kDim], kDim), {}, {}, y.all, kK, nullptr).value();
      if (a.size() != b.size()) return false;
      for (size_t j = 0; j < a.size(); ++j)
        if (a[j].id != b[j].id || std::bit_cast<uint32_t>(a[j].score) != std::bit_cast<uint32_t>(b[j].score))
          return false;
    }
  }
  return true;
}

// Times two indexes over the same graph against each other, alternating, pinned, at every
// breadth on one thread and on `threads`, and prints each one's median queries per second and
// the ratio of the second over the first (min / median / max over the runs).
void time_layouts(Quelm& first, Quelm& second, const char* a, const char* b, const Data& d, unsigned threads,
                  size_t runs) {
  const size_t nb = std::size(kBreadths);
  // [1 thread or `threads`][breadth][run]
  std::vector<std::vector<double>> ratio[2], qa[2], qb[2];
  for (int t = 0; t < 2; ++t) ratio[t] = qa[t] = qb[t] = std::vector<std::vector<double>>(nb);
  size_t turn = 0;
  for (size_t r = 0; r < runs; ++r)
    for (size_t i = 0; i < nb; ++i) {
      first.set_ef(kBreadths[i]);
      second.set_ef(kBreadths[i]);
      for (int t = 0; t < 2; ++t) {
        const unsigned n = t == 0 ? 1 : threads;
        double fa = 0, fb = 0;
        auto one = [&] { fa = measure_qps(first, d, n); };
        auto two = [&] { fb = measure_qps(second, d, n); };
        if (turn++ % 2 == 0) one(), two();
        else two(), one();
        ratio[t][i].push_back(fb / fa), qa[t][i].push_back(fa), qb[t][i].push_back(fb);
      }
    }
  std::printf("\n%s against %s: median queries per second, and %s over %s, min / median / max over %zu runs "
              "(load %s):\n\n"
              "| ef | %s, 1 thread | %s, 1 thread | ratio, 1 thread "
              "| %s, %u threads | %s, %u threads | ratio, %u threads |\n"
              "|---|---|---|---|---|---|---|\n",
              b, a, b, a, runs, loadavg().c_str(), a, b, a, threads, b, threads, threads);
  for (size_t i = 0; i < nb; ++i) {
    std::printf("| %zu |", kBreadths[i]);
    for (int t = 0; t < 2; ++t) {
      const Spread s = spread_of(ratio[t][i]);
      std::printf(" %.0f | %.0f | %.2f / %.2f / %.2f |", spread_of(qa[t][i]).median, spread_of(qb[t][i]).median, s.min,
                  s.median, s.max);
    }
    std::printf("\n");
  }
  // One figure per run over every breadth: the geometric mean of the ratios.
  std::printf("| every ef, geometric mean |");
  for (int t = 0; t < 2; ++t) {
    std::vector<double> per_run;
    for (size_t r = 0; r < runs; ++r) {
      double log_sum = 0;
      for (size_t i = 0; i < nb; ++i) log_sum += std::log(ratio[t][i][r]);
      per_run.push_back(std::exp(log_sum / double(nb)));
    }
    const Spread s = spread_of(per_run);
    std::printf(" | | %.2f / %.2f / %.2f |", s.min, s.median, s.max);
  }
  std::printf("\n");
}

// The same graph in three layouts: as built (slots in insertion order), saved and loaded again
// (slots in the file's breadth-first order), and as built after renumber_breadth_first (the
// file's order in place). All answer every query alike.
int compare_layouts(const Data& d, unsigned threads, size_t runs) {
  g_cpu_time = true;  // the three sides do the same work: the machine's load is what varies
  Quelm built;
  built.build(d, threads);
  built.set_ef(kBreadths[0]);  // the file holds the search breadth: the same for both saves
  auto bytes = quelm::serialize_to_bytes(*built.raw, 0);
  if (!bytes) std::abort();
  auto reloaded = quelm::deserialize_from_bytes(quelm::ByteView(bytes->data(), bytes->size()));
  if (!reloaded) std::abort();
  Quelm loaded(std::move(*reloaded));
  if (!same_answers(built, loaded, d)) {
    std::fprintf(stderr, "index_bench: the loaded index answers differently\n");
    return 1;
  }
  time_layouts(built, loaded, "built", "loaded", d, threads, runs);

  auto t0 = Clock::now();
  if (!built.raw->renumber_breadth_first()) std::abort();
  std::printf("\nrenumber_breadth_first: %.3f s\n", seconds_since(t0));
  built.set_ef(kBreadths[0]);
  auto again = quelm::serialize_to_bytes(*built.raw, 0);
  if (!again || *again != *bytes) {
    size_t at = 0;
    while (again && at < std::min(again->size(), bytes->size()) && (*again)[at] == (*bytes)[at]) ++at;
    std::fprintf(stderr, "index_bench: the renumbered index saves other bytes (from byte %zu of %zu)\n", at,
                 bytes->size());
    return 1;
  }
  if (!same_answers(built, loaded, d)) {
    std::fprintf(stderr, "index_bench: the renumbered index answers differently\n");
    return 1;
  }
  time_layouts(loaded, built, "loaded", "renumbered", d, threads, runs);
  std::printf("\nload after: %s\n", loadavg().c_str());
  return 0;
}

#ifdef QUELM_BENCH_HNSWLIB
// Search alone, on indexes built once and kept in `dir` (built on `threads` threads and saved
// when the files are missing), so that two versions of this index's search can be timed on the
// same graph without a build each: every breadth of `breadth_list` (comma-separated) on one thread and on `threads`,
// the sides alternating, queries per second of the threads' CPU time with the recall, `runs`
// times, and the ratio's min / median / max.
int search_cached(const Data& d, unsigned threads, size_t runs, const std::string& dir, const char* breadth_list) {
  const std::string qpath = dir + "/quelm.index", hpath = dir + "/hnswlib.index";
  std::unique_ptr<Quelm> q;
  std::unique_ptr<Hnswlib> h = std::make_unique<Hnswlib>(d.n);
  if (FILE* f = std::fopen(qpath.c_str(), "rb")) {
    std::vector<uint8_t> bytes;
    uint8_t buf[1 << 16];
    for (size_t got; (got = std::fread(buf, 1, sizeof(buf), f)) > 0;) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
    auto loaded = quelm::deserialize_from_bytes(quelm::ByteView(bytes.data(), bytes.size()));
    if (!loaded) std::abort();
    q = std::make_unique<Quelm>(std::move(*loaded));
    h->index->loadIndex(hpath, &h->space, d.n);
  } else {
    q = std::make_unique<Quelm>();
    q->build(d, threads);
    h->build(d, threads);
    auto bytes = quelm::serialize_to_bytes(*q->raw, 0);
    if (!bytes) std::abort();
    FILE* out = std::fopen(qpath.c_str(), "wb");
    if (!out || std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size()) std::abort();
    std::fclose(out);
    h->index->saveIndex(hpath);
  }
  const auto truth = quelm::bench::exact_top_k(d.points, d.n, d.queries, d.nq, kDim, kK, threads);
  std::vector<size_t> breadths;
  for (const char* p = breadth_list; *p;) {
    char* end = nullptr;
    breadths.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  size_t turn = 0;
  for (size_t ef : breadths) {
    q->set_ef(ef);
    h->set_ef(ef);
    std::printf("ef %zu: recall quelm %.4f, hnswlib %.4f\n", ef, recall_of(*q, d, truth, threads),
                recall_of(*h, d, truth, threads));
    for (unsigned t : {1u, threads}) {
      std::vector<double> ratio, qa, ha, wall_ratio;
      for (size_t r = 0; r < runs; ++r) {
        Qps a, b;
        auto one = [&] { a = measure_both(*q, d, t); };
        auto two = [&] { b = measure_both(*h, d, t); };
        if (turn++ % 2 == 0) one(), two();
        else two(), one();
        ratio.push_back(a.cpu / b.cpu), qa.push_back(a.cpu), ha.push_back(b.cpu), wall_ratio.push_back(a.wall / b.wall);
      }
      const Spread s = spread_of(ratio), w = spread_of(wall_ratio);
      std::printf("  %u thread%s: quelm %.0f, hnswlib %.0f queries per CPU second (medians); ratio %.2f / %.2f / %.2f, "
                  "wall clock %.2f / %.2f / %.2f | load %s\n",
                  t, t == 1 ? "" : "s", spread_of(qa).median, spread_of(ha).median, s.min, s.median, s.max, w.min,
                  w.median, w.max, load3().c_str());
    }
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  g_cpus = allowed_cpus();
  Data d;
  d.n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  d.nq = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const unsigned threads = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : unsigned(g_cpus.size());
  const size_t nc = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
  const float spread = argc > 5 ? std::strtof(argv[5], nullptr) : 0.35f;
  const size_t runs = std::max<size_t>(1, argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 3);
  const std::string_view mode = argc > 7 ? argv[7] : "";

  std::mt19937 gen(kSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(nc, kDim, gen);
  d.points = quelm::bench::clustered(d.n, gen, centres, nc, spread);
  d.queries = quelm::bench::clustered(d.nq, gen, centres, nc, spread);
  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u), %zu queries; "
              "M %d, ef_construction %d; %u threads on cores",
              d.n, kDim, nc, double(spread), kSeed, d.nq, kM, kEfConstruction, threads);
  for (unsigned t = 0; t < threads; ++t) std::printf(" %d", g_cpus[t % g_cpus.size()]);
  std::printf("; %zu runs\nkernels: %u lanes\nload before: %s\n", runs, quelm::kernels().lanes, loadavg().c_str());
  g_as_built = mode == "as-built" || mode == "layout";
  if (mode == "quelm") return profile_quelm(d, threads);
  if (mode == "layout") return compare_layouts(d, threads, runs);
#ifdef QUELM_BENCH_HNSWLIB
  if (mode == "cached") return search_cached(d, threads, runs, argc > 8 ? argv[8] : ".", argc > 9 ? argv[9] : "256,384,512");
#endif
#ifndef QUELM_BENCH_HNSWLIB
  std::printf("built without hnswlib's header (Debian's libhnswlib-dev): only the modes quelm and layout run\n");
  return 1;
#else

  auto t0 = Clock::now();
  const auto truth = quelm::bench::exact_top_k(d.points, d.n, d.queries, d.nq, kDim, kK, threads);
  std::printf("exact top-%d: %.1f s\n", kK, seconds_since(t0));

  // Per run: each side's one-thread build in a process of its own (memory too), then both
  // search indexes built afresh on `threads` threads here, then the sweep. The sides alternate
  // at every measurement, and each measurement is logged with the load before and after it.
  const size_t nb = std::size(kBreadths);
  std::vector<BuildFigures> q1(runs), h1(runs), qn(runs), hn(runs);
  Curve cq, ch;
  for (Curve* c : {&cq, &ch}) {
    c->recall.assign(runs * nb, 0.0);
    c->qps1 = c->qpsn = c->cpu1 = c->cpun = std::vector<std::vector<double>>(runs, std::vector<double>(nb));
  }
  size_t turn = 0;
  // Runs a and b in alternating order.
  auto both = [&turn](const std::function<void()>& a, const std::function<void()>& b) {
    if (turn++ % 2 == 0) a(), b();
    else b(), a();
  };
  std::printf("\nEvery measurement, with the load average before -> after it:\n\n");
  for (size_t r = 0; r < runs; ++r) {
    auto child = [&](const char* who, BuildFigures& f, auto make_and_build) {
      const std::string before = load3();
      f = make_and_build();
      std::printf("run %zu, %s build on 1 thread: adds %.2f s (CPU %.2f s), renumbering %.3f s (CPU %.3f s), %.0f bytes "
                  "a node | load %s -> %s\n",
                  r + 1, who, f.adds.wall, f.adds.cpu, f.renumber.wall, f.renumber.cpu, f.bytes_per_node,
                  before.c_str(), load3().c_str());
    };
    both([&] { child("quelm", q1[r], [&] { return build_in_child<Quelm>(d, 1, [] { return std::make_unique<Quelm>(); }); }); },
         [&] {
           child("hnswlib", h1[r],
                 [&] { return build_in_child<Hnswlib>(d, 1, [&] { return std::make_unique<Hnswlib>(d.n); }); });
         });

    std::unique_ptr<Quelm> quelm_side;
    std::unique_ptr<Hnswlib> hnsw_side;
    auto parent = [&](const char* who, BuildFigures& f, auto&& build) {
      const std::string before = load3();
      std::tie(f.adds, f.renumber) = build();
      std::printf("run %zu, %s build on %u threads: adds %.2f s (CPU %.2f s), renumbering %.3f s (CPU %.3f s) | load %s "
                  "-> %s\n",
                  r + 1, who, threads, f.adds.wall, f.adds.cpu, f.renumber.wall, f.renumber.cpu, before.c_str(),
                  load3().c_str());
    };
    both(
        [&] {
          parent("quelm", qn[r], [&] {
            quelm_side = std::make_unique<Quelm>();
            return quelm_side->build(d, threads);
          });
        },
        [&] {
          parent("hnswlib", hn[r], [&] {
            hnsw_side = std::make_unique<Hnswlib>(d.n);
            return hnsw_side->build(d, threads);
          });
        });
    for (size_t b = 0; b < nb; ++b) {
      quelm_side->set_ef(kBreadths[b]);
      hnsw_side->set_ef(kBreadths[b]);
      cq.recall[r * nb + b] = recall_of(*quelm_side, d, truth, threads);
      ch.recall[r * nb + b] = recall_of(*hnsw_side, d, truth, threads);
    }
    for (size_t b = 0; b < nb; ++b) {
      quelm_side->set_ef(kBreadths[b]);
      hnsw_side->set_ef(kBreadths[b]);
      for (unsigned t : {1u, threads}) {
        auto measure = [&](const char* who, Curve& c, auto& side) {
          const std::string before = load3();
          const Qps q = measure_both(side, d, t);
          (t == 1 ? c.qps1 : c.qpsn)[r][b] = q.wall;
          (t == 1 ? c.cpu1 : c.cpun)[r][b] = q.cpu;
          std::printf("run %zu, ef %zu, %u thread%s, %s: %.0f queries per second (%.0f per CPU second) | load %s -> %s\n",
                      r + 1, kBreadths[b], t, t == 1 ? "" : "s", who, q.wall, q.cpu, before.c_str(), load3().c_str());
        };
        both([&] { measure("quelm", cq, *quelm_side); }, [&] { measure("hnswlib", ch, *hnsw_side); });
      }
    }
  }
  const std::string load_after = loadavg();

  auto seconds_of = [](const std::vector<BuildFigures>& v, double (*f)(const BuildFigures&)) {
    std::string out;
    for (const BuildFigures& b : v) out += fmt_seconds(f(b));
    return out;
  };
  auto adds_of = [](const BuildFigures& b) { return b.adds.wall; };
  auto whole_of = [](const BuildFigures& b) { return b.adds.wall + b.renumber.wall; };
  auto renumber_of = [](const BuildFigures& b) { return b.renumber.wall; };
  auto adds_cpu_of = [](const BuildFigures& b) { return b.adds.cpu; };
  auto whole_cpu_of = [](const BuildFigures& b) { return b.adds.cpu + b.renumber.cpu; };
  std::printf("\nBuild seconds per run, adds alone: quelm 1 thread%s; hnswlib 1 thread%s; quelm %u threads%s; "
              "hnswlib %u threads%s\n",
              seconds_of(q1, adds_of).c_str(), seconds_of(h1, adds_of).c_str(), threads, seconds_of(qn, adds_of).c_str(),
              threads, seconds_of(hn, adds_of).c_str());
  std::printf("Build CPU seconds per run, adds alone: quelm 1 thread%s; hnswlib 1 thread%s; quelm %u threads%s; "
              "hnswlib %u threads%s\n",
              seconds_of(q1, adds_cpu_of).c_str(), seconds_of(h1, adds_cpu_of).c_str(), threads,
              seconds_of(qn, adds_cpu_of).c_str(), threads, seconds_of(hn, adds_cpu_of).c_str());
  std::printf("Renumbering seconds per run: 1 thread%s; %u threads%s\n", seconds_of(q1, renumber_of).c_str(), threads,
              seconds_of(qn, renumber_of).c_str());
  std::printf("Memory per node (resident growth over a one-thread build): quelm");
  for (const BuildFigures& b : q1) std::printf(" %.0f", b.bytes_per_node);
  std::printf("; hnswlib");
  for (const BuildFigures& b : h1) std::printf(" %.0f", b.bytes_per_node);
  std::printf(" bytes\n\nMedian over %zu runs (recall too: each run builds afresh):\n\n", runs);
  std::printf("| ef | quelm recall@10 | hnswlib recall@10 | quelm 1 thread | hnswlib 1 thread | quelm %u threads | hnswlib %u threads |\n"
              "|---|---|---|---|---|---|---|\n",
              threads, threads);
  auto median_at = [&](const std::vector<std::vector<double>>& m, size_t b) {
    std::vector<double> v;
    for (size_t r = 0; r < runs; ++r) v.push_back(m[r][b]);
    return spread_of(v).median;
  };
  auto recall_at = [&](const Curve& c, size_t b) {
    std::vector<double> v;
    for (size_t r = 0; r < runs; ++r) v.push_back(c.recall[r * nb + b]);
    return spread_of(v).median;
  };
  for (size_t b = 0; b < nb; ++b)
    std::printf("| %zu | %.4f | %.4f | %.0f | %.0f | %.0f | %.0f |\n", kBreadths[b], recall_at(cq, b), recall_at(ch, b),
                median_at(cq.qps1, b), median_at(ch.qps1, b), median_at(cq.qpsn, b), median_at(ch.qpsn, b));

  std::printf("\nquelm over hnswlib, min / median / max over %zu runs:\n\n| figure | ratio |\n|---|---|\n", runs);
  for (bool cpu : {false, true})
    for (double target : kRecalls)
      for (unsigned t : {1u, threads}) {
        std::vector<double> ratios;
        for (size_t r = 0; r < runs; ++r) {
          auto run_of = [&](const std::vector<double>& v) {
            return std::vector<double>(v.begin() + std::ptrdiff_t(r * nb), v.begin() + std::ptrdiff_t((r + 1) * nb));
          };
          auto qps_of = [&](const Curve& c) { return (cpu ? (t == 1 ? c.cpu1 : c.cpun) : (t == 1 ? c.qps1 : c.qpsn))[r]; };
          auto a = qps_at_recall(run_of(cq.recall), qps_of(cq), target);
          auto b = qps_at_recall(run_of(ch.recall), qps_of(ch), target);
          if (a && b) ratios.push_back(*a / *b);
        }
        const std::string what = std::string(cpu ? "search queries per CPU second" : "search QPS") + " at recall " +
                                 std::to_string(target).substr(0, 4) + ", " + std::to_string(t) +
                                 (t == 1 ? " thread" : " threads");
        print_ratio_row(what.c_str(), ratios);
      }
  auto ratios = [&](const std::vector<BuildFigures>& q, const std::vector<BuildFigures>& h, auto f) {
    std::vector<double> out;
    for (size_t r = 0; r < runs; ++r) out.push_back(f(q[r]) / f(h[r]));
    return out;
  };
  const std::string tn = std::to_string(threads) + " threads";
  print_ratio_row("adds alone against addPoint, 1 thread (time)", ratios(q1, h1, adds_of));
  print_ratio_row(("adds alone against addPoint, " + tn + " (time)").c_str(), ratios(qn, hn, adds_of));
  print_ratio_row("whole build (adds and renumbering) against addPoint, 1 thread (time)", ratios(q1, h1, whole_of));
  print_ratio_row(("whole build (adds and renumbering) against addPoint, " + tn + " (time)").c_str(),
                  ratios(qn, hn, whole_of));
  print_ratio_row("adds alone against addPoint, 1 thread (CPU time)", ratios(q1, h1, adds_cpu_of));
  print_ratio_row(("adds alone against addPoint, " + tn + " (CPU time)").c_str(), ratios(qn, hn, adds_cpu_of));
  print_ratio_row("whole build against addPoint, 1 thread (CPU time)", ratios(q1, h1, whole_cpu_of));
  print_ratio_row(("whole build against addPoint, " + tn + " (CPU time)").c_str(), ratios(qn, hn, whole_cpu_of));
  std::vector<double> mem;
  for (size_t r = 0; r < runs; ++r) mem.push_back(q1[r].bytes_per_node / h1[r].bytes_per_node);
  print_ratio_row("memory per node", mem);
  std::printf("\nload after: %s\n", load_after.c_str());
  return 0;
#endif
}

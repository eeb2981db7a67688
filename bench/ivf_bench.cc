// The IVF index as users reach it, through the index port, on data dumped for a peer in another
// process (bench/ivf_bench_faiss.py drives both sides and compares them at equal recall).
//
//   ivf_bench dump DIR [points=100000] [queries=1000] [clusters=100] [spread=0.35]
//       writes DIR/base.f32, DIR/queries.f32 (row-major float32), DIR/truth.u64 (the exact
//       ten nearest of each query by Euclidean distance) and DIR/shape (points queries dim k)
//   ivf_bench run DIR CPUS PROBES
//       CPUS: the cores to use, e.g. 4-7 or 4,5,6,7 (their count is the thread count);
//       PROBES: comma-separated probe counts, e.g. 1,2,5,10,20
//   ivf_bench serve DIR CPUS
//       the same measurements on command, one a line on stdin: "build", "probe P", "quit"
//       (bench/ivf_bench_faiss.py drives both sides this way, alternating per measurement)
//   ivf_bench build DIR CPUS REPEATS
//       only IvfIndex::build on the dumped rows (Euclidean), REPEATS times, for profiles
//
// `run` fills an index of kind Ivf (Euclidean) through the port on the given cores, times the
// IVF build (the first search, which trains and lists; on the TBB pool in an arena of the
// thread count), then for each probe count measures recall@10 and queries per second on one
// core (one query per call) and on all the given cores (one query per call per thread, each
// thread pinned to its core), the best of four quarter-second windows. Only the search calls
// are timed. One JSON object per line.
#include <sched.h>
#include <time.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/index_port.h"
#include "index/ivf_index.h"

namespace {

using quelm::bench::Clock;
using quelm::bench::seconds_since;
constexpr size_t kDim = 128, kK = 10;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ivf_bench: %s\n", what.c_str());
  std::exit(2);
}

template <class T>
void write_file(const std::string& path, const std::vector<T>& v) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(v.data(), sizeof(T), v.size(), f) != v.size() || std::fclose(f) != 0) fail("cannot write " + path);
}

template <class T>
std::vector<T> read_file(const std::string& path, size_t count) {
  std::vector<T> v(count);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(v.data(), sizeof(T), count, f) != count) fail("cannot read " + path);
  std::fclose(f);
  return v;
}

std::vector<int> parse_cpus(const std::string& s) {
  std::vector<int> cpus;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    const std::string part = s.substr(pos, end - pos);
    const size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) cpus.push_back(c);
    pos = end + 1;
  }
  if (cpus.empty()) fail("no cores given");
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) fail("cannot pin to core " + std::to_string(cpu));
}

int dump(int argc, char** argv) {
  const std::string dir = argv[2];
  const size_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const size_t nq = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  const size_t nc = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 100;
  const float spread = argc > 6 ? std::strtof(argv[6], nullptr) : 0.35f;
  std::mt19937 gen(quelm::bench::kClusteredSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(nc, kDim, gen);
  const std::vector<float> data = quelm::bench::clustered(n, gen, centres, nc, spread);
  const std::vector<float> queries = quelm::bench::clustered(nq, gen, centres, nc, spread);
  const auto truth = quelm::bench::exact_top_k(data, n, queries, nq, kDim, kK, std::thread::hardware_concurrency());
  std::vector<uint64_t> flat;
  for (const auto& t : truth) flat.insert(flat.end(), t.begin(), t.end());
  write_file(dir + "/base.f32", data);
  write_file(dir + "/queries.f32", queries);
  write_file(dir + "/truth.u64", flat);
  FILE* f = std::fopen((dir + "/shape").c_str(), "w");
  if (!f) fail("cannot write the shape");
  std::fprintf(f, "%zu %zu %zu %zu\n", n, nq, kDim, kK);
  std::fclose(f);
  std::printf("{\"dumped\": \"%s\", \"points\": %zu, \"queries\": %zu, \"clusters\": %zu, \"spread\": %.2f}\n",
              dir.c_str(), n, nq, nc, double(spread));
  return 0;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

struct Rates {
  double wall = 0.0;  // calls per second of the longest thread's wall time inside the calls
  double cpu = 0.0;   // calls per second of the threads' own processor time inside the calls
};

// Queries per second over the search calls alone: every thread (pinned to its core) answers
// the queries from its own offset round and round for about a quarter of a second; the rate is
// all calls over the longest thread's time inside them. Beside it the rate per processor second
// the threads spent inside the calls, which other tenants of the cores do not stretch.
Rates window_qps(const std::vector<int>& cpus, size_t nq, const std::function<void(size_t)>& query) {
  std::vector<double> busy(cpus.size(), 0.0), cpu(cpus.size(), 0.0);
  std::vector<uint64_t> calls(cpus.size(), 0);
  auto work = [&](size_t t) {
    pin_to(cpus[t]);
    const auto start = Clock::now();
    size_t i = t * nq / cpus.size();
    double inside = 0.0, inside_cpu = 0.0;
    uint64_t done = 0;
    while (seconds_since(start) < 0.25) {
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_seconds();
      for (size_t j = 0; j < 64; ++j, i = (i + 1) % nq) query(i);
      inside_cpu += thread_cpu_seconds() - c0;
      inside += seconds_since(t0);
      done += 64;
    }
    busy[t] = inside;
    cpu[t] = inside_cpu;
    calls[t] = done;
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < cpus.size(); ++t) pool.emplace_back(work, t);
  for (auto& th : pool) th.join();
  uint64_t total = 0;
  double cpu_total = 0.0;
  for (uint64_t c : calls) total += c;
  for (double c : cpu) cpu_total += c;
  return {double(total) / *std::max_element(busy.begin(), busy.end()), double(total) / cpu_total};
}

// The best of four windows: on a shared machine the other tenants only ever slow a window down,
// so the best one is the nearest to the index's own speed. The FAISS side measures the same way.
Rates measure_qps(const std::vector<int>& cpus, size_t nq, const std::function<void(size_t)>& query) {
  Rates best;
  for (int w = 0; w < 4; ++w) {
    const Rates r = window_qps(cpus, nq, query);
    best.wall = std::max(best.wall, r.wall);
    best.cpu = std::max(best.cpu, r.cpu);
  }
  return best;
}

std::vector<uint64_t> parse_probes(const std::string& list) {
  std::vector<uint64_t> probes;
  for (size_t pos = 0; pos < list.size();) {
    const size_t end = std::min(list.find(',', pos), list.size());
    probes.push_back(std::stoull(list.substr(pos, end - pos)));
    pos = end + 1;
  }
  return probes;
}

// One side's process: the dumped data, the index once built, and the measurements on it.
class Session {
 public:
  Session(const std::string& dir, std::vector<int> cpus) : cpus_(std::move(cpus)), arena_(int(cpus_.size())) {
    FILE* f = std::fopen((dir + "/shape").c_str(), "r");
    if (!f || std::fscanf(f, "%zu %zu %zu %zu", &n_, &nq_, &dim_, &k_) != 4 || dim_ != kDim || k_ != kK)
      fail("bad shape file");
    std::fclose(f);
    data_ = read_file<float>(dir + "/base.f32", n_ * dim_);
    queries_ = read_file<float>(dir + "/queries.f32", nq_ * dim_);
    truth_ = read_file<uint64_t>(dir + "/truth.u64", nq_ * k_);
    // Made before any thread is pinned: TBB sizes its pool from the process's cores, and its
    // workers inherit the affinity of the thread that starts them.
    arena_.initialize();
    cfg_.metric = quelm::DistanceMetric::Euclidean;
    cfg_.index_kind = quelm::IndexType::Ivf;
    // The graph is not what is measured here: a sparse one keeps the insertions quick.
    cfg_.m = 4;
    cfg_.m_max0 = 8;
    cfg_.ef_construction = 8;
  }

  // Fills an index of kind Ivf through the port on the given cores (not timed), then times its
  // first search, which trains and lists: in the arena of the thread count, unpinned within
  // the process's cores.
  void build() {
    auto owned = quelm::CPIndex::init(cfg_, quelm::IndexBackend::in_memory()).value();
    index_ = owned.get();
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < cpus_.size(); ++t)
      pool.emplace_back([&, t] {
        pin_to(cpus_[t]);
        for (size_t i; (i = next.fetch_add(1)) < n_;) {
          auto v = quelm::VectorRepresentations::full(std::vector<float>(&data_[i * dim_], &data_[(i + 1) * dim_]));
          if (!index_->add_with_level(quelm::u128(i), all_, std::move(v), 0, 0)) std::abort();
        }
      });
    for (auto& th : pool) th.join();
    port_ = quelm::port_over(std::move(owned));
    double build = 0.0, build_cpu = 0.0;
    arena_.execute([&] {
      const double c0 = process_cpu_seconds();
      const auto t0 = Clock::now();
      if (search(0).empty()) fail("the first search found nothing");
      build = seconds_since(t0);
      build_cpu = process_cpu_seconds() - c0;
    });
    built_ = index_->ivf_bytes();
    if (!built_) fail("no IVF after the first search");
    std::printf("{\"side\": \"quelm\", \"threads\": %zu, \"build_s\": %.4f, \"build_cpu_s\": %.4f, \"lists\": %llu}\n",
                cpus_.size(), build, build_cpu, (unsigned long long)quelm::IvfIndex::list_count_for(n_));
    std::fflush(stdout);
  }

  // Recall@10 and queries per second at `p` probes: one core (one query per call) and all the
  // given cores (one query per call per thread, each thread pinned to its core).
  void probe(uint64_t p) {
    if (!port_) fail("probe before build");
    pin_to(cpus_[0]);
    // The port has no probe setting: the built IVF goes back into the slot with another one.
    auto ivf = quelm::IvfIndex::deserialize_from_bytes(*built_);
    ivf->set_n_probe(p);
    index_->load_ivf(std::move(*ivf));
    size_t hits = 0;
    for (size_t i = 0; i < nq_; ++i)
      for (const auto& h : search(i)) hits += std::count(&truth_[i * k_], &truth_[(i + 1) * k_], uint64_t(h.id));
    auto one = [&](size_t i) {
      if (search(i).empty()) std::abort();
    };
    const Rates one_core = measure_qps({cpus_[0]}, nq_, one);
    const Rates all_cores = measure_qps(cpus_, nq_, one);
    std::printf(
        "{\"side\": \"quelm\", \"probes\": %llu, \"recall\": %.4f, \"qps1\": %.1f, \"qps1_cpu\": %.1f, \"qpsn\": "
        "%.1f}\n",
        (unsigned long long)p, double(hits) / double(nq_ * k_), one_core.wall, one_core.cpu, all_cores.wall);
    std::fflush(stdout);
  }

 private:
  std::vector<quelm::Scored> search(size_t i) const {
    return port_->search(std::span<const float>(&queries_[i * dim_], dim_), all_, kK, nullptr, cfg_.metric).value();
  }

  std::vector<int> cpus_;
  tbb::task_arena arena_;
  size_t n_ = 0, nq_ = 0, dim_ = 0, k_ = 0;
  std::vector<float> data_, queries_;
  std::vector<uint64_t> truth_;
  quelm::HnswConfig cfg_;
  const quelm::FilterBitset all_ = quelm::FilterBitset::all_set();
  quelm::CPIndex* index_ = nullptr;
  std::unique_ptr<quelm::IndexPort> port_;
  std::optional<quelm::Bytes> built_;
};

int run(char** argv) {
  Session session(argv[2], parse_cpus(argv[3]));
  session.build();
  for (uint64_t p : parse_probes(argv[4])) session.probe(p);
  return 0;
}

// Measurements on command, one a line on stdin ("build", "probe P", "quit"), so that a driver
// can alternate the sides measurement by measurement.
int serve(char** argv) {
  Session session(argv[2], parse_cpus(argv[3]));
  std::printf("{\"side\": \"quelm\", \"ready\": true}\n");
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string cmd(line, std::strcspn(line, "\r\n"));
    if (cmd == "build") {
      session.build();
    } else if (cmd.rfind("probe ", 0) == 0) {
      session.probe(std::stoull(cmd.substr(6)));
    } else if (cmd == "quit") {
      break;
    } else {
      fail("unknown command " + cmd);
    }
  }
  return 0;
}

// The IVF build alone, straight from the dumped rows, repeated: what a profile of the training
// and listing should look at.
int build_only(char** argv) {
  const std::string dir = argv[2];
  const std::vector<int> cpus = parse_cpus(argv[3]);
  const int repeats = std::atoi(argv[4]);
  size_t n = 0, nq = 0, dim = 0, k = 0;
  FILE* f = std::fopen((dir + "/shape").c_str(), "r");
  if (!f || std::fscanf(f, "%zu %zu %zu %zu", &n, &nq, &dim, &k) != 4) fail("bad shape file");
  std::fclose(f);
  const auto data = read_file<float>(dir + "/base.f32", n * dim);
  tbb::task_arena arena{int(cpus.size())};
  for (int r = 0; r < repeats; ++r) {
    std::vector<quelm::IvfEntry> entries(n);
    for (size_t i = 0; i < n; ++i) {
      entries[i].id = i;
      entries[i].bitset = quelm::FilterBitset::all_set();
      entries[i].vector.assign(&data[i * dim], &data[(i + 1) * dim]);
    }
    const quelm::IvfParams params{quelm::IvfIndex::list_count_for(n), 10, quelm::DistanceMetric::Euclidean};
    double s = 0.0, cpu = 0.0;
    arena.execute([&] {
      const double c0 = process_cpu_seconds();
      const auto t0 = Clock::now();
      const quelm::IvfIndex ivf = quelm::IvfIndex::build(std::move(entries), params);
      s = seconds_since(t0);
      cpu = process_cpu_seconds() - c0;
    });
    // The processor time of all threads beside the wall time: on a busy machine the wall time
    // also holds the waits for cores that other tenants hold.
    std::printf("{\"side\": \"quelm\", \"threads\": %zu, \"ivf_build_s\": %.4f, \"cpu_s\": %.4f}\n", cpus.size(),
                s, cpu);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump" && argc > 2) return dump(argc, argv);
  if (mode == "run" && argc > 4) return run(argv);
  if (mode == "serve" && argc > 3) return serve(argv);
  if (mode == "build" && argc > 4) return build_only(argv);
  std::fprintf(stderr,
               "usage: ivf_bench dump DIR [points] [queries] [clusters] [spread]\n"
               "       ivf_bench run DIR CPUS PROBES\n"
               "       ivf_bench serve DIR CPUS\n"
               "       ivf_bench build DIR CPUS REPEATS\n");
  return 2;
}

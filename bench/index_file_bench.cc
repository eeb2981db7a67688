// Saves and loads the vector-index file of a clustered 100,000 x 128 index against the limit of
// the disk under it: a plain sequential write + fsync of the same bytes in 1 MiB pieces, and a
// plain read of them into a new buffer, in the same directory.
//
//   taskset -c 6-7 index_file_bench [dir=.] [points=100000] [runs=3]
//
// Every run builds the index afresh (so build-to-build variation is in the spread) and times
// each case once as a pair, the side that goes first switching at every measurement; the load
// (/proc/loadavg) is printed before and after each. The tables give the median seconds of each
// side and min / median / max over the runs of the speed ratio (the raw side's time over this
// index's: 1.0 is as fast, above 1 faster), and the median CPU seconds the process spent on
// each side (steadier than the wall clock on a loaded machine). Build threads follow the cores the process may use,
// so pin it with taskset. "warm" reads find the file in the page cache; before a "cold" call
// (either side) its file's pages are dropped with posix_fadvise(DONTNEED), untimed.
//
//   index_file_bench <dir> <points> <runs> save|load|map [keep]
// builds the index once and then only saves it, or loads it (copy or mapped mode), `runs`
// times, after printing "profiling", for a profiler attached then; a load reuses a file an
// earlier "save keep" left, so that two builds of the loader can be timed over one file.
//
//   index_file_bench <dir> <points> serve
// is driven by bench/index_file_bench_hnswlib.py: it writes the points to <dir>/base.f32, and
// for each line read prints one figure: "build" builds the index afresh and saves it ("ready
// <bytes>"), "save", "load" and "map" time one call ("seconds <s> cpu <CPU seconds>").
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_persist.h"

namespace {

namespace fs = std::filesystem;
using quelm::bench::Clock;
using quelm::bench::parallel_for;
using quelm::bench::seconds_since;
constexpr int kDim = 128, kM = 32, kEfConstruction = 100;
constexpr size_t kClusters = 100;
constexpr float kSpread = 0.35f;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "index_file_bench: %s\n", what.c_str());
  std::exit(1);
}

int open_or_die(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) die("cannot open " + p.string() + ": " + std::strerror(errno));
  return fd;
}

unsigned allowed_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

// User and system time of every thread of the process so far.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Drops the file's pages from the page cache and returns the share of it still resident.
double drop_cache(const fs::path& p) {
  const int fd = open_or_die(p, O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const uint64_t size = fs::file_size(p);
  auto mapping = quelm::MappedFile::map(fd, size, false);
  ::close(fd);
  if (!mapping || size == 0) return -1;
  const auto resident = quelm::get_resident_bytes_impl((*mapping)->data(), (*mapping)->size());
  return resident ? double(*resident) / double(size) : -1;
}

// The limit of a save: `bytes` written from memory in 1 MiB writes, then fsync.
void raw_write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  const int fd = open_or_die(p, O_WRONLY | O_CREAT | O_TRUNC);
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = std::min<size_t>(size_t{1} << 20, bytes.size() - off);
    const ssize_t w = ::write(fd, bytes.data() + off, n);
    if (w <= 0) die("write");
    off += size_t(w);
  }
  if (::fsync(fd) != 0) die("fsync");
  ::close(fd);
}

// The limit of a load: the whole file read into a new buffer (not zeroed first, as the loader's
// is not).
size_t raw_read(const fs::path& p) {
  const size_t size = fs::file_size(p);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  const int fd = open_or_die(p, O_RDONLY);
  size_t off = 0;
  while (off < size) {
    const ssize_t r = ::read(fd, buf.get() + off, size - off);
    if (r <= 0) die("read");
    off += size_t(r);
  }
  ::close(fd);
  return size;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::vector<uint8_t> buf(fs::file_size(p));
  const int fd = open_or_die(p, O_RDONLY);
  for (size_t off = 0; off < buf.size();) {
    const ssize_t r = ::read(fd, buf.data() + off, buf.size() - off);
    if (r <= 0) die("read");
    off += size_t(r);
  }
  ::close(fd);
  return buf;
}

std::vector<float> bench_points(size_t n) {
  std::mt19937 gen(quelm::bench::kClusteredSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(kClusters, kDim, gen);
  return quelm::bench::clustered(n, gen, centres, kClusters, kSpread);
}

std::unique_ptr<quelm::CPIndex> build_ours(const std::vector<float>& data, size_t n, unsigned threads) {
  quelm::HnswConfig cfg;
  cfg.flat_threshold = std::nullopt;
  cfg.m = kM;
  cfg.m_max0 = 2 * kM;
  cfg.ef_construction = kEfConstruction;
  cfg.metric = quelm::DistanceMetric::Euclidean;
  auto index = quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory()).value();
  const quelm::FilterBitset all = quelm::FilterBitset::all_set();
  parallel_for(n, threads, [&](size_t i) {
    auto st = index->add(quelm::u128(i), all,
                         quelm::VectorRepresentations::full(std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim])),
                         0);
    if (!st) std::abort();
  });
  return index;
}

void save_or_die(const quelm::CPIndex& index, const fs::path& path) {
  // A fixed clock reading makes every save of the same index the same bytes.
  if (!quelm::persist_to_file(index, path, 0, *quelm::FileOps::system())) die("persist_to_file");
}

std::unique_ptr<quelm::CPIndex> load_or_die(const fs::path& path, bool map, size_t n) {
  auto loaded = quelm::load_from_file(path, map, *quelm::FileOps::system());
  if (!loaded || loaded->node_count() != n) die("load_from_file");
  return loaded;
}

// One case: this index's side against the raw one, one pair per run.
struct Case {
  std::string name;
  std::vector<double> ours, raw;          // seconds, one per run
  std::vector<double> ours_cpu, raw_cpu;  // CPU seconds of the process during each
};

// Times the pairs, the first side switching at every measurement.
class Pairs {
 public:
  void time(const std::string& name, const std::function<void()>& ours, const std::function<void()>& raw,
            const std::function<void()>& before_ours = {}, const std::function<void()>& before_raw = {}) {
    Case& c = find(name);
    auto one = [](const std::function<void()>& before, const std::function<void()>& body, std::vector<double>& out,
                  std::vector<double>& cpu) {
      if (before) before();
      const double cpu0 = process_cpu_seconds();
      const auto t0 = Clock::now();
      body();
      out.push_back(seconds_since(t0));
      cpu.push_back(process_cpu_seconds() - cpu0);
    };
    const std::string load_before = quelm::bench::load_average();
    const bool ours_first = (measurements_++ % 2) == 0;
    if (ours_first) one(before_ours, ours, c.ours, c.ours_cpu);
    one(before_raw, raw, c.raw, c.raw_cpu);
    if (!ours_first) one(before_ours, ours, c.ours, c.ours_cpu);
    std::printf("  %-28s ours %.3f s (CPU %.3f s), raw %.3f s (CPU %.3f s) (%s first); load %s -> %s\n",
                name.c_str(), c.ours.back(), c.ours_cpu.back(), c.raw.back(), c.raw_cpu.back(),
                ours_first ? "ours" : "raw", load_before.c_str(), quelm::bench::load_average().c_str());
    std::fflush(stdout);
  }
  void print() const {
    std::printf("\n| case | this index, median s | raw, median s | speed ratio min / median / max | CPU s, median: "
                "ours / raw |\n|---|---:|---:|---:|---:|\n");
    for (const auto& c : cases_) {
      std::vector<double> ratios;
      for (size_t i = 0; i < c.ours.size(); ++i) ratios.push_back(c.raw[i] / c.ours[i]);
      const auto r = quelm::bench::spread_of(ratios);
      std::printf("| %s | %.3f | %.3f | %.2f / %.2f / %.2f | %.3f / %.3f |\n", c.name.c_str(),
                  quelm::bench::spread_of(c.ours).median, quelm::bench::spread_of(c.raw).median, r.min, r.median,
                  r.max, quelm::bench::spread_of(c.ours_cpu).median, quelm::bench::spread_of(c.raw_cpu).median);
    }
  }

 private:
  Case& find(const std::string& name) {
    for (auto& c : cases_)
      if (c.name == name) return c;
    cases_.push_back(Case{name, {}, {}, {}, {}});
    return cases_.back();
  }
  std::vector<Case> cases_;
  size_t measurements_ = 0;
};

// One run: a fresh build, then every case once.
void run_once(const std::vector<float>& data, size_t n, unsigned threads, const fs::path& dir, Pairs& pairs) {
  const fs::path ours_path = dir / "vector_index.bin", raw_path = dir / "raw.bin";
  auto t0 = Clock::now();
  const auto index = build_ours(data, n, threads);
  std::printf("build: %.1f s\n", seconds_since(t0));
  save_or_die(*index, ours_path);
  const std::vector<uint8_t> file = read_all(ours_path);
  const auto in_memory = quelm::serialize_to_bytes(*index, 0);
  if (!in_memory || *in_memory != file) die("persist_to_file and serialize_to_bytes disagree");
  raw_write(raw_path, file);

  pairs.time("save / write + fsync", [&] { save_or_die(*index, ours_path); }, [&] { raw_write(raw_path, file); });
  std::unique_ptr<quelm::CPIndex> loaded;
  for (bool map : {false, true}) {
    for (bool cold : {false, true}) {
      std::function<void()> drop_ours, drop_raw;
      if (cold) {
        drop_ours = [&] { (void)drop_cache(ours_path); };
        drop_raw = [&] { (void)drop_cache(raw_path); };
      }
      const std::string name = std::string("load, ") + (map ? "mapped" : "copy") + (cold ? ", cold" : ", warm");
      pairs.time(name + " / read", [&] { loaded = load_or_die(ours_path, map, n); }, [&] { (void)raw_read(raw_path); },
                 drop_ours, drop_raw);
      // The loaded index writes the file it came from, byte for byte.
      const auto again = quelm::serialize_to_bytes(*loaded, 0);
      if (!again || *again != file) die(name + ": the loaded index does not write the same bytes");
      loaded.reset();
    }
  }
  fs::remove(raw_path);
}

// The side of bench/index_file_bench_hnswlib.py: one figure per line read.
int serve(const std::vector<float>& data, size_t n, unsigned threads, const fs::path& dir) {
  {
    const int fd = open_or_die(dir / "base.f32", O_WRONLY | O_CREAT | O_TRUNC);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t off = 0, size = data.size() * sizeof(float); off < size;) {
      const ssize_t w = ::write(fd, p + off, size - off);
      if (w <= 0) die("write base.f32");
      off += size_t(w);
    }
    ::close(fd);
  }
  const fs::path path = dir / "vector_index.bin";
  std::unique_ptr<quelm::CPIndex> index;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "build") {
      index.reset();
      index = build_ours(data, n, threads);
      save_or_die(*index, path);
      std::printf("ready %ju\n", uintmax_t(fs::file_size(path)));
    } else if (line == "save" || line == "load" || line == "map") {
      if (!index) die("serve: no index built");
      std::unique_ptr<quelm::CPIndex> loaded;
      const double cpu0 = process_cpu_seconds();
      const auto t0 = Clock::now();
      if (line == "save") {
        save_or_die(*index, path);
      } else {
        loaded = load_or_die(path, line == "map", n);
      }
      const double s = seconds_since(t0);
      const double cpu = process_cpu_seconds() - cpu0;
      loaded.reset();  // untimed, as the peer's index goes after its timing
      std::printf("seconds %.6f cpu %.6f\n", s, cpu);
    } else {
      die("serve: unknown request " + line);
    }
    std::fflush(stdout);
  }
  return 0;
}

// Saves or loads alone, for a profiler.
int profile(const std::vector<float>& data, size_t n, unsigned threads, const fs::path& dir, size_t runs,
            const std::string& what, bool keep) {
  const fs::path path = dir / "vector_index.bin";
  std::unique_ptr<quelm::CPIndex> index;
  if (what == "save" || !fs::exists(path)) {
    index = build_ours(data, n, threads);
    save_or_die(*index, path);
  }
  std::printf("profiling %s of %s\n", what.c_str(), path.c_str());
  std::fflush(stdout);
  std::vector<double> times, cpu;
  for (size_t r = 0; r < runs; ++r) {
    const double cpu0 = process_cpu_seconds();
    std::unique_ptr<quelm::CPIndex> loaded;
    const auto t0 = Clock::now();
    if (what == "save") {
      save_or_die(*index, path);
    } else {
      loaded = load_or_die(path, what == "map", n);
    }
    times.push_back(seconds_since(t0));
    loaded.reset();
    cpu.push_back(process_cpu_seconds() - cpu0);
  }
  const auto s = quelm::bench::spread_of(times);
  const auto c = quelm::bench::spread_of(cpu);
  std::printf("%s: min / median / max %.3f / %.3f / %.3f s; CPU of the process (freeing included) %.3f / %.3f / "
              "%.3f s\n",
              what.c_str(), s.min, s.median, s.max, c.min, c.median, c.max);
  if (!keep) fs::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string third = argc > 3 ? argv[3] : "3";
  const unsigned threads = allowed_cores();
  fs::create_directories(dir);
  const std::vector<float> data = bench_points(n);
  if (third == "serve") return serve(data, n, threads, dir);
  const size_t runs = std::strtoull(third.c_str(), nullptr, 10);
  if (argc > 4) return profile(data, n, threads, dir, runs, argv[4], argc > 5 && std::string(argv[5]) == "keep");

  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u); %u build "
              "threads (the cores allowed); %zu runs; files in %s\n",
              n, kDim, kClusters, double(kSpread), quelm::bench::kClusteredSeed, threads, runs, dir.c_str());
  std::printf("load before: %s\n", quelm::bench::load_average().c_str());
  Pairs pairs;
  for (size_t r = 0; r < runs; ++r) {
    std::printf("run %zu\n", r + 1);
    run_once(data, n, threads, dir, pairs);
  }
  pairs.print();
  std::printf("\nload after: %s\n", quelm::bench::load_average().c_str());
  fs::remove(dir / "vector_index.bin");
  fs::remove(quelm::index_sum_path(dir / "vector_index.bin"));
  return 0;
}

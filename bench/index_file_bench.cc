// Saves and loads the vector-index file of a clustered 100,000 x 128 index, in MB/s (10^6
// bytes per second of file), beside the limit of the disk under it (a plain sequential write +
// fsync and a plain read of a file of the same size, in the same directory) and beside
// hnswlib's saveIndex/loadIndex of its own index of the same data.
//
//   index_file_bench [dir=.] [points=100000] [threads=hardware] [rounds=5] [save|load]
//
// A last argument "save" or "load" builds this index alone and then only saves (or loads, in
// copy mode) it `rounds` times, after printing "profiling", for a profiler attached then.
//
// Every row is timed `rounds` times; MB/s and the ratios use the best round (on a shared
// machine the other jobs only ever add time), the median is shown beside it. "warm" reads find
// the file in the page cache (it was just written); "cold" reads follow
// posix_fadvise(DONTNEED) on the whole file, which drops its clean pages without privileges;
// the share of the file still resident after the drop is measured with mincore and printed, so
// a cold row that was not cold shows it.
//
// Timing splits say where a save or a load spends its time: the node order the writer follows,
// encoding into memory (which includes it), decoding from memory and the validation that every
// load runs.
#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mapped_file.h"
#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_persist.h"
#include "index/index_validate.h"

namespace {

namespace fs = std::filesystem;
using quelm::bench::Clock;
using quelm::bench::parallel_for;
using quelm::bench::seconds_since;
constexpr int kDim = 128, kM = 32, kEfConstruction = 100;
constexpr size_t kClusters = 100;
constexpr float kSpread = 0.35f;
const std::string kWriteLimit = "raw write, 1 MiB chunks, + fsync", kWarmLimit = "raw read, warm",
                  kColdLimit = "raw read, cold";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "index_file_bench: %s\n", what.c_str());
  std::exit(1);
}

int open_or_die(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) die("cannot open " + p.string() + ": " + std::strerror(errno));
  return fd;
}

void fsync_path(const fs::path& p) {
  const int fd = open_or_die(p, O_RDONLY);
  if (::fsync(fd) != 0) die("fsync " + p.string());
  ::close(fd);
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

// The limit: `bytes` written from memory in `chunk`-byte writes, then fsync.
void raw_write(const fs::path& p, const std::vector<uint8_t>& bytes, size_t chunk) {
  const int fd = open_or_die(p, O_WRONLY | O_CREAT | O_TRUNC);
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = std::min(chunk, bytes.size() - off);
    const ssize_t w = ::write(fd, bytes.data() + off, n);
    if (w <= 0) die("write");
    off += size_t(w);
  }
  if (::fsync(fd) != 0) die("fsync");
  ::close(fd);
}

// The whole file read into a new buffer.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::vector<uint8_t> buf(fs::file_size(p));
  const int fd = open_or_die(p, O_RDONLY);
  size_t off = 0;
  while (off < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + off, buf.size() - off);
    if (r <= 0) die("read");
    off += size_t(r);
  }
  ::close(fd);
  return buf;
}

// The limit of a load: the whole file read into a new buffer.
size_t raw_read(const fs::path& p) { return read_all(p).size(); }

struct Row {
  std::string name;
  std::string limit;            // the row this one is measured against
  uint64_t bytes = 0;           // of file per run
  std::vector<double> seconds;  // one per round
  double cold_resident = -1;    // largest resident share seen after a drop (cold rows)

  double median() const {
    auto s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double mbps() const { return double(bytes) / 1e6 / best(); }
};

class Table {
 public:
  Row& row(const std::string& name) {
    for (auto& r : rows_)
      if (r.name == name) return r;
    Row r;
    r.name = name;
    rows_.push_back(std::move(r));
    return rows_.back();
  }
  // Times `body` as one round of the row.
  void time(const std::string& name, uint64_t bytes, const std::function<void()>& body, const std::string& limit = {}) {
    const auto t0 = Clock::now();
    body();
    const double s = seconds_since(t0);
    Row& r = row(name);
    r.bytes = bytes;
    r.limit = limit;
    r.seconds.push_back(s);
  }
  void note_cold(const std::string& name, double resident) {
    Row& r = row(name);
    r.cold_resident = std::max(r.cold_resident, resident);
  }
  void print(const std::string& title) const {
    std::printf("\n%s\n\n| case | file MB | best s | median s | MB/s | x limit |\n|---|---:|---:|---:|---:|---:|\n",
                title.c_str());
    for (const auto& r : rows_) {
      const Row* limit = nullptr;
      for (const auto& l : rows_)
        if (l.name == r.limit) limit = &l;
      std::printf("| %s | %.1f | %.3f | %.3f | %.0f | ", r.name.c_str(), double(r.bytes) / 1e6, r.best(), r.median(),
                  r.mbps());
      if (limit)
        std::printf("%.2f |\n", r.mbps() / limit->mbps());
      else
        std::printf("- |\n");
    }
    for (const auto& r : rows_)
      if (r.cold_resident >= 0)
        std::printf("  %s: at most %.1f%% of the file resident after the drop\n", r.name.c_str(),
                    100.0 * r.cold_resident);
  }

 private:
  std::vector<Row> rows_;
};


std::unique_ptr<quelm::CPIndex> build_ours(const std::vector<float>& data, size_t n, unsigned threads) {
  quelm::HnswConfig cfg;
  cfg.flat_threshold = std::nullopt;
  cfg.m = kM;
  cfg.m_max0 = 2 * kM;
  cfg.ef_construction = kEfConstruction;
  cfg.metric = quelm::DistanceMetric::Euclidean;
  auto index = quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory());
  const quelm::FilterBitset all = quelm::FilterBitset::all_set();
  parallel_for(n, threads, [&](size_t i) {
    auto st = index->add(quelm::u128(i), all,
                         quelm::VectorRepresentations::full(std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim])),
                         0);
    if (!st) std::abort();
  });
  return index;
}

// Where a save and a load spend their time, each step alone.
void print_splits(const quelm::CPIndex& index, const std::vector<uint8_t>& file, size_t rounds) {
  Table t;
  for (size_t r = 0; r < rounds; ++r) {
    t.time("node order (breadth-first walk)", file.size(), [&] { (void)index.serialization_order(); });
    t.time("encode into memory (serialize_to_bytes)", file.size(), [&] {
      if (!quelm::serialize_to_bytes(index, 0)) die("serialize_to_bytes");
    });
    std::unique_ptr<quelm::CPIndex> loaded;
    t.time("decode from memory (deserialize_from_bytes)", file.size(), [&] {
      auto got = quelm::deserialize_from_bytes(file);
      if (!got) die("deserialize_from_bytes: " + got.error().message());
      loaded = std::move(*got);
    });
    t.time("validate_index of the loaded index", file.size(), [&] {
      if (!quelm::validate_index(*loaded).empty()) die("the loaded index has integrity violations");
    });
  }
  t.print("Timing splits (MB/s: file bytes over the step's time)");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const unsigned threads =
      argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : std::thread::hardware_concurrency();
  const size_t rounds = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5;
  fs::create_directories(dir);

  std::mt19937 gen(quelm::bench::kClusteredSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(kClusters, kDim, gen);
  const std::vector<float> data = quelm::bench::clustered(n, gen, centres, kClusters, kSpread);
  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u); %u build "
              "threads; %zu rounds; files in %s\n",
              n, kDim, kClusters, double(kSpread), quelm::bench::kClusteredSeed, threads, rounds, dir.c_str());

  auto t0 = Clock::now();
  const auto ours = build_ours(data, n, threads);
  std::printf("quelm build: %.1f s\n", seconds_since(t0));
  const fs::path ours_path = dir / "vector_index.bin";
  if (argc > 5) {
    const std::string what = argv[5];
    if (!quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
    std::printf("profiling %s\n", what.c_str());
    std::fflush(stdout);
    t0 = Clock::now();
    for (size_t r = 0; r < rounds; ++r) {
      if (what == "save" && !quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
      if (what == "load" && !quelm::load_from_file(ours_path, false)) die("load_from_file");
      if (what == "encode" && !quelm::serialize_to_bytes(*ours, 0)) die("serialize_to_bytes");
    }
    std::printf("%s: %.3f s per round\n", what.c_str(), seconds_since(t0) / double(rounds));
    fs::remove(ours_path);
    return 0;
  }
  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, quelm::bench::kClusteredSeed);
  t0 = Clock::now();
  parallel_for(n, threads, [&](size_t i) { theirs.addPoint(&data[i * kDim], i); });
  std::printf("hnswlib build: %.1f s\n", seconds_since(t0));

  const fs::path raw_path = dir / "raw.bin", theirs_path = dir / "hnswlib.bin";
  // A fixed clock reading makes every save of the same index the same bytes.
  if (!quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
  const std::vector<uint8_t> file = read_all(ours_path);
  const auto in_memory = quelm::serialize_to_bytes(*ours, 0);
  if (!in_memory || *in_memory != file) die("persist_to_file and serialize_to_bytes disagree");
  theirs.saveIndex(theirs_path.string());
  std::printf("files: quelm %.1f MB, hnswlib %.1f MB\n", double(file.size()) / 1e6,
              double(fs::file_size(theirs_path)) / 1e6);

  Table t;
  const uint64_t size = file.size(), theirs_size = fs::file_size(theirs_path);
  for (size_t r = 0; r < rounds; ++r) {
    t.time(kWriteLimit, size, [&] { raw_write(raw_path, file, 1 << 20); });
    t.time("raw write, 8 KiB chunks, + fsync", size, [&] { raw_write(raw_path, file, 8192); }, kWriteLimit);
    t.time(kWarmLimit, size, [&] { (void)raw_read(raw_path); });
    t.note_cold(kColdLimit, drop_cache(raw_path));
    t.time(kColdLimit, size, [&] { (void)raw_read(raw_path); });

    t.time(
        "quelm persist_to_file", size,
        [&] {
          if (!quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
        },
        kWriteLimit);
    for (bool map : {false, true}) {
      for (bool cold : {false, true}) {
        const std::string name = std::string("quelm load_from_file, ") + (map ? "mapped" : "copy") + ", " +
                                 (cold ? "cold" : "warm");
        if (cold) t.note_cold(name, drop_cache(ours_path));
        std::unique_ptr<quelm::CPIndex> loaded;
        t.time(name, size, [&] { loaded = quelm::load_from_file(ours_path, map); }, cold ? kColdLimit : kWarmLimit);
        if (!loaded || loaded->node_count() != n) die(name + " failed");
        if (r == 0) {  // the loaded index writes the file it came from, byte for byte
          const auto again = quelm::serialize_to_bytes(*loaded, 0);
          if (!again || *again != file) die(name + ": the loaded index does not write the same bytes");
        }
      }
    }

    t.time(
        "hnswlib saveIndex + fsync", theirs_size,
        [&] {
          theirs.saveIndex(theirs_path.string());
          fsync_path(theirs_path);
        },
        kWriteLimit);
    for (bool cold : {false, true}) {
      const std::string name = std::string("hnswlib loadIndex, ") + (cold ? "cold" : "warm");
      if (cold) t.note_cold(name, drop_cache(theirs_path));
      std::unique_ptr<hnswlib::HierarchicalNSW<float>> loaded;
      t.time(
          name, theirs_size,
          [&] { loaded = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, theirs_path.string(), false, n); },
          cold ? kColdLimit : kWarmLimit);
      if (loaded->cur_element_count != n) die(name + " failed");
    }
  }
  t.print("Save and load (x limit: against the raw write, or the raw read of the same temperature)");
  print_splits(*ours, file, rounds);

  for (const auto& p : {ours_path, raw_path, theirs_path}) fs::remove(p);
  return 0;
}

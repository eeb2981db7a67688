// Saves and loads the vector-index file of a clustered 100,000 x 128 index against the limit of
// the disk under it (a plain sequential write + fsync, in 1 MiB pieces, and a plain read of the
// same bytes, in the same directory) and against hnswlib's saveIndex/loadIndex of its own index
// of the same data, in one process.
//
//   taskset -c 4-7 index_file_bench [dir=.] [points=100000] [threads=4] [runs=5] [save|load|encode]
//
// Run it under taskset: every thread (the build's, TBB's pool) stays on the cores it allows,
// the same for both sides. Each comparison times the two sides once per run, alternating which
// goes first; the table gives min / median / max over the runs of the speed ratio (the other
// side's time over this one's: above 1 is faster) and the median seconds of each side. "warm"
// reads find the file in the page cache; "cold" ones follow posix_fadvise(DONTNEED) on the whole
// file, which drops its clean pages without privileges (the share still resident after the drop
// is checked with mincore and printed). The machine's load is printed before and after.
//
// A last argument "save", "load" or "encode" builds this index alone and then only saves it,
// loads it (copy mode) or encodes it in memory `runs` times, after printing "profiling", for a
// profiler attached then.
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

// The whole file read into a new buffer (not zeroed first, as the loader's is not).
struct FileBytes {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  const uint8_t* data() const { return bytes.get(); }
};
FileBytes read_whole(const fs::path& p) {
  FileBytes buf{std::make_unique_for_overwrite<uint8_t[]>(fs::file_size(p)), fs::file_size(p)};
  const int fd = open_or_die(p, O_RDONLY);
  size_t off = 0;
  while (off < buf.size) {
    const ssize_t r = ::read(fd, buf.bytes.get() + off, buf.size - off);
    if (r <= 0) die("read");
    off += size_t(r);
  }
  ::close(fd);
  return buf;
}

// The whole file as a vector, for comparisons.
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
size_t raw_read(const fs::path& p) { return read_whole(p).size; }

// One comparison: `ours` against `other` (a limit or the peer), timed in alternation.
struct Pair {
  std::string name;
  std::vector<double> ours, other;  // seconds, one per run
  double cold_resident = -1;        // largest resident share seen after a drop (cold pairs)
};

class Table {
 public:
  // Times `ours` and `other` once each, `ours` first when `ours_first`; each side's `before`
  // runs untimed ahead of it (the drop of its file from the cache), returning the share of the
  // file still resident.
  void time(const std::string& name, bool ours_first, const std::function<void()>& ours,
            const std::function<void()>& other, const std::function<double()>& before_ours = {},
            const std::function<double()>& before_other = {}) {
    Pair& p = pair(name);
    auto one = [&](const std::function<void()>& body, std::vector<double>& out) {
      const auto& before = &out == &p.ours ? before_ours : before_other;
      if (before) p.cold_resident = std::max(p.cold_resident, before());
      const auto t0 = Clock::now();
      body();
      out.push_back(seconds_since(t0));
    };
    if (ours_first) {
      one(ours, p.ours);
      one(other, p.other);
    } else {
      one(other, p.other);
      one(ours, p.ours);
    }
  }
  void print(const std::string& title, const std::string& other_side) const {
    std::printf("\n%s\n\n| case | this index, median s | %s, median s | speed ratio min / median / max |\n"
                "|---|---:|---:|---:|\n",
                title.c_str(), other_side.c_str());
    for (const auto& p : pairs_) {
      std::vector<double> ratios;
      for (size_t i = 0; i < p.ours.size(); ++i) ratios.push_back(p.other[i] / p.ours[i]);
      const auto r = quelm::bench::spread_of(ratios);
      std::printf("| %s | %.3f | %.3f | %.2f / %.2f / %.2f |\n", p.name.c_str(),
                  quelm::bench::spread_of(p.ours).median, quelm::bench::spread_of(p.other).median, r.min, r.median,
                  r.max);
    }
    for (const auto& p : pairs_)
      if (p.cold_resident >= 0)
        std::printf("  %s: at most %.1f%% of a file resident after its drop\n", p.name.c_str(), 100.0 * p.cold_resident);
  }

 private:
  Pair& pair(const std::string& name) {
    for (auto& p : pairs_)
      if (p.name == name) return p;
    pairs_.push_back(Pair{name, {}, {}, -1});
    return pairs_.back();
  }
  std::vector<Pair> pairs_;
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

// Where a save and a load spend their time, each step alone (median seconds over the runs).
void print_splits(const quelm::CPIndex& index, const std::vector<uint8_t>& file, size_t runs) {
  std::vector<double> order, encode, decode, validate;
  for (size_t r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    (void)index.serialization_order();
    order.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (!quelm::serialize_to_bytes(index, 0)) die("serialize_to_bytes");
    encode.push_back(seconds_since(t0));
    t0 = Clock::now();
    auto got = quelm::deserialize_from_bytes(file);
    decode.push_back(seconds_since(t0));
    if (!got) die("deserialize_from_bytes: " + got.error().message());
    t0 = Clock::now();
    if (!quelm::validate_index(**got).empty()) die("the loaded index has integrity violations");
    validate.push_back(seconds_since(t0));
  }
  std::printf("\nTiming splits (median s)\n\n| step | s |\n|---|---:|\n");
  std::printf("| node order (breadth-first walk) | %.3f |\n", quelm::bench::spread_of(order).median);
  std::printf("| encode into memory (serialize_to_bytes, node order included) | %.3f |\n",
              quelm::bench::spread_of(encode).median);
  std::printf("| decode from memory (deserialize_from_bytes) | %.3f |\n", quelm::bench::spread_of(decode).median);
  std::printf("| validate_index of the loaded index | %.3f |\n", quelm::bench::spread_of(validate).median);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const unsigned threads =
      argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 4;
  const size_t rounds = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5;  // runs
  fs::create_directories(dir);

  std::mt19937 gen(quelm::bench::kClusteredSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(kClusters, kDim, gen);
  const std::vector<float> data = quelm::bench::clustered(n, gen, centres, kClusters, kSpread);
  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u); %u build "
              "threads; %zu runs; files in %s\n",
              n, kDim, kClusters, double(kSpread), quelm::bench::kClusteredSeed, threads, rounds, dir.c_str());

  const fs::path ours_path = dir / "vector_index.bin";
  // Loads alone ("load" or "map") reuse a file an earlier run left with "keep", so that builds
  // of two versions can be timed in turn over the same file.
  const std::string what = argc > 5 ? argv[5] : "";
  const bool keep = argc > 6 && std::string(argv[6]) == "keep";
  if ((what == "load" || what == "map") && fs::exists(ours_path)) {
    std::printf("profiling %s of %s\n", what.c_str(), ours_path.c_str());
    std::fflush(stdout);
    std::vector<double> times;
    for (size_t r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      if (!quelm::load_from_file(ours_path, what == "map")) die("load_from_file");
      times.push_back(seconds_since(t0));
    }
    const auto s = quelm::bench::spread_of(times);
    std::printf("%s: min / median / max %.3f / %.3f / %.3f s\n", what.c_str(), s.min, s.median, s.max);
    return 0;
  }
  auto t0 = Clock::now();
  const auto ours = build_ours(data, n, threads);
  std::printf("quelm build: %.1f s\n", seconds_since(t0));
  if (argc > 5) {
    if (!quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
    std::printf("profiling %s\n", what.c_str());
    std::fflush(stdout);
    t0 = Clock::now();
    for (size_t r = 0; r < rounds; ++r) {
      if (what == "save" && !quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
      if ((what == "load" || what == "map") && !quelm::load_from_file(ours_path, what == "map")) die("load_from_file");
      if (what == "encode" && !quelm::serialize_to_bytes(*ours, 0)) die("serialize_to_bytes");
    }
    std::printf("%s: %.3f s per round\n", what.c_str(), seconds_since(t0) / double(rounds));
    if (!keep) fs::remove(ours_path);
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

  std::printf("load before: %s\n", quelm::bench::load_average().c_str());
  Table limits, peer;
  auto save = [&] {
    if (!quelm::persist_to_file(*ours, ours_path, 0)) die("persist_to_file");
  };
  auto their_save = [&] {
    theirs.saveIndex(theirs_path.string());
    fsync_path(theirs_path);  // saveIndex itself does not sync
  };
  std::unique_ptr<quelm::CPIndex> loaded;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> their_loaded;
  auto load = [&](bool map) {
    return [&, map] { loaded = quelm::load_from_file(ours_path, map); };
  };
  auto their_load = [&] {
    their_loaded = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, theirs_path.string(), false, n);
  };
  auto check_loaded = [&](const std::string& name, size_t run) {
    if (!loaded || loaded->node_count() != n) die(name + " failed");
    if (run == 0) {  // the loaded index writes the file it came from, byte for byte
      const auto again = quelm::serialize_to_bytes(*loaded, 0);
      if (!again || *again != file) die(name + ": the loaded index does not write the same bytes");
    }
    loaded.reset();
    if (their_loaded && their_loaded->cur_element_count != n) die("hnswlib loadIndex failed");
    their_loaded.reset();
  };
  for (size_t r = 0; r < rounds; ++r) {
    const bool ours_first = r % 2 == 1;
    limits.time("persist_to_file / raw write + fsync", ours_first, save, [&] { raw_write(raw_path, file, 1 << 20); });
    peer.time("persist_to_file / saveIndex + fsync", !ours_first, save, their_save);
    for (bool map : {false, true}) {
      for (bool cold : {false, true}) {
        const std::string how = std::string(map ? "mapped" : "copy") + ", " + (cold ? "cold" : "warm");
        std::function<double()> drop_ours, drop_raw, drop_theirs;
        if (cold) {
          drop_ours = [&] { return drop_cache(ours_path); };
          drop_raw = [&] { return drop_cache(raw_path); };
          drop_theirs = [&] { return drop_cache(theirs_path); };
        }
        // Each side drops its own file, untimed, before its timed call.
        limits.time("load_from_file, " + how + " / raw read", ours_first, load(map), [&] { (void)raw_read(raw_path); },
                    drop_ours, drop_raw);
        check_loaded(how, r);
        if (!map) {
          peer.time("load_from_file, " + how + " / loadIndex", !ours_first, load(false), their_load, drop_ours,
                    drop_theirs);
          check_loaded(how, r);
        }
      }
    }
  }
  limits.print("Against the disk (other side: a raw write + fsync of the same bytes, or a raw read of them)",
               "raw");
  peer.print("Against hnswlib (other side: its saveIndex + fsync, or its loadIndex, of its own index)", "hnswlib");
  if (drop_cache(ours_path) > 0.01) std::printf("  (the page cache kept part of a dropped file: cold rows are not)\n");
  print_splits(*ours, file, rounds);
  std::printf("\nload after: %s\n", quelm::bench::load_average().c_str());

  for (const auto& p : {ours_path, raw_path, theirs_path}) fs::remove(p);
  return 0;
}

// Vector-store throughput against the machine's own limits.
//
// Usage: vstore_bench [directory] [nodes] [dims] [rounds]   (defaults: /tmp, 1000000, 384, 3)
// Appends `nodes` records of `dims` floats with write_node_to_vstore to a fresh 64 MiB segment
// (which grows as it fills), next to a plain sequential write() of the same bytes to a file in
// 1 MiB pieces; then reads random records (header and whole vector, summed) through the
// segment's read_header and mapping, next to the same random reads from a bare read-only
// mapping of the same file (the limit). Growth syncs the mapping before it lengthens the file,
// so the store's figure includes those syncs. Nothing is synced in either write case: both measure
// the path into the page cache. Prints MB/s and each rate as a ratio of its limit.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace fs = std::filesystem;
using namespace quelm;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mb_per_s(uint64_t bytes, double s) { return double(bytes) / s / 1e6; }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Appends every record; returns the seconds taken and fills the record offsets.
double store_writes(File& file, uint64_t nodes, size_t dims, std::vector<uint64_t>& offsets) {
  UnifiedNode node(1);
  node.vector = VectorRepresentations::full(std::vector<float>(dims, 0.5f));
  offsets.resize(nodes);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < nodes; ++i) {
    node.id = i + 1;
    auto r = write_node_to_vstore(file, node);
    if (!r) die("append failed");
    offsets[i] = *r;
  }
  return seconds_since(start);
}

double plain_writes(const fs::path& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open failed");
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  const auto start = Clock::now();
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - done));
    if (::write(fd, chunk.data(), n) != ssize_t(n)) die("write failed");
    done += n;
  }
  const double s = seconds_since(start);
  ::close(fd);
  return s;
}

float sum_floats(const uint8_t* p, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, p + i * 4, 4);
    sum += v;
  }
  return sum;
}

double store_reads(const File& file, const std::vector<uint64_t>& order, size_t dims, float& sink) {
  const auto start = Clock::now();
  for (uint64_t r : order) {
    auto h = file.read_header(r);
    if (!h || h->vector_len != dims) die("bad record");
    sink += sum_floats(file.mmap_bytes().data() + h->vector_offset, dims);
  }
  return seconds_since(start);
}

double plain_reads(const fs::path& path, uint64_t len, const std::vector<uint64_t>& order, size_t dims, float& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || map == MAP_FAILED) die("map failed");
  const auto* base = static_cast<const uint8_t*>(map);
  const auto start = Clock::now();
  for (uint64_t r : order) {
    uint64_t id;
    std::memcpy(&id, base + r, 8);
    sink += float(id & 1) + sum_floats(base + r + 64, dims);
  }
  const double s = seconds_since(start);
  ::munmap(map, len);
  ::close(fd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp";
  const uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const size_t dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const fs::path seg_path = dir / "vstore_bench.quelm";
  const fs::path plain_path = dir / "vstore_bench.plain";

  // The machine is shared: each case runs `rounds` times, interleaved, and keeps its best.
  double w_store = 1e30, w_plain = 1e30, r_store = 1e30, r_plain = 1e30;
  uint64_t written = 0, read_bytes = 0;
  float sink = 0.0f;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(seg_path);
    auto file = File::open_with_mode(seg_path, kSegmentInitialLen, false, *FileOps::system());
    if (!file) die("open failed");
    std::vector<uint64_t> offsets;
    w_store = std::min(w_store, store_writes(**file, nodes, dims, offsets));
    written = (*file)->cursor() - kFirstRecordOffset;
    w_plain = std::min(w_plain, plain_writes(plain_path, written));
    fs::remove(plain_path);

    std::vector<uint64_t> order = offsets;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42 + uint64_t(round)));
    read_bytes = uint64_t(order.size()) * (64 + dims * 4);
    r_store = std::min(r_store, store_reads(**file, order, dims, sink));
    r_plain = std::min(r_plain, plain_reads(seg_path, (*file)->capacity(), order, dims, sink));
  }

  std::printf("nodes %llu, %zu floats each, %.1f MB of records, best of %d (sink %g)\n", (unsigned long long)nodes,
              dims, double(written) / 1e6, rounds, double(sink));
  std::printf("| case | MB/s | limit MB/s | ratio |\n|---|---|---|---|\n");
  std::printf("| write_node_to_vstore (with growth) | %.0f | %.0f | %.2f |\n", mb_per_s(written, w_store),
              mb_per_s(written, w_plain), w_plain / w_store);
  std::printf("| random header+vector reads | %.0f | %.0f | %.2f |\n", mb_per_s(read_bytes, r_store),
              mb_per_s(read_bytes, r_plain), r_plain / r_store);
  fs::remove(seg_path);
  return 0;
}

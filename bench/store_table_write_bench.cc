// Table writing speed: 1M entries (16-byte keys, 100-byte values) written through the table
// writer with plain and with LZ4 data blocks, next to the floor the disk sets: the same number
// of bytes written through a plain buffered writer and synced once, in the same folder. Not a
// test: run it on a Release build and read the table.
//
//   store_table_write_bench [folder] [entries]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/common/writer.h"
#include "store/table/table_writer.h"

using namespace quelm;
using namespace quelm::store;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Values are half random, half repeated text, so LZ4 has something to do without it being
// trivial.
std::vector<InternalValue> make_entries(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<InternalValue> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string value(100, 'x');
    for (size_t j = 0; j < 50; ++j) value[j] = static_cast<char>('a' + rng() % 26);
    out.push_back(InternalValue{InternalKey(Slice(fmt::format("key:{:012}", i)), n - i, ValueType::Value),
                                Slice(value)});
  }
  return out;
}

struct Outcome {
  double secs;
  uint64_t file_bytes;
};

Outcome write_table(const std::string& path, const std::vector<InternalValue>& entries, CompressionType c) {
  std::filesystem::remove(path);
  const auto start = Clock::now();
  table::Writer w = *table::Writer::create(path, 1, 0, FileOps::system());
  w.settings().data_block_compression = c;
  for (const InternalValue& e : entries) {
    if (!w.write(e)) std::abort();
  }
  if (!std::move(w).finish()) std::abort();
  const double secs = seconds_since(start);
  return {secs, std::filesystem::file_size(path)};
}

double bare_write(const std::string& path, uint64_t bytes) {
  std::filesystem::remove(path);
  const Bytes chunk(4096, 0x5A);
  const auto start = Clock::now();
  FileWriter out(*File::create_new(path, *FileOps::system()), 65535);
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    if (!out.write(ByteView(chunk).first(std::min<uint64_t>(chunk.size(), bytes - done)))) std::abort();
  }
  if (!out.sync_all()) std::abort();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const auto entries = make_entries(n);
  const double entry_mb = double(n) * 116 / 1e6;

  std::printf("| data blocks | entries/s | entry MB/s | file MB | file MB/s | bare write+fsync s | ratio |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    const std::string path = (std::filesystem::path(folder) / "bench_table").string();
    const Outcome t = write_table(path, entries, c);
    std::filesystem::remove(path);
    const std::string bare_path = (std::filesystem::path(folder) / "bench_bare").string();
    const double bare = bare_write(bare_path, t.file_bytes);
    std::filesystem::remove(bare_path);
    std::printf("| %s | %.0f | %.1f | %.1f | %.1f | %.3f | %.2f |\n", c == CompressionType::None ? "plain" : "LZ4",
                double(n) / t.secs, entry_mb / t.secs, double(t.file_bytes) / 1e6, double(t.file_bytes) / 1e6 / t.secs,
                bare, t.secs / bare);
  }
  return 0;
}

// Table reading speed on a 1M-key table file (16-byte keys, 100-byte values): random point
// reads of present and absent keys and a full scan, cold (a new block cache and the file's
// pages dropped with posix_fadvise) and warm, against the raw speed of reading the same file
// in the same state (cat to /dev/null) as the limit. Not a test: run it on a Release build.
//
//   store_table_read_bench [folder] [keys] [reads]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/common/hash.h"
#include "store/table/table.h"
#include "store/table/table_iter.h"
#include "store/table/table_writer.h"

using namespace quelm;
using namespace quelm::store;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string key_of(uint64_t i) { return fmt::format("key:{:012}", i); }

void drop_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// `cat file > /dev/null`, in seconds.
double raw_read(const std::string& path) {
  const auto start = Clock::now();
  if (std::system(fmt::format("cat '{}' > /dev/null", path).c_str()) != 0) std::abort();
  return seconds_since(start);
}

table::WrittenTable write_table(const std::string& path, uint64_t keys) {
  std::filesystem::remove(path);
  std::mt19937_64 rng(7);
  table::Writer w = *table::Writer::create(path, 1, 0);
  for (uint64_t i = 0; i < keys; ++i) {
    std::string value(100, 'x');
    for (size_t j = 0; j < 50; ++j) value[j] = static_cast<char>('a' + rng() % 26);
    // Even numbers only: odd ones are the absent keys.
    if (!w.write(InternalValue{InternalKey(Slice(key_of(2 * i)), 1, ValueType::Value), Slice(value)})) std::abort();
  }
  return **std::move(w).finish();
}

table::Table open(const std::string& path, const table::WrittenTable& t) {
  return *table::Table::recover(path, t.checksum, 0, 1, Cache::with_capacity_bytes(64 << 20),
                                std::make_shared<DescriptorTable>(16), true, true);
}

struct Row {
  std::string what;
  double items_per_s;
  double mb_per_s;
  double ratio;  // of the raw read speed of the file in the same state
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const uint64_t keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const uint64_t reads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200'000;
  const std::string path = (std::filesystem::path(folder) / "bench_read_table").string();
  const table::WrittenTable written = write_table(path, keys);
  const double file_mb = double(std::filesystem::file_size(path)) / 1e6;

  drop_pages(path);
  const double raw_cold = raw_read(path);
  const double raw_warm = raw_read(path);
  std::vector<Row> rows;

  for (const bool cold : {true, false}) {
    for (const bool present : {true, false}) {
      if (cold) drop_pages(path);
      const table::Table t = open(path, written);
      std::mt19937_64 rng(present ? 1 : 2);
      uint64_t found = 0;
      const auto start = Clock::now();
      for (uint64_t i = 0; i < reads; ++i) {
        const std::string key = key_of(2 * (rng() % keys) + (present ? 0 : 1));
        auto v = t.get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key)));
        if (!v) std::abort();
        found += v->has_value();
      }
      const double secs = seconds_since(start);
      if (found != (present ? reads : 0)) std::abort();
      const double per_s = double(reads) / secs;
      // The limit for random reads: how long the raw read of the whole file takes per key.
      const double raw_keys_per_s = double(keys) / (cold ? raw_cold : raw_warm);
      rows.push_back({fmt::format("point reads, {} keys, {}", present ? "present" : "absent", cold ? "cold" : "warm"),
                      per_s, per_s * 116 / 1e6, per_s / raw_keys_per_s});
    }
    if (cold) drop_pages(path);
    const table::Table t = open(path, written);
    const auto start = Clock::now();
    auto scanner = *table::Scanner::create(path, t.metadata().data_block_count, t.metadata().data_compression, 0);
    uint64_t n = 0;
    while (true) {
      auto v = scanner.next();
      if (!v) std::abort();
      if (!*v) break;
      ++n;
    }
    const double secs = seconds_since(start);
    if (n != keys) std::abort();
    rows.push_back({fmt::format("full scan, {}", cold ? "cold" : "warm"), double(n) / secs, file_mb / secs,
                    (cold ? raw_cold : raw_warm) / secs});
  }
  std::filesystem::remove(path);

  std::printf("file: %.1f MB; cat to /dev/null: cold %.3f s (%.0f MB/s), warm %.3f s (%.0f MB/s)\n\n", file_mb,
              raw_cold, file_mb / raw_cold, raw_warm, file_mb / raw_warm);
  std::printf("| case | keys/s | MB/s | ratio to raw read |\n|---|---:|---:|---:|\n");
  for (const Row& r : rows) std::printf("| %s | %.0f | %.1f | %.3f |\n", r.what.c_str(), r.items_per_s, r.mb_per_s, r.ratio);
  return 0;
}

// Table reading speed on a 1M-key table file (16-byte keys, 100-byte values): random point
// reads of present and absent keys and a full scan, cold (a new block cache and the file's
// pages dropped with posix_fadvise) and warm. Each is set beside a limit that does the same
// work on the same file in the same state: a point read of a present key beside one pread of a
// random 4 KiB data block per key (the block a read must fetch), a full scan beside a
// sequential read of the whole file. Absent keys are turned away by the filter without a block
// read, so they have no such limit. Each case and its limit run once per run, alternating which
// goes first; the table gives the median rate and min / median / max of the ratio over the
// runs, and the machine's load. Not a test: run it on a Release build, under taskset.
//
//   taskset -c 4 store_table_read_bench [folder] [keys] [reads] [runs=3]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "store/common/hash.h"
#include "store/table/table.h"
#include "store/table/table_iter.h"
#include "store/table/table_writer.h"

using namespace quelm;
using namespace quelm::store;

namespace {

using bench::Clock;
using bench::seconds_since;

std::string key_of(uint64_t i) { return fmt::format("key:{:012}", i); }

void drop_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The whole file read sequentially in 1 MiB pieces, in seconds.
double raw_read(const std::string& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) std::abort();
    if (n == 0) break;
  }
  ::close(fd);
  return seconds_since(start);
}

// `reads` preads of one random `block`-byte block each, in seconds: what a point read that
// misses the block cache must fetch at the least.
double raw_block_reads(const std::string& path, uint64_t blocks, uint32_t block, uint64_t reads, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(block);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < reads; ++i) {
    if (::pread(fd, buf.data(), block, off_t((rng() % blocks) * block)) < 0) std::abort();
  }
  const double secs = seconds_since(start);
  ::close(fd);
  return secs;
}

table::WrittenTable write_table(const std::string& path, uint64_t keys) {
  std::filesystem::remove(path);
  std::mt19937_64 rng(7);
  table::Writer w = *table::Writer::create(path, 1, 0, FileOps::system());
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
                                std::make_shared<DescriptorTable>(16), true, true, FileOps::system());
}

// A case beside its limit, one figure of each per run.
struct Row {
  std::string what;
  std::vector<double> rate;    // of the case, items per second
  std::vector<double> ratio;   // the limit's time over the case's time; empty without a limit
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const uint64_t keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const uint64_t reads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200'000;
  const size_t runs = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 3;
  const std::string path = (std::filesystem::path(folder) / "bench_read_table").string();
  const table::WrittenTable written = write_table(path, keys);
  const uint64_t file_bytes = std::filesystem::file_size(path);
  constexpr uint32_t kBlock = 4096;  // the writer's data block size
  const uint64_t blocks = file_bytes / kBlock;
  const std::string load_before = bench::load_average();

  std::vector<Row> rows;
  auto row = [&](const std::string& what) -> Row& {
    for (Row& r : rows)
      if (r.what == what) return r;
    rows.push_back(Row{what, {}, {}});
    return rows.back();
  };
  for (size_t run = 0; run < runs; ++run) {
    const bool limit_first = run % 2 == 0;
    for (const bool cold : {true, false}) {
      const std::string state = cold ? "cold" : "warm";
      for (const bool present : {true, false}) {
        auto ours = [&] {
          if (cold) drop_pages(path);
          const table::Table t = open(path, written);
          std::mt19937_64 rng(present ? 1 + run : 1000 + run);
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
          return secs;
        };
        auto limit = [&] {
          if (cold) drop_pages(path);
          return raw_block_reads(path, blocks, kBlock, reads, 7 + run);
        };
        Row& r = row(fmt::format("point reads, {} keys, {}", present ? "present" : "absent", state));
        double limit_s = 0, ours_s = 0;
        if (present && limit_first) limit_s = limit();
        ours_s = ours();
        if (present && !limit_first) limit_s = limit();
        r.rate.push_back(double(reads) / ours_s);
        if (present) r.ratio.push_back(limit_s / ours_s);
      }
      auto scan = [&] {
        if (cold) drop_pages(path);
        const table::Table t = open(path, written);
        const auto start = Clock::now();
        auto scanner = *table::Scanner::create(path, t.metadata().data_block_count, t.metadata().data_compression, 0, *FileOps::system());
        uint64_t n = 0;
        while (true) {
          auto v = scanner.next();
          if (!v) std::abort();
          if (!*v) break;
          ++n;
        }
        const double secs = seconds_since(start);
        if (n != keys) std::abort();
        return secs;
      };
      auto limit = [&] {
        if (cold) drop_pages(path);
        return raw_read(path);
      };
      const double limit_a = limit_first ? limit() : 0;
      const double ours_s = scan();
      const double limit_s = limit_first ? limit_a : limit();
      Row& r = row("full scan, " + state);
      r.rate.push_back(double(keys) / ours_s);
      r.ratio.push_back(limit_s / ours_s);
    }
  }
  std::filesystem::remove(path);

  std::printf("file: %.1f MB, %llu blocks of %u bytes; %zu runs; load before: %s, after: %s\n\n",
              double(file_bytes) / 1e6, static_cast<unsigned long long>(blocks), kBlock, runs, load_before.c_str(),
              bench::load_average().c_str());
  std::printf("| case | keys/s (median) | limit | ratio to the limit, min / median / max |\n|---|---:|---|---:|\n");
  for (const Row& r : rows) {
    const auto rate = bench::spread_of(r.rate);
    if (r.ratio.empty()) {
      std::printf("| %s | %.0f | none (no block read) | - |\n", r.what.c_str(), rate.median);
      continue;
    }
    const auto ratio = bench::spread_of(r.ratio);
    std::printf("| %s | %.0f | %s | %.3f / %.3f / %.3f |\n", r.what.c_str(), rate.median,
                r.what.starts_with("full scan") ? "sequential read of the file" : "one random 4 KiB pread per key",
                ratio.min, ratio.median, ratio.max);
  }
  return 0;
}

// Tree writes against RocksDB, through the calls users make: fillseq and fillrandom of N entries
// (16-byte keys, 100-byte values) into a keyspace of the keyspace store (Database::open,
// Keyspace::insert with its journal, no sync; the default keyspace options: 64 MiB memtables,
// leveled compaction, no compression in levels 0 and 1, LZ4 below) and into RocksDB (Put with
// its write-ahead log, no sync; dynamic level sizes so that it too fills its last level first,
// the same compression per level), then random point reads (Keyspace::get, DB::Get) and a full
// scan (Keyspace::range, an iterator) of the fillrandom result. Both: 4 KiB data blocks, a
// Bloom filter of 10 bits per key, a 64 MiB block cache, as many background threads as the
// cores taskset gives (the store's workers; RocksDB's background jobs).
//
// A fill is timed from the first write until every entry is in a table (the last memtable
// flushed on both sides; compactions may go on after). Each side then settles (its compaction
// finished) before the other starts, so that neither compacts during the other's writes. The
// reads start once both are idle, after warming both (a scan each, then a second of reads
// each). The sides alternate per measurement, fresh databases for every fill, and the load is
// printed around each measurement. Printed beside the table: each side's bytes written (every
// write call of the process from the fill's start until it is idle, journal or log included)
// over the user bytes, and its level shape once idle. Not a test: a Release build, pinned
// with taskset.
//
//   tree_write_bench [folder] [entries] [runs] [read seconds] [profile | memory]
//
// With "profile" only the store's fillrandom, five scans (two seconds after the pid is printed,
// for `perf record -p`) and its random reads run. With
// "memory" each side's fillrandom runs alone in a child process, which prints its peak
// resident memory.
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "idle.h"
#include "store/lsm/blob_tree.h"
#include "store/ostrel/database.h"

using namespace quelm;
using bench::Key;

namespace {

constexpr uint64_t kMemtableBytes = 64 * 1024 * 1024;
constexpr uint64_t kCacheBytes = 64 * 1024 * 1024;
constexpr size_t kValueLen = 100;

// Values are windows into one random buffer, so that neither side can compress them away
// and neither pays for making them.
class Values {
 public:
  Values() : buf_(1 << 20) {
    std::mt19937_64 rng(42);
    for (char& c : buf_) c = char('a' + rng() % 26);
  }
  std::string_view of(uint64_t i) const { return {buf_.data() + (i * 97) % (buf_.size() - kValueLen), kValueLen}; }

 private:
  std::vector<char> buf_;
};

// Bytes this process has handed to write calls so far (/proc/self/io "wchar").
uint64_t bytes_written_so_far() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "wchar: %llu", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// The peak resident memory of the process (VmHWM), in bytes.
uint64_t peak_rss_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// The store with one keyspace, its workers flushing and compacting as they do for users.
class StoreSide {
 public:
  explicit StoreSide(const std::string& folder) : db_(open(folder)), ks_(*db_.keyspace("bench")) {}

  void put(std::string_view key, std::string_view value) {
    if (!ks_.insert(as_bytes(key), as_bytes(value))) std::abort();
  }
  // Asks for rotations until every memtable is flushed.
  void finish() const {
    const store::Tree& tree = ks_.tree().tree();
    while (!tree.active_memtable()->is_empty() || tree.sealed_memtable_count() != 0) {
      ks_.request_rotation();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void wait_idle() const { bench::wait_keyspace_idle(ks_); }
  const ostrel::Keyspace& keyspace() const { return ks_; }

  // "L0 3 tables (180 MiB), L5 ..." for every level holding tables.
  std::string shape() const {
    const store::Version v = ks_.tree().tree().current_version();
    std::string out;
    for (size_t l = 0; l < v.level_count(); ++l) {
      uint64_t bytes = 0;
      for (const store::RunPtr& run : v.level(l).runs()) {
        for (const store::TablePtr& t : run->tables()) bytes += t->file_size();
      }
      if (v.level(l).table_count() == 0) continue;
      out += fmt::format("{}L{} {} tables ({} MiB)", out.empty() ? "" : ", ", l, v.level(l).table_count(),
                         bytes >> 20);
    }
    return out;
  }

 private:
  static ostrel::Database open(const std::string& folder) {
    std::filesystem::remove_all(folder);
    ostrel::Config config = *ostrel::Config::create(folder, FileOps::system());
    config.cache = store::Cache::with_capacity_bytes(kCacheBytes);
    config.worker_threads = bench::usable_cores();
    return *ostrel::Database::open(std::move(config));
  }

  ostrel::Database db_;
  ostrel::Keyspace ks_;
};

std::unique_ptr<rocksdb::DB> open_rocksdb(const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.level_compaction_dynamic_level_bytes = true;
  options.compression_per_level = {rocksdb::kNoCompression, rocksdb::kNoCompression,
                                   rocksdb::kLZ4Compression};
  options.bottommost_compression = rocksdb::kLZ4Compression;
  options.write_buffer_size = kMemtableBytes;
  options.max_write_buffer_number = 2;
  options.max_background_jobs = int(bench::usable_cores());
  options.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(kCacheBytes);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, folder, &raw).ok()) std::abort();
  return std::unique_ptr<rocksdb::DB>(raw);
}

// The key numbers in write order: ascending, or a seeded permutation.
std::vector<uint32_t> order_of(uint64_t n, bool random) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  return order;
}

double fill_store(StoreSide& side, const std::vector<uint32_t>& order, const Values& values) {
  const auto start = bench::Clock::now();
  for (const uint32_t i : order) side.put(Key(i).view(), values.of(i));
  side.finish();
  return double(order.size()) / bench::seconds_since(start);
}

double fill_rocksdb(rocksdb::DB& db, const std::vector<uint32_t>& order, const Values& values) {
  const rocksdb::WriteOptions wo;  // log on, no sync
  const auto start = bench::Clock::now();
  for (const uint32_t i : order) {
    const std::string_view v = values.of(i);
    if (!db.Put(wo, Key(i).view(), rocksdb::Slice(v.data(), v.size())).ok()) std::abort();
  }
  if (!db.Flush(rocksdb::FlushOptions()).ok()) std::abort();
  return double(order.size()) / bench::seconds_since(start);
}

std::string rocksdb_shape(rocksdb::DB& db) {
  std::string out;
  for (int l = 0; l < 7; ++l) {
    std::string files;
    db.GetProperty("rocksdb.num-files-at-level" + std::to_string(l), &files);
    if (files == "0") continue;
    out += fmt::format("{}L{} {} files", out.empty() ? "" : ", ", l, files);
  }
  return out;
}

double read_store(const StoreSide& side, uint64_t n, double seconds) {
  SplitMix rng{1};
  return bench::rate(seconds, [&](uint64_t) {
    auto v = side.keyspace().get(as_bytes(Key(rng.next() % n).view()));
    return v && v->has_value() && (*v)->size() == kValueLen;
  });
}

double read_rocksdb(rocksdb::DB& db, uint64_t n, double seconds) {
  SplitMix rng{1};
  const rocksdb::ReadOptions ro;
  return bench::rate(seconds, [&](uint64_t) {
    rocksdb::PinnableSlice v;
    const Key k(rng.next() % n);
    return db.Get(ro, db.DefaultColumnFamily(), rocksdb::Slice(k.buf, sizeof k.buf), &v).ok() && v.size() == kValueLen;
  });
}

double scan_store(const StoreSide& side, uint64_t n) {
  const auto start = bench::Clock::now();
  auto range = side.keyspace().range(store::Bound::unbounded(), store::Bound::unbounded());
  if (!range) std::abort();
  uint64_t seen = 0;
  while (auto kv = range->next()) {
    if (!*kv || (*kv)->value.size() != kValueLen) std::abort();
    ++seen;
  }
  if (seen != n) std::abort();
  return double(n) / bench::seconds_since(start);
}

double scan_rocksdb(rocksdb::DB& db, uint64_t n) {
  const auto start = bench::Clock::now();
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  uint64_t seen = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (it->value().size() != kValueLen) std::abort();
    ++seen;
  }
  if (!it->status().ok() || seen != n) std::abort();
  return double(n) / bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/tree_write";
  const uint64_t n = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const double read_seconds = argc > 4 ? std::stod(argv[4]) : 5.0;
  const Values values;

  if (argc > 5 && std::string_view(argv[5]) == "memory") {
    // Each side's fillrandom alone in a child process: its peak resident memory.
    const std::vector<uint32_t> order = order_of(n, true);
    for (const bool store_side : {true, false}) {
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const uint64_t before = peak_rss_bytes();
        if (store_side) {
          StoreSide side(folder + "/quelm");
          fill_store(side, order, values);
        } else {
          auto db = open_rocksdb(folder + "/rocksdb");
          fill_rocksdb(*db, order, values);
        }
        std::printf("%s: peak RSS %llu MiB (%llu MiB before the fill)\n", store_side ? "quelm" : "RocksDB",
                    (unsigned long long)(peak_rss_bytes() >> 20), (unsigned long long)(before >> 20));
        std::fflush(stdout);
        _exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return 0;
  }
  if (argc > 5) {  // "profile": only the store's fillrandom and random reads, for a profiler
    StoreSide side(folder + "/quelm");
    fill_store(side, order_of(n, true), values);
    side.wait_idle();
    std::fprintf(stderr, "idle; scanning five times in 2 s: pid %d\n", int(::getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 5; ++i) std::fprintf(stderr, "scan %.0f entries/s\n", scan_store(side, n));
    std::printf("%s, %.0f reads/s\n", side.shape().c_str(), read_store(side, n, read_seconds));
    return 0;
  }

  std::printf("load before: %s\n", bench::load_average().c_str());
  bench::PairedSeries fillseq, fillrandom, readrandom, scan;
  const double user_bytes = double(n) * double(sizeof(Key::buf) + kValueLen);
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "run %d\n", r);
    {
      const std::vector<uint32_t> order = order_of(n, false);
      std::unique_ptr<StoreSide> side;
      std::unique_ptr<rocksdb::DB> db;
      const auto [o, t] = bench::alternate(
          r, "fillseq", "RocksDB",
          [&] {
            side = std::make_unique<StoreSide>(folder + "/quelm");
            const double x = fill_store(*side, order, values);
            side->wait_idle();
            return x;
          },
          [&] {
            db = open_rocksdb(folder + "/rocksdb");
            const double x = fill_rocksdb(*db, order, values);
            bench::wait_rocksdb_idle(*db);
            return x;
          });
      fillseq.add(o, t);
    }
    const std::vector<uint32_t> order = order_of(n, true);
    std::unique_ptr<StoreSide> side;
    std::unique_ptr<rocksdb::DB> db;
    uint64_t written_ours = 0, written_theirs = 0;
    // Each side settles (compaction finished) before the other fills; the bytes written run
    // from the fill's start until then.
    const auto [o, t] = bench::alternate(
        r, "fillrandom", "RocksDB",
        [&] {
          const uint64_t before = bytes_written_so_far();
          side = std::make_unique<StoreSide>(folder + "/quelm");
          const double x = fill_store(*side, order, values);
          side->wait_idle();
          written_ours = bytes_written_so_far() - before;
          return x;
        },
        [&] {
          const uint64_t before = bytes_written_so_far();
          db = open_rocksdb(folder + "/rocksdb");
          const double x = fill_rocksdb(*db, order, values);
          bench::wait_rocksdb_idle(*db);
          written_theirs = bytes_written_so_far() - before;
          return x;
        });
    fillrandom.add(o, t);
    std::printf("run %d fillrandom: bytes written over user bytes %.2f / %.2f\n  quelm:   %s\n"
                "  RocksDB: %s\n",
                r, double(written_ours) / user_bytes, double(written_theirs) / user_bytes,
                side->shape().c_str(), rocksdb_shape(*db).c_str());
    std::fflush(stdout);
    // Warm both before the reads are measured: a scan pulls every file into the page cache,
    // a short read phase fills the block caches, so neither side pays for the other's cold
    // start.
    scan_store(*side, n);
    scan_rocksdb(*db, n);
    read_store(*side, n, 1.0);
    read_rocksdb(*db, n, 1.0);
    const auto [ro, rt] = bench::alternate(
        r, "readrandom", "RocksDB", [&] { return read_store(*side, n, read_seconds); },
        [&] { return read_rocksdb(*db, n, read_seconds); });
    readrandom.add(ro, rt);
    const auto [so, st] = bench::alternate(
        r, "full scan", "RocksDB", [&] { return scan_store(*side, n); },
        [&] { return scan_rocksdb(*db, n); });
    scan.add(so, st);
  }
  std::printf("| operation | quelm entries/s min / median / max | RocksDB entries/s min / median / max "
              "| ratio min / median / max |\n");
  std::printf("|---|---:|---:|---:|\n");
  fillseq.print("fillseq", "%.0f");
  fillrandom.print("fillrandom", "%.0f");
  readrandom.print("readrandom", "%.0f");
  scan.print("full scan", "%.0f");
  std::printf("load after: %s\n", bench::load_average().c_str());
  std::filesystem::remove_all(folder);
  return 0;
}

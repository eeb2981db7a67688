// Tree point reads against RocksDB, through the calls users make: random reads of present and
// absent keys on 1 thread and on every core taskset gives, on 1M keys (16-byte keys, 100-byte
// values) written into a keyspace of the keyspace store (Database::open, Keyspace::insert with
// its journal, no sync; the default keyspace options) and into a RocksDB database (Put with its
// write-ahead log, no sync), each with a 64 MiB block cache and as many background threads as
// cores. Both fill their last level first (RocksDB's dynamic level sizes), with the store's
// compression per level (none in levels 0 and 1, LZ4 below), 4 KiB data blocks and a
// 10-bits-per-key Bloom filter. Reads start once both sides have flushed and their compaction
// has finished; they go through Keyspace::get and DB::Get. Each run builds both sides afresh;
// within a run the sides alternate per measurement, and the load is printed around each. Not a
// test: run it on a Release build, pinned with taskset.
//
//   tree_read_bench [folder] [keys] [seconds per measurement] [runs] [cache MiB] [profile]
//
// With a sixth argument ("profile") only the store's present-key reads on one thread run, for
// a profiler.
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "store/lsm/blob_tree.h"
#include "store/ostrel/database.h"
#include "idle.h"

using namespace quelm;

namespace {

// 16 bytes; even numbers are stored, odd ones are the absent keys between them.
std::string key_of(uint64_t i) { return fmt::format("key:{:012}", i); }

std::string value_of(uint64_t i) {
  std::string v(100, 'x');
  std::mt19937_64 rng(i);
  for (size_t j = 0; j < 50; ++j) v[j] = static_cast<char>('a' + rng() % 26);
  return v;
}

// The store with one keyspace, filled in random order through its write path; returns once
// everything is flushed and compaction has finished.
struct StoreSide {
  ostrel::Database db;
  ostrel::Keyspace ks;
};

StoreSide build_store(const std::string& folder, uint64_t cache_bytes, const std::vector<uint64_t>& order) {
  std::filesystem::remove_all(folder);
  ostrel::Config config = *ostrel::Config::create(folder, FileOps::system());
  config.cache = store::Cache::with_capacity_bytes(cache_bytes);
  config.worker_threads = bench::usable_cores();
  ostrel::Database db = *ostrel::Database::open(std::move(config));
  ostrel::Keyspace ks = *db.keyspace("bench");
  for (const uint64_t i : order) {
    if (!ks.insert(as_bytes(key_of(2 * i)), as_bytes(value_of(i)))) std::abort();
  }
  bench::wait_keyspace_idle(ks);
  const store::Version v = ks.tree().tree().current_version();
  std::string shape;
  for (size_t l = 0; l < v.level_count(); ++l) {
    if (v.level(l).table_count() != 0) shape += fmt::format(" L{} {}", l, v.level(l).table_count());
  }
  std::fprintf(stderr, "  quelm tables by level:%s\n", shape.c_str());
  return StoreSide{std::move(db), std::move(ks)};
}

std::unique_ptr<rocksdb::DB> build_rocksdb(const std::string& folder, uint64_t cache_bytes,
                                           const std::vector<uint64_t>& order) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.level_compaction_dynamic_level_bytes = true;
  options.compression_per_level = {rocksdb::kNoCompression, rocksdb::kNoCompression,
                                   rocksdb::kLZ4Compression};
  options.bottommost_compression = rocksdb::kLZ4Compression;
  options.max_background_jobs = int(bench::usable_cores());
  options.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(cache_bytes);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, folder, &raw).ok()) std::abort();
  std::unique_ptr<rocksdb::DB> db(raw);
  const rocksdb::WriteOptions wo;  // log on, no sync
  for (const uint64_t i : order) {
    if (!db->Put(wo, key_of(2 * i), value_of(i)).ok()) std::abort();
  }
  if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
  bench::wait_rocksdb_idle(*db);
  std::string shape;
  for (int l = 0; l < 7; ++l) {
    std::string files;
    db->GetProperty("rocksdb.num-files-at-level" + std::to_string(l), &files);
    if (files != "0") shape += fmt::format(" L{} {}", l, files);
  }
  std::fprintf(stderr, "  RocksDB files by level:%s\n", shape.c_str());
  return db;
}

// A cheap generator, so that picking keys costs little beside a read.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Reads per second over all threads; each thread reads random keys of `keys` and checks
// that each is found exactly when `present`.
template <class Read>
double measure(unsigned threads, double seconds, const std::vector<std::string>& keys, bool present,
               const Read& read) {
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  const auto start = bench::Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      SplitMix rng{t * 7919 + 1};
      uint64_t n = 0;
      while (bench::seconds_since(start) < seconds) {
        for (int i = 0; i < 1024; ++i) {
          const std::string& k = keys[rng.next() % keys.size()];
          if (read(k) != present) {
            std::fprintf(stderr, "wrong answer for %s\n", k.c_str());
            std::exit(1);
          }
        }
        n += 1024;
      }
      total += n;
    });
  }
  for (std::thread& t : pool) t.join();
  return double(total) / bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/tree_read";
  const uint64_t keys = argc > 2 ? std::stoull(argv[2]) : 1'000'000;
  const double seconds = argc > 3 ? std::stod(argv[3]) : 2.0;
  const int runs = argc > 4 ? std::stoi(argv[4]) : 3;
  const uint64_t cache_bytes = (argc > 5 ? std::stoull(argv[5]) : 64) << 20;
  const unsigned cores = bench::usable_cores();

  std::vector<std::string> present_keys, absent_keys;
  for (uint64_t i = 0; i < keys; ++i) {
    present_keys.push_back(key_of(2 * i));
    absent_keys.push_back(key_of(2 * i + 1));
  }
  std::vector<uint64_t> order(keys);
  for (uint64_t i = 0; i < keys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));

  struct Row {
    bool present;
    unsigned threads;
  };
  const Row rows[] = {{true, 1}, {false, 1}, {true, cores}, {false, cores}};
  std::vector<double> ours[4], theirs[4];
  std::printf("load before: %s\n", bench::load_average().c_str());
  for (int run = 0; run < (argc > 6 ? 1 : runs); ++run) {
    std::fprintf(stderr, "run %d (load %s)\n", run, bench::load_average().c_str());
    const StoreSide store = build_store(folder + "/quelm", cache_bytes, order);
    const auto db = build_rocksdb(folder + "/rocksdb", cache_bytes, order);
    const auto quelm_read = [&](const std::string& k) {
      auto v = store.ks.get(as_bytes(k));
      if (!v) std::abort();
      return v->has_value() && (*v)->size() == 100;
    };
    const rocksdb::ReadOptions ro;
    const auto rocks_read = [&](const std::string& k) {
      rocksdb::PinnableSlice v;
      const rocksdb::Status s = db->Get(ro, db->DefaultColumnFamily(), k, &v);
      if (!s.ok() && !s.IsNotFound()) std::abort();
      return s.ok() && v.size() == 100;
    };
    if (argc > 6) {
      measure(1, seconds, present_keys, true, quelm_read);
      std::printf("%.0f reads/s\n", measure(1, seconds, present_keys, true, quelm_read));
      return 0;
    }
    // Warm both: page cache and block caches in their steady state.
    measure(cores, seconds, present_keys, true, quelm_read);
    measure(cores, seconds, present_keys, true, rocks_read);
    for (size_t r = 0; r < std::size(rows); ++r) {
      const Row& row = rows[r];
      const auto& ks = row.present ? present_keys : absent_keys;
      const auto one = [&](bool quelm_side) {
        const std::string before = bench::load_average();
        const double x = quelm_side ? measure(row.threads, seconds, ks, row.present, quelm_read)
                                    : measure(row.threads, seconds, ks, row.present, rocks_read);
        std::fprintf(stderr, "  %s %u %s: %.0f reads/s (load %s -> %s)\n",
                     row.present ? "present" : "absent", row.threads, quelm_side ? "quelm" : "RocksDB", x,
                     before.c_str(), bench::load_average().c_str());
        (quelm_side ? ours[r] : theirs[r]).push_back(x);
      };
      // The side that goes first alternates from measurement to measurement.
      const bool quelm_first = (run + r) % 2 == 0;
      one(quelm_first);
      one(!quelm_first);
    }
  }
  std::printf("| keys | threads | quelm reads/s min / median / max | RocksDB reads/s min / median / max "
              "| ratio min / median / max |\n|---|---:|---:|---:|---:|\n");
  for (size_t r = 0; r < std::size(rows); ++r) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours[r].size(); ++i) ratios.push_back(ours[r][i] / theirs[r][i]);
    const bench::Spread o = bench::spread_of(ours[r]), t = bench::spread_of(theirs[r]);
    const bench::Spread q = bench::spread_of(ratios);
    std::printf("| %s | %u | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.2f / %.2f / %.2f |\n",
                rows[r].present ? "present" : "absent", rows[r].threads, o.min, o.median, o.max, t.min,
                t.median, t.max, q.min, q.median, q.max);
  }
  std::printf("load after: %s\n", bench::load_average().c_str());
  std::filesystem::remove_all(folder);
  return 0;
}

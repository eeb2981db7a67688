// Keyspace-store writes against RocksDB: single puts and 100-item write batches per second on
// 1 thread and on every core taskset gives, 16-byte keys and 100-byte values, nothing flushed,
// through the calls users make (Database::open, Keyspace::insert, WriteBatch::commit). Both
// sides log every write (the store's journal, RocksDB's WAL) and hand it to the operating
// system without a sync. Each measurement writes into a fresh database; the two sides alternate
// which goes first, and the load is printed around each. Not a test: run it on a Release build,
// pinned with taskset.
//
//   keyspace_write_bench [folder] [seconds per measurement] [rounds]
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "store/lsm/blob_tree.h"
#include "store/ostrel/database.h"
#include "store/ostrel/write_batch.h"

using namespace quelm;
using namespace quelm::ostrel;

namespace {

constexpr size_t kBatchItems = 100;
constexpr uint64_t kNoFlush = uint64_t{8} << 30;  // memtables and write buffers never fill

std::string key_of(uint64_t thread, uint64_t i) { return fmt::format("k{:x}:{:012}", thread, i).substr(0, 16); }
const std::string kValue(100, 'v');

// A new store whose keyspaces never fill their memtables.
Database open_store(const std::string& folder) {
  std::filesystem::remove_all(folder);
  Config config = *Config::create(folder, FileOps::system());
  config.max_memtable_size = kNoFlush;
  auto db = Database::open(std::move(config));
  if (!db) std::abort();
  return *db;
}

Keyspace big_keyspace(const Database& db) { return *db.keyspace("bench"); }

std::unique_ptr<rocksdb::DB> open_rocksdb(const std::string& folder) {
  std::filesystem::remove_all(folder);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.write_buffer_size = kNoFlush;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, folder, &raw).ok()) std::abort();
  return std::unique_ptr<rocksdb::DB>(raw);
}

// Items per second written by `threads` threads for `seconds`, each calling `op(thread, n)`.
template <class Op>
double run(unsigned threads, double seconds, Op op) {
  std::atomic<uint64_t> items{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const double r = bench::rate(seconds, [&](uint64_t n) { return op(t, n); });
      items.fetch_add(uint64_t(r * seconds));
    });
  }
  for (auto& th : pool) th.join();
  return double(items.load()) / seconds;
}

double quelm_rate(const std::string& folder, unsigned threads, bool batched, double seconds) {
  const Database db = open_store(folder);
  const Keyspace ks = big_keyspace(db);
  double r = run(threads, seconds, [&](unsigned t, uint64_t n) {
    if (!batched) return bool(ks.insert(as_bytes(key_of(t, n)), as_bytes(kValue)));
    WriteBatch batch(db);
    for (size_t i = 0; i < kBatchItems; ++i) batch.insert(ks, as_bytes(key_of(t, n * kBatchItems + i)), as_bytes(kValue));
    return bool(std::move(batch).commit());
  });
  return batched ? r * kBatchItems : r;
}

double rocksdb_rate(const std::string& folder, unsigned threads, bool batched, double seconds) {
  auto db = open_rocksdb(folder);
  rocksdb::WriteOptions wo;  // WAL on, no sync
  double r = run(threads, seconds, [&](unsigned t, uint64_t n) {
    if (!batched) return db->Put(wo, key_of(t, n), kValue).ok();
    rocksdb::WriteBatch batch;
    for (size_t i = 0; i < kBatchItems; ++i) batch.Put(key_of(t, n * kBatchItems + i), kValue);
    return db->Write(wo, &batch).ok();
  });
  return batched ? r * kBatchItems : r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/keyspace_write";
  const double seconds = argc > 2 ? std::stod(argv[2]) : 1.0;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::printf("load before: %s\n\n", bench::load_average().c_str());
  std::printf("| writes | threads | quelm items/s (median) | RocksDB items/s (median) | ratio min / median / max |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const bool batched : {false, true}) {
    for (const unsigned threads : {1u, bench::usable_cores()}) {
      std::vector<double> ours, theirs, ratios;
      for (int r = 0; r < rounds; ++r) {
        double q = 0, k = 0;
        const auto timed = [&](bool ours) {
          const std::string before = bench::load_average();
          const double x = ours ? quelm_rate(folder + "/quelm", threads, batched, seconds)
                                : rocksdb_rate(folder + "/rocksdb", threads, batched, seconds);
          std::fprintf(stderr, "%s, %u threads, %s: %.0f items/s (load %s -> %s)\n",
                       batched ? "batch of 100" : "single put", threads, ours ? "quelm" : "RocksDB", x,
                       before.c_str(), bench::load_average().c_str());
          return x;
        };
        if (r % 2 == 0) {
          q = timed(true);
          k = timed(false);
        } else {
          k = timed(false);
          q = timed(true);
        }
        ours.push_back(q);
        theirs.push_back(k);
        ratios.push_back(q / k);
      }
      const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::sort(ratios.begin(), ratios.end());
      std::printf("| %s | %u | %.0f | %.0f | %.2f / %.2f / %.2f |\n", batched ? "batch of 100" : "single put", threads,
                  median(ours), median(theirs), ratios.front(), median(ratios), ratios.back());
      std::fflush(stdout);
    }
  }
  std::printf("\nload after: %s\n", bench::load_average().c_str());
  std::filesystem::remove_all(folder);
  return 0;
}

// Tree point reads against RocksDB: random reads of present and absent keys on 1 and 8
// threads, on a 1M-key tree (16-byte keys, 100-byte values) and a RocksDB database holding the
// same keys, with block caches of the same size. Both hold their data in table files only
// (RocksDB flushed and compacted, the tree's tables installed as one run of its last level),
// both with 4 KiB uncompressed data blocks, a 10-bits-per-key Bloom filter and index and
// filter blocks held outside the block cache. The two sides alternate per measurement; each
// row is measured `rounds` times. Not a test: run it on a Release build, pinned with taskset.
//
//   tree_read_bench [folder] [keys] [seconds per measurement] [rounds] [cache MiB] [profile]
//
// With a sixth argument ("profile") only the tree's present-key reads on one thread run, for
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
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/open_files.h"
#include "store/table/table.h"
#include "store/table/table_multi_writer.h"

using namespace quelm;
using namespace quelm::store;

namespace {

constexpr uint64_t kTableTargetSize = 64 * 1024 * 1024;

// 16 bytes; even numbers are stored, odd ones are the absent keys between them.
std::string key_of(uint64_t i) { return fmt::format("key:{:012}", i); }

std::string value_of(uint64_t i) {
  std::string v(100, 'x');
  std::mt19937_64 rng(i);
  for (size_t j = 0; j < 50; ++j) v[j] = static_cast<char>('a' + rng() % 26);
  return v;
}

// The tree: its tables written in key order and installed as one run of the last level.
Tree build_tree(const std::string& folder, uint64_t keys, uint64_t cache_bytes) {
  std::filesystem::remove_all(folder);
  lsm::Config config = *lsm::Config::create(folder, SequenceNumberCounter(0), SequenceNumberCounter(0));
  config.use_cache(Cache::with_capacity_bytes(cache_bytes));
  config.index_block_pinning_policy = lsm::PinningPolicy::all(true);
  config.filter_block_pinning_policy = lsm::PinningPolicy::all(true);
  config.data_block_compression_policy = lsm::CompressionPolicy::all(CompressionType::None);
  config.index_block_partitioning_policy = lsm::PartitioningPolicy::all(false);
  config.filter_block_partitioning_policy = lsm::PartitioningPolicy::all(false);
  Tree tree = *Tree::open(std::move(config));
  const lsm::Config& c = tree.config();
  const size_t last = Version::kDefaultLevelCount - 1;

  auto w = table::MultiWriter::create(c.path + "/tables", tree.inner()->table_id_counter, kTableTargetSize,
                                      static_cast<uint8_t>(last), FileOps::system());
  if (!w || !w->use_bloom_policy(c.bloom_policy(last))) std::abort();
  w->use_data_block_restart_interval(c.data_block_restart_interval_policy.get(last));
  for (uint64_t i = 0; i < keys; ++i) {
    if (!w->write(*InternalValue::from_components(Slice(key_of(2 * i)), Slice(value_of(i)), 1, ValueType::Value))) {
      std::abort();
    }
  }
  const auto written = *std::move(*w).finish();
  std::vector<TablePtr> tables;
  for (const table::WrittenTable& t : written) {
    auto opened = table::Table::recover(c.path + "/tables/" + std::to_string(t.id), t.checksum, 0, tree.id(), c.cache,
                                        c.descriptor_table, true, true, nullptr);
    tables.push_back(make_table_handle(std::move(*opened)));
  }
  const std::lock_guard compaction(tree.inner()->compaction_state->mu);
  const Version l0 = tree.current_version().with_new_l0_run(tables);
  std::vector<uint64_t> ids;
  for (const TablePtr& t : tables) ids.push_back(t->id());
  Version moved = *l0.with_moved(ids, last);
  if (!tree.install_version(Tree::Install{std::move(moved), {}, false, std::nullopt})) std::abort();
  return tree;
}

std::unique_ptr<rocksdb::DB> build_rocksdb(const std::string& folder, uint64_t keys, uint64_t cache_bytes) {
  std::filesystem::remove_all(folder);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(cache_bytes);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, folder, &raw).ok()) std::abort();
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  for (uint64_t start = 0; start < keys; start += 10'000) {
    rocksdb::WriteBatch batch;
    for (uint64_t i = start; i < std::min(keys, start + 10'000); ++i) batch.Put(key_of(2 * i), value_of(i));
    if (!db->Write(wo, &batch).ok()) std::abort();
  }
  if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
  if (!db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok()) std::abort();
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
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const uint64_t cache_bytes = (argc > 5 ? std::stoull(argv[5]) : 64) << 20;

  const Tree tree = build_tree(folder + "/quelm", keys, cache_bytes);
  const auto db = build_rocksdb(folder + "/rocksdb", keys, cache_bytes);
  const auto quelm_read = [&](const std::string& k) {
    auto e = tree.get_internal_entry(as_bytes(k), UINT64_MAX);
    if (!e) std::abort();
    return e->has_value() && (*e)->value.size() == 100;
  };
  rocksdb::ReadOptions ro;
  const auto rocks_read = [&](const std::string& k) {
    rocksdb::PinnableSlice v;
    const rocksdb::Status s = db->Get(ro, db->DefaultColumnFamily(), k, &v);
    if (!s.ok() && !s.IsNotFound()) std::abort();
    return s.ok() && v.size() == 100;
  };
  std::vector<std::string> present_keys, absent_keys;
  for (uint64_t i = 0; i < keys; ++i) {
    present_keys.push_back(key_of(2 * i));
    absent_keys.push_back(key_of(2 * i + 1));
  }
  if (argc > 6) {
    measure(1, seconds, present_keys, true, quelm_read);
    std::printf("%.0f reads/s\n", measure(1, seconds, present_keys, true, quelm_read));
    return 0;
  }
  // Warm both: page cache and block caches in their steady state.
  measure(8, seconds, present_keys, true, quelm_read);
  measure(8, seconds, present_keys, true, rocks_read);

  struct Row {
    bool present;
    unsigned threads;
  };
  const Row rows[] = {{true, 1}, {false, 1}, {true, 8}, {false, 8}};
  std::printf("| keys | threads | quelm reads/s (median) | RocksDB reads/s (median) | ratio min / median / max |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first.
      if (r % 2 == 0) {
        ours.push_back(measure(row.threads, seconds, row.present ? present_keys : absent_keys, row.present, quelm_read));
        theirs.push_back(measure(row.threads, seconds, row.present ? present_keys : absent_keys, row.present, rocks_read));
      } else {
        theirs.push_back(measure(row.threads, seconds, row.present ? present_keys : absent_keys, row.present, rocks_read));
        ours.push_back(measure(row.threads, seconds, row.present ? present_keys : absent_keys, row.present, quelm_read));
      }
      ratios.push_back(ours.back() / theirs.back());
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::sort(ratios.begin(), ratios.end());
    std::printf("| %s | %u | %.0f | %.0f | %.2f / %.2f / %.2f |\n", row.present ? "present" : "absent", row.threads,
                median(ours), median(theirs), ratios.front(), median(ratios), ratios.back());
    std::fflush(stdout);
  }
  return 0;
}

// The keyspace-store backend against RocksDB at equal durability, through the engine's backend
// interface: fillseq and fillrandom by put, fillrandom by write_batch of 100, then point reads
// of present keys by get; 16-byte keys and 100-byte values in the default partition, on 1
// thread and on every core taskset gives. RocksDB gets what the store has: its write-ahead log
// on and no sync, a column family per partition, 64 MiB write buffers, 4 KiB blocks, 10-bit
// Bloom filters and a block cache of the store's size (32 MiB). The reads start once both sides
// have flushed and their compaction has finished. Each measurement runs in a child process of
// its own, on a fresh folder, so that its peak resident memory (VmHWM) is its own; the sides
// alternate which goes first, and the load is printed around each. Not a test: run it on a
// Release build, pinned with taskset.
//
//   ostrel_backend_bench [folder] [entries] [rounds] [profile]
//
// With "profile" only our batched fill and reads on one thread run, in this process, for a
// profiler.
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "bench_util.h"
#include "idle.h"
#include "store/lsm/tree.h"

using namespace quelm;

namespace {

constexpr size_t kBatch = 100;
const std::string kValue(100, 'v');

std::string key_of(uint64_t i) { return fmt::format("{:016}", i); }

enum class Work { FillSeq, FillRandom, FillBatch, ReadRandom };
const char* work_name(Work w) {
  switch (w) {
    case Work::FillSeq: return "fillseq (put)";
    case Work::FillRandom: return "fillrandom (put)";
    case Work::FillBatch: return "fillrandom (write_batch of 100)";
    case Work::ReadRandom: return "readrandom (get, present keys)";
  }
  return "?";
}

// What one side does: put, a batch, get.
struct Side {
  std::function<bool(const std::string&)> put;
  std::function<bool(const std::vector<uint64_t>&, size_t, size_t)> batch;  // keys [from, to)
  std::function<bool(const std::string&)> get;
  std::function<size_t()> l0_runs = [] { return size_t{0}; };
  // Flushes what is in memory and waits until compaction has finished.
  std::function<void()> settle = [] {};
};

struct Figures {
  double per_second = 0;
  double peak_rss_mb = 0;
  double l0_runs = 0;
};

double peak_rss_mb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / 1024;
}

// Entries per second of `work` on `threads` threads over `order` (the keys to write or read).
double drive(const Side& side, Work work, const std::vector<uint64_t>& order, unsigned threads) {
  const size_t n = order.size();
  const auto start = bench::Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const size_t from = n * t / threads, to = n * (t + 1) / threads;
      if (work == Work::FillBatch) {
        for (size_t i = from; i < to; i += kBatch) {
          if (!side.batch(order, i, std::min(to, i + kBatch))) std::abort();
        }
        return;
      }
      for (size_t i = from; i < to; ++i) {
        const std::string key = key_of(order[i]);
        if (!(work == Work::ReadRandom ? side.get(key) : side.put(key))) std::abort();
      }
    });
  }
  for (auto& th : pool) th.join();
  return double(n) / bench::seconds_since(start);
}

Figures measure(const Side& side, Work work, uint64_t entries, unsigned threads) {
  std::vector<uint64_t> order(entries);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(7);
  if (work != Work::FillSeq) std::shuffle(order.begin(), order.end(), rng);
  Figures f;
  if (work == Work::ReadRandom) {
    drive(side, Work::FillBatch, order, threads);
    side.settle();
    std::shuffle(order.begin(), order.end(), rng);
  }
  f.per_second = drive(side, work, order, threads);
  f.peak_rss_mb = peak_rss_mb();
  f.l0_runs = double(side.l0_runs());
  return f;
}

Figures run_ours(const std::string& folder, Work work, uint64_t entries, unsigned threads) {
  ostrel::Config config = *ostrel::Config::create(folder, FileOps::system());
  auto backend = *OstrelBackend::open(std::move(config));
  Side side;
  side.put = [&](const std::string& k) { return bool(backend->put(BackendPartition::Default, k, kValue)); };
  side.batch = [&](const std::vector<uint64_t>& keys, size_t from, size_t to) {
    std::vector<BackendWriteOp> ops;
    ops.reserve(to - from);
    for (size_t i = from; i < to; ++i) ops.push_back(BackendWriteOp::put(BackendPartition::Default, key_of(keys[i]), kValue));
    return bool(backend->write_batch(std::move(ops)));
  };
  side.get = [&](const std::string& k) {
    auto v = backend->get(BackendPartition::Default, k);
    return v && v->has_value();
  };
  side.l0_runs = [&] { return backend->keyspace(BackendPartition::Default).tree().l0_run_count(); };
  side.settle = [&] { bench::wait_keyspace_idle(backend->keyspace(BackendPartition::Default)); };
  return measure(side, work, entries, threads);
}

Figures run_rocksdb(const std::string& folder, Work work, uint64_t entries, unsigned threads) {
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.block_cache = rocksdb::NewLRUCache(32 * 1024 * 1024);
  rocksdb::ColumnFamilyOptions cf;
  cf.write_buffer_size = 64 * 1024 * 1024;
  cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DBOptions dbo;
  dbo.create_if_missing = true;
  dbo.create_missing_column_families = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (size_t p = 0; p < kBackendPartitionCount; ++p) {
    families.emplace_back(p == 0 ? rocksdb::kDefaultColumnFamilyName : std::string(partition_name(BackendPartition(p))),
                          cf);
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(dbo, folder, families, &handles, &raw).ok()) std::abort();
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions wo;  // log on, no sync
  Side side;
  side.put = [&](const std::string& k) { return db->Put(wo, handles[0], k, kValue).ok(); };
  side.batch = [&](const std::vector<uint64_t>& keys, size_t from, size_t to) {
    rocksdb::WriteBatch batch;
    for (size_t i = from; i < to; ++i) batch.Put(handles[0], key_of(keys[i]), kValue);
    return db->Write(wo, &batch).ok();
  };
  side.get = [&](const std::string& k) {
    std::string v;
    return db->Get(rocksdb::ReadOptions(), handles[0], k, &v).ok();
  };
  side.l0_runs = [&] {
    std::string files;
    db->GetProperty(handles[0], "rocksdb.num-files-at-level0", &files);
    return size_t(std::stoul(files.empty() ? "0" : files));
  };
  side.settle = [&] {
    if (!db->Flush(rocksdb::FlushOptions(), handles[0]).ok()) std::abort();
    bench::wait_rocksdb_idle(*db);
  };
  const Figures f = measure(side, work, entries, threads);
  for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
  return f;
}

// Runs one measurement in a child process and reads its figures back.
Figures in_child(bool ours, const std::string& folder, Work work, uint64_t entries, unsigned threads) {
  std::filesystem::remove_all(folder);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = ours ? run_ours(folder, work, entries, threads) : run_rocksdb(folder, work, entries, threads);
    if (::write(fds[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != ssize_t(sizeof f)) std::abort();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(folder);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/ostrel_backend";
  const uint64_t entries = argc > 2 ? std::stoull(argv[2]) : 2'000'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  if (argc > 4 && std::string_view(argv[4]) == "profile") {  // our reads on one thread alone, for a profiler
    std::filesystem::remove_all(folder);
    std::printf("%.0f reads/s\n", run_ours(folder, Work::ReadRandom, entries, 1).per_second);
    std::filesystem::remove_all(folder);
    return 0;
  }
  std::printf("%llu entries, %d rounds, load %s\n\n", (unsigned long long)entries, rounds, bench::load_average().c_str());
  std::printf("| work | threads | ours / s (median) | RocksDB / s (median) | ratio min / median / max | peak RSS MB ours / RocksDB (median) | level-0 runs ours / RocksDB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Work work : {Work::FillSeq, Work::FillRandom, Work::FillBatch, Work::ReadRandom}) {
    for (const unsigned threads : {1u, bench::usable_cores()}) {
      std::vector<double> ours, theirs, ratios, rss_ours, rss_theirs;
      Figures last_ours, last_theirs;
      for (int r = 0; r < rounds; ++r) {
        const bool ours_first = r % 2 == 0;
        const auto timed = [&](bool ours_side) {
          const std::string before = bench::load_average();
          const Figures f = in_child(ours_side, folder, work, entries, threads);
          std::fprintf(stderr, "%s, %u threads, %s: %.0f/s (load %s -> %s)\n", work_name(work), threads,
                       ours_side ? "ours" : "RocksDB", f.per_second, before.c_str(),
                       bench::load_average().c_str());
          return f;
        };
        const Figures a = timed(ours_first);
        const Figures b = timed(!ours_first);
        last_ours = ours_first ? a : b;
        last_theirs = ours_first ? b : a;
        ours.push_back(last_ours.per_second);
        theirs.push_back(last_theirs.per_second);
        ratios.push_back(last_ours.per_second / last_theirs.per_second);
        rss_ours.push_back(last_ours.peak_rss_mb);
        rss_theirs.push_back(last_theirs.peak_rss_mb);
      }
      const bench::Spread ratio = bench::spread_of(ratios);
      std::printf("| %s | %u | %.0f | %.0f | %.2f / %.2f / %.2f | %.0f / %.0f | %.0f / %.0f |\n", work_name(work), threads,
                  bench::spread_of(ours).median, bench::spread_of(theirs).median, ratio.min, ratio.median, ratio.max,
                  bench::spread_of(rss_ours).median, bench::spread_of(rss_theirs).median, last_ours.l0_runs,
                  last_theirs.l0_runs);
      std::fflush(stdout);
    }
  }
  std::printf("\nload after: %s\n", bench::load_average().c_str());
  return 0;
}

// Tree writes against RocksDB: fillseq and fillrandom of N entries (16-byte keys, 100-byte
// values) with the memtable sealed and flushed at 64 MiB, then random point reads and a full
// scan of the fillrandom result. The tree has no journal: RocksDB runs with its write-ahead log
// off. Both compact: the tree with the default leveled strategy run by three compaction threads
// standing in for the store's workers, RocksDB with its default leveled compaction. Both sides:
// uncompressed 4 KiB data blocks, a Bloom filter of 10 bits per key, a 64 MiB block cache, two
// write buffers (the writer waits when the sealed one is still being flushed and the active one
// is full, as RocksDB's writers do).
//
// A fill is timed from the first write until every entry is in a table (the last memtable
// flushed on both sides; compactions may go on after). The reads wait until both sides are
// idle (no compaction running or due), then warm both (a scan each, then a second of reads
// each). The sides alternate per measurement, fresh databases for every fill. Printed beside
// the table: each side's write amplification (bytes written to table files by flushes and
// compactions over the user bytes) and its level shape once idle. Not a test: a Release build,
// pinned with taskset.
//
//   tree_write_bench [folder] [entries] [rounds] [read seconds] [profile | memory]
//
// With "profile" only the tree's fillrandom and its random reads run, for a profiler. With
// "memory" each side's fillrandom runs alone in a child process, which prints its peak
// resident memory.
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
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
#include "store/lsm/leveled_strategy.h"
#include "store/lsm/tree.h"

using namespace quelm;
using namespace quelm::store;

namespace {

constexpr uint64_t kMemtableBytes = 64 * 1024 * 1024;
constexpr uint64_t kCacheBytes = 64 * 1024 * 1024;
constexpr size_t kValueLen = 100;

// "key:" and 12 decimal digits.
struct Key {
  char buf[16];
  explicit Key(uint64_t i) {
    std::memcpy(buf, "key:", 4);
    for (int d = 15; d >= 4; --d, i /= 10) buf[d] = char('0' + i % 10);
  }
  std::string_view view() const { return {buf, sizeof buf}; }
};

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

// The bytes a tree writes to its files (tables, and a few bytes of version files).
class CountingOps final : public FileOps {
 public:
  ssize_t write(int fd, const void* d, size_t n) override { return counted(FileOps::write(fd, d, n)); }
  ssize_t pwrite(int fd, const void* d, size_t n, off_t o) override { return counted(FileOps::pwrite(fd, d, n, o)); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  ssize_t counted(ssize_t r) {
    if (r > 0) bytes_.fetch_add(uint64_t(r), std::memory_order_relaxed);
    return r;
  }
  std::atomic<uint64_t> bytes_{0};
};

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

// The tree with a flush thread standing in for the store's flush worker: the writer seals
// the active memtable at 64 MiB and hands it over; it waits first while the last sealed one
// is still being flushed.
class TreeSide {
 public:
  static constexpr int kCompactionThreads = 3;

  explicit TreeSide(const std::string& folder) : tree_(open(folder, ops_)), flusher_([this] { flush_loop(); }) {
    for (int i = 0; i < kCompactionThreads; ++i) compactors_.emplace_back([this] { compact_loop(); });
  }
  ~TreeSide() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    flusher_.join();
    for (std::thread& t : compactors_) t.join();
  }

  void put(std::string_view key, std::string_view value) {
    const lsm::Config& c = tree_.config();
    const SeqNo seqno = *c.seqno.next();
    auto inserted = tree_.insert(Slice(key), Slice(value), seqno);
    if (!inserted) std::abort();
    c.visible_seqno.fetch_max(seqno + 1);
    if (inserted->size_after >= kMemtableBytes) seal();
  }
  // Seals what is left and waits until every sealed memtable is in a table.
  void finish() {
    seal();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }
  const Tree& tree() const { return tree_; }
  uint64_t bytes_written() const { return ops_->bytes(); }

  // Returns once no compaction runs and the strategy has nothing left to do.
  void wait_idle() {
    while (true) {
      bool running = false;
      {
        const std::lock_guard lock(tree_.inner()->compaction_state->mu);
        running = !tree_.inner()->compaction_state->state.hidden_set.empty();
      }
      const uint64_t before = tree_.current_version().id();
      if (!running) {
        if (!tree_.compact(strategy_, tree_.config().visible_seqno.get())) std::abort();
        if (tree_.current_version().id() == before) return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // "L0 3 (180 MiB), L5 ..." for every level holding tables.
  std::string shape() const {
    const Version v = tree_.current_version();
    std::string out;
    for (size_t l = 0; l < v.level_count(); ++l) {
      uint64_t bytes = 0;
      for (const RunPtr& run : v.level(l).runs()) {
        for (const TablePtr& t : run->tables()) bytes += t->file_size();
      }
      if (v.level(l).table_count() == 0) continue;
      out += fmt::format("{}L{} {} tables ({} MiB)", out.empty() ? "" : ", ", l, v.level(l).table_count(),
                         bytes >> 20);
    }
    return out;
  }

 private:
  static Tree open(const std::string& folder, std::shared_ptr<CountingOps> ops) {
    std::filesystem::remove_all(folder);
    lsm::Config config = *lsm::Config::create(folder, SequenceNumberCounter(0), SequenceNumberCounter(0));
    config.use_cache(Cache::with_capacity_bytes(kCacheBytes));
    config.file_ops = std::move(ops);
    return *Tree::open(std::move(config));
  }
  // As the store's compaction workers: compact after each flush, and again while that changes
  // the tree.
  void compact_loop() {
    uint64_t seen_flushes = 0;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || flushes_ != seen_flushes; });
        if (stop_) return;
        seen_flushes = flushes_;
      }
      while (true) {
        const uint64_t before = tree_.current_version().id();
        if (!tree_.compact(strategy_, tree_.config().visible_seqno.get())) std::abort();
        if (tree_.current_version().id() == before) break;
        const std::lock_guard lock(mu_);
        if (stop_) return;
      }
    }
  }
  void seal() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    if (!tree_.rotate_memtable()) std::abort();
    ++pending_;
    cv_.notify_all();
  }
  void flush_loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (pending_ == 0) return;
      lock.unlock();
      {
        const auto flush_lock = tree_.get_flush_lock();
        // No snapshot is open: the store's watermark is the visible sequence number, which
        // lets the version history drop the super versions holding flushed memtables.
        if (!tree_.flush(tree_.config().visible_seqno.get())) std::abort();
      }
      lock.lock();
      pending_ = 0;
      ++flushes_;
      cv_.notify_all();
    }
  }

  std::shared_ptr<CountingOps> ops_ = std::make_shared<CountingOps>();
  std::shared_ptr<const CompactionStrategy> strategy_ = std::make_shared<leveled::Strategy>();
  Tree tree_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;       // sealed memtables handed over, guarded by mu_
  uint64_t flushes_ = 0;  // guarded by mu_
  bool stop_ = false;
  std::thread flusher_;
  std::vector<std::thread> compactors_;
};

std::unique_ptr<rocksdb::DB> open_rocksdb(const std::string& folder) {
  std::filesystem::remove_all(folder);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.write_buffer_size = kMemtableBytes;
  options.max_write_buffer_number = 2;
  options.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(kCacheBytes);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.statistics = rocksdb::CreateDBStatistics();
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

double fill_tree(TreeSide& side, const std::vector<uint32_t>& order, const Values& values) {
  const auto start = bench::Clock::now();
  for (const uint32_t i : order) side.put(Key(i).view(), values.of(i));
  side.finish();
  return double(order.size()) / bench::seconds_since(start);
}

double fill_rocksdb(rocksdb::DB& db, const std::vector<uint32_t>& order, const Values& values) {
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  const auto start = bench::Clock::now();
  for (const uint32_t i : order) {
    const std::string_view v = values.of(i);
    if (!db.Put(wo, Key(i).view(), rocksdb::Slice(v.data(), v.size())).ok()) std::abort();
  }
  if (!db.Flush(rocksdb::FlushOptions()).ok()) std::abort();
  return double(order.size()) / bench::seconds_since(start);
}

// Until RocksDB runs no compaction and has none pending.
void wait_idle_rocksdb(rocksdb::DB& db) {
  while (true) {
    uint64_t running = 0, pending = 0;
    db.GetIntProperty("rocksdb.num-running-compactions", &running);
    db.GetIntProperty("rocksdb.compaction-pending", &pending);
    if (running == 0 && pending == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

uint64_t rocksdb_bytes_written(rocksdb::DB& db) {
  const auto& stats = *db.GetOptions().statistics;
  return stats.getTickerCount(rocksdb::FLUSH_WRITE_BYTES) + stats.getTickerCount(rocksdb::COMPACT_WRITE_BYTES);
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

double read_tree(const Tree& tree, uint64_t n, double seconds) {
  SplitMix rng{1};
  return bench::rate(seconds, [&](uint64_t) {
    auto e = tree.get_internal_entry(as_bytes(Key(rng.next() % n).view()), UINT64_MAX);
    return e && e->has_value() && (*e)->value.size() == kValueLen;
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

double scan_tree(const Tree& tree, uint64_t n) {
  const auto start = bench::Clock::now();
  auto range = tree.range(Bound::unbounded(), Bound::unbounded(), UINT64_MAX);
  if (!range) std::abort();
  uint64_t seen = 0;
  while (auto g = range->next()) {
    auto kv = std::move(*g).into_inner();
    if (!kv || kv->value.size() != kValueLen) std::abort();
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

struct Series {
  std::vector<double> ours, theirs;
  void add(double o, double t) {
    ours.push_back(o);
    theirs.push_back(t);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void print(const char* name) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("| %s | %.0f | %.0f | %.2f / %.2f / %.2f |\n", name, median(ours), median(theirs), ratios.front(),
                median(ratios), ratios.back());
    std::fflush(stdout);
  }
};

// Runs `a` and `b` in the order the round picks and returns (a's, b's) results.
template <class A, class B>
std::pair<double, double> alternate(int round, const A& a, const B& b) {
  if (round % 2 == 0) {
    const double x = a();
    return {x, b()};
  }
  const double y = b();
  return {a(), y};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/tree_write";
  const uint64_t n = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const double read_seconds = argc > 4 ? std::stod(argv[4]) : 5.0;
  const Values values;

  if (argc > 5 && std::string_view(argv[5]) == "memory") {
    // Each side's fillrandom alone in a child process: its peak resident memory.
    const std::vector<uint32_t> order = order_of(n, true);
    for (const bool tree_side : {true, false}) {
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const uint64_t before = peak_rss_bytes();
        if (tree_side) {
          TreeSide side(folder + "/quelm");
          fill_tree(side, order, values);
        } else {
          auto db = open_rocksdb(folder + "/rocksdb");
          fill_rocksdb(*db, order, values);
        }
        std::printf("%s: peak RSS %llu MiB (%llu MiB before the fill)\n", tree_side ? "quelm" : "RocksDB",
                    (unsigned long long)(peak_rss_bytes() >> 20), (unsigned long long)(before >> 20));
        std::fflush(stdout);
        _exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return 0;
  }
  if (argc > 5) {  // "profile": only the tree's fillrandom and random reads, for a profiler
    TreeSide side(folder + "/quelm");
    fill_tree(side, order_of(n, true), values);
    scan_tree(side.tree(), n);
    side.wait_idle();
    std::printf("%s, %.0f reads/s\n", side.shape().c_str(), read_tree(side.tree(), n, read_seconds));
    return 0;
  }

  std::printf("load before: %s\n", bench::load_average().c_str());
  Series fillseq, fillrandom, readrandom, scan;
  const double user_bytes = double(n) * double(sizeof(Key::buf) + kValueLen);
  for (int r = 0; r < rounds; ++r) {
    {
      const std::vector<uint32_t> order = order_of(n, false);
      TreeSide side(folder + "/quelm");
      auto db = open_rocksdb(folder + "/rocksdb");
      const auto [o, t] = alternate(r, [&] { return fill_tree(side, order, values); },
                                    [&] { return fill_rocksdb(*db, order, values); });
      fillseq.add(o, t);
      std::fprintf(stderr, "round %d fillseq: %.0f / %.0f\n", r, o, t);
    }
    const std::vector<uint32_t> order = order_of(n, true);
    TreeSide side(folder + "/quelm");
    auto db = open_rocksdb(folder + "/rocksdb");
    const auto [o, t] = alternate(r, [&] { return fill_tree(side, order, values); },
                                  [&] { return fill_rocksdb(*db, order, values); });
    fillrandom.add(o, t);
    side.wait_idle();
    wait_idle_rocksdb(*db);
    std::printf("round %d fillrandom: %.0f / %.0f entries/s; write amplification %.2f / %.2f\n  quelm:   %s\n"
                "  RocksDB: %s\n",
                r, o, t, double(side.bytes_written()) / user_bytes, double(rocksdb_bytes_written(*db)) / user_bytes,
                side.shape().c_str(), rocksdb_shape(*db).c_str());
    std::fflush(stdout);
    // Warm both before the reads are measured: a scan pulls every file into the page cache,
    // a short read phase fills the block caches, so neither side pays for the other's cold
    // start.
    scan_tree(side.tree(), n);
    scan_rocksdb(*db, n);
    read_tree(side.tree(), n, 1.0);
    read_rocksdb(*db, n, 1.0);
    const auto [ro, rt] = alternate(r, [&] { return read_tree(side.tree(), n, read_seconds); },
                                    [&] { return read_rocksdb(*db, n, read_seconds); });
    readrandom.add(ro, rt);
    const auto [so, st] = alternate(r, [&] { return scan_tree(side.tree(), n); }, [&] { return scan_rocksdb(*db, n); });
    scan.add(so, st);
    std::fprintf(stderr, "round %d readrandom %.0f / %.0f, scan %.0f / %.0f\n", r, ro, rt, so, st);
  }
  std::printf("| operation | quelm entries/s (median) | RocksDB entries/s (median) | ratio min / median / max |\n");
  std::printf("|---|---:|---:|---:|\n");
  fillseq.print("fillseq");
  fillrandom.print("fillrandom");
  readrandom.print("readrandom");
  scan.print("full scan");
  std::printf("load after: %s\n", bench::load_average().c_str());
  return 0;
}

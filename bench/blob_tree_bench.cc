// A tree with key-value separation against RocksDB's integrated blob files: 50,000 keys of
// 8 KiB values (separated from 4 KiB on), then five rounds overwriting every key in a seeded
// random order, with compaction and blob garbage collection running on both sides. Once each
// side is idle: its space amplification (bytes of its table and blob files over the live
// bytes) and point reads of present keys on one thread through the read users call
// (AnyTree::get, DB::Get). Separately, the relocation's copy rate: one merge of the whole tree
// rewriting blob files half of whose values are dead, against a plain read + write + fdatasync
// of the same bytes.
//
// Both sides: 64 MiB memtables (two write buffers), 64 MiB tables and blob files, no data-block
// compression and no blob compression, a Bloom filter of 10 bits per key, a 64 MiB block cache,
// no log (the tree has none; RocksDB's write-ahead log is off). The tree runs the default
// leveled strategy behind one flush thread, with a compaction thread for every other core the
// process may use (at least one), standing in for the store's workers; RocksDB gets as many
// background jobs. Each side is measured in a fresh folder;
// the sides alternate which goes first per measurement, and each run builds both afresh. The
// load is printed before and after each measurement. Not a test: a Release build, pinned with
// taskset.
//
//   blob_tree_bench [folder] [keys] [runs] [read seconds] [staleness threshold] [age cutoff]
//   blob_tree_bench [folder] [keys] profile | relocation
//
// With "profile" only the tree side's overwrite rounds and reads run, for a profiler, and the
// blob files left are listed with their dead share; with "relocation" only the relocating
// merge runs, two seconds after its pid is printed (for `perf record -p`).
#include <fcntl.h>
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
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
#include "store/lsm/blob_tree.h"
#include "store/lsm/leveled_strategy.h"

using namespace quelm;
using bench::Key;
using namespace quelm::store;

namespace {

constexpr uint64_t kMemtableBytes = 64 * 1024 * 1024;
constexpr uint64_t kFileBytes = 64 * 1024 * 1024;
constexpr uint64_t kCacheBytes = 64 * 1024 * 1024;
constexpr size_t kValueLen = 8 * 1024;
constexpr uint32_t kSeparationThreshold = 4 * 1024;
constexpr int kOverwriteRounds = 5;

struct Settings {
  float staleness_threshold = 0.5f;
  float age_cutoff = 0.25f;
};

// Values are windows into one random buffer: neither side can compress them, neither pays for
// making them, and a read can be checked against the window its key and round give.
class Values {
 public:
  Values() : buf_(4 << 20) {
    std::mt19937_64 rng(42);
    for (char& c : buf_) c = char('a' + rng() % 26);
  }
  std::string_view of(uint64_t key, int round) const {
    const uint64_t start = (key * 8191 + uint64_t(round) * 1'000'003) % (buf_.size() - kValueLen);
    return {buf_.data() + start, kValueLen};
  }

 private:
  std::vector<char> buf_;
};

// Bytes of the regular files under `folder` whose names pass `keep`.
template <class Keep>
uint64_t bytes_under(const std::filesystem::path& folder, const Keep& keep) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && keep(it->path())) total += it->file_size(ec);
  }
  return total;
}

std::string load() { return bench::load_average(); }

// One merge of every table (or of the last level's alone) into the last level: relocates every
// blob file the settings pick.
class MergeAll final : public CompactionStrategy {
 public:
  explicit MergeAll(bool last_level_only = false) : last_level_only_(last_level_only) {}
  std::string_view get_name() const override { return "MergeAll"; }
  StrategyConfig get_config() const override { return {}; }
  Choice choose(const Version& version, const lsm::Config&, const CompactionState&) const override {
    Input input;
    for (size_t l = last_level_only_ ? version.level_count() - 1 : 0; l < version.level_count(); ++l) {
      for (const RunPtr& run : version.level(l).runs()) {
        for (const TablePtr& t : run->tables()) input.table_ids.insert(t->id());
      }
    }
    if (input.table_ids.empty()) return choice::DoNothing{};
    input.dest_level = uint8_t(version.level_count() - 1);
    input.canonical_level = 1;
    input.target_size = kFileBytes;
    return choice::Merge{std::move(input)};
  }

 private:
  bool last_level_only_;
};

// One flush thread and a compaction thread for each other core taskset gives (at least one),
// as the store's workers run the tree: the writer seals the active memtable at 64 MiB
// (waiting while the last sealed one is still being flushed), each flush wakes the compaction
// threads, which compact while that changes the tree.
class TreeSide {
 public:
  static unsigned compaction_threads() { return std::max(1u, bench::usable_cores() - 1); }

  TreeSide(const std::string& folder, const Settings& s)
      : folder_(folder), tree_(open(folder, s)), flusher_([this] { flush_loop(); }) {
    for (unsigned i = 0; i < compaction_threads(); ++i) compactors_.emplace_back([this] { compact_loop(); });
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
    const lsm::Config& c = index().config();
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
  bool read(std::string_view key, std::string_view want) const {
    auto got = tree_.get(as_bytes(key), index().config().visible_seqno.get());
    return got && got->has_value() && (*got)->str() == want;
  }

  // Returns once no compaction runs and the strategy has nothing left to do; then drops the
  // versions no reader holds, as the store's workers do after a flush.
  void wait_idle() {
    while (true) {
      bool running = false;
      {
        const std::lock_guard lock(index().inner()->compaction_state->mu);
        running = !index().inner()->compaction_state->state.hidden_set.empty();
      }
      if (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const uint64_t before = index().current_version().id();
      if (!index().compact(strategy_, index().config().visible_seqno.get())) std::abort();
      if (index().current_version().id() == before) break;
    }
    auto history = index().get_version_history_lock();
    if (!history.super_versions().maintenance(index().config().path, index().config().visible_seqno.get(), *FileOps::system())) {
      std::abort();
    }
  }

  uint64_t disk_bytes() const {
    return bytes_under(folder_, [](const std::filesystem::path& p) {
      const std::string parent = p.parent_path().filename().string();
      return parent == "tables" || parent == "blobs";
    });
  }
  std::string shape() const {
    const Version v = index().current_version();
    std::string out;
    for (size_t l = 0; l < v.level_count(); ++l) {
      if (v.level(l).table_count() != 0) out += fmt::format("L{} {} tables, ", l, v.level(l).table_count());
    }
    uint64_t blob_bytes = 0;
    for (const auto& [id, f] : v.blob_files()->files()) blob_bytes += f->file_size();
    return out + fmt::format("{} blob files ({} MiB)", v.blob_files()->size(), blob_bytes >> 20);
  }
  // One merge of the last level into itself, which relocates the blob files the version
  // counts stale enough (the lever a garbage-driven compaction would pull once idle).
  void merge_last_level() {
    const SeqNo watermark = index().config().visible_seqno.get();
    if (!index().compact(std::make_shared<MergeAll>(true), watermark)) std::abort();
    auto history = index().get_version_history_lock();
    if (!history.super_versions().maintenance(index().config().path, index().config().visible_seqno.get(), *FileOps::system())) {
      std::abort();
    }
  }
  // Each blob file of the current version: its size and the dead bytes the version counts.
  std::string blob_files() const {
    const Version v = index().current_version();
    std::string out;
    for (const auto& [id, f] : v.blob_files()->files()) {
      const auto e = v.gc_stats()->entries().find(id);
      const uint64_t dead = e == v.gc_stats()->entries().end() ? 0 : e->second.bytes;
      out += fmt::format("  blob file {}: {} MiB, {:.0f}% dead\n", id, f->file_size() >> 20,
                         100.0 * double(dead) / double(std::max<uint64_t>(1, f->uncompressed_size())));
    }
    return out;
  }

 private:
  static AnyTree open(const std::string& folder, const Settings& s) {
    std::filesystem::remove_all(folder);
    lsm::Config config = *lsm::Config::create(folder, SequenceNumberCounter(0), SequenceNumberCounter(0), FileOps::system());
    config.use_cache(Cache::with_capacity_bytes(kCacheBytes));
    config.data_block_compression_policy = lsm::CompressionPolicy::all(CompressionType::None);
    config.kv_separation_opts = lsm::KvSeparationOptions{kFileBytes, kSeparationThreshold,
                                                         s.staleness_threshold, s.age_cutoff,
                                                         CompressionType::None};
    AnyTree tree = *lsm::open_tree(std::move(config));
    if (!tree.is_blob()) std::abort();
    return tree;
  }
  const Tree& index() const { return tree_.tree(); }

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
        const uint64_t before = index().current_version().id();
        if (!index().compact(strategy_, index().config().visible_seqno.get())) std::abort();
        if (index().current_version().id() == before) break;
        const std::lock_guard lock(mu_);
        if (stop_) return;
      }
    }
  }
  void seal() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    if (!index().rotate_memtable()) std::abort();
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
        const auto flush_lock = index().get_flush_lock();
        if (!tree_.flush(index().config().visible_seqno.get())) std::abort();
      }
      lock.lock();
      pending_ = 0;
      ++flushes_;
      cv_.notify_all();
    }
  }

  std::string folder_;
  std::shared_ptr<const CompactionStrategy> strategy_ = std::make_shared<leveled::Strategy>();
  AnyTree tree_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;       // guarded by mu_
  uint64_t flushes_ = 0;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread flusher_;
  std::vector<std::thread> compactors_;
};

class RocksSide {
 public:
  RocksSide(const std::string& folder, const Settings& s) : folder_(folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    options.bottommost_compression = rocksdb::kNoCompression;
    options.write_buffer_size = kMemtableBytes;
    options.max_write_buffer_number = 2;
    options.target_file_size_base = kFileBytes;
    options.max_background_jobs = int(1 + TreeSide::compaction_threads());
    options.max_open_files = -1;
    options.enable_blob_files = true;
    options.min_blob_size = kSeparationThreshold;
    options.blob_file_size = kFileBytes;
    options.blob_compression_type = rocksdb::kNoCompression;
    options.enable_blob_garbage_collection = true;
    options.blob_garbage_collection_age_cutoff = s.age_cutoff;
    options.blob_garbage_collection_force_threshold = s.staleness_threshold;
    rocksdb::BlockBasedTableOptions table;
    table.block_size = 4096;
    table.block_cache = rocksdb::NewLRUCache(kCacheBytes);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, folder, &raw).ok()) std::abort();
    db_.reset(raw);
    wo_.disableWAL = true;
  }

  void put(std::string_view key, std::string_view value) {
    const rocksdb::Slice k(key.data(), key.size()), v(value.data(), value.size());
    if (!db_->Put(wo_, k, v).ok()) std::abort();
  }
  void finish() {
    if (!db_->Flush(rocksdb::FlushOptions()).ok()) std::abort();
  }
  bool read(std::string_view key, std::string_view want) const {
    rocksdb::PinnableSlice v;
    return db_->Get(ro_, db_->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &v).ok() &&
           v.ToStringView() == want;
  }
  void wait_idle() {
    while (true) {
      uint64_t running = 0, pending = 0;
      db_->GetIntProperty("rocksdb.num-running-compactions", &running);
      db_->GetIntProperty("rocksdb.compaction-pending", &pending);
      if (running == 0 && pending == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint64_t disk_bytes() const {
    return bytes_under(folder_, [](const std::filesystem::path& p) {
      return p.extension() == ".sst" || p.extension() == ".blob";
    });
  }
  std::string shape() const {
    std::string out;
    for (int l = 0; l < 7; ++l) {
      std::string files;
      db_->GetProperty("rocksdb.num-files-at-level" + std::to_string(l), &files);
      if (files != "0") out += fmt::format("L{} {} files, ", l, files);
    }
    uint64_t blobs = 0, blob_bytes = 0;
    db_->GetIntProperty("rocksdb.num-blob-files", &blobs);
    db_->GetIntProperty("rocksdb.total-blob-file-size", &blob_bytes);
    return out + fmt::format("{} blob files ({} MiB)", blobs, blob_bytes >> 20);
  }

 private:
  std::string folder_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions wo_;
  rocksdb::ReadOptions ro_;
};

// The load, then five overwrite rounds, each key once per round in a seeded order. Returns
// the overwrites per second, timed from the first overwrite until the last memtable is in a
// table; prints the bytes on disk after each round (compaction still running).
template <class Side>
double load_and_overwrite(Side& side, uint64_t keys, const Values& values, const char* name) {
  for (uint64_t i = 0; i < keys; ++i) side.put(Key(i).view(), values.of(i, 0));
  side.finish();
  std::vector<uint32_t> order(keys);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 rng(7);
  std::string after_rounds;
  const auto start = bench::Clock::now();
  for (int round = 1; round <= kOverwriteRounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const uint32_t i : order) side.put(Key(i).view(), values.of(i, round));
    side.finish();
    after_rounds += fmt::format(" {}", side.disk_bytes() >> 20);
  }
  const double rate = double(keys) * kOverwriteRounds / bench::seconds_since(start);
  std::fprintf(stderr, "  %s: MiB on disk after each round:%s\n", name, after_rounds.c_str());
  return rate;
}

// Reads per second of random present keys on this thread, each checked against the last
// round's value.
template <class Side>
double read_rate(const Side& side, uint64_t keys, const Values& values, double seconds) {
  uint64_t s = 1;
  return bench::rate(seconds, [&](uint64_t) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t i = (s >> 33) % keys;
    return side.read(Key(i).view(), values.of(i, kOverwriteRounds));
  });
}

// Reads `read_bytes` from `sources` in 1 MiB pieces and writes `write_bytes` of them (the same
// share of each piece) to a new file, then syncs it, as a plain copy would. Returns bytes
// written per second.
double plain_copy(const std::vector<std::string>& sources, uint64_t read_bytes, uint64_t write_bytes,
                  const std::string& target) {
  std::vector<char> buf(1 << 20);
  const auto start = bench::Clock::now();
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) std::abort();
  uint64_t read = 0, written = 0;
  for (const std::string& s : sources) {
    const int in = ::open(s.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) std::abort();
    ssize_t n;
    while (read < read_bytes &&
           (n = ::read(in, buf.data(), std::min<uint64_t>(buf.size(), read_bytes - read))) > 0) {
      read += uint64_t(n);
      const uint64_t due = uint64_t((unsigned __int128)write_bytes * read / read_bytes) - written;
      if (::write(out, buf.data(), size_t(due)) != ssize_t(due)) std::abort();
      written += due;
    }
    ::close(in);
    if (read == read_bytes) break;
  }
  if (written != write_bytes || ::fdatasync(out) != 0) std::abort();
  ::close(out);
  const double rate = double(write_bytes) / bench::seconds_since(start);
  std::filesystem::remove(target);
  return rate;
}

// What a relocation wrote and what it had to read: the picked blob files whole.
struct RelocatedBytes {
  uint64_t written = 0;
  uint64_t picked = 0;
};

struct RelocationRates {
  double relocation = 0;  // bytes written per second, here and below
  double copy = 0;        // a plain copy of the bytes written
  double copy_whole = 0;  // a plain copy that reads the picked files whole and writes as much
};

// A tree of `keys` values with every other key overwritten once (its first blob files half
// dead), then one merge of everything that rewrites them, beside the two plain copies; the
// copies go first or second as the run says. `bytes` carries the byte counts from run to run
// (the workload is seeded, so they repeat).
RelocationRates relocation_rate(const std::string& folder, uint64_t keys, const Values& values, int run,
                                RelocatedBytes& bytes, bool pause_before_merge = false) {
  Settings s{0.4f, 1.0f};
  std::filesystem::remove_all(folder);
  lsm::Config config =
      *lsm::Config::create(folder + "/tree", SequenceNumberCounter(0), SequenceNumberCounter(0), FileOps::system());
  config.use_cache(Cache::with_capacity_bytes(kCacheBytes));
  config.data_block_compression_policy = lsm::CompressionPolicy::all(CompressionType::None);
  config.kv_separation_opts = lsm::KvSeparationOptions{kFileBytes, kSeparationThreshold, s.staleness_threshold,
                                                       s.age_cutoff, CompressionType::None};
  const AnyTree tree = *lsm::open_tree(std::move(config));
  const Tree& index = tree.tree();
  const auto flush = [&] {
    const auto lock = index.get_flush_lock();
    if (!index.rotate_memtable() || !tree.flush(index.config().visible_seqno.get())) std::abort();
  };
  const auto put = [&](uint64_t i, int round) {
    const SeqNo seqno = *index.config().seqno.next();
    auto inserted = tree.insert(Slice(Key(i).view()), Slice(values.of(i, round)), seqno);
    if (!inserted) std::abort();
    index.config().visible_seqno.fetch_max(seqno + 1);
    if (inserted->size_after >= kMemtableBytes) flush();
  };
  for (uint64_t i = 0; i < keys; ++i) put(i, 0);
  flush();
  for (uint64_t i = 0; i < keys; i += 2) put(i, 1);
  flush();
  // A merge counts the values it drops in the version's statistics; the next one rewrites the
  // files those statistics show half dead.
  if (!index.compact(std::make_shared<MergeAll>(), index.config().visible_seqno.get())) std::abort();

  const Version before = index.current_version();  // keeps the old blob files on disk
  std::vector<std::string> sources;
  for (const auto& [id, f] : before.blob_files()->files()) {
    sources.push_back(fmt::format("{}/tree/blobs/{}", folder, id));
  }
  const std::string copy_target = folder + "/copy.bin";
  RelocationRates rates;
  const auto copy_both = [&] {
    rates.copy = plain_copy(sources, bytes.written, bytes.written, copy_target);
    rates.copy_whole = plain_copy(sources, bytes.picked, bytes.written, copy_target);
  };
  if (run % 2 == 1 && bytes.written != 0) copy_both();

  if (pause_before_merge) {  // time for a profiler to attach to the merge alone
    std::fprintf(stderr, "merging in 2 s: pid %d\n", int(::getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const auto start = bench::Clock::now();
  if (!index.compact(std::make_shared<MergeAll>(), index.config().visible_seqno.get())) std::abort();
  const double seconds = bench::seconds_since(start);
  const Version after = index.current_version();
  bytes = {};
  for (const auto& [id, f] : after.blob_files()->files()) {
    if (!before.blob_files()->contains(id)) bytes.written += f->file_size();
  }
  for (const auto& [id, f] : before.blob_files()->files()) {
    if (!after.blob_files()->contains(id)) bytes.picked += f->file_size();
  }
  if (bytes.written == 0) {
    std::fprintf(stderr, "the merge relocated nothing\n");
    std::exit(1);
  }
  rates.relocation = double(bytes.written) / seconds;
  if (rates.copy == 0) copy_both();
  for (uint64_t i = 0; i < keys; i += 1 + keys / 100) {  // the relocated values still read back
    auto got = tree.get(as_bytes(Key(i).view()), index.config().visible_seqno.get());
    if (!got || !got->has_value() || (*got)->str() != values.of(i, i % 2 == 0 ? 1 : 0)) std::abort();
  }
  std::fprintf(stderr, "  relocation: %.1f MiB written, %.1f MiB of picked files, %.3f s\n",
               double(bytes.written) / (1 << 20), double(bytes.picked) / (1 << 20), seconds);
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/benchdir/blob_tree";
  const uint64_t keys = argc > 2 ? std::stoull(argv[2]) : 50'000;
  const std::string_view mode = argc > 3 ? argv[3] : "";
  const bool profile = mode == "profile";
  const int runs = argc > 3 && !profile && mode != "relocation" ? std::stoi(argv[3]) : 3;
  const double read_seconds = argc > 4 ? std::stod(argv[4]) : 5.0;
  Settings settings;
  if (argc > 5) settings.staleness_threshold = std::stof(argv[5]);
  if (argc > 6) settings.age_cutoff = std::stof(argv[6]);
  const Values values;
  const double live_bytes = double(keys) * double(sizeof(Key::buf) + kValueLen);

  if (mode == "relocation") {
    RelocatedBytes bytes;
    const RelocationRates r = relocation_rate(folder, keys, values, 0, bytes, true);
    std::printf("relocation %.0f MiB/s, plain copy %.0f MiB/s, reading the picked files whole %.0f MiB/s\n",
                r.relocation / (1 << 20), r.copy / (1 << 20), r.copy_whole / (1 << 20));
    return 0;
  }
  if (profile) {
    TreeSide side(folder + "/quelm", settings);
    const double w = load_and_overwrite(side, keys, values, "quelm");
    side.wait_idle();
    std::printf("%.0f overwrites/s, space amplification %.2f, %s, %.0f reads/s\n", w,
                double(side.disk_bytes()) / live_bytes, side.shape().c_str(),
                read_rate(side, keys, values, read_seconds));
    std::printf("%s", side.blob_files().c_str());
    side.merge_last_level();
    std::printf("after one merge of the last level: space amplification %.2f, %s\n%s",
                double(side.disk_bytes()) / live_bytes, side.shape().c_str(), side.blob_files().c_str());
    return 0;
  }

  std::printf("staleness threshold %.2f, age cutoff %.2f; load before: %s\n", settings.staleness_threshold,
              settings.age_cutoff, load().c_str());
  bench::PairedSeries overwrite, space, reads, relocation, relocation_whole, space_lever;
  RelocatedBytes relocated_bytes;
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "run %d\n", run);
    std::unique_ptr<TreeSide> ours;
    std::unique_ptr<RocksSide> theirs;
    // Each side loads, overwrites and settles before the other starts, so that neither's
    // compaction runs during the other's writes.
    const auto [wo, wt] = bench::alternate(
        run, "overwrites/s", "RocksDB",
        [&] {
          ours = std::make_unique<TreeSide>(folder + "/quelm", settings);
          const double w = load_and_overwrite(*ours, keys, values, "quelm");
          ours->wait_idle();
          return w;
        },
        [&] {
          theirs = std::make_unique<RocksSide>(folder + "/rocksdb", settings);
          const double w = load_and_overwrite(*theirs, keys, values, "RocksDB");
          theirs->wait_idle();
          return w;
        });
    overwrite.add(wo, wt);
    const double so = double(ours->disk_bytes()) / live_bytes, st = double(theirs->disk_bytes()) / live_bytes;
    space.add(so, st);
    std::fprintf(stderr, "  space amplification %.3f / %.3f\n  quelm:   %s\n  RocksDB: %s\n", so, st,
                 ours->shape().c_str(), theirs->shape().c_str());
    // Warm both (page cache and block caches), then measure.
    read_rate(*ours, keys, values, 1.0);
    read_rate(*theirs, keys, values, 1.0);
    const auto [ro, rt] = bench::alternate(
        run, "reads/s", "RocksDB", [&] { return read_rate(*ours, keys, values, read_seconds); },
        [&] { return read_rate(*theirs, keys, values, read_seconds); });
    reads.add(ro, rt);
    ours->merge_last_level();
    const double lever = double(ours->disk_bytes()) / live_bytes;
    space_lever.add(lever, st);
    std::fprintf(stderr, "  after one merge of the last level: space amplification %.3f, %s\n", lever,
                 ours->shape().c_str());
    ours.reset();
    theirs.reset();
    std::filesystem::remove_all(folder);
    const std::string before = load();
    const RelocationRates r = relocation_rate(folder + "/relocation", keys, values, run, relocated_bytes);
    std::fprintf(stderr, "  relocation %.0f MiB/s, plain copy %.0f MiB/s, whole %.0f MiB/s (load %s -> %s)\n",
                 r.relocation / (1 << 20), r.copy / (1 << 20), r.copy_whole / (1 << 20), before.c_str(),
                 load().c_str());
    relocation.add(r.relocation / (1 << 20), r.copy / (1 << 20));
    relocation_whole.add(r.relocation / (1 << 20), r.copy_whole / (1 << 20));
    std::filesystem::remove_all(folder);
  }
  std::printf("| measure | quelm min / median / max | RocksDB (or plain copy) min / median / max "
              "| ratio min / median / max |\n|---|---:|---:|---:|\n");
  overwrite.print("overwrites/s (5 rounds)", "%.4g");
  space.print("space amplification, idle", "%.4g");
  reads.print("point reads/s, 1 thread", "%.4g");
  space_lever.print("space amplification after one more merge of the last level (lever)", "%.4g");
  relocation.print("relocation MiB/s (against a plain copy)", "%.4g");
  relocation_whole.print("relocation MiB/s (against a copy reading the picked files whole)", "%.4g");
  std::printf("load after: %s\n", load().c_str());
  return 0;
}

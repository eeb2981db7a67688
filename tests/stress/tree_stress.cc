// tree_stress: one LSM tree under everything its header lets run at once, with reopens between
// phases.
//
// Workers write and delete keys of a fixed universe inside the sequence gate (as the keyspace
// store's writers do: draw a sequence number, apply, raise the visible number), and read them
// back by point reads at the visible number and by point and range reads at snapshots they hold
// for a few reads. Worker 0 also seals and flushes the memtables now and then, under the flush
// lock, as the store's flush worker does. Beside them three compaction threads of the target
// call Tree::compact with the leveled strategy (small targets, so moves and merges run all the
// time) and the GC watermark of a small snapshot tracker: the oldest snapshot held, or the
// visible number when none is.
//
// A model keeps every write of every key with its sequence number. A write is recorded before
// the visible number passes it, so a read at any snapshot at or below the visible number must
// give exactly the model's newest write below the snapshot.
//
// After each phase, with nothing running (the compaction threads paused), the check flushes
// everything, drops the old versions, and proves what holds at rest: every key reads as the
// model says, no file under "tables" is outside the current version and the current version
// lists no missing file; then it drops the tree and opens it again (a tree keeps no journal:
// everything was flushed) and every key must read the same.
//
// With --blob-tree the tree separates values of 40 bytes or more into small LZ4 blob files at
// each flush, and its merges rewrite the blob files whose stale share passes a low threshold,
// so the compaction threads relocate values all the time while the readers read separated
// values at their snapshots. At rest, besides the reads: no file under "blobs" is outside the
// current version, and the version's blob statistics equal a recount from the files (per blob
// file, its value bytes minus those the tables still point to).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/leveled_strategy.h"
#include "store/lsm/tree.h"
#include "stress_driver.h"

namespace quelm::stress {
namespace {

using store::Bound;
using store::SeqNo;
using store::Slice;
using store::Tree;

constexpr uint32_t kKeys = 2000;
constexpr uint32_t kShards = 64;
constexpr uint32_t kRangeKeys = 16;
constexpr unsigned kCompactionThreads = 3;
constexpr unsigned kMaxThreads = 64;

std::string key_name(uint32_t k) { return fmt::format("key{:05}", k); }
std::string value_of(uint32_t k, SeqNo s) { return fmt::format("{}@{}{}", k, s, std::string(s % 97, '.')); }

// Every write of every key: the newest below a snapshot is what a read at it must give.
class Model {
 public:
  void record(uint32_t key, SeqNo s, std::optional<std::string> value) {
    const std::lock_guard lock(shards_[key % kShards]);
    writes_[key].emplace_back(s, std::move(value));
  }
  std::optional<std::string> at(uint32_t key, SeqNo snapshot) const {
    const std::lock_guard lock(shards_[key % kShards]);
    const std::pair<SeqNo, std::optional<std::string>>* newest = nullptr;
    for (const auto& w : writes_[key]) {
      if (w.first < snapshot && (newest == nullptr || w.first > newest->first)) newest = &w;
    }
    return newest == nullptr ? std::nullopt : newest->second;
  }

 private:
  mutable std::array<std::mutex, kShards> shards_;
  std::array<std::vector<std::pair<SeqNo, std::optional<std::string>>>, kKeys> writes_;  // by key, guarded by its shard
};

// The snapshots readers hold; the GC watermark never passes the oldest.
class Snapshots {
 public:
  explicit Snapshots(const store::SequenceNumberCounter& visible) : visible_(visible) {}
  SeqNo open() {
    const std::lock_guard lock(mu_);
    const SeqNo s = visible_.get();
    held_.insert(s);
    return s;
  }
  void close(SeqNo s) {
    const std::lock_guard lock(mu_);
    held_.erase(held_.find(s));
  }
  SeqNo watermark() const {
    const std::lock_guard lock(mu_);
    return held_.empty() ? visible_.get() : *held_.begin();
  }

 private:
  store::SequenceNumberCounter visible_;
  mutable std::mutex mu_;
  std::multiset<SeqNo> held_;  // guarded by mu_
};

class TreeStress final : public Target {
 public:
  explicit TreeStress(bool blobs) : blobs_(blobs) {}
  ~TreeStress() override {
    stop_compactions();
    if (blobs_) set_log_sink(nullptr);
  }
  const char* name() const override { return blobs_ ? "blob tree" : "tree"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir / "tree";
    if (blobs_) {
      // Counts the relocating merges for the closing line.
      set_log_sink(std::make_shared<const LogSink>([this](const LogEvent& e) {
        if (e.message.starts_with("Relocate blob files")) relocations_.fetch_add(1, std::memory_order_relaxed);
      }));
    }
    if (!open_tree(c)) return;
    start_compactions();
  }

  void step(Worker& w) override {
    if (w.thread() == 0 && w.chance(0.02)) return flush(w);
    const uint64_t op = w.below(100);
    if (op < 50) return write(w);
    if (op < 80) return read_visible(w);
    return read_snapshot(w);
  }

  void check(Checker& c) override {
    stop_compactions();
    release_snapshots();
    if (!background_error_.empty()) return c.fail(background_error_);
    if (!flush_all(c) || !collect_old_versions(c)) return;
    if (!check_rest(c, "before the reopen")) return;
    tree_.reset();
    if (!open_tree(c)) return;
    ++reopens_;
    if (!check_rest(c, "after the reopen")) return;
    start_compactions();
  }

  std::string summary() const override {
    std::string levels;
    size_t blob_files = 0;
    uint64_t newest_blob = 0;  // the files written so far, flushes' and relocations'
    if (tree_) {
      const store::Version v = index().current_version();
      for (size_t l = 0; l < v.level_count(); ++l) levels += fmt::format(" {}", v.level(l).table_count());
      blob_files = v.blob_files()->size();
      if (blob_files != 0) newest_blob = v.blob_files()->files().rbegin()->first;
    }
    return fmt::format("{} writes, {} reads, {} range reads, {} flushes, {} compactions, {} reopens; "
                       "tables by level:{}{}",
                       writes_.load(), reads_.load(), ranges_.load(), flushes_.load(), compactions_.load(), reopens_,
                       levels,
                       blobs_ ? fmt::format("; {} blob files, the newest numbered {}; {} relocating merges", blob_files,
                                            newest_blob, relocations_.load())
                              : std::string());
  }

 private:
  bool open_tree(Checker& c) {
    auto config = store::lsm::Config::create(dir_.string(), store::SequenceNumberCounter(0),
                                             store::SequenceNumberCounter(0), FileOps::system());
    if (!config) return c.fail("config: " + config.error().debug()), false;
    config->use_cache(std::make_shared<store::Cache>(4 << 20, 2));
    config->table_target_size = 8 * 1024;
    config->data_block_size_policy = store::lsm::BlockSizePolicy::all(1024);
    if (blobs_) {
      // Small files and a low stale share: merges relocate values all the time.
      config->kv_separation_opts =
          store::lsm::KvSeparationOptions{16 * 1024, 40, 0.2f, 1.0f, store::CompressionType::Lz4};
    }
    auto opened = store::lsm::open_tree(std::move(*config));
    if (!opened) return c.fail("open: " + opened.error().debug()), false;
    if (opened->is_blob() != blobs_) return c.fail("open: the tree's kind is not the one configured"), false;
    tree_.emplace(std::move(*opened));
    const SeqNo next = std::max(tree_->get_highest_seqno().value_or(0) + 1, last_seqno_);
    index().config().seqno.set(next);
    index().config().visible_seqno.set(next);
    snapshots_.emplace(index().config().visible_seqno);
    return true;
  }

  // The plain tree, or the blob tree's index tree.
  const Tree& index() const { return tree_->tree(); }

  // The value of a key at a snapshot: the stored entry of a plain tree, the resolved value of a
  // blob tree (whose entries may point into a blob file).
  store::StoreResult<std::optional<std::string>> read_value(uint32_t k, SeqNo snapshot) const {
    if (blobs_) {
      auto got = QUELM_TRY(tree_->get(quelm::as_bytes(key_name(k)), snapshot));
      return got ? std::optional<std::string>(std::string(got->str())) : std::nullopt;
    }
    auto got = QUELM_TRY(index().get_internal_entry(quelm::as_bytes(key_name(k)), snapshot));
    return got ? std::optional<std::string>(std::string(got->value.str())) : std::nullopt;
  }

  SeqNo watermark() const { return snapshots_->watermark(); }

  void write(Worker& w) {
    w.begin("write");
    const uint32_t k = uint32_t(w.below(kKeys));
    const bool remove = w.chance(0.1);
    const store::lsm::Config& c = index().config();
    const auto gate = c.seqno_gate->enter();
    const SeqNo s = *c.seqno.next();
    std::optional<std::string> value;
    if (!remove) value = value_of(k, s);
    model_.record(k, s, value);
    const auto done =
        value ? tree_->insert(Slice(key_name(k)), Slice(*value), s) : index().remove(Slice(key_name(k)), s);
    if (!done) return w.fail("write: " + done.error().debug());
    c.visible_seqno.fetch_max(s + 1);
    writes_.fetch_add(1, std::memory_order_relaxed);
  }

  bool read_one(Worker& w, uint32_t k, SeqNo snapshot) {
    auto got = read_value(k, snapshot);
    if (!got) return w.fail("read: " + got.error().debug()), false;
    const std::optional<std::string>& have = *got;
    const std::optional<std::string> want = model_.at(k, snapshot);
    if (have != want) {
      return w.fail(fmt::format("{} at {} reads {}, the model says {}", key_name(k), snapshot, have.value_or("none"),
                                want.value_or("none"))),
             false;
    }
    reads_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void read_visible(Worker& w) {
    w.begin("read at the visible number");
    read_one(w, uint32_t(w.below(kKeys)), index().config().visible_seqno.get());
  }

  // Each worker holds one snapshot for a few hundred of its reads, long enough for flushes and
  // compactions to run under it.
  void read_snapshot(Worker& w) {
    w.begin("reads at a snapshot");
    HeldSnapshot& held = held_[w.thread() % kMaxThreads];
    if (!held.seqno || held.reads_left == 0) {
      if (held.seqno) snapshots_->close(*held.seqno);
      held.seqno = snapshots_->open();
      held.reads_left = 100 + w.below(400);
    }
    --held.reads_left;
    if (!read_one(w, uint32_t(w.below(kKeys)), *held.seqno)) return;
    read_range(w, uint32_t(w.below(kKeys - kRangeKeys)), *held.seqno);
  }

  void release_snapshots() {
    for (HeldSnapshot& held : held_) {
      if (held.seqno) snapshots_->close(*held.seqno);
      held = {};
    }
  }

  void read_range(Worker& w, uint32_t first, SeqNo s) {
    auto iter = tree_->range(Bound::included(Slice(key_name(first))),
                             Bound::excluded(Slice(key_name(first + kRangeKeys))), s);
    if (!iter) return w.fail("range: " + iter.error().debug());
    std::vector<std::pair<std::string, std::string>> have;
    while (std::optional<store::Guard> g = iter->next()) {
      auto kv = std::move(*g).into_inner();
      if (!kv) return w.fail("range item: " + kv.error().debug());
      have.emplace_back(kv->key.str(), kv->value.str());
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (uint32_t k = first; k < first + kRangeKeys; ++k) {
      if (auto v = model_.at(k, s)) want.emplace_back(key_name(k), std::move(*v));
    }
    if (have != want) {
      return w.fail(fmt::format("range from {} at {} gives {} keys, the model {}", key_name(first), s, have.size(),
                                want.size()));
    }
    ranges_.fetch_add(1, std::memory_order_relaxed);
  }

  void flush(Worker& w) {
    w.begin("flush");
    const auto lock = index().get_flush_lock();
    if (auto r = index().rotate_memtable(); !r) return w.fail("rotate: " + r.error().debug());
    if (auto f = tree_->flush(watermark()); !f) return w.fail("flush: " + f.error().debug());
    flushes_.fetch_add(1, std::memory_order_relaxed);
  }

  void start_compactions() {
    stop_ = false;
    const auto strategy = std::make_shared<store::leveled::Strategy>(std::vector<float>{4.0f}, 8 * 1024, 4);
    for (unsigned i = 0; i < kCompactionThreads; ++i) {
      compactors_.emplace_back([this, strategy] {
        while (!stop_.load(std::memory_order_acquire)) {
          if (auto r = index().compact(strategy, watermark()); !r) {
            const std::lock_guard lock(error_mu_);
            if (background_error_.empty()) background_error_ = "compact: " + r.error().debug();
            return;
          }
          compactions_.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }

  void stop_compactions() {
    stop_ = true;
    for (std::thread& t : compactors_) t.join();
    compactors_.clear();
  }

  bool flush_all(Checker& c) {
    const auto lock = index().get_flush_lock();
    if (auto r = index().rotate_memtable(); !r) return c.fail("rotate: " + r.error().debug()), false;
    if (auto f = tree_->flush(watermark()); !f) return c.fail("flush: " + f.error().debug()), false;
    return true;
  }

  // With nothing held, every super version but the newest goes, and with them the tables
  // compactions replaced.
  bool collect_old_versions(Checker& c) {
    auto lock = index().get_version_history_lock();
    if (auto gc = lock.super_versions().maintenance(index().config().path, index().config().seqno.get(),
                                                    *FileOps::system());
        !gc) {
      return c.fail("manifest GC: " + gc.error().debug()), false;
    }
    return true;
  }

  bool check_rest(Checker& c, const char* when) {
    const SeqNo visible = index().config().visible_seqno.get();
    last_seqno_ = std::max(last_seqno_, index().config().seqno.get());
    for (uint32_t k = 0; k < kKeys; ++k) {
      auto got = read_value(k, visible);
      if (!got) return c.fail(fmt::format("{}: read {}: {}", when, key_name(k), got.error().debug())), false;
      const std::optional<std::string>& have = *got;
      if (have != model_.at(k, visible)) {
        return c.fail(fmt::format("{}: {} reads {}, the model says {}", when, key_name(k), have.value_or("none"),
                                  model_.at(k, visible).value_or("none"))),
               false;
      }
    }
    std::set<std::string> listed;
    const store::Version version = index().current_version();
    for (const store::LevelPtr& level : version.levels()) {
      for (const store::RunPtr& run : level->runs()) {
        for (const store::TablePtr& t : run->tables()) listed.insert(std::to_string(t->id()));
      }
    }
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "tables")) {
      files.insert(e.path().filename().string());
    }
    if (files != listed) {
      return c.fail(fmt::format("{}: {} table files, {} listed by the current version", when, files.size(),
                                listed.size())),
             false;
    }
    return !blobs_ || check_blob_files(c, when, version);
  }

  // No blob file outside the version, and the version's statistics equal a recount.
  bool check_blob_files(Checker& c, const char* when, const store::Version& version) {
    std::set<std::string> listed, files;
    for (const auto& [id, file] : version.blob_files()->files()) listed.insert(std::to_string(id));
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "blobs")) files.insert(e.path().filename().string());
    if (files != listed) {
      return c.fail(fmt::format("{}: {} blob files, {} listed by the current version", when, files.size(),
                                listed.size())),
             false;
    }
    std::map<uint64_t, uint64_t> live;  // blob file -> value bytes the tables point to
    for (const store::LevelPtr& level : version.levels()) {
      for (const store::RunPtr& run : level->runs()) {
        for (const store::TablePtr& t : run->tables()) {
          const auto refs = t->list_blob_file_references();
          if (!refs) return c.fail(fmt::format("{}: blob references: {}", when, refs.error().debug())), false;
          for (const auto& r : *refs) live[r.blob_file_id] += r.bytes;
        }
      }
    }
    for (const auto& [id, file] : version.blob_files()->files()) {
      const auto* stats = version.gc_stats()->find(id);
      const uint64_t stale = stats == nullptr ? 0 : stats->bytes;
      if (stale != file->uncompressed_size() - live[id]) {
        return c.fail(fmt::format("{}: blob file {} counts {} stale bytes, the recount {}", when, id, stale,
                                  file->uncompressed_size() - live[id])),
               false;
      }
    }
    for (const auto& [id, stats] : version.gc_stats()->entries()) {
      if (!version.blob_files()->contains(id)) {
        return c.fail(fmt::format("{}: statistics of blob file {}, which the version lacks", when, id)), false;
      }
    }
    return true;
  }

  const bool blobs_;
  std::filesystem::path dir_;
  std::optional<store::AnyTree> tree_;  // replaced only by check(), with every thread stopped
  std::optional<Snapshots> snapshots_;
  struct HeldSnapshot {
    std::optional<SeqNo> seqno;
    uint64_t reads_left = 0;
  };
  std::array<HeldSnapshot, kMaxThreads> held_;  // by worker; each used by its own worker only
  Model model_;
  SeqNo last_seqno_ = 0;
  std::vector<std::thread> compactors_;
  std::atomic<bool> stop_{false};
  std::mutex error_mu_;
  std::string background_error_;  // guarded by error_mu_
  std::atomic<uint64_t> writes_{0}, reads_{0}, ranges_{0}, flushes_{0}, compactions_{0}, relocations_{0};
  uint64_t reopens_ = 0;
};

}  // namespace
}  // namespace quelm::stress

// --blob-tree (first) runs the blob-tree mode; the other options are the driver's.
int main(int argc, char** argv) {
  const bool blobs = argc > 1 && std::string_view(argv[1]) == "--blob-tree";
  if (blobs) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  quelm::stress::TreeStress target(blobs);
  quelm::stress::Options options = quelm::stress::parse_options(argc, argv);
  if (blobs) options.program += " --blob-tree";
  return quelm::stress::run(target, options);
}

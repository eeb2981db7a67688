// Stress target of the keyspace store through its backend adapter: puts, deletes, batches,
// point reads, scans and prefix scans on every thread at once, beside memtable rotations,
// flushes and journal rotations on the store's workers (memtables, journals and the write
// buffer all memtables share are made small, so writers also wait for flushes), and beside
// the clean close's flush of every memtable into tables (flush_to_tables), with reopens
// between phases. Until compaction merges level 0, the target seals memtables
// itself, and flushes them all, only while level 0 holds few runs: writers halt at 30.
//
// Each thread writes keys of its own ("t<thread>/<n>" in three partitions) and keeps a model
// of them, so every read of its own keys is checked exactly. All threads also rewrite one
// shared pair ("pair/a", "pair/b") in one batch each time, with one value; a prefix scan must
// always find the two equal: a reader never sees part of a batch. At rest, every partition is
// compared with the union of the models, before and after a reopen; the reopen follows a
// flush_to_tables and finds every journal cut to nothing, so the tables alone must hold it all.
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "backends/ostrel_backend.h"
#include "store/ostrel/keyspace.h"
#include "stress_driver.h"

namespace quelm::stress {
namespace {

constexpr BackendPartition kPartitions[] = {BackendPartition::Default, BackendPartition::NamespaceIndex,
                                           BackendPartition::Versions};
constexpr uint64_t kKeysPerThread = 64;
constexpr size_t kMaxThreads = 64;
// Level-0 runs below which the target still seals memtables itself (writers slow down at 20).
constexpr size_t kMaxRotatedRuns = 8;

using PartitionModel = std::map<std::string, std::string>;
// Partition index (into kPartitions) -> the thread's keys and values.
using ThreadModel = std::array<PartitionModel, std::size(kPartitions)>;

class OstrelStress final : public Target {
 public:
  const char* name() const override { return "ostrel_stress"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir / "store";
    reopen(c);
    std::printf("ostrel_stress: %llu keys per thread in %zu partitions\n", (unsigned long long)kKeysPerThread,
                std::size(kPartitions));
  }

  void step(Worker& w) override {
    if (w.thread() >= kMaxThreads) return;
    const uint64_t pick = w.below(1000);
    if (pick < 250) return put(w);
    if (pick < 350) return remove(w);
    if (pick < 500) return batch(w);
    if (pick < 650) return read_one(w);
    if (pick < 720) return read_many(w);
    if (pick < 820) return prefix_scan(w);
    if (pick < 860) return scan(w);
    if (pick < 940) return pair(w);
    if (pick < 990) return rotate(w);
    if (pick < 997) return flush(w);
    return flush_to_tables(w);
  }

  void check(Checker& c) override {
    check_at_rest(c, "before the reopen");
    if (auto st = backend_->flush_to_tables(); !st) return c.fail("flush_to_tables: " + st.error().message());
    if (!c.failed()) reopen(c, /*cut_journals=*/true);
    if (!c.failed()) check_at_rest(c, "after the reopen");
  }

  std::string summary() const override {
    std::string runs;
    for (BackendPartition p : kPartitions) runs += " " + std::to_string(backend_->keyspace(p).tree().l0_run_count());
    return "ops " + std::to_string(ops_.load()) + ", pair checks " + std::to_string(pair_checks_.load()) +
           ", reopens " + std::to_string(reopens_) + ", write-buffer stalls " +
           std::to_string(stalls_ + current_stalls()) + ", level-0 runs" + runs;
  }

 private:
  size_t part(Worker& w) { return size_t(w.below(std::size(kPartitions))); }
  std::string key(Worker& w) {
    return "t" + std::to_string(w.thread()) + "/" + std::to_string(w.below(kKeysPerThread));
  }
  std::string value(Worker& w) {
    return "p" + std::to_string(w.phase()) + "s" + std::to_string(w.step()) + std::string(w.below(200), 'v');
  }
  ThreadModel& model(Worker& w) { return models_[w.thread()]; }

  void put(Worker& w) {
    w.begin("put");
    const size_t p = part(w);
    std::string k = key(w), v = value(w);
    if (auto st = backend_->put(kPartitions[p], k, v); !st) return w.fail("put: " + st.error().message());
    model(w)[p][k] = v;
    ++ops_;
  }

  void remove(Worker& w) {
    w.begin("delete");
    const size_t p = part(w);
    const std::string k = key(w);
    if (auto st = backend_->del(kPartitions[p], k); !st) return w.fail("delete: " + st.error().message());
    model(w)[p].erase(k);
    ++ops_;
  }

  void batch(Worker& w) {
    w.begin("write_batch");
    std::vector<BackendWriteOp> ops;
    ThreadModel next = model(w);
    const uint64_t n = 1 + w.below(8);
    for (uint64_t i = 0; i < n; ++i) {
      const size_t p = part(w);
      std::string k = key(w);
      if (w.chance(0.3)) {
        next[p].erase(k);
        ops.push_back(BackendWriteOp::del(kPartitions[p], std::move(k)));
      } else {
        std::string v = value(w) + "." + std::to_string(i);
        next[p][k] = v;
        ops.push_back(BackendWriteOp::put(kPartitions[p], std::move(k), std::move(v)));
      }
    }
    if (auto st = backend_->write_batch(std::move(ops)); !st) return w.fail("write_batch: " + st.error().message());
    model(w) = std::move(next);
    ++ops_;
  }

  void read_one(Worker& w) {
    w.begin("get");
    const size_t p = part(w);
    const std::string k = key(w);
    auto got = backend_->get(kPartitions[p], k);
    if (!got) return w.fail("get: " + got.error().message());
    const auto it = model(w)[p].find(k);
    const std::optional<std::string> want = it == model(w)[p].end() ? std::nullopt : std::optional(it->second);
    if (*got != want) return w.fail("get " + k + ": " + got->value_or("<none>") + ", want " + want.value_or("<none>"));
  }

  void read_many(Worker& w) {
    w.begin("get_many");
    const size_t p = part(w);
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(key(w));
    auto got = backend_->get_many(kPartitions[p], keys);
    if (!got) return w.fail("get_many: " + got.error().message());
    std::vector<KeyValue> want;
    for (const std::string& k : keys) {
      if (auto it = model(w)[p].find(k); it != model(w)[p].end()) want.emplace_back(k, it->second);
    }
    if (*got != want) return w.fail("get_many differs from the model");
  }

  void prefix_scan(Worker& w) {
    w.begin("scan_prefix_iter");
    const size_t p = part(w);
    const std::string prefix = "t" + std::to_string(w.thread()) + "/";
    auto iter = backend_->scan_prefix_iter(kPartitions[p], prefix);
    if (!iter) return w.fail("scan_prefix_iter: " + iter.error().message());
    PartitionModel seen;
    while (auto item = (*iter)->next()) {
      if (!*item) return w.fail("scan_prefix_iter item: " + item->error().message());
      if (!seen.empty() && (*item)->first <= seen.rbegin()->first) return w.fail("prefix scan out of order");
      seen.insert(**item);
    }
    if (seen != model(w)[p]) return w.fail("prefix scan of " + prefix + " differs from the model");
  }

  void scan(Worker& w) {
    w.begin("scan");
    const size_t p = part(w);
    auto all = backend_->scan(kPartitions[p]);
    if (!all) return w.fail("scan: " + all.error().message());
    const std::string prefix = "t" + std::to_string(w.thread()) + "/";
    PartitionModel mine;
    for (const auto& [k, v] : *all) {
      if (k.starts_with(prefix)) mine[k] = v;
    }
    if (mine != model(w)[p]) return w.fail("scan differs from the model for " + prefix);
  }

  // Rewrites the shared pair in one batch, then checks that a prefix scan sees it whole.
  void pair(Worker& w) {
    w.begin("pair");
    const std::string v = "t" + std::to_string(w.thread()) + "s" + std::to_string(w.step());
    if (auto st = backend_->write_batch({BackendWriteOp::put(BackendPartition::Default, "pair/a", v),
                                         BackendWriteOp::put(BackendPartition::Default, "pair/b", v)});
        !st) {
      return w.fail("pair batch: " + st.error().message());
    }
    auto pairs = backend_->scan_prefix(BackendPartition::Default, "pair/");
    if (!pairs) return w.fail("pair scan: " + pairs.error().message());
    if (pairs->size() != 2 || (*pairs)[0].second != (*pairs)[1].second) return w.fail("a scan saw part of a batch");
    ++pair_checks_;
  }

  // Seals a memtable for the workers to flush, while level 0 stays well below the runs at
  // which writers halt until compaction catches up.
  void rotate(Worker& w) {
    w.begin("rotate");
    const ostrel::Keyspace& keyspace = backend_->keyspace(kPartitions[part(w)]);
    if (keyspace.tree().l0_run_count() < kMaxRotatedRuns) keyspace.request_rotation();
  }

  void flush(Worker& w) {
    w.begin("flush");
    if (auto st = backend_->flush(); !st) return w.fail("flush: " + st.error().message());
  }

  // Each call adds a level-0 run to every keyspace written since the last one.
  void flush_to_tables(Worker& w) {
    w.begin("flush_to_tables");
    if (backend_->keyspace(kPartitions[part(w)]).tree().l0_run_count() >= kMaxRotatedRuns) return;
    if (auto st = backend_->flush_to_tables(); !st) return w.fail("flush_to_tables: " + st.error().message());
  }

  void check_at_rest(Checker& c, const std::string& when) {
    for (size_t p = 0; p < std::size(kPartitions); ++p) {
      PartitionModel want;
      for (const ThreadModel& m : models_) want.insert(m[p].begin(), m[p].end());
      auto all = backend_->scan(kPartitions[p]);
      if (!all) return c.fail(when + ": scan: " + all.error().message());
      PartitionModel got;
      for (const auto& [k, v] : *all) {
        if (!k.starts_with("pair/")) got[k] = v;
      }
      if (got != want) {
        return c.fail(when + ": partition " + std::string(partition_name(kPartitions[p])) + " holds " +
                      std::to_string(got.size()) + " keys, the models " + std::to_string(want.size()));
      }
    }
  }

  uint64_t current_stalls() const {
    return backend_->keyspace(kPartitions[0]).inner()->stats()->write_buffer_stalls.load();
  }

  void reopen(Checker& c, bool cut_journals = false) {
    if (backend_) {
      if (backend_.use_count() != 1) return c.fail("the backend is still held");
      stalls_ += current_stalls();
      backend_.reset();
      ++reopens_;
    }
    if (cut_journals) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().extension() == ".jnl") std::filesystem::resize_file(entry.path(), 0);
      }
    }
    ostrel::Config config = ostrel::Config::create(dir_.string(), FileOps::system()).value();
    config.worker_threads = 2;
    config.max_memtable_size = 4 * 1024 * 1024;
    config.journal_rotation_threshold = 1024 * 1024;
    // A few journals' worth: the workers ask the keyspaces that pin the oldest to flush, beside
    // the writers and the flushes.
    config.max_journaling_size_in_bytes = 4 * 1024 * 1024;
    // Small enough that the database-wide limit seals memtables and stalls writers all the time.
    config.write_buffer_limit = 256 * 1024;
    auto opened = OstrelBackend::open(std::move(config));
    if (!opened) return c.fail("reopen failed: " + opened.error().message());
    backend_ = std::move(*opened);
  }

  std::filesystem::path dir_;
  std::shared_ptr<OstrelBackend> backend_;  // replaced only by check()
  std::array<ThreadModel, kMaxThreads> models_;
  std::atomic<uint64_t> ops_{0}, pair_checks_{0};
  uint64_t reopens_ = 0;  // touched only by setup() and check()
  uint64_t stalls_ = 0;   // of the databases before the reopens; touched only by reopen()
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::OstrelStress target;
  return quelm::stress::run(target, quelm::stress::parse_options(argc, argv));
}

// maintenance_stress: the vector index's entries against their records while the engine's
// maintenance moves them under writers and a reader.
//
// Each worker has a role, by its number modulo 6: 0 runs quantisation passes back to back
// (each advances the governor's tick, so an entry not read for 100 passes turns cold and its
// floats become 8-bit codes); 1 and 2 store the next version of random ids (a new Gaussian
// vector each); 3 reads random ids by get and get_many and searches their vectors (reads of a
// quantised node make it hot again, and a pass restores its floats; half of the reads go to a
// tenth of the ids, so that this happens often); 4 runs a layout compaction every 300 ms, which
// renumbers the records' offsets; 5 an index rebuild every 700 ms, which builds its index
// beside the writers and catches up with them. Quantisation and the rebuild's catch-up both
// read a record without the insert lock and apply what they made of it under the lock, so
// every write and compaction between the two is what they must not miss: a stale read
// installed would leave an entry holding an earlier vector of its node.
//
// Every read is checked to be whole (its vector is the one of the version its field "v"
// names) and no older than the last write acknowledged before it began. After each phase, with
// nothing running, every entry of the index must hold its node's current vector, or that
// vector's codes, and point at the node's newest record (index_entry_check.h prints what it
// holds and where when not), then the engine is reopened and the same holds of the index it
// loads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backends/ostrel_backend.h"
#include "base/id128.h"
#include "index_entry_check.h"
#include "storage/engine/storage_engine.h"
#include "stress_driver.h"
#include "versioned_nodes.h"

namespace quelm::stress {
namespace {

// Ids 1..kIds, all stored from the start. Under ThreadSanitizer, where every access costs many
// times more, a fifth of them: a compaction's index save of 3,000 nodes alone takes seconds, and
// a phase ends only once every step it began has.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kIds = 600;
#else
constexpr uint32_t kIds = 3000;
#endif
constexpr size_t kDim = 16;
constexpr unsigned kRoles = 6;
constexpr uint32_t kSetupWrite = 16;  // nodes per write of the first versions
constexpr uint32_t kHotIds = kIds / 10;  // half of the reads go to ids 1..kHotIds
constexpr auto kCompactEvery = std::chrono::milliseconds(300);
constexpr auto kRebuildEvery = std::chrono::milliseconds(700);
// Writers wait this long for the insert lock: under a sanitizer a rebuild's hold or a burst of
// conversions can outlast the engine's default of 5 s on a loaded machine (see engine_stress).
constexpr uint64_t kInsertLockTimeoutMs = 600'000;

std::string hex(u128 id) { return u128_to_string(id); }

std::vector<float> vector_of(u128 id, uint64_t version) { return versioned_vector(uint64_t(id), version, kDim); }

UnifiedNode node_of(u128 id, uint64_t version) {
  UnifiedNode n(id);
  n.vector = VectorRepresentations::full(vector_of(id, version));
  n.set_field("v", FieldValue::integer(int64_t(version)));
  return n;
}

using Clock = std::chrono::steady_clock;

class MaintenanceStress final : public Target {
 public:
  const char* name() const override { return "maintenance_stress"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir / "db";
    reopen(c);
    if (c.failed()) return;
    // In writes of a few nodes: a write holds a lock per node, and ThreadSanitizer follows at
    // most 64 locks held at once.
    for (u128 first = 1; first <= kIds; first += kSetupWrite) {
      std::vector<UnifiedNode> nodes;
      for (u128 id = first; id < first + kSetupWrite && id <= kIds; ++id) nodes.push_back(node_of(id, 0));
      if (Status s = engine_->insert_all(nodes); !s) return c.fail("the first writes failed: " + s.error().message());
    }
    last_compaction_ = last_rebuild_ = Clock::now().time_since_epoch().count();
    std::printf("maintenance_stress: %u ids of %zu floats\n", kIds, kDim);
  }

  void step(Worker& w) override {
    switch (w.thread() % kRoles) {
      case 0: return quantize(w);
      case 1:
      case 2: return write(w);
      case 3: return read(w);
      case 4: return compact(w);
      default: return rebuild(w);
    }
  }

  void check(Checker& c) override {
    check_at_rest(c, "before the reopen");
    if (!c.failed()) reopen(c);
    if (!c.failed()) check_at_rest(c, "after the reopen");
  }

  std::string summary() const override {
    return std::to_string(passes_.load()) + " quantisation passes (" + std::to_string(quantized_.load()) +
           " entries quantised, " + std::to_string(promoted_.load()) + " promoted), " + std::to_string(writes_.load()) +
           " writes, " + std::to_string(reads_.load()) + " reads, " + std::to_string(searches_.load()) + " searches, " +
           std::to_string(compactions_.load()) + " layout compactions, " + std::to_string(rebuilds_.load()) +
           " index rebuilds; at rest: " + std::to_string(held_codes_) + " entries seen as codes, " +
           std::to_string(own_misses_) + " of " + std::to_string(own_searches_) +
           " own-vector searches without their node in the first 10";
  }

 private:
  struct Model {
    std::mutex mu;                    // the id's writer
    std::atomic<uint64_t> version{0};  // of the last acknowledged write
  };
  Model& model(u128 id) { return models_[size_t(id) - 1]; }

  void quantize(Worker& w) {
    w.begin("quantisation pass");
    const auto r = engine_->run_quantization_maintenance();
    if (!r) return w.fail("run_quantization_maintenance failed: " + r.error().message());
    passes_.fetch_add(1, std::memory_order_relaxed);
    quantized_.fetch_add(r->quantized, std::memory_order_relaxed);
    promoted_.fetch_add(r->promoted, std::memory_order_relaxed);
  }

  void write(Worker& w) {
    const u128 id = w.below(kIds) + 1;
    w.begin("insert of a new vector");
    Model& m = model(id);
    std::lock_guard g(m.mu);
    const uint64_t version = m.version.load() + 1;
    if (Status s = engine_->insert(node_of(id, version)); !s)
      return w.fail("insert of " + hex(id) + " failed: " + s.error().message());
    m.version.store(version);
    writes_.fetch_add(1, std::memory_order_relaxed);
  }

  // A read is whole and neither older than the version acknowledged before it nor newer than
  // one write in flight past the version acknowledged after it.
  std::string judge(u128 id, const UnifiedNode& got, uint64_t before, uint64_t after) {
    const std::optional<uint64_t> v = version_in(got);
    if (!v) return "node " + hex(id) + " read without its version";
    if (got.vector.to_f32() != vector_of(id, *v)) return "node " + hex(id) + " read with a vector not of version " + std::to_string(*v);
    if (*v < before || *v > after + 1)
      return "node " + hex(id) + " read as version " + std::to_string(*v) + " while it went from " +
             std::to_string(before) + " to " + std::to_string(after);
    return {};
  }

  u128 reader_id(Worker& w) { return u128(w.chance(0.5) ? w.below(kHotIds) + 1 : w.below(kIds) + 1); }

  void read(Worker& w) {
    const uint64_t pick = w.below(10);
    if (pick < 6) return read_one(w);
    if (pick < 8) return read_many(w);
    search(w);
  }

  void read_one(Worker& w) {
    const u128 id = reader_id(w);
    w.begin("get");
    const uint64_t before = model(id).version.load();
    const auto got = engine_->get(id);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (!got) return w.fail("get(" + hex(id) + ") failed: " + got.error().message());
    if (!*got) return w.fail("node " + hex(id) + " not found");
    if (std::string why = judge(id, **got, before, model(id).version.load()); !why.empty()) w.fail(why);
  }

  void read_many(Worker& w) {
    w.begin("get_many");
    std::vector<u128> ids(1 + w.below(8));
    for (u128& id : ids) id = reader_id(w);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<uint64_t> before;
    for (u128 id : ids) before.push_back(model(id).version.load());
    const auto got = engine_->get_many(ids);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (!got) return w.fail("get_many failed: " + got.error().message());
    if (got->size() != ids.size())
      return w.fail("get_many of " + std::to_string(ids.size()) + " stored ids gave " + std::to_string(got->size()));
    for (const UnifiedNode& n : *got) {
      const size_t i = size_t(std::lower_bound(ids.begin(), ids.end(), n.id) - ids.begin());
      if (i == ids.size() || ids[i] != n.id) return w.fail("get_many returned " + hex(n.id) + ", not asked for");
      if (std::string why = judge(n.id, n, before[i], model(n.id).version.load()); !why.empty()) return w.fail(why);
    }
  }

  // A graph search for a node's current vector: at most k hits, each an id of the run.
  void search(Worker& w) {
    const u128 target = reader_id(w);
    w.begin("graph search");
    const uint64_t k = 1 + w.below(10);
    const auto hits = engine_->index()->search_nearest(vector_of(target, model(target).version.load()), {}, {},
                                                       FilterBitset::all_set(), k, nullptr);
    searches_.fetch_add(1, std::memory_order_relaxed);
    if (!hits) return w.fail("search refused: " + hits.error().message());
    if (hits->size() > k) return w.fail(std::to_string(hits->size()) + " hits for k = " + std::to_string(k));
    for (const Scored& s : *hits)
      if (s.id < 1 || s.id > kIds) return w.fail("search hit " + hex(s.id) + ", no id of the run");
  }

  // A layout compaction every kCompactEvery, on its own worker.
  void compact(Worker& w) {
    if (!due(last_compaction_, kCompactEvery)) return;
    w.begin("compact_layout_bfs");
    if (auto r = engine_->compact_layout_bfs(); !r) return w.fail("compact_layout_bfs failed: " + r.error().message());
    compactions_.fetch_add(1, std::memory_order_relaxed);
  }

  // An index rebuild every kRebuildEvery, on its own worker.
  void rebuild(Worker& w) {
    if (!due(last_rebuild_, kRebuildEvery)) return;
    w.begin("rebuild_vector_index");
    if (auto r = engine_->rebuild_vector_index(); !r) return w.fail("rebuild_vector_index failed: " + r.error().message());
    rebuilds_.fetch_add(1, std::memory_order_relaxed);
  }

  // Whether `every` has passed since `last` (then restarted); else a short nap.
  bool due(std::atomic<Clock::rep>& last, Clock::duration every) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep then = last.load();
    if (now - then >= every.count() && last.compare_exchange_strong(then, now)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }

  // Every entry against its record, then own-vector searches counted.
  void check_at_rest(Checker& c, const std::string& when) {
    if (auto why = engine_->write_refusal()) return c.fail(when + ": writes refused: " + *why);
    const std::shared_ptr<IndexPort> index = engine_->index();
    if (index->node_count() != kIds)
      return c.fail(when + ": the index holds " + std::to_string(index->node_count()) + " nodes of " + std::to_string(kIds));
    const auto newest = newest_live_records(*engine_);
    for (u128 id = 1; id <= kIds; ++id) {
      const uint64_t version = model(id).version.load();
      const std::string why =
          index_entry_mismatch(*engine_, *index, newest, id, version, [id](uint64_t v) { return vector_of(id, v); });
      if (!why.empty()) return c.fail(when + ": " + why);
      held_codes_ += index->is_sq8_vector(id).value_or(false);
      const auto hits = index->search_nearest(vector_of(id, version), {}, {}, FilterBitset::all_set(), 10, nullptr);
      ++own_searches_;
      if (!hits || std::none_of(hits->begin(), hits->end(), [&](const Scored& s) { return s.id == id; })) ++own_misses_;
    }
  }

  void reopen(Checker& c) {
    if (engine_) {
      if (engine_.use_count() != 1) return c.fail("the engine is still held by " + std::to_string(engine_.use_count() - 1) + " others");
      if (auto s = engine_->flush_for_close(); !s) return c.fail("flush_for_close failed: " + s.error().message());
      engine_.reset();
    }
    Config config;
    config.file_lock_timeout_ms = 0;
    config.flat_threshold = 0;  // every search walks the graph
    config.insert_lock_timeout_ms = kInsertLockTimeoutMs;
    EngineOpenOptions options;
    options.registry = BackendRegistry::default_registry(&ostrel_factory);
    auto opened = StorageEngine::open_with_config(dir_, std::move(config), std::move(options));
    if (!opened) return c.fail("reopen failed: " + opened.error().message());
    engine_ = std::move(*opened);
  }

  std::filesystem::path dir_;
  std::shared_ptr<StorageEngine> engine_;  // replaced only by setup() and check()
  std::unique_ptr<Model[]> models_ = std::make_unique<Model[]>(kIds);
  std::atomic<Clock::rep> last_compaction_{0}, last_rebuild_{0};  // steady-clock ticks
  std::atomic<uint64_t> passes_{0}, quantized_{0}, promoted_{0}, writes_{0}, reads_{0}, searches_{0}, compactions_{0},
      rebuilds_{0};
  // Touched only by check().
  uint64_t held_codes_ = 0, own_searches_ = 0, own_misses_ = 0;
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::Options options = quelm::stress::parse_options(argc, argv);
  // One worker per role unless asked otherwise.
  if (options.threads == 0) options.threads = quelm::stress::kRoles;
  quelm::stress::MaintenanceStress target;
  return quelm::stress::run(target, options);
}

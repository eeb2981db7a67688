// index_churn_stress: graph searches beside a writer that keeps replacing half of a small index.
//
// Thread 0 runs rounds: it removes the 30 oldest of the 60 nodes, repairs the orphaned links,
// adds 30 new nodes and gives the 30 older ones new vectors (each replaced node is linked afresh
// and its old neighbours' lists chosen again, under the searches), so that at least 30 nodes
// stay in the index at every moment. The other
// threads search it with the vector store, as the engine does, for k = 5 with a filter every
// node passes (the all-set mask, or the one bit every node carries). With 30 nodes passing the
// filter throughout, every answer must hold 5 distinct hits. This is the churn a handle's
// write-and-forget caller gives a small namespace. Here a walk that started from an entry node
// removed meanwhile, whose lists the repair had emptied, once answered nothing, and a walk
// beside a repair that was rewriting lists, its entry node alone.
//
// After every phase, with nothing running: the index holds exactly the 60 newest nodes, a
// repair leaves it valid, and a fresh store holds their vectors.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/id128.h"
#include "index/cp_index.h"
#include "index/index_validate.h"
#include "stress_driver.h"
#include "testing/vstore_appender.h"

namespace quelm::stress {
namespace {

constexpr size_t kChurnDim = 16;
constexpr uint64_t kLive = 60;     // nodes after a round
constexpr uint64_t kReplaced = 30;  // removed (the oldest) and added by each round
constexpr uint64_t kChurnK = 5;
constexpr uint64_t kNodeBit = 1;   // every node's bitset; a filtered search asks for it

std::vector<float> random_vector(std::mt19937_64& g) {
  std::normal_distribution<float> d;
  std::vector<float> v(kChurnDim);
  for (float& x : v) x = d(g);
  return v;
}

class IndexChurnStress final : public Target {
 public:
  const char* name() const override { return "index_churn_stress"; }

  void setup(const std::filesystem::path&, Checker& c) override {
    HnswConfig config;
    config.flat_threshold = std::nullopt;  // the graph, however few the nodes
    config.metric = c.rng()() % 2 ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
    index_ = CPIndex::init(config, IndexBackend::in_memory()).value();
    store_ = std::make_unique<testing::VstoreAppender>();
    for (uint64_t i = 0; i < kLive; ++i) add_next(c.rng());
    std::printf("index_churn_stress: %s metric, %llu nodes, %llu replaced a round, k %llu\n",
                config.metric == DistanceMetric::Cosine ? "cosine" : "Euclidean", (unsigned long long)kLive,
                (unsigned long long)kReplaced, (unsigned long long)kChurnK);
  }

  void step(Worker& w) override {
    if (w.thread() == 0) return round(w);
    search(w);
  }

  void check(Checker& c) override {
    if (index_->node_count() != kLive)
      return c.fail("node_count " + std::to_string(index_->node_count()) + " after a round, not " +
                    std::to_string(kLive));
    for (u128 id = oldest_; id < next_id_; ++id)
      if (!index_->contains_node(id)) return c.fail("node " + u128_to_string(id) + " of the newest 60 is missing");
    index_->repair_orphan_links();
    if (auto v = validate_index(*index_); !v.empty()) return c.fail("validate_index after repair: " + v.front());
    renew_store(c);
  }

  std::string summary() const override {
    return std::to_string(rounds_.load()) + " rounds, " + std::to_string(searches_.load()) + " searches, " +
           std::to_string(empty_.load()) + " empty and " + std::to_string(short_.load()) + " short answers";
  }

 private:
  void add_next(std::mt19937_64& g) { put(next_id_++, g); }

  // Inserts the id, or gives it a new vector when present.
  void put(u128 id, std::mt19937_64& g) {
    const std::vector<float> v = random_vector(g);
    const uint64_t offset = store_->append(id, v, FilterBitset{{kNodeBit}});
    if (!index_->add(id, FilterBitset{{kNodeBit}}, VectorRepresentations::full(v), offset)) std::abort();
  }

  // Only thread 0 runs rounds, so oldest_ and next_id_ change on it alone (and in check).
  // What the round is doing, for the report of a short answer: searches say which stages
  // they overlapped.
  enum Stage : uint32_t { kRemoving = 1, kRepairing = 2, kAdding = 4, kReplacing = 8 };
  void enter_stage(Stage s) {
    stage_.store(s);
    stage_changes_.fetch_add(1);
  }

  void round(Worker& w) {
    w.begin("round: remove the oldest, repair, add, replace");
    enter_stage(kRemoving);
    for (uint64_t i = 0; i < kReplaced; ++i)
      if (!index_->remove_node(oldest_++)) return w.fail("a node of the index was not removed");
    enter_stage(kRepairing);
    const OrphanRepairReport r = index_->repair_orphan_links();
    if (!r.completed) return w.fail("repair did not complete");
    enter_stage(kAdding);
    for (uint64_t i = 0; i < kReplaced; ++i) add_next(w.rng());
    enter_stage(kReplacing);
    for (u128 id = oldest_; id < oldest_ + kReplaced; ++id) put(id, w.rng());
    rounds_.fetch_add(1, std::memory_order_relaxed);
  }

  static std::string stage_names(uint32_t stages) {
    std::string out;
    for (auto [bit, name] : {std::pair{kRemoving, "removing"}, {kRepairing, "repairing"}, {kAdding, "adding"},
                             {kReplacing, "replacing"}})
      if (stages & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
  }

  void search(Worker& w) {
    const bool masked = w.chance(0.5);
    w.begin(masked ? "search with the node bit" : "search with every bit");
    const std::vector<float> q = random_vector(w.rng());
    const FilterBitset filter = masked ? FilterBitset{{kNodeBit}} : FilterBitset::all_set();
    const uint32_t stage_before = stage_.load();
    const uint64_t changes_before = stage_changes_.load();
    const auto hits = index_->search_nearest(q, filter, kChurnK, &store_->ref());
    const uint64_t changes = stage_changes_.load() - changes_before;
    searches_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < hits.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (hits[i].id == hits[j].id) return w.fail("hit " + u128_to_string(hits[i].id) + " returned twice");
    if (hits.size() == kChurnK) return;
    (hits.empty() ? empty_ : short_).fetch_add(1, std::memory_order_relaxed);
    w.fail(std::to_string(hits.size()) + " hits for k = " + std::to_string(kChurnK) + " while at least " +
           std::to_string(kLive - kReplaced) + " nodes passing the filter were in the index (round " +
           std::to_string(rounds_.load()) + ", the search began while " + stage_names(stage_before) + ", " +
           std::to_string(changes) + " stage changes during it)");
  }

  // A fresh store holding the live nodes' vectors, so that the store does not grow run-long.
  void renew_store(Checker& c) {
    auto fresh = std::make_unique<testing::VstoreAppender>();
    for (u128 id = oldest_; id < next_id_; ++id) {
      const auto v = index_->stored_vector(id);
      const auto floats = v ? v->as_f32_slice() : std::nullopt;
      if (!floats) return c.fail("node " + u128_to_string(id) + " has no float vector");
      const uint64_t offset = fresh->append(id, std::vector<float>(floats->begin(), floats->end()), FilterBitset{{kNodeBit}});
      if (!index_->set_storage_offset(id, offset)) return c.fail("set_storage_offset(" + u128_to_string(id) + ") refused");
    }
    store_ = std::move(fresh);
  }

  std::unique_ptr<CPIndex> index_;
  std::unique_ptr<testing::VstoreAppender> store_;  // replaced only by check()
  u128 oldest_ = 1, next_id_ = 1;                   // thread 0 and check() alone
  std::atomic<uint64_t> rounds_{0}, searches_{0}, empty_{0}, short_{0};
  std::atomic<uint32_t> stage_{0};  // a report's aid
  std::atomic<uint64_t> stage_changes_{0};
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::Options options = quelm::stress::parse_options(argc, argv);
  // One thread of rounds and three searchers, whatever the machine's processors.
  if (options.threads == 0) options.threads = 4;
  if (options.threads < 2) options.threads = 2;
  quelm::stress::IndexChurnStress target;
  return quelm::stress::run(target, options);
}

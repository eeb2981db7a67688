// index_stress: the vector index under every operation its header lets run at once.
//
// Workers insert, replace and remove nodes of a fixed universe of ids, run orphan repair,
// search the graph (with and without the vector store, with and without a filter) and the flat
// scan, look nodes up and save the index, all on one shared CPIndex. A model keeps, per id,
// whether it is in the index, the version of its vector and when it last changed; each id's
// writers take the id's lock, so the model is exact for it, while searches take no lock and
// check what must hold of any answer given concurrently:
// - at most k hits, best first (ties by ascending id), no id twice, each passing the filter;
// - k hits from the graph whenever k nodes passing the filter, each named by some list, stayed
//   in the index throughout;
// - no id that was removed before the search began and stayed removed;
// - each hit's score recomputed from its id's vector: exactly the current version's when the
//   id has not changed since the search began, one of its recent versions otherwise.
// After each phase, with nothing running, the check proves what holds at rest: the index holds
// exactly the model's nodes with their current vectors and record offsets; the entry point is
// a live node with the most layers; a repair leaves validate_index clean, no tombstone, and
// every inbound count equal to the lists that name its node, every node reachable on layer 0
// from the entry node and with a way back to it; every node is found by a search
// for its own vector (with the store and without); a save loads back to the same graph. Every
// third phase goes on with the reloaded index (mapped and copied by turns), every other phase
// on the graph renumbered in breadth-first order at rest, and each phase starts a fresh vector
// store holding only the current vectors.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/id128.h"
#include "index/cp_index.h"
#include "index/index_persist.h"
#include "index/index_validate.h"
#include "stress_driver.h"
#include "versioned_nodes.h"
#include "testing/vstore_appender.h"

namespace quelm::stress {
namespace {

constexpr uint32_t kIds = 2000;  // the universe: ids 1..kIds
constexpr size_t kDim = 16;
constexpr uint32_t kVersionBits = 20;
constexpr uint64_t kVersionMask = (uint64_t{1} << kVersionBits) - 1;
// The versions of an id that changed during a search that its hit may carry.
constexpr uint32_t kRecentVersions = 16;

std::string hex(u128 id) { return u128_to_string(id); }

// The vector of (id, version): a fixed function, so that any thread can recompute a score.
std::vector<float> vector_of(u128 id, uint64_t version) { return versioned_vector(uint64_t(id), version, kDim); }

// Node id % 4 chooses its one filter bit; a filtered search asks for one of the four.
FilterBitset bitset_of(u128 id) { return FilterBitset{{uint64_t{1} << (uint64_t(id) % 4)}}; }

// What one id is, packed in one word so that a reader sees it whole: present, a write in
// flight, the version of its vector, and the change sequence number of its last change.
struct IdWord {
  static constexpr uint64_t kPresent = 1, kInFlight = 2;
  uint64_t w;
  bool present() const { return w & kPresent; }
  bool in_flight() const { return w & kInFlight; }
  uint64_t version() const { return (w >> 2) & kVersionMask; }
  uint64_t changed_at() const { return w >> (2 + kVersionBits); }
  static uint64_t pack(bool present, uint64_t version, uint64_t seq) {
    return (present ? kPresent : 0) | (version & kVersionMask) << 2 | seq << (2 + kVersionBits);
  }
};

double dot(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

class IndexStress final : public Target {
 public:
  const char* name() const override { return "index_stress"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir;
    config_.flat_threshold = std::nullopt;
    config_.m = 12;
    config_.m_max0 = 24;
    config_.ef_construction = 64;
    config_.ef_search = 48;
    config_.metric = c.rng()() % 2 ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
    index_ = CPIndex::init(config_, IndexBackend::in_memory()).value();
    store_ = std::make_unique<testing::VstoreAppender>();
    std::printf("index_stress: %s metric, %u ids of %zu floats\n",
                config_.metric == DistanceMetric::Cosine ? "cosine" : "Euclidean", kIds, kDim);
  }

  void step(Worker& w) override {
    const uint64_t pick = w.below(1000);
    if (pick < 430) return search(w);
    if (pick < 460) return flat(w);
    if (pick < 640) return write(w);
    if (pick < 800) return remove(w);
    if (pick < 980) return lookup(w);
    if (pick < 998) return repair(w);
    return save(w);
  }

  void check(Checker& c) override {
    // At rest, on odd phases, the slots are renumbered (tombstones, freed slots and all) before
    // the checks, and the next phase runs on the renumbered graph. An index loaded with lean
    // chunks keeps its layout.
    if (c.phase() % 2 == 1 && index_->renumber_breadth_first()) ++renumbers_;
    check_nodes(c);
    if (!c.failed()) check_repaired(c);
    if (!c.failed()) check_found_by_own_vector(c);
    if (!c.failed()) check_reload(c);
    if (!c.failed()) renew_store(c);
  }

  std::string summary() const override {
    return std::to_string(searches_.load()) + " searches, " + std::to_string(writes_.load()) + " writes, " +
           std::to_string(removals_.load()) + " removals, " + std::to_string(repairs_.load()) + " repairs, " +
           std::to_string(saves_.load()) + " saves, " + std::to_string(renumbers_) + " renumberings; " +
           std::to_string(present_count()) + " nodes at the end";
  }

 private:
  struct Model {
    std::mutex mu;  // the id's writers
    std::atomic<uint64_t> word{0};
  };
  Model& model(u128 id) { return models_[size_t(id) - 1]; }
  u128 random_id(Worker& w) { return u128(w.below(kIds) + 1); }

  // ---- steps ----

  std::vector<float> random_query(Worker& w) {
    std::normal_distribution<float> d;
    std::vector<float> q(kDim);
    for (float& x : q) x = d(w.rng());
    return q;
  }

  // A filter and the id class it lets through (-1: every id).
  std::pair<FilterBitset, int> random_filter(Worker& w) {
    switch (w.below(4)) {
      case 0:
      case 1:
        return {FilterBitset::all_set(), -1};
      case 2: {
        const int f = int(w.below(4));
        return {FilterBitset{{uint64_t{1} << f}}, f};
      }
      default: {
        const int f = int(w.below(4));
        return {FilterBitset{{uint64_t{1} << f, 0}}, f};  // a zero second word changes nothing
      }
    }
  }

  void search(Worker& w) {
    const bool with_store = w.chance(0.5);
    w.begin(with_store ? "search with the vector store" : "search");
    const std::vector<float> q = random_query(w);
    const auto [filter, cls] = random_filter(w);
    static constexpr uint64_t kKs[] = {1, 5, 10, 40};
    const uint64_t k = kKs[w.below(4)];
    const uint64_t started = seq_.load();
    // The store stays as it is during a phase; check() replaces it with no step running.
    const auto hits = index_->search_nearest(q, filter, k, with_store ? &store_->ref() : nullptr);
    searches_.fetch_add(1, std::memory_order_relaxed);
    check_hits(w, q, hits, k, cls, started, /*graph=*/true);
    if (!w.stopped() && hits.size() < k) check_short_answer(w, hits, k, cls, started);
  }

  // A search with k nodes passing its filter that stayed in the index all along must find k of
  // them, however removals and repairs run beside it (a walk from a node removed meanwhile,
  // whose lists a repair emptied, once found nothing). A node that no layer-0 list names is out
  // of every walk's reach and is not counted: pruning can leave one so (a full list keeps
  // closer nodes and drops its last link), and repair links it again, as the checks at rest
  // show. The lists are read after the search, with other steps going on.
  void check_short_answer(Worker& w, const std::vector<Scored>& hits, uint64_t k, int cls, uint64_t started) {
    std::vector<u128> stayed;
    for (u128 id = 1; id <= kIds; ++id) {
      const IdWord now{model(id).word.load()};
      const bool passes = cls < 0 || int(uint64_t(id) % 4) == cls;
      if (passes && now.present() && !now.in_flight() && now.changed_at() < started) stayed.push_back(id);
    }
    if (stayed.size() < k) return;
    const NodeStore& store = index_->node_store();
    auto guard = store.guard();
    std::vector<uint8_t> named(store.slot_end(), 0);
    std::vector<Slot> list;
    store.for_each_layer_count([&](Slot s, uint64_t layers) {
      if (layers > 0 && store.read_list(s, 0, list))
        for (Slot x : list)
          if (x < named.size()) named[x] = 1;
    });
    uint64_t findable = 0;
    std::string missed;
    for (u128 id : stayed) {
      const bool found = std::any_of(hits.begin(), hits.end(), [&](const Scored& h) { return h.id == id; });
      const auto s = store.slot_of(id);
      if (!found && !(s && *s < named.size() && named[*s])) continue;
      ++findable;
      if (!found && missed.size() < 400)
        missed += "; missed " + hex(id) + " slot " + std::to_string(*s) + ", inbound " + std::to_string(store.inbound(*s)) +
                  ", layer-0 list " + std::to_string(index_->layer_neighbors(id, 0).size());
    }
    if (findable < k) return;
    w.fail(std::to_string(hits.size()) + " hits for k = " + std::to_string(k) + " while " + std::to_string(findable) +
           " nodes passing the filter that lists name stayed in the index throughout" + missed);
  }

  void flat(Worker& w) {
    w.begin("flat scan");
    const std::vector<float> q = random_query(w);
    const auto [filter, cls] = random_filter(w);
    const uint64_t k = 1 + w.below(20);
    const uint64_t started = seq_.load();
    const auto hits = index_->flat_search(q, filter, k, config_.metric);
    check_hits(w, q, hits, k, cls, started, /*graph=*/false);
  }

  // Inserts the id, or replaces the vector of a present one; now and then with a drawn level,
  // as the index rebuild inserts.
  void write(Worker& w) {
    const u128 id = random_id(w);
    const bool with_level = w.chance(0.1);
    w.begin(with_level ? "insert with a level" : "insert or replace");
    std::shared_lock<std::shared_mutex> writing(writers_);
    Model& m = model(id);
    std::lock_guard<std::mutex> g(m.mu);
    const IdWord before{m.word.load()};
    const uint64_t version = (before.version() + 1) & kVersionMask;
    m.word.store(before.w | IdWord::kInFlight);
    const std::vector<float> v = vector_of(id, version);
    const uint64_t offset = store_->append(id, v, bitset_of(id));
    const Status st = with_level
                          ? index_->add_with_level(id, bitset_of(id), VectorRepresentations::full(v), offset,
                                                   index_->random_level())
                          : index_->add(id, bitset_of(id), VectorRepresentations::full(v), offset);
    if (!st) w.fail("insert of " + hex(id) + " refused: " + st.error().message());
    if (!before.present()) registrations_.fetch_add(1, std::memory_order_relaxed);
    m.word.store(IdWord::pack(true, version, seq_.fetch_add(1)));
    writes_.fetch_add(1, std::memory_order_relaxed);
  }

  void remove(Worker& w) {
    const u128 id = random_id(w);
    w.begin("remove");
    std::shared_lock<std::shared_mutex> writing(writers_);
    Model& m = model(id);
    std::lock_guard<std::mutex> g(m.mu);
    const IdWord before{m.word.load()};
    m.word.store(before.w | IdWord::kInFlight);
    const bool removed = index_->remove_node(id);
    if (removed != before.present())
      w.fail("remove_node(" + hex(id) + ") returned " + (removed ? "true" : "false") + " for an id " +
             (before.present() ? "present" : "absent"));
    m.word.store(IdWord::pack(false, before.version(), before.present() ? seq_.fetch_add(1) : before.changed_at()));
    removals_.fetch_add(removed, std::memory_order_relaxed);
  }

  // The node lookups of the index, exact while the id's lock is held.
  void lookup(Worker& w) {
    const u128 id = random_id(w);
    w.begin("lookup");
    Model& m = model(id);
    std::lock_guard<std::mutex> g(m.mu);
    const IdWord now{m.word.load()};
    if (index_->contains_node(id) != now.present()) return w.fail("contains_node(" + hex(id) + ") disagrees");
    const auto v = index_->stored_vector(id);
    if (v.has_value() != now.present()) return w.fail("stored_vector(" + hex(id) + ") disagrees on presence");
    if (v && *v != VectorRepresentations::full(vector_of(id, now.version())))
      return w.fail("stored_vector(" + hex(id) + ") is not version " + std::to_string(now.version()));
    if (auto off = index_->storage_offset_of(id)) {
      const auto h = store_->ref().read_header(*off);
      if (!h || h->id != id) w.fail("storage offset of " + hex(id) + " names another record");
    }
  }

  void repair(Worker& w) {
    w.begin("repair");
    std::shared_lock<std::shared_mutex> writing(writers_);
    const OrphanRepairReport r = index_->repair_orphan_links();
    if (!r.completed) w.fail("repair did not complete");
    repairs_.fetch_add(1, std::memory_order_relaxed);
  }

  // A save beside searches, with writers held off as the engine's flush holds them off (its
  // insert lock); the file then holds exactly the nodes of the model.
  void save(Worker& w) {
    w.begin("save");
    const auto path = dir_ / ("busy_save_" + std::to_string(w.thread()) + ".bin");
    std::unique_lock<std::shared_mutex> alone(writers_);
    if (const Status st = persist_to_file(*index_, path, std::nullopt, *FileOps::system()); !st)
      return w.fail("save failed: " + st.error().message());
    const std::unique_ptr<CPIndex> loaded = load_from_file(path, false, *FileOps::system());
    if (!loaded) return w.fail("a save made beside searches does not load");
    if (loaded->node_count() != present_count())
      w.fail("a save holds " + std::to_string(loaded->node_count()) + " nodes of " + std::to_string(present_count()));
    saves_.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- what a concurrent answer must satisfy ----

  // The score a route gives (q, v): cosine; the negated distance on the graph route under
  // Euclidean, the negated squared distance on the flat scan.
  double expected_score(std::span<const float> q, std::span<const float> v, bool graph) const {
    if (config_.metric == DistanceMetric::Cosine) return dot(q, v) / std::sqrt(dot(q, q) * dot(v, v));
    double d2 = 0;
    for (size_t i = 0; i < q.size(); ++i) d2 += (double(q[i]) - v[i]) * (double(q[i]) - v[i]);
    return graph ? -std::sqrt(d2) : -d2;
  }
  bool score_matches(double want, float got, std::span<const float> q) const {
    if (config_.metric == DistanceMetric::Cosine) return std::abs(want - got) <= 1e-4;
    // The cached-norm form of a distance loses digits to cancellation next to a close vector.
    return std::abs(want * std::abs(want) - double(got) * std::abs(got)) <= 1e-4 * (1 + 4 * dot(q, q));
  }

  void check_hits(Worker& w, std::span<const float> q, const std::vector<Scored>& hits, uint64_t k, int cls,
                  uint64_t started, bool graph) {
    if (hits.size() > k) return w.fail(std::to_string(hits.size()) + " hits for k = " + std::to_string(k));
    for (size_t i = 0; i < hits.size(); ++i) {
      const Scored& h = hits[i];
      if (h.id < 1 || h.id > kIds) return w.fail("hit " + hex(h.id) + " is no id of the run");
      // Best first; the graph route breaks ties by id, before it turns squared distances into
      // distances (which may make two scores equal).
      if (i > 0 && (hits[i - 1].score < h.score || (graph && config_.metric == DistanceMetric::Cosine &&
                                                     hits[i - 1].score == h.score && hits[i - 1].id > h.id)))
        return w.fail("hits out of order at " + std::to_string(i) + ": " + hex(hits[i - 1].id) + " then " + hex(h.id));
      for (size_t j = 0; j < i; ++j)
        if (hits[j].id == h.id) return w.fail("hit " + hex(h.id) + " returned twice");
      if (cls >= 0 && int(uint64_t(h.id) % 4) != cls) return w.fail("hit " + hex(h.id) + " fails the filter");
      check_hit(w, q, h, started, graph);
      if (w.stopped()) return;
    }
  }

  void check_hit(Worker& w, std::span<const float> q, const Scored& h, uint64_t started, bool graph) {
    const IdWord now{model(h.id).word.load()};
    const bool unchanged = !now.in_flight() && now.changed_at() < started;
    if (unchanged && !now.present()) return w.fail("hit " + hex(h.id) + " was removed before the search began");
    const uint64_t newest = (now.version() + (now.in_flight() ? 1 : 0)) & kVersionMask;
    const uint32_t tries = unchanged ? 1 : kRecentVersions;
    for (uint32_t back = 0; back < tries; ++back) {
      const std::vector<float> v = vector_of(h.id, (newest - (unchanged ? 0 : back)) & kVersionMask);
      if (score_matches(expected_score(q, v, graph), h.score, q)) return;
    }
    w.fail("hit " + hex(h.id) + " scored " + std::to_string(h.score) + ", but its vector (version " +
           std::to_string(now.version()) + ") scores " + std::to_string(expected_score(q, vector_of(h.id, newest), graph)));
  }

  // ---- what holds at rest ----

  uint64_t present_count() const {
    uint64_t n = 0;
    for (size_t i = 0; i < kIds; ++i) n += IdWord{models_[i].word.load()}.present();
    return n;
  }

  void check_nodes(Checker& c) {
    const uint64_t present = present_count();
    if (index_->node_count() != present)
      return c.fail("node_count " + std::to_string(index_->node_count()) + ", model " + std::to_string(present));
    if (index_->total_nodes() != registrations_.load())
      return c.fail("total_nodes " + std::to_string(index_->total_nodes()) + ", registrations " +
                    std::to_string(registrations_.load()));
    uint64_t top = 0;
    for (u128 id = 1; id <= kIds; ++id) {
      const IdWord now{model(id).word.load()};
      const auto v = index_->stored_vector(id);
      if (v.has_value() != now.present()) return c.fail("node " + hex(id) + " present in the index: " + (v ? "yes" : "no"));
      if (!v) continue;
      if (*v != VectorRepresentations::full(vector_of(id, now.version())))
        return c.fail("node " + hex(id) + " does not hold version " + std::to_string(now.version()));
      const auto h = store_->ref().read_header(*index_->storage_offset_of(id));
      if (!h || h->id != id) return c.fail("node " + hex(id) + ": its storage offset names another record");
      top = std::max(top, index_->node_layers(id));
    }
    const auto ep = index_->entry_point();
    if (present == 0) {
      if (ep) c.fail("no node, yet entry point " + hex(*ep));
    } else if (!ep || !index_->contains_node(*ep)) {
      c.fail("entry point names no live node");
    } else if (top > index_->max_layer() + 1) {
      // A removal may leave the entry below max_layer (which it does not lower), and a later
      // node then up to max_layer; no node is ever above it.
      c.fail("a node has " + std::to_string(top) + " layers above max_layer " + std::to_string(index_->max_layer()));
    }
  }

  void check_repaired(Checker& c) {
    index_->repair_orphan_links();
    const OrphanRepairReport again = index_->repair_orphan_links();
    if (again.dangling_links != 0) return c.fail("a second repair found " + std::to_string(again.dangling_links) + " dangling links");
    if (auto v = validate_index(*index_); !v.empty()) return c.fail("validate_index after repair: " + v.front());
    if (index_->tombstone_count() != 0)
      return c.fail(std::to_string(index_->tombstone_count()) + " tombstones left after repair");
    // Every node is reachable from the entry node and leads back to it, so that a search finds
    // it wherever its descent lands on layer 0.
    if (const auto lost = unreached(); !lost.empty())
      return c.fail(std::to_string(lost.size()) + " nodes unreached from the entry node after repair");
    if (const uint64_t stranded = cannot_reach_entry(); stranded != 0) {
      describe_entry();
      return c.fail(std::to_string(stranded) + " nodes lead back to the entry node by no walk after repair");
    }
    // Inbound counts equal the lists that name each slot, counted afresh.
    const NodeStore& store = index_->node_store();
    auto guard = store.guard();
    std::vector<uint32_t> named(store.slot_end(), 0);
    std::vector<Slot> list;
    store.for_each_layer_count([&](Slot s, uint64_t layers) {
      for (uint64_t l = 0; l < layers; ++l)
        if (store.read_list(s, l, list))
          for (Slot x : list) ++named[x];
    });
    for (Slot s = 0; s < named.size(); ++s)
      if (store.inbound(s) != named[s])
        return c.fail("slot " + std::to_string(s) + " (" + hex(store.id_at(s)) + ") has inbound count " +
                      std::to_string(store.inbound(s)) + ", named by " + std::to_string(named[s]) + " lists");
    // Freed slots are taken again: the slots ever handed out stay near the ids ever present.
    if (store.slot_end() > 2 * kIds) c.fail(std::to_string(store.slot_end()) + " slots for " + std::to_string(kIds) + " ids");
  }

  // A node is lost when even a search as broad as the graph misses it: such a search explores
  // everything it can reach, so the node has no path from the entry point. A search of the
  // usual breadth is tried first (it finds nearly every node, and costs a fraction).
  void check_found_by_own_vector(Checker& c) {
    uint64_t unfound = 0;
    std::string first;
    auto found = [&](const std::vector<float>& v, u128 id, const VectorStoreRef* store, uint64_t ef) {
      index_->set_ef_search(ef);
      const auto best = index_->search_nearest(v, FilterBitset::all_set(), 1, store);
      return !best.empty() && best[0].id == id;
    };
    for (u128 id = 1; id <= kIds; ++id) {
      const IdWord now{model(id).word.load()};
      if (!now.present()) continue;
      const std::vector<float> v = vector_of(id, now.version());
      // Half the nodes are looked for with the store, half without.
      const VectorStoreRef* store = uint64_t(id) % 2 ? &store_->ref() : nullptr;
      if (found(v, id, store, 64) || found(v, id, store, std::max<uint64_t>(index_->node_count(), 1))) continue;
      if (unfound++ == 0) first = hex(id) + (store ? " (with the store)" : "");
    }
    index_->set_ef_search(config_.ef_search);
    if (unfound) describe_unreached();
    if (unfound) c.fail(std::to_string(unfound) + " searches for a node's own vector miss it, first " + first);
  }

  // The live slots a walk of layer 0 from the entry node does not reach.
  std::vector<Slot> unreached() const {
    const NodeStore& store = index_->node_store();
    auto guard = store.guard();
    std::vector<uint8_t> reached(store.slot_end(), 0);
    std::vector<Slot> queue, list, out;
    if (auto ep = index_->entry_point())
      if (auto s = store.slot_of(*ep)) queue.push_back(*s), reached[*s] = 1;
    for (size_t i = 0; i < queue.size(); ++i)
      if (store.read_list(queue[i], 0, list))
        for (Slot x : list)
          if (x < reached.size() && !reached[x]) reached[x] = 1, queue.push_back(x);
    store.for_each_live([&](Slot s, u128) {
      if (s < reached.size() && !reached[s]) out.push_back(s);
    });
    return out;
  }

  // The live slots from which no walk of layer 0 leads to the entry node.
  uint64_t cannot_reach_entry() const {
    const NodeStore& store = index_->node_store();
    auto guard = store.guard();
    std::vector<std::vector<Slot>> into(store.slot_end());
    std::vector<Slot> list;
    store.for_each_live([&](Slot s, u128) {
      if (store.read_list(s, 0, list))
        for (Slot x : list)
          if (x < into.size()) into[x].push_back(s);
    });
    std::vector<uint8_t> reaches(store.slot_end(), 0);
    std::vector<Slot> queue;
    if (auto ep = index_->entry_point())
      if (auto s = store.slot_of(*ep)) queue.push_back(*s), reaches[*s] = 1;
    for (size_t i = 0; i < queue.size(); ++i)
      for (Slot x : into[queue[i]])
        if (!reaches[x]) reaches[x] = 1, queue.push_back(x);
    uint64_t n = 0;
    store.for_each_live([&](Slot s, u128) { n += !reaches[s]; });
    return n;
  }

  // Prints the entry node as the lists see it: what a way back to it would end in.
  void describe_entry() const {
    const NodeStore& store = index_->node_store();
    auto guard = store.guard();
    const auto ep = index_->entry_point();
    const auto s = ep ? store.slot_of(*ep) : std::nullopt;
    if (!s) return (void)std::printf("  no entry slot\n");
    std::printf("  entry %s: slot %u, layers %llu of max_layer %llu, layer-0 list %zu, inbound %u\n", hex(*ep).c_str(),
                unsigned(*s), (unsigned long long)store.num_layers(*s).value_or(0),
                (unsigned long long)index_->max_layer(), index_->layer_neighbors(*ep, 0).size(), store.inbound(*s));
  }

  // Prints what a failed search for own vectors may come from: nodes cut off from the entry
  // node either way.
  void describe_unreached() const {
    std::printf("  %llu live nodes cannot reach the entry node\n", (unsigned long long)cannot_reach_entry());
    const NodeStore& store = index_->node_store();
    for (Slot s : unreached()) {
      const u128 id = store.id_at(s);
      std::printf("  unreached: slot %u id %s layers %llu inbound %u version %llu\n", unsigned(s), hex(id).c_str(),
                  (unsigned long long)store.num_layers(s).value_or(0), store.inbound(s),
                  (unsigned long long)IdWord{models_[size_t(id) - 1].word.load()}.version());
    }
  }

  // Saves at rest, loads (mapped on odd phases), and compares the two graphs list by list.
  void check_reload(Checker& c) {
    const auto path = dir_ / "vector_index.bin";
    if (const Status st = persist_to_file(*index_, path, std::nullopt, *FileOps::system()); !st)
      return c.fail("save failed: " + st.error().message());
    std::unique_ptr<CPIndex> loaded = load_from_file(path, /*map=*/c.phase() % 2 == 1, *FileOps::system());
    if (!loaded) return c.fail("the saved index does not load");
    if (loaded->node_count() != index_->node_count() || loaded->entry_point() != index_->entry_point() ||
        loaded->max_layer() != index_->max_layer())
      return c.fail("the loaded index differs in node count, entry point or max layer");
    for (u128 id : index_->all_node_ids()) {
      if (loaded->stored_vector(id) != index_->stored_vector(id) ||
          loaded->storage_offset_of(id) != index_->storage_offset_of(id) ||
          loaded->node_layers(id) != index_->node_layers(id))
        return c.fail("loaded node " + hex(id) + " differs");
      for (uint64_t l = 0; l < index_->node_layers(id); ++l)
        if (loaded->layer_neighbors(id, l) != index_->layer_neighbors(id, l))
          return c.fail("loaded node " + hex(id) + " has another list at layer " + std::to_string(l));
    }
    if (auto v = validate_index(*loaded); !v.empty()) return c.fail("validate_index of the loaded index: " + v.front());
    if (c.phase() % 3 == 0) {
      // The next phase runs on the reloaded graph; the file gives it its registration count.
      registrations_ = loaded->total_nodes();
      index_ = std::move(loaded);
    }
  }

  // A fresh store holding each node's current vector, so that stores do not grow run-long.
  void renew_store(Checker& c) {
    auto fresh = std::make_unique<testing::VstoreAppender>();
    for (u128 id : index_->all_node_ids()) {
      const IdWord now{model(id).word.load()};
      const uint64_t offset = fresh->append(id, vector_of(id, now.version()), bitset_of(id));
      if (!index_->set_storage_offset(id, offset)) return c.fail("set_storage_offset(" + hex(id) + ") refused");
    }
    store_ = std::move(fresh);
  }

  std::filesystem::path dir_;
  HnswConfig config_;
  std::unique_ptr<CPIndex> index_;                  // replaced only by check()
  std::unique_ptr<testing::VstoreAppender> store_;  // replaced only by check()
  std::unique_ptr<Model[]> models_ = std::make_unique<Model[]>(kIds);
  // Writers take it shared, a save alone: the engine saves under its insert lock.
  std::shared_mutex writers_;
  std::atomic<uint64_t> seq_{1};  // change sequence numbers
  std::atomic<uint64_t> registrations_{0};
  std::atomic<uint64_t> searches_{0}, writes_{0}, removals_{0}, repairs_{0}, saves_{0};
  uint64_t renumbers_ = 0;  // check() alone
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::IndexStress target;
  return quelm::stress::run(target, quelm::stress::parse_options(argc, argv));
}

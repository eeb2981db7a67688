// engine_stress: the storage engine's node road under every operation its header lets run at
// once, with reopens between phases.
//
// Workers insert, replace, delete and batch-insert nodes of a fixed universe of ids on one
// shared StorageEngine, and read them back by get, get_many, scan pages and graph searches,
// while layout compactions, flushes, log compactions, the close's flush, index rebuilds,
// quantisation passes and the deletes' orphan repairs run beside them, and so do cold-node
// evictions (on their own, as the pressure check runs them, and under the insert lock, as an
// insert does) and recoveries of archived nodes. The engine is opened as a database directory
// on the default backend, the keyspace store in the same folder, so that what one engine wrote
// the next one reads: the log, the vector-store segments, the index file and the store are
// real files. Some reopens follow a crash (the engine dropped without a flush, sometimes with
// its index file removed): that open registers its many new nodes without links, and the
// checks at rest and the next phase's workers run beside the background linker.
//
// A recovery archives the next Hot version of a few ids in tombstone_storage under a new
// summary (a "belonged_to" edge to it, the one edge a restored node has beyond its version's)
// and recovers them: exactly the ids not stored come back, as that version; the others keep
// what was written.
//
// The content of a node is a fixed function of (id, version): its vector, filter bit, fields
// "v" (the version) and "g" (the version mod 5), one edge, scores and tier, so any thread can
// tell from a node read which version it is and whether every part of it is that version's.
// A model keeps, per id, whether it is stored, the version of its last acknowledged write, and
// whether a write is in flight; each id's writers take the id's lock, so the model is exact
// for it, and after each acknowledged write its writer reads it back. Readers take no lock and
// check what must hold of any answer given concurrently:
// - a node read is whole: every part of it is one version's, of an id in the universe;
// - an id that did not change while the read ran reads exactly as the model says (present
//   with its version, or absent); one that changed reads as one of the versions it had;
// - a scan page is in key order, after its cursor, and holds every id of its key range that
//   stayed stored throughout; a graph search returns no id deleted before it began.
// After each phase, with nothing running, the check proves what holds at rest: get, get_many
// and a whole scan give exactly the model's nodes, the index holds exactly those with their
// vectors and, after an orphan repair, a graph search finds each of a sample by its own vector
// (the searches that miss a node before the repair are counted in the summary), the cardinality
// counts and the scalar index hold exactly the stored nodes' "g" values, the edge index the
// edges of the nodes written since the open; then the engine is dropped and reopened (every
// third phase twice) and all of it holds again: every acknowledged write survives the reopen,
// every acknowledged delete stays gone.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "base/id128.h"
#include "index/index_persist.h"
#include "index/index_port.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/storage_engine.h"
#include "index_entry_check.h"
#include "stress_driver.h"
#include "versioned_nodes.h"
#include "testing/engine_internals.h"

namespace quelm::stress {

// Writers wait this long for the insert lock before an operation times out. A rebuild or a
// quantisation burst holds the lock for seconds under a sanitizer on a loaded machine, and
// under ThreadSanitizer every access is many times slower and the writers queue behind each
// other for seconds, so the engine's default of 5 s fails runs that stall nowhere; the writers
// waiting for it are not what this run checks. The closing line gives the longest hold, which
// a real stall would make as long as the wait.
constexpr uint64_t kInsertLockTimeoutMs = 600'000;
// The deletes' orphan repairs run after this many removals from the index, not the engine's
// 1000 (or a tenth of the indexed nodes): an engine's life here sees a few dozen deletes, and
// repairs must race the inserts, searches and removals of the other workers in every run.
constexpr uint64_t kRepairAfterRemovals = 20;
namespace {

constexpr uint32_t kIds = 1500;  // the universe: ids 1..kIds
constexpr size_t kDim = 16;
constexpr int64_t kGroups = 5;  // field "g" = version mod kGroups
// Edge targets lie outside the universe, so that no delete sweeps them; four per id, one per
// version mod 4, so that a replacement changes the pair.
constexpr u128 kEdgeBase = u128{1} << 40;
// Summaries of archived nodes, one per recovery, above the edge targets.
constexpr u128 kSummaryBase = u128{1} << 50;
constexpr size_t kMaxBatch = 16;
// Quantisation passes run back to back by one maintenance step.
constexpr int kQuantizationBurst = 60;
// Stored nodes searched by their own vectors in each check.
constexpr size_t kSearchSample = 300;

std::string hex(u128 id) { return u128_to_string(id); }

u128 edge_target(u128 id, uint64_t version) { return kEdgeBase + id * 4 + version % 4; }

// The node (id, version): a fixed function, so that any thread can recognise a read.
UnifiedNode node_of(u128 id, uint64_t version) {
  UnifiedNode n(id);
  n.vector = VectorRepresentations::full(versioned_vector(uint64_t(id), version, kDim));
  n.bitset.words = {uint64_t{1} << (uint64_t(id) % 4)};
  n.set_field("v", FieldValue::integer(int64_t(version)));
  n.set_field("g", FieldValue::integer(int64_t(version) % kGroups));
  n.add_weighted_edge(edge_target(id, version), 0, float(version % 100) / 4);
  n.edges.back().created_at_ms = version;
  n.confidence_score = float(version % 10) / 10;
  n.importance = float(version % 7) / 7;
  n.tier = version % 3 == 0 ? StorageTier::Hot : StorageTier::Cold;
  return n;
}

// Why a node read is not wholly the version it names, or empty.
std::string torn(const UnifiedNode& got) {
  const auto version = version_in(got);
  if (!version) return "no version field";
  const UnifiedNode want = node_of(got.id, *version);
  if (got.vector.to_f32() != want.vector.to_f32()) return "vector of another version";
  if (got.bitset.words != want.bitset.words) return "filter bits differ";
  if (got.fields != want.fields) return "fields of another version";
  // A restored node also has its "belonged_to" edge to the summary it was archived under.
  std::vector<Edge> edges = got.edges;
  std::erase_if(edges, [](const Edge& e) { return e.target >= kSummaryBase; });
  const size_t summaries = got.edges.size() - edges.size();
  if (edges != want.edges) return "edges of another version";
  if (summaries != ((got.flags & UnifiedNode::kFlagRestored) ? 1u : 0u)) return "summary edges do not match the restored bit";
  if (got.confidence_score != want.confidence_score || got.importance != want.importance)
    return "scores of another version";
  if (got.tier != want.tier) return "tier of another version";
  if (!got.is_alive()) return "flags say deleted";
  return {};
}

// The 16-byte key order of the default partition, which scans follow.
bool key_less(u128 a, u128 b) { return u128_to_le_bytes(a) < u128_to_le_bytes(b); }

// What one id is, packed in one word so that a reader sees it whole: stored; a write in flight
// and how many versions past the current one it may show meanwhile; the version of the last
// acknowledged write; the change sequence number of the last change.
struct IdWord {
  static constexpr uint64_t kPresent = 1, kInFlight = 2;
  static constexpr uint64_t kVersionBits = 30;
  static constexpr uint64_t kVersionMask = (uint64_t{1} << kVersionBits) - 1;
  uint64_t w = 0;
  bool present() const { return w & kPresent; }
  bool in_flight() const { return w & kInFlight; }
  uint64_t pending() const { return (w >> 2) & 3; }
  uint64_t version() const { return (w >> 4) & kVersionMask; }
  uint64_t changed_at() const { return w >> (4 + kVersionBits); }
  // The newest version a read may show now.
  uint64_t newest() const { return version() + (in_flight() ? pending() : 0); }
  static uint64_t pack(bool present, uint64_t version, uint64_t seq) {
    return (present ? kPresent : 0) | (version & kVersionMask) << 4 | seq << (4 + kVersionBits);
  }
  IdWord flying(uint64_t pending) const { return IdWord{(w & ~uint64_t{0xC}) | kInFlight | pending << 2}; }
};


class EngineStress final : public Target {
 public:
  const char* name() const override { return "engine_stress"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir / "db";
    key_order_.resize(kIds);
    for (uint32_t i = 0; i < kIds; ++i) key_order_[i] = u128(i + 1);
    std::sort(key_order_.begin(), key_order_.end(), key_less);
    reopen(c);
    std::printf("engine_stress: %u ids of %zu floats\n", kIds, kDim);
  }

  void step(Worker& w) override {
    const uint64_t pick = w.below(1000);
    if (pick < 300) return read_one(w);
    if (pick < 420) return read_many(w);
    if (pick < 480) return scan_page(w);
    if (pick < 560) return search(w);
    if (pick < 780) return write(w);
    if (pick < 900) return remove(w);
    if (pick < 978) return batch(w);
    if (pick < 987) return evict(w);
    if (pick < 990) return archive_and_recover(w);
    if (pick < 993) return compact(w);
    return maintain(w, pick);
  }

  void check(Checker& c) override {
    check_at_rest(c, "before the reopen", true);
    // Two phases in four end with a crash (the first two: a short run has two phases): the
    // next open rebuilds the index from segment 0 with its file gone, or replays the log since
    // the last flush into the saved index; either registers its many new nodes without links,
    // and the checks below and the next phase's workers run beside the linker that links them.
    const Ending ending = (c.phase() - 1) % 4 == 0   ? Ending::CrashWithoutIndexFile
                          : (c.phase() - 1) % 4 == 1 ? Ending::Crash
                                               : Ending::Close;
    if (!c.failed()) reopen(c, ending);
    if (!c.failed()) check_at_rest(c, "after the reopen", false);
    if (!c.failed() && c.phase() % 3 == 2) {
      reopen(c, Ending::Close);
      if (!c.failed()) check_at_rest(c, "after a second reopen", false);
    }
  }

  std::string summary() const override {
    return std::to_string(reads_.load()) + " reads, " + std::to_string(scans_.load()) + " scan pages, " +
           std::to_string(searches_.load()) + " searches, " + std::to_string(writes_.load()) + " writes, " +
           std::to_string(deletes_.load()) + " deletes, " + std::to_string(batches_.load()) + " batches, " +
           std::to_string(compactions_.load()) + " compactions, " + std::to_string(maintenance_.load()) +
           " flushes, log compactions, index rebuilds (vector and scalar) and quantisation passes, " + std::to_string(evictions_.load()) +
           " evictions of " + std::to_string(evicted_.load()) + " nodes, " + std::to_string(recoveries_.load()) +
           " archive recoveries of " + std::to_string(restored_.load()) + " nodes, " + std::to_string(quantized_) +
           " quantised entries seen at rest, " + std::to_string(reopens_) + " reopens (" + std::to_string(crashes_) +
           " after a crash, " + std::to_string(waiting_at_open_) + " nodes waiting for their links at those opens), " +
           std::to_string(repairs_ + (engine_ ? engine_->orphan_repairs() : 0)) + " orphan repairs, " +
           "of " + std::to_string(searched_) + " own-vector searches, missing their node before a repair: " +
           std::to_string(narrow_misses_) + " at k = 10, " +
           std::to_string(lost_before_repair_) + " at full breadth; after it: " + std::to_string(narrow_after_repair_) +
           " at k = 10; " + std::to_string(present_count()) + " nodes at the end; longest insert-lock hold " +
           std::to_string(std::max(longest_hold_us_, engine_ ? engine_->longest_insert_lock_hold_us() : 0) / 1000) +
           " ms (timeout " + std::to_string(kInsertLockTimeoutMs) + " ms)";
  }

 private:
  struct Model {
    std::mutex mu;  // the id's writers
    std::atomic<uint64_t> word{0};
  };
  Model& model(u128 id) { return models_[size_t(id) - 1]; }
  IdWord word(u128 id) { return IdWord{model(id).word.load()}; }
  u128 random_id(Worker& w) { return u128(w.below(kIds) + 1); }
  bool in_universe(u128 id) const { return id >= 1 && id <= kIds; }

  // ---- what a read must satisfy ----

  // A read of `id` that gave `got` (nothing: absent), with the id's word before and after it.
  // Empty when it may be so, else why not.
  std::string judge(u128 id, const UnifiedNode* got, IdWord before, IdWord after) {
    if (got) {
      if (got->id != id) return "node " + hex(got->id) + " read for id " + hex(id);
      if (std::string why = torn(*got); !why.empty()) return "node " + hex(id) + " read torn: " + why;
    }
    const std::optional<uint64_t> version = got ? version_in(*got) : std::nullopt;
    if (before.w == after.w && !after.in_flight()) {
      if (!after.present() && got) return "deleted node " + hex(id) + " read as version " + std::to_string(*version);
      if (after.present() && !got) return "node " + hex(id) + " (version " + std::to_string(after.version()) + ") not found";
      if (got && *version != after.version())
        return "node " + hex(id) + " read as version " + std::to_string(*version) + ", stored " +
               std::to_string(after.version());
      return {};
    }
    if (got && (*version < before.version() || *version > after.newest()))
      return "node " + hex(id) + " read as version " + std::to_string(*version) + " while it went from " +
             std::to_string(before.version()) + " to " + std::to_string(after.newest());
    return {};
  }

  // ---- steps ----

  void read_one(Worker& w) {
    const u128 id = random_id(w);
    w.begin("get");
    const IdWord before = word(id);
    const auto got = engine_->get(id);
    const IdWord after = word(id);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (!got) return w.fail("get(" + hex(id) + ") failed: " + got.error().message());
    if (std::string why = judge(id, *got ? &**got : nullptr, before, after); !why.empty()) w.fail(why);
  }

  // Ids given more than once come back as often as given.
  void read_many(Worker& w) {
    w.begin("get_many");
    std::vector<u128> ids(1 + w.below(12));
    for (u128& id : ids) id = random_id(w);
    if (w.chance(0.3)) ids.push_back(ids.front());
    std::map<u128, IdWord> before;
    for (u128 id : ids) before.try_emplace(id, word(id));
    const auto got = engine_->get_many(ids);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (!got) return w.fail("get_many failed: " + got.error().message());
    std::map<u128, size_t> asked, returned;
    for (u128 id : ids) ++asked[id];
    for (const UnifiedNode& n : *got) {
      if (!asked.contains(n.id)) return w.fail("get_many returned " + hex(n.id) + ", not asked for");
      ++returned[n.id];
    }
    for (const auto& [id, times] : asked) {
      const IdWord after = word(id);
      const size_t back = returned[id];
      if (back != 0 && back != times)
        return w.fail("get_many returned " + hex(id) + " " + std::to_string(back) + " times of " + std::to_string(times));
      const UnifiedNode* one = nullptr;
      for (const UnifiedNode& n : *got) {
        if (n.id != id) continue;
        if (std::string why = judge(id, &n, before[id], after); !why.empty()) return w.fail(why);
        one = &n;
      }
      if (!one)
        if (std::string why = judge(id, nullptr, before[id], after); !why.empty()) return w.fail("get_many: " + why);
    }
  }

  // One page from a random cursor (or from the start).
  void scan_page(Worker& w) {
    w.begin("scan page");
    const bool from_start = w.chance(0.2);
    const u128 after_id = from_start ? 0 : random_id(w);
    const uint64_t limit = 1 + w.below(64);
    std::vector<uint64_t> before(kIds);
    for (uint32_t i = 0; i < kIds; ++i) before[i] = models_[i].word.load();
    const auto page = engine_->scan_nodes_page(from_start ? "" : hex(after_id), limit);
    scans_.fetch_add(1, std::memory_order_relaxed);
    if (!page) return w.fail("scan_nodes_page failed: " + page.error().message());
    const auto& nodes = page->nodes;
    if (nodes.size() > limit) return w.fail(std::to_string(nodes.size()) + " nodes in a page of " + std::to_string(limit));
    if (page->next_cursor.has_value() != (nodes.size() == limit))
      return w.fail("a page of " + std::to_string(nodes.size()) + " of " + std::to_string(limit) +
                    (page->next_cursor ? " has" : " has no") + " next cursor");
    if (page->next_cursor && *page->next_cursor != hex(nodes.back().id))
      return w.fail("next cursor " + *page->next_cursor + " is not the page's last id");
    for (size_t i = 0; i < nodes.size(); ++i) {
      const u128 id = nodes[i].id;
      if (!in_universe(id)) return w.fail("scan returned " + hex(id) + ", no id of the run");
      if (!from_start && !key_less(after_id, id)) return w.fail("scan returned " + hex(id) + " at or before its cursor");
      if (i > 0 && !key_less(nodes[i - 1].id, id))
        return w.fail("scan out of key order: " + hex(nodes[i - 1].id) + " then " + hex(id));
      if (std::string why = judge(id, &nodes[i], IdWord{before[size_t(id) - 1]}, word(id)); !why.empty())
        return w.fail("scan: " + why);
    }
    // Every id of the key range covered that stayed stored throughout is in the page.
    auto first = from_start ? key_order_.begin()
                            : std::upper_bound(key_order_.begin(), key_order_.end(), after_id, key_less);
    auto last = page->next_cursor ? std::upper_bound(key_order_.begin(), key_order_.end(), nodes.back().id, key_less)
                                  : key_order_.end();
    size_t at = 0;
    for (auto it = first; it < last; ++it) {
      while (at < nodes.size() && key_less(nodes[at].id, *it)) ++at;
      const bool listed = at < nodes.size() && nodes[at].id == *it;
      const IdWord b{before[size_t(*it) - 1]}, a = word(*it);
      if (!listed && b.w == a.w && !a.in_flight() && a.present())
        return w.fail("scan page skipped " + hex(*it) + ", stored throughout");
    }
  }

  // A graph search for a node's current vector: no deleted id, at most k hits, none twice.
  void search(Worker& w) {
    const bool with_store = w.chance(0.5);
    w.begin(with_store ? "graph search with the vector store" : "graph search");
    const u128 target = random_id(w);
    const std::vector<float> q = *node_of(target, word(target).version()).vector.to_f32();
    const uint64_t k = 1 + w.below(20);
    const uint64_t started = seq_.load();
    const auto found = engine_->index()->search_nearest(q, {}, {}, FilterBitset::all_set(), k,
                                                        with_store ? store_ : nullptr);
    searches_.fetch_add(1, std::memory_order_relaxed);
    if (!found) return w.fail("search refused: " + found.error().message());
    const std::vector<Scored>& hits = *found;
    if (hits.size() > k) return w.fail(std::to_string(hits.size()) + " hits for k = " + std::to_string(k));
    for (size_t i = 0; i < hits.size(); ++i) {
      const u128 id = hits[i].id;
      if (!in_universe(id)) return w.fail("search hit " + hex(id) + ", no id of the run");
      for (size_t j = 0; j < i; ++j)
        if (hits[j].id == id) return w.fail("search hit " + hex(id) + " twice");
      const IdWord now = word(id);
      if (!now.present() && !now.in_flight() && now.changed_at() < started)
        return w.fail("search hit " + hex(id) + ", deleted before the search began");
    }
  }

  // Stores the next version of an id (a new node or a replacement) and reads it back.
  void write(Worker& w) {
    const u128 id = random_id(w);
    w.begin("insert or replace");
    Model& m = model(id);
    std::lock_guard<std::mutex> g(m.mu);
    const IdWord before{m.word.load()};
    const uint64_t version = before.version() + 1;
    m.word.store(before.flying(1).w);
    if (Status st = engine_->insert(node_of(id, version)); !st)
      return w.fail("insert of " + hex(id) + " failed: " + st.error().message());
    m.word.store(IdWord::pack(true, version, seq_.fetch_add(1)));
    written_since_open(id) = true;
    summary_of(id) = 0;
    writes_.fetch_add(1, std::memory_order_relaxed);
    read_back(w, id);
  }

  void remove(Worker& w) {
    const u128 id = random_id(w);
    w.begin("delete");
    Model& m = model(id);
    std::lock_guard<std::mutex> g(m.mu);
    const IdWord before{m.word.load()};
    m.word.store(before.flying(0).w);
    if (Status st = engine_->del(id, "stress"); !st)
      return w.fail("delete of " + hex(id) + " failed: " + st.error().message());
    m.word.store(IdWord::pack(false, before.version(), before.present() ? seq_.fetch_add(1) : before.changed_at()));
    summary_of(id) = 0;
    deletes_.fetch_add(1, std::memory_order_relaxed);
    read_back(w, id);
  }

  // A batch of distinct and repeated ids (an id at most twice: the last copy wins), as one
  // incremental write; the lookup of previous versions is skipped when the model promises
  // that every id is new, as a caller that knows so would.
  void batch(Worker& w) {
    std::vector<u128> ids(2 + w.below(kMaxBatch - 2));
    for (u128& id : ids) id = random_id(w);
    std::map<u128, uint64_t> copies;  // id -> copies in the batch, at most 2
    std::vector<u128> kept;
    for (u128 id : ids)
      if (copies[id] < 2) ++copies[id], kept.push_back(id);
    if (w.chance(0.2)) {
      const u128 again = kept[w.below(kept.size())];
      if (copies[again] < 2) ++copies[again], kept.push_back(again);
    }
    // The ids' locks in ascending order (std::map's), so that batches never wait on each other
    // in a cycle.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (const auto& [id, n] : copies) locks.emplace_back(model(id).mu);
    bool all_new = true;
    std::map<u128, IdWord> before;
    for (const auto& [id, n] : copies) {
      const IdWord b = word(id);
      before[id] = b;
      all_new = all_new && !b.present();
      model(id).word.store(b.flying(n).w);
    }
    BatchInsertOptions o;
    o.skip_existing_check = all_new && w.chance(0.5);
    // Rarely a batch the index leaves out, which then rebuilds the whole index.
    o.insert_mode = w.chance(0.02) ? InsertMode::Rebuild : w.chance(0.5) ? InsertMode::Incremental : InsertMode::Auto;
    o.skip_wal = w.chance(0.1);  // durable through the flush it runs before returning
    w.begin(o.insert_mode == InsertMode::Rebuild ? "batch insert with an index rebuild"
            : o.skip_wal                         ? "batch insert without the log"
            : o.skip_existing_check              ? "batch insert of new ids"
                                                 : "batch insert");
    std::map<u128, uint64_t> seen;
    std::vector<UnifiedNode> nodes;
    for (u128 id : kept) nodes.push_back(node_of(id, before[id].version() + ++seen[id]));
    if (Status st = engine_->batch_insert_with_opts(nodes, o); !st)
      return w.fail("batch insert of " + std::to_string(nodes.size()) + " nodes failed: " + st.error().message());
    for (const auto& [id, n] : copies) {
      model(id).word.store(IdWord::pack(true, before[id].version() + n, seq_.fetch_add(1)));
      written_since_open(id) = true;
      summary_of(id) = 0;
    }
    batches_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [id, n] : copies) {
      read_back(w, id);
      if (w.stopped()) return;
    }
  }

  // Under the id's lock, right after its write: the read gives exactly the model's node.
  void read_back(Worker& w, u128 id) {
    const IdWord now = word(id);
    const auto got = engine_->get(id);
    if (!got) return w.fail("get(" + hex(id) + ") after its write failed: " + got.error().message());
    if (std::string why = judge(id, *got ? &**got : nullptr, now, now); !why.empty()) w.fail("after its write: " + why);
  }

  // Cold-node eviction as its two triggers run it: on its own (the pressure check), or by a
  // caller holding the insert lock (an insert whose node cache grew too large). Evicted nodes
  // must read and search as before: every read and the checks at rest say so.
  void evict(Worker& w) {
    const bool held = w.chance(0.5);
    const double fraction = w.chance(0.2) ? 1.0 : 0.2;
    w.begin(held ? "eviction under the insert lock" : "eviction");
    const Result<EvictionOutcome> r = [&] {
      if (!held) return testing::EngineInternals::evict_cold_nodes_inner(*engine_, fraction, EvictionReason::Manual, false);
      std::unique_lock lock(quelm::testing::EngineInternals::insert_lock(*engine_));
      return testing::EngineInternals::evict_cold_nodes_inner(*engine_, fraction, EvictionReason::Manual, true);
    }();
    if (!r) return w.fail("eviction failed: " + r.error().message());
    if (r->evicted > r->scanned) return w.fail("eviction evicted more nodes than it scanned");
    evictions_.fetch_add(1, std::memory_order_relaxed);
    evicted_.fetch_add(r->evicted, std::memory_order_relaxed);
  }

  // Archives the next Hot version of one to three ids under a new summary and recovers it:
  // the ids not stored come back as that version, the stored ones keep theirs.
  void archive_and_recover(Worker& w) {
    w.begin("archive recovery");
    std::map<u128, uint64_t> archived;  // id -> archived version; ascending, the locks' order
    for (uint64_t i = 0, n = 1 + w.below(3); i < n; ++i) archived.try_emplace(random_id(w), 0);
    std::vector<std::unique_lock<std::mutex>> locks;
    for (const auto& [id, v] : archived) locks.emplace_back(model(id).mu);
    const u128 summary = kSummaryBase + summaries_.fetch_add(1);
    const uint32_t belonged_to = engine_->intern_label("belonged_to").value();
    std::vector<u128> absent;
    for (auto& [id, version] : archived) {
      const IdWord before = word(id);
      version = (before.version() / 3 + 1) * 3;  // Hot, as a restored node is
      UnifiedNode node = node_of(id, version);
      node.add_weighted_edge(summary, belonged_to, 1.0f);
      node.edges.back().created_at_ms = 0;
      const Bytes value = node.serialize();
      const std::string key = hex(summary) + "/" + hex(id);
      if (Status s = quelm::testing::EngineInternals::backend(*engine_).put(
              BackendPartition::TombstoneStorage, key,
              std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
          !s)
        return w.fail("archiving " + hex(id) + " failed: " + s.error().message());
      if (before.present()) continue;
      absent.push_back(id);
      model(id).word.store(before.flying(version - before.version()).w);
    }
    const auto recovered = engine_->recover_archived_nodes(summary);
    if (!recovered) return w.fail("recover_archived_nodes failed: " + recovered.error().message());
    std::vector<u128> back;
    for (const UnifiedNode& n : *recovered) back.push_back(n.id);
    std::sort(back.begin(), back.end());
    if (back != absent)
      return w.fail("recover_archived_nodes restored " + std::to_string(back.size()) + " nodes of the " +
                    std::to_string(absent.size()) + " archived ids not stored");
    for (u128 id : absent) {
      model(id).word.store(IdWord::pack(true, archived[id], seq_.fetch_add(1)));
      written_since_open(id) = true;
      summary_of(id) = uint64_t(summary - kSummaryBase) + 1;
    }
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    restored_.fetch_add(absent.size(), std::memory_order_relaxed);
    for (const auto& [id, v] : archived) {
      read_back(w, id);
      if (w.stopped()) return;
    }
  }

  // A layout compaction beside the readers (writers wait for it on the insert lock).
  void compact(Worker& w) {
    w.begin("compact_layout_bfs");
    if (auto r = engine_->compact_layout_bfs(); !r) return w.fail("compact_layout_bfs failed: " + r.error().message());
    compactions_.fetch_add(1, std::memory_order_relaxed);
  }

  // The engine's maintenance beside the readers and writers (which wait for it on the insert
  // lock): a flush, a log compaction, an index rebuild swapped in under the searches, a rebuild
  // of the scalar index from the stored metadata, or a quantisation pass (which converts entries only after enough flushes have advanced its tick).
  void maintain(Worker& w, uint64_t pick) {
    Status s;
    if (pick < 995) {
      w.begin("flush");
      s = engine_->flush();
    } else if (pick < 996) {
      // A log compaction, or the clean close's flush (the store's memtables into its tables
      // and its journal let go, then the log started afresh) with the engine still in use.
      const bool close_flush = w.chance(0.5);
      w.begin(close_flush ? "flush_for_close" : "compact_wal");
      s = close_flush ? engine_->flush_for_close() : engine_->compact_wal();
    } else if (pick < 997) {
      w.begin("rebuild_vector_index");
      if (auto r = engine_->rebuild_vector_index(); !r) s = fail(r.error());
    } else if (pick < 998) {
      w.begin("rebuild_scalar_index");
      s = engine_->rebuild_scalar_index();
    } else {
      // A burst of passes: entries turn cold only after 100 of them without a read, which
      // the flushes of one phase alone would not reach.
      w.begin("quantization maintenance");
      for (int i = 0; i < kQuantizationBurst && s; ++i) {
        if (auto r = engine_->run_quantization_maintenance(); !r) s = fail(r.error());
      }
    }
    if (!s) return w.fail(std::string("maintenance failed: ") + s.error().message());
    maintenance_.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- what holds at rest ----

  uint64_t present_count() const {
    uint64_t n = 0;
    for (size_t i = 0; i < kIds; ++i) n += IdWord{models_[i].word.load()}.present();
    return n;
  }
  // Set by the id's writer, reset by a reopen (the edge index keeps only what the engine wrote).
  std::atomic<bool>& written_since_open(u128 id) { return since_open_[size_t(id) - 1]; }
  // The summary a restored node was archived under (offset from kSummaryBase, plus 1), 0 once
  // its id is written or deleted again.
  std::atomic<uint64_t>& summary_of(u128 id) { return summary_of_[size_t(id) - 1]; }

  void check_at_rest(Checker& c, const std::string& when, bool edges_known) {
    auto failed = [&](const std::string& what) {
      c.fail(when + ": " + what);
      return true;
    };
    if (auto why = engine_->write_refusal()) return (void)failed("writes refused: " + *why);
    if (check_reads(when, c) || c.failed()) return;
    if (check_index(failed, c.rng())) return;
    if (check_derived(failed)) return;
    if (edges_known && check_edges(failed)) return;
  }

  // get of every id, get_many of all of them, and a whole scan: exactly the model's nodes.
  bool check_reads(const std::string& when, Checker& c) {
    auto failed = [&](const std::string& what) {
      c.fail(when + ": " + what);
      return true;
    };
    std::vector<u128> all(kIds);
    for (uint32_t i = 0; i < kIds; ++i) all[i] = u128(i + 1);
    for (u128 id : all) {
      const auto got = engine_->get(id);
      if (!got) return failed("get(" + hex(id) + ") failed: " + got.error().message());
      if (std::string why = judge(id, *got ? &**got : nullptr, word(id), word(id)); !why.empty()) return failed(why);
    }
    const auto many = engine_->get_many(all);
    if (!many) return failed("get_many of every id failed: " + many.error().message());
    if (many->size() != present_count())
      return failed("get_many of every id gave " + std::to_string(many->size()) + " nodes of " +
                    std::to_string(present_count()));
    for (const UnifiedNode& n : *many)
      if (std::string why = judge(n.id, &n, word(n.id), word(n.id)); !why.empty()) return failed("get_many: " + why);
    const auto scan = engine_->scan_nodes();
    if (!scan) return failed("scan_nodes failed: " + scan.error().message());
    if (scan->size() != present_count())
      return failed("scan_nodes gave " + std::to_string(scan->size()) + " nodes of " + std::to_string(present_count()));
    for (size_t i = 0; i < scan->size(); ++i) {
      const UnifiedNode& n = (*scan)[i];
      if (i > 0 && !key_less((*scan)[i - 1].id, n.id)) return failed("scan_nodes out of key order at " + hex(n.id));
      if (!in_universe(n.id)) return failed("scan_nodes gave " + hex(n.id));
      if (std::string why = judge(n.id, &n, word(n.id), word(n.id)); !why.empty()) return failed("scan_nodes: " + why);
    }
    return false;
  }

  // The index holds exactly the stored nodes with their vectors, and a graph search for each
  // node's own vector finds it (half of them with the vector store) once the orphan repair that
  // maintenance runs has run. Before it, searches of the usual breadth that miss a node and
  // nodes that even a search as broad as the graph misses (no walk from where the descent lands
  // reaches them) are counted for the summary: the engine repairs only after many deletes,
  // while replacements move vectors under links that were chosen for the old ones.
  template <class Failed>
  bool check_index(Failed& failed, std::mt19937_64& rng) {
    const std::shared_ptr<IndexPort> index = engine_->index();
    if (index->node_count() != present_count())
      return failed("the index holds " + std::to_string(index->node_count()) + " nodes of " +
                    std::to_string(present_count()));
    if (engine_->stats().index_nodes != index->node_count()) return failed("stats().index_nodes disagrees with the index");
    const auto newest = newest_live_records(*engine_);
    for (u128 id = 1; id <= kIds; ++id) {
      const IdWord now = word(id);
      if (index->contains_node(id) != now.present())
        return failed("node " + hex(id) + (now.present() ? " is missing from" : " is left in") + " the index");
      if (!now.present()) continue;
      // The vector itself, or its 8-bit codes once quantisation maintenance converted it.
      const std::string why = index_entry_mismatch(*engine_, *index, newest, id, now.version(), [id](uint64_t v) {
        return *node_of(id, v).vector.to_f32();
      });
      if (!why.empty()) return failed(why);
      quantized_ += index->is_sq8_vector(id).value_or(false);
    }
    // A sample of the stored nodes, the same before and after the repair: a broad search
    // costs a walk of the whole graph.
    std::vector<u128> sample;
    for (u128 id = 1; id <= kIds; ++id)
      if (word(id).present()) sample.push_back(id);
    std::shuffle(sample.begin(), sample.end(), rng);
    sample.resize(std::min<size_t>(sample.size(), kSearchSample));
    searched_ += sample.size();
    const auto [narrow, lost, first_lost] = own_vector_misses(*index, sample);
    narrow_misses_ += narrow;
    lost_before_repair_ += lost;
    index->repair_orphan_links();
    const auto [after_narrow, after_lost, first] = own_vector_misses(*index, sample);
    narrow_after_repair_ += after_narrow;
    if (after_lost)
      return failed(std::to_string(after_lost) + " graph searches for a node's own vector miss it after a repair, first " +
                    first + " (" + std::to_string(lost) + " before it, first " + first_lost + ")");
    return false;
  }

  struct Misses {
    uint64_t narrow = 0;  // by a search of k = 10
    uint64_t lost = 0;    // also by a search as broad as the graph
    std::string first_lost;
  };
  Misses own_vector_misses(const IndexPort& index, std::span<const u128> ids) {
    Misses m;
    for (u128 id : ids) {
      const IdWord now = word(id);
      const std::vector<float> v = *node_of(id, now.version()).vector.to_f32();
      const VectorStoreRef* store = uint64_t(id) % 2 ? store_ : nullptr;
      auto finds = [&](uint64_t k) {
        const auto hits = index.search_nearest(v, {}, {}, FilterBitset::all_set(), k, store);
        return hits && std::any_of(hits->begin(), hits->end(), [&](const Scored& s) { return s.id == id; });
      };
      if (finds(10)) continue;
      ++m.narrow;
      if (finds(std::max<uint64_t>(index.node_count(), 10))) continue;
      if (m.lost++ == 0) m.first_lost = hex(id) + (store ? " (with the store)" : "");
    }
    return m;
  }

  // The cardinality counts and the scalar index of field "g": the stored nodes, each once.
  template <class Failed>
  bool check_derived(Failed& failed) {
    std::vector<std::vector<u128>> want(kGroups);
    for (u128 id = 1; id <= kIds; ++id)
      if (const IdWord now = word(id); now.present()) want[now.version() % kGroups].push_back(id);
    for (int64_t g = 0; g < kGroups; ++g) {
      const FieldValue value = FieldValue::integer(g);
      uint64_t counted = 0;
      {
        std::shared_lock lock(quelm::testing::EngineInternals::cache(*engine_).cardinality.mu);
        counted = quelm::testing::EngineInternals::cache(*engine_).cardinality.value.count(
            "g", value.to_cardinality_keys().front());
      }
      if (counted != want[size_t(g)].size())
        return failed("cardinality of g = " + std::to_string(g) + " is " + std::to_string(counted) + ", stored " +
                      std::to_string(want[size_t(g)].size()));
      std::vector<u128> listed = quelm::testing::EngineInternals::scalar_index(*engine_)
                                     .ids("g", value)
                                     .value_or(std::vector<u128>{});
      std::sort(listed.begin(), listed.end());
      if (listed != want[size_t(g)])
        return failed("the scalar index lists " + std::to_string(listed.size()) + " ids under g = " + std::to_string(g) +
                      ", stored " + std::to_string(want[size_t(g)].size()));
    }
    return false;
  }

  // The edge index: the current edge of each stored node written since the open, nothing else.
  template <class Failed>
  bool check_edges(Failed& failed) {
    const EdgeIndex& edges = quelm::testing::EngineInternals::edge_index(*engine_);
    uint64_t expected = 0;
    for (u128 id = 1; id <= kIds; ++id) {
      const IdWord now = word(id);
      const bool mine = now.present() && written_since_open(id);
      expected += mine;
      if (const uint64_t summary = summary_of(id); mine && summary != 0) {
        if (!edges.contains(id, kSummaryBase + summary - 1))
          return failed("the edge index lacks the summary edge of restored node " + hex(id));
        ++expected;
      }
      for (uint64_t v = 0; v < 4; ++v) {
        const bool current = mine && v == now.version() % 4;
        if (edges.contains(id, edge_target(id, v)) != current)
          return failed("the edge index " + std::string(current ? "lacks" : "holds") + " the edge of " + hex(id) +
                        " for versions " + std::to_string(v) + " mod 4 (stored: " + std::to_string(now.version()) + ")");
      }
    }
    if (edges.size() != expected)
      return failed("the edge index holds " + std::to_string(edges.size()) + " pairs, expected " + std::to_string(expected));
    return false;
  }

  // How an engine ends before the next open: closed as a handle closes it (the next open
  // replays neither the log nor the journal), or dropped without a flush, as a crash leaves it
  // (the log holds every write since the last flush), with the index file left or removed.
  enum class Ending { Close, Crash, CrashWithoutIndexFile };

  // Ends the engine (nothing else holds it at rest) and opens the directory again.
  void reopen(Checker& c, Ending ending = Ending::Close) {
    if (engine_) {
      repairs_ += engine_->orphan_repairs();
      longest_hold_us_ = std::max(longest_hold_us_, engine_->longest_insert_lock_hold_us());
      if (engine_.use_count() != 1) return c.fail("the engine is still held by " + std::to_string(engine_.use_count() - 1) + " others");
      if (ending == Ending::Close) {
        if (auto s = engine_->flush_for_close(); !s)
          return c.fail("flush_for_close failed: " + s.error().message());
      }
      engine_.reset();
      ++reopens_;
      if (ending == Ending::CrashWithoutIndexFile) {
        const std::filesystem::path index_file = dir_ / kDataDirName / kIndexFileName;
        std::error_code ec;
        std::filesystem::remove(index_file, ec);
        std::filesystem::remove(index_sum_path(index_file), ec);
      }
    }
    Config config;
    config.file_lock_timeout_ms = 0;
    config.flat_threshold = 0;  // every search of a non-empty index walks the graph
    config.insert_lock_timeout_ms = kInsertLockTimeoutMs;  // see its comment
    EngineOpenOptions options;
    options.registry = BackendRegistry::default_registry(&ostrel_factory);
    options.repair_after_removals = kRepairAfterRemovals;  // see its comment
    auto opened = StorageEngine::open_with_config(dir_, std::move(config), std::move(options));
    if (!opened) return c.fail("reopen failed: " + opened.error().message());
    engine_ = std::move(*opened);
    if (ending != Ending::Close) {
      ++crashes_;
      waiting_at_open_ += deferred_count(*engine_->index());
    }
    // The segment's File stays the same object for the engine's life (a compaction replaces
    // its backing file underneath), and searches read it without a lock.
    store_ = &quelm::testing::EngineInternals::segments(*engine_).read(0).file();
    for (size_t i = 0; i < kIds; ++i) since_open_[i] = false;
  }

  std::filesystem::path dir_;
  std::vector<u128> key_order_;                 // the universe in key order
  std::shared_ptr<StorageEngine> engine_;      // replaced only by check()
  const VectorStoreRef* store_ = nullptr;      // segment 0 of engine_
  std::unique_ptr<Model[]> models_ = std::make_unique<Model[]>(kIds);
  std::unique_ptr<std::atomic<bool>[]> since_open_ = std::make_unique<std::atomic<bool>[]>(kIds);
  std::unique_ptr<std::atomic<uint64_t>[]> summary_of_ = std::make_unique<std::atomic<uint64_t>[]>(kIds);
  std::atomic<uint64_t> summaries_{0};
  std::atomic<uint64_t> seq_{1};  // change sequence numbers
  std::atomic<uint64_t> reads_{0}, scans_{0}, searches_{0}, writes_{0}, deletes_{0}, batches_{0}, compactions_{0},
      maintenance_{0}, evictions_{0}, evicted_{0}, recoveries_{0}, restored_{0};
  // Touched only by setup() and check().
  uint64_t longest_hold_us_ = 0;  // the longest insert-lock hold of the engines reopened so far
  uint64_t crashes_ = 0, waiting_at_open_ = 0;
  uint64_t reopens_ = 0, repairs_ = 0, quantized_ = 0, searched_ = 0, narrow_misses_ = 0, lost_before_repair_ = 0,
           narrow_after_repair_ = 0;
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::EngineStress target;
  return quelm::stress::run(target, quelm::stress::parse_options(argc, argv));
}

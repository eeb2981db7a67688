#include "index/graph_search.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "index/cp_index.h"
#include "index/filter.h"
#include "index/kernels.h"
#include "index/similarity.h"

namespace quelm {

// ---------------------------------------------------------------------------------------------
// Process-wide state

std::atomic<uint64_t>& auto_tune_breadth() {
  static std::atomic<uint64_t> v{50};
  return v;
}

std::atomic<uint64_t>& auto_tune_successes() {
  static std::atomic<uint64_t> v{0};
  return v;
}

void adjust_auto_tune(bool had_hits) {
  auto& tune = auto_tune_breadth();
  if (had_hits) {
    uint64_t before = auto_tune_successes().fetch_add(1, std::memory_order_relaxed);
    if (before > 0 && before % 10 == 0)
      tune.store(std::max<uint64_t>(tune.load(std::memory_order_relaxed) / 2, 10), std::memory_order_relaxed);
  } else {
    uint64_t t = tune.load(std::memory_order_relaxed);
    tune.store(std::min<uint64_t>(t + t / 2, 2000), std::memory_order_relaxed);
    auto_tune_successes().store(0, std::memory_order_relaxed);
  }
}

namespace {
constexpr int kPrefetchUnset = -1;
std::atomic<int> g_prefetch_mode{kPrefetchUnset};
}  // namespace

void set_prefetch_mode_once(PrefetchMode mode) {
  int expected = kPrefetchUnset;
  g_prefetch_mode.compare_exchange_strong(expected, static_cast<int>(mode), std::memory_order_acq_rel);
}

PrefetchMode prefetch_mode() {
  int set = g_prefetch_mode.load(std::memory_order_acquire);
  if (set != kPrefetchUnset) return static_cast<PrefetchMode>(set);
  // Before any open the environment decides; it is read once, not per query or per candidate.
  static const PrefetchMode from_env = prefetch_mode_from_env(process_env());
  return from_env;
}

// ---------------------------------------------------------------------------------------------
// Scoring

namespace {

// The vector of a store record holding 32-bit floats is scored in place on the mapped bytes; a
// record of another kind is scored from memory.
float score_from_store(const QueryPrep& p, const SlotView& n, const DiskNodeHeader& h, const VectorStoreRef& store) {
  const VectorKind kind = h.vector_kind();
  if (!(kind == VectorKind::F32 || (kind == VectorKind::None && h.vector_len != 0))) return CPIndex::score_node(p, n);
  std::span<const uint8_t> bytes = store.mmap_bytes();
  uint64_t len = uint64_t{h.vector_len} * 4, end;
  if (__builtin_add_overflow(h.vector_offset, len, &end) || end > bytes.size()) return 0.0f;
  const uint8_t* start = bytes.data() + h.vector_offset;
  if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) return 0.0f;
  return score_view(p, std::span<const float>(reinterpret_cast<const float*>(start), h.vector_len), n.inv_norm, true);
}

// How many neighbours ahead of the one being scored are asked for into the inner cache: enough
// to cover the outer cache's latency, few enough not to fill the inner cache's queue of
// outstanding misses. Every neighbour of the list was asked for into the outer caches first.
constexpr size_t kPrefetchAhead = 2;

void advise_will_need(std::span<const uint8_t> bytes, uint64_t offset, uint64_t len) {
  uint64_t end;
  if (len == 0 || __builtin_add_overflow(offset, len, &end) || end > bytes.size()) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t lo = reinterpret_cast<uintptr_t>(bytes.data() + offset) & ~(page - 1);
  uintptr_t hi = reinterpret_cast<uintptr_t>(bytes.data() + end);
  (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_WILLNEED);
}

}  // namespace

// The two heaps of one layer search. An entry is a score and a slot (8 bytes); equal scores,
// which are rare, are ordered by the slots' ids as every search orders them.
struct CPIndex::LayerHeaps {
  struct Entry {
    float score;
    Slot slot;
  };
  const NodeStore& store;
  uint64_t ef;
  std::vector<Entry> candidates;  // best on top
  std::vector<Entry> results;     // worst on top

  bool before(const Entry& a, const Entry& b) const {
    const int64_t ra = score_rank(a.score), rb = score_rank(b.score);
    if (ra != rb) return ra > rb;
    return store.id_at(a.slot) < store.id_at(b.slot);
  }
  auto best_on_top() const {
    return [this](const Entry& a, const Entry& b) { return before(b, a); };
  }
  auto worst_on_top() const {
    return [this](const Entry& a, const Entry& b) { return before(a, b); };
  }

  bool admits(float score) const {
    if (results.size() < ef) return true;
    return !results.empty() && score_rank(score) > score_rank(results.front().score);
  }
  // True when the candidate is the new best (the next to be expanded).
  bool push_candidate(const Entry& c) {
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), best_on_top());
    return candidates.front().slot == c.slot;
  }
  // An admitted result ranks above the worst one (admits): when the results are full, it takes
  // the worst one's place, sifted down in one pass instead of a push and a pop.
  void push_result(const Entry& s) {
    if (results.size() < ef) {
      results.push_back(s);
      std::push_heap(results.begin(), results.end(), worst_on_top());
      return;
    }
    if (results.empty()) return;  // a breadth of 0 keeps none
    const auto worse = worst_on_top();
    const size_t n = results.size();
    size_t at = 0;
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && worse(results[child], results[child + 1])) ++child;
      if (!worse(s, results[child])) break;
      results[at] = results[child];
      at = child;
    }
    results[at] = s;
  }
};

// ---------------------------------------------------------------------------------------------
// Layer search

std::vector<Scored> CPIndex::search_layer(const QueryPrep& prep, std::span<const u128> entries, uint64_t ef,
                                          uint64_t layer, std::span<const uint64_t> filter, bool filtering,
                                          const VectorStoreRef* store, VisitedSet& visited) const {
  auto guard = store_.guard();
  std::vector<Slot> slots;
  for (u128 e : entries)
    if (auto s = store_.slot_of(e)) slots.push_back(*s);
  visited.reset(store_.slot_end());
  std::vector<Scored> out;
  for (const Found& f : walk_layer(prep, slots, ef, layer, filter, filtering, store, visited))
    out.push_back({f.id, f.score});
  return out;
}

// One best-first walk of one layer, step by step: the entry nodes go in (enter), the best
// candidate comes out (next) and its list is expanded (expand) until no candidate can improve
// the results (finish). The heaps and lists are the calling thread's, kept from walk to walk
// so that a search makes no allocation of its own below the result it returns; the walk takes
// them and gives them back, so it never shares them with another.
struct CPIndex::LayerWalk {
  // A node reached by the walk: its score, whether it may be a result (a deleted node, by its
  // flags, its stored record or its removal, is walked through but never returned) and whether
  // it passes the filter.
  // One byte of flags, written and read whole: flags kept as separate bools are read back
  // together as one wider word, which the processor cannot forward from the narrow writes.
  struct Reached {
    static constexpr uint8_t kLive = 1, kPasses = 2;
    float score = 0.0f;
    uint8_t bits = 0;
    bool live() const { return bits & kLive; }
    bool passes() const { return bits & kPasses; }
    bool result() const { return (bits & (kLive | kPasses)) == (kLive | kPasses); }
  };
  struct Scratch {
    std::vector<LayerHeaps::Entry> candidates, results;
    std::vector<Slot> list, hop, pending;
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  LayerWalk(const NodeStore& store, const QueryPrep& prep, uint64_t ef, uint64_t layer,
            std::span<const uint64_t> filter, bool filtering, const VectorStoreRef* vstore, StoreReads reads,
            VisitedSet& visited)
      : store(store),
        prep(prep),
        layer(layer),
        filter(filter),
        filtering(filtering),
        // The all-pass filter is decided once, so that no node's bitset is read for it.
        all_pass(is_all_pass_filter(filter)),
        advise(vstore != nullptr && prefetch_mode() != PrefetchMode::Disabled),
        vstore(vstore),
        block_from_memory(reads == StoreReads::OutOfBlock),
        visited(visited),
        heaps{store, ef, std::move(scratch().candidates), std::move(scratch().results)},
        list(std::move(scratch().list)),
        hop(std::move(scratch().hop)),
        pending(std::move(scratch().pending)) {
    heaps.candidates.clear();
    heaps.results.clear();
  }

  // Whether the walk reads the record of the node seen as `v`: with StoreReads::OutOfBlock, not
  // for floats in the block nor for floats the node views on the mapping (an evicted node's),
  // both scored by the same arithmetic as the record's floats.
  bool reads_record(const SlotView& v) const {
    if (!block_from_memory) return true;
    if (v.inline_vector) return false;
    const VectorRepresentations& vector = v.record->vector();
    return vector.kind() != VectorRepresentations::kMmapFull || !vector.as_f32_slice();
  }

  // The node in slot s as the walk sees it, into `r`; false when there is none to walk (a free
  // slot, an id without a node, a store without the node's record header).
  bool reach(Slot s, bool from_store, Reached& r) const {
    return store.read(s, [&](const SlotView& v) {
      if (!v.walkable()) return false;
      bool live = v.live();
      // A search's store serves segment 0 only (model/vector_store_format.h splits an index
      // offset into segment and position): a node stored elsewhere is scored from memory.
      assert(!from_store || segment_of(v.record->storage_offset) == 0);
      if (from_store && segment_of(v.record->storage_offset) == 0 && reads_record(v)) {
        auto h = vstore->read_header(record_offset_of(v.record->storage_offset));
        if (!h) return false;
        r.score = score_from_store(prep, v, *h, *vstore);
        live = live && !h->is_deleted();
      } else {
        r.score = score_node(prep, v);
      }
      const bool passes = !live || all_pass || passes_filter(filter, v.record->bitset_words());
      r.bits = uint8_t((live ? Reached::kLive : 0) | (passes ? Reached::kPasses : 0));
      return true;
    });
  }

  // Offers a reached node to the heaps; true when it was admitted.
  bool offer(Slot s, const Reached& r) {
    if (!heaps.admits(r.score)) return false;
    if (heaps.push_candidate({r.score, s})) store.prefetch_list(s);
    if (r.result()) heaps.push_result({r.score, s});
    return true;
  }

  // Entries are not held to the breadth: every one reached goes in.
  void enter(std::span<const Slot> entries) {
    for (Slot e : entries) {
      Reached r;
      if (!reach(e, vstore != nullptr, r)) continue;
      heaps.push_candidate({r.score, e});
      if (r.result()) heaps.results.push_back({r.score, e});
      visited.insert(e);
    }
    std::make_heap(heaps.results.begin(), heaps.results.end(), heaps.worst_on_top());
  }

  // Pops the best candidate into `c`; false when none is left or none can improve the results.
  bool next(Slot& c) {
    if (heaps.candidates.empty()) return false;
    std::pop_heap(heaps.candidates.begin(), heaps.candidates.end(), heaps.best_on_top());
    const LayerHeaps::Entry best = heaps.candidates.back();
    heaps.candidates.pop_back();
    if (heaps.results.size() >= heaps.ef && !heaps.results.empty() && heaps.results.front().score > best.score)
      return false;
    if (!heaps.candidates.empty()) store.prefetch_list(heaps.candidates.front().slot);
    c = best.slot;
    return true;
  }

  // Offers every unvisited neighbour of c on the layer, each asked for from memory while the
  // ones before it are scored.
  void expand(Slot c) {
    if (!store.read_list(c, layer, list)) return;
    visited.unvisited(list, pending);
    // A walk over a graph larger than the caches waits on memory for nearly every node: asking
    // for the whole list at once keeps many of its misses in flight together, where asking a
    // couple ahead only overlapped those few.
    for (Slot x : pending) store.prefetch<2>(x);
    for (size_t i = 0; i < pending.size() && i < kPrefetchAhead; ++i) store.prefetch(pending[i]);
    if (advise) advise_stored_vectors();
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i + kPrefetchAhead < pending.size()) store.prefetch(pending[i + kPrefetchAhead]);
      const Slot x = pending[i];
      if (!visited.insert(x)) continue;  // reached meanwhile through a two-hop expansion
      Reached r;
      if (!reach(x, vstore != nullptr, r) || !offer(x, r)) continue;
      if (filtering && r.live() && !r.passes()) expand_through(x);
    }
  }

  // Tells the system which stored vectors of the pending neighbours are read next.
  void advise_stored_vectors() const {
    std::span<const uint8_t> bytes = vstore->mmap_bytes();
    for (Slot x : pending) {
      const uint64_t offset = store.read(x, [this](const SlotView& v) {
        return v.state == SlotState::Live && reads_record(v) ? v.record->storage_offset : UINT64_MAX;
      });
      if (offset == UINT64_MAX || segment_of(offset) != 0) continue;
      if (auto h = vstore->read_header(record_offset_of(offset)))
        advise_will_need(bytes, h->vector_offset, h->stored_vector_bytes());
    }
  }

  // Two-hop expansion through an admitted neighbour that fails the filter: its own list is
  // examined up to a budget, and the nodes found are offered without being expanded here.
  void expand_through(Slot s) {
    if (!store.read_list(s, layer, hop)) return;
    const uint64_t room = heaps.ef > heaps.results.size() ? heaps.ef - heaps.results.size() : 0;
    uint64_t budget = std::max<uint64_t>(room, 16);
    for (size_t j = 0; j < hop.size() && budget > 0; ++j, --budget) {
      const Slot x = hop[j];
      if (!visited.insert(x)) continue;
      if (Reached r; reach(x, false, r)) offer(x, r);
    }
  }

  // The accepted nodes, unordered; the heaps and lists go back to the thread.
  std::vector<Found> finish() {
    std::vector<Found> out;
    out.reserve(heaps.results.size());
    for (const LayerHeaps::Entry& r : heaps.results) out.push_back({store.id_at(r.slot), r.score, r.slot});
    scratch() = {std::move(heaps.candidates), std::move(heaps.results), std::move(list), std::move(hop),
                 std::move(pending)};
    return out;
  }

  const NodeStore& store;
  const QueryPrep& prep;
  const uint64_t layer;
  const std::span<const uint64_t> filter;
  const bool filtering, all_pass, advise;
  const VectorStoreRef* const vstore;
  const bool block_from_memory;
  VisitedSet& visited;
  LayerHeaps heaps;
  std::vector<Slot> list, hop, pending;
};

std::vector<CPIndex::Found> CPIndex::walk_layer(const QueryPrep& prep, std::span<const Slot> entries, uint64_t ef,
                                                uint64_t layer, std::span<const uint64_t> filter, bool filtering,
                                                const VectorStoreRef* store, VisitedSet& visited,
                                                StoreReads reads) const {
  LayerWalk walk(store_, prep, ef, layer, filter, filtering, store, reads, visited);
  walk.enter(entries);
  for (Slot c; walk.next(c);) walk.expand(c);
  return walk.finish();
}

// ---------------------------------------------------------------------------------------------
// Nearest-neighbour entry

namespace {
// Walks of one search from the entry point: the first, and again while a short answer came with
// the entry point moved or a repair running (a few suffice).
constexpr int kEntryAttempts = 3;
}  // namespace

std::vector<Scored> CPIndex::search_nearest(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                            const VectorStoreRef* store) const {
  if (log_enabled())
    log_debug("quelm::index", "search_nearest", {{"query_mask_words", filter.words.size()}, {"top_k", k}});
  return search_nearest_with_metric(query, filter, k, store, config_.metric);
}

std::vector<Scored> CPIndex::search_nearest_with_metric(std::span<const float> query, const FilterBitset& filter,
                                                        uint64_t k, const VectorStoreRef* store,
                                                        DistanceMetric metric) const {
  if (!query_is_finite(query)) return {};
  if (metric == DistanceMetric::Cosine && zero_norm(vector_norm(query))) {
    log_warn("quelm::index",
             "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently re-scored with "
             "euclidean)");
    return {};
  }

  if (config_.index_kind == IndexType::Scann || config_.index_kind == IndexType::Ivf) {
    const bool scann = config_.index_kind == IndexType::Scann;
    if (metric != config_.metric) {
      log_warn("quelm::index",
               scann ? "scann backend is metric-bound to the configured metric; per-request distance_metric ignored "
                       "on this config-driven path (MCP-02)"
                     : "ivf backend is metric-bound to the configured metric; per-request distance_metric ignored on "
                       "this config-driven path (MCP-02)",
               {{"request_metric", distance_metric_name(metric)}, {"config_metric", distance_metric_name(config_.metric)}});
    }
    return scann ? search_scann(query, filter, k) : search_ivf(query, filter, k);
  }

  if (config_.flat_threshold && node_count() <= *config_.flat_threshold) return flat_scan(query, filter, k, metric);

  uint64_t ef = config_.ef_search;
  if (config_.auto_tune) ef = std::max(ef, auto_tune_breadth().load(std::memory_order_relaxed));
  ef = std::max(ef, k);
  const QueryPrep prep = QueryPrep::for_metric(query, metric);
  // The deferred nodes are scanned before the walk: one linked since is named by the graph
  // the walk then reads (cp_index.h).
  const bool deferred = deferred_count() != 0;
  std::vector<Scored> waiting;
  if (deferred) waiting = scan_deferred(prep, filter, k, store);
  // The entry node read here may be removed meanwhile, and a repair may then empty its lists
  // and free its slot: a walk from it finds little or nothing. A repair running beside the walk
  // rewrites lists under it as well. A short answer from an entry point that has moved since,
  // or given while a repair ran, is walked again from the entry point as it is now.
  std::vector<Scored> w;
  auto walk = [&](StoreReads reads) {
    for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
      const uint64_t epoch = repair_epoch_.load(std::memory_order_acquire);
      const std::optional<u128> ep = entry_point();
      if (!ep) return false;
      w = walk_from_entry(prep, *ep, filter, ef, store, reads);
      if (w.size() >= k) break;
      const bool repaired = epoch % 2 == 1 || repair_epoch_.load(std::memory_order_acquire) != epoch;
      if (!repaired && entry_point() == ep) break;
    }
    std::erase_if(w, [](const Scored& s) { return std::isnan(s.score); });
    // Only the first k are ordered: they are the k a full sort would put first, in its order.
    if (w.size() > k) {
      std::partial_sort(w.begin(), w.begin() + std::ptrdiff_t(k), w.end(), BetterFirst{});
    } else {
      sort_best_first(w.begin(), w.end());
    }
    // The walk's slots are distinct, its ids almost always: an id met in two slots (removed and
    // put again while the walk ran) keeps its better one.
    if (repeats_an_id(w, k)) {
      sort_best_first(w.begin(), w.end());
      drop_repeated_ids(w);
    }
    if (w.size() > k) w.resize(k);
    return true;
  };
  bool walked = walk(store ? StoreReads::OutOfBlock : StoreReads::Every);
  // A block that differs from its record (a write between the two, or a record marked deleted
  // before its node left the index) would have walked otherwise: when a hit shows one, the
  // search is walked again reading every record, as the records decide.
  if (walked && store && !hits_agree_with_records(prep, w, *store)) walked = walk(StoreReads::Every);
  if (!walked) {
    if (!deferred) return {};
    w.clear();  // no entry node yet: every node waits
  }
  if (deferred) {
    // One entry per id (a node linked while the search ran may be in both), the better one.
    w.insert(w.end(), waiting.begin(), waiting.end());
    sort_best_first(w.begin(), w.end());
    drop_repeated_ids(w);
    if (w.size() > k) w.resize(k);
  }
  if (metric == DistanceMetric::Euclidean)
    for (auto& s : w) s.score = -std::sqrt(std::max(-s.score, 0.0f));
  return w;
}

std::optional<Scored> CPIndex::score_waiting(const DeferredNode& d, const QueryPrep& prep, const FilterBitset& filter,
                                             bool all_pass, const VectorStoreRef* store) const {
  if (d.state.load(std::memory_order_acquire) == kDone) return std::nullopt;
  // Read as the walk reads a node (LayerWalk::reach, every record read): a node deleted by its
  // flags, its removal or its record's dead mark is no hit, and a stored one is scored from
  // its record's floats.
  return store_.read(d.slot, [&](const SlotView& v) -> std::optional<Scored> {
    if (!v.live() || v.id != d.id) return std::nullopt;
    if (!all_pass && !passes_filter(filter.words, v.record->bitset_words())) return std::nullopt;
    if (!v.inline_vector && v.record->vector().is_none()) return std::nullopt;
    float score;
    if (store && segment_of(v.record->storage_offset) == 0) {
      const std::optional<DiskNodeHeader> h = store->read_header(record_offset_of(v.record->storage_offset));
      if (!h || h->is_deleted()) return std::nullopt;
      score = score_from_store(prep, v, *h, *store);
    } else {
      score = score_node(prep, v);
    }
    if (std::isnan(score)) return std::nullopt;
    return Scored{d.id, score};
  });
}

std::vector<Scored> CPIndex::scan_deferred(const QueryPrep& prep, const FilterBitset& filter, uint64_t k,
                                           const VectorStoreRef* store) const {
  const std::shared_ptr<WaitingRows> w = waiting_rows();
  if (!w || k == 0) return {};
  waiting_scans_.fetch_add(1, std::memory_order_relaxed);
  const bool cosine = prep.metric == DistanceMetric::Cosine;
  // A query the rows do not score (another length, the sparse metric, a cosine query without
  // an inverse norm) scores every waiting node as stored.
  if (prep.q.size() != w->dim || prep.metric == DistanceMetric::SparseDot || (cosine && !prep.inv_norm))
    return scan_deferred_each(*w, prep, filter, k, store);
  const bool all_pass = is_all_pass_filter(filter.words);
  auto guard = store_.guard();
  // The best k so far, worst on top. The order (score, then id) is total, so the k kept do not
  // depend on the order the nodes are met in.
  std::vector<Scored> best;
  best.reserve(k + 1);
  auto offer = [&](const Scored& hit) {
    if (best.size() == k) {
      if (!better(hit, best.front())) return;
      std::pop_heap(best.begin(), best.end(), WorstOnTop{});
      best.pop_back();
    }
    best.push_back(hit);
    std::push_heap(best.begin(), best.end(), WorstOnTop{});
  };
  // The entries are constant once filled (the deque never moves them).
  for (const size_t e : w->loose)
    if (const std::optional<Scored> hit = score_waiting(deferred_[e], prep, filter, all_pass, store)) offer(*hit);

  // Each row's score from the block lies within `slack` of what its node scores as stored
  // (twice what the two orders of summation and the scaling can part them by, see
  // f32_dot_product_groups8): a row whose score plus slack stays below the worst of a full best
  // k cannot enter it and is not read. Every other row is read as stored, which decides whether
  // it is a hit and gives its score; a changed row is read whatever it scored.
  constexpr double u = 0x1p-24;
  auto gamma = [&](double n) { return n * u / (1.0 - n * u); };
  const double dot_slack = 4.0 * gamma(double(w->dim)) + 64.0 * u;
  const double l2_slack = 4.0 * gamma(double(w->dim) + 2.0) * 1.01;
  const double qi = cosine ? double(*prep.inv_norm) : 0.0;
  // A first test on each row's raw float, looser than the one below: under cosine a row whose
  // raw dot times its inverse norm is below `reject` cannot enter (its score is at most about 1
  // in size, so its slack at most 2.01 dot_slack), under Euclidean one whose raw distance is
  // above it. Set once the best k are full, and moved with their worst.
  float reject = cosine ? -INFINITY : INFINITY;
  auto move_reject = [&] {
    const double worst = double(best.front().score);
    if (cosine) {
      double t = (worst - 2.01 * dot_slack - 8.0 * u) / qi;
      t -= std::abs(t) * 8.0 * u;
      reject = std::nextafter(float(t), -INFINITY);
    } else {
      double t = (-worst + 1e-37 * double(w->dim)) / (1.0 - l2_slack);
      t += std::abs(t) * 8.0 * u;
      reject = std::nextafter(float(t), INFINITY);
    }
  };
  constexpr size_t kGroups = 32;
  float raw[kGroups * 8];
  const size_t n = w->size();
  for (size_t from = 0; from < n; from += kGroups * 8) {
    const size_t to = std::min(n, from + kGroups * 8);
    const size_t groups = (to - from + 7) / 8;
    const float* at = w->groups.data() + from * w->dim;
    if (cosine) {
      f32_dot_product_groups8(prep.q, at, groups, raw);
    } else {
      euclidean_distance_sq_groups8(prep.q, at, groups, raw);
    }
    for (size_t r = from; r < to; ++r) {
      const uint8_t mark = std::atomic_ref<uint8_t>(w->marks[r]).load(std::memory_order_acquire);
      if (mark == kRowDone) continue;
      const float x = raw[r - from];
      if (mark == kRowAsCopied && (cosine ? x * w->inv_norms[r] < reject : x > reject)) continue;
      double score, slack;
      if (cosine) {
        const double ri = w->inv_norms[r];
        score = double(raw[r - from]) * qi * ri;
        slack = ri == 0.0 ? INFINITY : dot_slack * (1.0 + std::abs(score));
      } else {
        score = -double(raw[r - from]);
        slack = l2_slack * -score + 1e-37 * double(w->dim);
      }
      // Not finite (a huge vector's overflow, or no inverse norm): nothing known, read it.
      const bool bounded = mark == kRowAsCopied && std::isfinite(score) && std::isfinite(slack);
      if (bounded && best.size() == k && score + slack < double(best.front().score)) continue;
      const std::optional<Scored> hit = score_waiting(deferred_[w->entries[r]], prep, filter, all_pass, store);
      if (!hit) continue;
      // A stored score outside the slack (its payload replaced while this scan read it, or a
      // store whose floats are not the block's): the rows cannot be trusted, every node is
      // read as stored.
      if (bounded && !(std::abs(double(hit->score) - score) <= slack))
        return scan_deferred_each(*w, prep, filter, k, store);
      offer(*hit);
      if (best.size() == k) move_reject();
    }
  }
  sort_best_first(best.begin(), best.end());
  return best;
}

std::vector<Scored> CPIndex::scan_deferred_each(const WaitingRows& w, const QueryPrep& prep, const FilterBitset& filter,
                                                uint64_t k, const VectorStoreRef* store) const {
  std::vector<Scored> out;
  const bool all_pass = is_all_pass_filter(filter.words);
  auto guard = store_.guard();
  for (const std::vector<size_t>* entries : {&w.loose, &w.entries})
    for (const size_t e : *entries)
      if (const std::optional<Scored> hit = score_waiting(deferred_[e], prep, filter, all_pass, store))
        out.push_back(*hit);
  if (out.size() > k) {
    std::partial_sort(out.begin(), out.begin() + std::ptrdiff_t(k), out.end(), BetterFirst{});
    out.resize(k);
  }
  return out;
}

std::vector<Scored> CPIndex::walk_from_entry(const QueryPrep& prep, u128 ep, const FilterBitset& filter, uint64_t ef,
                                             const VectorStoreRef* store, StoreReads reads) const {
  auto guard = store_.guard();
  const std::optional<Slot> entry = store_.slot_of(ep);
  if (!entry) return {};
  // One visited set per thread, kept from search to search.
  thread_local VisitedSet visited;
  visited.reset(store_.slot_end());

  const std::span<const uint64_t> all(ALL_BITSET.words);
  Slot e = *entry;
  for (uint64_t layer = max_layer(); layer >= 1; --layer) {
    visited.clear();
    const Slot from[1] = {e};
    auto w = walk_layer(prep, from, 1, layer, all, false, store, visited, reads);
    if (!w.empty())
      e = std::min_element(w.begin(), w.end(), [](const Found& a, const Found& b) {
            return better(Scored{a.id, a.score}, Scored{b.id, b.score});
          })->slot;
  }
  visited.clear();
  // The descent may end on a node removed meanwhile whose lists a repair has just emptied: a
  // walk from it alone would find nothing. The entry node, live when it was read, goes in too.
  const Slot from[2] = {e, *entry};
  const std::span<const Slot> starts(from, e == *entry ? 1 : 2);
  const bool filtering = !is_all_pass_filter(filter.words);
  std::vector<Scored> w;
  for (const Found& f : walk_layer(prep, starts, ef, 0, filter.words, filtering, store, visited, reads))
    w.push_back({f.id, f.score});
  return w;
}

bool CPIndex::hits_agree_with_records(const QueryPrep& prep, std::span<const Scored> hits,
                                      const VectorStoreRef& store) const {
  auto guard = store_.guard();
  for (const Scored& hit : hits) {
    const std::optional<Slot> slot = store_.slot_of(hit.id);
    if (!slot) return false;
    const bool agrees = store_.read(*slot, [&](const SlotView& v) {
      if (!v.live()) return false;
      // Scored from memory by every walk: nothing of the store to check.
      if (segment_of(v.record->storage_offset) != 0) return true;
      const std::optional<DiskNodeHeader> h = store.read_header(record_offset_of(v.record->storage_offset));
      if (!h || h->is_deleted()) return false;
      const float score = score_from_store(prep, v, *h, store);
      return std::bit_cast<uint32_t>(score) == std::bit_cast<uint32_t>(hit.score);
    });
    if (!agrees) return false;
  }
  return true;
}

}  // namespace quelm

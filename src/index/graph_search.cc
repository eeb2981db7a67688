#include "index/graph_search.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/log.h"
#include "index/cp_index.h"
#include "index/filter.h"
#include "index/kernels.h"
#include "index/node_batch.h"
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

namespace {
thread_local std::vector<NeighborList> t_nl_pool;
}  // namespace

void give_nl(NeighborList&& list) {
  if (t_nl_pool.size() >= kNlPoolLimit) return;
  list.clear();
  t_nl_pool.push_back(std::move(list));
}

NeighborList take_nl() {
  if (t_nl_pool.empty()) return NeighborList();
  NeighborList l = std::move(t_nl_pool.back());
  t_nl_pool.pop_back();
  return l;
}

size_t nl_pool_size() { return t_nl_pool.size(); }

// ---------------------------------------------------------------------------------------------
// Scoring

namespace {

float score_from_memory(const QueryPrep& p, const HnswNode& n) { return score_vector(p, n.vector, n.inv_norm); }

// The vector of a store record holding 32-bit floats is scored in place on the mapped bytes; a
// record of another kind is scored from memory.
float score_from_store(const QueryPrep& p, const HnswNode& n, const DiskNodeHeader& h, const VectorStoreRef& store) {
  const VectorKind kind = h.vector_kind();
  if (!(kind == VectorKind::F32 || (kind == VectorKind::None && h.vector_len != 0))) return score_from_memory(p, n);
  std::span<const uint8_t> bytes = store.mmap_bytes();
  uint64_t len = uint64_t{h.vector_len} * 4, end;
  if (__builtin_add_overflow(h.vector_offset, len, &end) || end > bytes.size()) return 0.0f;
  const uint8_t* start = bytes.data() + h.vector_offset;
  if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) return 0.0f;
  return score_view(p, std::span<const float>(reinterpret_cast<const float*>(start), h.vector_len), n.inv_norm, true);
}

// A node reached by the walk: its score, and whether it may be a result. A deleted node (by its
// flags, its stored record or its removal) is walked through but never returned.
struct Reached {
  float score;
  bool live;
};

// Nothing when the walk cannot read the node at all (a store without its record header).
std::optional<Reached> reach(const QueryPrep& p, const HnswNode& n, bool removed, const VectorStoreRef* store) {
  if (store) {
    auto h = store->read_header(n.storage_offset);
    if (!h) return std::nullopt;
    return Reached{score_from_store(p, n, *h, *store), !removed && !h->is_deleted()};
  }
  return Reached{score_from_memory(p, n), !removed && !n.is_deleted()};
}

uint64_t stored_vector_bytes(const DiskNodeHeader& h) { return h.stored_vector_bytes(); }

void advise_will_need(std::span<const uint8_t> bytes, uint64_t offset, uint64_t len) {
  uint64_t end;
  if (len == 0 || __builtin_add_overflow(offset, len, &end) || end > bytes.size()) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t lo = reinterpret_cast<uintptr_t>(bytes.data() + offset) & ~(page - 1);
  uintptr_t hi = reinterpret_cast<uintptr_t>(bytes.data() + end);
  (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_WILLNEED);
}

// Asks for every cache line of [p, p + bytes).
void prefetch_range(const char* p, size_t bytes) {
  if (bytes == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes - 1;
  for (uintptr_t a = first; a <= last; a += 64) __builtin_prefetch(reinterpret_cast<const char*>(a));
}

// A node waiting to have its list expanded. Beside its id and score it remembers where its node
// was when it was scored, so that it can be fetched from memory before it is expanded. Another
// thread may free or move it meanwhile (a removal), so the address is only ever prefetched,
// never read.
struct Candidate {
  u128 id;
  float score;
  const char* node;  // the map entry
};

struct CandidateBestOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return better(Scored{b.id, b.score}, Scored{a.id, a.score});
  }
};

void prefetch_candidate(const Candidate& c) {
  if (c.node) prefetch_range(c.node, kNodeEntryHotBytes);
}

// `n` is a node of the node map, or nullptr (a tombstone, which is not prefetched).
Candidate candidate_of(u128 id, float score, const HnswNode* n) {
  Candidate c{id, score, nullptr};
  if (n) c.node = reinterpret_cast<const char*>(n) - offsetof(CPIndex::NodeMap::Entry, second);
  return c;
}

// The two heaps of one layer search.
struct LayerHeaps {
  std::vector<Candidate> candidates;  // best on top
  std::vector<Scored> results;        // worst on top
  uint64_t ef;

  bool admits(float score) const {
    if (results.size() < ef) return true;
    return !results.empty() && score_rank(score) > score_rank(results.front().score);
  }
  void push_candidate(const Candidate& c) {
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), CandidateBestOnTop{});
    // A new best is likely the next to be expanded: fetch its node and list meanwhile.
    if (candidates.front().id == c.id) prefetch_candidate(c);
  }
  void push_result(Scored s) {
    results.push_back(s);
    std::push_heap(results.begin(), results.end(), WorstOnTop{});
    if (results.size() > ef) {
      std::pop_heap(results.begin(), results.end(), WorstOnTop{});
      results.pop_back();
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layer search

std::vector<Scored> CPIndex::search_layer(const QueryPrep& prep, std::span<const u128> entries, uint64_t ef,
                                          uint64_t layer, std::span<const uint64_t> filter, bool filtering,
                                          const VectorStoreRef* store, VisitedSet& visited) const {
  LayerHeaps heaps{{}, {}, ef};
  const bool prefetch = store != nullptr && prefetch_mode() != PrefetchMode::Disabled;
  // The all-pass filter is decided once, so that no node's bitset is read for it.
  const bool all_pass = is_all_pass_filter(filter);
  auto passes = [&](const HnswNode& n) { return all_pass || passes_filter(filter, n.bitset.words); };

  // Calls f(node, removed) with the node of `id`, or with its tombstone; false when neither
  // exists. `in_map` is the node when the caller has already looked it up in the node map.
  auto with_node = [&](u128 id, const HnswNode* in_map, auto&& f) {
    if (in_map) {
      f(*in_map, false);
      return true;
    }
    return removed_.read(id, [&](const HnswNode& n) { f(n, true); });
  };

  for (u128 e : entries) {
    auto acc = nodes_.find(e);
    with_node(e, acc ? acc.get() : nullptr, [&](const HnswNode& n, bool removed) {
      auto r = reach(prep, n, removed, store);
      if (!r) return;
      heaps.push_candidate(candidate_of(e, r->score, removed ? nullptr : &n));
      if (r->live && passes(n)) heaps.results.push_back({e, r->score});
      visited.insert(e);
    });
  }
  std::make_heap(heaps.results.begin(), heaps.results.end(), WorstOnTop{});

  // Offers a reached neighbour to the heaps; true when it was admitted.
  auto offer = [&](u128 id, const Reached& r, const HnswNode& n, bool removed) {
    if (!heaps.admits(r.score)) return false;
    heaps.push_candidate(candidate_of(id, r.score, removed ? nullptr : &n));
    if (r.live && passes(n)) heaps.push_result({id, r.score});
    return true;
  };

  NeighborList list = take_nl();
  NeighborList hop = take_nl();
  // Accessors of the current list's unvisited neighbours, looked up before any is scored so
  // that their vectors can be fetched from memory while the earlier ones are compared.
  NodeBatch<NodeMap> batch(nodes_);
  while (!heaps.candidates.empty()) {
    std::pop_heap(heaps.candidates.begin(), heaps.candidates.end(), CandidateBestOnTop{});
    const Candidate c = heaps.candidates.back();
    heaps.candidates.pop_back();
    if (heaps.results.size() >= ef && !heaps.results.empty() && heaps.results.front().score > c.score) break;
    if (!heaps.candidates.empty()) prefetch_candidate(heaps.candidates.front());
    if (!neighbor_index_.copy_list(c.id, layer, list)) continue;

    if (prefetch) {
      std::span<const uint8_t> bytes = store->mmap_bytes();
      for (u128 id : list) {
        if (visited.contains(id)) continue;
        auto nacc = nodes_.find(id);
        if (!nacc) continue;
        if (auto h = store->read_header(nacc->storage_offset))
          advise_will_need(bytes, h->vector_offset, stored_vector_bytes(*h));
      }
    }

    // The unvisited neighbours are looked up together, before any is scored.
    const std::span<const u128> ids = list.span();
    const std::vector<const HnswNode*>& looked_up =
        batch.lookup(ids, [&](size_t i) { return !visited.contains(ids[i]); });

    // Two-hop expansion through an admitted neighbour that fails the filter: its own list is
    // examined up to a budget, and the nodes found are offered without being expanded here.
    auto expand_through = [&](u128 id) {
      if (!neighbor_index_.copy_list(id, layer, hop)) return;
      uint64_t room = ef > heaps.results.size() ? ef - heaps.results.size() : 0;
      uint64_t budget = std::max<uint64_t>(room, 16);
      for (size_t j = 0; j < hop.size() && budget > 0; ++j, --budget) {
        const u128 x = hop[j];
        if (!visited.insert(x)) continue;
        auto xacc = nodes_.find(x);
        with_node(x, xacc ? xacc.get() : nullptr, [&](const HnswNode& n, bool removed) {
          offer(x, Reached{score_from_memory(prep, n), !removed && !n.is_deleted()}, n, removed);
        });
      }
    };

    // One neighbour, in list order; its shard may be let go afterwards (batch.done).
    auto visit = [&](size_t i) {
      const u128 id = ids[i];
      if (!visited.insert(id)) return;
      bool through = false;
      with_node(id, looked_up[i], [&](const HnswNode& n, bool removed) {
        auto r = reach(prep, n, removed, store);
        if (!r || !offer(id, *r, n, removed)) return;
        through = filtering && r->live && !passes(n);
      });
      if (through) expand_through(id);
    };
    for (size_t i = 0; i < ids.size(); ++i) {
      visit(i);
      batch.done(i);
    }
    batch.release();
  }
  give_nl(std::move(list));
  give_nl(std::move(hop));
  return std::move(heaps.results);
}

// ---------------------------------------------------------------------------------------------
// Nearest-neighbour entry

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
  const KernelTable& kt = kernels();
  if (metric == DistanceMetric::Cosine) {
    float n = std::sqrt(kt.f32_dot_and_norm_b_sq(query, query).norm_b_sq);
    if (query.empty() || n < kEps) {
      log_warn("quelm::index",
               "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently re-scored with "
               "euclidean)");
      return {};
    }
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

  if (config_.flat_threshold && nodes_.size() <= *config_.flat_threshold) return flat_scan(query, filter, k, metric);

  auto ep = entry_point();
  if (!ep) return {};
  uint64_t ef = config_.ef_search;
  if (config_.auto_tune) ef = std::max(ef, auto_tune_breadth().load(std::memory_order_relaxed));
  ef = std::max(ef, k);
  QueryPrep prep = QueryPrep::for_metric(query, metric);
  // The visited set is sized for what a search can reach, not for the breadth asked for.
  uint64_t room;
  if (__builtin_mul_overflow(ef, uint64_t{3}, &room)) room = UINT64_MAX;
  thread_local VisitedSet visited(0);
  visited.reset(std::min(room, walkable_count()));

  const std::span<const uint64_t> all(ALL_BITSET.words);
  u128 e = *ep;
  for (uint64_t layer = max_layer(); layer >= 1; --layer) {
    visited.clear();
    const u128 from[1] = {e};
    auto w = search_layer(prep, from, 1, layer, all, false, store, visited);
    if (!w.empty()) e = std::min_element(w.begin(), w.end(), BetterFirst{})->id;
  }
  visited.clear();
  const u128 from[1] = {e};
  const bool filtering = !is_all_pass_filter(filter.words);
  std::vector<Scored> w = search_layer(prep, from, ef, 0, filter.words, filtering, store, visited);

  std::erase_if(w, [](const Scored& s) { return std::isnan(s.score); });
  sort_best_first(w.begin(), w.end());
  if (w.size() > k) w.resize(k);
  if (metric == DistanceMetric::Euclidean)
    for (auto& s : w) s.score = -std::sqrt(std::max(-s.score, 0.0f));
  return w;
}

}  // namespace quelm

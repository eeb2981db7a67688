#include "index/cp_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_set>

#include "core/log.h"
#include "index/kernels.h"
#include "index/level.h"
#include "index/node_batch.h"
#include "index/similarity.h"

namespace quelm {
namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Whether the vector's float content (its floats, or the scale of 8-bit codes) is finite.
bool finite_vector(const VectorRepresentations& v) {
  if (const auto* q = v.get_if<vec::Sq8>()) return std::isfinite(q->scale);
  if (auto view = v.as_f32_slice()) return all_finite(*view);
  return true;
}

struct U128SetHash {
  size_t operator()(u128 v) const { return KeyedU128Hash{}(v); }
};
using IdSet = std::unordered_set<u128, U128SetHash>;

std::string bitset_debug(const FilterBitset& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.words.size(); ++i) out += (i ? ", " : "") + std::to_string(b.words[i]);
  return out + "]";
}

// Bytes a vector adds to the memory estimate, by form. Mapped floats live in the vector store.
uint64_t estimated_vector_bytes(const VectorRepresentations& v) {
  struct Visitor {
    uint64_t operator()(const vec::Binary& b) const { return 8 * b.words.size(); }
    uint64_t operator()(const vec::Turbo& t) const { return t.codes.size(); }
    uint64_t operator()(const vec::Sq8& q) const { return q.data.size() + 4; }
    uint64_t operator()(const vec::Full& f) const { return 4 * f.values.size(); }
    uint64_t operator()(const vec::MmapFull&) const { return 0; }
    uint64_t operator()(const vec::None&) const { return 0; }
  };
  return std::visit(Visitor{}, v.variant());
}

}  // namespace

std::optional<IndexType> index_type_from_method_name(std::string_view name) {
  if (name == "hnsw") return IndexType::Hnsw;
  if (name == "ivf") return IndexType::Ivf;
  if (name == "flat") return IndexType::Flat;
  if (name == "scann") return IndexType::Scann;
  return std::nullopt;
}

CachedNorms cached_norms_for_metric(const VectorRepresentations& vector, DistanceMetric metric) {
  if (metric == DistanceMetric::SparseDot) return {};
  auto view = vector.as_f32_slice();
  if (!view) return {};
  float norm = std::sqrt(kernels().f32_dot_and_norm_b_sq(*view, *view).norm_b_sq);
  if (!(norm > kEps)) return {};
  return {1.0f / norm, norm * norm};
}

CPIndex::CPIndex(HnswConfig config, IndexBackend backend)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      rng_(kIndexRngKey),
      nodes_(KeyedU128Hash::random()) {}

// ---------------------------------------------------------------------------------------------
// Levels

uint64_t CPIndex::draw_level() {
  uint64_t x;
  {
    std::lock_guard<std::mutex> g(rng_mu_);
    x = rng_.next_u64();
  }
  return level_from_draw(x, config_.ml);
}

uint64_t CPIndex::random_level() const { return quelm::random_level(config_.ml); }

std::vector<uint64_t> CPIndex::bulk_levels_seeded(uint64_t seed, uint64_t count) const {
  return quelm::bulk_levels_seeded(seed, count, config_.ml);
}

// ---------------------------------------------------------------------------------------------
// Insertion

Status CPIndex::add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset) {
  if (log_enabled())
    log_debug("quelm::index", "add",
              {{"id", u128_to_string(id)}, {"bitset", bitset_debug(bitset)}, {"storage_offset", storage_offset}});
  return insert(id, std::move(bitset), std::move(vector), storage_offset, std::nullopt);
}

Status CPIndex::add_with_level(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                               uint64_t level) {
  // A level no draw can give would only make the graph as tall as the caller asks.
  const uint64_t highest = level_from_draw(UINT64_MAX, config_.ml);
  if (level > highest)
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) + ": level " + std::to_string(level) +
                                     " is above " + std::to_string(highest) + ", the highest a level draw gives"));
  return insert(id, std::move(bitset), std::move(vector), storage_offset, level);
}

bool CPIndex::validate_node(u128 id, const FilterBitset& bitset, VectorRepresentations& vector,
                            uint64_t storage_offset) {
  if (auto acc = nodes_.find_mut(id)) {
    CachedNorms norms = cached_norms_for_metric(vector, config_.metric);
    acc->bitset = bitset;
    acc->vector = std::move(vector);
    acc->storage_offset = storage_offset;
    acc->inv_norm = norms.inv_norm;
    acc->norm_sq = norms.norm_sq;
    epoch_.fetch_add(1, std::memory_order_release);
    return true;
  }
  if (vector.is_none()) {
    register_unlinked(id, bitset, std::move(vector), storage_offset, {});
    return true;
  }
  return false;
}

void CPIndex::register_unlinked(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                                CachedNorms norms) {
  neighbor_index_.allocate(id, 1);
  HnswNode node;
  node.vector = std::move(vector);
  node.id = id;
  node.storage_offset = storage_offset;
  node.bitset = std::move(bitset);
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;
  put_node(id, std::move(node));
}

Status CPIndex::insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                       std::optional<uint64_t> given_level) {
  // A not-a-number or infinite component makes every score against the vector meaningless.
  if (!finite_vector(vector))
    return fail(
        Error::invalid_input("cannot index node " + u128_to_string(id) + ": vector has a non-finite component"));
  if (validate_node(id, bitset, vector, storage_offset)) return ok();

  const uint64_t level = given_level ? *given_level : draw_level();
  const CachedNorms norms = cached_norms_for_metric(vector, config_.metric);

  std::optional<std::vector<float>> floats = vector.to_f32();
  if (!floats) {
    register_unlinked(id, std::move(bitset), std::move(vector), storage_offset, norms);
    return ok();
  }

  if (config_.metric == DistanceMetric::Cosine) {
    float n = std::sqrt(kernels().f32_dot_and_norm_b_sq(*floats, *floats).norm_b_sq);
    if (floats->empty() || n < kEps)
      return fail(Error::invalid_input(
          "cannot index node " + u128_to_string(id) + ": zero-norm vector is undefined under cosine similarity"));
  }

  const uint64_t num_layers = level == UINT64_MAX ? UINT64_MAX : level + 1;
  neighbor_index_.allocate(id, num_layers);
  HnswNode node;
  node.vector = std::move(vector);
  node.id = id;
  node.storage_offset = storage_offset;
  node.bitset = std::move(bitset);
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;

  // The node goes into the map before it can become the entry point, and the first entry point
  // is claimed with a compare-and-swap: two first insertions running at once then both end up
  // linked, one as the entry and the other below it.
  put_node(id, std::move(node));
  u128 none = kNoEntryPoint;
  if (entry_point_.compare_exchange_strong(none, id, std::memory_order_acq_rel)) {
    max_layer_.store(level, std::memory_order_release);
    return ok();
  }

  QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
  link_node(id, level, prep);
  return ok();
}

uint64_t CPIndex::walkable_count() const { return nodes_.size() + removed_.size(); }

void CPIndex::put_node(u128 id, HnswNode node) {
  nodes_.insert_or_assign(id, std::move(node));
  // The id names a live node again; a tombstone of its earlier life has nothing left to carry.
  removed_.erase(id);
  total_nodes_.fetch_add(1, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
}

void CPIndex::link_node(u128 id, uint64_t level, const QueryPrep& prep) {
  const uint64_t top = max_layer_.load(std::memory_order_acquire);
  // A layer search never visits more ids than the index has nodes, whatever the breadth.
  VisitedSet visited(std::min(saturating_mul(3, config_.ef_construction), walkable_count()));
  const std::span<const uint64_t> all = std::span<const uint64_t>(ALL_BITSET.words);

  std::vector<u128> entries;
  if (auto ep = entry_point()) entries.push_back(*ep);

  // Greedy descent through the layers above the node's own.
  if (level < top) {
    for (uint64_t layer = top; layer > level; --layer) {
      visited.clear();
      auto w = search_layer(prep, entries, 1, layer, all, false, nullptr, visited);
      if (!w.empty()) {
        auto best = std::min_element(w.begin(), w.end(), BetterFirst{});
        entries.assign(1, best->id);
      }
    }
  }

  for (uint64_t c = std::min(level, top) + 1; c-- > 0;) {
    visited.clear();
    auto w = search_layer(prep, entries, config_.ef_construction, c, all, false, nullptr, visited);
    const uint64_t m = c > 0 ? config_.m : config_.m_max0;
    entries.clear();
    for (const auto& s : w) entries.push_back(s.id);
    std::vector<u128> selection = select_neighbors(std::move(w), m);
    connect_layer_neighbors(id, selection, c, m);
    neighbor_index_.set_neighbors(id, c, NeighborList(selection));
  }

  if (level > max_layer_.load(std::memory_order_acquire)) {
    raise_max_layer(level);
    entry_point_.store(id, std::memory_order_release);
  }
}

namespace {

// Score of b with a as the query: how close two stored nodes are. A node without a float view
// cannot be a query and scores 0 against everything.
float pair_score(const HnswNode& a, const HnswNode& b, DistanceMetric metric) {
  auto q = f32_view(a.vector);
  if (!q) return 0.0f;
  return score_vector(QueryPrep::from_cached(*q, a.inv_norm, metric), b.vector, b.inv_norm);
}

// A candidate of a selection: its id, its score against the list's owner and its node (read
// under the lock the caller holds).
struct Candidate {
  u128 id;
  float score;
  const HnswNode* node;
};

// The diversity rule over candidates sorted best first: a candidate is kept when no neighbour
// kept so far is closer to it than the owner is, until m are kept. A candidate without a float
// view cannot be compared and is kept on its score alone.
void select_diverse(const std::vector<Candidate>& sorted, uint64_t m, DistanceMetric metric, NeighborList& out) {
  out.clear();
  if (m == 0) return;
  thread_local std::vector<const HnswNode*> kept;
  kept.clear();
  for (const Candidate& c : sorted) {
    if (out.size() >= m) break;
    bool diverse = true;
    if (f32_view(c.node->vector)) {
      const int64_t to_owner = score_rank(c.score);
      for (const HnswNode* k : kept) {
        if (score_rank(pair_score(*c.node, *k, metric)) > to_owner) {
          diverse = false;
          break;
        }
      }
    }
    if (!diverse) continue;
    out.push_back(c.id);
    kept.push_back(c.node);
  }
}

bool candidate_better(const Candidate& a, const Candidate& b) {
  return better(Scored{a.id, a.score}, Scored{b.id, b.score});
}

// Sorts best first by the order of the searches (insertion sort up to 20 entries).
void sort_candidates(std::vector<Candidate>& c) {
  if (c.size() <= 20) {
    for (size_t i = 1; i < c.size(); ++i) {
      Candidate v = c[i];
      size_t j = i;
      for (; j > 0 && candidate_better(v, c[j - 1]); --j) c[j] = c[j - 1];
      c[j] = v;
    }
  } else {
    std::sort(c.begin(), c.end(), candidate_better);
  }
}

}  // namespace

std::vector<u128> CPIndex::select_neighbors(std::vector<Scored> w, uint64_t m) const {
  if (m == 0 || w.empty()) return {};
  // The candidates' nodes stay read-locked while they are compared with each other.
  NodeBatch<NodeMap> batch(nodes_);
  thread_local std::vector<u128> ids;
  ids.clear();
  for (const Scored& s : w) ids.push_back(s.id);
  const auto& found = batch.lookup(ids, [](size_t) { return true; });
  std::vector<Candidate> candidates;
  candidates.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i)
    if (found[i]) candidates.push_back({w[i].id, w[i].score, found[i]});  // removed since: left out
  sort_candidates(candidates);
  NeighborList kept;
  select_diverse(candidates, m, config_.metric, kept);
  batch.release();
  return std::vector<u128>(kept.begin(), kept.end());
}

void CPIndex::raise_max_layer(uint64_t level) {
  uint64_t cur = max_layer_.load(std::memory_order_acquire);
  while (cur < level && !max_layer_.compare_exchange_weak(cur, level, std::memory_order_acq_rel)) {
  }
}

void CPIndex::connect_layer_neighbors(u128 id, const std::vector<u128>& selection, uint64_t layer, uint64_t m) {
  thread_local NeighborList over;
  std::optional<NodeBatch<NodeMap>> batch;  // built at the first prune, reused by the others
  const size_t count = selection.size();
  for (size_t k = 0; k < count; ++k) {
    for (int stage = 0; stage < 3; ++stage)
      if (k + 3 - stage < count) neighbor_index_.prefetch_list(selection[k + 3 - stage], layer, stage);
    const u128 n = selection[k];
    if (!neighbor_index_.append_reverse_link(n, layer, id, m, over)) continue;
    if (!batch) batch.emplace(nodes_);
    prune_list(n, layer, over, m, *batch);
  }
}

void CPIndex::prune_list(u128 owner, uint64_t layer, const NeighborList& list, uint64_t m,
                         NodeBatch<NodeMap>& batch) {
  // The owner and every id of the list are read-locked together while they are compared.
  thread_local std::vector<u128> ids;
  ids.assign(list.begin(), list.end());
  ids.push_back(owner);
  const auto& found = batch.lookup(ids, [](size_t) { return true; });
  const HnswNode* self = found.back();
  auto q = self ? f32_view(self->vector) : std::nullopt;
  if (!q) {  // no float view to compare with: the list stays longer than m
    batch.release();
    return;
  }
  const QueryPrep prep = QueryPrep::from_cached(*q, self->inv_norm, config_.metric);

  thread_local std::vector<Candidate> candidates;
  candidates.clear();
  for (size_t i = 0; i < list.size(); ++i)  // an id without a node leaves the list
    if (found[i]) candidates.push_back({list[i], score_vector(prep, found[i]->vector, found[i]->inv_norm), found[i]});
  sort_candidates(candidates);
  thread_local NeighborList fresh;
  select_diverse(candidates, m, config_.metric, fresh);
  batch.release();
  neighbor_index_.set_neighbors(owner, layer, fresh);
}

// ---------------------------------------------------------------------------------------------
// Removal, entry point and orphan repair

bool CPIndex::remove_node(u128 id) {
  std::optional<HnswNode> gone;
  nodes_.erase_if_entry(id, [&](HnswNode& n) {
    gone = std::move(n);
    return true;
  });
  if (!gone) return false;
  epoch_.fetch_add(1, std::memory_order_release);
  // Lists still name the id: searches keep walking through the tombstone until repair. Were the
  // id inserted again meanwhile, the new node is what the lists name and no tombstone is kept.
  removed_.insert_or_assign(id, std::move(*gone));
  if (nodes_.contains(id)) removed_.erase(id);
  return true;
}

std::optional<u128> CPIndex::find_new_entry_point() const {
  std::optional<u128> kept;
  uint64_t kept_layers = 0;
  nodes_.for_each([&](const u128& id, const HnswNode&) {
    uint64_t n = neighbor_index_.num_layers(id).value_or(0);
    if (!kept || n >= kept_layers) {
      kept = id;
      kept_layers = n;
    }
  });
  return kept;
}

OrphanRepairReport CPIndex::repair_orphan_links() {
  const auto start = std::chrono::steady_clock::now();
  OrphanRepairReport report;
  IdSet snapshot;
  nodes_.for_each([&](const u128& id, const HnswNode&) { snapshot.insert(id); });
  auto dangling = [&](u128 x) { return snapshot.find(x) == snapshot.end(); };

  std::vector<std::pair<u128, uint64_t>> to_clean;
  NeighborList scratch;
  neighbor_index_.for_each_layer_count([&](u128 id, uint64_t count) {
    ++report.nodes_scanned;
    for (uint64_t layer = 0; layer < count; ++layer) {
      ++report.lists_scanned;
      neighbor_index_.copy_list(id, layer, scratch);
      uint64_t bad = 0;
      for (u128 x : scratch) bad += dangling(x);
      report.dangling_links += bad;
      if (bad > 0) to_clean.emplace_back(id, layer);
    }
  });

  for (const auto& [id, layer] : to_clean) neighbor_index_.remove_dangling(id, layer, dangling);
  // Every list now lacks the ids removed before the snapshot: their tombstones are unreachable.
  removed_.erase_if([&](const u128& id, const HnswNode&) { return dangling(id); });

  auto end = std::chrono::steady_clock::now();
  report.elapsed_ms =
      end < start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  report.completed = true;
  return report;
}

// ---------------------------------------------------------------------------------------------
// Whole-graph reads and lookups

std::vector<u128> CPIndex::serialization_order() const {
  std::vector<u128> out;
  out.reserve(nodes_.size());
  IdSet visited;
  if (auto ep = entry_point()) {
    std::deque<u128> queue{*ep};
    visited.insert(*ep);
    NeighborList list;
    while (!queue.empty()) {
      u128 id = queue.front();
      queue.pop_front();
      out.push_back(id);
      if (!nodes_.contains(id)) continue;
      uint64_t n = neighbor_index_.num_layers(id).value_or(0);
      for (uint64_t layer = n; layer-- > 0;) {
        if (!neighbor_index_.copy_list(id, layer, list)) continue;
        for (u128 x : list)
          if (visited.insert(x).second) queue.push_back(x);
      }
    }
  }
  std::vector<u128> rest;
  nodes_.for_each([&](const u128& id, const HnswNode&) {
    if (!visited.count(id)) rest.push_back(id);
  });
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

uint64_t CPIndex::estimate_memory_bytes() const {
  uint64_t bytes = 0;
  nodes_.for_each([&](const u128&, const HnswNode& n) { bytes += 128 + estimated_vector_bytes(n.vector); });
  bytes += 60 * total_nodes();
  bytes += 576 * neighbor_index_.total_layer_count();
  return bytes;
}

std::optional<uint64_t> CPIndex::storage_offset_of(u128 id) const {
  std::optional<uint64_t> out;
  nodes_.read(id, [&](const HnswNode& n) { out = n.storage_offset; });
  return out;
}

bool CPIndex::set_node_flags(u128 id, uint32_t flags) {
  return nodes_.modify(id, [&](HnswNode& n) { n.flags = flags; });
}

bool CPIndex::set_storage_offset(u128 id, uint64_t offset) {
  return nodes_.modify(id, [&](HnswNode& n) { n.storage_offset = offset; });
}

std::optional<VectorRepresentations> CPIndex::stored_vector(u128 id) const {
  std::optional<VectorRepresentations> out;
  nodes_.read(id, [&](const HnswNode& n) { out = n.vector; });
  return out;
}

std::vector<u128> CPIndex::all_node_ids() const {
  std::vector<u128> out;
  nodes_.for_each([&](const u128& id, const HnswNode&) { out.push_back(id); });
  return out;
}

std::vector<u128> CPIndex::layer_neighbors(u128 id, uint64_t layer) const {
  auto l = neighbor_index_.get_list(id, layer);
  if (!l) return {};
  return std::vector<u128>(l->begin(), l->end());
}

// A node's lists have one copy, in the neighbour store; the inline view is that copy for every
// node the index holds.
std::vector<u128> CPIndex::inline_neighbors(u128 id, uint64_t layer) const {
  if (!nodes_.contains(id)) return {};
  return layer_neighbors(id, layer);
}

}  // namespace quelm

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

// The generator of every index is keyed by this one value, so the same insertions draw the
// same levels in every process.
constexpr ChaCha12Rng::Key kLevelSeed = {'q', 'u', 'e', 'l', 'm', '-', 'c', 'p', 'i', 'n', 'd',
                                         'e', 'x', '-', 'l', 'e', 'v', 'e', 'l', '-', 's', 'e',
                                         'e', 'd', '-', '0', '0', '0', '0', '0', '0', '1'};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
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

QueryPrep QueryPrep::for_metric(std::span<const float> q, DistanceMetric metric) {
  QueryPrep p;
  p.q = q;
  p.metric = metric;
  if (metric == DistanceMetric::SparseDot) return p;
  float n = std::sqrt(kernels().f32_dot_and_norm_b_sq(q, q).norm_b_sq);
  p.norm = n;
  if (metric == DistanceMetric::Cosine) p.inv_norm = 1.0f / n;
  return p;
}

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
      rng_(kLevelSeed),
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
    acc.release();
    bump_vector_epoch();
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
  if (!nodes_.insert_or_assign(id, std::move(node))) bump_vector_epoch();
  total_nodes_.fetch_add(1, std::memory_order_relaxed);
}

Status CPIndex::insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                       std::optional<uint64_t> given_level) {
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
  node.layers.resize(num_layers);
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;

  // The node goes into the map before it can become the entry point, and the first entry point
  // is claimed with a compare-and-swap: two first insertions running at once then both end up
  // linked, one as the entry and the other below it.
  // Replacing an entry (two insertions of one new id racing) changes its vector under lists
  // that may already name it.
  if (!nodes_.insert_or_assign(id, std::move(node))) bump_vector_epoch();
  total_nodes_.fetch_add(1, std::memory_order_relaxed);
  u128 none = kNoEntryPoint;
  if (entry_point_.compare_exchange_strong(none, id, std::memory_order_acq_rel)) {
    max_layer_.store(level, std::memory_order_release);
    return ok();
  }

  QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
  link_node(id, level, prep);
  return ok();
}

void CPIndex::link_node(u128 id, uint64_t level, const QueryPrep& prep) {
  const uint64_t top = max_layer_.load(std::memory_order_acquire);
  VisitedSet visited(saturating_mul(3, config_.ef_construction));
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
    NeighborList list(selection);
    neighbor_index_.set_neighbors(id, c, list);
    set_inline_list(id, c, list);
  }

  if (level > max_layer_.load(std::memory_order_acquire)) {
    raise_max_layer(level);
    entry_point_.store(id, std::memory_order_release);
  }
}

std::vector<u128> CPIndex::select_neighbors(std::vector<Scored> w, uint64_t m) const {
  std::vector<u128> out;
  if (m == 0) return out;
  sort_best_first(w.begin(), w.end());
  const size_t n = std::min<uint64_t>(m, w.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(w[i].id);
  return out;
}

void CPIndex::set_inline_list(u128 id, uint64_t layer, const NeighborList& list) {
  nodes_.modify(id, [&](HnswNode& n) {
    if (n.layers.size() > layer) n.layers[layer] = list;
  });
}

void CPIndex::raise_max_layer(uint64_t level) {
  uint64_t cur = max_layer_.load(std::memory_order_acquire);
  while (cur < level && !max_layer_.compare_exchange_weak(cur, level, std::memory_order_acq_rel)) {
  }
}

void CPIndex::connect_layer_neighbors(u128 id, const std::vector<u128>& selection, uint64_t layer, uint64_t m) {
  thread_local OverfullList over;
  std::optional<NodeBatch<NodeMap>> batch;  // built at the first prune, reused by the others
  const size_t count = selection.size();
  for (size_t k = 0; k < count; ++k) {
    for (int stage = 0; stage < 3; ++stage)
      if (k + 3 - stage < count) neighbor_index_.prefetch_list(selection[k + 3 - stage], layer, stage);
    const u128 n = selection[k];
    if (!neighbor_index_.append_reverse_link(n, layer, id, m, over)) continue;
    if (!batch) batch.emplace(nodes_);
    prune_list(n, layer, over.ids, over.cache, m, *batch);
  }
}

namespace {

// Score of candidate x for the list of n during pruning.
float prune_score(std::span<const float> q, float a, float r, float r2, const HnswNode& x, DistanceMetric metric) {
  if (metric == DistanceMetric::SparseDot) return 0.0f;
  const KernelTable& k = kernels();
  auto v = f32_view(x.vector);
  std::optional<float> qnorm = a > kEps ? std::optional<float>(r) : std::nullopt;
  if (metric == DistanceMetric::Cosine) {
    if (v && a > kEps && x.inv_norm > kEps) {
      if (q.empty() || q.size() != v->size()) return 0.0f;
      return k.f32_dot_product(q, *v) * a * x.inv_norm;
    }
    return calculate_similarity(q, qnorm, std::nullopt, std::nullopt, x.vector, metric);
  }
  if (v) {
    if (a > kEps && x.norm_sq > kEps) return -std::max(0.0f, x.norm_sq + r2 - 2.0f * k.f32_dot_product(q, *v));
    return -k.euclidean_distance_sq(q, *v);
  }
  return calculate_similarity(q, qnorm, std::nullopt, std::nullopt, x.vector, metric);
}

// Sorts best first as sort_best_first does. The first `sorted_prefix` entries are the ids of a
// stored prune result with their scores, already in this order (a prune stores its list sorted
// and later changes only append), so only the rest is sorted and then merged in.
void sort_candidates(std::vector<Scored>& scored, size_t sorted_prefix) {
  const auto mid = scored.begin() + sorted_prefix;
  if (sorted_prefix < 2) {
    sort_best_first(scored.begin(), scored.end());
  } else if (scored.end() - mid == 1) {
    // The usual case: one new id.
    std::rotate(std::upper_bound(scored.begin(), mid, *mid, BetterFirst{}), mid, scored.end());
  } else {
    sort_best_first(mid, scored.end());
    thread_local std::vector<Scored> merged;
    merged.resize(scored.size());
    std::merge(scored.begin(), mid, mid, scored.end(), merged.begin(), BetterFirst{});
    scored.swap(merged);
  }
}

}  // namespace

// A list's scores are those of its last prune, reused while the vector epoch has not moved: a
// prune then scores only the ids appended since (normally one) instead of the whole list. The
// epoch is read before any vector, so a vector change that lands during the prune bumps it
// past the value stored with the scores.
void CPIndex::prune_list(u128 owner, uint64_t layer, const NeighborList& list, const PruneScores& cache,
                         uint64_t m, NodeBatch<NodeMap>& batch) {
  const uint64_t epoch = vector_epoch_.load(std::memory_order_acquire);
  const size_t cached = cache.epoch == epoch ? std::min(cache.scores.size(), list.size()) : 0;

  // The owner's vector is copied out so that no lock is held while the candidates are read.
  thread_local std::vector<float> q;
  q.clear();
  float a = 0.0f;
  bool has_view = false;
  nodes_.read(owner, [&](const HnswNode& n) {
    if (auto v = f32_view(n.vector)) {
      q.assign(v->begin(), v->end());
      a = n.inv_norm;
      has_view = true;
    }
  });
  if (!has_view) return;
  float r = 0.0f, r2 = 0.0f;
  if (a > 0.0f) {
    r = 1.0f / a;
    r2 = r * r;
  }

  // Only ids without a current score are looked up. A cached id was present when its score was
  // computed, and removing a node raises the epoch after the entry is gone, so while the epoch
  // holds the cached ids are still present: a prune that starts after a removal has returned
  // sees the raised epoch, looks every id up and drops the removed one.
  // `scored` takes the cached ids first (in list order), then the others.
  thread_local std::vector<Scored> scored;
  thread_local NeighborList dropped;  // each occurrence of an id of `list` left out of the result
  scored.clear();
  dropped.clear();
  scored.resize(cached);
  for (size_t i = 0; i < cached; ++i) scored[i] = {list[i], cache.scores[i]};
  if (cached < list.size()) {
    const std::span<const u128> rest = list.span().subspan(cached);
    const auto& found = batch.lookup(rest, [](size_t) { return true; });
    for (size_t i = 0; i < rest.size(); ++i) {
      if (found[i])
        scored.push_back({rest[i], prune_score(q, a, r, r2, *found[i], config_.metric)});
      else
        dropped.push_back(rest[i]);
      batch.done(i);
    }
    batch.release();
  }

  thread_local NeighborList fresh;
  thread_local std::vector<float> fresh_scores;
  fresh.clear();
  fresh_scores.clear();
  if (m > 0) {
    sort_candidates(scored, cached);
    const uint64_t cap = saturating_mul(2, m);
    for (size_t i = 0; i < scored.size(); ++i) {
      if (i < m || (fresh.size() < cap && neighbor_index_.inbound_count(scored[i].id) <= 1)) {
        fresh.push_back(scored[i].id);
        fresh_scores.push_back(scored[i].score);
      } else {
        dropped.push_back(scored[i].id);
      }
    }
  } else {
    for (const Scored& s : scored) dropped.push_back(s.id);
  }
  // `dropped` lists what leaves `list` only when no id occurs in it twice; equal ids score the
  // same, so after the sort they would sit side by side.
  bool repeated = false;
  for (size_t i = 1; i < scored.size() && !repeated && m > 0; ++i) repeated = scored[i].id == scored[i - 1].id;
  neighbor_index_.set_pruned(owner, layer, fresh, fresh_scores, epoch, &list, repeated ? nullptr : &dropped);
  set_inline_list(owner, layer, fresh);
}

// ---------------------------------------------------------------------------------------------
// Removal, entry point and orphan repair

bool CPIndex::remove_node(u128 id) {
  // The id may come back with another vector under lists that still name it.
  if (!nodes_.erase(id)) return false;
  bump_vector_epoch();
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

  for (const auto& [id, layer] : to_clean) {
    if (!neighbor_index_.remove_dangling(id, layer, dangling)) continue;
    NeighborList cleaned;
    if (neighbor_index_.copy_list(id, layer, cleaned)) set_inline_list(id, layer, cleaned);
  }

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

std::vector<u128> CPIndex::inline_neighbors(u128 id, uint64_t layer) const {
  std::vector<u128> out;
  nodes_.read(id, [&](const HnswNode& n) {
    if (n.layers.size() > layer) out.assign(n.layers[layer].begin(), n.layers[layer].end());
  });
  return out;
}

}  // namespace quelm

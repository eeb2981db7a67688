#include "index/cp_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "base/log.h"
#include "index/kernels.h"
#include "index/level.h"
#include "index/similarity.h"

namespace quelm {
namespace {

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Whether the vector's float content (its floats, or the scale of 8-bit codes) is finite.
bool finite_vector(const VectorRepresentations& v) {
  if (const auto* q = v.get_if<vec::Sq8>()) return std::isfinite(q->scale);
  if (auto view = v.as_f32_slice()) return all_finite(*view);
  return true;
}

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
      store_(config_.m_max0) {}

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
  const CachedNorms norms = cached_norms_for_metric(vector, config_.metric);
  HnswNode node;
  node.id = id;
  node.bitset = bitset;
  node.storage_offset = storage_offset;
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;
  node.vector = std::move(vector);
  if (store_.update_live(id, node)) return true;
  vector = std::move(node.vector);  // not taken: the caller goes on with it
  if (vector.is_none()) {
    register_unlinked(id, bitset, std::move(vector), storage_offset, {});
    return true;
  }
  return false;
}

std::optional<NodeStore::PutResult> CPIndex::put_node(HnswNode node, uint64_t num_layers) {
  auto r = store_.put(std::move(node), num_layers);
  if (r && !r->was_live) total_nodes_.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void CPIndex::register_unlinked(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                                CachedNorms norms) {
  HnswNode node;
  node.vector = std::move(vector);
  node.id = id;
  node.storage_offset = storage_offset;
  node.bitset = std::move(bitset);
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;
  put_node(std::move(node), 1);
}

Status CPIndex::insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                       std::optional<uint64_t> given_level) {
  // A not-a-number or infinite component makes every score against the vector meaningless.
  if (!finite_vector(vector))
    return fail(
        Error::invalid_input("cannot index node " + u128_to_string(id) + ": vector has a non-finite component"));
  store_.maybe_reclaim();
  if (validate_node(id, bitset, vector, storage_offset)) return ok();

  const uint64_t level = given_level ? *given_level : draw_level();
  // A configuration that skipped check_hnsw_config (init) can draw levels whose lists no memory
  // holds: an error, never an allocation failure that ends the process.
  if (level > kMaxHnswLevel)
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) + ": level " + std::to_string(level) +
                                     " is above " + std::to_string(kMaxHnswLevel) +
                                     "; the index's ml is out of bounds"));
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
  HnswNode node;
  node.vector = std::move(vector);
  node.id = id;
  node.storage_offset = storage_offset;
  node.bitset = std::move(bitset);
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;

  // The node is in the store before it can become the entry point, and the first entry point
  // is claimed under entry_mu_: two first insertions running at once then both end up linked,
  // one as the entry and the other below it.
  auto put = put_node(std::move(node), num_layers);
  if (!put)
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) + ": the index holds " +
                                     std::to_string(uint64_t{kNoSlot}) + " ids, its most"));
  if (put->was_live) return ok();  // a concurrent insertion of the id came first
  if (claim_entry(id, level, /*first=*/true)) return ok();

  QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
  link_node(put->slot, level, prep);
  return ok();
}

struct CPIndex::LinkScratch {
  VisitedSet visited;
  std::vector<Slot> list;
  std::vector<Slot> pruned;
  std::vector<float> owner;
  std::vector<Snapshot> snapshots;
  std::vector<std::vector<float>> buffers;
};

void CPIndex::link_node(Slot slot, uint64_t level, const QueryPrep& prep) {
  auto guard = store_.guard();
  LinkScratch scratch;
  scratch.visited.reset(store_.slot_end());
  const std::span<const uint64_t> all = std::span<const uint64_t>(ALL_BITSET.words);

  // The entry point before the top layer: a promotion publishes the layer first, so the top
  // read here is at least the entry's own.
  std::vector<Slot> entries;
  if (auto ep = entry_point())
    if (auto s = store_.slot_of(*ep)) entries.push_back(*s);
  const uint64_t top = max_layer_.load(std::memory_order_acquire);

  // Greedy descent through the layers above the node's own.
  for (uint64_t layer = top; layer > level; --layer) {
    scratch.visited.clear();
    auto w = walk_layer(prep, entries, 1, layer, all, false, nullptr, scratch.visited);
    if (!w.empty()) {
      auto best = std::min_element(w.begin(), w.end(), [](const Found& a, const Found& b) {
        return better(Scored{a.id, a.score}, Scored{b.id, b.score});
      });
      entries.assign(1, best->slot);
    }
  }

  // Every layer is searched first, top down, and linked afterwards, bottom up: the node is
  // named on a layer only once its lists below are in place, so an insertion that reaches it
  // from above never descends into an empty list (and links to it alone).
  std::vector<std::vector<Slot>> selections(std::min(level, top) + 1);
  for (uint64_t c = selections.size(); c-- > 0;) {
    scratch.visited.clear();
    auto w = walk_layer(prep, entries, config_.ef_construction, c, all, false, nullptr, scratch.visited);
    // A revived slot may still be named by old links: never its own neighbour.
    std::erase_if(w, [&](const Found& f) { return f.slot == slot; });
    entries.clear();
    for (const Found& f : w) entries.push_back(f.slot);
    const uint64_t m = c > 0 ? config_.m : config_.m_max0;
    if (m > 0 && !w.empty()) {
      // Candidates that are no longer live nodes are left out.
      snapshot_sorted(w, scratch.snapshots, scratch.buffers);
      select_diverse(scratch.snapshots, m, selections[c]);
    }
  }
  for (uint64_t c = 0; c < selections.size(); ++c) {
    const uint64_t m = c > 0 ? config_.m : config_.m_max0;
    // The node's own list first, so that it has its way out of every node that will name it.
    commit_own_list(slot, c, selections[c], m, scratch);
    connect_layer_neighbors(slot, selections[c], c, m, scratch);
  }

  claim_entry(store_.id_at(slot), level, /*first=*/false);
}

void CPIndex::snapshot_sorted(std::span<const Found> found, std::vector<Snapshot>& out,
                              std::vector<std::vector<float>>& buffers) const {
  out.clear();
  if (buffers.size() < found.size()) buffers.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const SlotView v = store_.stable_view(found[i].slot, buffers[i]);
    if (v.state != SlotState::Live) continue;
    out.push_back({found[i], v.inv_norm, v.floats, v.inline_vector ? nullptr : &v.record->vector});
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    return better(Scored{a.f.id, a.f.score}, Scored{b.f.id, b.f.score});
  });
}

// A candidate is kept when no neighbour kept so far is closer to it than the owner is, until m
// are kept. A candidate without a float view cannot be compared and is kept on its score alone.
void CPIndex::select_diverse(const std::vector<Snapshot>& sorted, uint64_t m, std::vector<Slot>& out) const {
  out.clear();
  if (m == 0) return;
  std::vector<const Snapshot*> kept;
  for (const Snapshot& c : sorted) {
    if (out.size() >= m) break;
    const std::optional<std::span<const float>> q = c.vector ? f32_view(*c.vector) : std::optional(c.floats);
    if (q) {
      const int64_t to_owner = score_rank(c.f.score);
      const QueryPrep prep = QueryPrep::from_cached(*q, c.inv_norm, config_.metric);
      const bool diverse = std::none_of(kept.begin(), kept.end(), [&](const Snapshot* k) {
        return score_rank(score_node(prep, k->floats, k->vector, k->inv_norm)) > to_owner;
      });
      if (!diverse) continue;
    }
    out.push_back(c.f.slot);
    kept.push_back(&c);
  }
}

void CPIndex::commit_own_list(Slot slot, uint64_t layer, const std::vector<Slot>& selection, uint64_t m,
                              LinkScratch& scratch) {
  std::vector<Slot>& list = scratch.list;
  for (;;) {
    const std::optional<uint32_t> version = store_.read_list(slot, layer, list);
    if (!version) return;  // no such list
    // An insertion that reached the node through an old link (its slot revived) may have added
    // itself here already: its link is kept beside the selection, as a reverse link is.
    std::vector<Slot> merged = selection;
    for (Slot x : list)
      if (x != slot && std::find(selection.begin(), selection.end(), x) == selection.end()) merged.push_back(x);
    std::span<const Slot> fresh = merged;
    if (merged.size() > m && prune(slot, merged, m, scratch)) fresh = scratch.pruned;
    if (store_.commit_list(slot, layer, *version, fresh)) return;
  }
}

bool CPIndex::claim_entry(u128 id, uint64_t level, bool first) {
  auto wanted = [&] {
    return first ? entry_point_.load(std::memory_order_acquire) == kNoEntryPoint
                 : level > max_layer_.load(std::memory_order_acquire);
  };
  if (!wanted()) return false;
  std::lock_guard<std::mutex> g(entry_mu_);
  if (!wanted()) return false;
  max_layer_.store(level, std::memory_order_release);
  entry_point_.store(id, std::memory_order_release);
  return true;
}

void CPIndex::connect_layer_neighbors(Slot slot, const std::vector<Slot>& selection, uint64_t layer, uint64_t m,
                                      LinkScratch& scratch) {
  for (size_t k = 0; k < selection.size(); ++k) {
    if (k + 2 < selection.size()) store_.prefetch_list(selection[k + 2]);
    add_reverse_link(selection[k], layer, slot, m, scratch);
  }
}

void CPIndex::add_reverse_link(Slot owner, uint64_t layer, Slot slot, uint64_t m, LinkScratch& scratch) {
  std::vector<Slot>& list = scratch.list;
  // Optimistic: the list is read without a lock, pruned, and written back only if no other
  // writer changed it meanwhile; otherwise the whole step runs again on the fresh list.
  for (;;) {
    const std::optional<uint32_t> version = store_.read_list(owner, layer, list);
    if (!version) return;  // no such list
    if (std::find(list.begin(), list.end(), slot) != list.end()) return;
    list.push_back(slot);
    std::span<const Slot> fresh = list;
    if (list.size() > m && prune(owner, list, m, scratch)) fresh = scratch.pruned;
    if (store_.commit_list(owner, layer, *version, fresh)) return;
  }
}

bool CPIndex::prune(Slot owner, const std::vector<Slot>& list, uint64_t m, LinkScratch& scratch) {
  const SlotView self = store_.stable_view(owner, scratch.owner);
  if (self.state != SlotState::Live) return false;  // the list stays longer than m
  const auto q = self.inline_vector ? std::optional(self.floats) : f32_view(self.record->vector);
  if (!q) return false;  // no float view to compare with: the list stays longer than m
  const QueryPrep prep = QueryPrep::from_cached(*q, self.inv_norm, config_.metric);

  // Every slot of the list that is not a live node leaves it.
  std::vector<Snapshot>& snapshots = scratch.snapshots;
  snapshots.clear();
  if (scratch.buffers.size() < list.size()) scratch.buffers.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const SlotView v = store_.stable_view(list[i], scratch.buffers[i]);
    if (v.state != SlotState::Live) continue;
    const VectorRepresentations* vector = v.inline_vector ? nullptr : &v.record->vector;
    snapshots.push_back({{v.id, score_node(prep, v.floats, vector, v.inv_norm), list[i]}, v.inv_norm, v.floats, vector});
  }
  std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
    return better(Scored{a.f.id, a.f.score}, Scored{b.f.id, b.f.score});
  });
  select_diverse(snapshots, m, scratch.pruned);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Removal, entry point and orphan repair

bool CPIndex::remove_node(u128 id) {
  // Lists still name the slot: searches keep walking through the tombstone until repair.
  if (!store_.remove(id)) return false;
  store_.maybe_reclaim();
  return true;
}

std::optional<u128> CPIndex::find_new_entry_point() const {
  std::optional<u128> kept;
  uint64_t kept_layers = 0;
  store_.for_each_live([&](Slot s, u128 id) {
    uint64_t n = store_.num_layers(s).value_or(0);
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
  std::vector<uint8_t> live(store_.slot_end(), 0);
  store_.for_each_live([&](Slot s, u128) {
    if (s < live.size()) live[s] = 1;
  });
  auto dangling = [&](Slot x) { return x >= live.size() || !live[x]; };

  {
    auto guard = store_.guard();
    std::vector<std::pair<Slot, uint64_t>> to_clean;
    std::vector<Slot> scratch;
    store_.for_each_layer_count([&](Slot s, uint64_t count) {
      ++report.nodes_scanned;
      for (uint64_t layer = 0; layer < count; ++layer) {
        ++report.lists_scanned;
        if (!store_.read_list(s, layer, scratch)) scratch.clear();
        uint64_t bad = 0;
        for (Slot x : scratch) bad += dangling(x);
        report.dangling_links += bad;
        if (bad > 0) to_clean.emplace_back(s, layer);
      }
    });
    for (const auto& [s, layer] : to_clean) store_.remove_dangling(s, layer, dangling);
  }
  // Every list now lacks the slots that were not live at the snapshot: those no list names
  // again are freed for reuse once no reader can hold them.
  std::vector<Slot> unreachable;
  for (Slot s = 0; s < live.size(); ++s)
    if (!live[s]) unreachable.push_back(s);
  store_.free_unreachable(unreachable);

  auto end = std::chrono::steady_clock::now();
  report.elapsed_ms =
      end < start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  report.completed = true;
  return report;
}

// ---------------------------------------------------------------------------------------------
// Whole-graph reads and lookups

std::vector<u128> CPIndex::serialization_order() const {
  auto guard = store_.guard();
  std::vector<u128> out;
  if (auto ep = entry_point(); ep && !store_.slot_of(*ep)) out.push_back(*ep);
  const std::vector<Slot> slots = serialization_slots();
  out.reserve(out.size() + slots.size());
  for (Slot s : slots) out.push_back(store_.id_at(s));
  return out;
}

std::vector<Slot> CPIndex::serialization_slots() const {
  auto guard = store_.guard();
  std::vector<Slot> out;
  out.reserve(node_count());
  std::vector<bool> visited(store_.slot_end(), false);
  auto first_visit = [&](Slot s) {
    if (s >= visited.size()) visited.resize(size_t{s} + 1, false);
    if (visited[s]) return false;
    visited[s] = true;
    return true;
  };
  if (auto ep = entry_point()) {
    if (auto es = store_.slot_of(*ep)) {
      // The output is the queue: slots are appended once, on their first visit.
      out.push_back(*es);
      first_visit(*es);
      std::vector<Slot> list;
      for (size_t next = 0; next < out.size(); ++next) {
        const Slot s = out[next];
        if (!store_.is_live_state(s)) continue;
        for (uint64_t layer = store_.num_layers(s).value_or(0); layer-- > 0;) {
          if (!store_.read_list(s, layer, list)) continue;
          for (Slot x : list)
            if (first_visit(x)) out.push_back(x);
        }
      }
    }
  }
  std::vector<std::pair<u128, Slot>> rest;
  store_.for_each_live([&](Slot s, u128 id) {
    if (s >= visited.size() || !visited[s]) rest.emplace_back(id, s);
  });
  std::sort(rest.begin(), rest.end());
  for (const auto& r : rest) out.push_back(r.second);
  return out;
}

uint64_t CPIndex::estimate_memory_bytes() const {
  auto guard = store_.guard();
  uint64_t bytes = 0;
  store_.for_each_live([&](Slot s, u128) {
    bytes += 128 + store_.read(s, [](const SlotView& v) {
               return v.inline_vector ? 4 * uint64_t{v.floats.size()} : estimated_vector_bytes(v.record->vector);
             });
  });
  bytes += 60 * total_nodes();
  bytes += 576 * store_.total_layer_count();
  return bytes;
}

std::optional<uint64_t> CPIndex::storage_offset_of(u128 id) const {
  auto guard = store_.guard();
  auto s = store_.live_slot(id);
  if (!s) return std::nullopt;
  return store_.read(*s, [](const SlotView& v) { return v.record->storage_offset; });
}

bool CPIndex::set_storage_offset(u128 id, uint64_t offset) { return store_.set_storage_offset(id, offset); }

std::optional<VectorRepresentations> CPIndex::stored_vector(u128 id) const {
  auto n = store_.node(id);
  if (!n) return std::nullopt;
  return std::move(n->vector);
}

std::vector<u128> CPIndex::all_node_ids() const {
  std::vector<u128> out;
  store_.for_each_live([&](Slot, u128 id) { out.push_back(id); });
  return out;
}

std::vector<u128> CPIndex::layer_neighbors(u128 id, uint64_t layer) const {
  auto s = store_.slot_of(id);
  if (!s) return {};
  auto guard = store_.guard();
  std::vector<Slot> list;
  if (!store_.read_list(*s, layer, list)) return {};
  std::vector<u128> out;
  out.reserve(list.size());
  for (Slot x : list) out.push_back(store_.id_at(x));
  return out;
}

// A node's lists have one copy, in its slot; the inline view is that copy for every node the
// index holds.
std::vector<u128> CPIndex::inline_neighbors(u128 id, uint64_t layer) const {
  if (!contains_node(id)) return {};
  return layer_neighbors(id, layer);
}

uint64_t CPIndex::node_layers(u128 id) const {
  auto s = store_.slot_of(id);
  return s ? store_.num_layers(*s).value_or(0) : 0;
}

uint64_t CPIndex::copy_lists(u128 id, ListsCopy& out) const {
  out.ids.clear();
  out.ends.clear();
  auto s = store_.slot_of(id);
  if (!s) return 0;
  auto guard = store_.guard();
  const uint64_t n = store_.num_layers(*s).value_or(0);
  out.ends.reserve(n);
  std::vector<Slot> list;
  for (uint64_t layer = 0; layer < n; ++layer) {
    if (store_.read_list(*s, layer, list))  // absent: empty
      for (Slot x : list) out.ids.push_back(store_.id_at(x));
    out.ends.push_back(out.ids.size());
  }
  return n;
}

uint32_t CPIndex::inbound_count(u128 id) const {
  auto s = store_.slot_of(id);
  return s ? store_.inbound(*s) : 0;
}

std::optional<Slot> CPIndex::load_node(u128 id, HnswNode node) {
  node.id = id;
  return store_.load(std::move(node));
}

void CPIndex::allocate_layers(u128 id, uint64_t num_layers) {
  const Slot s = store_.slot_for(id);
  if (s != kNoSlot) store_.allocate_layers(s, num_layers);
}

void CPIndex::set_layer_neighbors(u128 id, uint64_t layer, const NeighborList& list) {
  const Slot s = store_.slot_for(id);
  if (s == kNoSlot) return;
  std::vector<Slot> slots;
  slots.reserve(list.size());
  for (u128 x : list) {
    const Slot xs = store_.slot_for(x);  // an id without a node gets a phantom slot
    if (xs != kNoSlot) slots.push_back(xs);
  }
  store_.set_list(s, layer, slots);
}

namespace {

// Ids to slots for the loader, which turns millions of list entries into slots (the store's own
// map takes a lock per lookup): open addressing over the ids, at most half full, probed
// linearly from a randomly keyed hash (ids come from files and must not pile up on one run).
class LoaderSlotMap {
 public:
  explicit LoaderSlotMap(size_t expected) : hash_(KeyedU128Hash::random()) { rehash(capacity_for(expected)); }

  Slot find(u128 id) const {
    for (size_t i = hash_(id) & mask_;; i = (i + 1) & mask_) {
      if (entries_[i].slot == kNoSlot) return kNoSlot;
      if (entries_[i].id == id) return entries_[i].slot;
    }
  }
  // `id` must not be in the map.
  void insert(u128 id, Slot s) {
    if (2 * (size_ + 1) > entries_.size()) rehash(2 * entries_.size());
    place(id, s);
    ++size_;
  }

 private:
  struct Entry {
    u128 id = 0;
    Slot slot = kNoSlot;  // kNoSlot: empty
  };
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (c < 2 * n) c <<= 1;
    return c;
  }
  void place(u128 id, Slot s) {
    size_t i = hash_(id) & mask_;
    while (entries_[i].slot != kNoSlot) i = (i + 1) & mask_;
    entries_[i] = Entry{id, s};
  }
  void rehash(size_t capacity) {
    std::vector<Entry> old(capacity);
    old.swap(entries_);
    mask_ = capacity - 1;
    for (const Entry& e : old)
      if (e.slot != kNoSlot) place(e.id, e.slot);
  }

  KeyedU128Hash hash_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace

void CPIndex::load_lists(const FlatLists& lists) {
  const size_t records = lists.owners.size();
  std::vector<Slot> owner(records, kNoSlot);
  std::vector<size_t> last(store_.slot_end(), SIZE_MAX);  // by slot, its last record
  LoaderSlotMap slot_of(records);
  for (size_t r = 0; r < records; ++r) {
    if (auto s = store_.slot_of(lists.owners[r])) {
      owner[r] = *s;
      if (last[*s] == SIZE_MAX) slot_of.insert(lists.owners[r], *s);
      last[*s] = r;
    }
  }
  // An id without a node gets a phantom slot; a full store (kNoSlot) drops it from the list.
  auto slot_for = [&](u128 id) {
    Slot s = slot_of.find(id);
    if (s == kNoSlot && (s = store_.phantom_slot_for(id)) != kNoSlot) slot_of.insert(id, s);
    return s;
  };
  std::vector<Slot> slots;
  std::vector<size_t> ends;
  std::vector<std::span<const Slot>> layers;
  for (size_t r = 0; r < records; ++r) {
    if (owner[r] == kNoSlot || last[owner[r]] != r) continue;
    slots.clear();
    ends.clear();
    for (uint64_t j = lists.first_layer[r]; j < lists.first_layer[r + 1]; ++j) {
      for (uint64_t i = j ? lists.layer_end[j - 1] : 0; i < lists.layer_end[j]; ++i) {
        const Slot xs = slot_for(lists.ids[i]);
        if (xs != kNoSlot) slots.push_back(xs);
      }
      ends.push_back(slots.size());
    }
    layers.clear();
    for (size_t j = 0; j < ends.size(); ++j) {
      const size_t begin = j ? ends[j - 1] : 0;
      layers.emplace_back(slots.data() + begin, ends[j] - begin);
    }
    store_.load_lists(owner[r], layers);
  }
  store_.end_load();
  store_.count_inbound();
}

}  // namespace quelm

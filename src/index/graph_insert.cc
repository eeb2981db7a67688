// Insertion into the proximity graph: level draws, the update of a present node, the
// registration of nodes that cannot be linked, and the linking of a new node (search of every
// layer, diverse selection, reverse links with pruning, promotion to entry point).
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "index/cp_index.h"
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

// Whether `fresh` (the floats of `vector`) stands for the point `old` stands for: the same
// floats, or 8-bit codes within half a code step of them everywhere (quantisation maintenance
// storing a node's vector in its coarser form, which moves no node).
bool same_point(const VectorRepresentations& vector, const std::optional<std::vector<float>>& old,
                const std::vector<float>& fresh) {
  if (!old || old->size() != fresh.size()) return false;
  const auto* codes = vector.get_if<vec::Sq8>();
  const float half_step = codes ? codes->scale / 127.0f * 0.5f * (1.0f + 1e-5f) : 0.0f;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (!(std::fabs((*old)[i] - fresh[i]) <= half_step)) return false;
  return true;
}

// A node as the store takes it, before any link.
HnswNode unlinked_hnsw_node(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                            CachedNorms norms) {
  HnswNode node;
  node.id = id;
  node.bitset = std::move(bitset);
  node.storage_offset = storage_offset;
  node.inv_norm = norms.inv_norm;
  node.norm_sq = norms.norm_sq;
  node.vector = std::move(vector);
  return node;
}

// A layer-0 list's note, as insertion keeps it: the list's first `count` entries passed the
// diversity rule against each other (each against those before it in the order of their scores
// to the list's owner, as a prune keeps them), scored with the vectors the node store had at
// vector epoch `stamp`. Appended entries follow them; any other write of the list clears the
// note, and a vector given again to any node raises the epoch, so that a note whose stamp is
// not the epoch now says nothing. 0: nothing known.
constexpr unsigned kNoteCountBits = 16;
constexpr uint64_t kNoteCountMask = (uint64_t{1} << kNoteCountBits) - 1;

uint64_t diverse_note(size_t count, uint64_t stamp) {
  if (count > kNoteCountMask || stamp >> (64 - kNoteCountBits) != 0) return 0;
  return stamp << kNoteCountBits | count;
}

// How many leading entries of a list of `size` its note says are known to pass the rule
// against each other, at vector epoch `stamp`.
size_t known_diverse(uint64_t note, uint64_t stamp, size_t size) {
  if (note == 0 || note >> kNoteCountBits != stamp) return 0;
  return std::min<size_t>(note & kNoteCountMask, size);
}

}  // namespace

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
  HnswNode node = unlinked_hnsw_node(id, bitset, std::move(vector), storage_offset, norms);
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
  put_node(unlinked_hnsw_node(id, std::move(bitset), std::move(vector), storage_offset, norms), 1);
}

Status CPIndex::insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                       std::optional<uint64_t> given_level, bool deferred) {
  // A not-a-number or infinite component makes every score against the vector meaningless.
  if (!finite_vector(vector))
    return fail(
        Error::invalid_input("cannot index node " + u128_to_string(id) + ": vector has a non-finite component"));
  store_.maybe_reclaim();
  if (replace_live(id, bitset, vector, storage_offset)) return ok();
  if (validate_node(id, bitset, vector, storage_offset)) return ok();

  const uint64_t level = given_level ? *given_level : draw_level();
  // A level given by a caller can ask for lists no memory holds: an error, never an allocation
  // failure that ends the process (a checked configuration draws none above the bound).
  if (level > kMaxHnswLevel)
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) + ": level " + std::to_string(level) +
                                     " is above " + std::to_string(kMaxHnswLevel)));
  const CachedNorms norms = cached_norms_for_metric(vector, config_.metric);

  std::optional<std::vector<float>> floats = vector.to_f32();
  if (!floats) {
    register_unlinked(id, std::move(bitset), std::move(vector), storage_offset, norms);
    return ok();
  }

  if (config_.metric == DistanceMetric::Cosine && zero_norm(vector_norm(*floats)))
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) +
                                     ": zero-norm vector is undefined under cosine similarity"));

  const uint64_t num_layers = level == UINT64_MAX ? UINT64_MAX : level + 1;
  HnswNode node = unlinked_hnsw_node(id, std::move(bitset), std::move(vector), storage_offset, norms);

  // From the put to the end of the linking the slot stays this node's: a concurrent removal and
  // repair may free it, but cannot hand it to another id before this guard is left.
  auto guard = store_.guard();
  // The node is in the store before it can become the entry point, and the first entry point
  // is claimed under entry_mu_: two first insertions running at once then both end up linked,
  // one as the entry and the other below it.
  auto put = put_node(std::move(node), num_layers);
  if (!put)
    return fail(Error::invalid_input("cannot index node " + u128_to_string(id) + ": the index holds " +
                                     std::to_string(uint64_t{kNoSlot}) + " ids, its most"));
  if (put->was_live) return ok();  // a concurrent insertion of the id came first
  if (deferred) {
    defer(id, put->slot, level);
    return ok();
  }
  if (claim_entry(put->slot, level, /*first=*/true)) return ok();

  QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
  link_node(put->slot, level, prep);
  return ok();
}

struct CPIndex::LinkScratch {
  VisitedSet visited;
  std::vector<Slot> list;
  std::vector<Slot> pruned;
  bool pruned_diverse = false;  // what select_diverse said of `pruned`
  std::vector<float> owner;
  std::vector<Snapshot> snapshots;
  std::vector<std::vector<float>> buffers;
};

bool CPIndex::replace_waiting(u128 id, const FilterBitset& bitset, VectorRepresentations& vector,
                              uint64_t storage_offset) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(deferred_mu_);
      const DeferredNode* d = deferred_entry_locked(id);
      if (d == nullptr) return false;
      if (d->state.load(std::memory_order_relaxed) == kWaiting) {
        // Under deferred_mu_, so that no linking claims it between the test and the payload:
        // it is linked later, for this vector.
        const CachedNorms norms = cached_norms_for_metric(vector, config_.metric);
        HnswNode node = unlinked_hnsw_node(id, bitset, std::move(vector), storage_offset, norms);
        // Before the payload: a search that reads the old row's mark scored the old payload. The
        // same floats again (the open's replay puts the records of the rebuild again) keep the
        // row as it is.
        if (!row_holds_locked(*d, vector)) mark_row_locked(*d, kRowChanged);
        if (store_.update_live(id, node)) return true;
        vector = std::move(node.vector);  // removed meanwhile: the caller inserts it afresh
        return false;
      }
    }
    // Being linked: replaced once its lists are in, as a linked node is (a linking takes a
    // few milliseconds).
    std::this_thread::yield();
  }
}

bool CPIndex::replace_live(u128 id, const FilterBitset& bitset, VectorRepresentations& vector,
                           uint64_t storage_offset) {
  if (deferred_count() != 0 && replace_waiting(id, bitset, vector, storage_offset)) return true;
  // The slot stays this id's while the guard lasts: a removal meanwhile makes it a tombstone,
  // never another id's node.
  auto guard = store_.guard();
  const std::optional<Slot> slot = store_.live_slot(id);
  if (!slot) return false;
  std::optional<std::vector<float>> fresh = vector.to_f32();
  const std::optional<std::vector<float>> old = store_.read(*slot, [&](const SlotView& v) {
    return v.inline_vector ? std::optional(std::vector<float>(v.floats.begin(), v.floats.end()))
                           : v.record->vector().to_f32();
  });
  const bool moves = fresh && !fresh->empty() &&
                     !(config_.metric == DistanceMetric::Cosine && zero_norm(vector_norm(*fresh))) &&
                     !same_point(vector, old, *fresh);
  // The lists chosen for the old vector: the nodes near where it was, and most of the nodes
  // whose lists name it.
  std::vector<std::vector<Slot>> before(moves ? store_.num_layers(*slot).value_or(0) : 0);
  for (uint64_t layer = 0; layer < before.size(); ++layer)
    if (!store_.read_list(*slot, layer, before[layer])) before[layer].clear();

  const CachedNorms norms = cached_norms_for_metric(vector, config_.metric);
  HnswNode node = unlinked_hnsw_node(id, bitset, std::move(vector), storage_offset, norms);
  if (!store_.update_live(id, node)) {
    vector = std::move(node.vector);  // removed meanwhile: the caller inserts it afresh
    return false;
  }
  if (before.empty()) return true;  // the same vector (or none to link by): the links still fit
  // Linked as an insertion links a new node (its old neighbours compete with the new ones, so
  // that a link towards its old place stays when it is a diverse one); then the lists that led
  // to it from its old place are chosen again.
  LinkScratch scratch;
  link_node(*slot, before.size() - 1, QueryPrep::for_metric(*fresh, config_.metric), scratch);
  std::vector<Slot> around, list;
  for (uint64_t layer = 0; layer < before.size(); ++layer) {
    // The old neighbours and theirs: what a walk through the old place reached.
    around = before[layer];
    for (Slot near : before[layer])
      if (store_.read_list(near, layer, list)) around.insert(around.end(), list.begin(), list.end());
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());
    // Bounded as an insertion's search is: the ef_construction nearest to the old place.
    if (old && !old->empty()) nearest_to(QueryPrep::for_metric(*old, config_.metric), around);
    for (Slot owner : before[layer])
      if (owner != *slot) reselect_list(owner, layer, *slot, around, scratch);
  }
  return true;
}

void CPIndex::link_node(Slot slot, uint64_t level, const QueryPrep& prep) {
  LinkScratch scratch;
  link_node(slot, level, prep, scratch);
}

void CPIndex::link_node(Slot slot, uint64_t level, const QueryPrep& prep, LinkScratch& scratch) {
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
    // A node relinked from itself (the entry node, its vector replaced) whose walk of a layer
    // found no other node goes on down from itself: its lower lists are still the old ones.
    if (!w.empty()) entries.clear();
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

  claim_entry(slot, level, /*first=*/false);
}

void CPIndex::snapshot_sorted(std::span<const Found> found, std::vector<Snapshot>& out,
                              std::vector<std::vector<float>>& buffers) const {
  out.clear();
  if (buffers.size() < found.size()) buffers.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const SlotView v = store_.stable_view(found[i].slot, buffers[i]);
    if (v.state != SlotState::Live) continue;
    out.push_back({found[i], v.inv_norm, v.floats, v.inline_vector ? nullptr : &v.record->vector()});
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    return better(Scored{a.f.id, a.f.score}, Scored{b.f.id, b.f.score});
  });
}

// A candidate is kept when no neighbour kept so far is closer to it than the owner is, until m
// are kept. A candidate without a float view cannot be compared and is kept on its score alone.
// Two known candidates passed the rule against each other before (the one ranked lower against
// the other, as here): their pair is not scored again. Whether a candidate is kept does not
// depend on the order in which the kept ones are compared with it, so the selection is the same.
bool CPIndex::select_diverse(const std::vector<Snapshot>& sorted, uint64_t m, std::vector<Slot>& out) const {
  out.clear();
  if (m == 0) return true;
  if (by_rows(sorted)) {
    select_diverse_by_rows(sorted, m, out);
    return true;
  }
  bool compared_all = true;
  std::vector<const Snapshot*> kept;
  for (const Snapshot& c : sorted) {
    if (out.size() >= m) break;
    const std::optional<std::span<const float>> q = c.vector ? f32_view(*c.vector) : std::optional(c.floats);
    if (q) {
      const int64_t to_owner = score_rank(c.f.score);
      const QueryPrep prep = QueryPrep::from_cached(*q, c.inv_norm, config_.metric);
      const bool diverse = std::none_of(kept.begin(), kept.end(), [&](const Snapshot* k) {
        return !(c.known && k->known) && score_rank(score_node(prep, k->floats, k->vector, k->inv_norm)) > to_owner;
      });
      if (!diverse) continue;
    } else {
      compared_all = false;
    }
    out.push_back(c.f.slot);
    kept.push_back(&c);
  }
  return compared_all;
}

namespace {
// The longest vector whose kept copies select_diverse_by_rows holds (per thread, m of them).
constexpr size_t kMaxRowsDim = 1024;
// Kept vectors scored against a candidate at once: a few of the row kernel's groups of four,
// small enough that a candidate a near kept node rules out costs little more than alone.
constexpr size_t kRowsBlock = 8;

// The kept candidates laid end to end for a row kernel, with their inverse norms.
struct KeptRows {
  std::vector<float> floats;
  std::vector<float> inv_norms;
  size_t count = 0;
  void clear() {
    floats.clear();
    inv_norms.clear();
    count = 0;
  }
  void add(std::span<const float> v, float inv_norm) {
    floats.insert(floats.end(), v.begin(), v.end());
    inv_norms.push_back(inv_norm);
    ++count;
  }
};
}  // namespace

bool CPIndex::by_rows(const std::vector<Snapshot>& sorted) const {
  const bool cosine = config_.metric == DistanceMetric::Cosine;
  if (!(cosine || config_.metric == DistanceMetric::Euclidean) || sorted.empty()) return false;
  const size_t dim = sorted.front().floats.size();
  if (dim == 0 || dim > kMaxRowsDim) return false;
  // Under cosine, score_view takes the one dot product only when both inverse norms are cached.
  return std::all_of(sorted.begin(), sorted.end(), [&](const Snapshot& c) {
    return !c.vector && c.floats.size() == dim && (!cosine || c.inv_norm > kEps);
  });
}

// select_diverse for block floats of one length under Euclidean and cosine scores: the kept
// vectors are copied end to end and each candidate is scored against several at once by the
// row kernel, whose every sum is the pair kernel's to the bit, finished as score_view finishes
// it (so the same nodes are kept). The pairs are most of a selection's work, and the pair
// kernel is bound by the latency of its one sum. A known candidate is scored against the kept
// candidates that are not known only (`fresh`).
void CPIndex::select_diverse_by_rows(const std::vector<Snapshot>& sorted, uint64_t m, std::vector<Slot>& out) const {
  thread_local KeptRows all, fresh;
  const size_t dim = sorted.front().floats.size();
  const bool cosine = config_.metric == DistanceMetric::Cosine;
  const RowsFn rows_fn = cosine ? kernels().f32_dot_product_rows : kernels().euclidean_distance_sq_rows;
  const bool any_known = std::any_of(sorted.begin(), sorted.end(), [](const Snapshot& c) { return c.known; });
  float sums[kRowsBlock];
  all.clear();
  fresh.clear();
  for (const Snapshot& c : sorted) {
    if (out.size() >= m) break;
    const int64_t to_owner = score_rank(c.f.score);
    const KeptRows& against = c.known ? fresh : all;
    bool diverse = true;
    for (size_t at = 0; diverse && at < against.count; at += kRowsBlock) {
      const size_t n = std::min(kRowsBlock, against.count - at);
      rows_fn(c.floats, against.floats.data() + at * dim, n, sums);
      for (size_t r = 0; r < n && diverse; ++r) {
        const float score = cosine ? sums[r] * c.inv_norm * against.inv_norms[at + r] : -sums[r];
        diverse = score_rank(score) <= to_owner;
      }
    }
    if (!diverse) continue;
    out.push_back(c.f.slot);
    all.add(c.floats, c.inv_norm);
    if (any_known && !c.known) fresh.add(c.floats, c.inv_norm);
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

bool CPIndex::claim_entry(Slot slot, uint64_t level, bool first) {
  // Decided without the lock first: a promotion is rare, and so is an entry point that names
  // no live node (an emptied index, or a removal that has not replaced its entry yet).
  auto wanted = [&] {
    if (first) return entry_point_.load(std::memory_order_acquire) == kNoEntryPoint;
    return level > max_layer_.load(std::memory_order_acquire) || !entry_is_live();
  };
  if (!wanted()) return false;
  std::lock_guard<std::mutex> g(entry_mu_);
  // A node removed meanwhile never becomes the entry: its removal has already looked at the
  // entry point, or will find this node there and replace it.
  if (!wanted() || !store_.is_live_state(slot)) return false;
  const u128 id = store_.id_at(slot);
  if (first || entry_point_.load(std::memory_order_relaxed) == kNoEntryPoint ||
      level > max_layer_.load(std::memory_order_relaxed)) {
    // The layer before the entry: a reader that sees the new entry sees its layer too.
    max_layer_.store(level, std::memory_order_release);
    entry_point_.store(id, std::memory_order_release);
    return true;
  }
  // The entry node was removed and its removal has not replaced it yet: replaced as it would be.
  replace_entry_locked();
  return entry_point_.load(std::memory_order_relaxed) == id;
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
    // The epoch before any vector is read: a vector given meanwhile leaves the note stale.
    const uint64_t stamp = store_.vector_epoch();
    uint64_t note = 0;
    const std::optional<uint32_t> version = store_.read_list(owner, layer, list, &note);
    if (!version) return;  // no such list
    if (std::find(list.begin(), list.end(), slot) != list.end()) return;
    const size_t known = known_diverse(note, stamp, list.size());
    list.push_back(slot);
    std::span<const Slot> fresh = list;
    // What a prune of a long list costs is mostly its pairs: a prune leaves a list whose entries
    // pass the rule against each other, and the next one, with the entries appended since,
    // scores only the pairs of those.
    uint64_t fresh_note = diverse_note(known, stamp);
    if (list.size() > m && prune(owner, list, m, scratch, known)) {
      fresh = scratch.pruned;
      fresh_note = scratch.pruned_diverse ? diverse_note(scratch.pruned.size(), stamp) : 0;
    }
    if (store_.commit_list(owner, layer, *version, fresh, fresh_note)) return;
  }
}

void CPIndex::reselect_list(Slot owner, uint64_t layer, Slot moved, const std::vector<Slot>& around,
                            LinkScratch& scratch) {
  const uint64_t m = layer > 0 ? config_.m : config_.m_max0;
  std::vector<Slot>& list = scratch.list;
  std::vector<Slot> candidates;
  for (;;) {
    const std::optional<uint32_t> version = store_.read_list(owner, layer, list);
    if (!version || std::find(list.begin(), list.end(), moved) == list.end()) return;
    candidates = list;
    candidates.insert(candidates.end(), around.begin(), around.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::erase(candidates, owner);
    if (!prune(owner, candidates, m, scratch)) return;
    // The diversity rule alone would leave the list shorter than it was (and than reverse links
    // keep a fresh build's lists): it keeps its length with the nearest candidates it passed over.
    const size_t length = std::min<size_t>(list.size(), m);
    for (const Snapshot& c : scratch.snapshots) {  // the live candidates, best first
      if (scratch.pruned.size() >= length) break;
      if (std::find(scratch.pruned.begin(), scratch.pruned.end(), c.f.slot) == scratch.pruned.end())
        scratch.pruned.push_back(c.f.slot);
    }
    if (store_.commit_list(owner, layer, *version, scratch.pruned)) return;
  }
}

void CPIndex::nearest_to(const QueryPrep& prep, std::vector<Slot>& slots) const {
  if (slots.size() <= config_.ef_construction) return;
  std::vector<Scored> scored;  // the slot in place of the id: ties by slot
  for (Slot y : slots) {
    const std::optional<float> score = store_.read(y, [&](const SlotView& v) -> std::optional<float> {
      if (v.state != SlotState::Live) return std::nullopt;
      return score_node(prep, v);
    });
    if (score && !std::isnan(*score)) scored.push_back({u128{y}, *score});
  }
  const size_t keep = std::min<size_t>(config_.ef_construction, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + keep, scored.end(), better);
  slots.clear();
  for (size_t i = 0; i < keep; ++i) slots.push_back(static_cast<Slot>(scored[i].id));
}

bool CPIndex::prune(Slot owner, const std::vector<Slot>& list, uint64_t m, LinkScratch& scratch, size_t known) {
  const SlotView self = store_.stable_view(owner, scratch.owner);
  if (self.state != SlotState::Live) return false;  // the list stays longer than m
  const auto q = self.inline_vector ? std::optional(self.floats) : f32_view(self.record->vector());
  if (!q) return false;  // no float view to compare with: the list stays longer than m
  const QueryPrep prep = QueryPrep::from_cached(*q, self.inv_norm, config_.metric);

  // Every slot of the list that is not a live node leaves it.
  std::vector<Snapshot>& snapshots = scratch.snapshots;
  snapshots.clear();
  if (scratch.buffers.size() < list.size()) scratch.buffers.resize(list.size());
  // The list's nodes were not read lately: each is asked for from memory a few entries ahead of
  // its scoring.
  constexpr size_t kAhead = 3;
  for (size_t i = 0; i < list.size() && i < kAhead; ++i) store_.prefetch(list[i]);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + kAhead < list.size()) store_.prefetch(list[i + kAhead]);
    const SlotView v = store_.stable_view(list[i], scratch.buffers[i]);
    if (v.state != SlotState::Live) continue;
    const VectorRepresentations* vector = v.inline_vector ? nullptr : &v.record->vector();
    snapshots.push_back(
        {{v.id, score_node(prep, v.floats, vector, v.inv_norm), list[i]}, v.inv_norm, v.floats, vector, i < known});
  }
  std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
    return better(Scored{a.f.id, a.f.score}, Scored{b.f.id, b.f.score});
  });
  scratch.pruned_diverse = select_diverse(snapshots, m, scratch.pruned);
  return true;
}

}  // namespace quelm

// Deferred links: nodes registered without links, linked later beside searches (cp_index.h).
// The scan that covers them in a graph search is in graph_search.cc, the replacement of a
// waiting node in graph_insert.cc.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>

#include "index/cp_index.h"
#include "index/similarity.h"

namespace quelm {
namespace {

// The fewest rows worth a shrink: below it the copy costs more than the scans it saves.
constexpr size_t kShrinkRows = 4096;
// The fewest replaced rows worth a copy afresh.
constexpr size_t kStaleRows = 64;

}  // namespace

Status CPIndex::add_deferred(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                             uint64_t level) {
  return insert(id, std::move(bitset), std::move(vector), storage_offset, level, /*deferred=*/true);
}

void CPIndex::defer(u128 id, Slot slot, uint64_t level) {
  const size_t at = deferred_.size();
  DeferredNode& d = deferred_.emplace_back(id, slot, level);
  std::shared_ptr<WaitingRows> w = waiting_rows();
  if (!w) {
    w = std::make_shared<WaitingRows>();
    set_waiting_rows(w);
  }
  // The block's floats join the rows when they have the rows' length; any other vector (in the
  // record, or of another length) is scored one by one.
  std::vector<float> floats;
  {
    auto guard = store_.guard();
    store_.read(slot, [&](const SlotView& v) {
      floats.assign(v.floats.begin(), v.floats.end());
      return 0;
    });
  }
  std::lock_guard<std::mutex> g(deferred_mu_);
  if (!floats.empty() && (w->size() == 0 || floats.size() == w->dim)) {
    d.row = w->size();
    w->push(floats, at);
  } else {
    w->loose.push_back(at);
  }
  deferred_at_[id] = at;
  link_order_.push_back(at);
  link_order_sorted_ = false;
  deferred_left_.fetch_add(1, std::memory_order_acq_rel);
}

void CPIndex::adopt_deferred() {
  const std::optional<u128> entry = entry_point();
  std::vector<std::pair<Slot, u128>> live;
  store_.for_each_live([&](Slot s, u128 id) { live.emplace_back(s, id); });
  auto guard = store_.guard();
  for (const auto& [s, id] : live) {
    if (entry == id || store_.list0_size(s) != 0) continue;
    const uint64_t layers = store_.num_layers(s).value_or(0);
    if (layers == 0) continue;
    // A vector the linking can read as floats: in the block, or in the record (floats, or the
    // 8-bit codes a quantisation made of them while the node waited).
    const bool linkable = store_.read(s, [](const SlotView& v) {
      return v.state == SlotState::Live && (v.inline_vector || v.record->vector().dense_length().has_value());
    });
    // An empty upper list is normal; an empty layer-0 list beside other nodes is a node saved
    // before it was linked (or one every link of which was taken away: linking it again only
    // gives it links).
    if (linkable) defer(id, s, layers - 1);
  }
}

CPIndex::DeferredNode* CPIndex::deferred_entry_locked(u128 id) {
  const auto it = deferred_at_.find(id);
  if (it == deferred_at_.end()) return nullptr;
  DeferredNode& d = deferred_[it->second];
  return d.state.load(std::memory_order_relaxed) == kDone ? nullptr : &d;
}

void CPIndex::forget_deferred(u128 id) {
  if (deferred_count() == 0) return;
  std::lock_guard<std::mutex> g(deferred_mu_);
  DeferredNode* d = deferred_entry_locked(id);
  // A node being linked is marked done by its linking, which finds it removed or links a
  // tombstone that orphan repair then takes out, as for any insertion beside a removal.
  if (d == nullptr || d->state.load(std::memory_order_relaxed) != kWaiting) return;
  d->state.store(kDone, std::memory_order_release);
  mark_row_locked(*d, kRowDone);
  deferred_left_.fetch_sub(1, std::memory_order_acq_rel);
}

void CPIndex::WaitingRows::push(std::span<const float> v, size_t entry) {
  const size_t r = size();
  if (r == 0) dim = v.size();
  if (r % 8 == 0) groups.resize(groups.size() + dim * 8, 0.0f);
  inv_norms.push_back(0.0f);
  entries.push_back(entry);
  marks.push_back(kRowAsCopied);
  if (!set(r, v)) {
    marks[r] = kRowChanged;
    changed.fetch_add(1, std::memory_order_relaxed);
  }
}

bool CPIndex::WaitingRows::set(size_t r, std::span<const float> v) {
  float* group = groups.data() + r / 8 * dim * 8 + r % 8;
  for (size_t c = 0; c < dim; ++c) group[c * 8] = v[c];
  const float norm = vector_norm(v);
  inv_norms[r] = norm > 2 * kEps ? 1.0f / norm : 0.0f;
  // A row without an inverse norm scores nothing under cosine: read as stored, always.
  return inv_norms[r] != 0.0f;
}

void CPIndex::mark_row_locked(const DeferredNode& d, RowMark mark) {
  const std::shared_ptr<WaitingRows> w = waiting_rows();
  // A node whose row a shrink left out is done: nothing to mark.
  if (!w || d.row >= w->entries.size() || &deferred_[w->entries[d.row]] != &d) return;
  std::atomic_ref<uint8_t> at(w->marks[d.row]);
  if (mark == kRowChanged && at.load(std::memory_order_relaxed) == kRowAsCopied)
    w->changed.fetch_add(1, std::memory_order_relaxed);
  at.store(mark, std::memory_order_release);
}

bool CPIndex::row_holds_locked(const DeferredNode& d, const VectorRepresentations& v) const {
  const std::shared_ptr<WaitingRows> w = waiting_rows();
  if (!w || d.row >= w->size() || &deferred_[w->entries[d.row]] != &d) return false;
  const std::optional<std::span<const float>> floats = v.as_f32_slice();
  if (!floats || floats->size() != w->dim) return false;
  for (size_t c = 0; c < w->dim; ++c)
    if (std::bit_cast<uint32_t>((*floats)[c]) != std::bit_cast<uint32_t>(w->at(d.row, c))) return false;
  return true;
}

void CPIndex::shrink_waiting_rows() {
  std::unique_lock<std::mutex> one(shrink_mu_, std::try_to_lock);
  if (!one.owns_lock()) return;
  const std::shared_ptr<WaitingRows> w = waiting_rows();
  if (!w) return;
  if (deferred_count() == 0) {
    set_waiting_rows(nullptr);  // freed with the last search that holds it
    return;
  }
  // Copied once half the rows are done (each row is copied at most once on average), or once a
  // quarter of them were replaced since their copy (the open's replay may put every record of
  // its rebuild again), which the scan reads one by one.
  const size_t rows = w->size();
  const bool fewer = rows >= kShrinkRows && deferred_count() * 2 <= rows + w->loose.size();
  const size_t changed = w->changed.load(std::memory_order_relaxed);
  if (!fewer && !(changed >= kStaleRows && changed * 4 > rows)) return;
  auto fresh = std::make_shared<WaitingRows>();
  std::vector<size_t> from;
  std::vector<float> row(w->dim);
  for (size_t r = 0; r < rows; ++r) {
    if (std::atomic_ref<uint8_t>(w->marks[r]).load(std::memory_order_acquire) == kRowDone) continue;
    if (deferred_[w->entries[r]].state.load(std::memory_order_acquire) == kDone) continue;
    for (size_t c = 0; c < w->dim; ++c) row[c] = w->at(r, c);
    fresh->push(row, w->entries[r]);
    from.push_back(r);
  }
  for (const size_t e : w->loose)
    if (deferred_[e].state.load(std::memory_order_acquire) != kDone) fresh->loose.push_back(e);
  // The marks are copied where no mark changes (a waiting node's payload changes only there
  // too), a replaced row copied afresh from its node, and the new rows published there.
  std::lock_guard<std::mutex> g(deferred_mu_);
  auto guard = store_.guard();
  size_t still = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    uint8_t mark = std::atomic_ref<uint8_t>(w->marks[from[i]]).load(std::memory_order_relaxed);
    DeferredNode& d = deferred_[fresh->entries[i]];
    if (mark == kRowChanged) {
      // Its node's floats as they are now; any other form stays read as stored.
      const bool own = store_.read(d.slot, [&](const SlotView& v) {
        row.assign(v.floats.begin(), v.floats.end());
        return v.id == d.id;
      });
      if (own && row.size() == fresh->dim && fresh->set(i, row)) mark = kRowAsCopied;
    } else if (mark == kRowAsCopied && fresh->marks[i] == kRowChanged) {
      mark = kRowChanged;  // no inverse norm
    }
    fresh->marks[i] = mark;
    still += mark == kRowChanged;
    d.row = i;
  }
  fresh->changed.store(still, std::memory_order_relaxed);
  set_waiting_rows(std::move(fresh));
}

bool CPIndex::is_deferred_slot(Slot s) {
  if (deferred_count() == 0) return false;
  std::lock_guard<std::mutex> g(deferred_mu_);
  const DeferredNode* d = deferred_entry_locked(store_.id_at(s));
  return d != nullptr && d->slot == s;
}

size_t CPIndex::link_deferred(size_t most) {
  if (deferred_count() == 0 || most == 0) {
    shrink_waiting_rows();
    return 0;
  }
  std::vector<DeferredNode*> claimed;
  bool upper = false;
  {
    std::lock_guard<std::mutex> g(deferred_mu_);
    if (!link_order_sorted_) {
      std::stable_sort(link_order_.begin() + std::ptrdiff_t(link_next_), link_order_.end(),
                       [&](size_t a, size_t b) { return deferred_[a].level > deferred_[b].level; });
      link_order_sorted_ = true;
    }
    // One kind per call: the upper-layer nodes, which the others descend through, are linked
    // one after another before any layer-0 node.
    while (link_next_ < link_order_.size() && claimed.size() < most) {
      DeferredNode& d = deferred_[link_order_[link_next_]];
      if (d.state.load(std::memory_order_relaxed) != kWaiting) {
        ++link_next_;
        continue;
      }
      const bool up = d.level > 0;
      if (claimed.empty()) {
        upper = up;
      } else if (up != upper) {
        break;
      }
      d.state.store(kLinking, std::memory_order_relaxed);
      claimed.push_back(&d);
      ++link_next_;
    }
  }
  if (upper || claimed.size() < 2) {
    for (DeferredNode* d : claimed) link_claimed(*d);
  } else {
    // Isolated: a caller holding a lock that other tasks of the pool may want (the engine's
    // insert lock) never runs such a task on its own thread while it waits here.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, claimed.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) link_claimed(*claimed[i]);
      });
    });
  }
  shrink_waiting_rows();
  return claimed.size();
}

void CPIndex::link_claimed(DeferredNode& d) {
  {
    // From before the read to the end of the linking the slot stays this node's (a removal may
    // make it a tombstone, never another id's node).
    auto guard = store_.guard();
    const std::optional<std::vector<float>> floats =
        store_.read(d.slot, [&](const SlotView& v) -> std::optional<std::vector<float>> {
          if (v.state != SlotState::Live || v.id != d.id) return std::nullopt;
          if (v.inline_vector) return std::vector<float>(v.floats.begin(), v.floats.end());
          return v.record->vector().to_f32();
        });
    const bool linkable = floats && !floats->empty() &&
                          !(config_.metric == DistanceMetric::Cosine && zero_norm(vector_norm(*floats)));
    if (linkable && !claim_entry(d.slot, d.level, /*first=*/true))
      link_node(d.slot, d.level, QueryPrep::for_metric(*floats, config_.metric));
  }
  // Done only once every list of it is published: a search that no longer scans the node walks
  // a graph that names it.
  std::lock_guard<std::mutex> g(deferred_mu_);
  d.state.store(kDone, std::memory_order_release);
  mark_row_locked(d, kRowDone);
  deferred_left_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace quelm

#include "index/cp_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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
  return cached_norms_of(*view);
}

CachedNorms cached_norms_of(std::span<const float> floats) {
  const float norm = vector_norm(floats);
  const std::optional<float> inv = inverse_norm(norm);
  if (!inv) return {};
  return {*inv, norm * norm};
}

CPIndex::CPIndex(Key, HnswConfig config, IndexBackend backend)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      rng_(kIndexRngKey),
      store_(config_.m_max0) {}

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

std::vector<Slot> CPIndex::serialization_slots() const { return breadth_first_slots(true); }

void CPIndex::unvisited_neighbours(Slot s, const std::vector<bool>& visited, std::vector<Slot>& list,
                                   std::vector<Slot>& out) const {
  if (!store_.is_live_state(s)) return;
  for (uint64_t layer = store_.num_layers(s).value_or(0); layer-- > 0;) {
    if (!store_.read_list(s, layer, list)) continue;
    for (Slot x : list)
      if (x >= visited.size() || !visited[x]) out.push_back(x);
  }
}

// Level by level: the lists of a level's nodes are read (on the pool, in pieces, when the level
// is wide), keeping the entries not visited when the level began; then, in the level's order,
// each entry is appended on its first visit. That is the queue's order of a walk that reads
// one list after the other: an entry visited before the level began would be passed over by
// it too, and every other entry meets the same first visits in the same order.
std::vector<Slot> CPIndex::breadth_first_slots(bool parallel) const {
  constexpr size_t kPiece = 256;           // nodes whose lists one task reads
  constexpr size_t kParallelLevel = 1024;  // narrower levels are read on the calling thread
  constexpr size_t kListsAhead = 8;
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
  std::vector<std::vector<Slot>> pieces;
  std::vector<Slot> list;
  if (auto ep = entry_point()) {
    if (auto es = store_.slot_of(*ep)) {
      out.push_back(*es);
      first_visit(*es);
    }
  }
  for (size_t begin = 0; begin < out.size();) {
    const size_t end = out.size();
    const size_t count = (end - begin + kPiece - 1) / kPiece;
    if (pieces.size() < count) pieces.resize(count);
    auto read_piece = [&](size_t p, std::vector<Slot>& scratch) {
      pieces[p].clear();
      const size_t last = std::min(end, begin + (p + 1) * kPiece);
      for (size_t i = begin + p * kPiece; i < last; ++i) {
        // The level's nodes lie anywhere in the blocks: ask for lists a few nodes ahead.
        if (i + kListsAhead < last) store_.prefetch_list(out[i + kListsAhead]);
        unvisited_neighbours(out[i], visited, scratch, pieces[p]);
      }
    };
    if (parallel && end - begin >= kParallelLevel) {
      // Isolated: the calling thread holds a guard and must not run unrelated work while it waits.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, count, [&](size_t p) {
          auto g = store_.guard();
          std::vector<Slot> scratch;
          read_piece(p, scratch);
        });
      });
    } else {
      for (size_t p = 0; p < count; ++p) read_piece(p, list);
    }
    for (size_t p = 0; p < count; ++p)
      for (Slot x : pieces[p])
        if (first_visit(x)) out.push_back(x);
    begin = end;
  }
  std::vector<std::pair<u128, Slot>> rest;
  store_.for_each_live([&](Slot s, u128 id) {
    if (s >= visited.size() || !visited[s]) rest.emplace_back(id, s);
  });
  std::sort(rest.begin(), rest.end());
  for (const auto& r : rest) out.push_back(r.second);
  return out;
}

bool CPIndex::renumber_breadth_first() {
  if (deferred_count() != 0) return false;
  return store_.renumber(breadth_first_slots(true));
}

uint64_t CPIndex::estimate_memory_bytes() const {
  auto guard = store_.guard();
  uint64_t bytes = 0;
  store_.for_each_live([&](Slot s, u128) {
    bytes += 128 + store_.read(s, [](const SlotView& v) -> uint64_t {
               if (v.inline_vector) return 4 * uint64_t{v.floats.size()};
               return v.walkable() ? estimated_vector_bytes(v.record->vector()) : 0;
             });
  });
  bytes += 60 * total_nodes();
  bytes += 576 * store_.total_layer_count();
  // The waiting nodes' rows, a copy of their floats until they are linked.
  if (const std::shared_ptr<WaitingRows> w = waiting_rows())
    bytes += 4 * uint64_t{w->groups.size()} + 13 * uint64_t{w->size()} + 8 * uint64_t{w->loose.size()};
  return bytes;
}

std::optional<uint64_t> CPIndex::storage_offset_of(u128 id) const {
  auto guard = store_.guard();
  auto s = store_.live_slot(id);
  if (!s) return std::nullopt;
  return store_.read(*s, [](const SlotView& v) -> std::optional<uint64_t> {
    if (!v.walkable()) return std::nullopt;  // freed since the lookup
    return v.record->storage_offset;
  });
}

std::optional<size_t> CPIndex::dense_length_of(u128 id) const {
  auto guard = store_.guard();
  auto s = store_.live_slot(id);
  if (!s) return std::nullopt;
  return store_.read(*s, [](const SlotView& v) -> std::optional<size_t> {
    if (!v.walkable()) return std::nullopt;  // freed since the lookup
    if (v.inline_vector) return v.floats.empty() ? std::nullopt : std::optional<size_t>(v.floats.size());
    return v.record->vector().dense_length();
  });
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

}  // namespace quelm

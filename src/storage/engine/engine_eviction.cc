// StorageEngine::evict_cold_nodes_inner: shrinking the node cache under memory pressure.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {

namespace {

struct EvictionCandidate {
  u128 id = 0;
  double score = 0.0;
};

// Hits, confidence and importance keep a node; so does recent use, through 1 / ln(1 + age in
// whole seconds, at least 1). A node never read (last access 0) counts as just used: measured
// from the epoch it would be the oldest of all and go first, though it was only just written.
// A last access in the future wraps to a huge age.
double eviction_score(const UnifiedNode& node, const Config& config, uint64_t now_ms) {
  const uint64_t age_s =
      node.last_accessed == 0 ? 1 : std::max<uint64_t>((now_ms - node.last_accessed) / 1000, 1);
  return config.evict_weight_hits * node.hits + config.evict_weight_confidence * node.confidence_score +
         config.evict_weight_importance * node.importance +
         config.evict_weight_recency / std::log1p(static_cast<double>(age_s));
}

// The heap bytes a cached vector holds (a mapped one holds none of its own).
uint64_t vector_heap_bytes(const VectorRepresentations& vector) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, vec::Binary>) return 8 * v.words.size();
        if constexpr (std::is_same_v<V, vec::Turbo>) return v.codes.size();
        if constexpr (std::is_same_v<V, vec::Sq8>) return v.data.size() + 4;
        if constexpr (std::is_same_v<V, vec::Full>) return 4 * v.values.size();
        return 0;
      },
      vector.variant());
}

// What dropping one cached node frees, by the fixed per-part estimate.
uint64_t freed_bytes(const UnifiedNode& node) {
  return vector_heap_bytes(node.vector) + 64 * node.fields.size() + 48 * node.edges.capacity() + 256;
}

}  // namespace

// The candidates are scored where they lie, under the cache's read lock: a copy of every Hot
// node (its vector included) would cost more than the evictions themselves.
std::vector<u128> StorageEngine::eviction_order(double fraction, uint64_t& scanned) const {
  std::vector<EvictionCandidate> candidates;
  {
    std::shared_lock lock(cache_.nodes.mu);
    std::optional<uint64_t> now;  // read once, and only when there is a node to score
    for (const auto& [id, node] : cache_.nodes.value) {
      if (node.tier != StorageTier::Hot) continue;
      if (!now) now = probes_.wall_clock_ms();
      candidates.push_back({node.id, eviction_score(node, config_, *now)});
    }
  }
  scanned = candidates.size();
  if (candidates.empty()) return {};
  const auto budget = static_cast<size_t>(std::max(1.0, static_cast<double>(candidates.size()) * fraction));
  std::erase_if(candidates, [](const EvictionCandidate& c) { return std::isnan(c.score); });
  std::ranges::stable_sort(candidates, {}, &EvictionCandidate::score);
  candidates.resize(std::min(budget, candidates.size()));
  std::vector<u128> ids;
  ids.reserve(candidates.size());
  for (const EvictionCandidate& c : candidates) ids.push_back(c.id);
  return ids;
}

// The index entry of `id` at `offset` scored from its stored floats in place instead of its
// heap copy, which goes; the heap bytes that frees. Left as it is (0 freed): an entry without
// heap floats (codes, a mapping already), one that moved, a segment kept in memory (no mapping
// to read through), and a record that is not the node's live record of the same floats (the
// score never changes).
Result<uint64_t> StorageEngine::index_from_mapping(IndexPort& index, u128 id, const FilterBitset& bitset,
                                                   uint64_t offset) {
  const std::optional<NodeView> entry = index.node_view(id);
  if (!entry || entry->storage_offset != offset) return uint64_t{0};
  const auto* floats = entry->vector.get_if<vec::Full>();
  if (floats == nullptr || floats->values.empty()) return uint64_t{0};
  const size_t length = 4 * floats->values.size();
  std::optional<MappedRange> range;
  {
    Result<SegmentReadGuard> seg = segments_->reader(segment_of(offset), id);
    if (!seg) return uint64_t{0};
    const std::optional<StoredRecord> record = read_record(**seg, record_offset_of(offset));
    if (!record || record->header.id != id || record->header.is_deleted() ||
        record->header.vector_kind() != VectorKind::F32 || record->vector.size() != length ||
        std::memcmp(record->vector.data(), floats->values.data(), length) != 0) {
      return uint64_t{0};
    }
    range = (*seg)->mapped_range(record->header.vector_offset, record->vector.size());
  }
  if (!range || !range->usable()) return uint64_t{0};
  QUELM_TRY(index.add_node(id, bitset, VectorRepresentations::mmap_full(std::move(*range)), offset));
  return uint64_t{length};
}

// Advice only: a segment number beyond the segments, or a record that is not the node's,
// releases nothing, and a refused advice is no failure of the eviction.
void StorageEngine::release_record_pages(u128 id, uint64_t offset) const {
  Result<SegmentReadGuard> seg = segments_->reader(segment_of(offset), id);
  if (!seg) return;
  const std::optional<StoredRecord> record = read_record(**seg, record_offset_of(offset));
  if (!record || record->header.id != id || record->vector.empty()) return;
  if (Status s = (*seg)->release_pages(record->header.vector_offset, record->vector.size()); !s) {
    log_debug(kStorageTarget, "eviction page release refused", {{"id", u128_to_string(id)}, {"error", s.error().message()}});
  }
}

// One node out of the cache; the freed bytes (the cached node's and its index entry's floats),
// or 0 when it had already left. The metadata
// written back is the cache's value under the insert lock, never the copy scored earlier, so
// a write landing between the scoring and this step is kept. The index entry keeps a vector
// that scores: an entry without one would drop the node from search until its next write.
Result<uint64_t> StorageEngine::evict_one(u128 id, bool insert_lock_held) {
  if (read_only_) return fail(read_only_error());
  InsertLock lock;
  if (!insert_lock_held) lock = QUELM_TRY(lock_insert("acquire insert_lock in consolidate_node"));
  // It writes the node's value back, in its own hold or in the hold of the write that evicts.
  adjacency_journal_.note(insert_lock_holds_.load(), std::span<const u128>(&id, 1));
  // What the steps need of the cached node, taken under the read lock (not the node whole:
  // its vector is the largest part, and nothing here reads it).
  Bytes value;
  FilterBitset bitset;
  uint32_t flags = 0;
  uint64_t freed = 0;
  {
    std::shared_lock cache(cache_.nodes.mu);
    auto it = cache_.nodes.value.find(id);
    if (it == cache_.nodes.value.end()) return uint64_t{0};
    const UnifiedNode& node = it->second;
    value = serialize_node_metadata(node.fields, node.edges, 0);
    bitset = node.bitset;
    flags = node.flags;
    freed = freed_bytes(node);
  }
  QUELM_TRY(backend_->put(BackendPartition::Default, node_key(id), as_chars(value)));
  const std::shared_ptr<IndexPort> index = index_.load();
  if (const uint64_t offset = index->storage_offset_of(id).value_or(0); offset != 0) {
    if ((flags & UnifiedNode::kFlagKeepVector) == 0) freed += QUELM_TRY(index_from_mapping(*index, id, bitset, offset));
    release_record_pages(id, offset);
  }
  {
    std::unique_lock cache(cache_.nodes.mu);
    cache_.nodes.value.erase(id);
  }
  return freed;
}

// Evicts the coldest share (fraction, clamped to 1; at least one node) of the Hot nodes in the
// node cache: each one's metadata written back as the cache holds it under the insert lock, then
// dropped from the cache. Its index entry keeps a vector that scores the same: in any segment of
// a mapped store the entry's heap floats give way to a view of the stored record's floats
// (unless the node's flags keep the vector); in a store kept in memory the entry stays as it is.
// The pages of the stored vector are released from memory (read back on the next access). The
// bytes counted as freed are the cached node's and the entry's floats that left the heap. A node
// never read scores as one read a second ago. A node that fails (insert-lock timeout, backend,
// index) stays cached and the run goes on.
Result<EvictionOutcome> StorageEngine::evict_cold_nodes_inner(double fraction, EvictionReason reason,
                                                             bool insert_lock_held) {
  if (read_only_) return fail(read_only_error());
  fraction = std::min(fraction, 1.0);
  if (!(fraction > 0)) return EvictionOutcome{};
  if (reason == EvictionReason::Oom) memory_governor_->oom_evictions.fetch_add(1, std::memory_order_relaxed);
  EvictionOutcome outcome;
  const std::vector<u128> order = eviction_order(fraction, outcome.scanned);
  if (outcome.scanned == 0) return outcome;
  uint64_t freed = 0;
  for (u128 id : order) {
    Result<uint64_t> bytes = evict_one(id, insert_lock_held);
    if (!bytes) continue;  // the node stays cached; the run goes on
    ++outcome.evicted;
    freed += *bytes;
  }
  metrics::add(metrics::EVICTIONS_TOTAL, outcome.evicted);
  metrics::add(metrics::EVICTION_SCANNED_TOTAL, outcome.scanned);
  metrics::add(metrics::EVICTION_CYCLES_TOTAL, 1);
  metrics::add(metrics::EVICTION_BYTES_TOTAL, freed);
  return outcome;
}

}  // namespace quelm

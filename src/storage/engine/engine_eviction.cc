// StorageEngine::evict_cold_nodes_inner: shrinking the node cache under memory pressure.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/alloc.h"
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
  size_t position = 0;  // in the cache's order: ties keep it
};

// Nodes evicted under one hold of the insert lock: the lock is held that much longer (writers
// wait for at most one chunk), and a chunk's metadata goes to the backend in one batch.
constexpr size_t kEvictionChunk = 256;
// A pass that freed less leaves the pages to the allocator: walking its free lists costs more
// than the few pages it could return.
constexpr uint64_t kReturnHeapAbove = uint64_t{1} << 20;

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
// node (its vector included) would cost more than the evictions themselves. Only the budget's
// share is put in order: the rest is parted from it by score, ties by the cache's order, so the
// nodes taken are those of a stable sort of all.
std::vector<u128> StorageEngine::eviction_order(double fraction, uint64_t& scanned) const {
  std::vector<EvictionCandidate> candidates;
  {
    std::shared_lock lock(cache_.nodes.mu);
    candidates.reserve(cache_.nodes.value.size());
    std::optional<uint64_t> now;  // read once, and only when there is a node to score
    for (const auto& [id, node] : cache_.nodes.value) {
      if (node.tier != StorageTier::Hot) continue;
      if (!now) now = probes_.wall_clock_ms();
      candidates.push_back({node.id, eviction_score(node, config_, *now), candidates.size()});
    }
  }
  scanned = candidates.size();
  if (candidates.empty()) return {};
  const auto budget = static_cast<size_t>(std::max(1.0, static_cast<double>(candidates.size()) * fraction));
  std::erase_if(candidates, [](const EvictionCandidate& c) { return std::isnan(c.score); });
  const auto colder = [](const EvictionCandidate& a, const EvictionCandidate& b) {
    return a.score != b.score ? a.score < b.score : a.position < b.position;
  };
  const size_t taken = std::min(budget, candidates.size());
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken), candidates.end(),
                   colder);
  candidates.resize(taken);
  std::ranges::sort(candidates, colder);
  std::vector<u128> ids;
  ids.reserve(candidates.size());
  for (const EvictionCandidate& c : candidates) ids.push_back(c.id);
  return ids;
}

// The index entry of `id` at `offset` scored from its stored floats in place instead of its
// heap copy, which goes; the heap bytes that frees. The record is read once: `pages` gets its
// vector's range when it is the node's, for the release that follows. Left as it is (0 freed):
// an entry without heap floats (codes, a mapping already), one that moved, a segment kept in
// memory (no mapping to read through), a node whose flags keep its vector, and a record that
// is not the node's live record of the same floats (the score never changes).
Result<uint64_t> StorageEngine::index_from_mapping(IndexPort& index, u128 id, const FilterBitset& bitset,
                                                   uint64_t offset, bool keep_vector,
                                                   std::optional<EvictedPages>& pages) {
  std::optional<MappedRange> range;
  size_t length = 0;
  {
    Result<SegmentReadGuard> seg = segments_->reader(segment_of(offset), id);
    if (!seg) return uint64_t{0};
    const std::optional<StoredRecord> record = read_record(**seg, record_offset_of(offset));
    if (!record || record->header.id != id || record->vector.empty()) return uint64_t{0};
    pages = EvictedPages{segment_of(offset), record->header.vector_offset,
                         record->header.vector_offset + record->vector.size()};
    if (keep_vector || record->header.is_deleted() || record->header.vector_kind() != VectorKind::F32) {
      return uint64_t{0};
    }
    const std::optional<NodeView> entry = index.node_view(id);
    if (!entry || entry->storage_offset != offset) return uint64_t{0};
    const auto* floats = entry->vector.get_if<vec::Full>();
    if (floats == nullptr || floats->values.empty()) return uint64_t{0};
    length = 4 * floats->values.size();
    if (record->vector.size() != length || std::memcmp(record->vector.data(), floats->values.data(), length) != 0) {
      return uint64_t{0};
    }
    range = (*seg)->mapped_range(record->header.vector_offset, record->vector.size());
  }
  if (!range || !range->usable()) return uint64_t{0};
  QUELM_TRY(index.add_node(id, bitset, VectorRepresentations::mmap_full(std::move(*range)), offset));
  return uint64_t{length};
}

// Advice only, one call a run of adjacent records: the vectors of records that follow one
// another in a segment are apart by the next record's header alone, and a node's pages are
// released whole with their neighbours' either way (the advice works on whole pages). A
// segment number beyond the segments releases nothing, and a refused advice is no failure of
// the eviction.
void StorageEngine::release_evicted_pages(std::vector<EvictedPages> pages, u128 any_id) const {
  const auto next_record = [](uint64_t vector_end) { return (vector_end + kVstoreRecordAlign - 1) & ~(kVstoreRecordAlign - 1); };
  std::ranges::sort(pages, {}, [](const EvictedPages& p) { return std::pair(p.segment, p.begin); });
  for (size_t i = 0; i < pages.size();) {
    EvictedPages run = pages[i];
    for (++i; i < pages.size() && pages[i].segment == run.segment &&
              pages[i].begin <= next_record(run.end) + DiskNodeHeader::kSize;
         ++i) {
      run.end = std::max(run.end, pages[i].end);
    }
    Result<SegmentReadGuard> seg = segments_->reader(run.segment, any_id);
    if (!seg) continue;
    if (Status s = (*seg)->release_pages(run.begin, run.end - run.begin); !s) {
      log_debug(kStorageTarget, "eviction page release refused", {{"error", s.error().message()}});
    }
  }
}

// A chunk of the walk under one hold of the insert lock (unless the caller holds it): what the
// steps need of each cached node taken under one read lock of the cache (not the nodes whole:
// their vectors are the largest part, and nothing here reads them), the metadata written back
// in one backend batch, the index entries moved onto the mapping, the pages released by runs
// and the nodes dropped under one write lock. The metadata written back is the cache's value
// under the insert lock, never the copy scored earlier, so a write landing between the scoring
// and this step is kept. The index entry keeps a vector that scores: an entry without one would
// drop the node from search until its next write. A lock timeout or a failed batch leaves the
// chunk's nodes cached; a failed index step leaves its own node.
void StorageEngine::evict_chunk(std::span<const u128> ids, bool insert_lock_held, EvictionOutcome& outcome,
                                uint64_t& freed) {
  if (read_only_) return;
  InsertLock lock;
  if (!insert_lock_held) {
    Result<InsertLock> taken = lock_insert("acquire insert_lock in consolidate_node");
    if (!taken) return;
    lock = std::move(*taken);
  }
  struct Leaving {
    u128 id;
    FilterBitset bitset;
    uint32_t flags;
    uint64_t freed;
  };
  std::vector<Leaving> leaving;
  std::vector<BackendWriteOp> writes;
  leaving.reserve(ids.size());
  writes.reserve(ids.size());
  const std::shared_ptr<IndexPort> index = index_.load();
  // The write the node's record names, which its metadata names too: written back without it,
  // the node would lose what tells its record from records of writes a crash took.
  const auto named_write_of_record = [&](u128 id) -> uint64_t {
    const std::optional<uint64_t> offset = index->storage_offset_of(id);
    if (!offset || segment_of(*offset) >= segments_->size()) return 0;
    const std::optional<DiskNodeHeader> h = segments_->read(segment_of(*offset))->read_header(record_offset_of(*offset));
    return h && h->id == id ? h->write_seq : 0;
  };
  {
    std::shared_lock cache(cache_.nodes.mu);
    for (u128 id : ids) {
      auto it = cache_.nodes.value.find(id);
      if (it == cache_.nodes.value.end()) {
        ++outcome.evicted;  // already gone: handled, nothing freed
        continue;
      }
      const UnifiedNode& node = it->second;
      const Bytes value = serialize_node_metadata(node.fields, node.edges, 0, named_write_of_record(id));
      writes.push_back(BackendWriteOp::put(BackendPartition::Default, node_key(id),
                                           std::string(reinterpret_cast<const char*>(value.data()), value.size())));
      leaving.push_back({id, node.bitset, node.flags, freed_bytes(node)});
    }
  }
  if (leaving.empty()) return;
  // The nodes' values are written back in this hold, whoever holds it.
  std::vector<u128> written;
  written.reserve(leaving.size());
  for (const Leaving& l : leaving) written.push_back(l.id);
  adjacency_journal_.note(insert_lock_holds_.load(), written);
  if (Status s = write_backend_batch(*backend_, read_only_, std::move(writes)); !s) return;
  std::vector<EvictedPages> pages;
  pages.reserve(leaving.size());
  written.clear();
  for (const Leaving& l : leaving) {
    uint64_t bytes = l.freed;
    if (const uint64_t offset = index->storage_offset_of(l.id).value_or(0); offset != 0) {
      std::optional<EvictedPages> node_pages;
      Result<uint64_t> moved = index_from_mapping(*index, l.id, l.bitset, offset,
                                                  (l.flags & UnifiedNode::kFlagKeepVector) != 0, node_pages);
      if (!moved) continue;  // the node stays cached
      bytes += *moved;
      if (node_pages) pages.push_back(*node_pages);
    }
    written.push_back(l.id);
    ++outcome.evicted;
    freed += bytes;
  }
  if (!pages.empty()) release_evicted_pages(std::move(pages), leaving.front().id);
  std::unique_lock cache(cache_.nodes.mu);
  for (u128 id : written) cache_.nodes.value.erase(id);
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
  for (size_t first = 0; first < order.size(); first += kEvictionChunk) {
    evict_chunk(std::span(order).subspan(first, std::min(kEvictionChunk, order.size() - first)), insert_lock_held,
                outcome, freed);
  }
  // The freed blocks are small and lie among live ones: the allocator keeps their pages unless
  // told to return them, and a pass is there to shrink the resident size.
  if (freed >= kReturnHeapAbove) return_free_heap();
  metrics::add(metrics::EVICTIONS_TOTAL, outcome.evicted);
  metrics::add(metrics::EVICTION_SCANNED_TOTAL, outcome.scanned);
  metrics::add(metrics::EVICTION_CYCLES_TOTAL, 1);
  metrics::add(metrics::EVICTION_BYTES_TOTAL, freed);
  return outcome;
}

}  // namespace quelm

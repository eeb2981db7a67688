// StorageEngine::evict_cold_nodes_inner: shrinking the node cache under memory pressure.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {

namespace {

struct EvictionCandidate {
  u128 id = 0;
  double score = 0.0;
};

// Hits, confidence and importance keep a node; so does recent use, through 1 / ln(1 + age in
// whole seconds, at least 1). A last access in the future wraps to a huge age.
double eviction_score(const UnifiedNode& node, const Config& config, uint64_t now_ms) {
  const uint64_t age_s = std::max<uint64_t>((now_ms - node.last_accessed) / 1000, 1);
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

std::vector<u128> StorageEngine::eviction_order(double fraction, uint64_t& scanned) const {
  std::vector<UnifiedNode> hot;
  {
    std::shared_lock lock(cache_.nodes.mu);
    for (const auto& [id, node] : cache_.nodes.value) {
      if (node.tier == StorageTier::Hot) hot.push_back(node);
    }
  }
  scanned = hot.size();
  if (hot.empty()) return {};
  const uint64_t now = probes_.wall_clock_ms();
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(hot.size());
  for (const UnifiedNode& node : hot) candidates.push_back({node.id, eviction_score(node, config_, now)});
  const auto budget = static_cast<size_t>(std::max(1.0, static_cast<double>(candidates.size()) * fraction));
  std::erase_if(candidates, [](const EvictionCandidate& c) { return std::isnan(c.score); });
  std::ranges::stable_sort(candidates, {}, &EvictionCandidate::score);
  candidates.resize(std::min(budget, candidates.size()));
  std::vector<u128> ids;
  for (const EvictionCandidate& c : candidates) ids.push_back(c.id);
  return ids;
}

// One node out of the cache; the freed bytes, or 0 when it had already left. The metadata
// written back is the cache's value under the insert lock, never the copy scored earlier, so
// a write landing between the scoring and this step is kept. The index entry keeps its vector:
// an entry without one would drop the node from search until its next write.
Result<uint64_t> StorageEngine::evict_one(u128 id, bool insert_lock_held) {
  if (read_only_) return fail(read_only_error());
  InsertLock lock;
  if (!insert_lock_held) lock = QUELM_TRY(lock_insert("acquire insert_lock in consolidate_node"));
  std::optional<UnifiedNode> current;
  {
    std::shared_lock cache(cache_.nodes.mu);
    auto it = cache_.nodes.value.find(id);
    if (it == cache_.nodes.value.end()) return uint64_t{0};
    current = it->second;
  }
  const Bytes value = serialize_node_metadata(current->fields, current->edges, 0);
  QUELM_TRY(backend_->put(BackendPartition::Default, node_key(id), as_chars(value)));
  {
    std::unique_lock cache(cache_.nodes.mu);
    cache_.nodes.value.erase(id);
  }
  return freed_bytes(*current);
}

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

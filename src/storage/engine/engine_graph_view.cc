// The graph calls' adjacency: the snapshot the engine keeps, its build from one scan of the
// default partition, and the view of one call with the node cache's state.
//
// Validity rests on the insert lock's hold count: every writer of the node road (insert,
// delete, batch, eviction, quantisation, flush, compaction, rebuild) holds the lock through
// its changes, and the count is odd exactly then. A build or a view that starts and ends at
// the same even count saw no write; its reads of the store synchronise with the writers' locks
// there, so a change it saw would show as a moved count.
#include <algorithm>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {
namespace {

// Views tried before a call reads its nodes the slow way: one retry after a write that landed
// during the first.
constexpr int kGraphViewAttempts = 2;

bool same_index(const std::weak_ptr<IndexPort>& noted, const std::shared_ptr<IndexPort>& current) {
  return !noted.owner_before(current) && !current.owner_before(noted);
}

void set_bit(std::vector<uint64_t>& bits, size_t slots, uint32_t slot) {
  if (bits.empty()) bits.assign((slots + 63) / 64, 0);
  bits[slot / 64] |= uint64_t{1} << (slot % 64);
}

}  // namespace

std::optional<GraphView> StorageEngine::graph_view(uint64_t nodes_read) const {
  last_access_ms_.store(probes_.wall_clock_ms(), std::memory_order_relaxed);
  for (int attempt = 0; attempt < kGraphViewAttempts; ++attempt) {
    const uint64_t holds = insert_lock_holds_.load();
    if (holds % 2 != 0) return std::nullopt;  // a writer is at work
    GraphView view;
    view.graph = adjacency_at(holds, nodes_read);
    if (!view.graph) return std::nullopt;
    if (!note_cached_nodes(view)) return std::nullopt;
    if (insert_lock_holds_.load() == holds) return view;
  }
  return std::nullopt;
}

std::shared_ptr<const AdjacencySnapshot> StorageEngine::adjacency_at(uint64_t holds, uint64_t nodes_read) const {
  using Snapshot = std::shared_ptr<const AdjacencySnapshot>;
  // What the state answers without a build: the current snapshot, or nullptr when a stale one
  // is not worth building for this call; nothing when a build is due.
  const auto answer = [&](const std::shared_ptr<IndexPort>& index) -> std::optional<Snapshot> {
    std::lock_guard lock(adjacency_mu_);
    if (adjacency_.built && adjacency_.holds == holds && same_index(adjacency_.index, index)) return adjacency_.graph;
    if (nodes_read < std::max(kGraphViewBuildReads, adjacency_.held / 8)) return Snapshot();
    return std::nullopt;
  };
  const std::shared_ptr<IndexPort> index = this->index();
  if (std::optional<Snapshot> known = answer(index)) return *known;
  // One build at a time; a call that waited finds the snapshot another call built.
  std::lock_guard build(adjacency_build_mu_);
  if (std::optional<Snapshot> known = answer(index)) return *known;
  Result<std::shared_ptr<const AdjacencySnapshot>> built = build_adjacency(*index);
  if (insert_lock_holds_.load() != holds) return nullptr;  // a write landed: neither kept nor noted
  if (!built) {
    log_debug(kStorageTarget, "graph adjacency not built", {{"error", built.error().message()}});
    built = std::shared_ptr<const AdjacencySnapshot>();
  }
  std::lock_guard lock(adjacency_mu_);
  const uint64_t held = *built ? (*built)->held_count() : adjacency_.held;
  adjacency_ = AdjacencyState{true, std::move(*built), holds, index, held};
  return adjacency_.graph;
}

Result<std::shared_ptr<const AdjacencySnapshot>> StorageEngine::build_adjacency(
    const IndexPort& index) const {
  AdjacencySnapshot::Builder builder;
  const std::unique_ptr<KeyValueIterator> pairs =
      QUELM_TRY(backend_->scan_prefix_iter(BackendPartition::Default, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
    const auto& [key, value] = QUELM_TRY(std::move(*item));
    if (key.size() != kNodeKeySize) continue;  // no read of a node asks for it
    // As get_many: metadata that does not decode gives no node.
    Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(value));
    if (!metadata) continue;
    const u128 id = u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()));
    if (QUELM_TRY(record_makes_node(index, id))) builder.add(id, metadata->edges);
  }
  return std::move(builder).finish();
}

bool StorageEngine::note_cached_nodes(GraphView& view) const {
  const AdjacencySnapshot& graph = *view.graph;
  std::shared_lock lock(cache_.nodes.mu);
  for (const auto& [id, node] : cache_.nodes.value) {
    const uint32_t slot = graph.slot_of(id);
    const bool held = slot != AdjacencySnapshot::kNoSlot && graph.held(slot);
    if ((node.flags & UnifiedNode::kFlagDeleted) != 0) {
      if (held) set_bit(view.hidden, graph.size(), slot);
    } else {
      if (!held) return false;
      set_bit(view.cached, graph.size(), slot);
    }
  }
  return true;
}

}  // namespace quelm

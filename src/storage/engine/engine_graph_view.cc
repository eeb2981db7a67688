// The graph calls' adjacency: the snapshot the engine keeps, its build from one scan of the
// default partition, its patch from the nodes written since it was taken (the adjacency
// journal), and the view of one call with the node cache's state.
//
// Validity rests on the insert lock's hold count: every writer of the node road (insert,
// delete, batch, eviction, quantisation, flush, compaction, rebuild) holds the lock through
// its changes, and the count is odd exactly then. A build or a view that starts and ends at
// the same even count saw no write; its reads of the store synchronise with the writers' locks
// there, so a change it saw would show as a moved count. A patch rests on the same count: the
// writers that note their nodes in the journal do so during their hold, so a call that finds
// every hold since the snapshot noted reads again every node they wrote, and any other hold
// (noting nothing) makes the call build anew.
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

// The snapshot is current until a writer of the node road holds the insert lock or the index is
// swapped. After inserts, deletes and batches alone, a stale one is brought forward by reading
// again the nodes they wrote, while those are few (at most kGraphViewBuildReads, or
// `nodes_read`). Otherwise it is built again from one scan of the default partition, and so is it
// after any other write (a flush, a compaction, a rebuild), holding no lock a writer waits for,
// but only for a call that has read (or is about to read) `nodes_read` nodes one by one, at least
// an eighth of the nodes the last snapshot held (at least kGraphViewBuildReads): a small walk
// after a write reads its few nodes rather than pay for a scan of them all. Readers share one
// snapshot; reads through a view update no access statistics. Nothing when the snapshot is stale
// and not worth building, or when no consistent view can be had: a writer holds the insert lock
// or took it during the build or the view (twice over), the build met an error (a read of that
// node would report it), or the node cache holds a live node the store does not give.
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

// The snapshot current at hold count `holds` (even), built when the last one is older and
// `nodes_read` is worth it; null when it is not, when the build fails or when a writer took the
// insert lock meanwhile. adjacency_ keeps the last snapshot built and what it was built at; with
// a failed build, nothing is built again until a writer has held the lock or the index was
// swapped.
std::shared_ptr<const AdjacencySnapshot> StorageEngine::adjacency_at(uint64_t holds, uint64_t nodes_read) const {
  using Snapshot = std::shared_ptr<const AdjacencySnapshot>;
  // What the state gives for this call: the current snapshot, or nullptr when a stale one is not
  // worth bringing forward or building for this call; or the work due.
  struct Due {
    std::optional<Snapshot> known;
    Snapshot stale;                   // to bring forward by reading `written` again
    std::vector<u128> written;
  };
  const std::shared_ptr<IndexPort> index = this->index();
  const auto due = [&]() -> Due {
    std::lock_guard lock(adjacency_mu_);
    if (adjacency_.built && adjacency_.holds == holds && same_index(adjacency_.index, index)) {
      return Due{adjacency_.graph, nullptr, {}};
    }
    const uint64_t build_reads = std::max(kGraphViewBuildReads, adjacency_.held / 8);
    if (adjacency_.built && adjacency_.graph && same_index(adjacency_.index, index)) {
      // Reading the nodes written since is worth it for a call of any size while they are few,
      // and for a call that would build while they are fewer than half the graph.
      const size_t most = nodes_read >= build_reads ? adjacency_.held / 2 : std::max(kGraphViewBuildReads, nodes_read);
      if (std::optional<std::vector<u128>> written = adjacency_journal_.written_between(adjacency_.holds, holds, most))
        return Due{std::nullopt, adjacency_.graph, std::move(*written)};
    }
    if (nodes_read < build_reads) return Due{Snapshot(), nullptr, {}};
    return Due{};
  };
  if (Due first = due(); first.known) return *first.known;
  // One build at a time; a call that waited finds the snapshot another call built.
  std::lock_guard build(adjacency_build_mu_);
  Due work = due();
  if (work.known) return *work.known;
  Result<Snapshot> built = work.stale ? refresh_adjacency(*index, *work.stale, work.written) : build_adjacency(*index);
  if (insert_lock_holds_.load() != holds) return nullptr;  // a write landed: neither kept nor noted
  if (!built) {
    log_debug(kStorageTarget, "graph adjacency not built", {{"error", built.error().message()}});
    if (work.stale) return nullptr;  // the stale one stays, to be brought forward again
    built = Snapshot();
  }
  std::lock_guard lock(adjacency_mu_);
  const uint64_t held = *built ? (*built)->held_count() : adjacency_.held;
  adjacency_ = AdjacencyState{true, std::move(*built), holds, index, held};
  adjacency_journal_.forget_before(holds);
  return adjacency_.graph;
}

// The records of the node whose stored value is `value`, or nothing when a read gives no node.
Result<std::optional<std::vector<Edge>>> StorageEngine::held_records(const IndexPort& index, u128 id,
                                                                     std::string_view value) const {
  // As get_many: metadata that does not decode gives no node.
  Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(value));
  if (!metadata || !QUELM_TRY(record_makes_node(index, id))) return std::optional<std::vector<Edge>>();
  return std::optional<std::vector<Edge>>(std::move(metadata->edges));
}

// Every held node of the partition, as a node read without its vector would find it.
Result<std::shared_ptr<const AdjacencySnapshot>> StorageEngine::build_adjacency(
    const IndexPort& index) const {
  AdjacencySnapshot::Builder builder;
  const std::unique_ptr<KeyValueIterator> pairs =
      QUELM_TRY(backend_->scan_prefix_iter(BackendPartition::Default, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
    const auto& [key, value] = QUELM_TRY(std::move(*item));
    if (key.size() != kNodeKeySize) continue;  // no read of a node asks for it
    const u128 id = u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()));
    if (const std::optional<std::vector<Edge>> edges = QUELM_TRY(held_records(index, id, value)))
      builder.add(id, *edges);
  }
  return std::move(builder).finish();
}

// `stale` with the nodes `written` as a node read without its vector finds them now.
Result<std::shared_ptr<const AdjacencySnapshot>> StorageEngine::refresh_adjacency(
    const IndexPort& index, const AdjacencySnapshot& stale, std::span<const u128> written) const {
  std::vector<AdjacencySnapshot::NodeState> nodes;
  nodes.reserve(written.size());
  for (const u128 id : written) {
    AdjacencySnapshot::NodeState& node = nodes.emplace_back();
    node.id = id;
    const std::optional<std::string> value = QUELM_TRY(backend_->get(BackendPartition::Default, node_key(id)));
    if (!value) continue;
    if (std::optional<std::vector<Edge>> edges = QUELM_TRY(held_records(index, id, *value))) {
      node.held = true;
      node.edges = std::move(*edges);
    }
  }
  return stale.patched(nodes);
}

// Notes in `view` which of its nodes the node cache answers for; false when the cache holds a
// live node the snapshot does not hold (a read would return what the snapshot lacks).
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

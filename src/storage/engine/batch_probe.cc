// StorageEngine::probe_existing_for_batch and probe_existing: what each node of a write
// replaces, so that the counts and the edge and scalar indexes can lose the previous version's
// fields and edges. Sources in order: the single open transaction's buffered writes, the node
// cache, the default partition.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {
namespace {

ExistingMeta meta_of(const UnifiedNode& node) { return ExistingMeta{node.edges, node.fields}; }

// The newest buffered write of each node of the chunk in the single open transaction decides
// it: an insert gives its node, a delete gives none. Returns which nodes were decided.
std::vector<bool> resolve_from_transaction(const TxnManager& txn, std::span<const UnifiedNode> chunk,
                                           std::vector<std::optional<ExistingMeta>>& out) {
  std::vector<bool> resolved(chunk.size(), false);
  const std::optional<uint64_t> open = txn.sole_open();
  if (!open) return resolved;
  const std::vector<TxnManager::BufferedWrite> writes = txn.buffered(*open);  // copied once per chunk
  for (size_t i = 0; i < chunk.size(); ++i) {
    for (auto w = writes.rbegin(); w != writes.rend() && !resolved[i]; ++w) {
      if (const auto* ins = std::get_if<TxnManager::BufferedInsert>(&*w); ins && ins->node.id == chunk[i].id) {
        out[i] = meta_of(ins->node);
        resolved[i] = true;
      } else if (const auto* del = std::get_if<TxnManager::BufferedDelete>(&*w); del && del->id == chunk[i].id) {
        resolved[i] = true;
      }
    }
  }
  return resolved;
}

}  // namespace

// From the single open transaction's buffered writes, else the node cache (a deleted copy means
// none), else the default partition.
std::vector<std::optional<ExistingMeta>> StorageEngine::probe_existing_for_batch(
    std::span<const UnifiedNode> chunk) const {
  std::vector<std::optional<ExistingMeta>> out(chunk.size());
  std::vector<bool> resolved = resolve_from_transaction(txn_, chunk, out);

  {
    std::shared_lock lock(cache_.nodes.mu);
    const NodeCacheMap& cached = cache_.nodes.value;
    if (!cached.empty()) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (resolved[i]) continue;
        auto it = cached.find(chunk[i].id);
        if (it == cached.end()) continue;
        if ((it->second.flags & UnifiedNode::kFlagDeleted) == 0) out[i] = meta_of(it->second);
        resolved[i] = true;  // a copy marked deleted means no previous version
      }
    }
  }

  std::vector<size_t> pending;
  std::vector<std::string> keys;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (resolved[i]) continue;
    pending.push_back(i);
    keys.push_back(node_key(chunk[i].id));
  }
  if (keys.empty()) return out;
  // One read for the chunk; a failed read leaves every entry absent, as a failed single read
  // would leave its own.
  auto found = backend_->get_many(BackendPartition::Default, keys);
  if (!found) return out;
  // get_many answers in request order, present keys only (a key asked twice comes twice).
  size_t f = 0;
  for (size_t p = 0; p < pending.size() && f < found->size(); ++p) {
    if ((*found)[f].first != keys[p]) continue;
    if (auto meta = deserialize_node_payload(as_bytes((*found)[f].second))) {
      out[pending[p]] = ExistingMeta{std::move(meta->edges), std::move(meta->fields)};
    }
    ++f;
  }
  return out;
}

// Chunks of kBatchProbeChunk nodes on the shared worker pool, joined in input order.
std::vector<std::optional<ExistingMeta>> StorageEngine::probe_existing(std::span<const UnifiedNode> nodes) const {
  constexpr size_t kChunk = kBatchProbeChunk;
  if (nodes.size() <= kChunk) return probe_existing_for_batch(nodes);  // no pool for one chunk
  std::vector<std::optional<ExistingMeta>> out(nodes.size());
  const size_t chunks = (nodes.size() + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      const size_t start = c * kChunk;
      const size_t len = std::min(kChunk, nodes.size() - start);
      std::vector<std::optional<ExistingMeta>> part = probe_existing_for_batch(nodes.subspan(start, len));
      std::move(part.begin(), part.end(), out.begin() + ptrdiff_t(start));
    }
  });
  return out;
}

}  // namespace quelm

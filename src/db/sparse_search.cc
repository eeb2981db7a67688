// The sparse leg of search: dot products of the query with the records' sparse vectors, read
// dimension by dimension from the sparse postings.
#include <algorithm>
#include <map>
#include <vector>

#include "base/codec.h"
#include "db/embedded.h"
#include "db/rank_fusion.h"
#include "db/search_legs.h"
#include "db/sparse_index.h"

namespace quelm {

namespace {

struct SparsePosting {
  u128 node_id = 0;
  float weight = 0.0f;
};

Result<SparsePosting> decode_sparse_posting(std::string_view value) {
  Decoder dec(as_bytes(value));
  Result<u128> id = dec.varint128();
  if (!id) return fail(serde_msg_error("sparse posting", id.error()));
  Result<float> weight = dec.f32();
  if (!weight) return fail(serde_msg_error("sparse posting", weight.error()));
  return SparsePosting{*id, *weight};
}

// Adds weight x posting weight of every posting of one dimension of the namespace.
Status score_dimension(const StorageBackend& backend, std::string_view namespace_, uint32_t dimension, float weight,
                       std::map<u128, float>& scores) {
  const std::string prefix = sparse_posting_key(namespace_, dimension, {});
  std::unique_ptr<KeyValueIterator> it = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::SparseIndex, prefix));
  while (std::optional<Result<KeyValue>> item = it->next()) {
    if (!*item) return fail(std::move(*item).error());
    const SparsePosting posting = QUELM_TRY(decode_sparse_posting((*item)->second));
    const float product = weight * posting.weight;
    auto [at, fresh] = scores.try_emplace(posting.node_id, product);
    if (!fresh) at->second += product;
  }
  return {};
}

}  // namespace

Result<std::vector<MemorySearchHit>> Embedded::sparse_memory_search(std::string_view namespace_,
                                                                    const std::map<uint32_t, float>& query,
                                                                    const Metadata& filters, uint64_t k) const {
  if (query.empty()) return std::vector<MemorySearchHit>{};
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
  // Ascending dimension order fixes the order of the float sums.
  std::map<u128, float> scores;
  for (const auto& [dimension, weight] : query) {
    QUELM_TRY(score_dimension(engine->backend(), namespace_, dimension, weight, scores));
  }
  if (scores.empty()) return std::vector<MemorySearchHit>{};

  std::vector<u128> ids;
  ids.reserve(scores.size());
  for (const auto& [id, score] : scores) ids.push_back(id);
  const NodesById nodes = QUELM_TRY(search_nodes_by_id(*engine, ids));
  std::vector<MemorySearchHit> hits;
  for (const auto& [id, score] : scores) {
    const auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    std::optional<MemoryRecord> record = visible_search_record(node->second, namespace_, filters, clock_);
    if (record) hits.push_back(MemorySearchHit{std::move(*record), std::nullopt, score});
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace quelm

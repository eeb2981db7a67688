// The sparse leg of search: dot products of the query with the records' sparse vectors, read
// dimension by dimension from the sparse postings.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  float weight = 0.0f;  // the record's own vector is scored instead (score_of_record)
};

Result<SparsePosting> decode_sparse_posting(std::string_view value) {
  Decoder dec(as_bytes(value));
  Result<u128> id = dec.varint128();
  if (!id) return fail(serde_msg_error("sparse posting", id.error()));
  Result<float> weight = dec.f32();
  if (!weight) return fail(serde_msg_error("sparse posting", weight.error()));
  return SparsePosting{*id, *weight};
}

// The records holding one dimension of the namespace, by its postings (each of which must decode).
Status collect_dimension(const StorageBackend& backend, std::string_view namespace_, uint32_t dimension,
                         std::set<u128>& candidates) {
  const std::string prefix = sparse_posting_key(namespace_, dimension, {});
  std::unique_ptr<KeyValueIterator> it = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::SparseIndex, prefix));
  while (std::optional<Result<KeyValue>> item = it->next()) {
    if (!*item) return fail(std::move(*item).error());
    const SparsePosting posting = QUELM_TRY(decode_sparse_posting((*item)->second));
    candidates.insert(posting.node_id);
  }
  return {};
}

// The score from the record's own sparse vector, in the order the postings were summed; none
// when it shares no dimension with the query. Equal to the postings' sum unless a write replaced
// the record after its postings were read: the record as read is what the hit reports.
std::optional<float> score_of_record(const MemoryRecord& record, const std::map<uint32_t, float>& query) {
  if (!record.sparse_vector) return std::nullopt;
  std::optional<float> score;
  for (const auto& [dimension, weight] : query) {
    const auto at = record.sparse_vector->find(dimension);
    if (at == record.sparse_vector->end()) continue;
    const float product = weight * at->second;
    score = score ? *score + product : product;
  }
  return score;
}

// Places a record for fusion by its own sparse vector. The leg reads every record its postings
// name and lists the best of them, so a record scoring within its list that it left out was
// read, or indexed, at another write.
class SparseRescorer final : public LegRescorer {
 public:
  explicit SparseRescorer(std::map<uint32_t, float> query) : query_(std::move(query)) {}
  std::optional<float> score(const MemoryRecord& record) const override { return score_of_record(record, query_); }
  bool may_have_missed(const MemoryRecord&) const override { return true; }

 private:
  std::map<uint32_t, float> query_;
};

}  // namespace

Result<std::vector<MemorySearchHit>> Embedded::sparse_memory_search(std::string_view namespace_,
                                                                    const std::map<uint32_t, float>& query,
                                                                    const Metadata& filters, uint64_t k) const {
  if (query.empty()) return std::vector<MemorySearchHit>{};
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
  // The postings choose the candidates; each is scored from its record's own sparse vector, in
  // ascending dimension order, so a hit's score is that of the record it reports.
  std::set<u128> candidates;
  for (const auto& entry : query)
    QUELM_TRY(collect_dimension(engine->partitions(), namespace_, entry.first, candidates));
  if (candidates.empty()) return std::vector<MemorySearchHit>{};

  const std::vector<u128> ids(candidates.begin(), candidates.end());
  const NodesById nodes = QUELM_TRY(search_nodes_by_id(*engine, ids));
  std::vector<MemorySearchHit> hits;
  for (const u128 id : ids) {
    const auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    std::optional<MemoryRecord> record = visible_search_record(node->second, namespace_, filters, clock_);
    if (!record) continue;
    const std::optional<float> score = score_of_record(*record, query);
    if (score) hits.push_back(MemorySearchHit{std::move(*record), std::nullopt, *score});
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  record_search_co_access(*engine, hits);
  return hits;
}

Result<RankedLeg> Embedded::sparse_leg(std::string_view namespace_, const std::map<uint32_t, float>& query,
                                       const Metadata& filters, uint64_t k) const {
  RankedLeg leg;
  leg.hits = QUELM_TRY(sparse_memory_search(namespace_, query, filters, k));
  leg.limit = k;
  if (!query.empty()) leg.rescorer = std::make_shared<SparseRescorer>(query);
  return leg;
}

}  // namespace quelm

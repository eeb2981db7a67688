// Direct vector search on the handle: the nodes nearest to a query straight from the engine's
// index, and the records of a namespace nearest to one stored record. Also the handle's snippet,
// which needs nothing of it.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/saturating.h"
#include "db/search_legs.h"
#include "db/search_page.h"
#include "db/snippet.h"
#include "db/validation.h"
#include "index/kernels.h"

namespace quelm {

namespace {

// The index scores similarities, higher nearer; callers of search_vector get distances, smaller
// nearer, in the same order.
float distance_of(float similarity, DistanceMetric metric) {
  return metric == DistanceMetric::Cosine ? 1.0f - similarity : -similarity;
}

Status check_cosine_query_norm(std::span<const float> query) {
  const float norm = std::sqrt(kernels().f32_dot_and_norm_b_sq(query, query).norm_b_sq);
  // Written so that a NaN norm passes, as it does in the pipeline.
  if (norm < kMinQueryNorm) return fail(Error::invalid_input(kZeroNormQueryText));
  return {};
}

template <class T>
Result<T> logged_failure(std::string_view op, Result<T> result) {
  if (!result) log_error(kSearchTarget, op, {{"error", result.error().message()}});
  return result;
}

std::string record_id_text(std::string_view namespace_, std::string_view key) {
  std::string id(namespace_);
  id += '/';
  id += key;
  return id;
}

}  // namespace

Result<std::vector<SearchHit>> Embedded::search_vector(std::span<const float> query, uint64_t top_k) const {
  log_info(kSearchTarget, "search_vector", {{"top_k", top_k}});
  if (query.empty() || top_k == 0) return std::vector<SearchHit>{};
  auto run = [&]() -> Result<std::vector<SearchHit>> {
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    // Kept to the end of the search, whatever index the engine swaps in meanwhile.
    const std::shared_ptr<IndexPort> index = engine->index();
    const DistanceMetric metric = index->distance_metric();
    if (metric == DistanceMetric::Cosine) QUELM_TRY(check_cosine_query_norm(query));
    std::vector<Scored> scored;
    {
      // The index reads stored vectors through segment 0, which a layout compaction rewrites
      // under its exclusive lock.
      const SegmentReadGuard segment = QUELM_TRY(engine->vstore0_for_search());
      scored = QUELM_TRY(index->search_nearest(query, {}, {}, ALL_BITSET, top_k, &segment.file()));
    }
    std::vector<SearchHit> hits;
    hits.reserve(std::min<size_t>(scored.size(), top_k));
    for (const Scored& s : scored) {
      if (hits.size() >= top_k) break;
      hits.push_back(SearchHit{s.id, distance_of(s.score, metric)});
    }
    return hits;
  };
  return logged_failure("search_vector", run());
}

Result<std::vector<MemorySearchHit>> Embedded::similar_to_key(std::string_view namespace_, std::string_view key,
                                                              uint64_t top_k) const {
  log_info(kSearchTarget, "similar_to_key", {{"namespace", namespace_}, {"key", key}, {"top_k", top_k}});
  auto run = [&]() -> Result<std::vector<MemorySearchHit>> {
    QUELM_TRY(validate_namespace(namespace_));
    QUELM_TRY(validate_key(key));
    const std::optional<MemoryRecord> source = QUELM_TRY(get(namespace_, key));
    if (!source) return fail(Error::not_found("memory record", record_id_text(namespace_, key)));
    if (!source->vector) return fail(err::NoVectorForKey{record_id_text(namespace_, key)});
    std::vector<MemorySearchHit> hits;
    if (top_k == 0) return hits;
    // One more than asked: the source itself is usually the nearest.
    const std::vector<SearchHit> candidates = QUELM_TRY(search_vector(*source->vector, saturating_add(top_k, 1)));
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    std::vector<u128> ids;
    ids.reserve(candidates.size());
    for (const SearchHit& c : candidates) ids.push_back(c.node_id);
    const NodesById nodes = QUELM_TRY(search_nodes_by_id(*engine, ids));
    for (const SearchHit& c : candidates) {
      if (hits.size() >= top_k) break;
      const auto node = nodes.find(c.node_id);
      if (node == nodes.end()) continue;  // deleted since the index search
      std::optional<MemoryRecord> record = memory_record_from_node_inner(node->second, true, clock_);
      if (!record || record->namespace_ != namespace_ || record->key == key) continue;
      hits.push_back(MemorySearchHit{std::move(*record), std::nullopt, 1.0f - c.distance});
    }
    record_search_co_access(*engine, hits);
    return hits;
  };
  return logged_failure("similar_to_key", run());
}

std::optional<std::string> Embedded::generate_snippet(std::string_view payload, std::string_view text_query,
                                                      bool with_highlighting) const {
  log_info(kSearchTarget, "generate_snippet", {{"text_query", text_query}, {"with_highlighting", with_highlighting}});
  return generate_snippet_with_highlighting(payload, text_query, with_highlighting);
}

}  // namespace quelm

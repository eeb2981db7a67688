// One search request over several namespaces: a page per namespace, merged by score.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/rank_fusion.h"
#include "db/search_legs.h"
#include "db/validation.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

Result<std::vector<MemorySearchHit>> Embedded::search_multi(std::span<const std::string> namespaces,
                                                            MemorySearchRequest request) const {
  log_info(kSearchTarget, "search_multi", {{"namespaces", namespaces.size()}, {"top_k", request.top_k}});
  std::vector<MemorySearchHit> merged;
  if (namespaces.empty() || request.top_k == 0) return merged;
  const auto search_each = [&]() -> Result<std::span<const MemorySearchHit>> {
    merged.clear();
    for (const std::string& ns : namespaces) {
      // An invalid namespace holds nothing to find: it contributes no hits and fails nothing.
      if (!validate_namespace(ns)) continue;
      MemorySearchRequest copy = request;
      copy.namespace_ = ns;
      Result<SearchPage> page = search_page(std::move(copy));
      if (!page) {
        log_error(kSearchTarget, "search_multi", {{"error", page.error().message()}});
        return fail(std::move(page).error());
      }
      std::move(page->hits.begin(), page->hits.end(), std::back_inserter(merged));
    }
    return std::span<const MemorySearchHit>(merged);
  };
  // Each namespace's page is of one moment, and a batch may span namespaces: the pages are too.
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
  QUELM_TRY(search_at_one_moment(*engine, search_each));
  // Scores alone, by the hit order's total rule (NaN last): a plain "greater" is no strict weak
  // order once a NaN is present. Ties keep namespace-list order, then page order.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const MemorySearchHit& a, const MemorySearchHit& b) { return score_before(a.score, b.score); });
  if (merged.size() > request.top_k) merged.resize(request.top_k);
  return merged;
}

}  // namespace quelm

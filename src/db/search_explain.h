// Explanations of search hits: where each leg ranked a hit, how much every query term added to
// its BM25 relevance, which query terms and quoted phrases its payload holds, and an
// unhighlighted snippet of it. The pipeline attaches one to every candidate of a request that
// asks for it; explain_memory_search (on the handle) returns them alone, with the route and the
// counts of the fusion.
//
// explain_hit only reads the engine (text statistics and postings); thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/handle_results.h"
#include "db/rank_fusion.h"
#include "db/search_request.h"

namespace quelm {

class StorageEngine;

// 1-based position of each record in one leg's ranked list.
using RankMap = std::map<FusionKey, uint64_t, std::less<>>;

// The positions of a ranked list; a record listed more than once keeps its last position.
RankMap rank_map(const std::vector<MemorySearchHit>& hits);

// The ranks of the fused leg at `leg` (fusion order) as fusion counted them: a record whose
// contributions fusion settled takes the position it counted there, or none when it counted
// none (the leg held only another write of it).
void apply_settled_ranks(RankMap& ranks, const std::vector<SettledPlacement>& settled, size_t leg);

// The explanation of one hit. `text` is the trimmed query text (none: identity, score and
// ranks only). BM25 terms follow the lexical leg's arithmetic on the statistics as stored,
// nothing clamped; a term the record does not hold is left out. Fails only with a loader's,
// the backend's or the posting decoder's error.
Result<SearchExplanationHit> explain_hit(const StorageEngine& engine, const MemorySearchHit& hit,
                                         std::optional<std::string_view> text, const RankMap& text_ranks,
                                         const RankMap& vector_ranks);

}  // namespace quelm

// The search pipeline: option checks, the cursor, the candidate pool, passes of retrieval over
// the legs the request's queries call for, the post-filters, MMR and grouping, the re-fetch
// with a larger pool, and the page cut.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/mmr.h"
#include "db/rank_fusion.h"
#include "db/saturating.h"
#include "db/search_cursor.h"
#include "db/search_explain.h"
#include "db/search_legs.h"
#include "db/search_page.h"
#include "db/validation.h"
#include "index/kernels.h"
#include "model/metrics.h"

namespace quelm {

// The limit each leg of a fused search runs with, never below the pool. A configured candidate_k
// replaces the derived limit but is raised to the pool when smaller. From 2^62 on the pool itself
// is returned, because 4 * 2^62 is 2^64 and would wrap to 0 in 64 bits. Otherwise four times the
// pool is clamped between kMinLegLimit and kMaxLegLimit, and the outer max restores the pool when
// it exceeds the upper clamp.
uint64_t search_leg_limit(uint64_t pool, const std::optional<SearchProfileConfig>& profile) {
  if (profile && profile->candidate_k) return std::max(*profile->candidate_k, pool);
  if (pool >= (uint64_t{1} << 62)) return pool;
  return std::max(pool, std::min(std::max(4 * pool, kMinLegLimit), kMaxLegLimit));
}

// The pool of the first round. A page behind a cursor needs the hits of the pages before it too,
// since they are retrieved again and then cut: offset 20 with top_k 10 gives at least 30. The
// addition saturates, so a huge offset cannot wrap to a small pool.
uint64_t search_first_pool(const MemorySearchRequest& request, std::optional<uint64_t> cursor_offset) {
  uint64_t pool = request.top_k;
  if (request.mmr) pool = mmr_pool_size(request.top_k, *request.mmr);
  if (cursor_offset) {
    pool = std::max(pool, saturating_add(*cursor_offset, request.top_k));
  }
  return pool;
}

bool search_may_refetch(const MemorySearchRequest& request, std::optional<float> threshold_in_force) {
  return request.cursor.has_value() || (request.range && request.range->max_score) || request.group_by ||
         request.valid_window || request.as_of_ms || !request.include_quarantined || request.min_confidence ||
         threshold_in_force || request.exclude_superseded;
}

// A configured threshold that is not finite or lies outside [0, 1] counts as none, whereas the
// same value in a request's min_confidence is refused by check_search_options.
std::optional<float> confidence_threshold_in_force(const std::optional<float>& configured) {
  if (configured && std::isfinite(*configured) && *configured >= 0.0f && *configured <= 1.0f) return configured;
  return std::nullopt;
}

// Removes hits in place and keeps the order of the rest. The result tells whether the quarantine
// filter alone emptied a list that had hits; that is why it runs first, before another filter can
// remove anything.
bool apply_search_post_filters(std::vector<MemorySearchHit>& hits, const MemorySearchRequest& request,
                               const SearchPostFilterContext& context) {
  auto keep = [&](auto pass) { std::erase_if(hits, [&](const MemorySearchHit& h) { return !pass(h.record); }); };
  bool all_quarantined = false;
  if (!request.include_quarantined) {
    const bool had = !hits.empty();
    keep([](const MemoryRecord& r) { return !r.quarantined_at_ms; });
    all_quarantined = had && hits.empty();
  }
  if (request.exclude_superseded) {
    keep([&](const MemoryRecord& r) {
      // A record goes when it names a successor or when its validity has ended by now; an end
      // exactly at now_ms counts as ended.
      return !r.superseded_by && !(r.invalid_at_ms && *r.invalid_at_ms <= context.now_ms);
    });
  }
  if (request.as_of_ms) {
    const uint64_t t = *request.as_of_ms;
    // Validity is half-open: a record valid from 100 and invalid at 200 passes for t = 100 and t =
    // 199 but not for t = 200. Without an invalid_at_ms it never ends.
    keep([&](const MemoryRecord& r) { return r.valid_at_ms <= t && (!r.invalid_at_ms || t < *r.invalid_at_ms); });
  }
  if (request.valid_window) {
    const ValidWindow w = *request.valid_window;
    keep([&](const MemoryRecord& r) {
      // Keeps records whose validity overlaps the half-open window. For the window 200 to 300, a
      // record invalid at 200 and one valid from 300 both fall out, as they only touch its edges.
      return r.valid_at_ms < w.to_ms && (!r.invalid_at_ms || w.from_ms < *r.invalid_at_ms);
    });
  }
  // Written as "floor <= confidence" so that a NaN confidence fails both.
  if (request.min_confidence) {
    keep([&](const MemoryRecord& r) { return *request.min_confidence <= r.confidence; });
  }
  // Applied on top of the request's own floor, so the higher of the two decides.
  if (context.threshold) {
    keep([&](const MemoryRecord& r) { return *context.threshold <= r.confidence; });
  }
  if (request.range) {
    const SearchScoreRange range = *request.range;
    std::erase_if(hits, [&](const MemorySearchHit& h) {
      // Both bounds are inclusive. They compare the score the pass gave, so their meaning depends
      // on whether one leg ran or several were fused.
      return (range.min_score && h.score < *range.min_score) || (range.max_score && h.score > *range.max_score);
    });
  }
  return all_quarantined;
}

namespace {

// The legs a pass runs, from the request's queries and the profile's mode.
struct SearchInputs {
  std::optional<std::string> text;  // trimmed, none when blank
  bool dense = false;
  bool sparse = false;
  DistanceMetric metric = DistanceMetric::Cosine;
  float rrf_k = kDefaultRrfK;
};

struct SearchPass {
  std::vector<MemorySearchHit> candidates;  // fused and cut to the pool
  EntityBoostReport boost_report;
};

// The request's metric wins; the engine is asked for its index's metric only without one.
Result<DistanceMetric> dense_metric(const Embedded& db, const MemorySearchRequest& request) {
  if (request.distance_metric) return *request.distance_metric;
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  return engine->index()->distance_metric();
}

Result<SearchInputs> search_inputs(const Embedded& db, const MemorySearchRequest& request) {
  RequestLegs legs = request_legs(request);
  SearchInputs in;
  in.text = std::move(legs.text);
  in.dense = legs.dense;
  in.sparse = legs.sparse;
  in.rrf_k = rrf_constant(request);
  if (!request.query_vector.empty()) {
    in.metric = QUELM_TRY(dense_metric(db, request));
    // Checked whatever the mode: the request itself is malformed.
    if (in.metric == DistanceMetric::Cosine) {
      // The norm is the root of the vector's dot product with itself: (3, 4) gives sqrt(25) = 5.
      // Cosine similarity divides by it, so a vector of almost no length has no usable direction.
      const float norm = std::sqrt(kernels().f32_dot_product(request.query_vector, request.query_vector));
      if (norm < kMinQueryNorm) return fail(Error::invalid_input(kZeroNormQueryText));
    }
  }
  return in;
}

// Where the lexical and dense legs stand among the fused legs (in fusion order), for the ranks
// fusion settled; none for a leg that did not run or a pass without fusion.
struct FusedLegIndexes {
  std::optional<size_t> lexical;
  std::optional<size_t> dense;
};

// Explains every candidate of a pass, by the positions the lexical and dense legs gave it (an
// empty list when its leg did not run) as fusion counted them; an explanation replaces any the
// hit carried.
Status attach_search_explanations(const StorageEngine& engine, std::vector<MemorySearchHit>& candidates,
                                  const SearchInputs& inputs, const std::vector<MemorySearchHit>& lexical,
                                  const std::vector<MemorySearchHit>& dense,
                                  const std::vector<SettledPlacement>& settled, FusedLegIndexes legs) {
  RankMap text_ranks = rank_map(lexical);
  RankMap vector_ranks = rank_map(dense);
  // The ranks start from each leg's own list, then the placements fusion settled are applied over
  // them. This must follow rank_map, which builds the maps being corrected.
  if (legs.lexical) apply_settled_ranks(text_ranks, settled, *legs.lexical);
  if (legs.dense) apply_settled_ranks(vector_ranks, settled, *legs.dense);
  const std::optional<std::string_view> text =
      inputs.text ? std::optional<std::string_view>(*inputs.text) : std::nullopt;
  for (MemorySearchHit& hit : candidates) {
    hit.explanation = QUELM_TRY(explain_hit(engine, hit, text, text_ranks, vector_ranks));
  }
  return {};
}

// One round of retrieval: the request's legs run, several are fused, and the candidates are cut to
// the pool. It works on a copy whose top_k is the pool and whose cursor is gone; post-filters,
// paging and the cursor belong to run_search_page.
Result<SearchPass> run_search_pass(const Embedded& db, const MemorySearchRequest& request, uint64_t pool,
                                   std::optional<IndexType> method) {
  MemorySearchRequest copy = request;
  copy.top_k = pool;
  copy.cursor.reset();
  QUELM_TRY(validate_namespace(copy.namespace_));
  QUELM_TRY(validate_metadata(copy.filters));
  const SearchInputs in = QUELM_TRY(search_inputs(db, copy));
  const uint64_t limit = search_leg_limit(pool, copy.search_profile);
  std::shared_ptr<StorageEngine> explain_engine;
  if (copy.explain) explain_engine = QUELM_TRY(db.engine_handle());
  // Explaining passes stay out of the planner metrics.
  const bool count = !copy.explain;
  const std::string_view ns = copy.namespace_;
  const Metadata& filters = copy.filters;

  SearchPass pass;
  std::vector<MemorySearchHit> lexical;
  std::vector<MemorySearchHit> dense;
  std::vector<SettledPlacement> settled;
  FusedLegIndexes fused_legs;
  // A leg's own list is kept only to explain the candidates by its ranks; otherwise it moves,
  // so that a large top_k does not hold each hit twice.
  const auto leg_list = [&](std::vector<MemorySearchHit>& leg) {
    return copy.explain ? std::vector<MemorySearchHit>(leg) : std::move(leg);
  };
  const int legs = int(in.text.has_value()) + int(in.dense) + int(in.sparse);
  // Nothing to search by, for example a blank text query and no vectors, gives an empty pass and
  // no error.
  if (legs == 0) return pass;
  // A single leg needs no fusion: it is asked for exactly the pool, not the wider leg limit, and
  // its hits keep the leg's own scores.
  if (legs == 1) {
    if (in.text) {
      lexical = QUELM_TRY(db.lexical_search(ns, *in.text, filters, pool));
      pass.candidates = leg_list(lexical);
      if (count) metrics::add(metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL, 1);
    } else if (in.dense) {
      dense = QUELM_TRY(db.vector_memory_search(ns, copy.query_vector, filters, pool, in.metric, method));
      pass.candidates = leg_list(dense);
      if (count) metrics::add(metrics::PLANNER_VECTOR_ONLY_QUERIES_TOTAL, 1);
    } else {
      pass.candidates = QUELM_TRY(db.sparse_memory_search(ns, *copy.query_sparse, filters, pool));
      if (count) metrics::add(metrics::PLANNER_SPARSE_ONLY_QUERIES_TOTAL, 1);
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    // Before any leg reads: which records a writer changes while the legs run (vector_leg).
    const NodeStripes::Snapshot marks = QUELM_TRY(db.engine_handle())->node_write_marks();
    RankedLeg lexical_leg, dense_leg, sparse_leg;
    if (in.text) lexical_leg = QUELM_TRY(db.lexical_leg(ns, *in.text, filters, limit));
    if (in.dense) {
      // Without text the dense leg of a fused search chooses its index itself.
      const std::optional<IndexType> dense_method = (in.text || copy.explain) ? method : std::nullopt;
      dense_leg = QUELM_TRY(db.vector_leg(ns, copy.query_vector, filters, limit, in.metric, dense_method, marks));
    }
    if (in.sparse) sparse_leg = QUELM_TRY(db.sparse_leg(ns, *copy.query_sparse, filters, limit));
    // Copied here because the fusion calls below move the legs away.
    if (copy.explain) {
      lexical = lexical_leg.hits;
      dense = dense_leg.hits;
    }
    const bool timed = in.text && in.dense;
    if (in.text && in.dense && !in.sparse) {
      RrfFusion fused = fuse_rrf_legs(std::move(lexical_leg), std::move(dense_leg), nullptr, in.rrf_k);
      pass.candidates = std::move(fused.hits);
      pass.boost_report = std::move(fused.boost_report);
      settled = std::move(fused.settled);
      // The argument order of the call above: lexical is leg 0, dense is leg 1.
      fused_legs = {0, 1};
    } else {
      std::vector<RankedLeg> legs;
      if (in.text) {
        // The size before the push is the index the leg gets. Text, dense and sparse together give
        // lexical 0 and dense 1; dense and sparse alone give dense 0 and no lexical index.
        fused_legs.lexical = legs.size();
        legs.push_back(std::move(lexical_leg));
      }
      if (in.dense) {
        fused_legs.dense = legs.size();
        legs.push_back(std::move(dense_leg));
      }
      if (in.sparse) legs.push_back(std::move(sparse_leg));
      RrfManyFusion fused = fuse_rrf_many_legs(std::move(legs), nullptr, in.rrf_k);
      pass.candidates = std::move(fused.hits);
      pass.boost_report = std::move(fused.boost_report);
      settled = std::move(fused.settled);
    }
    // Taken before the cut, so the metric counts everything fusion produced. The cut is needed
    // because the legs may run with a limit above the pool.
    const uint64_t fused_count = pass.candidates.size();
    if (pass.candidates.size() > pool) pass.candidates.resize(pool);
    if (count) {
      metrics::add(metrics::PLANNER_HYBRID_QUERIES_TOTAL, 1);
      if (timed) {
        metrics::raise_to_max(metrics::LAST_HYBRID_QUERY_MS, elapsed_ms_since(start));
        metrics::add(metrics::HYBRID_CANDIDATES_FUSED_TOTAL, fused_count);
      }
    }
  }
  if (explain_engine) {
    QUELM_TRY(attach_search_explanations(*explain_engine, pass.candidates, in, lexical, dense, settled, fused_legs));
  }
  return pass;
}

// run_search_pass with its candidates of one moment: each leg and round reads its records with
// a get_many of its own, and a batch landing between two of them would leave some candidates
// from before it and some from after it.
Result<SearchPass> run_search_pass_at_one_moment(const Embedded& db, const MemorySearchRequest& request,
                                                 uint64_t pool, std::optional<IndexType> method) {
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  // Declared outside the callback so that the span the callback returns still points at live
  // candidates after it has returned. A repeated run of the callback replaces the earlier pass
  // whole.
  std::optional<SearchPass> pass;
  QUELM_TRY(search_at_one_moment(*engine, [&]() -> Result<std::span<const MemorySearchHit>> {
    pass = QUELM_TRY(run_search_pass(db, request, pool, method));
    return std::span<const MemorySearchHit>(pass->candidates);
  }));
  return std::move(*pass);
}

// Drops the hits up to and including the one the cursor names; when it is gone, `offset` hits.
void cut_at_cursor(std::vector<MemorySearchHit>& hits, const SearchCursorPosition& at) {
  auto named = std::find_if(hits.begin(), hits.end(), [&](const MemorySearchHit& h) {
    return h.record.node_id == at.node_id && h.record.key == at.key;
  });
  if (named != hits.end()) {
    hits.erase(hits.begin(), named + 1);
    return;
  }
  hits.erase(hits.begin(), hits.begin() + ptrdiff_t(std::min<uint64_t>(hits.size(), at.offset)));
}

}  // namespace

// Runs the whole search for one page. Each round retrieves from scratch with its pool, filters,
// re-ranks or groups, and cuts at the cursor; the pool doubles while the page stays short and more
// candidates may exist. Only the last round's hits, boost report and quarantine flag survive.
Result<std::pair<SearchPage, EntityBoostReport>> Embedded::run_search_page(MemorySearchRequest request,
                                                                           std::optional<IndexType> method) const {
  // Before the top_k test, so a malformed request is refused even when it asks for no hits.
  QUELM_TRY(check_search_options(request));
  if (request.top_k == 0) return std::pair<SearchPage, EntityBoostReport>{};
  std::optional<SearchCursorPosition> cursor;
  if (request.cursor) cursor = QUELM_TRY(decode_search_cursor(*request.cursor, request));
  uint64_t pool = search_first_pool(request, cursor ? std::optional<uint64_t>(cursor->offset) : std::nullopt);
  const std::optional<float> threshold = confidence_threshold_in_force(config_.confidence_threshold);
  const bool may_refetch = search_may_refetch(request, threshold);
  // The clock is read once, so every round judges supersession by the same moment. Without
  // exclude_superseded the 0 is never read.
  const SearchPostFilterContext context{request.exclude_superseded ? now() : 0, threshold};

  std::vector<MemorySearchHit> hits;
  EntityBoostReport boost_report;
  bool all_quarantined = false;
  while (true) {
    Result<SearchPass> pass = run_search_pass_at_one_moment(*this, request, pool, method);
    if (!pass) {
      log_error(kSearchTarget, "search_impl", {{"error", pass.error().message()}});
      return fail(std::move(pass).error());
    }
    hits = std::move(pass->candidates);
    boost_report = std::move(pass->boost_report);
    // Counted before the filters: fewer candidates than the pool means that retrieval ran dry and
    // a larger pool would bring nothing new.
    const uint64_t produced = hits.size();
    all_quarantined = apply_search_post_filters(hits, request, context);
    // MMR and grouping come after the filters, so a dropped record cannot take a place in the
    // selection or in a group.
    if (request.mmr) hits = mmr_select(std::move(hits), request.mmr->lambda, request.top_k);
    if (request.group_by) {
      hits = group_hits(std::move(hits), request.group_by->field, request.group_by->group_size, request.top_k);
    }
    if (cursor) cut_at_cursor(hits, *cursor);
    // With top_k and pool at 10, ten candidates of which four are filtered out leave 6, so the
    // next round uses a pool of 20, then 40. The loop ends once the page is full, retrieval runs
    // dry or the pool reaches kSearchRefetchLimit.
    if (hits.size() < request.top_k && produced >= pool && pool < kSearchRefetchLimit && may_refetch) {
      pool = std::min(2 * pool, kSearchRefetchLimit);
      continue;
    }
    break;
  }

  SearchPage page;
  const bool full = hits.size() >= request.top_k;
  if (hits.size() > request.top_k) hits.resize(request.top_k);
  page.hits = std::move(hits);
  // Only a full page gets a token, and the page after it may turn out empty. Pages made with mmr
  // or group_by get none, since check_search_options refuses a cursor with either.
  if (!page.hits.empty() && !request.mmr && !request.group_by && full) {
    const uint64_t before = cursor ? cursor->offset : 0;
    // The offset counts the hits of all pages so far: 20 before and 10 here give 30. It sizes the
    // next page's first pool and serves cut_at_cursor when the last hit has vanished.
    const uint64_t offset = saturating_add(before, page.hits.size());
    const MemoryRecord& last = page.hits.back().record;
    page.next_cursor = encode_search_cursor(plan_fingerprint(request), offset, last.key, last.node_id);
  }
  // Both flags explain an empty page and are set only while a configured threshold is in force.
  if (threshold) {
    page.empty_under_confidence_threshold = page.hits.empty();
    if (page.hits.empty()) page.all_candidates_quarantined = !request.include_quarantined && all_quarantined;
  }
  return std::pair{std::move(page), std::move(boost_report)};
}

Result<SearchPage> Embedded::search_page(MemorySearchRequest request) const {
  SearchPage page = QUELM_TRY(run_search_page(std::move(request), std::nullopt)).first;
  return page;
}

// Like search_page but with a chosen index type, and it returns the hits alone: the continuation
// token and the empty-page flags are dropped.
Result<std::vector<MemorySearchHit>> Embedded::search_with_method(MemorySearchRequest request,
                                                                  std::optional<IndexType> method) const {
  SearchPage page = QUELM_TRY(run_search_page(std::move(request), method)).first;
  return std::move(page.hits);
}

}  // namespace quelm

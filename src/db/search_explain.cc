// Hit explanations and the explained search on the handle.
#include "db/search_explain.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/bm25.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/phrase.h"
#include "db/search_page.h"
#include "db/snippet.h"
#include "db/text_index_keys.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "db/validation.h"

namespace quelm {

// For the hits A, B, A the map ends as A 3 and B 2.
RankMap rank_map(const std::vector<MemorySearchHit>& hits) {
  RankMap ranks;
  for (size_t i = 0; i < hits.size(); ++i) {
    // Assignment, not emplace: a record listed again takes its later position.
    ranks[owned_fusion_key(hits[i].record)] = uint64_t(i) + 1;
  }
  return ranks;
}

// Settled positions count from 0 and ranks from 1, so position 0 becomes rank 1. A leg index past
// the end of positions is treated like an empty entry: the record loses its rank. Records that
// fusion did not settle keep the rank rank_map gave them.
void apply_settled_ranks(RankMap& ranks, const std::vector<SettledPlacement>& settled, size_t leg) {
  for (const SettledPlacement& placed : settled) {
    const std::optional<uint64_t> position = leg < placed.positions.size() ? placed.positions[leg] : std::nullopt;
    if (position) {
      ranks.insert_or_assign(placed.key, *position + 1);
    } else if (const auto it = ranks.find(placed.key); it != ranks.end()) {
      ranks.erase(it);
    }
  }
}

namespace {

// None means that the leg did not list the record, or that apply_settled_ranks took its rank away.
std::optional<uint64_t> rank_of(const RankMap& ranks, const MemoryRecord& record) {
  const auto it = ranks.find(fusion_key_of(record));
  if (it == ranks.end()) return std::nullopt;
  return it->second;
}

// The record's postings of the plan's terms, each read once however many steps need it.
class RecordPostings {
 public:
  // Only references are kept, so the engine and the record must outlive this object.
  RecordPostings(const StorageEngine& engine, const MemoryRecord& record) : engine_(engine), record_(record) {}

  // None when the record has no posting of the term.
  Result<const TextPosting*> of(const std::string& term) {
    auto it = read_.find(term);
    if (it == read_.end()) {
      const std::string key = posting_key(record_.namespace_, term, record_.key);
      const std::optional<std::string> bytes =
          QUELM_TRY(engine_.partitions().get(BackendPartition::TextIndex, key));
      std::optional<TextPosting> posting;
      if (bytes) posting = QUELM_TRY(decode_posting(*bytes));
      // An absent posting is stored as well, so a missing term is not looked up again. Map entries
      // stay in place when others are added, which keeps pointers returned earlier valid while
      // this object lives.
      it = read_.emplace(term, std::move(posting)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  const StorageEngine& engine_;
  const MemoryRecord& record_;
  std::map<std::string, std::optional<TextPosting>> read_;
};

// Each term's BM25 share, in the lexical leg's arithmetic, for the terms the record holds.
Status explain_bm25_terms(const StorageEngine& engine, const MemoryRecord& record, const TextQueryPlan& plan,
                          RecordPostings& postings, std::vector<Bm25TermContribution>& out) {
  // Missing namespace or document statistics are not an error: the result is success with no terms
  // added. The zero count is turned away before the average document length is worked out.
  const std::optional<TextNamespaceStats> ns = QUELM_TRY(load_text_namespace_stats(engine, record.namespace_));
  if (!ns) return {};
  const std::optional<TextDocStats> doc = QUELM_TRY(load_text_doc_stats(engine, record.namespace_, record.key));
  if (ns->doc_count == 0 || !doc) return {};
  const float avgdl = bm25_avgdl(ns->doc_count, ns->total_doc_len);
  for (const std::string& term : plan.terms) {
    const std::optional<uint64_t> df = QUELM_TRY(load_text_term_stats(engine, record.namespace_, term));
    if (!df) continue;
    const TextPosting* posting = QUELM_TRY(postings.of(term));
    if (!posting) continue;
    // Statistics as stored: a df above the document count gives a negative or NaN idf, kept.
    const float idf = bm25_idf(ns->doc_count, *df);
    // Contributions follow the order of plan.terms, and matched_tokens later takes over the same
    // order.
    out.push_back(Bm25TermContribution{term, posting->tf, *df, doc->doc_len,
                                       bm25_term_score(posting->tf, doc->doc_len, avgdl, idf)});
  }
  return {};
}

// Collects the positions of the terms the record holds, then tests each quoted phrase against
// them. When the BM25 step has already read a posting, it comes from the shared RecordPostings
// rather than from the engine.
Status explain_phrases(const TextQueryPlan& plan, RecordPostings& postings, std::vector<std::string>& out) {
  TokenPositions positions;
  for (const std::string& term : plan.terms) {
    const TextPosting* posting = QUELM_TRY(postings.of(term));
    if (posting) positions.emplace(term, posting->positions);
  }
  for (const std::vector<std::string>& phrase : plan.phrases) {
    if (!text_positions_match_phrase(positions, phrase)) continue;
    // The phrase is rebuilt from the plan's words with single spaces, so the words "red" and "fox"
    // are reported as "red fox".
    std::string joined;
    for (const std::string& word : phrase) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    out.push_back(std::move(joined));
  }
  return {};
}

}  // namespace

Result<SearchExplanationHit> explain_hit(const StorageEngine& engine, const MemorySearchHit& hit,
                                         std::optional<std::string_view> text, const RankMap& text_ranks,
                                         const RankMap& vector_ranks) {
  const MemoryRecord& record = hit.record;
  SearchExplanationHit out;
  out.identity = record_identity(record);
  out.score = hit.score;
  out.rrf_text_rank = rank_of(text_ranks, record);
  out.rrf_vector_rank = rank_of(vector_ranks, record);
  // Without a query text there are no terms to look up, so a purely dense or sparse search leaves
  // here without reading statistics or postings.
  if (!text) return out;

  const TextQueryPlan plan = query_plan(*text);
  // One reader serves both steps below, so a term that is scored and also stands in a phrase costs
  // one read.
  RecordPostings postings(engine, record);
  if (!plan.terms.empty()) QUELM_TRY(explain_bm25_terms(engine, record, plan, postings, out.bm25_terms));
  // Must come after the BM25 step, as it copies that step's result: a term skipped there for want
  // of statistics or a posting is not listed as matched either.
  for (const Bm25TermContribution& term : out.bm25_terms) out.matched_tokens.push_back(term.token);
  if (!plan.phrases.empty()) QUELM_TRY(explain_phrases(plan, postings, out.matched_phrases));
  out.snippet = generate_snippet_with_highlighting(record.payload, *text, false);
  return out;
}

namespace {

// Any two or three legs give the hybrid route. After the text test exactly one vector leg is left,
// so the last line need only tell dense from sparse.
std::string_view explain_route(const RequestLegs& in) {
  const int legs = int(in.text.has_value()) + int(in.dense) + int(in.sparse);
  if (legs == 0) return kRouteEmpty;
  if (legs > 1) return kRouteHybrid;
  if (in.text) return kRouteTextOnly;
  return in.dense ? kRouteVectorOnly : kRouteSparseOnly;
}

// The candidates of an explained search, cut to top_k, with the rank maps taken before fusion.
struct ExplainedLegs {
  std::vector<MemorySearchHit> hits;
  RankMap text_ranks;
  RankMap vector_ranks;
  // Set only when exactly the text and dense legs were fused; the other combinations leave it
  // empty.
  std::optional<FusionReport> fusion_report;
};

// Runs the legs the request calls for, records the text and dense ranks, then passes a single leg
// through or fuses several. With no leg at all, no branch below applies and the hits stay empty.
Result<ExplainedLegs> run_explained_legs(const Embedded& db, const StorageEngine& engine,
                                         const MemorySearchRequest& request, const RequestLegs& in) {
  const int legs = int(in.text.has_value()) + int(in.dense) + int(in.sparse);
  // Fused legs are asked for more than top_k, since a record low in one list can rise through
  // another. Without candidate_k, top_k 5 asks each leg for 32 (4 x 5 raised to the minimum) and
  // top_k 10 for 40. A single leg needs no such margin.
  const uint64_t limit = legs > 1 ? search_leg_limit(request.top_k, request.search_profile) : request.top_k;
  const std::string_view ns = request.namespace_;
  ExplainedLegs out;
  // Before any leg reads: which records a writer changes while the legs run (vector_leg).
  const NodeStripes::Snapshot marks = engine.node_write_marks();
  RankedLeg lexical, dense, sparse;
  if (in.text) lexical = QUELM_TRY(db.lexical_leg(ns, *in.text, request.filters, limit));
  if (in.dense) {
    const DistanceMetric metric = request.distance_metric.value_or(engine.index()->distance_metric());
    dense = QUELM_TRY(db.vector_leg(ns, request.query_vector, request.filters, limit, metric, std::nullopt, marks));
  }
  if (in.sparse) sparse = QUELM_TRY(db.sparse_leg(ns, *request.query_sparse, request.filters, limit));
  // The ranks must be taken here, because the branches below move the legs' hits away.
  if (in.text) out.text_ranks = rank_map(lexical.hits);
  if (in.dense) out.vector_ranks = rank_map(dense.hits);

  const float k = rrf_constant(request);
  if (legs == 1) {
    out.hits = std::move(in.text ? lexical : in.dense ? dense : sparse).hits;
  } else if (in.text && in.dense && !in.sparse) {
    // The leg numbers passed to apply_settled_ranks follow the argument order: lexical is 0, dense
    // is 1.
    RrfFusion fused = fuse_rrf_legs(std::move(lexical), std::move(dense), nullptr, k);
    apply_settled_ranks(out.text_ranks, fused.settled, 0);
    apply_settled_ranks(out.vector_ranks, fused.settled, 1);
    out.hits = std::move(fused.hits);
    out.fusion_report = fused.report;
  } else if (legs > 1) {
    // The order of these pushes fixes each leg's index for the settled positions. Sparse goes last
    // and has no rank map, so its positions are not read.
    std::vector<RankedLeg> fused_legs;
    if (in.text) fused_legs.push_back(std::move(lexical));
    if (in.dense) fused_legs.push_back(std::move(dense));
    if (in.sparse) fused_legs.push_back(std::move(sparse));
    RrfManyFusion fused = fuse_rrf_many_legs(std::move(fused_legs), nullptr, k);
    if (in.text) apply_settled_ranks(out.text_ranks, fused.settled, 0);
    // The dense leg has index 1 behind a text leg, but 0 when only dense and sparse are fused.
    if (in.dense) apply_settled_ranks(out.vector_ranks, fused.settled, in.text ? 1 : 0);
    out.hits = std::move(fused.hits);
  }
  // Only the hits are cut, not the rank maps, so a hit may report a leg rank beyond top_k: with
  // top_k 10 it can stand 25th in the text leg.
  if (out.hits.size() > request.top_k) out.hits.resize(request.top_k);
  return out;
}

// Validation precedes the top_k 0 shortcut, so a bad namespace or filter fails even when no hits
// are wanted. The shortcut itself returns before the engine handle is asked for.
Result<SearchExplanation> explain_search(const Embedded& db, const MemorySearchRequest& request) {
  QUELM_TRY(validate_namespace(request.namespace_));
  QUELM_TRY(validate_metadata(request.filters));
  const RequestLegs in = request_legs(request);
  SearchExplanation out;
  if (request.top_k == 0) {
    out.route = std::string(kRouteEmpty);
    return out;
  }
  // The shared pointer keeps the engine alive until every hit has been explained.
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  ExplainedLegs legs = QUELM_TRY(run_explained_legs(db, *engine, request, in));
  out.hits.reserve(legs.hits.size());
  const std::optional<std::string_view> text = in.text ? std::optional<std::string_view>(*in.text) : std::nullopt;
  for (const MemorySearchHit& hit : legs.hits) {
    // The first hit that cannot be explained fails the whole call; no partial list is returned.
    out.hits.push_back(QUELM_TRY(explain_hit(*engine, hit, text, legs.text_ranks, legs.vector_ranks)));
  }
  out.route = std::string(explain_route(in));
  out.fusion_report = legs.fusion_report;
  return out;
}

}  // namespace

// Failures from any step above meet here, are logged once and go back to the caller unchanged.
Result<SearchExplanation> Embedded::explain_memory_search(MemorySearchRequest request) const {
  log_info(kSearchTarget, "explain_memory_search", {{"namespace", request.namespace_}, {"top_k", request.top_k}});
  Result<SearchExplanation> result = explain_search(*this, request);
  if (!result) log_error(kSearchTarget, "explain_memory_search", {{"error", result.error().message()}});
  return result;
}

}  // namespace quelm

// The dense leg of search: the records of one namespace nearest to a query vector, with the
// equality filters applied by a direct scan, a restricted index search or a check after the
// index search, chosen by the filters' estimated selectivity.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "base/id_index.h"
#include "db/cost_estimator.h"
#include "db/embedded.h"
#include "db/rank_fusion.h"
#include "db/record_listing.h"
#include "db/record_mapping.h"
#include "db/search_legs.h"
#include "db/vector_search.h"
#include "index/graph_search.h"
#include "index/hnsw_node.h"
#include "index/kernels.h"
#include "index/similarity.h"
#include "model/metrics.h"
#include "model/vector.h"
#include "storage/engine/node_stripes.h"
#include "storage/engine/shredded_rows.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

DenseStrategy dense_strategy(float selectivity) {
  if (selectivity < kDenseScanBelow) return DenseStrategy::Scan;
  if (selectivity < kDensePreFilterBelow) return DenseStrategy::PreFilter;
  return DenseStrategy::PostFilter;  // NaN included
}

uint64_t dense_fetch_count(DenseStrategy strategy, uint64_t k) {
  const bool pre = strategy == DenseStrategy::PreFilter;
  const uint64_t factor = pre ? 15 : 10;
  const uint64_t cap = pre ? 750 : 500;
  const uint64_t wide = k > cap / factor ? cap : k * factor;  // min(factor k, cap) without overflow
  return std::max(k, wide);
}

uint64_t restricted_fetch_count(uint64_t nodes, uint64_t admitted, uint64_t fetch, uint64_t k) {
  const uint64_t per_admitted = nodes / std::max<uint64_t>(admitted, 1);
  const uint64_t share = per_admitted == UINT64_MAX ? per_admitted : per_admitted + 1;
  const uint64_t wide_fetch = fetch > UINT64_MAX / 4 ? UINT64_MAX : fetch * 4;
  const uint64_t expected = k > UINT64_MAX / 3 / share ? UINT64_MAX : 3 * k * share;
  return std::min(nodes, std::max(wide_fetch, expected));
}

bool score_admitted_directly(uint64_t nodes, uint64_t admitted, uint64_t fetch, uint64_t k) {
  const uint64_t cost = admitted > UINT64_MAX / kDirectScoreCost ? UINT64_MAX : admitted * kDirectScoreCost;
  return cost <= restricted_fetch_count(nodes, admitted, fetch, k);
}

IndexType dense_route(const IndexPort& index, std::optional<IndexType> method) {
  if (method) return *method;
  const IndexType kind = index.index_kind();
  if (kind != IndexType::Hnsw) return kind;
  const uint64_t nodes = index.node_count();
  if (std::optional<uint64_t> flat = index.flat_threshold(); flat && nodes <= *flat) return IndexType::Flat;
  return nodes <= 9999 ? IndexType::Hnsw : IndexType::Ivf;
}

namespace {

void count_route(IndexType route) {
  switch (route) {
    case IndexType::Ivf: metrics::add(metrics::INDEX_ROUTING_IVF_TOTAL, 1); return;
    case IndexType::Flat: metrics::add(metrics::INDEX_ROUTING_FLAT_TOTAL, 1); return;
    default: metrics::add(metrics::INDEX_ROUTING_HNSW_TOTAL, 1); return;
  }
}

float filters_selectivity(const StorageEngine& engine, const Metadata& filters) {
  if (filters.empty()) return 1.0f;
  const CostEstimator estimator(engine.field_counts().value, engine.field_counts().mu, engine.index());
  float s = 1.0f;
  for (const auto& [field, value] : filters) s *= estimator.selectivity(field, FilterOp::Eq, value.to_field_value());
  return s;
}

// The direct-scan score of a vector of the query's length.
float vector_scan_score(std::span<const float> query, float query_norm, std::span<const float> v,
                        DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::SparseDot: return 0.0f;
    case DistanceMetric::Euclidean: return -kernels().euclidean_distance_sq(query, v);
    case DistanceMetric::Cosine: break;
  }
  const DotNorm dn = kernels().f32_dot_and_norm_b_sq(query, v);
  const float norm = std::sqrt(dn.norm_b_sq);
  if (query_norm < kMinQueryNorm || norm < kMinQueryNorm) return 0.0f;
  return dn.dot / (query_norm * norm);
}

// The direct-scan score of one record's vector; none when it has no vector of the query's length.
std::optional<float> scan_score(std::span<const float> query, float query_norm, const MemoryRecord& record,
                                DistanceMetric metric) {
  if (!record.vector || record.vector->size() != query.size()) return std::nullopt;
  return vector_scan_score(query, query_norm, *record.vector, metric);
}

// Scores the records as a direct scan does: sorted, cut to k, Euclidean scores as minus the
// distance, co-access recorded.
std::vector<MemorySearchHit> score_records_directly(const StorageEngine& engine, std::vector<MemoryRecord> records,
                                                    std::span<const float> query, uint64_t k, DistanceMetric metric) {
  const float query_norm = std::sqrt(kernels().f32_dot_product(query, query));
  std::vector<MemorySearchHit> hits;
  for (MemoryRecord& r : records) {
    const std::optional<float> score = scan_score(query, query_norm, r, metric);
    if (score) hits.push_back(MemorySearchHit{std::move(r), std::nullopt, *score});
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  if (metric == DistanceMetric::Euclidean) {
    for (MemorySearchHit& h : hits) h.score = -std::sqrt(std::max(-h.score, 0.0f));
  }
  record_search_co_access(engine, hits);
  return hits;
}

// The admitted ids of a restricted search, in one allocation and in no order. They are asked
// about once per search, for the index's candidates together (admitted_of): the candidates (a
// few hundred) are numbered in a small table that every admitted id is looked up in. A hash
// set of nodes allocated one by one cost more to build than the rest of the search (10,000
// admitted records: two thirds of a query), and sorting them for binary searches a tenth.
class AdmittedIds {
 public:
  AdmittedIds() = default;
  explicit AdmittedIds(std::vector<u128> ids) : ids_(std::move(ids)) {}

  // The ids listed; an id listed twice (the engine's field lists may) counts twice.
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const std::vector<u128>& ids() const { return ids_; }

  // Of `scored`, those admitted, in their order.
  std::vector<const Scored*> admitted_of(const std::vector<Scored>& scored) const {
    IdIndex numbers(scored.size());
    std::vector<uint32_t> number_of(scored.size());
    for (size_t i = 0; i < scored.size(); ++i) number_of[i] = numbers.insert(scored[i].id).first;
    std::vector<uint8_t> admitted(numbers.size(), 0);
    for (u128 id : ids_) {
      if (const uint32_t n = numbers.find(id); n != IdIndex::kAbsent) admitted[n] = 1;
    }
    std::vector<const Scored*> out;
    for (size_t i = 0; i < scored.size(); ++i) {
      if (admitted[number_of[i]]) out.push_back(&scored[i]);
    }
    return out;
  }

  // Keeps only the ids also in `more`, each once.
  void intersect(std::vector<u128> more) {
    sort_unique(ids_);
    sort_unique(more);
    std::vector<u128> both;
    both.reserve(std::min(ids_.size(), more.size()));
    std::set_intersection(ids_.begin(), ids_.end(), more.begin(), more.end(), std::back_inserter(both));
    ids_ = std::move(both);
  }

 private:
  static void sort_unique(std::vector<u128>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }

  std::vector<u128> ids_;
};

// Of the candidate records `ids`, those a direct scan could put among its first k, without
// reading every one: reading a record costs far more than scoring the index's copy of its
// vector. The candidates are scored by those copies and read best first in rounds (k, then
// twice as many as the round before) until k are visible and the next candidate scores after
// the k-th visible score; those scoring the same as it are read too, as the scan's order
// decides among them by key. A candidate whose copy is not in full floats is read in the
// first round. Each record read is scored again from its own vector; none is returned when a
// score differs from its copy's (a write between the two reads): the caller reads them all.
Result<std::optional<std::vector<MemoryRecord>>> records_by_index_vectors(
    const StorageEngine& engine, const IndexPort& index, std::vector<u128> ids, std::string_view namespace_,
    const Metadata& filters, std::span<const float> query, uint64_t k, DistanceMetric metric, ClockMs clock) {
  if (k == 0) return std::optional<std::vector<MemoryRecord>>(std::vector<MemoryRecord>{});
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const float query_norm = std::sqrt(kernels().f32_dot_product(query, query));
  std::vector<Scored> scored;
  std::vector<u128> first;  // read in the first round, whatever their scores
  scored.reserve(ids.size());
  for (u128 id : ids) {
    const std::optional<VectorRepresentations> copy = index.stored_vector(id);
    const vec::Full* full = copy ? copy->get_if<vec::Full>() : nullptr;
    if (full == nullptr || full->values.size() != query.size()) {
      first.push_back(id);
    } else {
      scored.push_back(Scored{id, vector_scan_score(query, query_norm, full->values, metric)});
    }
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (score_before(a.score, b.score)) return true;
    return !score_before(b.score, a.score) && a.id < b.id;
  });

  std::vector<MemoryRecord> out;
  std::vector<float> visible;  // the scores of `out`, ordered by the hit order's score rule
  size_t next = 0;
  // Whether k are visible and the next candidate scores after the k-th of them.
  auto done = [&] { return visible.size() >= k && score_before(visible[size_t(k) - 1], scored[next].score); };
  size_t round = size_t(k);
  std::vector<u128> batch = std::move(first);
  std::vector<std::optional<float>> expected(batch.size());  // none: scored from the record alone
  while (true) {
    const size_t end = round > SIZE_MAX - batch.size() ? SIZE_MAX : batch.size() + round;
    for (; batch.size() < end && next < scored.size(); ++next) {
      batch.push_back(scored[next].id);
      expected.push_back(scored[next].score);
    }
    const NodesById nodes = QUELM_TRY(search_nodes_by_id(engine, batch));
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto node = nodes.find(batch[i]);
      if (node == nodes.end()) continue;
      std::optional<MemoryRecord> record = visible_search_record(node->second, namespace_, filters, clock);
      if (!record) continue;
      const std::optional<float> score = scan_score(query, query_norm, *record, metric);
      if (expected[i]) {
        const bool same = score && (*score == *expected[i] || (std::isnan(*score) && std::isnan(*expected[i])));
        if (!same) return std::optional<std::vector<MemoryRecord>>{};
      }
      if (!score) continue;
      visible.insert(std::upper_bound(visible.begin(), visible.end(), *score, score_before), *score);
      out.push_back(std::move(*record));
    }
    batch.clear();
    expected.clear();
    if (next >= scored.size() || done()) break;
    round = round > SIZE_MAX / 2 ? SIZE_MAX : round * 2;
  }
  return std::optional<std::vector<MemoryRecord>>(std::move(out));
}

// The ids the engine's scalar index lists under every filter, intersected. Every write keeps that
// index in memory, so this is a copy of one list per filter where the payload index walks a
// keyspace range per filter (half of a query admitting 10,000 of 100,000 records). Its lists
// span every namespace: what they hold of other namespaces (and of nodes that are no memory
// records) is read and dropped by the record checks, so they serve only a namespace holding at
// least half of the records listed under a namespace. None then, without filters, and while a
// refill leaves the lists short: a missing id would be a missed hit. The filters' kinds are
// those decidable from rows, whose values the lists compare as the record checks do.
std::optional<AdmittedIds> admitted_by_field_lists(const StorageEngine& engine, std::string_view namespace_,
                                                   const Metadata& filters) {
  if (filters.empty()) return std::nullopt;
  const uint64_t mark = engine.field_lists_refill_mark();
  if (mark % 2 != 0) return std::nullopt;
  const size_t in_namespace =
      engine.field_value_listed(record_field::kNamespace, FieldValue::string(std::string(namespace_)));
  const size_t listed = engine.field_listed(record_field::kNamespace);
  if (in_namespace == 0 || in_namespace < listed - std::min(listed, in_namespace)) return std::nullopt;
  std::optional<AdmittedIds> admitted;
  for (const auto& [field, value] : filters) {
    Result<std::vector<u128>> ids = engine.ids_with_field_value(field, value.to_field_value());
    if (!ids) return std::nullopt;
    if (admitted) {
      admitted->intersect(std::move(*ids));
    } else {
      admitted.emplace(std::move(*ids));
    }
  }
  if (engine.field_lists_refill_mark() != mark) return std::nullopt;
  return admitted;
}

// The ids the payload index lists under every filter, intersected: one range per filter rather
// than one row read per record of the namespace. None when the indexes were never built or a
// lookup fails; the rows decide then. A stale entry is caught by the check of the record.
std::optional<AdmittedIds> admitted_by_payload_index(const StorageEngine& engine, std::string_view namespace_,
                                                     const Metadata& filters) {
  std::optional<AdmittedIds> admitted;
  for (const auto& [field, value] : filters) {
    Result<IndexedIds> listed = indexed_ids_by_filter(engine, namespace_, field, value, 0, std::nullopt);
    if (!listed || !listed->state_recorded) return std::nullopt;
    if (admitted) {
      admitted->intersect(std::move(listed->ids));
    } else {
      admitted.emplace(std::move(listed->ids));
    }
  }
  return admitted;
}

// The ids of the namespace whose rows pass every filter; when a row is missing or unreadable,
// the ids of the records that match the filters instead.
Result<AdmittedIds> admitted_ids(const Embedded& db, const StorageEngine& engine, std::string_view namespace_,
                                 const Metadata& filters) {
  if (filters_decidable_from_rows(filters)) {
    if (std::optional<AdmittedIds> listed = admitted_by_field_lists(engine, namespace_, filters)) {
      return std::move(*listed);
    }
    if (std::optional<AdmittedIds> indexed = admitted_by_payload_index(engine, namespace_, filters)) {
      return std::move(*indexed);
    }
  }
  IndexedIds listed = QUELM_TRY(indexed_ids_by_namespace(engine, namespace_, 0, std::nullopt));
  // Without filters the namespace index answers alone: reading every row of the namespace
  // would only confirm that each passes no filter.
  if (filters.empty() && listed.state_recorded) return AdmittedIds(std::move(listed.ids));
  std::vector<u128> admitted;
  bool rows_whole = true;
  for (u128 id : listed.ids) {
    Result<std::optional<ShreddedRow>> row = ShreddedRowStore::get(engine.partitions(), id);
    if (!row || !*row) {
      rows_whole = false;
      break;
    }
    const bool pass = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
      auto field = (*row)->find(f.first);
      return field != (*row)->end() && matches_shredded(field->second, FilterOp::Eq, f.second);
    });
    if (pass) admitted.push_back(id);
  }
  if (rows_whole) return AdmittedIds(std::move(admitted));
  admitted.clear();
  for (const MemoryRecord& r : QUELM_TRY(db.records_for_namespace(namespace_, filters))) admitted.push_back(r.node_id);
  return AdmittedIds(std::move(admitted));
}

// How the index route scores a record: the index's own scoring unit over the record's vector
// with the inverse norm the index caches for it, so that a record whose vector the index scored
// scores the same bits again; minus the distance under Euclidean where the graph walk serves,
// as that route reports it.
class IndexRouteScore {
 public:
  IndexRouteScore(const IndexPort& index, std::span<const float> query, DistanceMetric metric,
                  std::optional<IndexType> method)
      : prep_(QueryPrep::for_metric(query, metric)),
        minus_distance_(metric == DistanceMetric::Euclidean && graph_walk_serves(index, method)) {}

  // None for a record without a vector of the query's length: it is no hit of this search.
  std::optional<float> of(const MemoryRecord& record) const {
    if (!record.vector || record.vector->size() != prep_.q.size()) return std::nullopt;
    const std::span<const float> v = *record.vector;
    const float score = score_view(prep_, v, cached_norms_of(v).inv_norm, false);
    return minus_distance_ ? -std::sqrt(std::max(-score, 0.0f)) : score;
  }

 private:
  // The one route that reports Euclidean scores as minus the distance rather than its square.
  static bool graph_walk_serves(const IndexPort& index, std::optional<IndexType> method) {
    if (method && *method != IndexType::Hnsw && *method != IndexType::DiskAnn) return false;
    const IndexType kind = index.index_kind();
    if (kind == IndexType::Ivf || kind == IndexType::Scann) return false;
    const std::optional<uint64_t> flat = index.flat_threshold();
    return !(flat && index.node_count() <= *flat);
  }

  QueryPrep prep_;
  bool minus_distance_;
};

// The index's candidates, best first, as visible records of the namespace passing the filters
// (stale rows and stale index entries alike are caught here), at most k, each scored from the
// vector it is read with. The index scored its own copies, and a record may have been written
// since: a hit must not carry the score of a vector it no longer has.
Result<std::vector<MemorySearchHit>> index_hits(const StorageEngine& engine, const std::vector<Scored>& scored,
                                                std::string_view namespace_, const Metadata& filters,
                                                const AdmittedIds* admitted, uint64_t k, ClockMs clock,
                                                const IndexRouteScore& rescore, std::vector<u128>* read) {
  std::vector<const Scored*> candidates;
  if (admitted) {
    candidates = admitted->admitted_of(scored);
  } else {
    candidates.reserve(scored.size());
    for (const Scored& s : scored) candidates.push_back(&s);
  }
  // The candidates are read in rounds, best first: k of them, then twice as many as the round
  // before, until k are visible. The hits are those of one read of every candidate; but where
  // few records are hidden, one read of k records serves the search, not one of all it fetched.
  // Once a hit scores otherwise than the index said (its record was written after the index
  // scored it, or the index holds an approximate copy), the index's order no longer holds for
  // the hits: reading goes on while the next candidate's score could still place it among the
  // first k, and the hits are put in order by their own scores.
  std::vector<MemorySearchHit> hits;
  // The k best scores of the hits so far, the last of them in the hit order on top.
  std::priority_queue<float, std::vector<float>, bool (*)(float, float)> best(score_before);
  bool moved = false;
  auto enough = [&](const Scored& next) {
    return best.size() >= k && (!moved || !score_before(next.score, best.top()));
  };
  std::vector<u128> ids;
  size_t next = 0;
  size_t round = size_t(std::max<uint64_t>(k, 1));
  while (next < candidates.size() && !enough(*candidates[next])) {
    const size_t end = next + std::min(round, candidates.size() - next);
    ids.clear();
    for (size_t i = next; i < end; ++i) ids.push_back(candidates[i]->id);
    NodesById nodes = QUELM_TRY(search_nodes_by_id(engine, ids));
    if (read) read->insert(read->end(), ids.begin(), ids.end());
    for (; next < end && !enough(*candidates[next]); ++next) {
      const auto node = nodes.find(candidates[next]->id);
      if (node == nodes.end()) continue;
      std::optional<MemoryRecord> record =
          visible_search_record(std::move(node->second), namespace_, filters, clock);
      nodes.erase(node);
      const std::optional<float> score = record ? rescore.of(*record) : std::nullopt;
      if (!score) continue;
      const float said = candidates[next]->score;
      moved = moved || !(*score == said || (std::isnan(*score) && std::isnan(said)));
      best.push(*score);
      if (best.size() > k) best.pop();
      hits.push_back(MemorySearchHit{std::move(*record), std::nullopt, *score});
    }
    next = end;
    round = round > SIZE_MAX / 2 ? SIZE_MAX : round * 2;
  }
  if (moved) sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Every admitted record read and scored directly, for a restricted search the index could not
// fill and whose records moved under the index's copies (records_by_index_vectors).
Result<std::vector<MemorySearchHit>> score_all_admitted(const StorageEngine& engine, std::vector<u128> ids,
                                                        std::string_view namespace_, const Metadata& filters,
                                                        std::span<const float> query, uint64_t k,
                                                        DistanceMetric metric, ClockMs clock) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const NodesById nodes = QUELM_TRY(search_nodes_by_id(engine, ids));
  std::vector<MemoryRecord> records;
  for (u128 id : ids) {
    const auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    std::optional<MemoryRecord> record = visible_search_record(node->second, namespace_, filters, clock);
    if (record) records.push_back(std::move(*record));
  }
  return score_records_directly(engine, std::move(records), query, k, metric);
}

// How the dense leg made its list, for placing a record it did not list (DenseRescorer).
struct DenseTrace {
  bool direct = false;        // scored as a direct scan scores (else as the index route does)
  bool every_record = false;  // scored every record it could list: none scoring within the list is missing
  std::vector<u128> read;     // the index route's candidates whose records it read
};

// Places a record for fusion by the dense leg's own arithmetic (the direct scan's, or the index
// route's) over the record's vector. A leg that scored every record it could list misses none
// that scores within its list unless it read another write of it. One that took its candidates
// from the index misses records the index did not find (an approximate search) and must not
// count those: it missed this one for another write only when it read the record at another
// write, or when a writer of the node ran after the fused search's marks (taken before any leg
// read), so that the index's entry may have held another write while the leg searched. Without
// such a writer the entry and the record every leg read are of one write (node_stripes.h): the
// writer changes both holding the node's stripe. A delete is such a writer: a record another
// leg read before it is placed by the vector it was read with, as the search ordered before
// the delete would have listed it.
class DenseRescorer final : public LegRescorer {
 public:
  DenseRescorer(std::shared_ptr<const StorageEngine> engine, const NodeStripes::Snapshot& marks,
                const IndexPort& index, std::span<const float> query, DistanceMetric metric,
                std::optional<IndexType> method, DenseTrace trace)
      : engine_(std::move(engine)),
        marks_(marks),
        query_(query.begin(), query.end()),
        query_norm_(std::sqrt(kernels().f32_dot_product(query_, query_))),
        metric_(metric),
        route_(index, query_, metric, method),
        trace_(std::move(trace)) {
    std::sort(trace_.read.begin(), trace_.read.end());
  }
  DenseRescorer(const DenseRescorer&) = delete;  // route_ points into query_
  DenseRescorer& operator=(const DenseRescorer&) = delete;

  std::optional<float> score(const MemoryRecord& record) const override {
    if (!trace_.direct) return route_.of(record);
    const std::optional<float> score = scan_score(query_, query_norm_, record, metric_);
    // The scan reports Euclidean scores as minus the distance (score_records_directly).
    if (score && metric_ == DistanceMetric::Euclidean) return -std::sqrt(std::max(-*score, 0.0f));
    return score;
  }

  bool may_have_missed(const MemoryRecord& record) const override {
    return trace_.every_record || std::binary_search(trace_.read.begin(), trace_.read.end(), record.node_id) ||
           !engine_->node_unwritten_since(marks_, record.node_id);
  }

 private:
  std::shared_ptr<const StorageEngine> engine_;
  NodeStripes::Snapshot marks_;
  std::vector<float> query_;
  float query_norm_;
  DistanceMetric metric_;
  IndexRouteScore route_;  // over query_
  DenseTrace trace_;
};

Result<std::vector<Scored>> search_index(const IndexPort& index, std::span<const float> query, uint64_t fetch,
                                         DistanceMetric metric, std::optional<IndexType> method) {
  if (method) return index.search_with_method(*method, query, ALL_BITSET, fetch, metric);
  return index.search(query, ALL_BITSET, fetch, nullptr, metric);
}

// The dense leg; `trace` learns how its list was made.
Result<std::vector<MemorySearchHit>> run_dense_leg(const Embedded& db, const StorageEngine& engine,
                                                   const IndexPort& index, std::string_view namespace_,
                                                   std::span<const float> query, const Metadata& filters, uint64_t k,
                                                   DistanceMetric metric, std::optional<IndexType> method,
                                                   DenseTrace& trace) {
  const ClockMs clock = db.clock();
  const DenseStrategy strategy = dense_strategy(filters_selectivity(engine, filters));
  auto scan = [&]() -> Result<std::vector<MemorySearchHit>> {
    std::vector<MemoryRecord> records = QUELM_TRY(db.records_for_namespace(namespace_, filters));
    trace.direct = trace.every_record = true;
    return score_records_directly(engine, std::move(records), query, k, metric);
  };
  // Records chosen by the index's copies of their vectors, scored directly.
  auto best_by_copies = [&](std::vector<MemoryRecord> best) {
    trace.direct = true;
    trace.every_record = false;
    return score_records_directly(engine, std::move(best), query, k, metric);
  };
  if (strategy == DenseStrategy::Scan && !filters.empty()) {
    // The scan's candidates are those listed under its filters (in memory) or its first filter
    // (the payload index); the records that could make its first k are found from the index's
    // copies of their vectors.
    if (filters_decidable_from_rows(filters)) {
      if (std::optional<AdmittedIds> listed = admitted_by_field_lists(engine, namespace_, filters)) {
        std::optional<std::vector<MemoryRecord>> best = QUELM_TRY(records_by_index_vectors(
            engine, index, listed->ids(), namespace_, filters, query, k, metric, clock));
        if (best) return best_by_copies(std::move(*best));
        return scan();
      }
    }
    const auto& [field, value] = *filters.begin();
    IndexedIds listed = QUELM_TRY(indexed_ids_by_filter(engine, namespace_, field, value, 0, std::nullopt));
    if (listed.state_recorded) {
      std::optional<std::vector<MemoryRecord>> best = QUELM_TRY(records_by_index_vectors(
          engine, index, std::move(listed.ids), namespace_, filters, query, k, metric, clock));
      if (best) return best_by_copies(std::move(*best));
    }
    return scan();
  }

  // A restricted search keeps the admitted ids in a set and searches the whole index: the
  // index's own filter bits belong to graph nodes, not to records. Few admitted records are
  // scored directly instead, before the index is asked for a wide fetch to find them.
  const uint64_t nodes = index.node_count();
  const uint64_t fetch = dense_fetch_count(strategy, k);
  auto score_directly = [&](const AdmittedIds& admitted) -> Result<std::vector<MemorySearchHit>> {
    std::vector<u128> ids = admitted.ids();
    std::optional<std::vector<MemoryRecord>> best = QUELM_TRY(
        records_by_index_vectors(engine, index, ids, namespace_, filters, query, k, metric, clock));
    if (best) return best_by_copies(std::move(*best));
    trace.direct = trace.every_record = true;
    return score_all_admitted(engine, std::move(ids), namespace_, filters, query, k, metric, clock);
  };
  std::optional<AdmittedIds> admitted;
  if (strategy == DenseStrategy::PreFilter) {
    admitted = QUELM_TRY(admitted_ids(db, engine, namespace_, filters));
    if (admitted->empty()) {
      trace.every_record = true;
      return std::vector<MemorySearchHit>{};
    }
    if (score_admitted_directly(nodes, admitted->size(), fetch, k)) {
      // Scoring every admitted record is the flat route over them.
      count_route(IndexType::Flat);
      return score_directly(*admitted);
    }
  }
  // One route per search, however many times the index is asked.
  count_route(dense_route(index, method));
  const IndexRouteScore rescore(index, query, metric, method);
  std::vector<Scored> scored = QUELM_TRY(search_index(index, query, fetch, metric, method));
  std::vector<MemorySearchHit> hits = QUELM_TRY(index_hits(engine, scored, namespace_, filters,
                                                           admitted ? &*admitted : nullptr, k, clock, rescore,
                                                           &trace.read));
  if (!admitted && hits.size() < k && scored.size() >= fetch && fetch > 0) {
    // The index's best over every namespace held fewer than k of this namespace's records that
    // pass the filters (a namespace with a small share of the vectors): go on as a restricted
    // search over its own records, which may hold k nearer ones the cut left out.
    admitted = QUELM_TRY(admitted_ids(db, engine, namespace_, filters));
    if (admitted->size() > hits.size() && score_admitted_directly(nodes, admitted->size(), fetch, k)) {
      hits = QUELM_TRY(score_directly(*admitted));
      adjust_auto_tune(!hits.empty());
      return hits;
    }
  }
  if (admitted && hits.size() < k && admitted->size() > hits.size() && scored.size() >= fetch && fetch > 0) {
    // Once more, asking for enough candidates that k admitted ones are likely among them:
    // reading the ids from the index costs far less than reading every admitted record.
    const uint64_t wider = restricted_fetch_count(nodes, admitted->size(), fetch, k);
    if (wider > fetch) {
      scored = QUELM_TRY(search_index(index, query, wider, metric, method));
      hits = QUELM_TRY(index_hits(engine, scored, namespace_, filters, &*admitted, k, clock, rescore, &trace.read));
    }
  }
  if (admitted && hits.size() < k && admitted->size() > hits.size()) {
    // The index's best did not hold enough of the admitted records: score them all, as the
    // scan would, rather than all of the namespace.
    hits = QUELM_TRY(score_directly(*admitted));
    adjust_auto_tune(!hits.empty());
    return hits;
  }
  adjust_auto_tune(!hits.empty());
  if (hits.empty()) return scan();
  record_search_co_access(engine, hits);
  return hits;
}

// The dense leg, with the rescorer fusion asks when `marks` (and `rescorer`) are given.
Result<std::vector<MemorySearchHit>> dense_leg_hits(const Embedded& db, std::string_view namespace_,
                                                    std::span<const float> query, const Metadata& filters, uint64_t k,
                                                    DistanceMetric metric, std::optional<IndexType> method,
                                                    const NodeStripes::Snapshot* marks,
                                                    std::shared_ptr<const LegRescorer>* rescorer) {
  if (query.empty()) return std::vector<MemorySearchHit>{};
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  // One index for the whole call: a rebuild swapping in another does not reach this search.
  const std::shared_ptr<IndexPort> index = engine->index();
  // Before any route: the records scored directly would otherwise score a query of another
  // length as no match.
  QUELM_TRY(check_query_length(*index, query.size()));
  DenseTrace trace;
  std::vector<MemorySearchHit> hits =
      QUELM_TRY(run_dense_leg(db, *engine, *index, namespace_, query, filters, k, metric, method, trace));
  if (marks && rescorer) {
    *rescorer = std::make_shared<DenseRescorer>(engine, *marks, *index, query, metric, method, std::move(trace));
  }
  return hits;
}

}  // namespace

Result<std::vector<MemorySearchHit>> Embedded::vector_memory_search(std::string_view namespace_,
                                                                    std::span<const float> query,
                                                                    const Metadata& filters, uint64_t k,
                                                                    DistanceMetric metric,
                                                                    std::optional<IndexType> method) const {
  return dense_leg_hits(*this, namespace_, query, filters, k, metric, method, nullptr, nullptr);
}

Result<RankedLeg> Embedded::vector_leg(std::string_view namespace_, std::span<const float> query,
                                       const Metadata& filters, uint64_t k, DistanceMetric metric,
                                       std::optional<IndexType> method, const NodeStripes::Snapshot& marks) const {
  RankedLeg leg;
  leg.limit = k;
  leg.hits = QUELM_TRY(dense_leg_hits(*this, namespace_, query, filters, k, metric, method, &marks, &leg.rescorer));
  return leg;
}

}  // namespace quelm

// What the database hands back, as Python objects: graph nodes and the report types as
// plain dicts with fixed keys in a fixed order, search hits as `SearchHit` objects (records
// become `Record` objects through record_types.h), and the `roots` argument of the graph
// operations read into node ids.
//
// Every converter runs after the engine call, with the interpreter lock held, and builds new
// objects only: on failure the partly built object is released and an empty PyRef (nullopt)
// is returned with the error set.
#pragma once

#include "py_ref.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "db/export_file.h"
#include "db/graph_record.h"
#include "db/rank_fusion.h"
#include "db/search_request.h"

namespace quelm::py {

// {"id", "confidence_score", "importance", "hits", "last_accessed", "epoch", "tier",
//  "is_alive", "vector", "vector_dims", "fields", "edges"}; "tier" is "Hot" or "Cold",
// "vector" None when the node has no float vector, "edges" (target, label, weight) tuples.
PyRef node_to_pydict(const NodeRecord& node);

// {"records_exported", "namespaces", "path", "duration_ms"}.
PyRef export_report_to_pydict(const ExportReport& report);

// {"scanned_nodes", "indexed_vectors", "skipped_tombstones", "duration_ms",
//  "derived_rebuild_ms", "index_path", "success"}.
PyRef rebuild_report_to_pydict(const IndexRebuildReport& report);

// {"total_records", "batches_committed", "duration_ms"}: the bulk-import report's quarantined
// count is not shown. The template takes the report record of the import.
PyRef bulk_import_counts_to_pydict(uint64_t total_records, uint64_t batches_committed, uint64_t duration_ms);
template <class Report>
PyRef bulk_import_report_to_pydict(const Report& r) {
  return bulk_import_counts_to_pydict(r.total_records, r.batches_committed, r.duration_ms);
}

// {"route", "hits", "fusion_report"}; each hit {"identity", "score", "snippet",
// "matched_tokens", "matched_phrases", "bm25_terms", "rrf_text_rank", "rrf_vector_rank"}, each
// term {"token", "tf", "df", "doc_len", "contribution"}; the fusion report {"text_candidates",
// "vector_candidates", "fused_candidates", "rrf_k"} or None. The template takes the
// explanation record of an explained search (its route, hits and optional fusion report).
PyRef search_explanation_parts_to_pydict(std::string_view route, std::span<const SearchExplanationHit> hits,
                                         const std::optional<FusionReport>& fusion_report);
template <class Explanation>
PyRef search_explanation_to_pydict(const Explanation& e) {
  return search_explanation_parts_to_pydict(e.route, e.hits, e.fusion_report);
}

// A new list of new `SearchHit` objects, in the hits' order; each takes over its hit's record
// and score, and the hit's explanation is dropped.
PyRef search_hits_to_pylist(std::vector<MemorySearchHit> hits);

// The `roots` argument: a sequence (not a str) of ints in [0, 2^128), in order, duplicates
// kept. TypeError for a str, a non-sequence or a non-int item, OverflowError for an id out of
// range; each with the note "while processing 'roots'".
std::optional<std::vector<u128>> extract_roots(PyObject* obj);

// The `labels` argument of a filtered walk: a sequence (not a str) of label ids in [0, 2^32),
// with the same errors as `roots`, noted "while processing 'labels'".
std::optional<std::vector<uint32_t>> extract_labels(PyObject* obj);

}  // namespace quelm::py

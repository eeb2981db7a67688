/*
 * Flattens the metrics struct into key and value pairs, one row per field. The list is written by
 * hand, so a field added to the struct is reported only once it has a row here. The 42 rows match
 * kOperationalMetricsFieldCount, which has to change along with them.
 */
#include "db/handle_results.h"

namespace quelm {

// The keys view string literals, so they outlive both the struct and the returned vector. The
// values are copies taken at the call.
std::vector<std::pair<std::string_view, std::optional<uint64_t>>> OperationalMetrics::fields() const {
  return {
      {"startup_ms", startup_ms},
      {"wal_replay_ms", wal_replay_ms},
      {"wal_records_replayed", wal_records_replayed},
      {"ann_rebuild_ms", ann_rebuild_ms},
      {"ann_rebuild_scanned_nodes", ann_rebuild_scanned_nodes},
      {"derived_rebuild_ms", derived_rebuild_ms},
      {"text_index_rebuild_ms", text_index_rebuild_ms},
      {"text_postings_written", text_postings_written},
      {"text_index_repairs", text_index_repairs},
      {"text_lexical_queries", text_lexical_queries},
      {"text_lexical_query_ms", text_lexical_query_ms},
      {"text_candidates_scored", text_candidates_scored},
      {"text_consistency_audits", text_consistency_audits},
      {"text_consistency_audit_failures", text_consistency_audit_failures},
      {"hybrid_query_ms", hybrid_query_ms},
      {"hybrid_candidates_fused", hybrid_candidates_fused},
      {"planner_hybrid_queries", planner_hybrid_queries},
      {"planner_text_only_queries", planner_text_only_queries},
      {"planner_vector_only_queries", planner_vector_only_queries},
      {"records_exported", records_exported},
      {"records_imported", records_imported},
      {"import_errors", import_errors},
      {"derived_prefix_scans", derived_prefix_scans},
      {"derived_full_scan_fallbacks", derived_full_scan_fallbacks},
      {"process_rss_bytes", process_rss_bytes},
      {"process_virtual_bytes", process_virtual_bytes},
      {"hnsw_nodes_count", hnsw_nodes_count},
      {"hnsw_logical_bytes", hnsw_logical_bytes},
      {"mmap_resident_bytes", mmap_resident_bytes},
      {"volatile_cache_entries", volatile_cache_entries},
      {"volatile_cache_cap_bytes", volatile_cache_cap_bytes},
      {"jemalloc_allocated_bytes", jemalloc_allocated_bytes},
      {"jemalloc_active_bytes", jemalloc_active_bytes},
      {"jemalloc_metadata_bytes", jemalloc_metadata_bytes},
      {"jemalloc_resident_bytes", jemalloc_resident_bytes},
      {"jemalloc_mapped_bytes", jemalloc_mapped_bytes},
      {"jemalloc_retained_bytes", jemalloc_retained_bytes},
      {"index_routing_hnsw", index_routing_hnsw},
      {"index_routing_ivf", index_routing_ivf},
      {"index_routing_flat", index_routing_flat},
      {"deferred_links_waiting", deferred_links_waiting},
      {"deferred_links_ms", deferred_links_ms},
  };
}

}  // namespace quelm

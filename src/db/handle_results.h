// What the handle's operations answer where the answer is a record of its own: the
// capabilities and operational metrics (admin_ops.cc), a page of a listing
// (record_listing.cc) and an explained search (search_explain.cc). They sit below the handle,
// so that its header and the code of those operations both include them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/rank_fusion.h"
#include "db/search_request.h"
#include "model/value.h"

namespace quelm {

struct Capabilities {
  bool persistence = true;
  bool vector_search = true;
  bool iql_queries = true;
  bool read_only = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The process-wide counters as the handle reports them. The field order is the report's key
// order (callers build dictionaries from fields()), not the counters' layout order.
struct OperationalMetrics {
  uint64_t startup_ms = 0;
  uint64_t wal_replay_ms = 0;
  uint64_t wal_records_replayed = 0;
  uint64_t ann_rebuild_ms = 0;
  uint64_t ann_rebuild_scanned_nodes = 0;
  uint64_t derived_rebuild_ms = 0;
  uint64_t text_index_rebuild_ms = 0;
  uint64_t text_postings_written = 0;
  uint64_t text_index_repairs = 0;
  uint64_t text_lexical_queries = 0;
  uint64_t text_lexical_query_ms = 0;
  uint64_t text_candidates_scored = 0;
  uint64_t text_consistency_audits = 0;
  uint64_t text_consistency_audit_failures = 0;
  uint64_t hybrid_query_ms = 0;
  uint64_t hybrid_candidates_fused = 0;
  uint64_t planner_hybrid_queries = 0;
  uint64_t planner_text_only_queries = 0;
  uint64_t planner_vector_only_queries = 0;
  uint64_t records_exported = 0;
  uint64_t records_imported = 0;
  uint64_t import_errors = 0;
  uint64_t derived_prefix_scans = 0;
  uint64_t derived_full_scan_fallbacks = 0;
  uint64_t process_rss_bytes = 0;
  uint64_t process_virtual_bytes = 0;
  uint64_t hnsw_nodes_count = 0;
  uint64_t hnsw_logical_bytes = 0;
  std::optional<uint64_t> mmap_resident_bytes;  // present only when measured
  uint64_t volatile_cache_entries = 0;
  uint64_t volatile_cache_cap_bytes = 0;  // no volatile cache has a byte cap: always 0
  // No allocator reports these figures: always absent.
  std::optional<uint64_t> jemalloc_allocated_bytes;
  std::optional<uint64_t> jemalloc_active_bytes;
  std::optional<uint64_t> jemalloc_metadata_bytes;
  std::optional<uint64_t> jemalloc_resident_bytes;
  std::optional<uint64_t> jemalloc_mapped_bytes;
  std::optional<uint64_t> jemalloc_retained_bytes;
  // The dense leg's searches by the route that served them (the admitted records of a
  // restricted search scored directly count as flat), after the figures above so that those
  // keep their places.
  uint64_t index_routing_hnsw = 0;
  uint64_t index_routing_ivf = 0;
  uint64_t index_routing_flat = 0;
  // The background linking of the nodes an open registered without links: those still waiting
  // (0 once it is done) and the longest run's duration, from the open's end to the last link.
  uint64_t deferred_links_waiting = 0;
  uint64_t deferred_links_ms = 0;

  friend bool operator==(const OperationalMetrics&, const OperationalMetrics&) = default;

  // (key, value) for every field in declaration order; an absent value is nullopt.
  std::vector<std::pair<std::string_view, std::optional<uint64_t>>> fields() const;
};

inline constexpr size_t kOperationalMetricsFieldCount = 42;

// The records of a listing page.
struct MemoryListPage {
  std::vector<MemoryRecord> records;
  std::optional<uint64_t> next_cursor;  // present only when the index filled the page's window
};

// The routes of an explained search: which legs ran.
inline constexpr std::string_view kRouteEmpty = "empty";
inline constexpr std::string_view kRouteTextOnly = "text-only";
inline constexpr std::string_view kRouteVectorOnly = "vector-only";
inline constexpr std::string_view kRouteSparseOnly = "sparse-only";
inline constexpr std::string_view kRouteHybrid = "hybrid";

struct SearchExplanation {
  std::string route;  // one of the kRoute* texts
  std::vector<SearchExplanationHit> hits;  // in result order
  // Only when exactly the lexical and the dense leg were fused; counts before the cut to top_k.
  std::optional<FusionReport> fusion_report;

  friend bool operator==(const SearchExplanation&, const SearchExplanation&) = default;
};

}  // namespace quelm

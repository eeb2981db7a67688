// The id lookups over the namespace and payload indexes and the handle's listings built on them:
// records_for_namespace, list, count, list_namespaces and delete_by_filter.
#include "db/record_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/record_filters.h"
#include "db/saturating.h"
#include "db/validation.h"
#include "model/metrics.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

namespace {

// Calls `visit` with the node id of each entry under `prefix` in key order, until it returns
// false. Only a 16-byte value is a node id; anything else is not an entry.
template <typename Visit>
Status for_each_indexed_id(const StorageEngine& engine, BackendPartition partition, std::string_view prefix,
                           Visit&& visit) {
  std::unique_ptr<KeyValueIterator> it = QUELM_TRY(engine.partitions().scan_prefix_iter(partition, prefix));
  metrics::add(metrics::DERIVED_PREFIX_SCANS_TOTAL, 1);
  while (std::optional<Result<KeyValue>> item = it->next()) {
    if (!*item) return fail(std::move(*item).error());
    const std::string& value = (*item)->second;
    if (value.size() != 16) continue;
    if (!visit(u128_from_le_bytes(reinterpret_cast<const uint8_t*>(value.data())))) break;
  }
  return ok();
}

Result<IndexedIds> walk_index(const StorageEngine& engine, BackendPartition partition, std::string_view prefix,
                              uint64_t offset, std::optional<uint64_t> limit) {
  IndexedIds out;
  out.state_recorded = QUELM_TRY(load_derived_index_state(engine.partitions())).has_value();
  if (limit && *limit == 0) {
    metrics::add(metrics::DERIVED_PREFIX_SCANS_TOTAL, 1);
    return out;
  }
  uint64_t skipped = 0;
  QUELM_TRY(for_each_indexed_id(engine, partition, prefix, [&](u128 id) {
    // A value that is no entry uses up no offset.
    if (skipped < offset) {
      ++skipped;
      return true;
    }
    out.ids.push_back(id);
    return !limit || out.ids.size() < *limit;
  }));
  return out;
}

void drop_repeated_ids(std::vector<u128>& ids) {
  std::unordered_set<u128, KeyedU128Hash> seen;
  seen.reserve(ids.size());
  std::erase_if(ids, [&](u128 id) { return !seen.insert(id).second; });
}

// How a listing re-checks a record: equality filters, or the operator items that replace them.
struct RecordMatcher {
  std::string_view namespace_;
  const Metadata* filters = nullptr;
  const std::vector<MemoryFilterItem>* items = nullptr;
  ClockMs clock = now_ms;

  // The live record of a node when it belongs to the namespace and passes the filters.
  std::optional<MemoryRecord> admit(const UnifiedNode& node) const {
    std::optional<MemoryRecord> r = memory_record_from_node_inner(node, true, clock);
    if (!r || r->namespace_ != namespace_) return std::nullopt;
    const bool pass = items ? matches_advanced_filters(r->metadata, *items)
                            : filters == nullptr || matches_memory_filters(r->metadata, *filters);
    if (!pass) return std::nullopt;
    return r;
  }
};

Result<std::vector<MemoryRecord>> read_candidates(const StorageEngine& engine, const std::vector<u128>& ids,
                                                  const RecordMatcher& matcher, NodeReadOptions read = {}) {
  std::vector<MemoryRecord> out;
  if (ids.empty()) return out;
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.get_many(ids, read));
  out.reserve(nodes.size());
  for (const UnifiedNode& node : nodes) {
    if (std::optional<MemoryRecord> r = matcher.admit(node)) out.push_back(std::move(*r));
  }
  return out;
}

// Nodes a whole-database pass reads per page: what it holds at once, however large the database.
constexpr uint64_t kNodeScanPage = 1024;

// Calls `visit` with every stored node, a page at a time; `visit` returns false to stop early.
template <typename Visit>
Status for_each_stored_node(const StorageEngine& engine, Visit&& visit) {
  std::string cursor;
  while (true) {
    NodePage page = QUELM_TRY(engine.scan_nodes_page(cursor, kNodeScanPage));
    for (const UnifiedNode& node : page.nodes) {
      if (!visit(node)) return ok();
    }
    if (!page.next_cursor) return ok();
    cursor = std::move(*page.next_cursor);
  }
}

// The full scan of a database whose indexes were never built: matching records after the first
// `offset`, at most `limit` of them (all without a limit).
Result<std::vector<MemoryRecord>> fallback_scan(const StorageEngine& engine, const RecordMatcher& matcher,
                                                uint64_t offset, std::optional<uint64_t> limit) {
  metrics::add(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL, 1);
  std::vector<MemoryRecord> out;
  uint64_t skipped = 0;
  QUELM_TRY(for_each_stored_node(engine, [&](const UnifiedNode& node) {
    if (limit && out.size() >= *limit) return false;
    std::optional<MemoryRecord> r = matcher.admit(node);
    if (!r) return true;
    if (skipped < offset) {
      ++skipped;
      return true;
    }
    out.push_back(std::move(*r));
    return true;
  }));
  return out;
}

// The equality the index walk of a listing follows, if any: the first Eq item (with operator
// items) or the first equality filter, unless its value is a list, which has no index entry.
const std::pair<const std::string, Value>* first_indexable(const Metadata& filters) {
  if (filters.empty() || filters.begin()->second.is_list()) return nullptr;
  return &*filters.begin();
}

// The entries a listing walks: the payload index's under the equality it follows, else the
// namespace index's.
struct CandidateWalk {
  BackendPartition partition;
  std::string prefix;
};

Result<CandidateWalk> candidate_walk(std::string_view namespace_, const MemoryListOptions& options) {
  const auto by_filter = [&](std::string_view field, const Value& value) -> Result<CandidateWalk> {
    return CandidateWalk{BackendPartition::PayloadIndex, QUELM_TRY(payload_index_prefix(namespace_, field, value))};
  };
  if (options.filter_ops) {
    const auto eq = std::find_if(options.filter_ops->begin(), options.filter_ops->end(),
                                 [](const MemoryFilterItem& item) { return item.op == FilterOp::Eq; });
    if (eq != options.filter_ops->end() && !eq->value.is_list()) return by_filter(eq->field, eq->value);
  } else if (const auto* first = first_indexable(options.filters)) {
    return by_filter(first->first, first->second);
  }
  std::string prefix(namespace_);
  prefix.push_back('\0');
  return CandidateWalk{BackendPartition::NamespaceIndex, std::move(prefix)};
}

Result<IndexedIds> list_candidates(const StorageEngine& engine, std::string_view namespace_,
                                   const MemoryListOptions& options, uint64_t offset) {
  const CandidateWalk walk = QUELM_TRY(candidate_walk(namespace_, options));
  return walk_index(engine, walk.partition, walk.prefix, offset, options.limit);
}

Status check_list_options(const MemoryListOptions& options) {
  if (options.valid_window && options.valid_window->from_ms >= options.valid_window->to_ms) {
    return fail(Error::invalid_input(fmt::format("valid_window.from_ms ({}) must be < valid_window.to_ms ({})",
                                                 options.valid_window->from_ms, options.valid_window->to_ms)));
  }
  if (options.min_confidence) {
    const float c = *options.min_confidence;
    if (!std::isfinite(c) || c < 0.0f || c > 1.0f) {
      return fail(Error::invalid_input("SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"));
    }
  }
  return ok();
}

// Whether a record survives the validity, quarantine and confidence options of a listing.
bool passes_post_filters(const MemoryRecord& r, const MemoryListOptions& o, uint64_t now) {
  if (o.exclude_superseded && (r.superseded_by || (r.invalid_at_ms && now >= *r.invalid_at_ms))) return false;
  if (o.as_of_ms && (r.valid_at_ms > *o.as_of_ms || (r.invalid_at_ms && *o.as_of_ms >= *r.invalid_at_ms))) {
    return false;
  }
  if (o.valid_window &&
      (r.valid_at_ms >= o.valid_window->to_ms || (r.invalid_at_ms && o.valid_window->from_ms >= *r.invalid_at_ms))) {
    return false;
  }
  if (!o.include_quarantined && r.quarantined_at_ms) return false;
  // Written as "not (c <= confidence)" so that a NaN confidence is dropped.
  if (o.min_confidence && !(*o.min_confidence <= r.confidence)) return false;
  return true;
}

Result<MemoryListPage> list_page(const Embedded& db, std::string_view namespace_, const MemoryListOptions& options) {
  QUELM_TRY(validate_namespace(namespace_));
  QUELM_TRY(validate_metadata(options.filters));
  QUELM_TRY(check_list_options(options));
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  MemoryListPage page;
  if (options.limit == 0) return page;
  const uint64_t offset = options.cursor.value_or(0);

  IndexedIds found = QUELM_TRY(list_candidates(*engine, namespace_, options, offset));
  const bool window_full = found.ids.size() == options.limit;
  // With an offset the ids are taken as they come: dropping a repeat would shift the window.
  if (offset == 0) drop_repeated_ids(found.ids);
  RecordMatcher matcher{namespace_, &options.filters, options.filter_ops ? &*options.filter_ops : nullptr,
                        db.clock()};
  page.records = QUELM_TRY(read_candidates(*engine, found.ids, matcher));
  if (page.records.empty() && !found.state_recorded) {
    page.records = QUELM_TRY(fallback_scan(*engine, matcher, offset, options.limit));
  }
  const uint64_t now = db.now();
  std::erase_if(page.records, [&](const MemoryRecord& r) { return !passes_post_filters(r, options, now); });
  if (window_full) page.next_cursor = saturating_add(offset, options.limit);
  return page;
}

// Options of the pages count and delete_by_filter walk: every record that passes the items.
MemoryListOptions walk_options(const std::optional<std::vector<MemoryFilterItem>>& items, uint64_t limit) {
  MemoryListOptions o;
  o.filter_ops = items;
  o.limit = limit;
  o.include_quarantined = true;
  return o;
}

// Calls `visit` with the records list() would return page after page under `options` (whose
// limit is the page), in one walk of the entries: each run of `limit` ids read and judged as
// list() judges its page. Paging through list() walked the entries from the first again for
// every page, skipping the pages before it, so that n records stepped over n * n / (2 * limit)
// entries: 16 s to count 98,000 records. The records come without their vectors, which no walk
// looks at, and their reads leave the co-access statistics alone, which a run of a thousand
// records read together would fill with a million pairs that say nothing of what is used
// together. A database whose derived indexes were never recorded is listed page by page
// as before (each empty page falls back to a scan of the records).
template <typename Visit>
Status walk_listed(const Embedded& db, std::string_view namespace_, MemoryListOptions options, Visit&& visit) {
  QUELM_TRY(check_list_options(options));
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  if (!QUELM_TRY(load_derived_index_state(engine->partitions())).has_value()) {
    while (true) {
      MemoryListPage page = QUELM_TRY(db.list(namespace_, options));
      visit(page.records);
      if (!page.next_cursor) return ok();
      options.cursor = page.next_cursor;
    }
  }
  const CandidateWalk walk = QUELM_TRY(candidate_walk(namespace_, options));
  const RecordMatcher matcher{namespace_, &options.filters, options.filter_ops ? &*options.filter_ops : nullptr,
                              db.clock()};
  NodeReadOptions read;
  read.record_co_access = false;
  read.with_vectors = false;
  bool first = true;
  std::vector<u128> run;
  Status run_read = ok();
  const auto take_run = [&]() -> Status {
    // As list() does for its first page alone: a repeat further on would shift its window.
    if (first) drop_repeated_ids(run);
    first = false;
    std::vector<MemoryRecord> records = QUELM_TRY(read_candidates(*engine, run, matcher, read));
    const uint64_t now = db.now();
    std::erase_if(records, [&](const MemoryRecord& r) { return !passes_post_filters(r, options, now); });
    visit(records);
    run.clear();
    return ok();
  };
  QUELM_TRY(for_each_indexed_id(*engine, walk.partition, walk.prefix, [&](u128 id) {
    run.push_back(id);
    if (run.size() < options.limit) return true;
    run_read = take_run();
    return bool(run_read);
  }));
  QUELM_TRY(run_read);
  if (!run.empty()) QUELM_TRY(take_run());
  return ok();
}

Result<std::vector<MemoryRecord>> matching_records(const Embedded& db, std::string_view namespace_,
                                                   const Metadata& filters) {
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  const auto* first = filters.empty() ? nullptr : &*filters.begin();
  IndexedIds found = first ? QUELM_TRY(indexed_ids_by_filter(*engine, namespace_, first->first, first->second, 0,
                                                             std::nullopt))
                           : QUELM_TRY(indexed_ids_by_namespace(*engine, namespace_, 0, std::nullopt));
  drop_repeated_ids(found.ids);
  RecordMatcher matcher{namespace_, &filters, nullptr, db.clock()};
  std::vector<MemoryRecord> records = QUELM_TRY(read_candidates(*engine, found.ids, matcher));
  if (records.empty() && !found.state_recorded) {
    records = QUELM_TRY(fallback_scan(*engine, matcher, 0, std::nullopt));
  }
  std::stable_sort(records.begin(), records.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.node_id < b.node_id;
  });
  return records;
}

// The distinct namespaces of the namespace index, each found by one seek, so that the call
// costs the number of namespaces, not of records: a namespace's keys all begin with its name
// and a zero byte, so the first key above the name and a 01 byte is the next namespace's first
// (that bound itself, holding no zero byte, is no entry). A key without a zero byte is passed
// over; a name that is not UTF-8 is left out.
Result<bool> indexed_namespaces(const StorageEngine& engine, std::set<std::string>& names) {
  const StorageBackend& index = engine.partitions();
  std::unique_ptr<KeyValueIterator> it = QUELM_TRY(index.scan_prefix_iter(BackendPartition::NamespaceIndex, ""));
  bool any = false;
  while (std::optional<Result<KeyValue>> item = it->next()) {
    if (!*item) return fail(std::move(*item).error());
    any = true;
    const std::string& key = (*item)->first;
    const size_t zero = key.find('\0');
    if (zero == std::string::npos) continue;
    std::string past = key.substr(0, zero);
    if (is_valid_utf8(past)) names.insert(past);
    past.push_back('\x01');
    it = QUELM_TRY(index.scan_after_iter(BackendPartition::NamespaceIndex, past));
  }
  return any;
}

Result<std::vector<std::string>> namespaces_of(const Embedded& db) {
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  std::set<std::string> names;
  if (!QUELM_TRY(indexed_namespaces(*engine, names))) {
    QUELM_TRY(for_each_stored_node(*engine, [&](const UnifiedNode& node) {
      if (auto r = memory_record_from_node_inner(node, true, db.clock())) names.insert(std::move(r->namespace_));
      return true;
    }));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::string>> collect_keys(const Embedded& db, std::string_view namespace_,
                                              const std::vector<MemoryFilterItem>& filters) {
  std::vector<std::string> keys;
  QUELM_TRY(walk_listed(db, namespace_, walk_options(filters, kDeleteByFilterPageSize),
                        [&](std::vector<MemoryRecord>& records) {
                          for (MemoryRecord& r : records) keys.push_back(std::move(r.key));
                        }));
  return keys;
}

Result<uint64_t> delete_matching(const Embedded& db, std::string_view namespace_,
                                 const std::vector<MemoryFilterItem>& filters) {
  if (db.read_only()) return fail(read_only_handle_error());
  QUELM_TRY(validate_namespace(namespace_));
  if (filters.empty()) {
    return fail(Error::invalid_input(
        "delete_by_filter requires at least one filter item to prevent accidental full-namespace deletion. Use "
        "delete() to remove individual records."));
  }
  const std::vector<std::string> keys = QUELM_TRY(collect_keys(db, namespace_, filters));
  uint64_t deleted = 0;
  for (const std::string& key : keys) {
    if (!QUELM_TRY(db.delete_(namespace_, key))) continue;
    if (++deleted % kDeleteByFilterCheckpoint == 0) {
      log_info(kRecordListingTarget, "delete_by_filter: progress checkpoint",
               {{"namespace", namespace_}, {"deleted", deleted}});
    }
  }
  return deleted;
}

template <typename T>
Result<T> logged(std::string_view op, Result<T> result) {
  if (!result) log_error(kRecordListingTarget, fmt::format("{} failed", op), {{"error", result.error().message()}});
  return result;
}

}  // namespace

Result<IndexedIds> indexed_ids_by_namespace(const StorageEngine& engine, std::string_view namespace_, uint64_t offset,
                                            std::optional<uint64_t> limit) {
  std::string prefix(namespace_);
  prefix.push_back('\0');
  return walk_index(engine, BackendPartition::NamespaceIndex, prefix, offset, limit);
}

Result<IndexedIds> indexed_ids_by_filter(const StorageEngine& engine, std::string_view namespace_,
                                         std::string_view field, const Value& value, uint64_t offset,
                                         std::optional<uint64_t> limit) {
  const std::string prefix = QUELM_TRY(payload_index_prefix(namespace_, field, value));
  return walk_index(engine, BackendPartition::PayloadIndex, prefix, offset, limit);
}

Result<uint64_t> count_listed(const Embedded& db, std::string_view namespace_, const MemoryListOptions& options) {
  uint64_t total = 0;
  QUELM_TRY(walk_listed(db, namespace_, options,
                        [&](const std::vector<MemoryRecord>& records) { total += records.size(); }));
  return total;
}

Result<std::vector<MemoryRecord>> Embedded::records_for_namespace(std::string_view namespace_,
                                                                  const Metadata& filters) const {
  return logged("records_for_namespace", matching_records(*this, namespace_, filters));
}

Result<MemoryListPage> Embedded::list(std::string_view namespace_, const MemoryListOptions& options) const {
  log_info(kRecordListingTarget, "list", {{"namespace", namespace_}, {"limit", options.limit}});
  return logged("list", list_page(*this, namespace_, options));
}

Result<uint64_t> Embedded::count(std::string_view namespace_,
                                 const std::optional<std::vector<MemoryFilterItem>>& filters) const {
  log_info(kRecordListingTarget, "count", {{"namespace", namespace_}});
  if (Status s = validate_namespace(namespace_); !s) return logged<uint64_t>("count", fail(s.error()));
  return logged("count", count_listed(*this, namespace_, walk_options(filters, kCountPageSize)));
}

Result<std::vector<std::string>> Embedded::list_namespaces() const {
  log_info(kRecordListingTarget, "list_namespaces");
  return logged("list_namespaces", namespaces_of(*this));
}

Result<uint64_t> Embedded::delete_by_filter(std::string_view namespace_,
                                            const std::vector<MemoryFilterItem>& filters) const {
  log_info(kRecordListingTarget, "delete_by_filter", {{"namespace", namespace_}});
  Result<uint64_t> deleted = delete_matching(*this, namespace_, filters);
  if (deleted) {
    audit(AuditEvent::create("delete_by_filter", std::string(namespace_), "N/A", "ok",
                             fmt::format("{} records", *deleted)));
  }
  return logged("delete_by_filter", std::move(deleted));
}

}  // namespace quelm

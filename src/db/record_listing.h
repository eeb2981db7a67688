// The id lookups of the listings: which node ids a namespace holds, and which of them carry a
// metadata value, read from the namespace and payload indexes (derived_keys.h) rather than from
// every stored node. The handle's listings (records_for_namespace, list, count,
// list_namespaces, delete_by_filter; record_listing.cc) build on them and re-check every record
// they read against its stored node, so a stale index entry is harmless.
//
// Thread-safety: the lookups take no lock; the index scan and the state read are separate
// backend reads, so a write landing between them may be seen by one only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "db/handle_results.h"
#include "model/value.h"

namespace quelm {

class Embedded;
class StorageEngine;

// The ids of one lookup in index-key order, and whether the derived-index state record exists:
// without it the indexes were never built, and an empty answer cannot be believed.
struct IndexedIds {
  std::vector<u128> ids;
  bool state_recorded = false;
};

// The ids of the namespace's records in key order. Only entries whose value is exactly 16 bytes
// count: others are neither returned nor counted towards `offset` or `limit`. Each call adds 1
// to DERIVED_PREFIX_SCANS_TOTAL. Errors: the iterator's, an undecodable state record.
Result<IndexedIds> indexed_ids_by_namespace(const StorageEngine& engine, std::string_view namespace_, uint64_t offset,
                                            std::optional<uint64_t> limit);

// The same over the payload-index entries of (namespace, field, value), in record-key order.
// A list value (or a string holding a zero byte) fails before any scan, as
// payload_index_prefix does.
Result<IndexedIds> indexed_ids_by_filter(const StorageEngine& engine, std::string_view namespace_,
                                         std::string_view field, const Value& value, uint64_t offset,
                                         std::optional<uint64_t> limit);

// How many records list() would return page after page under `options` (whose limit is the
// page), counted in one walk of the index entries. Errors: those of list().
Result<uint64_t> count_listed(const Embedded& db, std::string_view namespace_, const MemoryListOptions& options);

// Records read per run by count and collected per page by delete_by_filter.
inline constexpr uint64_t kCountPageSize = 1000;
inline constexpr uint64_t kDeleteByFilterPageSize = 500;
// delete_by_filter reports its progress each time this many more records are gone.
inline constexpr uint64_t kDeleteByFilterCheckpoint = 1000;

}  // namespace quelm

// What the three search legs share once they have scored node ids: reading the candidates'
// nodes with one batched get_many, turning a node into a visible record of the namespace that
// passes the filters, and reporting the hits to the co-access statistics; and what makes a
// search's hits, read in several get_many calls (rounds, legs, namespaces), those of one moment.
//
// Thread-safety: the engine guards its reads; nothing here holds state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "db/record_mapping.h"
#include "db/search_request.h"
#include "index/index_port.h"
#include "model/node.h"

namespace quelm {

class StorageEngine;

using NodesById = std::unordered_map<u128, UnifiedNode, KeyedU128Hash>;

// The stored nodes among `ids` (one get_many), by id; absent ids are missing from the map. The
// read is not reported to the co-access statistics: the caller reports its hits.
Result<NodesById> search_nodes_by_id(const StorageEngine& engine, std::span<const u128> ids);

// The record of a candidate: present only when the node is a live record, not expired at
// clock(), of exactly this namespace and matching every equality filter.
std::optional<MemoryRecord> visible_search_record(const UnifiedNode& node, std::string_view namespace_,
                                                  const Metadata& filters, ClockMs clock);
// The same, taking the node's vector instead of copying it, for a node read for this one hit:
// a large top_k would otherwise hold every hit's vector twice until its read ends.
std::optional<MemoryRecord> visible_search_record(UnifiedNode&& node, std::string_view namespace_,
                                                  const Metadata& filters, ClockMs clock);

// Runs `search`, which returns the hits it found (held by the caller), until those hits are of
// one moment: a batch of their records landing between two of the search's reads would leave
// some hits from before it and some from after it. They are when no batch landed while the
// search read, or no writer of their nodes ran (the engine's node write marks), or else when one
// get_many of their nodes, which is of one moment, gives each hit's record again. After a few
// tries that were not, the last one holds off the engine's node writers while it runs. The
// tries after the first leave the metrics alone. The first failure of a try or of its check is
// returned.
Status search_at_one_moment(const StorageEngine& engine,
                            const std::function<Result<std::span<const MemorySearchHit>>()>& search);

// Reports two or more hits, in hit order, as read together.
void record_search_co_access(const StorageEngine& engine, const std::vector<MemorySearchHit>& hits);

// Whole milliseconds since `start`, truncated.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace quelm

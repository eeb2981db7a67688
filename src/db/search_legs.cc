#include "db/search_legs.h"

#include <utility>
#include <variant>
#include <vector>

#include "db/record_filters.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

Result<NodesById> search_nodes_by_id(const StorageEngine& engine, std::span<const u128> ids) {
  NodeReadOptions options;
  // The candidates read are not what the caller uses together: its hits are, and each leg
  // reports those once it has them (record_search_co_access).
  options.record_co_access = false;
  std::vector<UnifiedNode> nodes = QUELM_TRY(engine.get_many(ids, options));
  NodesById out;
  out.reserve(nodes.size());
  for (UnifiedNode& node : nodes) {
    const u128 id = node.id;
    out.try_emplace(id, std::move(node));
  }
  return out;
}

std::optional<MemoryRecord> visible_search_record(const UnifiedNode& node, std::string_view namespace_,
                                                  const Metadata& filters, ClockMs clock) {
  std::optional<MemoryRecord> record = memory_record_from_node_inner(node, /*check_expiry=*/true, clock);
  if (!record || record->namespace_ != namespace_) return std::nullopt;
  if (!matches_memory_filters(record->metadata, filters)) return std::nullopt;
  return record;
}

std::optional<MemoryRecord> visible_search_record(UnifiedNode&& node, std::string_view namespace_,
                                                  const Metadata& filters, ClockMs clock) {
  auto* full = std::get_if<vec::Full>(&node.vector.variant());
  std::vector<float> values;
  if (full) values.swap(full->values);
  std::optional<MemoryRecord> record = visible_search_record(std::as_const(node), namespace_, filters, clock);
  if (record && full) record->vector = std::move(values);
  return record;
}

void record_search_co_access(const StorageEngine& engine, const std::vector<MemorySearchHit>& hits) {
  if (hits.size() < 2) return;
  std::vector<u128> ids;
  ids.reserve(hits.size());
  for (const MemorySearchHit& h : hits) ids.push_back(h.record.node_id);
  engine.note_read_together(ids);
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace quelm

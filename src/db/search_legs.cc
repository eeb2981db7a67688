#include "db/search_legs.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "db/record_filters.h"
#include "model/metrics.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// The tries of a search whose hits were not of one moment before the one that holds off the
// writers: each failed only when a write of its hits landed while it read.
constexpr int kSearchTriesBesideWriters = 3;

// Whether two records of one key were left by the same write: a put or a supersede moves the
// version or the update time, a delete and a put again in the same millisecond the content.
bool same_write_left(const MemoryRecord& a, const MemoryRecord& b) {
  return a.version == b.version && a.updated_at_ms == b.updated_at_ms && a.created_at_ms == b.created_at_ms &&
         a.payload == b.payload && a.metadata == b.metadata && a.superseded_by == b.superseded_by;
}

// The engine's write marks a search notes before it reads.
struct SearchMarks {
  uint64_t batches = 0;
  NodeStripes::Snapshot stripes{};
};

// Whether `hits`, read after `marks` were taken, are of one moment (search_at_one_moment). Only
// a batch can be read in part: a single write is read whole or not at all, whatever the search
// read around it.
Result<bool> hits_of_one_moment(const StorageEngine& engine, const SearchMarks& marks,
                                std::span<const MemorySearchHit> hits) {
  if (engine.no_node_batch_since(marks.batches)) return true;
  const bool written = std::any_of(hits.begin(), hits.end(), [&](const MemorySearchHit& h) {
    return !engine.node_unwritten_since(marks.stripes, h.record.node_id);
  });
  if (!written) return true;
  std::vector<u128> ids;
  ids.reserve(hits.size());
  for (const MemorySearchHit& h : hits) ids.push_back(h.record.node_id);
  NodeReadOptions options;
  options.record_co_access = false;
  options.with_vectors = false;
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.get_many(ids, options));
  NodesById by_id;
  by_id.reserve(nodes.size());
  for (const UnifiedNode& node : nodes) by_id.try_emplace(node.id, node);
  for (const MemorySearchHit& h : hits) {
    const auto node = by_id.find(h.record.node_id);
    if (node == by_id.end()) return false;
    const std::optional<MemoryRecord> now =
        memory_record_from_node_inner(node->second, /*check_expiry=*/false);
    if (!now || !same_write_left(*now, h.record)) return false;
  }
  return true;
}

}  // namespace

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

Status search_at_one_moment(const StorageEngine& engine,
                            const std::function<Result<std::span<const MemorySearchHit>>()>& search) {
  // A search is counted once: the tries after the first leave the metrics alone.
  std::optional<metrics::MutedHere> again;
  for (int tries = 1; tries < kSearchTriesBesideWriters; ++tries) {
    SearchMarks marks;
    marks.batches = engine.node_batch_mark();
    marks.stripes = engine.node_write_marks();
    const std::span<const MemorySearchHit> hits = QUELM_TRY(search());
    if (QUELM_TRY(hits_of_one_moment(engine, marks, hits))) return ok();
    if (!again) again.emplace();
  }
  // No writer of any node runs now: each read of the search sees this moment, and the checks of
  // any search nested in it find their marks unmoved.
  const NodeStripes::ReadHold hold = engine.hold_off_node_writers();
  QUELM_TRY(search());
  return ok();
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace quelm

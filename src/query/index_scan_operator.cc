/*
 * Turns an index's candidate list into rows in key order. open collects the ids, sorts them and
 * drops repeats; next then hands out one row per call and has fetch_chunk load more when the
 * current chunk is used up. Between calls, next_id_ marks the place in the id list and cursor_ the
 * place in the chunk.
 */
#include "query/index_scan_operator.h"

#include <fmt/format.h>

#include <algorithm>

#include "model/value.h"

namespace quelm::query {

namespace {

bool by_key(const NodeId& a, const NodeId& b) { return node_key_rank(a) < node_key_rank(b); }

}  // namespace

bool index_answers(const RelCondition& condition) { return condition.op != RelOp::Neq; }

// target_ is parsed from the member entity_, as the parameter has been moved from by then; entity_
// must stay declared before target_.
PhysicalIndexScan::PhysicalIndexScan(std::string entity, RelCondition condition, ExecContext ctx)
    : entity_(std::move(entity)),
      target_(parse_entity_target(entity_)),
      condition_(std::move(condition)),
      ctx_(std::move(ctx)),
      ids_share_(ctx_.budget),
      chunk_share_(ctx_.budget) {}

Status PhysicalIndexScan::open() {
  QUELM_TRY(close());
  if (condition_.op == RelOp::Eq) {
    ids_ = QUELM_TRY(ctx_.source->ids_with_field_value(condition_.field, condition_.value));
  } else {
    ids_ = QUELM_TRY(ctx_.source->ids_where_field(condition_.field, [this](const FieldValue& stored) {
      return relop_passes(&stored, condition_.op, condition_.value);
    }));
  }
  QUELM_TRY(ids_share_.add(ids_.size() * sizeof(NodeId)));
  // Sorting ranks as plain ids gives key order. The second pass below turns the ranks back into
  // ids, which relies on node_key_rank being its own inverse.
  for (NodeId& id : ids_) id = node_key_rank(id);
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  for (NodeId& id : ids_) id = node_key_rank(id);
  return ok();
}

Status PhysicalIndexScan::fetch_chunk() {
  const size_t n = std::min(kScanChunk, ids_.size() - next_id_);
  chunk_.clear();
  cursor_ = 0;
  chunk_share_.reset();
  // Reserves the least that n rows can take before the read, so a spent budget fails first; the
  // measured size replaces it below.
  QUELM_TRY(chunk_share_.add(n * kMinRowBytes));
  const std::span<const NodeId> ids(ids_.data() + next_id_, n);
  // Advances by ids asked for, not rows received, so a short or empty chunk still moves the scan
  // on.
  next_id_ += n;
  chunk_ = QUELM_TRY(ctx_.source->get_many(ids));
  // A source may give cached nodes first; the rows go out in key order whatever it gives.
  const auto in_key_order = [](const UnifiedNode& a, const UnifiedNode& b) { return by_key(a.id, b.id); };
  if (!std::is_sorted(chunk_.begin(), chunk_.end(), in_key_order)) {
    std::stable_sort(chunk_.begin(), chunk_.end(), in_key_order);
  }
  uint64_t bytes = 0;
  for (const UnifiedNode& row : chunk_) bytes += row_bytes(row);
  chunk_share_.reset();
  return chunk_share_.add(bytes);
}

RowResult PhysicalIndexScan::next() {
  for (;;) {
    if (cursor_ == chunk_.size()) {
      if (next_id_ == ids_.size()) return std::nullopt;
      QUELM_TRY(fetch_chunk());
      continue;
    }
    UnifiedNode& row = chunk_[cursor_++];
    if (!relop_passes(row.get_field(condition_.field), condition_.op, condition_.value)) continue;
    if (!entity_admits(target_, entity_, row, ctx_.now)) continue;
    return std::optional<UnifiedNode>(std::move(row));
  }
}

Status PhysicalIndexScan::close() {
  ids_.clear();
  ids_.shrink_to_fit();
  next_id_ = 0;
  chunk_.clear();
  chunk_.shrink_to_fit();
  cursor_ = 0;
  ids_share_.reset();
  chunk_share_.reset();
  return ok();
}

std::string PhysicalIndexScan::describe() const {
  return fmt::format("IndexScan[{}, {} {} {}]", entity_, condition_.field, rel_op_name(condition_.op),
                     Value::from_field_value(condition_.value).debug());
}

}  // namespace quelm::query

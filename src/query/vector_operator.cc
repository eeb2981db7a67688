/*
 * PhysicalVectorSearch loads its whole candidate list in open and serves it from memory without
 * scoring, while PhysicalVectorRefine scores the rows of its child one at a time against the query
 * vector. Both loop in next until a row passes or the input ends.
 */
#include "query/vector_operator.h"

#include <fmt/format.h>

#include "index/similarity.h"
#include "query/scan_operator.h"

namespace quelm::query {

PhysicalVectorSearch::PhysicalVectorSearch(std::string query_vec, float min_score, std::vector<NodeId> candidates,
                                           ExecContext ctx)
    : query_vec_(std::move(query_vec)),
      min_score_(min_score),
      candidates_(std::move(candidates)),
      ctx_(std::move(ctx)),
      share_(ctx_.budget) {}

Status PhysicalVectorSearch::open() {
  QUELM_TRY(close());
  // A minimum charge before the fetch lets the budget refuse a long list before its rows are
  // loaded; the real size replaces it below.
  QUELM_TRY(share_.add(candidates_.size() * sizeof(UnifiedNode)));
  rows_ = QUELM_TRY(ctx_.source->get_many(candidates_));
  uint64_t bytes = 0;
  for (const UnifiedNode& row : rows_) bytes += row_bytes(row);
  share_.reset();
  return share_.add(bytes);
}

RowResult PhysicalVectorSearch::next() {
  while (cursor_ < rows_.size()) {
    UnifiedNode& row = rows_[cursor_++];
    if (hidden_record(row, HideRule::Listing, ctx_.now)) continue;
    return std::optional<UnifiedNode>(std::move(row));
  }
  return std::nullopt;
}

Status PhysicalVectorSearch::close() {
  rows_.clear();
  rows_.shrink_to_fit();
  cursor_ = 0;
  share_.reset();
  return ok();
}

std::string PhysicalVectorSearch::describe() const {
  return fmt::format("VectorSearch[{:?}, min {}, {} candidates]", query_vec_, min_score_, candidates_.size());
}

RowResult PhysicalVectorRefine::next() {
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(child_->next());
    if (!row || !query_vector_) return row;
    const std::optional<float> similarity = cosine_similarity(row->vector, *query_vector_);
    // A similarity equal to min_score_ passes; a NaN compares false, so its row is dropped.
    if (similarity && *similarity >= min_score_) return row;
  }
}

std::string PhysicalVectorRefine::describe() const {
  return fmt::format("VectorRefine[{:?}, min {}]", query_vec_, min_score_);
}

}  // namespace quelm::query

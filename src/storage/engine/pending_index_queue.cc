#include "storage/engine/pending_index_queue.h"

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"

namespace quelm {

namespace {
constexpr std::string_view kTarget = "quelmdb::storage";
}  // namespace

Status DrainOutcome::status() const {
  if (failures.empty()) return ok();
  if (failures.size() == 1) return tl::unexpected(failures.front().error);
  std::string text = fmt::format("{} vector-index operations failed:", failures.size());
  for (const PendingOpFailure& f : failures) text += fmt::format(" [{}: {}]", u128_to_string(f.id), f.error.message());
  return tl::unexpected(Error::generic(std::move(text)));
}

Status validate_pending_op(const IndexPort& index, const PendingHnswOp& op) {
  if (op.remove) return ok();
  if (const auto* q = op.vector.get_if<vec::Sq8>(); q != nullptr && !std::isfinite(q->scale)) {
    return tl::unexpected(Error::invalid_input("cannot index node " + u128_to_string(op.id) +
                                               ": vector has a non-finite component"));
  }
  std::optional<std::vector<float>> floats = op.vector.to_f32();
  if (!floats) return ok();
  double norm_sq = 0;
  for (float x : *floats) {
    if (!std::isfinite(x)) {
      return tl::unexpected(Error::invalid_input("cannot index node " + u128_to_string(op.id) +
                                                 ": vector has a non-finite component"));
    }
    norm_sq += double{x} * x;
  }
  if (index.distance_metric() == DistanceMetric::Cosine && (floats->empty() || std::sqrt(norm_sq) < 1e-12)) {
    return tl::unexpected(Error::invalid_input("cannot index node " + u128_to_string(op.id) +
                                               ": zero-norm vector is undefined under cosine similarity"));
  }
  return ok();
}

size_t PendingIndexQueue::push(PendingHnswOp op) {
  size_t n;
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    n = ops_.size();
  }
  if (n >= kHnswBatchSize) log_event(LogLevel::Trace, kTarget, "HNSW pending batch reached HNSW_BATCH_SIZE", {{"batch_len", n}});
  return n;
}

std::vector<PendingHnswOp> PendingIndexQueue::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(ops_, {});
}

size_t PendingIndexQueue::size() const {
  std::lock_guard lock(mu_);
  return ops_.size();
}

DrainOutcome apply_pending_ops(IndexPort& index, std::vector<PendingHnswOp> ops) {
  DrainOutcome out;
  out.took_any = !ops.empty();
  for (PendingHnswOp& op : ops) {
    if (op.remove) {
      index.remove_node(op.id);
      ++out.applied;
      continue;
    }
    Status s = index.add_node(op.id, std::move(op.bitset), std::move(op.vector), op.storage_offset);
    if (s) {
      ++out.applied;
    } else {
      out.failures.push_back({op.id, std::move(s.error())});
    }
  }
  return out;
}

DrainOutcome drain_hnsw_batch_locked(PendingIndexQueue& queue, IndexPort& index) {
  return apply_pending_ops(index, queue.take_all());
}

Status try_push_pending_hnsw(PendingIndexQueue& queue, std::timed_mutex& insert_lock, IndexPort& index,
                             PendingHnswOp op) {
  queue.push(std::move(op));
  std::unique_lock lock(insert_lock, std::try_to_lock);
  if (!lock.owns_lock()) return ok();
  return drain_hnsw_batch_locked(queue, index).status();
}

bool TxnManager::is_open(uint64_t txn) const {
  std::lock_guard lock(open_mu_);
  return open_.contains(txn);
}

void TxnManager::push(uint64_t txn, BufferedWrite write) {
  std::lock_guard lock(writes_mu_);
  writes_[txn].push_back(std::move(write));
}

size_t TxnManager::buffered_count(uint64_t txn) const {
  std::lock_guard lock(writes_mu_);
  auto it = writes_.find(txn);
  return it == writes_.end() ? 0 : it->second.size();
}

}  // namespace quelm

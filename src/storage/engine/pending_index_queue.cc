/*
 * Queues vector-index operations under a mutex and applies them to the index in the order they
 * were pushed, gathering failures into a DrainOutcome. It also keeps the set of open transactions
 * and the writes buffered for each, under two separate mutexes.
 */
#include "storage/engine/pending_index_queue.h"

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "index/kernels.h"
#include "storage/engine/log_targets.h"

namespace quelm {

// A lone failure keeps its own error and kind; several are folded into one generic error that
// lists each id and message.
Status DrainOutcome::status() const {
  if (failures.empty()) return ok();
  if (failures.size() == 1) return tl::unexpected(failures.front().error);
  std::string text = fmt::format("{} vector-index operations failed:", failures.size());
  for (const PendingOpFailure& f : failures) text += fmt::format(" [{}: {}]", u128_to_string(f.id), f.error.message());
  return tl::unexpected(Error::generic(std::move(text)));
}

Status validate_index_vector(const IndexPort& index, u128 id, const VectorRepresentations& vector) {
  auto refuse = [id](std::string_view why) {
    return tl::unexpected(Error::invalid_input("cannot index node " + u128_to_string(id) + ": " + std::string(why)));
  };
  if (const auto* q = vector.get_if<vec::Sq8>(); q != nullptr && !std::isfinite(q->scale)) {
    return refuse("vector has a non-finite component");
  }
  std::optional<std::vector<float>> floats = vector.to_f32();
  // A representation with no float form passes without the checks below.
  if (!floats) return ok();
  for (float x : *floats) {
    if (!std::isfinite(x)) return refuse("vector has a non-finite component");
  }
  // The norm exactly as the index computes it before it refuses a direction-less vector.
  if (index.distance_metric() == DistanceMetric::Cosine) {
    // The vector is given as both operands because only the squared norm is wanted: (3, 4) gives
    // 25, so a norm of 5.
    const float norm = std::sqrt(kernels().f32_dot_and_norm_b_sq(*floats, *floats).norm_b_sq);
    if (floats->empty() || norm < kEps) return refuse("zero-norm vector is undefined under cosine similarity");
  }
  return ok();
}

Status validate_pending_op(const IndexPort& index, const PendingHnswOp& op) {
  if (op.remove) return ok();
  return validate_index_vector(index, op.id, op.vector);
}

size_t PendingIndexQueue::push(PendingHnswOp op) {
  size_t n;
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    n = ops_.size();
  }
  // Reaching the batch size is only logged, after the mutex is let go; draining is left to the
  // caller.
  if (n >= kHnswBatchSize) log_event(LogLevel::Trace, kStorageTarget, "HNSW pending batch reached HNSW_BATCH_SIZE",
                                     {{"batch_len", n}});
  return n;
}

std::vector<PendingHnswOp> PendingIndexQueue::take_all() {
  std::lock_guard lock(mu_);
  // Swapping in an empty list keeps the lock short and hands each operation to exactly one drain.
  return std::exchange(ops_, {});
}

size_t PendingIndexQueue::size() const {
  std::lock_guard lock(mu_);
  return ops_.size();
}

// A failed add does not stop the loop, so later operations still run. Vectors and bitsets are
// moved into the index, and a failure keeps only the id and error.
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

// Called with the insert lock held, so that taking and applying are one step and a later batch
// cannot overtake an earlier one.
DrainOutcome drain_hnsw_batch_locked(PendingIndexQueue& queue, IndexPort& index) {
  return apply_pending_ops(index, queue.take_all());
}

Status try_push_pending_hnsw(PendingIndexQueue& queue, std::timed_mutex& insert_lock, IndexPort& index,
                             PendingHnswOp op) {
  queue.push(std::move(op));
  std::unique_lock lock(insert_lock, std::try_to_lock);
  // When the lock is taken, ok means queued, not indexed: the operation waits for a later drain.
  if (!lock.owns_lock()) return ok();
  return drain_hnsw_batch_locked(queue, index).status();
}

void TxnManager::open(uint64_t txn) {
  std::lock_guard lock(open_mu_);
  open_.insert(txn);
}

// Empty both when no transaction is open and when several are.
std::optional<uint64_t> TxnManager::sole_open() const {
  std::lock_guard lock(open_mu_);
  if (open_.size() != 1) return std::nullopt;
  return *open_.begin();
}

// Returns a copy, so the caller can walk it without the lock; an unknown transaction gives an
// empty list.
std::vector<TxnManager::BufferedWrite> TxnManager::buffered(uint64_t txn) const {
  std::lock_guard lock(writes_mu_);
  auto it = writes_.find(txn);
  return it == writes_.end() ? std::vector<BufferedWrite>{} : it->second;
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

#pragma once

// The hand-over of vector-index additions from the write road to the index, and the engine's
// (inert) transaction buffer.
//
// An insert queues its node's addition and drains the queue while it holds the engine's insert
// lock, so the index sees additions in queue order and drains never overlap. A drain applies
// every taken operation: one that fails is reported with its id and error and does not keep the
// ones after it out of the index. The common failures (non-finite components, a zero vector
// under cosine) are refused by validate_pending_op before anything is queued.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/node.h"
#include "model/vector.h"

namespace quelm {

// Queue length at which a push reports a trace event; it does not trigger a drain.
inline constexpr size_t kHnswBatchSize = 64;

struct PendingHnswOp {
  VectorRepresentations vector;
  u128 id = 0;
  uint64_t storage_offset = 0;  // low six bits: the vector-store segment
  FilterBitset bitset;
  bool remove = false;
};

// One queued operation that the index refused.
struct PendingOpFailure {
  u128 id = 0;
  Error error;
};

// What one drain did. took_any is false when the queue was empty.
struct DrainOutcome {
  bool took_any = false;
  size_t applied = 0;
  std::vector<PendingOpFailure> failures;

  // Success when nothing failed; otherwise the single failure's error, or one error naming
  // every failed id and its error.
  Status status() const;
};

// Refuses a vector the index would refuse to add as a new node: a non-finite component (or
// scale), or under cosine a norm below kEps computed as the index computes it. InvalidInput
// "cannot index node <id>: ...", the index's own text.
Status validate_index_vector(const IndexPort& index, u128 id, const VectorRepresentations& vector);
// Refuses, before it is queued, an addition the index would refuse for its vector alone.
Status validate_pending_op(const IndexPort& index, const PendingHnswOp& op);

// The queue of vector-index operations. Thread-safe: mu_ is held only to append or to take the
// whole list out, never while the index is called.
class PendingIndexQueue {
 public:
  // Appends; returns the new length (and reports a trace event at kHnswBatchSize or more).
  size_t push(PendingHnswOp op);
  // Takes the whole list out, leaving the queue empty.
  std::vector<PendingHnswOp> take_all();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<PendingHnswOp> ops_;  // guarded by mu_, in arrival order
};

// Applies every operation in order to the index; failures are collected, never short-cut.
DrainOutcome apply_pending_ops(IndexPort& index, std::vector<PendingHnswOp> ops);

// Drains the queue into the index. The caller holds the engine's insert lock.
DrainOutcome drain_hnsw_batch_locked(PendingIndexQueue& queue, IndexPort& index);

// Queues op, then drains when the insert lock is free at this moment (otherwise its holder
// drains). Fails only with the failures of that drain.
Status try_push_pending_hnsw(PendingIndexQueue& queue, std::timed_mutex& insert_lock, IndexPort& index,
                             PendingHnswOp op);

// The transaction buffer. No operation of the system opens a transaction, so the set of open
// transactions stays empty and writes take their direct road; the counter stays 1 for the
// engine's life and is what inserts store as their transaction number. Thread-safe: each
// container has its own mutex.
class TxnManager {
 public:
  struct BufferedInsert { UnifiedNode node; };
  struct BufferedDelete { u128 id = 0; };
  using BufferedWrite = std::variant<BufferedInsert, BufferedDelete>;

  uint64_t current_txn() const { return counter_; }
  // Registers a transaction as open (nothing in the system does; tests do).
  void open(uint64_t txn);
  bool is_open(uint64_t txn) const;
  // The open transaction when exactly one is open.
  std::optional<uint64_t> sole_open() const;
  void push(uint64_t txn, BufferedWrite write);
  size_t buffered_count(uint64_t txn) const;
  // A copy of a transaction's buffered writes, in write order.
  std::vector<BufferedWrite> buffered(uint64_t txn) const;

 private:
  const uint64_t counter_ = 1;
  mutable std::mutex open_mu_;
  std::set<uint64_t> open_;  // guarded by open_mu_
  mutable std::mutex writes_mu_;
  std::unordered_map<uint64_t, std::vector<BufferedWrite>> writes_;  // guarded by writes_mu_
};

}  // namespace quelm

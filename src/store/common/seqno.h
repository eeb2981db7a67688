// SequenceNumberCounter: a shared atomic counter handing out sequence numbers (and, under the
// same rules, table, blob-file and memtable ids). Copies share one counter, so a const
// handle still counts. Safe for any number of concurrent callers; every `next` caller gets a
// distinct value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "store/common/error.h"

namespace quelm::store {

// Sequence numbers never have the top bit set.
inline constexpr uint64_t kMaxSeqNoExclusive = uint64_t{1} << 63;

class SequenceNumberCounter {
 public:
  SequenceNumberCounter() : SequenceNumberCounter(0) {}
  explicit SequenceNumberCounter(uint64_t start) : v_(std::make_shared<std::atomic<uint64_t>>(start)) {}

  // The current value, then one more. A value of 2^63 or more is never handed out; the
  // counter is exhausted and reports "Ran out of sequence numbers".
  StoreResult<uint64_t> next() const {
    const uint64_t v = v_->fetch_add(1, std::memory_order_acq_rel);
    if (v >= kMaxSeqNoExclusive) return store::fail(IoError::other("Ran out of sequence numbers"));
    return v;
  }
  // The value `next` would return next.
  uint64_t get() const { return v_->load(std::memory_order_acquire); }
  void set(uint64_t v) const { v_->store(v, std::memory_order_release); }
  // Raises the counter to `v` if it is below.
  void fetch_max(uint64_t v) const {
    uint64_t cur = v_->load(std::memory_order_acquire);
    while (cur < v && !v_->compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> v_;
};

// SeqnoGate: makes "draw a sequence number, apply the write, raise the visible sequence
// number" one step for everyone who enters it. Without it a tree install that draws a later
// number and raises the visible one past it would expose a write batch that is still being
// applied at an earlier number: a reader at the visible number would see part of it. The
// keyspace store's writers and every tree of the store share one gate; a lone tree has its
// own.
//
// Thread-safe. Lock order: a tree's flush lock and compaction-state mutex come before the
// gate, the gate before the tree's version history. Nothing slow happens inside it, with two
// exceptions, both because the number drawn is written where it goes: a bulk ingestion's
// install persists its version inside the gate, and the keyspace store's writers append
// their record to the journal (into its buffer, handed to the operating system) inside it.
class SeqnoGate {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> enter() { return std::unique_lock<std::mutex>(mu_); }

 private:
  std::mutex mu_;
};

}  // namespace quelm::store

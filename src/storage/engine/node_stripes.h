// NodeStripes: keeps a reader from joining two versions of one node.
//
// A stored node lives in two places: its metadata (fields, edges) in the default partition and
// its record (vector, scores, flags) in the vector store, which the index's offset locates. A
// write changes the index entry first and the metadata after; a reader reads the metadata first
// and the record after. Between the two, without a lock, a read would pair the old metadata
// with the new record: a node no write ever made. So a writer holds the stripes of its nodes
// exclusive from its first index change to its last metadata change (and its undo), and a
// point reader holds its node's stripe shared from its metadata read to its record read.
//
// Scans and multi-gets read many metadata values in one backend call and cannot hold every
// stripe meanwhile. Each stripe therefore counts its writers: the count is odd while a writer
// holds the stripe and moves on by two per write. A reader notes the counts before its backend
// call (snapshot) and, holding a stripe shared, trusts a value it read only when the stripe's
// count is still the noted even one; otherwise it reads the value again under the stripe.
//
// Thread-safety: thread-safe. Lock order: a stripe is taken after the engine's insert lock and
// before any segment's lock; a writer takes its stripes in ascending order, each once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/id128.h"

namespace quelm {

class NodeStripes {
 public:
  static constexpr size_t kStripes = 64;

  // The stripes of `ids` held exclusive for as long as it lives.
  class WriteHold {
   public:
    WriteHold() = default;
    WriteHold(WriteHold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), held_(std::move(other.held_)), locks_(std::move(other.locks_)) {}
    WriteHold& operator=(WriteHold&&) = delete;
    ~WriteHold();

   private:
    friend class NodeStripes;
    NodeStripes* owner_ = nullptr;
    std::vector<size_t> held_;  // ascending
    std::vector<std::unique_lock<std::shared_mutex>> locks_;
  };
  // The writer counts of every stripe, as read before a backend call.
  using Snapshot = std::array<uint64_t, kStripes>;

  // Waits for the stripes of `ids` (which may repeat) and holds them exclusive.
  WriteHold write(std::span<const u128> ids);
  // The stripe of `id` held shared.
  std::shared_lock<std::shared_mutex> read(u128 id) const { return std::shared_lock(stripes_[stripe_of(id)].mu); }

  Snapshot snapshot() const;
  // Under read(id): whether no writer has held the stripe of `id` since `before` was taken,
  // nor held it then.
  bool unchanged_since(const Snapshot& before, u128 id) const;

  static size_t stripe_of(u128 id) { return KeyedU128Hash{}(id) % kStripes; }

 private:
  struct alignas(64) Stripe {
    mutable std::shared_mutex mu;
    std::atomic<uint64_t> writes{0};  // odd while a writer holds mu
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace quelm

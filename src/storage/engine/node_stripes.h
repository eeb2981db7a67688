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
// A writer of many nodes (a batch) holds all their stripes at once, from its first index
// change to its last node-cache change, so that a reader of many nodes sees the whole batch or
// none of it, never some nodes before it and some after. Such a reader (a multi-get, a scan
// page) cannot hold every stripe on every call without making readers contend on them. Each
// stripe therefore counts its writers: the count is odd while a writer holds the stripe and
// moves on by two per write. A reader notes the counts (snapshot), reads, and trusts what it
// read only when every stripe of the nodes it read still has the noted even count
// (unchanged_since): no writer of them ran in between, so every read saw one moment. Otherwise
// it reads again holding those stripes shared (read_many), which writers of them wait for.
//
// Thread-safety: thread-safe. Lock order: a stripe is taken after the engine's insert lock and
// before any segment's lock and the node cache's; a writer takes its stripes exclusive and a
// reader of many nodes shared, each in ascending order, each once; a thread never takes a
// stripe it holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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
        : owner_(std::exchange(other.owner_, nullptr)),
          batch_(other.batch_),
          held_(std::move(other.held_)),
          locks_(std::move(other.locks_)) {}
    WriteHold& operator=(WriteHold&&) = delete;
    ~WriteHold();

   private:
    friend class NodeStripes;
    NodeStripes* owner_ = nullptr;
    bool batch_ = false;        // of several nodes: counted in owner_->batches_
    std::vector<size_t> held_;  // ascending
    std::vector<std::unique_lock<std::shared_mutex>> locks_;
  };
  // The stripes a reader of many nodes holds shared, released together.
  using ReadHold = std::vector<std::shared_lock<std::shared_mutex>>;
  // The writer counts of every stripe, as read before a backend call.
  using Snapshot = std::array<uint64_t, kStripes>;

  // Waits for the stripes of `ids` (which may repeat) and holds them exclusive.
  WriteHold write(std::span<const u128> ids);
  // The stripe of `id` held shared.
  std::shared_lock<std::shared_mutex> read(u128 id) const { return std::shared_lock(stripes_[stripe_of(id)].mu); }
  // Waits for the stripes of `ids` (which may repeat) and holds them shared; every stripe when
  // `ids` is nothing.
  ReadHold read_many(std::optional<std::span<const u128>> ids) const;

  Snapshot snapshot() const;
  // Whether no writer has held the stripe of `id` since `before` was taken, nor held it then.
  bool unchanged_since(const Snapshot& before, u128 id) const;
  // The same for every id of `ids`: whatever was read of those nodes between the two calls
  // was read at one moment.
  bool unchanged_since(const Snapshot& before, std::span<const u128> ids) const;

  // The count of writes of several nodes (batches), twice each: odd while one holds its
  // stripes. A reader that noted it and finds it unchanged and even saw no batch land
  // meanwhile, whatever single writes did.
  uint64_t batch_mark() const { return batches_.load(); }
  bool no_batch_since(uint64_t mark) const { return mark % 2 == 0 && batches_.load() == mark; }

  static size_t stripe_of(u128 id) { return KeyedU128Hash{}(id) % kStripes; }

 private:
  struct alignas(64) Stripe {
    mutable std::shared_mutex mu;
    std::atomic<uint64_t> writes{0};  // odd while a writer holds mu
  };
  std::array<Stripe, kStripes> stripes_;
  std::atomic<uint64_t> batches_{0};  // see batch_mark
};

}  // namespace quelm

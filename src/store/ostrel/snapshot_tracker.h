// SnapshotTracker: the open snapshot sequence numbers of a database, and the GC watermark
// derived from them: the sequence number below which flushes, compactions and version
// collection may discard shadowed versions. The watermark stays one below the lowest
// sequence number still held (open snapshots, and closed ones the visible sequence number
// has not yet passed), or one below the visible sequence number when none is; it never
// moves backwards.
//
// Thread-safe. Opens and closes share `gc_lock` for reading and lock one shard of the
// entries; a collection holds `gc_lock` for writing. The watermark is a plain atomic load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "store/common/seqno.h"

namespace quelm::ostrel {

class SnapshotNonce;

class SnapshotTracker {
 public:
  // A collection runs on every this-many-th close.
  static constexpr uint64_t kGcInterval = 10'000;

  explicit SnapshotTracker(store::SequenceNumberCounter visible_seqno);

  // Opens a snapshot at the current visible sequence number; closed when the nonce goes.
  SnapshotNonce open() const;
  // Drops closed entries the visible sequence number has passed and raises the watermark.
  void gc() const;
  // After a memtable rotation: with no entry at all, the watermark rises to the visible
  // sequence number minus 1; then a collection runs.
  void advance_after_rotation() const;

  uint64_t gc_watermark() const { return inner_->gc_watermark.load(std::memory_order_acquire); }
  // The sequence numbers a tree's version history must still serve, ascending: every one a
  // snapshot holds (as gc() leaves them), then the visible sequence number, at or above which
  // every snapshot opened later reads. Taken under the lock opens share, so no snapshot opens
  // between the two.
  std::vector<uint64_t> read_points() const;
  // Snapshots open at `seqno`, none when it has no entry (tests and diagnostics).
  std::optional<size_t> open_count(uint64_t seqno) const;
  size_t entry_count() const;

 private:
  friend class SnapshotNonce;
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, size_t> counts;  // guarded by mu
  };
  struct Inner {
    explicit Inner(store::SequenceNumberCounter v) : visible_seqno(std::move(v)) {}
    std::array<Shard, kShards> entries;
    store::SequenceNumberCounter visible_seqno;
    std::atomic<uint64_t> freed_count{0};
    std::atomic<uint64_t> gc_watermark{0};
    std::shared_mutex gc_lock;
  };
  static Shard& shard(Inner& inner, uint64_t seqno) { return inner.entries[seqno % kShards]; }
  static const Shard& shard(const Inner& inner, uint64_t seqno) { return inner.entries[seqno % kShards]; }
  static void close(const std::shared_ptr<Inner>& inner, uint64_t seqno);
  static void collect(Inner& inner);  // with gc_lock held for writing

  std::shared_ptr<Inner> inner_;
};

// One open snapshot; closing it is releasing it. Move-only.
class SnapshotNonce {
 public:
  SnapshotNonce(SnapshotNonce&& o) noexcept : inner_(std::move(o.inner_)), seqno_(o.seqno_) {}
  SnapshotNonce& operator=(SnapshotNonce&& o) noexcept;
  SnapshotNonce(const SnapshotNonce&) = delete;
  SnapshotNonce& operator=(const SnapshotNonce&) = delete;
  ~SnapshotNonce();

  // The sequence number to read at.
  uint64_t seqno() const { return seqno_; }

 private:
  friend class SnapshotTracker;
  SnapshotNonce(std::shared_ptr<SnapshotTracker::Inner> inner, uint64_t seqno)
      : inner_(std::move(inner)), seqno_(seqno) {}
  std::shared_ptr<SnapshotTracker::Inner> inner_;
  uint64_t seqno_;
};

}  // namespace quelm::ostrel

/*
 * Counts open snapshots per sequence number across sharded maps and derives the watermark from
 * those counts. open() raises a count and gives the nonce a share of the state; destroying that
 * nonce, or assigning over it, leads to close(), which lowers the count again. Erasing entries and
 * deriving the watermark from them is left to collect(), which needs gc_lock held exclusively.
 * Where both locks are needed, gc_lock comes before a shard's mutex.
 */
#include "store/ostrel/snapshot_tracker.h"

#include <algorithm>
#include <limits>

namespace quelm::ostrel {

SnapshotTracker::SnapshotTracker(store::SequenceNumberCounter visible_seqno)
    : inner_(std::make_shared<Inner>(std::move(visible_seqno))) {}

SnapshotNonce SnapshotTracker::open() const {
  // Held from reading the number until it is counted. Otherwise the visible number could go from
  // 10 to 20 in between and a collection, seeing no entry, could set the watermark to 19 above a
  // snapshot about to read at 10.
  std::shared_lock<std::shared_mutex> gc(inner_->gc_lock);
  const uint64_t s = inner_->visible_seqno.get();
  Shard& sh = shard(*inner_, s);
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    ++sh.counts[s];
  }
  return SnapshotNonce(inner_, s);
}

void SnapshotTracker::close(const std::shared_ptr<Inner>& inner, uint64_t seqno) {
  uint64_t freed;
  {
    std::shared_lock<std::shared_mutex> gc(inner->gc_lock);
    Shard& sh = shard(*inner, seqno);
    {
      std::lock_guard<std::mutex> lock(sh.mu);
      // The entry stays at 0 until a collection sees the visible sequence number past it.
      if (auto it = sh.counts.find(seqno); it != sh.counts.end() && it->second > 0) --it->second;
    }
    freed = inner->freed_count.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // Runs after the shared hold has ended, because a std::shared_mutex cannot be upgraded by the
  // thread that already holds it.
  if (freed % kGcInterval == 0) {
    std::unique_lock<std::shared_mutex> gc(inner->gc_lock);
    collect(*inner);
  }
}

void SnapshotTracker::collect(Inner& inner) {
  const uint64_t visible = inner.visible_seqno.get();
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  bool any = false;
  for (Shard& sh : inner.entries) {
    std::lock_guard<std::mutex> lock(sh.mu);
    for (auto it = sh.counts.begin(); it != sh.counts.end();) {
      if (it->first < visible && it->second == 0) {
        it = sh.counts.erase(it);
        continue;
      }
      any = true;
      lowest = std::min(lowest, it->first);
      ++it;
    }
  }
  // With visible 12, a closed entry at 5 and an open one at 8, the loop erases 5 and the watermark
  // becomes 7.
  const uint64_t held = any ? lowest : visible;
  // At 0 the subtraction would wrap to the largest value, and the watermark could never come back
  // down.
  const uint64_t candidate = held == 0 ? 0 : held - 1;
  uint64_t cur = inner.gc_watermark.load(std::memory_order_acquire);
  // A failed exchange reloads `cur`, so the loop ends once the value is stored or another thread
  // has raised it as far.
  while (cur < candidate && !inner.gc_watermark.compare_exchange_weak(cur, candidate, std::memory_order_acq_rel)) {
  }
}

void SnapshotTracker::gc() const {
  std::unique_lock<std::shared_mutex> gc(inner_->gc_lock);
  collect(*inner_);
}

void SnapshotTracker::advance_after_rotation() const {
  {
    // The block releases the lock before gc() takes it again, since it is not recursive.
    std::unique_lock<std::shared_mutex> gc(inner_->gc_lock);
    if (entry_count() == 0) {
      const uint64_t visible = inner_->visible_seqno.get();
      const uint64_t candidate = visible == 0 ? 0 : visible - 1;
      uint64_t cur = inner_->gc_watermark.load(std::memory_order_acquire);
      while (cur < candidate &&
             !inner_->gc_watermark.compare_exchange_weak(cur, candidate, std::memory_order_acq_rel)) {
      }
    }
  }
  gc();
}

std::vector<uint64_t> SnapshotTracker::read_points() const {
  std::unique_lock<std::shared_mutex> gc(inner_->gc_lock);
  std::vector<uint64_t> points;
  for (const Shard& sh : inner_->entries) {
    std::lock_guard<std::mutex> lock(sh.mu);
    for (const auto& [seqno, count] : sh.counts) points.push_back(seqno);
  }
  std::sort(points.begin(), points.end());
  // Repeats the last point when an entry sits at the visible number itself.
  points.push_back(inner_->visible_seqno.get());
  return points;
}

std::optional<size_t> SnapshotTracker::open_count(uint64_t seqno) const {
  const Shard& sh = shard(*inner_, seqno);
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.counts.find(seqno);
  if (it == sh.counts.end()) return std::nullopt;
  return it->second;
}

size_t SnapshotTracker::entry_count() const {
  size_t n = 0;
  for (const Shard& sh : inner_->entries) {
    std::lock_guard<std::mutex> lock(sh.mu);
    n += sh.counts.size();
  }
  return n;
}

SnapshotNonce& SnapshotNonce::operator=(SnapshotNonce&& o) noexcept {
  if (this != &o) {
    // Gives up the snapshot held so far before its number is overwritten; the moved-from nonce is
    // left null and closes nothing.
    if (inner_) SnapshotTracker::close(inner_, seqno_);
    inner_ = std::move(o.inner_);
    seqno_ = o.seqno_;
  }
  return *this;
}

SnapshotNonce::~SnapshotNonce() {
  if (inner_) SnapshotTracker::close(inner_, seqno_);
}

}  // namespace quelm::ostrel

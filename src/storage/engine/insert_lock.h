// The storage engine's locks and their order, and InsertLock, the insert lock as the engine's
// writers hold it. Private to the engine: its .cc files (and tests/cpp/testing's
// EngineInternals) include this header; the libraries above reach the engine through
// storage_engine.h alone and never take any of these locks.
//
// What guards what in StorageEngine:
//  - insert_lock_ serialises the writers of the node road (insert, delete, batch insert,
//    flush, compactions, rebuilds, quantisation, eviction); it is not re-entrant and is taken
//    with config().insert_lock_timeout_ms. The writes flush or rebuild, when they do, only
//    after letting it go. Under it a writer takes, one at a time and never nested, a segment's
//    lock, the pending queue's mutex, the node cache's lock and the counts' lock (never the
//    insert lock inside any of them). dim_witness_, last_log_txn_ and layout_compactions_ are
//    guarded by it.
//  - checkpoint_mu_ lets one flush (or other writer of the index file: the layout compaction,
//    a batch the index leaves out) run from its cut to its checkpoint at a time, so that a
//    save of an older cut never lands over a newer one, nor a checkpoint names more than the
//    index file holds; it is taken before the insert lock, never under it;
//  - refusal_mu_ guards refusal_ (write_refused_ is its lock-free flag); repair_mu_ lets one
//    orphan repair run at a time (never taken under insert_lock_).
//  - each segment's reader-writer lock guards that segment's File (VstoreSegments);
//  - node_stripes_ keeps a node's metadata and its indexed record one version's for readers
//    (node_stripes.h): a writer of the node road holds its nodes' stripes from its first index
//    change to its last metadata change, inside the insert lock; a read holds its node's
//    stripe around its metadata and record reads, and a read of many nodes that a writer of
//    them ran beside reads them again holding their stripes (a scan page every stripe, a
//    search that met writers time after time all of them: hold_off_node_writers). A stripe
//    is taken before any segment's lock and the node cache's;
//  - pending_index_ops_, txn_, each member of cache_, labels_mu_ (for labels_): their own;
//    cache_.derived_index_writer serialises the writers of the derived indexes of the
//    database layer, which take it through lock_derived_index_writer; the engine's own
//    operations never take it, so no engine lock is ever held under it by the engine, and it
//    is never taken under insert_lock_ (see cache_layer.h);
//  - index_ needs no engine lock: readers take a snapshot (index()), rebuilds swap in a new
//    index whole; the old one lives until its last reader drops it;
//  - adjacency_mu_ guards adjacency_ (the graph calls' snapshot); adjacency_build_mu_ lets one
//    build of it run at a time, is taken before adjacency_mu_ and never under the insert lock,
//    which a build never takes (engine_graph_view.cc); adjacency_journal_ has its own lock,
//    taken last (writers note their nodes in it under the insert lock);
//  - memory_governor_: single words without a lock, and an atomic busy flag;
//  - everything else is fixed at open.
// check_pressure must not be called with insert_lock_ held (its eviction takes it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quelm {

// On release, the time the lock was held goes into `longest` (microseconds). `writes` moves on
// by one when the lock is taken and by one when it is let go, so it is odd exactly while a
// writer of the node road holds it. Owned by one thread at a time, like std::unique_lock.
class InsertLock {
 public:
  InsertLock() = default;  // holds nothing (a caller that already holds the lock)
  InsertLock(std::timed_mutex& mu, std::atomic<uint64_t>& longest, std::atomic<uint64_t>& writes)
      : lock_(mu, std::defer_lock), longest_(&longest), writes_(&writes) {}
  InsertLock(InsertLock&&) noexcept = default;
  InsertLock& operator=(InsertLock&& other) noexcept {
    if (this != &other) {
      unlock();  // a hold given up by the assignment counts too
      lock_ = std::move(other.lock_);
      longest_ = other.longest_;
      writes_ = other.writes_;
      since_ = other.since_;
    }
    return *this;
  }
  ~InsertLock() { unlock(); }
  bool try_lock() { return taken(lock_.try_lock()); }
  void lock() {
    lock_.lock();
    taken(true);
  }
  bool try_lock_for(std::chrono::milliseconds wait) {
#if defined(__SANITIZE_THREAD__)
    // This toolchain's race detector does not intercept pthread_mutex_clocklock, which a wait on
    // the steady clock uses: it would miss every hold taken so and report races on all the lock
    // guards. A deadline on the system clock waits through pthread_mutex_timedlock, which it sees.
    return taken(lock_.try_lock_until(std::chrono::system_clock::now() + wait));
#else
    return taken(lock_.try_lock_for(wait));
#endif
  }
  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock() {
    if (!lock_.owns_lock()) return;
    const auto held = std::chrono::steady_clock::now() - since_;
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(held).count());
    uint64_t seen = longest_->load(std::memory_order_relaxed);
    while (us > seen && !longest_->compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
    writes_->fetch_add(1);
    lock_.unlock();
  }

 private:
  bool taken(bool got) {
    if (got) {
      writes_->fetch_add(1);
      since_ = std::chrono::steady_clock::now();
    }
    return got;
  }
  std::unique_lock<std::timed_mutex> lock_;
  std::atomic<uint64_t>* longest_ = nullptr;
  std::atomic<uint64_t>* writes_ = nullptr;
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace quelm

// The fill of the engine's field indexes from the node metadata of the default partition: the
// open fills the cardinality counts and the scalar index in one pass, the administrative
// rebuild the scalar index alone. The pass streams: it holds one pair of the partition at a
// time, never a copy of it.
//
// Thread-safety: the caller keeps the writers of both indexes out for the whole pass (the
// open, before the engine exists or behind a FieldIndexFill; the rebuild, under the insert
// lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/cardinality_counts.h"
#include "storage/secondary/scalar_index.h"

namespace quelm {

// Reads the default partition in key order. With `counts`, every decodable node's fields are
// counted, each field keeping at most its first 100 keys, then the counts are capped once. Every
// field of each decodable value under a 16-byte key (a node id) goes into `scalar`, which the
// pass does not empty first. A value that does not decode is passed over; a failed read is
// returned, and what was filled before it stays.
Status fill_field_indexes(const StorageBackend& backend, CardinalityCounts* counts, ScalarIndex& scalar);
// The same pass over pairs already opened (the default partition's, in key order). Stops early,
// with what it filled so far and no error, once `stop` is set.
Status fill_field_indexes_from(KeyValueIterator& pairs, CardinalityCounts* counts, ScalarIndex& scalar,
                               const std::atomic<bool>* stop = nullptr);

// The open's fill run on a thread of its own, so that an open answers what needs neither index
// (a vector or text search, a point read) without waiting for a pass over every node. Its pairs
// come from an iterator made at the open, before anything can be written, that reads the store
// as it stood then (a backend whose scans hold a snapshot), so the indexes it leaves are the
// open's, whatever is written meanwhile. Every reader and writer of the two indexes waits for it
// first (wait), and a writer waits before its first write (the insert lock's gate), so a write's
// change is applied to the filled indexes, in its order, as after a fill the open ran itself.
//
// Thread-safety: wait may be called from any thread at once; what start was given is touched
// by the fill's thread alone until wait returns. Destruction stops the pass and joins the
// thread; what start was given must outlive it.
class FieldIndexFill {
 public:
  FieldIndexFill() = default;  // nothing to wait for
  FieldIndexFill(const FieldIndexFill&) = delete;
  FieldIndexFill& operator=(const FieldIndexFill&) = delete;
  ~FieldIndexFill();

  // Starts the pass over `pairs` into `counts` (then capped) and `scalar`. Called once.
  void start(std::unique_ptr<KeyValueIterator> pairs, CardinalityCounts& counts, ScalarIndex& scalar);
  // Blocks until the pass has ended; its outcome (ok when nothing was started). A failed pass
  // leaves the indexes with what it filled before the failure.
  Status wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = true;            // guarded by mu_
  Status outcome_ = ok();        // guarded by mu_; set once, when the pass ends
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quelm

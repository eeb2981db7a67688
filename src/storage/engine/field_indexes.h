// The fill of the engine's field indexes from the node metadata of the default partition: the
// open fills the cardinality counts and the scalar index in one pass, the administrative
// rebuild the scalar index alone. The pass streams: it holds one pair of the partition at a
// time, never a copy of it.
//
// Thread-safety: the caller keeps the writers of both indexes out for the whole pass (the
// open, before the engine exists; the rebuild, under the insert lock), except FieldIndexFill,
// which lets them in pair by pair.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/id128.h"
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

// The open's fill run on a thread of its own, so that an open answers without waiting for a
// pass over every node. Its pairs come from an iterator made at the open, before anything can be
// written, that reads the store as it stood then (a backend whose scans hold a snapshot), in key
// order. Writers do not wait for it: the pass takes each pair in under the counts' lock, which
// every writer holds while it changes the two indexes, and a writer asks lists_stored_version
// whether the indexes hold the stored version of the node it changes. A node the pass has not
// reached yet becomes the writers': the writer leaves out the version the indexes never took,
// and the pass passes the node over when it comes to it. So every node is listed once, at its
// latest version, as after a fill the open ran itself. Readers that need the whole lists (the
// scalar index's reads, a rebuild) wait for the pass; the counts are estimates, read partial
// while it runs.
//
// Thread-safety: wait and outcome may be called from any thread at once; lists_stored_version
// with the counts' lock held exclusively. Destruction stops the pass and joins the thread; what
// start was given must outlive it.
class FieldIndexFill {
 public:
  FieldIndexFill() = default;  // nothing to wait for
  FieldIndexFill(const FieldIndexFill&) = delete;
  FieldIndexFill& operator=(const FieldIndexFill&) = delete;
  ~FieldIndexFill();

  // Starts the pass over `pairs` into `counts` (then capped) and `scalar`, taking `counts_mu`
  // exclusively for each pair. Called once.
  void start(std::unique_ptr<KeyValueIterator> pairs, std::shared_mutex& counts_mu, CardinalityCounts& counts,
             ScalarIndex& scalar);
  // Blocks until the pass has ended; its outcome (ok when nothing was started). A failed pass
  // leaves the indexes with what it filled before the failure.
  Status wait() const;
  // The pass's outcome once it has ended; none while it runs.
  std::optional<Status> outcome() const;
  // For a writer about to change the indexes for node `id`, with the counts' lock held
  // exclusively: whether they hold the node's stored version, which the writer then takes out.
  // True once the pass has ended, and for a node it has already taken in or that a writer has
  // claimed. False for a node it has yet to reach, which the call claims for the writers.
  bool lists_stored_version(u128 id);

 private:
  Status run(KeyValueIterator& pairs, std::shared_mutex& counts_mu, CardinalityCounts& counts, ScalarIndex& scalar);

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = true;            // guarded by mu_
  Status outcome_ = ok();        // guarded by mu_; set once, when the pass ends
  std::atomic<bool> stop_{false};
  // Guarded by the counts' lock: whether the pass still runs, the key of the last pair it took
  // in, and the nodes it has yet to reach that writers have claimed.
  bool passing_ = false;
  std::string reached_;
  std::unordered_set<u128, KeyedU128Hash> claimed_{0, KeyedU128Hash::random()};
  std::thread thread_;
};

}  // namespace quelm

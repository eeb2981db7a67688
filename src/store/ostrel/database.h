// Database: a cheap shared handle to an open keyspace store (DatabaseInner): the keyspaces of
// one folder sharing one journal, one pair of sequence-number counters, one block cache, one
// worker pool and one poison flag. Keyspaces are found or created by name; write batches
// (write_batch.h) write to several at once.
//
// Creation, recovery and the workers build the state (they come with the store's open); until
// then tests assemble it from its records.
//
// Thread-safe: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/common/seqno.h"
#include "store/ostrel/db_config.h"
#include "store/ostrel/error.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/locked_file.h"
#include "store/ostrel/meta_keyspace.h"
#include "store/ostrel/supervisor.h"
#include "store/ostrel/worker_pool.h"

namespace quelm::ostrel {

// The store folder's subfolder of keyspace folders; the meta keyspace is its folder "0".
inline constexpr std::string_view kKeyspacesFolder = "keyspaces";
inline constexpr uint64_t kMetaKeyspaceId = 0;

struct DatabaseInner {
  DatabaseInner(Config c, MetaKeyspace meta, Supervisor sup)
      : config(std::move(c)), meta_keyspace(std::move(meta)), supervisor(std::move(sup)) {}

  Config config;
  MetaKeyspace meta_keyspace;
  Supervisor supervisor;
  // Live worker threads; throttled writers stop waiting when none is left.
  std::shared_ptr<std::atomic<uint64_t>> active_thread_counter = std::make_shared<std::atomic<uint64_t>>(0);
  PoisonSignal poison;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  // The next keyspace id: 1 in a new database.
  store::SequenceNumberCounter keyspace_id_counter{1};
  std::shared_ptr<WorkerPool> worker_pool = WorkerPool::prepare();
  LockedFileGuard locked_file;  // may be null (tests)
};

class Database {
 public:
  explicit Database(std::shared_ptr<DatabaseInner> inner) : inner_(std::move(inner)) {}

  // The keyspace named `name`, created with the default options (and the configuration's
  // compaction filter for the name) when there is none: a new id, its folder, its tree and
  // its entries in the meta keyspace. The map is held exclusively throughout, so racing
  // callers get one keyspace. A failed creation uses up the id drawn; a folder made stays.
  KeyspaceResult<Keyspace> keyspace(std::string_view name) const;

  const DatabaseInner& inner() const { return *inner_; }
  const std::shared_ptr<DatabaseInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<DatabaseInner> inner_;
};

}  // namespace quelm::ostrel

// The keyspace-store tests' shared helpers.
//
// StoreFixture: a keyspace-store database assembled from its records in a temporary folder, as
// creation will build it: a journal, its manager, the meta keyspace in keyspaces/0, a prepared
// worker pool. The test stands in for the workers: the pool's receiver is its to read, and one
// worker counts as alive unless the test says otherwise. All file calls go through one
// FailingFileOps.
//
// rotate_journal seals a database's active journal as a flush would first; PowerCutFolder is
// the folder a power-cut case opens its database in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "store/lsm/blob_tree.h"
#include "store/ostrel/database.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/worker.h"
#include "testing/failing_file_ops.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::testing {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;

inline Database assemble_database(const std::string& path, const std::shared_ptr<FileOps>& ops,
                                  Config config) {
  auto sup = std::make_shared<SupervisorInner>();
  sup->db_config = config;
  sup->file_ops = ops;
  sup->journal = journal::Journal::create_new(path + "/" + journal::journal_file_name(0), ops).value();
  sup->journal_manager = std::make_shared<journal::SharedJournalManager>(ops);
  const std::string meta_folder = keyspace_folder(path, kMetaKeyspaceId);
  EXPECT_TRUE(create_dirs(meta_folder, *ops));
  store::lsm::Config meta = store::lsm::Config::create(meta_folder, sup->seqno, sup->visible_seqno, ops).value();
  meta.use_cache(config.cache).use_descriptor_table(config.descriptor_table);
  meta.seqno_gate = sup->seqno_gate;
  store::AnyTree tree = store::lsm::open_tree(std::move(meta)).value();
  auto inner = std::make_shared<DatabaseInner>(
      config,
      MetaKeyspace(sup->keyspace_map, sup->seqno, sup->visible_seqno, tree),
      sup);
  inner->active_thread_counter->store(1);  // the test stands in for one worker
  return Database(inner);
}

struct StoreFixture {
  quelm::testing::TempDir dir;
  std::shared_ptr<FailingFileOps> ops = std::make_shared<FailingFileOps>();
  Database db;

  explicit StoreFixture(bool manual_journal_persist = false, uint64_t write_buffer_limit = kDefaultWriteBufferLimit)
      : db(make(manual_journal_persist, write_buffer_limit)) {}
  // What shutdown will do: release the handles that keep keyspaces and the supervisor
  // holding each other.
  ~StoreFixture() {
    db.inner().active_thread_counter->store(0);  // the stand-in worker ends
    drain();
    {
      std::unique_lock lock(sup().keyspace_map->mu);
      sup().keyspace_map->clear();
    }
    std::unique_lock lock(sup().journal_manager->lock);
    sup().journal_manager->manager.clear();
  }

  Database make(bool manual, uint64_t write_buffer_limit) {
    ops->record_calls = false;
    Config config = Config::create(dir.path().string(), FileOps::system()).value();
    config.manual_journal_persist = manual;
    config.write_buffer_limit = write_buffer_limit;
    return assemble_database(dir.path().string(), ops, std::move(config));
  }

  const SupervisorInner& sup() const { return *db.inner().supervisor; }
  std::string journal_path() const { return sup().journal->path().value(); }
  uint64_t seqno() const { return sup().seqno.get(); }
  // Everything the workers were sent, in order.
  std::vector<WorkerMessage> drain() const {
    std::deque<WorkerMessage> taken = db.inner().worker_pool->receiver.take_all();
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }
};

inline Keyspace must(KeyspaceResult<Keyspace> k) {
  EXPECT_TRUE(k) << k.error().debug();
  return std::move(*k);
}

inline std::string get_str(const Keyspace& k, std::string_view key) {
  auto v = k.get(as_bytes(key));
  EXPECT_TRUE(v) << v.error().debug();
  return v && *v ? std::string((*v)->str()) : std::string("<none>");
}

// Waits, without assuming how long a worker takes (up to about 20 s), until `done` holds; whether it did.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Seals the active journal (with the watermarks of every keyspace) as a flush would first.
inline void rotate_journal(const Database& db) {
  ASSERT_TRUE(rotate_journal_past(*db.inner().supervisor, 0).value());
}

// A database folder `db_path` inside `top`, the folder a power-cut layer models, with the
// layer's stash beside `top` (on the same file system). The layer is made when the test asks,
// so that what the test put in `top` before then counts as durable.
struct PowerCutFolder {
  quelm::testing::TempDir dir;
  std::filesystem::path top = dir / "top";
  std::filesystem::path db_path = top / "db";
  std::filesystem::path stash = dir / "stash";

  PowerCutFolder() {
    std::filesystem::create_directories(top);
    std::filesystem::create_directories(stash);
  }
  std::shared_ptr<quelm::testing::PowerCutFileOps> layer() const {
    return std::make_shared<quelm::testing::PowerCutFileOps>(top, stash);
  }
};

}  // namespace quelm::ostrel::testing

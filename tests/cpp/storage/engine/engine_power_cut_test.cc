// A flush beside a writer whose group sync has not returned, cut by a power failure
// (testing/power_cut_file_ops.h). The flush's checkpoint names the writer's records, which
// only that sync makes durable; over a backend that holds nothing back (here the file-log test
// backend, which syncs every write itself, unlike the keyspace store that waits for the log),
// a checkpoint stored before them would outlive them, and the next open would find positions
// missing below the checkpoint and refuse the database. (That backend also keeps the writer's
// node, which the log lost: an open refuses it, as the keyspace store never holds such a node,
// and the flush, which syncs segment 0 only behind the log, leaves no record to vouch for it.
// So the checkpoint the cut left is read from the backend itself.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_test_util.h"
#include "testing/file_log_backend.h"
#include "storage/engine/wal_replay.h"
#include "testing/power_cut_file_ops.h"

namespace quelm::testing::engine_power_cut_test {
namespace {

using namespace std::chrono_literals;

EngineOpenOptions file_log_options(std::shared_ptr<FileOps> ops) {
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &FileLogBackend::factory_on_engine_ops);
  o.file_ops = std::move(ops);
  return o;
}

// Holds every group sync of a log shard until released, counting the threads it holds.
struct SyncGate {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool open = false;

  void hold() {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(EnginePowerCutTest, AFlushBesideAnUnfinishedGroupSyncStoresNoCheckpointAheadOfTheLog) {
  TempDir dir;
  const fs::path top = dir / "top";
  const fs::path db = top / "db";
  fs::create_directories(db);
  fs::create_directory(dir / "stash");
  Config config = test_config();
  // The default: writers share group syncs out of the insert lock.
  ASSERT_EQ(config.wal_sync_mode, 1);
  ASSERT_FALSE(config.flush_threshold);
  const UnifiedNode acknowledged = vector_node(1);
  {
    auto ops = std::make_shared<PowerCutFileOps>(top, dir / "stash");
    auto engine = open_engine(db, config, file_log_options(ops));
    ASSERT_TRUE(engine) << engine.error().message();
    ASSERT_TRUE((*engine)->insert(acknowledged));

    SyncGate gate;
    ops->before_calls(FileOp::Fdatasync, ".wal", [&] { gate.hold(); });
    std::thread writer([&] { (void)(*engine)->insert(vector_node(2)); });  // not acknowledged
    gate.wait_held();
    std::thread flusher([&] { (void)(*engine)->flush(); });
    // Long enough for a flush that does not wait for the log to store its checkpoint.
    std::this_thread::sleep_for(500ms);
    ops->cut_now();
    gate.release();
    writer.join();
    flusher.join();
    engine->reset();
    ops->restore(PowerCutFileOps::MappedBytes::AsAtCut);
  }
  // Node 1 logged at position 0, node 2 at 1: a checkpoint past 1 names the lost record.
  auto backend = FileLogBackend::open(db, FileOps::system());
  ASSERT_TRUE(backend) << backend.error().message();
  const auto checkpoint = (*backend)->get(BackendPartition::InternalMetadata, kCheckpointKey);
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_LE(decode_checkpoint(*checkpoint), 1u) << "the checkpoint names the record the cut took from the log";
}

}  // namespace
}  // namespace quelm::testing::engine_power_cut_test

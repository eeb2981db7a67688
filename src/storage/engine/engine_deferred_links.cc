// The engine's background linking of the nodes the open registered without links
// (storage_engine.h, deferred links).
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/alloc.h"
#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// Waiting nodes linked at most per hold of the insert lock.
constexpr size_t kDeferredLinkChunk = 64;
// How long the linker waits for the insert lock before it looks at its stop flag again.
constexpr auto kLockWait = std::chrono::milliseconds(20);
// The pause between two holds, in which a writer that comes back at once takes the lock.
constexpr auto kChunkPause = std::chrono::microseconds(200);
// How long the linker lets writers that wait for the insert lock go first, at most, before it
// waits for the lock beside them.
constexpr auto kGiveWay = std::chrono::milliseconds(20);
constexpr auto kGiveWayPoll = std::chrono::microseconds(50);

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StorageEngine::start_deferred_links() {
  const uint64_t waiting = deferred_count(*index_.load());
  metrics::DEFERRED_LINKS_WAITING.store(waiting);
  if (waiting == 0) return;
  deferred_links_start_ms_.store(steady_ms());
  log_info(kStorageTarget, "deferred links: linking in the background", {{"nodes", waiting}});
  deferred_linker_.start([this](const std::atomic<bool>& stop) { return link_deferred_chunk(stop); });
}

void StorageEngine::wait_for_deferred_links() { deferred_linker_.wait(); }

bool StorageEngine::link_deferred_chunk(const std::atomic<bool>& stop) {
  std::unique_lock<std::timed_mutex> lock(insert_lock_, std::defer_lock);
  // A deadline on the system clock: the race detector sees the wait it makes (insert_lock.h).
  while (!lock.try_lock_until(std::chrono::system_clock::now() + kLockWait)) {
    if (stop.load()) return false;
  }
  // The index as it is now: a rebuild or a mapped save may have swapped in another.
  const std::shared_ptr<IndexPort> index = index_.load();
  // Writers or searches since the last step: one worker is left to them (on few cores the
  // links would otherwise take the processor from under them).
  const uint64_t activity = insert_lock_holds_.load() + waiting_scans(*index);
  const bool beside_others = activity != linker_activity_;
  linker_activity_ = activity;
  // Kept for the process (never torn down under a linker of another engine).
  static tbb::task_arena& fewer = *new tbb::task_arena(std::max(1, tbb::this_task_arena::max_concurrency() - 1));
  const size_t step = size_t(beside_others ? fewer.max_concurrency() : tbb::this_task_arena::max_concurrency());
  // Steps of a node per worker: a writer that comes meanwhile waits for one step, not a chunk.
  size_t linked = 0;
  for (;;) {
    size_t n = 0;
    if (beside_others) {
      fewer.execute([&] { n = link_deferred(*index, step); });
    } else {
      n = link_deferred(*index, step);
    }
    linked += n;
    if (n == 0 || linked >= kDeferredLinkChunk || insert_waiters_.load() != 0 || stop.load()) break;
  }
  const uint64_t left = deferred_count(*index);
  lock.unlock();
  metrics::DEFERRED_LINKS_WAITING.store(left);
  if (linked != 0 && left != 0) {
    const auto until = std::chrono::steady_clock::now() + kGiveWay;
    while (insert_waiters_.load() != 0 && !stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kGiveWayPoll);
    std::this_thread::sleep_for(kChunkPause);
    return true;
  }
  const int64_t ms = std::max<int64_t>(0, steady_ms() - deferred_links_start_ms_.load());
  metrics::raise_to_max(metrics::LAST_DEFERRED_LINKS_MS, uint64_t(ms));
  log_info(kStorageTarget, "deferred links: every waiting node linked", {{"duration_ms", ms}});
  // The links' searches ran on the worker pool's threads, whose allocator arenas keep the pages
  // they freed: given back once, now that the linker is done.
  return_free_heap();
  return false;
}

}  // namespace quelm

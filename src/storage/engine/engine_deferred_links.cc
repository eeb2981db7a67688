// The engine's background linking of the nodes the open registered without links
// (storage_engine.h, deferred links).
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// Waiting nodes linked per hold of the insert lock: a few milliseconds of links on the pool,
// what a writer may wait for.
constexpr size_t kDeferredLinkChunk = 64;
// How long the linker waits for the insert lock before it looks at its stop flag again.
constexpr auto kLockWait = std::chrono::milliseconds(20);
// The pause between two chunks, in which writers waiting for the insert lock take it.
constexpr auto kChunkPause = std::chrono::microseconds(200);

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
  const size_t linked = link_deferred(*index, kDeferredLinkChunk);
  const uint64_t left = deferred_count(*index);
  lock.unlock();
  metrics::DEFERRED_LINKS_WAITING.store(left);
  if (linked != 0 && left != 0) {
    std::this_thread::sleep_for(kChunkPause);
    return true;
  }
  const int64_t ms = std::max<int64_t>(0, steady_ms() - deferred_links_start_ms_.load());
  metrics::raise_to_max(metrics::LAST_DEFERRED_LINKS_MS, uint64_t(ms));
  log_info(kStorageTarget, "deferred links: every waiting node linked", {{"duration_ms", ms}});
  return false;
}

}  // namespace quelm

/*
 * Repeats a step on one owned thread until it returns false or a stop is asked, with mu_ guarding
 * the handle and running_.
 */
#include "storage/engine/deferred_linker.h"

#include <utility>

namespace quelm {

void DeferredLinker::start(Step step) {
  std::unique_lock lock(mu_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();  // ended: its last step is over
  stop_.store(false);
  running_ = true;
  thread_ = std::thread([this, step = std::move(step)] {
    while (!stop_.load() && step(stop_)) {
    }
    std::lock_guard done(mu_);
    running_ = false;
    ended_.notify_all();
  });
}

void DeferredLinker::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
    // Moved out so that the join runs without mu_, which the ending thread must take to clear
    // running_.
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

void DeferredLinker::wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return !running_; });
}

}  // namespace quelm

// The engine's background linker: a thread of its own that links the nodes an open registered
// without links (CPIndex::add_deferred: the replay's new nodes and the rebuild's, or the
// waiting nodes of a loaded index file) once the open has returned.
//
// It calls the step it was started with until that returns false or it is stopped; the engine's
// step takes the insert lock, links a chunk of the current index's waiting nodes (on the worker
// pool, a node per worker at a time, letting the lock go early for a writer that waits) and
// lets the lock go, so that the writers, the flush's cut and every maintenance operation see
// the graph between two steps, never a node half linked (storage_engine.h,
// link_deferred_chunk). Searches never wait for it: they scan the nodes still waiting.
//
// Thread-safety: start, stop and wait from any thread (the engine's open, its teardown, tests).
// Destruction stops the thread and joins it; what the step uses must outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quelm {

class DeferredLinker {
 public:
  // One call of the step: whether there is more to do. It returns soon once `stop` is set.
  using Step = std::function<bool(const std::atomic<bool>& stop)>;

  DeferredLinker() = default;
  DeferredLinker(const DeferredLinker&) = delete;
  DeferredLinker& operator=(const DeferredLinker&) = delete;
  ~DeferredLinker() { stop(); }

  // Starts the thread on `step`, unless one runs (a thread that has ended is joined first).
  void start(Step step);
  // Asks the thread to stop after its step in flight and joins it; a later start runs again.
  void stop();
  // Blocks until no thread runs (its steps have nothing more to do, or it was stopped).
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::thread thread_;           // guarded by mu_
  bool running_ = false;         // guarded by mu_
  std::atomic<bool> stop_{false};
};

}  // namespace quelm

// FlushManager: the queue of flush tasks, one per keyspace whose sealed memtables wait, shared
// by every keyspace and worker. First in, first out, bounded to 1000 tasks; a keyspace may be
// queued several times (the flush takes whatever is sealed when it runs).
//
// Thread-safe (the channel is).
#pragma once

#include <memory>
#include <optional>

#include "store/ostrel/channel.h"
#include "store/ostrel/keyspace_handle.h"

namespace quelm::ostrel {

struct FlushTask {
  Keyspace keyspace;
};

class FlushManager {
 public:
  static constexpr size_t kCapacity = 1000;

  FlushManager() {
    auto [tx, rx] = Channel<std::shared_ptr<FlushTask>>::bounded(kCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Waits while 1000 tasks wait; a task with no receiver left is discarded.
  // False only once the channel is closed at shutdown, when no task is taken any more: the
  // memtable's writes are still in the journal, which the next open replays.
  void enqueue(std::shared_ptr<FlushTask> task) const { (void)tx_.send(std::move(task)); }
  // The front task, or none; never waits.
  std::optional<std::shared_ptr<FlushTask>> take() const { return rx_.try_recv(); }
  size_t len() const { return tx_.len(); }

 private:
  Channel<std::shared_ptr<FlushTask>>::Sender tx_;
  Channel<std::shared_ptr<FlushTask>>::Receiver rx_;
};

}  // namespace quelm::ostrel

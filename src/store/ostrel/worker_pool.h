// WorkerMessage and WorkerPool: the work requests of the store's background workers and the
// bounded channel (1000 messages) that carries them. Writers offer Rotate without waiting;
// workers re-send Flush and Compact without waiting (both idempotent, so a full channel may
// drop them); shutdown closes the channel, which wakes every worker. The workers themselves
// start with database creation.
//
// Thread-safe: the channel is; `threads` is guarded by `threads_mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "store/ostrel/channel.h"
#include "store/ostrel/keyspace_handle.h"

namespace quelm::ostrel {

namespace worker_message {
struct Flush {};
struct Compact {
  Keyspace keyspace;
};
struct Close {};
struct Rotate {
  Keyspace keyspace;
  uint64_t memtable_id;
};
}  // namespace worker_message

// The tags in variant order: Flush 0, Compact 1, Close 2, Rotate 3.
using WorkerMessage =
    std::variant<worker_message::Flush, worker_message::Compact, worker_message::Close, worker_message::Rotate>;

// "WorkerMessage:Flush", "WorkerMessage:Compact(\"name\")", "WorkerMessage:Close",
// "WorkerMessage:Rotate(\"name\", 7)".
std::string worker_message_debug(const WorkerMessage& m);

using MessageSender = Channel<WorkerMessage>::Sender;
using MessageReceiver = Channel<WorkerMessage>::Receiver;

struct WorkerPool {
  static constexpr size_t kChannelCapacity = 1000;

  // An empty channel of 1000 messages and no threads.
  static std::shared_ptr<WorkerPool> prepare();

  MessageSender sender;
  MessageReceiver receiver;
  std::mutex threads_mu;
  std::vector<std::thread> threads;  // guarded by threads_mu
};

}  // namespace quelm::ostrel

/*
 * Renders worker messages as text for debugging and builds the pool's channel before any worker
 * runs: the pool starts out owning both channel ends and an empty thread list.
 */
#include "store/ostrel/worker_pool.h"

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace quelm::ostrel {

std::string worker_message_debug(const WorkerMessage& m) {
  struct Visitor {
    std::string operator()(const worker_message::Flush&) const { return "WorkerMessage:Flush"; }
    std::string operator()(const worker_message::Compact& c) const {
      return fmt::format("WorkerMessage:Compact({})", debug_quote(c.keyspace.name()));
    }
    std::string operator()(const worker_message::Close&) const { return "WorkerMessage:Close"; }
    std::string operator()(const worker_message::Rotate& r) const {
      return fmt::format("WorkerMessage:Rotate({}, {})", debug_quote(r.keyspace.name()), r.memtable_id);
    }
  };
  // Visits the overload for the alternative the message holds; a new alternative without an
  // overload above does not compile.
  return std::visit(Visitor{}, m);
}

std::shared_ptr<WorkerPool> WorkerPool::prepare() {
  auto [tx, rx] = Channel<WorkerMessage>::bounded(kChannelCapacity);
  auto pool = std::make_shared<WorkerPool>();
  pool->sender = std::move(tx);
  pool->receiver = std::move(rx);
  return pool;
}

}  // namespace quelm::ostrel

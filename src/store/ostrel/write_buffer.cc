#include "store/ostrel/write_buffer.h"

#include <fmt/format.h>

#include <chrono>
#include <shared_mutex>

#include "base/debug_quote.h"
#include "base/log.h"
#include "store/lsm/tree.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel {

namespace {

// How long a stalled writer waits between recounts when no flush ends.
constexpr std::chrono::milliseconds kStallWait{10};

MemtableMemory recount(const SupervisorInner& sup) {
  MemtableMemory memory;
  {
    const std::shared_lock map(sup.keyspace_map->mu);
    memory = count_memtable_memory(*sup.keyspace_map);
  }
  sup.write_buffer_manager.reset(memory.total);
  return memory;
}

void seal_largest(const MemtableMemory& memory) {
  log_debug(kKeyspaceTarget, fmt::format("Write buffer full: sealing the active memtable of {} ({} bytes of {})",
                                         debug_quote(memory.largest->name()), memory.largest_bytes, memory.total));
  (void)memory.largest->request_rotation();
}

}  // namespace

MemtableMemory count_memtable_memory(const KeyspaceMap& keyspaces) {
  MemtableMemory memory;
  for (const auto& [name, keyspace] : keyspaces.all()) {
    const store::SuperVersion sv = keyspace.tree().tree().newest_super_version();
    // An empty memtable's first arena block is a fixed cost no flush can free: counting it
    // would let a limit below the keyspaces' count of blocks stall writers for ever.
    const uint64_t active = sv.active_memtable->is_empty() ? 0 : sv.active_memtable->memory_usage();
    memory.active += active;
    memory.total += active;
    for (const store::MemtablePtr& sealed : *sv.sealed_memtables) memory.total += sealed->memory_usage();
    if (active > memory.largest_bytes) {
      memory.largest = keyspace;
      memory.largest_memtable_id = sv.active_memtable->id();
      memory.largest_bytes = active;
    }
  }
  return memory;
}

store::SuperVersions::MemtableMemory count_held_memtable_memory(const KeyspaceMap& keyspaces) {
  store::SuperVersions::MemtableMemory memory;
  for (const auto& [name, keyspace] : keyspaces.all()) {
    const store::SuperVersions::MemtableMemory tree = keyspace.tree().tree().memtable_memory();
    memory.newest += tree.newest;
    memory.superseded += tree.superseded;
  }
  return memory;
}

bool should_seal_largest(const MemtableMemory& memory, uint64_t limit) {
  if (!memory.largest) return false;
  // Sealing while most of the memory already waits for its flush would only make small tables.
  return memory.active > limit / 8 * 7 || (memory.total >= limit && memory.active >= limit / 2);
}

KeyspaceStatus write_buffer_backpressure(const KeyspaceInner& written) {
  const SupervisorInner& sup = *written.supervisor();
  const uint64_t limit = sup.db_config.write_buffer_limit;
  // The running count errs high rather than low, so below 7/8 of the limit nothing is due.
  if (limit == 0 || sup.write_buffer_manager.get() <= limit / 8 * 7) return {};
  MemtableMemory memory = recount(sup);
  if (should_seal_largest(memory, limit)) seal_largest(memory);
  if (memory.total >= limit) written.stats()->write_buffer_stalls.fetch_add(1, std::memory_order_relaxed);
  while (memory.total >= limit) {
    if (written.poison().is_set() || written.active_thread_counter()->load() == 0) {
      return ostrel::fail(written.poison().refusal());
    }
    log_event(LogLevel::Trace, kKeyspaceTarget,
              fmt::format("Write buffer full ({} of {} bytes): waiting for a flush", memory.total, limit));
    // A flush request dropped by a full channel (or a recovered memtable's) is asked again.
    if (memory.total > memory.active) (void)written.message_sender().try_send(worker_message::Flush{});
    sup.write_buffer_manager.wait_for_free(kStallWait);
    memory = recount(sup);
    if (should_seal_largest(memory, limit)) seal_largest(memory);
  }
  return {};
}

}  // namespace quelm::ostrel

// The database-wide write buffer: one memory limit (Config::write_buffer_limit) for the
// memtables of every keyspace together, so that a database with many keyspaces holds no more
// in memtables than one with a few. Each keyspace still seals its active memtable at its own
// max_memtable_size; the limit adds, after every write:
//   - when the active memtables hold more than 7/8 of the limit, or all memtables hold the
//     limit and the active ones at least half of it, the largest active memtable of the
//     database is sealed (a Rotate offered to the workers, which flush it next);
//   - while all memtables hold the limit or more, the writer waits for flushes to free
//     memory, asking again for the seal and the flush every wait, so a dropped request never
//     leaves it waiting. So memtables hold at most the limit plus the writes in flight.
// A flush forced this way is an ordinary one: the sealed memtable stays readable until its
// table is installed, and its journal stays until every keyspace it holds has flushed.
//
// Thread-safe: any writer may call it at any time, holding no lock of the store.
#pragma once

#include <cstdint>
#include <optional>

#include "store/lsm/super_version.h"
#include "store/ostrel/error.h"
#include "store/ostrel/keyspace_handle.h"
#include "store/ostrel/supervisor.h"

namespace quelm::ostrel {

class KeyspaceInner;

// The memory in the newest memtables of every keyspace of a map (Memtable::memory_usage).
struct MemtableMemory {
  uint64_t total = 0;   // active and sealed
  uint64_t active = 0;  // active only
  // The keyspace with the largest active memtable, and that memtable's id and memory.
  std::optional<Keyspace> largest;
  uint64_t largest_memtable_id = 0;
  uint64_t largest_bytes = 0;
};

// A recount over the map; the caller holds the map's lock.
MemtableMemory count_memtable_memory(const KeyspaceMap& keyspaces);

// The memory of every memtable the trees' version histories hold, each once, in two parts:
// the newest versions' (active and sealed), and the flushed ones that only older versions
// still hold until the version GC after the flush drops them (or, for a version an open
// snapshot reads, until the snapshot goes). The second part is not under the limit: a writer
// that waited for it could be waiting for a snapshot it holds itself. Each tree is read at
// one moment, so a memtable a flush moves between the parts is counted once. The caller
// holds the map's lock.
store::SuperVersions::MemtableMemory count_held_memtable_memory(const KeyspaceMap& keyspaces);

// Whether the largest active memtable should be sealed under `limit` (the rules above).
bool should_seal_largest(const MemtableMemory& memory, uint64_t limit);

// The limit's part of a write's backpressure, by the keyspace written (its database, poison
// flag and workers): seals and waits as above. Poisoned, with the write before standing,
// when the database is poisoned or no worker is left while the writer waits.
KeyspaceStatus write_buffer_backpressure(const KeyspaceInner& written);

}  // namespace quelm::ostrel

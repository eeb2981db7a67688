// Waiting until compaction has finished, for the benchmarks that read once both sides are idle:
// a tree with no merge running and its strategy answering nothing, a keyspace of the store
// with its memtables flushed as well, RocksDB with no compaction running or pending.
#pragma once

#include <rocksdb/db.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "store/lsm/compaction_strategy.h"
#include "store/lsm/tree.h"

namespace quelm::bench {

// Waits while a merge runs; when none does, runs what the strategy still chooses on this thread
// (the store's workers compact only after a flush, so a choice left over would otherwise wait
// for the next one). Returns once a compaction changes nothing.
inline void wait_tree_idle(const store::Tree& tree,
                           const std::shared_ptr<const store::CompactionStrategy>& strategy) {
  while (true) {
    bool running = false;
    {
      const std::lock_guard lock(tree.inner()->compaction_state->mu);
      running = !tree.inner()->compaction_state->state.hidden_set.empty();
    }
    if (running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const uint64_t before = tree.current_version().id();
    if (!tree.compact(strategy, tree.config().visible_seqno.get())) std::abort();
    if (tree.current_version().id() == before) return;
  }
}

// Asks for rotations until the keyspace's memtables are flushed, then waits for its tree.
template <class Keyspace>
void wait_keyspace_idle(const Keyspace& ks) {
  const store::Tree& tree = ks.tree().tree();
  while (!tree.active_memtable()->is_empty() || tree.sealed_memtable_count() != 0) {
    ks.request_rotation();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  wait_tree_idle(tree, ks.options().compaction_strategy);
}

inline void wait_rocksdb_idle(rocksdb::DB& db) {
  while (true) {
    uint64_t running = 0, pending = 0;
    db.GetIntProperty("rocksdb.num-running-compactions", &running);
    db.GetIntProperty("rocksdb.compaction-pending", &pending);
    if (running == 0 && pending == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quelm::bench

// StorageEngine::evict_cold_nodes_inner: shrinking the node cache under memory pressure.
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

// Nothing enters the node cache yet (the write road and the reads fill it), so a run finds no
// candidate: it checks its preconditions and counts the runs asked for by the Oom reason.
Result<EvictionOutcome> StorageEngine::evict_cold_nodes_inner(double fraction, EvictionReason reason,
                                                             bool /*insert_lock_held*/) {
  if (read_only_) return fail(read_only_error());
  if (!(std::min(fraction, 1.0) > 0)) return EvictionOutcome{};
  if (reason == EvictionReason::Oom) memory_governor_->oom_evictions.fetch_add(1, std::memory_order_relaxed);
  return EvictionOutcome{};
}

}  // namespace quelm

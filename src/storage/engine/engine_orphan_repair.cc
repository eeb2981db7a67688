// The orphan-link repair that deletes schedule: removals from the vector index leave links to
// removed nodes in their neighbours' lists, which a repair strips once enough have piled up.
#include <algorithm>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// Removals between two orphan repairs: this many, or a tenth of the indexed nodes when that is
// more, so that a repair (which visits every list) costs a bounded share of each delete; or
// what the open set.
constexpr uint64_t kRepairAfterRemovals = 1000;

uint64_t removals_per_repair(std::optional<uint64_t> set, const IndexPort& index) {
  return set ? *set : std::max(kRepairAfterRemovals, index.node_count() / 10);
}

}  // namespace

bool StorageEngine::note_index_removal(const IndexPort& index) {
  const uint64_t removals = removals_since_repair_.fetch_add(1, std::memory_order_relaxed) + 1;
  return removals >= removals_per_repair(repair_after_removals_, index);
}

// Not under the insert lock; repair_mu_ lets one run at a time.
void StorageEngine::repair_orphans_if_due() {
  std::unique_lock run(repair_mu_, std::try_to_lock);
  if (!run.owns_lock()) return;  // one runs; the removals it misses count for the next
  const std::shared_ptr<IndexPort> index = index_.load();
  if (removals_since_repair_.load(std::memory_order_relaxed) < removals_per_repair(repair_after_removals_, *index)) {
    return;  // a run that ended meanwhile took them
  }
  const uint64_t removals = removals_since_repair_.exchange(0, std::memory_order_relaxed);
  const OrphanRepairReport report = index->repair_orphan_links();
  orphan_repairs_.fetch_add(1, std::memory_order_relaxed);
  log_info(kStorageTarget, "orphan repair after deletes",
           {{"removals", removals},
            {"nodes_scanned", report.nodes_scanned},
            {"lists_scanned", report.lists_scanned},
            {"dangling_links", report.dangling_links},
            {"elapsed_ms", report.elapsed_ms}});
}

}  // namespace quelm

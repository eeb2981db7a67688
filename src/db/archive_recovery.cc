// The handle's recovery of archived nodes: the engine re-inserts them, the handle converts each
// to a record node against the label names of that moment.

#include "base/id128.h"
#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"

namespace quelm {

Result<std::vector<NodeRecord>> Embedded::recover_archived_nodes(u128 summary_id) const {
  log_info(kEmbeddedTarget, "recover_archived_nodes", {{"summary_id", u128_to_string(summary_id)}});
  Result<std::vector<NodeRecord>> result = [&]() -> Result<std::vector<NodeRecord>> {
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    std::vector<UnifiedNode> nodes = QUELM_TRY(engine->recover_archived_nodes(summary_id));
    std::vector<NodeRecord> records;
    records.reserve(nodes.size());
    for (UnifiedNode& node : nodes) records.push_back(unified_to_record(std::move(node), engine->label_names()));
    return records;
  }();
  if (!result) log_error(kEmbeddedTarget, "recover_archived_nodes failed", {{"error", result.error().message()}});
  return result;
}

}  // namespace quelm

// Recovery of archived nodes: the nodes a summary absorbed, kept whole in partition
// tombstone_storage with a "belonged_to" edge to it, re-activated and inserted again.

#include <algorithm>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

namespace {

// Archived values are outside bytes; a length past this is taken as damage, not decoded.
constexpr size_t kMaxArchivedNodeBytes = size_t{128} << 20;

// The archived node of one entry when it belongs to the summary; nothing otherwise (oversized,
// undecodable, or another summary's).
std::optional<UnifiedNode> archived_member(const KeyValue& entry, u128 summary_id, uint32_t belonged_to) {
  if (entry.second.size() > kMaxArchivedNodeBytes) return std::nullopt;
  Result<UnifiedNode> node = UnifiedNode::deserialize(as_bytes(entry.second));
  if (!node) return std::nullopt;
  const bool member = std::ranges::any_of(
      node->edges, [&](const Edge& e) { return e.target == summary_id && e.label == belonged_to; });
  if (!member) return std::nullopt;
  return std::move(*node);
}

}  // namespace

// In scan order: live and restored (bits 0 and 7 set, the deleted bit 3 cleared), tier Hot,
// through insert. Skipped silently: values over 128 MiB, values that do not decode, other
// summaries' nodes, and nodes whose id is stored live (so a second call re-inserts nothing and
// never overwrites a later write, also one landing during the call: the id is looked up again
// under the insert lock). The archive is left as it is; the inserts before a failing one stay.
Result<std::vector<UnifiedNode>> StorageEngine::recover_archived_nodes(u128 summary_id) {
  if (read_only_) return fail(read_only_error());
  std::unique_ptr<KeyValueIterator> entries =
      QUELM_TRY(backend_->scan_prefix_iter(BackendPartition::TombstoneStorage, ""));
  const uint32_t belonged_to = QUELM_TRY(intern_label("belonged_to"));
  std::vector<UnifiedNode> recovered;
  while (std::optional<Result<KeyValue>> item = entries->next()) {
    const KeyValue entry = QUELM_TRY(std::move(*item));
    std::optional<UnifiedNode> node = archived_member(entry, summary_id, belonged_to);
    if (!node) continue;
    // A node already stored live was recovered before, or rewritten since: re-inserting the
    // archived copy would overwrite what was written after it. Asked once here (a read that
    // fails is an error) and again under the insert lock, where no writer of the id can land
    // between the answer and the insert.
    if (QUELM_TRY(get(node->id))) continue;
    // Re-activated and readable: the archived copy may carry the deleted bit of its last life.
    node->flags = (node->flags | UnifiedNode::kFlagLive | UnifiedNode::kFlagRestored) & ~UnifiedNode::kFlagDeleted;
    node->tier = StorageTier::Hot;
    bool stored_live = false;
    derived_ledger_.note_write(kNodeWriteOutsideLedger);
    QUELM_TRY(insert_unflushed(*node, &stored_live));
    if (stored_live) continue;
    flush_after_write(false);
    recovered.push_back(std::move(*node));
  }
  log_info(kStorageTarget, "recover_archived_nodes", {{"recovered", recovered.size()}});
  return recovered;
}

}  // namespace quelm

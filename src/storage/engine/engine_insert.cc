// StorageEngine::insert: one node stored under its id, new or replacing the stored one.
//
// Order: every check that could refuse the node (before the log), the insert lock, the
// previous version, the log record, the vector-store record, the index entry (through the
// pending queue, drained at once), the node value in the default partition (readers of the node
// held off from the index change on: node_stripes.h); only then, with the write sure, the
// counts, the edge and scalar indexes and the node cache. The automatic flush, when due, runs
// after the insert lock is released.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/node_write_check.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/write_undo.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {

Status StorageEngine::insert(const UnifiedNode& node) {
  derived_ledger_.note_write(kNodeWriteOutsideLedger);
  QUELM_TRY(insert_unflushed(node));
  flush_after_write(false);
  return ok();
}

// The write road's body; its public callers flush or rebuild afterwards. With `stored_live`, a
// node already stored under the id (looked up under the insert lock) is left as it is: the flag
// is set and nothing is written.
Status StorageEngine::insert_unflushed(const UnifiedNode& node, bool* stored_live) {
  auto refused = [&](Error e) {
    log_error(kStorageTarget, "insert failed", {{"id", u128_to_string(node.id)}, {"error", e.message()}});
    return fail(std::move(e));
  };
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  if (Status s = check_pressure(PressureMode::Refuse); !s) return refused(std::move(s.error()));
  std::shared_ptr<IndexPort> index = index_.load();

  // The logged copy carries the time of the write, as the cached copy does.
  UnifiedNode written = node;
  written.last_accessed = probes_.wall_clock_ms();
  WalRecord record{WalRecord::Insert{std::move(written)}};
  const UnifiedNode& stored = record.get_if<WalRecord::Insert>()->node;
  if (Status s = check_new_node_write(*index, record); !s) return refused(std::move(s.error()));

  auto lock = lock_insert("acquire insert_lock in insert (WAL + queue)");
  if (!lock) return refused(std::move(lock.error()));
  adjacency_journal_.note(insert_lock_holds_.load(), std::span<const u128>(&node.id, 1));
  index = index_.load();  // a rebuild may have swapped it in while this waited
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  const UnifiedNode* const one[] = {&stored};
  if (Status s = check_dimension(*index, one); !s) return refused(std::move(s.error()));

  const std::optional<ExistingMeta> previous = std::move(probe_existing_for_batch(std::span<const UnifiedNode>(&node, 1)).front());
  if (stored_live != nullptr && previous) {
    *stored_live = true;
    return ok();
  }
  // From the append on, the record may be in the log even when the append fails (a write that
  // reached the file before its sync failed): every failure is compensated from here.
  WriteUndo undo(*this, *index, {node.id}, "insert");
  undo.logged();
  if (wal_) {
    if (Status s = wal_->append(record); !s) return refused(undo.fail(std::move(s.error())));
  }

  // The vector store. The undo takes the segment's lock itself: it runs once the lock is let go.
  Result<uint64_t> appended = [&]() -> Result<uint64_t> {
    SegmentWriteGuard seg0 = QUELM_TRY(segments_->vstore0());
    return write_node_to_vstore(*seg0, stored);
  }();
  if (!appended) return refused(undo.fail(std::move(appended.error())));
  const uint64_t offset = *appended;
  undo.appended(node.id, offset);

  // From the index change to the node value (or the undo), readers of the node wait: the
  // index points at the new record before the value is the new one.
  const NodeStripes::WriteHold hold = node_stripes_.write(std::span<const u128>(&node.id, 1));
  // The vector index, through the queue the flush also drains; this thread holds the insert
  // lock, so it queues and drains itself (never trying the lock it owns).
  undo.before_index_change(node.id);
  pending_index_ops_.push(PendingHnswOp{stored.vector, node.id, make_index_offset(offset, 0), stored.bitset, false});
  if (Status s = drain_hnsw_batch_locked(pending_index_ops_, *index).status(); !s) {
    return refused(undo.fail(std::move(s.error())));
  }

  // The node value.
  const Bytes value = serialize_node_metadata(stored.fields, stored.edges, txn_.current_txn());
  if (Status s = backend_->put(BackendPartition::Default, node_key(node.id), as_chars(value)); !s) {
    return refused(undo.fail(std::move(s.error())));
  }

  // Sure: the in-memory bookkeeping.
  const DerivedChange change{node.id, &previous, &stored};
  apply_derived(std::span<const DerivedChange>(&change, 1));
  cache_written(std::span<const UnifiedNode>(&stored, 1));
  return ok();
}

}  // namespace quelm

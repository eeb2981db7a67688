// StorageEngine::del: the node stored under an id removed from every structure of the engine.
//
// Order: the checks, the insert lock, the previous version, the log record, the node's stripe
// (node_stripes.h), the record's dead mark, the node value's removal from the default
// partition; only then, with the delete sure, the index entry, the node cache, the counts and
// the edge and scalar indexes (a sweep of both: edges pointing at the node go too), and the
// shredded row. Orphan repair, when due, and the automatic flush, when due, run after the
// insert lock (and the stripe) is released.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/shredded_rows.h"
#include "storage/engine/write_undo.h"

namespace quelm {

// An id that is not stored is still logged. Every removal from the index counts towards the next
// orphan repair: the delete that brings the removals since the last one to max(1000, nodes / 10)
// (or the open's repair_after_removals) runs repair_orphan_links after releasing the insert lock,
// one run at a time.
Status StorageEngine::del(u128 id, std::string_view reason) {
  const uint64_t sequence = QUELM_TRY(del_unsynced(id, reason));
  return await_log_sync(sequence, "delete");
}

Result<uint64_t> StorageEngine::del_unsynced(u128 id, std::string_view reason) {
  derived_ledger_.note_write(kNodeWriteOutsideLedger);
  auto refused = [&](Error e) {
    log_error(kStorageTarget, "delete failed",
              {{"id", u128_to_string(id)}, {"_reason", reason}, {"error", e.message()}});
    return fail(std::move(e));
  };
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  // A delete frees memory: pressure evicts but never refuses it.
  if (Status s = check_pressure(PressureMode::EvictOnly); !s) return refused(std::move(s.error()));

  bool repair_due = false;
  uint64_t sequence = 0;
  {
    auto lock = lock_insert("acquire insert_lock in delete (WAL + apply)");
    if (!lock) return refused(std::move(lock.error()));
    adjacency_journal_.note(insert_lock_holds_.load(), std::span<const u128>(&id, 1));
    if (Status s = check_writable(); !s) return refused(std::move(s.error()));
    const std::shared_ptr<IndexPort> index = index_.load();
    UnifiedNode probe(id);
    const std::optional<ExistingMeta> previous =
        std::move(probe_existing_for_batch(std::span<const UnifiedNode>(&probe, 1)).front());

    // From the append on, the record may be in the log even when the append fails.
    WriteUndo undo(*this, *index, {id}, "delete");
    undo.logged();
    if (wal_) {
      // Written out at once, as log_atomically does: the removals below must not survive a
      // killed process that lost the record.
      const uint64_t first = wal_->end_position();
      Status s = wal_->append(WalRecord{WalRecord::Delete{id}});
      if (s) derived_ledger_.note_logged(first, wal_->end_position());
      if (s) s = wal_->write_out_appended();
      if (!s) return refused(undo.fail(std::move(s.error())));
      sequence = wal_->sequence();
    }

    // From the dead mark to the delete's end (or its undo), the node's readers wait, as they do
    // for an insert; and a search that noted the stripes' counts before it learns that the node
    // changed while it ran (node_unwritten_since), as a record gone from the index under one leg
    // and read by another must be placed anew, like one written again.
    const NodeStripes::WriteHold hold = node_stripes_.write(std::span<const u128>(&id, 1));
    auto mark = mark_indexed_record_dead(*segments_, *index, id);
    if (!mark) return refused(undo.fail(std::move(mark.error())));
    if (*mark) undo.marked(**mark);
    if (Status s = backend_->del(BackendPartition::Default, node_key(id)); !s) {
      return refused(undo.fail(std::move(s.error())));
    }

    // Sure.
    if (index->remove_node(id)) {
      if (index->entry_point() == id) index->set_entry_point(index->find_new_entry_point().value_or(kNoEntryPoint));
      repair_due = note_index_removal(*index);
    }
    {
      std::unique_lock cache(cache_.nodes.mu);
      cache_.nodes.value.erase(id);
      ++cache_.nodes.generation;
    }
    if (previous) {
      std::unique_lock counts(cache_.cardinality.mu);
      const bool listed = field_fill_.lists_stored_version(id);  // see apply_derived
      if (listed) {
        cache_.cardinality.value.subtract(previous->fields);
        cache_.cardinality.value.cap();
      }
      edge_index_->remove_node(id);
      if (listed) scalar_index_->remove_node_fields(previous->fields, id);
    }
    if (Status s = ShreddedRowStore::del(*backend_, id); !s) {
      log_warn(kStorageTarget, "shredded row delete failed",
               {{"id", u128_to_string(id)}, {"error", s.error().message()}});
    }
  }
  if (repair_due) repair_orphans_if_due();
  flush_after_write(false);
  return sequence;
}

}  // namespace quelm

// StorageEngine::insert: nodes stored under their ids, new or replacing the stored ones.
//
// Order: every check that could refuse a node (before the log), the insert lock, the previous
// versions, room in the vector store (its disk blocks held, so that a full disk refuses the
// write before it is logged), the log record (one transaction for several nodes), the
// vector-store records, the index entries (through the pending queue, drained at once), the
// node values in the default partition (readers of the nodes held off from the index change
// on: node_stripes.h); only then, with the write sure, the counts, the edge and scalar indexes
// and the node cache. The log's group sync is waited for once the insert lock is let go, and
// the automatic flush, when due, runs after that.
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/node_write_check.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/write_undo.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {

Status StorageEngine::insert(const UnifiedNode& node) { return insert_all(std::span<const UnifiedNode>(&node, 1)); }

Status StorageEngine::insert_all(std::span<const UnifiedNode> nodes) {
  if (nodes.empty()) return ok();
  derived_ledger_.note_write(kNodeWriteOutsideLedger);
  const uint64_t sequence = QUELM_TRY(insert_all_logged(nodes, nullptr));
  QUELM_TRY(await_log_sync(sequence, "insert"));
  flush_after_write(false);
  return ok();
}

Result<uint64_t> StorageEngine::insert_unsynced(const UnifiedNode& node) {
  derived_ledger_.note_write(kNodeWriteOutsideLedger);
  const uint64_t sequence = QUELM_TRY(insert_all_logged(std::span<const UnifiedNode>(&node, 1), nullptr));
  flush_after_write(false);
  return sequence;
}

// The write road's body; its public callers flush or rebuild afterwards. With `stored_live`, a
// node already stored under the id (looked up under the insert lock) is left as it is: the flag
// is set and nothing is written.
Status StorageEngine::insert_unflushed(const UnifiedNode& node, bool* stored_live) {
  const uint64_t sequence = QUELM_TRY(insert_all_logged(std::span<const UnifiedNode>(&node, 1), stored_live));
  return await_log_sync(sequence, "insert");
}

Status StorageEngine::make_room_in_vstore(std::span<const WalRecord> inserts) {
  uint64_t bytes = 0;
  for (const WalRecord& r : inserts) bytes += record_bytes(r.get_if<WalRecord::Insert>()->node);
  SegmentWriteGuard seg0 = QUELM_TRY(segments_->vstore0());
  return make_room(*seg0, bytes);
}

Status StorageEngine::await_log_sync(uint64_t sequence, std::string_view what) {
  if (!wal_) return ok();
  // The log's sync mode asks no sync of this write yet (a threshold above 1 not reached, or
  // sync mode 2), or the log synced it on its append (mode 0): the write is acknowledged with
  // its log records handed to the operating system (log_atomically), and whatever it wrote to
  // the backend stays held there behind the log until a later sync lets it go.
  if (!wal_->sync_due()) return ok();
  // The backend holds its writes back until the log records they follow from are durable
  // (hold_writes_behind): this write's own, and those of every write before them. Every held
  // write of a logged operation came after its log records, so the log's sequence read after
  // the backend's point covers all of them; a sync that covers it lets them go to the
  // operating system before the write is acknowledged, so a killed process keeps them.
  Result<std::optional<HeldWrites>> held = backend_->held_writes();
  Status synced = ok();
  if (!held) {
    synced = fail(std::move(held.error()));
  } else {
    const uint64_t covers = *held ? std::max(sequence, wal_->sequence()) : sequence;
    // With a window of 1 (the default threshold) the write waits for a sync of its own records,
    // and of every held write's. Under a threshold it waits only until at most the window less
    // one of its records stay unsynced: the writers that come while one of them syncs wait for
    // that sync rather than each lead the next one, so the log syncs once a window as the
    // threshold asks. Their held writes then wait for a later sync that covers them.
    const uint64_t needed = wal_->sync_window() == 1 ? covers : wal_->sync_needed_through(sequence);
    synced = wal_->sync_through(needed);
    if (synced && *held && wal_->durable_through(covers)) synced = backend_->write_out_held(**held);
  }
  if (synced) {
    note_log_reach();
    return ok();
  }
  // The write is applied (others may have read it) but its log records may not be on disk:
  // nothing can take it back now, so no later write may build on it as if it were durable.
  const std::string text = fmt::format(
      "the log sync of this {} failed ({}): the write is applied but may be lost at a crash; the database "
      "refuses writes until it is reopened",
      what, synced.error().message());
  refuse_writes(fmt::format("a shared log sync failed: {}", synced.error().message()));
  log_error(kStorageTarget, "log sync failed after a write was applied", {{"write", what}, {"error", text}});
  return fail(Error::io_other(text));
}

// After a group sync: the first writer to find the durable position past the reach recorded
// last puts it (one small write per group commit, no sync: the backend holds it behind the
// log, which is durable through it already). A put that loses a race to a higher one may land
// after it: the stored reach is then lower, which only weakens the check.
void StorageEngine::note_log_reach() {
  if (!wal_->defers_sync() || !backend_->persistent()) return;
  const uint64_t durable = wal_->durable_position();
  uint64_t last = log_reach_.load();
  while (durable > last) {
    if (!log_reach_.compare_exchange_weak(last, durable)) continue;
    const Bytes value = encode_log_reach(durable);
    if (Status s = backend_->put(BackendPartition::InternalMetadata, kLogReachKey, as_chars(value)); !s) {
      log_warn(kStorageTarget, "the log's reach was not recorded", {{"error", s.error().message()}});
    }
    return;
  }
}

Result<uint64_t> StorageEngine::insert_all_logged(std::span<const UnifiedNode> nodes, bool* stored_live) {
  const size_t n = nodes.size();
  auto refused = [&](Error e) {
    log_error(kStorageTarget, "insert failed",
              {{"id", u128_to_string(nodes.front().id)}, {"nodes", n}, {"error", e.message()}});
    return fail(std::move(e));
  };
  std::vector<u128> ids;
  ids.reserve(n);
  {
    std::unordered_set<u128, KeyedU128Hash> seen;
    for (const UnifiedNode& node : nodes) {
      if (!seen.insert(node.id).second) {
        return refused(Error::validation(
            "ids", fmt::format("node {} appears twice in one write of several nodes", u128_to_string(node.id))));
      }
      ids.push_back(node.id);
    }
  }
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  if (Status s = check_pressure(PressureMode::Refuse); !s) return refused(std::move(s.error()));
  std::shared_ptr<IndexPort> index = index_.load();

  // The logged copies carry the time of the write, as the cached copies do.
  const uint64_t now = probes_.wall_clock_ms();
  std::vector<WalRecord> records;
  records.reserve(n);
  for (const UnifiedNode& node : nodes) {
    UnifiedNode written = node;
    written.last_accessed = now;
    records.push_back(WalRecord{WalRecord::Insert{std::move(written)}});
    if (Status s = check_new_node_write(*index, records.back()); !s) return refused(std::move(s.error()));
  }
  auto stored_at = [&](size_t i) -> const UnifiedNode& { return records[i].get_if<WalRecord::Insert>()->node; };

  uint64_t sequence = 0;
  {
    auto lock = lock_insert("acquire insert_lock in insert (WAL + queue)");
    if (!lock) return refused(std::move(lock.error()));
    adjacency_journal_.note(insert_lock_holds_.load(), ids);
    index = index_.load();  // a rebuild may have swapped it in while this waited
    if (Status s = check_writable(); !s) return refused(std::move(s.error()));
    {
      std::vector<const UnifiedNode*> dense(n);
      for (size_t i = 0; i < n; ++i) dense[i] = &stored_at(i);
      if (Status s = check_dimension(*index, dense); !s) return refused(std::move(s.error()));
    }

    std::vector<std::optional<ExistingMeta>> previous = probe_existing_for_batch(nodes);
    if (stored_live != nullptr && n == 1 && previous.front()) {
      *stored_live = true;
      return uint64_t{0};
    }
    if (Status s = make_room_in_vstore(std::span<const WalRecord>(records)); !s) return refused(std::move(s.error()));
    // From the append on, the records may be in the log even when the append fails (a write
    // that reached the file before its sync failed): every failure is compensated from here.
    WriteUndo undo(*this, *index, ids, "insert");
    undo.logged();
    // Each record names its node's write by the write's log position (plus one: 0 names none).
    uint64_t first_position = 0;
    if (wal_) {
      if (Status s = log_atomically(records, &first_position); !s) return refused(undo.fail(std::move(s.error())));
      sequence = wal_->sequence();
    }

    // The vector store. The undo takes the segment's lock itself: it runs once the lock is let go.
    std::vector<uint64_t> offsets(n);
    std::vector<uint64_t> named(n, 0);
    Status appended = [&]() -> Status {
      SegmentWriteGuard seg0 = QUELM_TRY(segments_->vstore0());
      for (size_t i = 0; i < n; ++i) {
        if (wal_) named[i] = named_write(*seg0, first_position + i + 1);
        offsets[i] = QUELM_TRY(write_node_to_vstore(*seg0, stored_at(i), named[i]));
        undo.appended(ids[i], offsets[i]);
      }
      return ok();
    }();
    if (!appended) return refused(undo.fail(std::move(appended.error())));

    // From the index change to the node values (or the undo), readers of the nodes wait: the
    // index points at the new records before the values are the new ones.
    const NodeStripes::WriteHold hold = node_stripes_.write(ids);
    // The vector index, through the queue the flush also drains; this thread holds the insert
    // lock, so it queues and drains itself (never trying the lock it owns).
    for (size_t i = 0; i < n; ++i) {
      const UnifiedNode& stored = stored_at(i);
      undo.before_index_change(stored.id);
      pending_index_ops_.push(
          PendingHnswOp{stored.vector, stored.id, make_index_offset(offsets[i], 0), stored.bitset, false});
    }
    if (Status s = drain_hnsw_batch_locked(pending_index_ops_, *index).status(); !s) {
      return refused(undo.fail(std::move(s.error())));
    }

    // The node values, as one backend write.
    Status put = [&]() -> Status {
      if (n == 1) {
        const UnifiedNode& stored = stored_at(0);
        const Bytes value = serialize_node_metadata(stored.fields, stored.edges, txn_.current_txn(), named[0]);
        return backend_->put(BackendPartition::Default, node_key(stored.id), as_chars(value));
      }
      std::vector<BackendWriteOp> ops;
      ops.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const Bytes value =
            serialize_node_metadata(stored_at(i).fields, stored_at(i).edges, txn_.current_txn(), named[i]);
        ops.push_back(BackendWriteOp::put(BackendPartition::Default, node_key(ids[i]),
                                          std::string(reinterpret_cast<const char*>(value.data()), value.size())));
      }
      return backend_->write_batch(std::move(ops));
    }();
    if (!put) return refused(undo.fail(std::move(put.error())));

    // Sure: the in-memory bookkeeping.
    std::vector<DerivedChange> changes;
    changes.reserve(n);
    std::vector<UnifiedNode> written;
    written.reserve(n);
    for (size_t i = 0; i < n; ++i) changes.push_back({ids[i], &previous[i], &stored_at(i)});
    apply_derived(changes);
    for (size_t i = 0; i < n; ++i) written.push_back(stored_at(i));
    cache_written(written);
  }
  return sequence;
}

}  // namespace quelm

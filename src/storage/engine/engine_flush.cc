// StorageEngine::flush and compact_wal, the checkpoint they store, and the automatic flush of
// the writes.
//
// Order of a flush: pending index work, the backend, the mapped segments, the index file, and
// only then the checkpoint; quantisation maintenance and the gauges follow once the insert
// lock is let go. A crash anywhere before the checkpoint is stored leaves the previous one, so
// the next open replays the records since then over state that may already hold them (which a
// replay tolerates); a checkpoint is never stored ahead of what it claims is persisted.
// When the checkpoint covers every record in the log, a rotation follows it and replaces every
// shard together (ShardedWal::rotate_after_checkpoint): the log's bytes are freed at each flush,
// not only once a shard reaches its size limit, which at the automatic flush's spacing let the
// log grow to a gigabyte beside the stores that held the same records. A rotation costs a few
// small syncs, stores nothing (the fresh files go on from the checkpoint, which stays true for
// them) and saves no second index; a checkpoint that a writer overtook keeps the log (its newer
// records are not covered) unless a shard is due.
//
// The checkpoint is a position of the log (ShardedWal::end_position at the cut), and positions
// go on across rotations: a store that lost writes the log no longer holds shows at the next
// open as a checkpoint below the log's first position, which the open refuses.
//
// The insert lock is held only for the cut: the pending index work applied, the log position
// the checkpoint will name, and the index copied as it then stood. Everything the cut names is
// in the backend, the segments and the copy once the hold ends; the syncs and the save that
// follow without the lock make it durable, together with whatever writers add meanwhile (a
// superset, which the replay tolerates). The segments are synced after the cut, so every
// record the saved copy places is on disk before the checkpoint. Saving the index took over
// half a second at a hundred thousand nodes: under the hold, every writer waited for it.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/file_io.h"
#include "base/log.h"
#include "index/index_file.h"
#include "index/index_persist.h"
#include "model/metrics.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

constexpr std::string_view kFlushLockOperation = "acquire insert_lock in flush (ERR-010 checkpoint)";

Error flush_failed(std::string_view span, Error e) {
  log_error(kStorageTarget, fmt::format("{} failed", span), {{"span", span}, {"error", e.message()}});
  return e;
}

}  // namespace

// Stores `value` under "checkpoint_seq" and flushes the backend. With the cut's `position`, the
// derived indexes' reach is stored first (clean_close.h): the cut kept the checkpoint below every
// write whose derived batch was still to come, so the reach may claim it, unless the session is
// behind or an unlogged write is under way. The claim holds whether or not the checkpoint after
// it lands.
Status StorageEngine::store_checkpoint(std::string_view value, std::optional<uint64_t> position) {
  if (position) {
    QUELM_TRY(derived_ledger_.settle_reach(*position, [&](std::optional<uint64_t> reach) {
      return reach ? backend_->put(BackendPartition::InternalMetadata, kDerivedReachKey, encode_derived_reach(*reach))
                   : backend_->del(BackendPartition::InternalMetadata, kDerivedReachKey);
    }));
  }
  QUELM_TRY(backend_->put(BackendPartition::InternalMetadata, kCheckpointKey, value));
  return backend_->flush();
}

// Pending index work applied, the backend flushed, every writable mapped segment synced, the
// index saved, then the sum of the shards' record counts stored under "checkpoint_seq"
// (internal_metadata, LEB128; nothing when 0) and the backend flushed again. When that checkpoint
// covers every record in the log (no writer logged since the cut), every shard is then replaced
// by a fresh file that goes on from it; when a writer did and a shard is due for
// rotation, the flush runs again under one hold of the insert lock so that it can rotate. Then,
// with the insert lock let go, quantisation maintenance (its failure only logged) and the seven
// process gauges. What was done before a failure stays. Writers wait only for the cut: the
// checkpoint names the position of the cut, so the records logged since are replayed at the next
// open (a mapped index, or one too large to copy, is saved under the hold).
Status StorageEngine::flush() {
  if (read_only_) return fail(flush_failed("flush", read_only_error()));
  {
    std::lock_guard checkpoint(checkpoint_mu_);
    QUELM_TRY(flush_beside_writers(ShardedWal::RotateWhen::Due, kFlushLockOperation));
  }
  after_flush();
  return ok();
}

// flush's work without a rotation, then the backend's close, and only then, when the log holds
// records, every shard replaced by a fresh file that goes on from the checkpoint. The next open
// then reads no log record, and a log cut after the close loses nothing. The first
// failure stops it there: before the rotation the log still holds every record, and the stored
// checkpoint says which of them the backend holds. Last, when the backend numbers its writes and
// the ledger vouches for the session, the clean-close mark is written.
//
// The backend's close is one of two. When a mark may be left and the backend keeps a small
// journal (keep_journal_for_close, within close_journal_bound of the index's nodes), its writes
// stay in that synced journal for the next open to replay, the mark names the journal, and only
// the internal-metadata partition (the mark and the checkpoint) goes to tables, apart from the
// journal it describes: the next open fails if the journal was lost, cut or changed
// (clean_close.h). Otherwise every write goes to tables (flush_for_close), as the mark then
// names no journal.
//
// The background linker is stopped first, after its step in flight: the links left undone are
// not the close's to make (the index file saves the nodes still waiting, which the next open
// registers again and links after it returns). Beside the linker the close waited for the insert
// lock as a writer does, within insert_lock_timeout_ms, for the step in flight and for any step
// the linker began again before the close's thread took the lock it let go: a wait that ran out
// (under ThreadSanitizer, on a loaded machine) failed the close's flush, and the close left the
// log whole for the next open to replay.
Status StorageEngine::flush_for_close() {
  if (read_only_) return fail(flush_failed("flush_for_close", read_only_error()));
  deferred_linker_.stop();
  {
    std::lock_guard checkpoint(checkpoint_mu_);
    QUELM_TRY(flush_for_close_locked());
  }
  after_flush();
  return ok();
}

// flush_for_close's work under one hold of the insert lock.
Status StorageEngine::flush_for_close_locked() {
  auto lock = lock_insert("acquire insert_lock in flush_for_close");
  if (!lock) return fail(flush_failed("flush_for_close", std::move(lock.error())));
  auto failed = [](Error e) { return fail(flush_failed("flush_for_close", std::move(e))); };
  // Checkpoint first, the backend's close second, rotation last: until the rotation the log
  // still holds every record, so a close cut short anywhere loses nothing; after it, the
  // backend alone holds what the log held.
  QUELM_TRY(flush_locked(std::nullopt));
  // A journal is kept only under a mark that names it: without one, nothing would tell its loss
  // from a torn tail.
  std::optional<KeptJournal> kept;
  const auto keep_journal = [&]() -> Status {
    Result<std::optional<KeptJournal>> journal =
        backend_->keep_journal_for_close(close_journal_bound(index_.load()->node_count()));
    if (!journal) return fail(std::move(journal.error()));
    kept = *journal;
    return ok();
  };
  if (!why_no_clean_close_mark()) {
    if (Status s = keep_journal(); !s) return failed(std::move(s.error()));
  }
  if (!kept) {
    if (Status s = backend_->flush_for_close(); !s) return failed(std::move(s.error()));
  }
  // The rotation writes nothing to the backend: the checkpoint stored above stays true for the
  // fresh files, which begin where it ends.
  if (Status s = rotate_after_stored_checkpoint(ShardedWal::RotateWhen::Always); !s) return failed(std::move(s.error()));
  // Last, once everything else of the close has succeeded. The mark and the writes made as
  // durable as the rest.
  Result<bool> marked = leave_clean_close_mark(kept);
  if (!marked) return failed(std::move(marked.error()));
  Status s = *marked && kept ? backend_->flush_internal_metadata_to_tables() : backend_->flush_for_close();
  if (!s) return failed(std::move(s.error()));
  return ok();
}

std::optional<std::string> StorageEngine::why_no_clean_close_mark() const {
  if (!backend_->write_sequence()) return "the backend does not number its writes";
  std::optional<std::string> why = derived_ledger_.why_not_current();
  if (!why) {
    if (std::optional<std::string> refusal = write_refusal()) why = "writes refused: " + *refusal;
  }
  return why;
}

Result<bool> StorageEngine::leave_clean_close_mark(const std::optional<KeptJournal>& journal) {
  // The written sequence first, the ledger second (clean_close.h): a write numbered before it
  // belongs to an operation the ledger has seen, and one numbered from it on keeps the mark
  // from being written (put_numbered) or, once it is, voids it.
  const std::optional<uint64_t> since = backend_->written_sequence();
  if (!since) return false;
  if (std::optional<std::string> why = why_no_clean_close_mark()) {
    log_info(kStorageTarget, "no clean-close mark", {{"reason", *why}});
    return false;
  }
  // What the close's flush left of the segments, which nothing changed since (the insert lock
  // is held): the mark vouches for them too.
  ClosedParts parts{flush_stamp_.load(), {}};
  for (size_t i = 0; i < segments_->size(); ++i) parts.cursors.push_back(segments_->read(i)->cursor());
  // The mark names the number its own write takes, drawn with the write: the backend's own work
  // (a compaction's install) draws numbers of the same sequence, and one drawn between a number
  // read here and the write would leave a mark that no open finds valid.
  const bool marked = QUELM_TRY(backend_->put_numbered(
      BackendPartition::InternalMetadata, kCleanCloseMarkKey, *since,
      [&](uint64_t sequence) { return encode_clean_close_mark(sequence, journal, parts); }));
  if (!marked) log_info(kStorageTarget, "no clean-close mark", {{"reason", "a write came beside the close"}});
  return marked;
}

// The cut, under the insert lock: the pending index work applied, the log's end position and,
// with `copy_index`, the index file's bytes as the index stands now.
Result<StorageEngine::FlushCut> StorageEngine::take_flush_cut(bool copy_index) {
  const std::shared_ptr<IndexPort> index = index_.load();
  QUELM_TRY(drain_hnsw_batch_locked(pending_index_ops_, *index).status());
  FlushCut cut;
  // The writes that log hold this lock, so the counts cannot move meanwhile.
  if (wal_) cut.position = wal_->end_position();
  // An operation still under way may have logged and stored its nodes without its derived
  // batch: the checkpoint stays below its records, so that a crash replays them and the open
  // checks their keys (clean_close.h, the reach).
  if (const std::optional<uint64_t> owed = derived_ledger_.earliest_logged_in_flight(); owed && wal_) {
    cut.position = std::min(cut.position, *owed);
  }
  // Decided before any part carries it: a stamp written into a part is stored in the checkpoint
  // by the same flush, unless a crash or a failure cuts it short.
  cut.stamp = flush_stamp_.load() + (wal_ && changed_since_stamp(cut.position) ? 1 : 0);
  set_index_file_stamp(*index, cut.stamp);
  if (copy_index) {
    // Reserved at the last saved file's size and an eighth more: untouched reserved pages cost
    // nothing, where a buffer grown from a small guess by doubling held up to twice the file
    // resident at its last step (a gigabyte for the file of a million small nodes).
    uint64_t last = 0;
    if (const auto saved = file_status(data_dir_ / kIndexFileName, file_ops()); saved && *saved) last = (*saved)->size;
    cut.index_bytes = QUELM_TRY(serialize_to_bytes(port_index(*index), std::nullopt, last + last / 8));
  }
  return cut;
}

// Everything the cut's checkpoint names made durable, then the checkpoint stored (nothing when
// no record was logged since the last one): the backend flushed, every segment synced, the index
// saved from the copy (else from the live index, which then needs the insert lock).
Status StorageEngine::persist_flush_cut(const FlushCut& cut) {
  QUELM_TRY(backend_->flush());
  for (size_t i = 0; i < segments_->size(); ++i) {
    SegmentReadGuard segment = segments_->read(i);
    // Segment 0, where every write appends, and every segment that holds records carry the
    // stamp: a copy of segment 0 from before its first flush is then behind as well. The other
    // segments, empty until a layout compaction fills them, are left as they are (no sync: an
    // empty segment cannot be behind).
    const bool stamped = i == 0 || segment->cursor() > kVstoreHeaderSize || segment->stored_stamp() != 0;
    if (wal_ && stamped) segment->set_stamp(cut.stamp);
    QUELM_TRY(sync_segment(*segment));
  }
  if (cut.index_bytes) {
    if (Status s = persist_bytes(data_dir_ / kIndexFileName, *cut.index_bytes, file_ops()); !s) {
      return fail(Error::io_other(s.error().message()));
    }
  } else {
    QUELM_TRY(save_vector_index());
  }
  if (wal_ && (cut.position > checkpoint_position_.load() || cut.stamp > flush_stamp_.load())) {
    // A checkpoint must never name records a crash can still take (under group commit some may
    // wait for their sync): the open holds every position below it durable, and refuses a log
    // that misses one. The sync covers at least every record of the cut.
    QUELM_TRY(wal_->sync_appended_records());
    const uint64_t position = std::max(cut.position, checkpoint_position_.load());
    const Bytes value = encode_checkpoint(position, cut.stamp);
    QUELM_TRY(store_checkpoint(as_chars(value), position));
    checkpoint_position_.store(position);
    flush_stamp_.store(cut.stamp);
    stamped_since_open_ = true;
    sequence_at_stamp_ = backend_->written_sequence();
  }
  return ok();
}

Status StorageEngine::make_appended_durable() {
  // Under a flush threshold, or while another writer's group sync is under way, the records
  // appended so far may not all be durable; with each append synced (sync mode 0) they are.
  if (!wal_ || wal_->appended_durable()) return ok();
  return wal_->sync_appended_records();
}

Status StorageEngine::sync_segment(File& segment) {
  QUELM_TRY(make_appended_durable());
  return segment.flush();
}

// The log moved, the backend took a write since the stamp was stored (or the open ended): its
// written sequence moved, which its own work (a compaction the open's recovery queued, moving a
// table down) does not move, or a segment holds records past its synced cursor (or a layout
// compaction rewrote one). A backend that does not number its writes shows its own changes no
// other way: every write that reaches it beside the log appends to segment 0 too.
bool StorageEngine::changed_since_stamp(uint64_t position) const {
  if (!stamped_since_open_ || position > checkpoint_position_.load()) return true;
  if (backend_->written_sequence() != sequence_at_stamp_) return true;
  for (size_t i = 0; i < segments_->size(); ++i) {
    SegmentReadGuard segment = segments_->read(i);
    if (segment->cursor() != segment->stored_synced_cursor()) return true;
  }
  return false;
}

// The flush's work after the insert lock is taken: everything up to and including the checkpoint,
// then the rotation, which the checkpoint taken under the hold always covers (with Always also
// of an empty log, for compact_wal). Without `rotate`, never rotates (the close rotates after the
// backend's tables).
Status StorageEngine::flush_locked(std::optional<ShardedWal::RotateWhen> rotate) {
  auto failed = [](Error e) { return fail(flush_failed("flush", std::move(e))); };
  Result<FlushCut> cut = take_flush_cut(false);
  if (!cut) return failed(std::move(cut.error()));
  if (Status s = persist_flush_cut(*cut); !s) return failed(std::move(s.error()));
  if (rotate) {
    if (Status s = rotate_after_stored_checkpoint(ShardedWal::RotateWhen::Always); !s) {
      return failed(std::move(s.error()));
    }
  }
  return ok();
}

Status StorageEngine::rotate_after_stored_checkpoint(ShardedWal::RotateWhen when) {
  // Asked only when there is something to do: the call takes every shard's lock, and refuses
  // (failing the flush) a log that has failed an append.
  const uint64_t checkpoint = checkpoint_position_.load();
  if (!wal_ || !wal_->rotation_would_free(checkpoint)) return ok();
  Result<bool> rotated = wal_->rotate_after_checkpoint(checkpoint, when);
  if (!rotated) return fail(std::move(rotated.error()));
  return ok();
}

// The flush's work with the insert lock held for the cut and for the rotation alone; `operation`
// names the waits.
Status StorageEngine::flush_beside_writers(ShardedWal::RotateWhen rotate, std::string_view operation) {
  auto failed = [](Error e) { return fail(flush_failed("flush", std::move(e))); };
  // A rotation needs a checkpoint that covers every record of the old files; a writer that
  // logs between the cut and the rotation's hold defeats it. Another round would most likely
  // meet the same writer (each costs a cut's hold), so the second one takes the whole flush
  // under one hold.
  constexpr int kRotationRounds = 1;
  for (int round = 0;; ++round) {
    FlushCut cut;
    {
      Result<InsertLock> lock = lock_insert(operation);
      if (!lock) return failed(std::move(lock.error()));
      const std::shared_ptr<IndexPort> index = index_.load();
      // A mapped index is saved as a new object swapped in, which must not miss the writes
      // that land meanwhile; a copy of a large index would double its memory for the save.
      const bool copy = wal_ && !index->is_mmap() && index->estimate_memory_bytes() <= memory_budget_ / 16;
      if (!copy || round == kRotationRounds) return flush_locked(rotate);
      Result<FlushCut> taken = take_flush_cut(true);
      if (!taken) return failed(std::move(taken.error()));
      cut = std::move(*taken);
    }
    if (Status s = persist_flush_cut(cut); !s) return failed(std::move(s.error()));
    // A checkpoint that covers the whole log frees it at once. One that a writer overtook
    // leaves the log as it is, unless a shard is due (or compact_wal asks): only then is a
    // second round, with its index save under the hold, worth it. Asked only when there is
    // something to do: the rotation takes every shard's lock, and refuses (failing the flush) a
    // log that has failed an append.
    const bool must = rotate == ShardedWal::RotateWhen::Always || wal_->rotation_due();
    if (!must && !wal_->rotation_would_free(checkpoint_position_.load())) return ok();
    Result<InsertLock> lock = lock_insert(operation);
    if (!lock) return failed(std::move(lock.error()));
    if (!wal_->rotation_would_free(checkpoint_position_.load())) {
      if (!must) return ok();
      continue;
    }
    if (Status s = rotate_after_stored_checkpoint(ShardedWal::RotateWhen::Always); !s) {
      return failed(std::move(s.error()));
    }
    return ok();
  }
}

// After the insert lock is let go: a pass converts one candidate per hold of the lock, each
// read beforehand without it, so that writers never wait behind a pass over every cold entry
// (which at a hundred thousand nodes took seconds). The gauges read the index and the
// segments, each under its own lock.
void StorageEngine::after_flush() {
  if (Result<QuantizationOutcome> q = quantization_pass(); !q) {
    log_warn(kStorageTarget, "quantization maintenance failed", {{"error", q.error().message()}});
  } else if (q->quantized != 0 || q->promoted != 0) {
    log_debug(kStorageTarget, "Quantization maintenance completed",
              {{"quantized", q->quantized}, {"promoted", q->promoted}});
  }

  const std::shared_ptr<IndexPort> current = index_.load();  // a mapped save swaps the index
  std::optional<uint64_t> resident = segments_->resident_bytes();
  if (std::optional<uint64_t> mapped = current->mmap_resident_bytes()) {
    resident = resident.value_or(0) + *mapped;
  }
  uint64_t cached = 0;
  {
    std::shared_lock cache(cache_.nodes.mu);
    cached = cache_.nodes.value.size();
  }
  metrics::refresh_gauges({current->node_count(), current->estimate_memory_bytes(), resident, cached},
                          probes_.rss_virt());
}

// The flush's work and then every shard replaced by a fresh file that goes on from the
// checkpoint. The rotation takes a hold of its own after the flush's cut and goes ahead there
// only when no record was logged since; otherwise the flush's work and the rotation run again
// under one hold. An engine without a log flushes and stores the checkpoint as eight zero
// bytes, under one hold.
Status StorageEngine::compact_wal() {
  if (read_only_) return fail(flush_failed("compact_wal", read_only_error()));
  {
    std::lock_guard checkpoint(checkpoint_mu_);
    constexpr std::string_view kOperation = "acquire insert_lock in compact_wal";
    if (wal_) {
      QUELM_TRY(flush_beside_writers(ShardedWal::RotateWhen::Always, kOperation));
    } else {
      auto lock = lock_insert(kOperation);
      if (!lock) return fail(flush_failed("compact_wal", std::move(lock.error())));
      QUELM_TRY(flush_locked(ShardedWal::RotateWhen::Always));
      if (Status s = store_checkpoint(kZeroCheckpoint); !s) {
        return fail(flush_failed("compact_wal", std::move(s.error())));
      }
    }
  }
  after_flush();
  return ok();
}

// Due by auto_flush_due_after (engine_options.h), or when a shard is due for rotation.
bool StorageEngine::auto_flush_due() const {
  if (!wal_) return false;
  const uint64_t end = wal_->end_position();
  const uint64_t since = end - std::min(checkpoint_position_.load(), end);
  // The node count is asked only past the fixed bound: it is the larger one for big indexes.
  if (since >= kAutoFlushRecords && auto_flush_due_after(since, index_.load()->node_count())) return true;
  return wal_->rotation_due();
}

// Run by a write after releasing the insert lock when a flush is due (or `forced`); a failure is
// logged and the write stands.
void StorageEngine::flush_after_write(bool forced) {
  if (!forced && !auto_flush_due()) return;
  // Inside a writer's operation the cut would fall between its node writes and its derived
  // batch: the flush runs once the operation is released (DerivedIndexLedger::on_release).
  if (!forced && derived_ledger_.defer_flush_on_this_thread()) return;
  bool ran = false;
  Status flushed = [&]() -> Status {
    if (read_only_) return fail(read_only_error());
    std::lock_guard checkpoint(checkpoint_mu_);
    // Writers that found the flush due together: the first one flushes, the rest find it done.
    if (!forced && !auto_flush_due()) return ok();
    ran = true;
    return flush_beside_writers(ShardedWal::RotateWhen::Due, kFlushLockOperation);
  }();
  if (!flushed) {
    log_warn(kStorageTarget, fmt::format("automatic flush failed: {}", flushed.error().message()));
  } else if (ran) {
    after_flush();
  }
}

}  // namespace quelm

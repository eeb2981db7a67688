// StorageEngine::flush and compact_wal, the checkpoint they store, and the automatic flush of
// the writes.
//
// Order of a flush, under the insert lock: pending index work, the backend, the mapped
// segments, the index file, and only then the checkpoint; quantisation maintenance and the
// gauges follow once the lock is let go. A crash anywhere before the
// checkpoint is stored leaves the previous one, so the next open replays the records since
// then over state that may already hold them (which a replay tolerates); a checkpoint is never
// stored ahead of what it claims is persisted. Rotation, when due, follows the checkpoint and
// replaces every shard together (ShardedWal::rotate_after_checkpoint).
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/log.h"
#include "model/metrics.h"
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

// Stores `value` under "checkpoint_seq" and flushes the backend.
Status StorageEngine::store_checkpoint(std::string_view value) {
  QUELM_TRY(backend_->put(BackendPartition::InternalMetadata, kCheckpointKey, value));
  return backend_->flush();
}

// Pending index work applied, the backend flushed, every writable mapped segment synced, the
// index saved, then the sum of the shards' record counts stored under "checkpoint_seq"
// (internal_metadata, LEB128; nothing when 0) and the backend flushed again. When a shard is due
// for rotation, every shard is then replaced by a fresh file and the checkpoint set to 0. Then,
// with the insert lock let go, quantisation maintenance (its failure only logged) and the seven
// process gauges. What was done before a failure stays.
Status StorageEngine::flush() {
  if (read_only_) return fail(flush_failed("flush", read_only_error()));
  {
    auto lock = lock_insert(kFlushLockOperation);
    if (!lock) return fail(flush_failed("flush", std::move(lock.error())));
    QUELM_TRY(flush_locked(ShardedWal::RotateWhen::Due));
  }
  after_flush();
  return ok();
}

// flush's work without a rotation, then the backend's writes into its tables and its journal let
// go (flush_to_tables), and only then, when the log holds records, every shard replaced by a fresh
// file (the checkpoint stored as eight zero bytes) and the tables flushed once more for that
// checkpoint. The next open then reads no log record and replays no journal, and a log or journal
// cut after the close loses nothing. The first failure stops it there: before the rotation the
// log still holds every record, and the stored checkpoint says which of them the backend holds.
// Last, when the backend numbers its writes and the ledger vouches for the session, the
// clean-close mark is written (before that final flush of the tables, which then always runs).
Status StorageEngine::flush_for_close() {
  if (read_only_) return fail(flush_failed("flush_for_close", read_only_error()));
  QUELM_TRY(flush_for_close_locked());
  after_flush();
  return ok();
}

// flush_for_close's work under one hold of the insert lock.
Status StorageEngine::flush_for_close_locked() {
  auto lock = lock_insert("acquire insert_lock in flush_for_close");
  if (!lock) return fail(flush_failed("flush_for_close", std::move(lock.error())));
  auto failed = [](Error e) { return fail(flush_failed("flush_for_close", std::move(e))); };
  // Checkpoint first, tables second, rotation last: until the rotation the log still holds
  // every record, so a close cut short anywhere (or a journal lost after it) loses nothing;
  // after it, the backend's tables alone hold what the log held.
  QUELM_TRY(flush_locked(std::nullopt));
  if (Status s = backend_->flush_to_tables(); !s) return failed(std::move(s.error()));
  bool written = false;  // since the tables were written
  if (wal_ && wal_->total_record_count() != 0) {
    Result<bool> rotated = wal_->rotate_after_checkpoint(
        wal_->total_record_count(), [this] { return store_checkpoint(kZeroCheckpoint); },
        ShardedWal::RotateWhen::Always);
    if (!rotated) return failed(std::move(rotated.error()));
    if (*rotated) checkpoint_records_.store(0);
    written = true;
  }
  // Last, once everything else of the close has succeeded.
  Result<bool> marked = leave_clean_close_mark();
  if (!marked) return failed(std::move(marked.error()));
  // The checkpoint 0 and the mark into the tables too: a journal lost now would otherwise bring
  // back the old count, which the next open takes as 0 all the same, but warns of.
  if (written || *marked) {
    if (Status s = backend_->flush_to_tables(); !s) return failed(std::move(s.error()));
  }
  return ok();
}

// Puts the clean-close mark when the backend numbers its writes, the ledger vouches for the
// session and writes are not refused; whether it did. Needs the insert lock.
Result<bool> StorageEngine::leave_clean_close_mark() {
  // The number first, the ledger second (clean_close.h): a write numbered before it belongs to
  // an operation the ledger has seen, and one numbered from it on voids the mark.
  const std::optional<uint64_t> next = backend_->write_sequence();
  if (!next) return false;
  std::optional<std::string> why = derived_ledger_.why_not_current();
  if (!why) {
    if (std::optional<std::string> refusal = write_refusal()) why = "writes refused: " + *refusal;
  }
  if (why) {
    log_info(kStorageTarget, "no clean-close mark", {{"reason", *why}});
    return false;
  }
  QUELM_TRY(
      backend_->put(BackendPartition::InternalMetadata, kCleanCloseMarkKey, encode_clean_close_mark(*next)));
  return true;
}

// The flush's work after the insert lock is taken: everything up to and including the checkpoint
// (and a rotation due, or forced by compact_wal). Without `rotate`, never rotates (the close
// rotates after the backend's tables).
Status StorageEngine::flush_locked(std::optional<ShardedWal::RotateWhen> rotate) {
  auto failed = [](Error e) { return fail(flush_failed("flush", std::move(e))); };
  const std::shared_ptr<IndexPort> index = index_.load();
  if (Status s = drain_hnsw_batch_locked(pending_index_ops_, *index).status(); !s) {
    return failed(std::move(s.error()));
  }
  if (Status s = backend_->flush(); !s) return failed(std::move(s.error()));
  for (size_t i = 0; i < segments_->size(); ++i) {
    SegmentReadGuard segment = segments_->read(i);
    if (Status s = segment->flush(); !s) return failed(std::move(s.error()));
  }
  if (Status s = save_vector_index(); !s) return failed(std::move(s.error()));

  if (wal_) {
    // The writes that log hold this lock, so the counts cannot move meanwhile.
    const uint64_t total = wal_->total_record_count();
    if (total > 0) {
      // A checkpoint must never name records a crash can still take (under group commit some
      // may wait for their sync): the open would take it for a cut-short rotation and replay
      // the log from its start over newer values.
      if (Status s = wal_->sync_through(wal_->sequence()); !s) return failed(std::move(s.error()));
      Encoder encoder;
      encoder.varint(total);
      const Bytes value = encoder.take();
      if (Status s = store_checkpoint(as_chars(value)); !s) return failed(std::move(s.error()));
      checkpoint_records_.store(total);
    }
    // Asked only when there is something to do: the call takes every shard's lock, and refuses
    // (failing the flush) a log that has failed an append.
    if (rotate && (*rotate == ShardedWal::RotateWhen::Always || wal_->rotation_due())) {
      Result<bool> rotated = wal_->rotate_after_checkpoint(
          total, [this] { return store_checkpoint(kZeroCheckpoint); }, *rotate);
      if (!rotated) return failed(std::move(rotated.error()));
      if (*rotated) checkpoint_records_.store(0);
    }
  }

  return ok();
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

// Under one hold of the insert lock, the flush's work and then every shard replaced by a file
// holding only its header, with the checkpoint stored as eight zero bytes. An engine without a
// log flushes and stores the same checkpoint.
Status StorageEngine::compact_wal() {
  if (read_only_) return fail(flush_failed("compact_wal", read_only_error()));
  {
    auto lock = lock_insert("acquire insert_lock in compact_wal");
    if (!lock) return fail(flush_failed("compact_wal", std::move(lock.error())));
    // One hold from the checkpoint to the fresh files: no record lands in between, so the
    // checkpoint covers all of them and nothing of the old files is ever replayed again.
    QUELM_TRY(flush_locked(ShardedWal::RotateWhen::Always));
    if (!wal_) {
      if (Status s = store_checkpoint(kZeroCheckpoint); !s) {
        return fail(flush_failed("compact_wal", std::move(s.error())));
      }
    }
  }
  after_flush();
  return ok();
}

// Due when the records logged since the last checkpoint reach max(kAutoFlushRecords, indexed
// nodes), or a shard is due for rotation.
bool StorageEngine::auto_flush_due() const {
  if (!wal_) return false;
  const uint64_t total = wal_->total_record_count();
  const uint64_t since = total - std::min(checkpoint_records_.load(), total);
  // The node count is asked only past the fixed bound: it is the larger one for big indexes.
  if (since >= kAutoFlushRecords && since >= index_.load()->node_count()) return true;
  return wal_->rotation_due();
}

// Run by a write after releasing the insert lock when a flush is due (or `forced`); a failure is
// logged and the write stands.
void StorageEngine::flush_after_write(bool forced) {
  if (!forced && !auto_flush_due()) return;
  bool ran = false;
  Status flushed = [&]() -> Status {
    if (read_only_) return fail(read_only_error());
    InsertLock lock = QUELM_TRY(lock_insert(kFlushLockOperation));
    // Writers that found the flush due together: the first one flushes, the rest find it done.
    if (!forced && !auto_flush_due()) return ok();
    ran = true;
    return flush_locked(ShardedWal::RotateWhen::Due);
  }();
  if (!flushed) {
    log_warn(kStorageTarget, fmt::format("automatic flush failed: {}", flushed.error().message()));
  } else if (ran) {
    after_flush();
  }
}

}  // namespace quelm

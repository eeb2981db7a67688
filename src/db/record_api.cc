// The record operations of the handle: put, get, delete_ and supersede.
//
// Writers of one key hold the engine's derived-index writer lock from their read of the stored
// record to their derived-index update (supersede to its snapshot, which has no derived
// update). Without it two writers of one key could reach the engine in one order and the
// derived indexes in the other, leaving entries and statistics of a version that is not
// stored, and both would write the same version number, the later snapshot overwriting the
// earlier. Audit records are written once the locks are released.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/node_id.h"
#include "db/record_lifecycle.h"
#include "db/record_mapping.h"
#include "db/saturating.h"
#include "db/validation.h"
#include "db/version_history.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/shredded_rows.h"

namespace quelm {

namespace {

constexpr std::string_view kDeleteReason = "memory delete";
constexpr uint64_t kMsPerDay = 86'400'000;

// What a reader finds under a record's id.
struct VisibleRead {
  std::optional<MemoryRecord> record;  // the visible record of this namespace and key
  bool node_stored = false;            // whether any node is stored under the id
};

// The read of get: a node that is no live record, or an expired one, reads as absent; a record
// of another namespace or key is a collision.
Result<VisibleRead> read_visible(const StorageEngine& engine, NodeId id, std::string_view namespace_,
                                 std::string_view key, ClockMs clock) {
  std::optional<UnifiedNode> node = QUELM_TRY(engine.get(id));
  VisibleRead out;
  if (!node) return out;
  out.node_stored = true;
  out.record = memory_record_from_node_inner(*node, true, clock);
  if (out.record && (out.record->namespace_ != namespace_ || out.record->key != key)) {
    return fail(err::NodeIdCollision{id});
  }
  return out;
}

Result<VisibleRead> checked_read(const Embedded& db, std::string_view namespace_, std::string_view key) {
  QUELM_TRY(validate_namespace(namespace_));
  QUELM_TRY(validate_key(key));
  const NodeId id = memory_node_id(namespace_, key);
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  return read_visible(*engine, id, namespace_, key, db.clock());
}

bool record_expired(const MemoryRecord& r, uint64_t now) {
  return r.expires_at_ms && *r.expires_at_ms != 0 && now > *r.expires_at_ms;
}

// What a put builds on: the record it replaces, or the expired record of its key that it
// writes over as if deleted, and the time of the write, read once after the stored node.
struct PutBase {
  std::optional<MemoryRecord> existing;
  std::optional<MemoryRecord> expired;
  uint64_t now = 0;
};

Result<PutBase> read_put_base(const StorageEngine& engine, NodeId id, const MemoryInput& input, ClockMs clock) {
  std::optional<UnifiedNode> node = QUELM_TRY(engine.get(id));
  PutBase base;
  std::optional<MemoryRecord> stored;
  if (node) {
    // Decoded without the expiry check: an expired record of this key is still this key's.
    stored = memory_record_from_node_inner(*node, false);
    if (!stored || stored->namespace_ != input.namespace_ || stored->key != input.key) {
      return fail(err::NodeIdCollision{id});
    }
  }
  base.now = clock();
  if (stored && record_expired(*stored, base.now)) {
    base.expired = std::move(stored);
  } else {
    base.existing = std::move(stored);
  }
  return base;
}

// Enters quarantine when asked and not already in it; otherwise keeps the existing state.
// No put ends a quarantine.
QuarantineState put_quarantine(const Config& config, const PutBase& base, bool asked, bool& entered) {
  QuarantineState state = base.existing ? QuarantineState::from_record(*base.existing) : QuarantineState{};
  if (!asked || state.quarantined_at_ms) return state;
  entered = true;
  state.quarantined_at_ms = base.now;
  state.quarantine_reason = "explicit_write";
  state.quarantined_by = "system:put";
  state.quarantine_review_due_ms = std::nullopt;
  if (config.quarantine_review_default_days != 0) {
    state.quarantine_review_due_ms =
        saturating_add(base.now, uint64_t(config.quarantine_review_default_days) * kMsPerDay);
  }
  return state;
}

Result<MemoryRecord> build_put_record(const Config& config, MemoryInput input, const PutBase& base,
                                      ConfidenceFields confidence, bool& entered_quarantine) {
  MemoryRecord r;
  r.node_id = memory_node_id(input.namespace_, input.key);
  r.created_at_ms = base.existing ? base.existing->created_at_ms : base.now;
  r.updated_at_ms = base.now;
  r.version = base.existing ? saturating_add(base.existing->version, 1) : 1;
  if (auto ttl = effective_ttl_ms(config.memory_default_ttl_ms, input.namespace_, input.ttl_ms)) {
    r.expires_at_ms = saturating_add(base.now, *ttl);
  }
  r.valid_at_ms = QUELM_TRY(materialize_valid_at(input.valid_at_ms, r.created_at_ms));
  QuarantineState q = put_quarantine(config, base, input.quarantine, entered_quarantine);
  take_written_fields(r, std::move(input), std::move(confidence), std::move(q));
  return r;
}

// The shredded row and the snapshot of a put, committed in the derived indexes' batch: a put
// whose row or snapshot did not land is not acknowledged, and the whole record side of a put
// costs the store one commit besides the node's.
Result<std::vector<BackendWriteOp>> put_companions(const StorageEngine& engine, const MemoryRecord& record,
                                                   std::optional<uint32_t> limit) {
  std::vector<BackendWriteOp> ops = QUELM_TRY(snapshot_ops(engine.partitions(), record, limit));
  ops.insert(ops.begin(), ShreddedRowStore::put_op(record.node_id, record.metadata));
  return ops;
}

Result<MemoryRecord> put_record(const Embedded& db, MemoryInput input, bool& entered_quarantine) {
  if (db.read_only()) return fail(read_only_handle_error());
  QUELM_TRY(validate_namespace(input.namespace_));
  QUELM_TRY(validate_key(input.key));
  QUELM_TRY(validate_metadata(input.metadata));
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  const NodeId id = memory_node_id(input.namespace_, input.key);
  // Parents are read before the writer lock, which every writer of the database waits for;
  // their errors still rank after those of the stored node's read, as they would in order.
  Result<ConfidenceFields> confidence = materialize_confidence(db, input);

  std::unique_lock writer = engine->lock_derived_index_writer();
  const PutBase base = QUELM_TRY(read_put_base(*engine, id, input, db.clock()));
  if (!confidence) return fail(std::move(confidence).error());
  MemoryRecord record =
      QUELM_TRY(build_put_record(db.config(), std::move(input), base, std::move(*confidence), entered_quarantine));
  QUELM_TRY(validate_record_storable(record));
  DerivedIndexLedger::Debt debt = engine->derived_index_ledger().owe("put");
  // An expired record counts as deleted: its history goes first, or the new version 1 would
  // sit among the old record's snapshots.
  if (base.expired)
    QUELM_TRY(purge_key(engine->partitions(), engine->read_only(), record.namespace_, record.key));
  // Planned before the node is written, so that a history that cannot be read fails the put
  // with nothing changed.
  std::vector<BackendWriteOp> companions =
      QUELM_TRY(put_companions(*engine, record, db.config().version_history_limit));
  const uint64_t logged = QUELM_TRY(engine->insert_unsynced(memory_record_to_node_owned(record)));
  const MemoryRecord* old = base.existing ? &*base.existing : base.expired ? &*base.expired : nullptr;
  QUELM_TRY(replace_derived_indexes_locked(*engine, old, &record, std::move(companions)));
  debt.settle();
  // The log's sync is waited for without the writer lock, so that puts waiting at once share it.
  writer.unlock();
  QUELM_TRY(engine->await_log_sync(logged, "put"));
  return record;
}

// The result of a delete and the audit outcome it owes (none: no audit record).
struct DeleteOutcome {
  Result<bool> result;
  std::optional<std::string_view> audit_outcome;
};

DeleteOutcome delete_record(const Embedded& db, std::string_view namespace_, std::string_view key) {
  if (db.read_only()) return {fail(read_only_handle_error()), {}};
  if (Status s = validate_namespace(namespace_); !s) return {fail(s.error()), {}};
  if (Status s = validate_key(key); !s) return {fail(s.error()), {}};
  const NodeId id = memory_node_id(namespace_, key);
  Result<std::shared_ptr<StorageEngine>> engine = db.engine_handle();
  if (!engine) return {fail(engine.error()), {}};
  StorageEngine& e = **engine;

  std::unique_lock writer = e.lock_derived_index_writer();
  Result<VisibleRead> found = read_visible(e, id, namespace_, key, db.clock());
  if (!found) return {fail(found.error()), {}};
  if (!found->record) {
    // No node at all: a history left by a delete whose purge failed is erased now.
    if (!found->node_stored) {
      if (Status s = purge_key(e.partitions(), e.read_only(), namespace_, key); !s)
        return {fail(s.error()), {}};
    }
    return {false, {}};
  }
  Status indexed;
  Status purged;
  uint64_t logged = 0;
  {
    DerivedIndexLedger::Debt debt = e.derived_index_ledger().owe("delete");
    Result<uint64_t> deleted = e.del_unsynced(id, kDeleteReason);
    if (!deleted) return {fail(deleted.error()), "err"};
    logged = *deleted;
    indexed = replace_derived_indexes_locked(e, &*found->record, nullptr);
    if (indexed) {
      debt.settle();
      purged = purge_key(e.partitions(), e.read_only(), namespace_, key);
    }
  }
  // The log's sync is waited for without the writer lock, so that writers waiting at once
  // share it; nothing is acknowledged before it.
  writer.unlock();
  if (Status s = e.await_log_sync(logged, "delete"); !s) return {fail(s.error()), "err"};
  if (!indexed) return {fail(indexed.error()), {}};
  // The node is gone either way; a history that stays is reported, and the next delete of
  // the key erases it.
  if (!purged) return {fail(purged.error()), "ok"};
  return {true, "ok"};
}

Error record_not_found(std::string_view namespace_, std::string_view key) {
  return Error::not_found("memory record", fmt::format("{}/{}", namespace_, key));
}

// `serial_lock` is the handle's supersede lock.
Status supersede_record(const Embedded& db, std::mutex& serial_lock, std::string_view namespace_,
                        std::string_view old_key, std::string_view new_key) {
  if (db.read_only()) return fail(read_only_handle_error());
  QUELM_TRY(validate_namespace(namespace_));
  QUELM_TRY(validate_key(old_key));
  QUELM_TRY(validate_key(new_key));
  if (old_key == new_key) return fail(Error::invalid_input("supersede: old_key and new_key must be different"));

  std::lock_guard serial(serial_lock);
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  // Held to the last write, so that a put of the old key cannot land between this read and the
  // insert and be written back over.
  const std::unique_lock writer = engine->lock_derived_index_writer();
  VisibleRead old_read = QUELM_TRY(read_visible(*engine, memory_node_id(namespace_, old_key), namespace_, old_key,
                                                db.clock()));
  if (!old_read.record) return fail(record_not_found(namespace_, old_key));
  MemoryRecord record = std::move(*old_read.record);
  if (record.superseded_by) {
    return fail(Error::invalid_input(
        fmt::format("record '{}' is already superseded by '{}'", old_key, *record.superseded_by)));
  }
  const VisibleRead new_read =
      QUELM_TRY(read_visible(*engine, memory_node_id(namespace_, new_key), namespace_, new_key, db.clock()));
  if (!new_read.record) return fail(record_not_found(namespace_, new_key));

  const uint64_t now = db.now();
  if (record.valid_at_ms > now) {
    return fail(Error::validation(
        "valid_at_ms", fmt::format("cannot supersede a record whose validity starts in the future (valid_at_ms {} > "
                                   "now {})",
                                   record.valid_at_ms, now)));
  }
  record.superseded_by = std::string(new_key);
  record.superseded_at_ms = now;
  record.invalid_at_ms = now;
  record.updated_at_ms = now;
  record.version = saturating_add(record.version, 1);
  QUELM_TRY(validate_record_storable(record));
  // Planned before the node is written: a history that cannot be read changes nothing.
  std::vector<BackendWriteOp> snapshot =
      QUELM_TRY(snapshot_ops(engine->partitions(), record, db.config().version_history_limit));
  // No derived entry follows the supersede fields; the debt covers the node write alone.
  DerivedIndexLedger::Debt debt = engine->derived_index_ledger().owe("supersede");
  QUELM_TRY(engine->insert(memory_record_to_node_owned(record)));
  debt.settle();
  // The node stands either way; a snapshot that did not land is reported, not acknowledged.
  return write_backend_batch(engine->partitions(), engine->read_only(), std::move(snapshot));
}

void log_failure(std::string_view op, const Error& e) {
  log_error(kRecordApiTarget, fmt::format("{} failed", op), {{"error", e.message()}});
}

}  // namespace

Result<MemoryRecord> Embedded::put(MemoryInput input) const {
  log_info(kRecordApiTarget, "put");
  std::string namespace_ = input.namespace_;
  std::string key = input.key;
  bool entered_quarantine = false;
  Result<MemoryRecord> written = put_record(*this, std::move(input), entered_quarantine);
  if (written && entered_quarantine) {
    audit(AuditEvent::create("quarantine_enter", written->namespace_, written->key, "ok", "explicit_write"));
  }
  audit(AuditEvent::create("put", std::move(namespace_), std::move(key), written ? "ok" : "err"));
  if (!written) log_failure("put", written.error());
  return written;
}

Result<std::optional<MemoryRecord>> Embedded::get(std::string_view namespace_, std::string_view key) const {
  log_info(kRecordApiTarget, "get", {{"namespace", namespace_}, {"key", key}});
  Result<VisibleRead> found = checked_read(*this, namespace_, key);
  if (!found) {
    log_failure("get", found.error());
    return fail(std::move(found).error());
  }
  return std::move(found->record);
}

Result<bool> Embedded::delete_(std::string_view namespace_, std::string_view key) const {
  log_info(kRecordApiTarget, "delete", {{"namespace", namespace_}, {"key", key}});
  DeleteOutcome outcome = delete_record(*this, namespace_, key);
  if (outcome.audit_outcome) {
    audit(AuditEvent::create("delete", std::string(namespace_), std::string(key), std::string(*outcome.audit_outcome),
                             std::string(kDeleteReason)));
  }
  if (!outcome.result) log_failure("delete", outcome.result.error());
  return std::move(outcome.result);
}

Status Embedded::supersede(std::string_view namespace_, std::string_view old_key, std::string_view new_key) const {
  log_info(kRecordApiTarget, "supersede", {{"namespace", namespace_}, {"old_key", old_key}, {"new_key", new_key}});
  Status done = supersede_record(*this, *supersede_, namespace_, old_key, new_key);
  if (!done) log_failure("supersede", done.error());
  return done;
}

}  // namespace quelm

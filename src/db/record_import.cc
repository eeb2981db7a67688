/*
 * Writes a list of finished records one at a time, then rebuilds the derived indexes once over the
 * result. Each record passes checks that need no engine; then, under the derived-index writer
 * lock, the node stored under its id is read, a quarantine may be carried over and the new state
 * is written. The wait for the log sync follows once the lock is released. A failing record is
 * counted and the loop goes on, whereas a failure to get the engine or to rebuild ends the call.
 */
#include "db/record_import.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/node_id.h"
#include "db/record_lifecycle.h"
#include "db/record_mapping.h"
#include "db/validation.h"
#include "db/version_history.h"
#include "model/metrics.h"
#include "storage/engine/shredded_rows.h"

namespace quelm {

Result<std::optional<MemoryRecord>> read_replaced_record(const StorageEngine& engine, NodeId id,
                                                         std::string_view namespace_, std::string_view key) {
  std::optional<UnifiedNode> node = QUELM_TRY(engine.get(id));
  if (!node) return std::optional<MemoryRecord>{};
  std::optional<MemoryRecord> stored = memory_record_from_node_inner(*node, false);
  // Finding a node under the id is not enough: its namespace and key must match too, or the import
  // would overwrite another key's record.
  if (!stored || stored->namespace_ != namespace_ || stored->key != key)
    return fail(err::NodeIdCollision{id});
  return stored;
}

Result<uint64_t> write_imported_record_locked(StorageEngine& engine, const MemoryRecord* replaced,
                                              const MemoryRecord& record) {
  DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("an import");
  if (replaced)
    QUELM_TRY(purge_key(engine.partitions(), engine.read_only(), replaced->namespace_, replaced->key));
  const uint64_t logged = QUELM_TRY(engine.insert_unsynced(memory_record_to_node_owned(record)));
  QUELM_TRY(ShreddedRowStore::put(engine.partitions(), record.node_id, record.metadata));
  QUELM_TRY(replace_derived_indexes_locked(engine, replaced, &record));
  // Reached only when the purge and all the writes succeeded; an early return above leaves the
  // debt taken at the top unsettled.
  debt.settle();
  return logged;
}

Status check_imported_record(const MemoryRecord& r) {
  QUELM_TRY(validate_namespace(r.namespace_));
  QUELM_TRY(validate_key(r.key));
  QUELM_TRY(validate_metadata(r.metadata));
  QUELM_TRY(validate_confidence_fields(r.confidence, r.confidence_class, r.derived_from));
  // Equal bounds pass: valid 100 with invalid 100 is accepted, 101 with 100 is refused. Without
  // invalid_at_ms there is nothing to compare.
  if (r.invalid_at_ms && r.valid_at_ms > *r.invalid_at_ms) {
    return fail(Error::validation(
        "invalid_at_ms",
        fmt::format("valid_at_ms ({}) must be <= invalid_at_ms ({})", r.valid_at_ms, *r.invalid_at_ms)));
  }
  QUELM_TRY(validate_record_node_id(r));
  return validate_record_storable(r);
}

bool imported_over_expired(const MemoryRecord& r, uint64_t now) {
  // With an expiry of 1000, a now of 1000 gives false and 1001 gives true; an absent or zero
  // expiry never passes.
  return r.expires_at_ms && *r.expires_at_ms != 0 && now > *r.expires_at_ms;
}

namespace {

// Takes over the replaced record's quarantine when the incoming one has none.
void carry_quarantine(const MemoryRecord& replaced, MemoryRecord& r) {
  // The four quarantine fields move together or not at all, so an incoming quarantine is never
  // mixed with the stored one's reason or due time.
  if (r.quarantined_at_ms || !replaced.quarantined_at_ms) return;
  r.quarantined_at_ms = replaced.quarantined_at_ms;
  r.quarantine_reason = replaced.quarantine_reason;
  r.quarantined_by = replaced.quarantined_by;
  r.quarantine_review_due_ms = replaced.quarantine_review_due_ms;
}

Status import_one_record(const Embedded& db, MemoryRecord& r) {
  QUELM_TRY(check_imported_record(r));
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  std::unique_lock writer = engine->lock_derived_index_writer();
  const std::optional<MemoryRecord> replaced =
      QUELM_TRY(read_replaced_record(*engine, r.node_id, r.namespace_, r.key));
  // An expired record counts as deleted: nothing of it carries over.
  if (replaced && !imported_over_expired(*replaced, db.now())) carry_quarantine(*replaced, r);
  const uint64_t logged = QUELM_TRY(write_imported_record_locked(*engine, replaced ? &*replaced : nullptr, r));
  // Waiting for the sync needs only the sequence number, so other writers can take the lock
  // meanwhile.
  writer.unlock();
  return engine->await_log_sync(logged, "import");
}

}  // namespace

Result<ImportReport> import_records_inner(const Embedded& db, std::vector<MemoryRecord> records) {
  if (db.read_only()) {
    return fail(
        Error::validation("read_only", "import_records is not available when QuelmDB is opened read-only"));
  }
  ImportReport report;
  for (size_t i = 0; i < records.size(); ++i) {
    MemoryRecord& r = records[i];
    // Only whether a record was visible: a failed read counts as none.
    Result<std::optional<MemoryRecord>> before = db.get(r.namespace_, r.key);
    // The outer has_value tells that the read succeeded, the inner one that a record was there. It
    // has to be taken before the import, which would itself make the key present.
    const bool found = before.has_value() && before->has_value();
    if (Status imported = import_one_record(db, r); !imported) {
      ++report.errors;
      // With 25 failures, errors reaches 25 while failures stops at 10 entries.
      if (report.failures.size() < kImportFailuresNamed) report.failures.push_back({i, imported.error().message()});
    } else {
      ++(found ? report.updated : report.inserted);
    }
  }
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  QUELM_TRY(rebuild_derived_indexes_with_report(*engine));
  QUELM_TRY(rebuild_text_index_with_report(*engine));
  metrics::add(metrics::RECORDS_IMPORTED_TOTAL, report.inserted + report.updated);
  metrics::add(metrics::IMPORT_ERRORS_TOTAL, report.errors);
  return report;
}

}  // namespace quelm

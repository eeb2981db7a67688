#include "db/bulk_import_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "base/mapped_file.h"
#include "db/bulk_import.h"
#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/export_path.h"
#include "db/log_targets.h"
#include "db/node_id.h"
#include "db/record_import.h"
#include "db/record_lifecycle.h"
#include "db/record_mapping.h"
#include "db/saturating.h"
#include "db/validation.h"
#include "db/version_history.h"
#include "model/audit.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/shredded_rows.h"

namespace quelm {

namespace {

using BulkClock = std::chrono::steady_clock;

constexpr uint64_t kBulkMsPerDay = 86'400'000;

// What every record of one import shares.
struct BulkImportRun {
  const Embedded& db;
  StorageEngine& engine;
  uint64_t import_ms = 0;
  std::optional<uint64_t> review_due_ms;  // none when the review days are 0
};

Status check_bulk_input(const MemoryInput& in) {
  QUELM_TRY(validate_namespace(in.namespace_));
  QUELM_TRY(validate_key(in.key));
  QUELM_TRY(validate_metadata(in.metadata));
  const bool has_parents = in.derived_from && !in.derived_from->empty();
  if (in.confidence_class == ConfidenceClass::Derived || has_parents) {
    return fail(Error::validation("confidence_class",
                                  "derived records are not supported by bulk import; use put_batch"));
  }
  if (in.confidence && !(std::isfinite(*in.confidence) && *in.confidence >= 0.0f && *in.confidence <= 1.0f)) {
    return fail(Error::validation("confidence", "confidence must be a finite number in [0,1]"));
  }
  if (in.valid_at_ms && *in.valid_at_ms == 0) {
    return fail(Error::validation(
        "valid_at_ms", "must be greater than 0; omit the field to default to the import timestamp"));
  }
  return {};
}

MemoryRecord bulk_record(const BulkImportRun& run, MemoryInput in) {
  MemoryRecord r;
  r.node_id = memory_node_id(in.namespace_, in.key);
  r.created_at_ms = r.updated_at_ms = run.import_ms;
  r.version = 1;
  r.valid_at_ms = in.valid_at_ms.value_or(run.import_ms);
  if (in.ttl_ms) r.expires_at_ms = saturating_add(run.db.now(), *in.ttl_ms);
  // Asserted (derived inputs were refused), and no quarantine until apply_bulk_quarantine.
  const ConfidenceFields confidence{in.confidence.value_or(1.0f), ConfidenceClass::Asserted, {}};
  take_written_fields(r, std::move(in), confidence, {});
  return r;
}

// Asked quarantine is entered afresh; otherwise a live stored record's stays.
Status apply_bulk_quarantine(const BulkImportRun& run, bool asked, bool replaces_live, MemoryRecord& r) {
  if (asked) {
    r.quarantined_at_ms = run.import_ms;
    r.quarantine_reason = "explicit_write";
    r.quarantined_by = "system:bulk_import";
    r.quarantine_review_due_ms = run.review_due_ms;
    return {};
  }
  if (!replaces_live) return {};
  const std::optional<QuarantineState> stored = QUELM_TRY(existing_quarantine_fields(run.engine, r.node_id));
  if (!stored) return {};
  r.quarantined_at_ms = stored->quarantined_at_ms;
  r.quarantine_reason = stored->quarantine_reason;
  r.quarantined_by = stored->quarantined_by;
  r.quarantine_review_due_ms = stored->quarantine_review_due_ms;
  return {};
}

// A run of records written together: one purge of each replaced key's history, one engine
// batch of their nodes, one batch of their shredded rows and one batch of their derived
// entries. No two records of a group share a key, so that each replaces what the store held
// before the group.
struct BulkGroup {
  std::vector<MemoryRecord> records;
  std::vector<std::optional<MemoryRecord>> replaced;  // by position in records
  std::unordered_set<u128, KeyedU128Hash> ids;
  bool any_replaced = false;
  uint64_t bytes = 0;  // bulk_group_bytes of its records
  void clear() {
    records.clear();
    replaced.clear();
    ids.clear();
    any_replaced = false;
    bytes = 0;
  }
};

// The checks and the reads of a record before it joins a group; the caller holds the writer lock.
Result<MemoryRecord> prepare_bulk_record(const BulkImportRun& run, MemoryInput in,
                                         std::optional<MemoryRecord>& replaced) {
  QUELM_TRY(check_bulk_input(in));
  const bool asked = in.quarantine;
  MemoryRecord r = bulk_record(run, std::move(in));
  replaced = QUELM_TRY(read_replaced_record(run.engine, r.node_id, r.namespace_, r.key));
  const bool replaces_live = replaced && !imported_over_expired(*replaced, run.db.now());
  QUELM_TRY(apply_bulk_quarantine(run, asked, replaces_live, r));
  QUELM_TRY(validate_record_storable(r));
  return r;
}

// Writes a group under the writer lock; `in_flight` is set once its nodes may be stored
// without their derived entries. The log sequence of its nodes' write is folded into `logged`.
Status write_bulk_group(const BulkImportRun& run, const BulkGroup& group, TermFrequencyMemo& memo,
                        bool& in_flight, uint64_t& logged) {
  if (group.records.empty()) return ok();
  StorageEngine& engine = run.engine;
  // The imported version does not continue the replaced one's history.
  for (const std::optional<MemoryRecord>& old : group.replaced) {
    if (old) QUELM_TRY(purge_key(engine.partitions(), engine.read_only(), old->namespace_, old->key));
  }
  logged = std::max(logged, QUELM_TRY(insert_chunk_nodes(run.db, engine, group.records, group.any_replaced, in_flight)));
  // Every record's row, so that no row of a replaced record's metadata remains.
  std::vector<BackendWriteOp> rows;
  rows.reserve(group.records.size());
  for (const MemoryRecord& r : group.records) rows.push_back(ShreddedRowStore::put_op(r.node_id, r.metadata));
  QUELM_TRY(write_backend_batch(engine.partitions(), engine.read_only(), std::move(rows)));
  std::vector<DerivedReplacement> changes;
  changes.reserve(group.records.size());
  for (size_t i = 0; i < group.records.size(); ++i) {
    changes.push_back({group.replaced[i] ? &*group.replaced[i] : nullptr, &group.records[i]});
  }
  QUELM_TRY(replace_derived_indexes_many_locked(engine, changes, &memo));
  in_flight = false;
  // The group's nodes and derived entries are freed by now.
  if (group.records.size() >= kReturnHeapAfterRecords) return_free_heap();
  return ok();
}

// One chunk of the stream, up to `end` records in all, under the writer lock. A record that
// fails its checks ends the chunk: the records before it are written, and its error returned.
Status import_bulk_chunk(const BulkImportRun& run, BulkRecordReader& reader, uint64_t end,
                         BulkImportReport& report, uint64_t& logged) {
  StorageEngine& engine = run.engine;
  DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a bulk import");
  // Exact while this chunk holds the writer lock; other writers may run between chunks.
  TermFrequencyMemo memo;
  BulkGroup group;
  bool in_flight = false;
  uint64_t quarantined = 0;
  Status failed = ok();
  Status written = ok();
  // Writes the group so far and starts the next; false when the write failed.
  const auto write_group = [&] {
    written = write_bulk_group(run, group, memo, in_flight, logged);
    if (!written) return false;
    report.total_records += group.records.size();
    group.clear();
    return true;
  };
  for (uint64_t at = report.total_records; at < end; ++at) {
    auto next = reader.next();
    if (!next) {  // the checking pass read it whole
      failed = fail(bulk_body_error(next.error()));
      break;
    }
    if (!*next) break;
    const bool asked = (*next)->quarantine;
    const NodeId id = memory_node_id((*next)->namespace_, (*next)->key);
    if (group.ids.contains(id)) {
      // The key again: what it replaces is the group's record, once written.
      if (!write_group()) break;
    }
    std::optional<MemoryRecord> replaced;
    Result<MemoryRecord> r = prepare_bulk_record(run, std::move(**next), replaced);
    if (!r) {
      failed = fail(std::move(r.error()));
      break;
    }
    group.ids.insert(r->node_id);
    group.any_replaced = group.any_replaced || replaced.has_value();
    group.bytes += bulk_group_bytes(*r);
    group.records.push_back(std::move(*r));
    group.replaced.push_back(std::move(replaced));
    if (asked) ++quarantined;
    if (group.bytes >= kBulkGroupBytes) {
      // A group is held whole until written, several times over (records, nodes, their log
      // records, derived entries): bounding it by bytes keeps a chunk of large records from
      // holding the interval's records at once. The chunk's one log sync stays.
      if (!write_group()) break;
    }
  }
  if (written) written = write_bulk_group(run, group, memo, in_flight, logged);
  if (!written) {
    // Earlier groups are indexed.
    if (in_flight) {
      rebuild_after_failed_chunk(engine, kBulkImportTarget, "derived index rebuild after a failed bulk import failed");
    }
    return written;
  }
  debt.settle();
  report.total_records += group.records.size();
  report.quarantined += quarantined;
  return failed;
}

// The checking pass: the number of records of a body the reader accepts whole.
Result<uint64_t> count_bulk_records(std::string_view body) {
  BulkRecordReader reader(body);
  uint64_t count = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(bulk_body_error(next.error()));
    if (!*next) return count;
    ++count;
  }
}

uint64_t bulk_elapsed_ms(BulkClock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(BulkClock::now() - start).count());
}

}  // namespace

uint64_t bulk_group_bytes(const MemoryRecord& r) {
  uint64_t bytes = r.namespace_.size() + r.key.size() + r.payload.size();
  if (r.vector) bytes += r.vector->size() * sizeof(float);
  if (r.sparse_vector) bytes += r.sparse_vector->size() * kBulkGroupBytesPerEntry;
  for (const auto& [name, value] : r.metadata) bytes += name.size() + kBulkGroupBytesPerEntry;
  return bytes;
}

uint64_t bulk_chunk_size(const Config& config) {
  const uint32_t interval = config.bulk_commit_interval.value_or(0);
  return interval != 0 ? interval : kDefaultBulkCommitInterval;
}

Result<BulkImportReport> bulk_import_stream(const Embedded& db, std::span<const uint8_t> stream) {
  if (db.read_only()) return fail(read_only_handle_error());
  const BulkClock::time_point start = BulkClock::now();
  const BulkImportHeader header = QUELM_TRY(read_bulk_import_header(stream));
  const std::string_view body(reinterpret_cast<const char*>(stream.data()) + kBulkImportHeaderBytes,
                              stream.size() - kBulkImportHeaderBytes);
  const uint64_t found = QUELM_TRY(count_bulk_records(body));
  if (found != header.declared_count) {
    return fail(Error::validation(
        "count", fmt::format("declared {} records but got {}", header.declared_count, found)));
  }
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  const Config& config = db.config();
  const uint64_t chunk = bulk_chunk_size(config);
  BulkImportRun run{db, *engine, db.now(), std::nullopt};
  if (config.quarantine_review_default_days != 0) {
    run.review_due_ms =
        saturating_add(run.import_ms, uint64_t(config.quarantine_review_default_days) * kBulkMsPerDay);
  }

  BulkImportReport report;
  BulkRecordReader reader(body);
  // Each chunk under the writer lock, and its log sync after the lock is let go; a failing
  // chunk still waits for the records it stored, its own error coming first.
  uint64_t logged = 0;
  while (report.total_records < found) {
    const uint64_t end = std::min(found, report.total_records + chunk);
    std::unique_lock writer = engine->lock_derived_index_writer();
    const uint64_t before = report.total_records;
    const Status imported = import_bulk_chunk(run, reader, end, report, logged);
    writer.unlock();
    Status synced = engine->await_log_sync(logged, "bulk import");
    if (!imported) return fail(imported.error());
    QUELM_TRY(std::move(synced));
    ++report.batches_committed;
    if (report.total_records == before) break;  // the reader ended early: the checking pass forbids it
  }
  report.duration_ms = bulk_elapsed_ms(start);

  std::optional<std::string> reason;
  if (report.quarantined != 0) reason = fmt::format("{} quarantined", report.quarantined);
  db.audit(AuditEvent::create("bulk_import", "N/A", "N/A", "ok", std::move(reason)));
  return report;
}

Result<BulkImportReport> bulk_import_file(const Embedded& db, std::string_view path, FileOps& ops) {
  const ScopedFd fd = QUELM_TRY(open_import_file(db.config().export_base_dir, path, ops));
  const uint64_t length = QUELM_TRY(fd_size(fd.get(), path, ops));
  if (length == 0) return bulk_import_stream(db, {});
  // The mapping outlives the descriptor; a file cut short under it ends the process (SIGBUS).
  const std::shared_ptr<MappedFile> mapping = QUELM_TRY(MappedFile::map(fd.get(), length, false, std::string(path)));
  return bulk_import_stream(db, mapping->bytes());
}

}  // namespace quelm

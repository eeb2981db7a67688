#include "db/bulk_import_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/mapped_file.h"
#include "db/bulk_import.h"
#include "db/embedded.h"
#include "db/export_path.h"
#include "db/node_id.h"
#include "db/record_import.h"
#include "db/record_lifecycle.h"
#include "db/saturating.h"
#include "db/validation.h"
#include "model/audit.h"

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
  r.confidence_class = ConfidenceClass::Asserted;
  r.confidence = in.confidence.value_or(1.0f);
  if (in.ttl_ms) r.expires_at_ms = saturating_add(run.db.now(), *in.ttl_ms);
  r.namespace_ = std::move(in.namespace_);
  r.key = std::move(in.key);
  r.payload = std::move(in.payload);
  r.metadata = std::move(in.metadata);
  // As put stores it: a vector without a non-zero component (empty, or all zeros, which the
  // cosine index cannot place) is no vector.
  if (in.vector && std::any_of(in.vector->begin(), in.vector->end(), [](float c) { return c != 0.0f; })) {
    r.vector = std::move(in.vector);
  }
  r.sparse_vector = std::move(in.sparse_vector);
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

// Returns the log sequence of the record's write: the import syncs the log once per chunk.
Result<uint64_t> import_bulk_record(const BulkImportRun& run, MemoryInput in) {
  QUELM_TRY(check_bulk_input(in));
  const bool asked = in.quarantine;
  MemoryRecord r = bulk_record(run, std::move(in));
  const std::unique_lock writer = run.engine.lock_derived_index_writer();
  const std::optional<MemoryRecord> replaced =
      QUELM_TRY(read_replaced_record(run.engine, r.node_id, r.namespace_, r.key));
  const bool replaces_live = replaced && !imported_over_expired(*replaced, run.db.now());
  QUELM_TRY(apply_bulk_quarantine(run, asked, replaces_live, r));
  QUELM_TRY(validate_record_storable(r));
  return write_imported_record_locked(run.engine, replaced ? &*replaced : nullptr, r);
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
  // The log is synced once per chunk, outside the writer lock, rather than once per record; a
  // failing record still waits for the records before it, its own error coming first.
  uint64_t logged = 0;
  while (report.total_records < found) {
    auto next = reader.next();
    if (!next) return fail(bulk_body_error(next.error()));  // the checking pass read it whole
    if (!*next) break;
    const bool asked = (*next)->quarantine;
    Result<uint64_t> written = import_bulk_record(run, std::move(**next));
    if (!written) {
      (void)engine->await_log_sync(logged, "bulk import");
      return fail(std::move(written.error()));
    }
    logged = std::max(logged, *written);
    ++report.total_records;
    if (asked) ++report.quarantined;
    if (report.total_records % chunk == 0 || report.total_records == found) {
      QUELM_TRY(engine->await_log_sync(logged, "bulk import"));
      ++report.batches_committed;
    }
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
  const std::shared_ptr<MappedFile> mapping = QUELM_TRY(MappedFile::map(fd.get(), length, false));
  return bulk_import_stream(db, mapping->bytes());
}

}  // namespace quelm

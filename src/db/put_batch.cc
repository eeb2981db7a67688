// Batch put: many records written with the record rules of put, grouped into chunks that each
// take one engine batch insert, one batch of shredded rows and snapshots and one batch of
// derived entries: each chunk's records replace, in the derived indexes, the records they held
// for their keys, as puts would, with the statistics of each term read and written once per
// chunk. The derived indexes are never rebuilt from every stored record for a batch, whatever
// its size beside the store (a rebuild reads every stored record, so a load in calls would
// cost the square of the store); only an empty batch rebuilds them (a repair), and so does a
// chunk that fails once it has reached the engine, since its records may then be stored
// without their entries.
//
// The call holds the derived-index writer lock from its first read of a stored record to its
// last derived batch: a stored record read as the one its key's entries hold stays so until
// the chunk replaces it; without the lock, the purge could delete a record the chunk had just
// written over, or count a just-written record off states that never counted it. The log is
// synced once for the call, after the lock is let go and before the call returns.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "base/log.h"
#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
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

constexpr uint32_t kDefaultPutBatchSize = 1000;
constexpr uint64_t kBatchMsPerDay = 86'400'000;
constexpr std::string_view kBatchQuarantinedBy = "system:put_batch";

// What a later input of the same key in this call builds on.
struct BatchPrior {
  uint64_t version = 0;
  QuarantineState quarantine;
};

struct BatchRun {
  const Embedded& db;
  StorageEngine& engine;
  std::unordered_map<u128, BatchPrior, KeyedU128Hash> prior;
  std::vector<MemoryRecord> written;
  bool in_flight = false;  // a chunk reached the engine and its derived entries are not written
  uint64_t logged = 0;     // the log sequence of the last chunk written, synced once the lock is let go
  // The record the derived indexes hold for a key the call touched: the stored one (expired or
  // not) until the call writes the key, then the call's last record of it, by its position in
  // `written` (or, past its end, in the chunk being written). Stored records are dropped once
  // replaced, so the call holds copies of a chunk's replaced records at most.
  std::unordered_map<u128, MemoryRecord, KeyedU128Hash> stored;
  std::unordered_map<u128, size_t, KeyedU128Hash> last_written;
  TermFrequencyMemo term_frequencies;  // exact while the call holds the writer lock
};

struct BatchChunk {
  uint64_t now = 0;
  std::optional<uint64_t> review_due;
  std::vector<MemoryRecord> records;
  std::vector<size_t> entered_quarantine;  // positions in records
  bool replaces = false;                   // some input had a stored or earlier version
};

// What an input finds before it is built.
struct BatchBase {
  std::optional<BatchPrior> prior;
  uint64_t created_at_ms = 0;
  bool replaces = false;  // a node is stored under the id, or an earlier input wrote it
};

bool expired_by(const MemoryRecord& r, uint64_t now) {
  return r.expires_at_ms && *r.expires_at_ms != 0 && now > *r.expires_at_ms;
}

Result<BatchBase> read_batch_base(BatchRun& run, const BatchChunk& chunk, NodeId id, const MemoryInput& input) {
  if (const auto it = run.prior.find(id); it != run.prior.end()) return BatchBase{it->second, chunk.now, true};
  const std::optional<UnifiedNode> node = QUELM_TRY(run.engine.get(id));
  BatchBase base{std::nullopt, chunk.now, node.has_value()};
  if (!node) return base;
  // Decoded without the expiry check: an expired record of this key is still this key's.
  std::optional<MemoryRecord> stored = memory_record_from_node_inner(*node, false);
  if (!stored || stored->namespace_ != input.namespace_ || stored->key != input.key) {
    return fail(err::NodeIdCollision{id});
  }
  run.stored.emplace(id, *stored);
  if (expired_by(*stored, chunk.now)) {
    // Counts as deleted: its history goes, and the key starts again at version 1.
    QUELM_TRY(purge_key(run.engine.partitions(), run.engine.read_only(), input.namespace_, input.key));
    return base;
  }
  base.prior = BatchPrior{stored->version, QuarantineState::from_record(*stored)};
  base.created_at_ms = stored->created_at_ms;
  return base;
}

// The put rule: a quarantined record stays so unchanged; otherwise it enters when asked.
QuarantineState batch_quarantine(const BatchBase& base, const BatchChunk& chunk, bool asked, bool& entered) {
  QuarantineState q = base.prior ? base.prior->quarantine : QuarantineState{};
  if (q.quarantined_at_ms || !asked) return q;
  entered = true;
  q.quarantined_at_ms = chunk.now;
  q.quarantine_reason = "explicit_write";
  q.quarantined_by = std::string(kBatchQuarantinedBy);
  q.quarantine_review_due_ms = chunk.review_due;
  return q;
}

Result<MemoryRecord> build_batch_record(BatchRun& run, const BatchChunk& chunk, MemoryInput input,
                                        const BatchBase& base, bool& entered) {
  const Config& config = run.db.config();
  MemoryRecord r;
  r.node_id = memory_node_id(input.namespace_, input.key);
  r.created_at_ms = base.created_at_ms;
  r.updated_at_ms = chunk.now;
  r.version = base.prior ? saturating_add(base.prior->version, 1) : 1;
  QuarantineState q = batch_quarantine(base, chunk, input.quarantine, entered);
  ConfidenceFields confidence = QUELM_TRY(materialize_confidence(run.db, input));
  r.valid_at_ms = QUELM_TRY(materialize_valid_at(input.valid_at_ms, r.created_at_ms));
  run.prior[r.node_id] = BatchPrior{r.version, q};
  if (auto ttl = effective_ttl_ms(config.memory_default_ttl_ms, input.namespace_, input.ttl_ms)) {
    r.expires_at_ms = saturating_add(chunk.now, *ttl);
  }
  take_written_fields(r, std::move(input), std::move(confidence), std::move(q));
  QUELM_TRY(validate_record_storable(r));
  return r;
}

BatchChunk start_chunk(const Embedded& db, size_t size) {
  BatchChunk chunk;
  chunk.now = db.now();
  if (const uint32_t days = db.config().quarantine_review_default_days; days != 0) {
    chunk.review_due = saturating_add(chunk.now, uint64_t(days) * kBatchMsPerDay);
  }
  chunk.records.reserve(size);
  return chunk;
}

Status build_chunk(BatchRun& run, BatchChunk& chunk, std::span<MemoryInput> inputs) {
  for (MemoryInput& input : inputs) {
    const NodeId id = memory_node_id(input.namespace_, input.key);
    const BatchBase base = QUELM_TRY(read_batch_base(run, chunk, id, input));
    bool entered = false;
    MemoryRecord r = QUELM_TRY(build_batch_record(run, chunk, std::move(input), base, entered));
    chunk.replaces = chunk.replaces || base.replaces;
    if (entered) chunk.entered_quarantine.push_back(chunk.records.size());
    chunk.records.push_back(std::move(r));
  }
  return ok();
}

// The snapshots of a chunk in one batch, then the trim of each key's history. Its failure does
// not fail the call: the records stand; only their history is short.
// Every record's shredded row (so that a record whose metadata was cleared loses its old row)
// and its snapshot in one batch, then the histories' evictions.
Status write_chunk_companions(const StorageEngine& engine, const BatchChunk& chunk, std::optional<uint32_t> limit) {
  std::vector<BackendWriteOp> ops;
  ops.reserve(2 * chunk.records.size());
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const MemoryRecord& r : chunk.records) {
    ops.push_back(ShreddedRowStore::put_op(r.node_id, r.metadata));
    ops.push_back(BackendWriteOp::put(BackendPartition::Versions, version_key(r.namespace_, r.key, r.version),
                                      encode_snapshot(r)));
    keys.emplace(r.namespace_, r.key);
  }
  QUELM_TRY(write_backend_batch(engine.partitions(), engine.read_only(), std::move(ops)));
  for (const auto& [ns, key] : keys)
    QUELM_TRY(evict_overflow(engine.partitions(), engine.read_only(), ns, key, limit));
  return ok();
}

// The record the derived indexes hold for a key, none for a key they do not know.
const MemoryRecord* held_record(const BatchRun& run, const BatchChunk& chunk, NodeId id) {
  if (const auto w = run.last_written.find(id); w != run.last_written.end()) {
    const size_t base = run.written.size();
    return w->second >= base ? &chunk.records[w->second - base] : &run.written[w->second];
  }
  const auto s = run.stored.find(id);
  return s == run.stored.end() ? nullptr : &s->second;
}

// Each record of a written chunk replaces, in the derived indexes, the record they held for its
// key, in input order, as a put would: in one batch for the chunk.
Status index_chunk_records(BatchRun& run, const BatchChunk& chunk) {
  std::vector<DerivedReplacement> changes;
  changes.reserve(chunk.records.size());
  for (size_t i = 0; i < chunk.records.size(); ++i) {
    const MemoryRecord& r = chunk.records[i];
    changes.push_back({held_record(run, chunk, r.node_id), &r});
    run.last_written[r.node_id] = run.written.size() + i;
  }
  QUELM_TRY(replace_derived_indexes_many_locked(run.engine, changes, &run.term_frequencies));
  for (const MemoryRecord& r : chunk.records) run.stored.erase(r.node_id);
  return ok();
}

Status write_chunk(BatchRun& run, BatchChunk& chunk) {
  const uint64_t logged = QUELM_TRY(insert_chunk_nodes(run.db, run.engine, chunk.records, chunk.replaces, run.in_flight));
  run.logged = std::max(run.logged, logged);
  for (size_t at : chunk.entered_quarantine) {
    const MemoryRecord& r = chunk.records[at];
    run.db.audit(AuditEvent::create("quarantine_enter", r.namespace_, r.key, "ok", "explicit_write"));
  }
  // A chunk whose rows or history did not land is not acknowledged: the call fails as when its
  // derived entries fail.
  QUELM_TRY(write_chunk_companions(run.engine, chunk, run.db.config().version_history_limit));
  QUELM_TRY(index_chunk_records(run, chunk));
  run.in_flight = false;
  std::move(chunk.records.begin(), chunk.records.end(), std::back_inserter(run.written));
  return ok();
}

Status check_batch_inputs(const std::vector<MemoryInput>& inputs) {
  for (const MemoryInput& in : inputs) {
    QUELM_TRY(validate_namespace(in.namespace_));
    QUELM_TRY(validate_key(in.key));
    QUELM_TRY(validate_metadata(in.metadata));
  }
  return ok();
}

// The chunks under the writer lock; the log sequence to sync through is left in `run.logged`.
Status write_put_batch(BatchRun& run, std::vector<MemoryInput>& inputs, size_t chunk_size) {
  StorageEngine& engine = run.engine;
  DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("put_batch");
  if (inputs.empty()) QUELM_TRY(rebuild_all_derived_families_locked(engine));
  for (size_t start = 0; start < inputs.size(); start += chunk_size) {
    const std::span<MemoryInput> part = std::span(inputs).subspan(start, std::min(chunk_size, inputs.size() - start));
    Status s = ok();
    {
      BatchChunk chunk = start_chunk(run.db, part.size());
      s = build_chunk(run, chunk, part);
      if (s) s = write_chunk(run, chunk);
    }
    // Its records' nodes, derived entries and the memtables a flush dropped meanwhile are freed by now.
    if (part.size() >= kReturnHeapAfterRecords) return_free_heap();
    if (!s) {
      // Earlier chunks are indexed already.
      if (run.in_flight) {
        rebuild_after_failed_chunk(engine, kPutBatchTarget, "derived index rebuild after a failed batch failed");
      }
      return s;
    }
  }
  debt.settle();
  return ok();
}

Result<std::vector<MemoryRecord>> run_put_batch(const Embedded& db, std::vector<MemoryInput> inputs) {
  QUELM_TRY(check_batch_inputs(inputs));
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  const size_t chunk_size = db.config().batch_size.value_or(0) != 0 ? *db.config().batch_size : kDefaultPutBatchSize;
  BatchRun run{db, *engine, {}, {}, false, 0, {}, {}, {}};
  run.prior.reserve(inputs.size());
  run.written.reserve(inputs.size());
  run.last_written.reserve(inputs.size());
  std::unique_lock writer = engine->lock_derived_index_writer();
  const Status written = write_put_batch(run, inputs, chunk_size);
  // One log sync for the whole call, waited for without the writer lock so that writers
  // waiting at once share it. A failed call still waits for the chunks it stored, so that they
  // are as durable as a row of puts would have left them; its own error comes first.
  writer.unlock();
  Status synced = engine->await_log_sync(run.logged, "put_batch");
  if (!written) return fail(written.error());
  QUELM_TRY(std::move(synced));
  return std::move(run.written);
}

}  // namespace

Result<std::vector<MemoryRecord>> Embedded::put_batch(std::vector<MemoryInput> inputs) const {
  log_info(kPutBatchTarget, "put_batch");
  std::string namespace_ = inputs.empty() ? "N/A" : inputs.front().namespace_;
  std::string key = inputs.empty() ? "N/A" : inputs.front().key;
  Result<std::vector<MemoryRecord>> written = run_put_batch(*this, std::move(inputs));
  audit(AuditEvent::create("put_batch", std::move(namespace_), std::move(key), written ? "ok" : "err"));
  if (!written) log_error(kPutBatchTarget, "put_batch failed", {{"error", written.error().message()}});
  return written;
}

}  // namespace quelm

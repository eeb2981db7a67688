// The admission of a write, which insert, delete and batch insert share: the writability and
// insert-lock checks and the index's dimension before it is logged, its logging as one
// transaction, and the in-memory bookkeeping (counts, edge and scalar indexes, node cache) once
// it is sure.
//
// Everything that could refuse a write is checked before it is logged (read-only, pressure,
// check_node_write, the index's dimension). A failure after the log append is taken back by
// WriteUndo (write_undo.h) and compensated in the log; when that record cannot be logged
// either, refuse_writes stops every write until the engine is reopened.
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// A node cache may hold one node per this many bytes of physical memory before it is shrunk.
constexpr uint64_t kCacheBytesPerNode = 6144;
// A lock timeout beyond this is waited for without a deadline (the clock would overflow).
constexpr uint64_t kUnboundedWaitMs = uint64_t{1} << 40;

std::optional<size_t> indexed_length(const IndexPort& index, u128 id) {
  std::optional<VectorRepresentations> v = index.stored_vector(id);
  return v ? v->dense_length() : std::nullopt;
}

}  // namespace

std::string_view insert_mode_name(InsertMode mode) {
  switch (mode) {
    case InsertMode::Incremental: return "Incremental";
    case InsertMode::Rebuild: return "Rebuild";
    case InsertMode::Auto: return "Auto";
  }
  return "Auto";
}

Status StorageEngine::check_writable() const {
  if (read_only_) return fail(read_only_error());
  if (!write_refused_.load(std::memory_order_acquire)) return ok();
  std::lock_guard lock(refusal_mu_);
  return fail(Error::io_other(fmt::format("StorageEngine refuses writes until it is reopened: {}", refusal_)));
}

std::optional<std::string> StorageEngine::write_refusal() const {
  if (!write_refused_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(refusal_mu_);
  return refusal_;
}

void StorageEngine::refuse_writes(std::string why) {
  log_error(kStorageTarget, "StorageEngine refuses writes until it is reopened", {{"reason", why}});
  std::lock_guard lock(refusal_mu_);
  if (write_refused_.load(std::memory_order_relaxed)) return;  // the first reason stays
  refusal_ = std::move(why);
  write_refused_.store(true, std::memory_order_release);
}

Result<InsertLock> StorageEngine::lock_insert(std::string_view operation) {
  // Writers do not wait for the open's fill of the field indexes (FieldIndexFill lets them in
  // beside it), but one that failed leaves indexes no write can keep exact.
  if (const std::optional<Status> filled = field_fill_.outcome(); filled && !*filled) return fail(filled->error());
  const uint64_t timeout = config_.insert_lock_timeout_ms;
  InsertLock lock(insert_lock_, longest_insert_hold_us_, insert_lock_holds_);
  if (lock.try_lock()) return lock;
  // Counted while it waits: the background linker lets the lock go for it between two steps.
  insert_waiters_.fetch_add(1);
  struct Waited {
    std::atomic<uint32_t>& waiters;
    ~Waited() { waiters.fetch_sub(1); }
  } waited{insert_waiters_};
  if (timeout >= kUnboundedWaitMs) {
    lock.lock();
    return lock;
  }
  if (timeout > 0 && lock.try_lock_for(std::chrono::milliseconds(timeout))) return lock;
  return fail(Error::timeout(std::string(operation), timeout));
}

// DimensionMismatch when a dense vector of the nodes differs in length from the index's or from
// an earlier one of the list.
Status StorageEngine::check_dimension(const IndexPort& index, std::span<const UnifiedNode* const> nodes) {
  std::optional<size_t> expected;
  if (dim_witness_) {
    expected = indexed_length(index, *dim_witness_);
    if (!expected) dim_witness_.reset();  // left the index, or no longer dense
  }
  if (!expected) {
    // The entry node usually has a dense vector; otherwise any node that has one.
    if (std::optional<u128> entry = index.entry_point(); entry && (expected = indexed_length(index, *entry))) {
      dim_witness_ = *entry;
    }
  }
  bool looked_through = false;
  for (const UnifiedNode* node : nodes) {
    const std::optional<size_t> got = node->vector.dense_length();
    if (!got) continue;
    if (!expected && !looked_through) {
      looked_through = true;
      for (u128 id : index.all_node_ids()) {
        if ((expected = indexed_length(index, id))) {
          dim_witness_ = id;
          break;
        }
      }
    }
    if (!expected) {
      expected = got;  // the first dense vector of an index that holds none sets the length
      continue;
    }
    if (*got != *expected) return fail(err::DimensionMismatch{*expected, *got});
  }
  return ok();
}

// For each change in order: the counts, the edge and scalar indexes lose the previous version and
// take the new one; then the counts are capped once. The counts and the scalar index lose it only
// where they hold it: beside the open's fill, not yet for a node the fill has not reached. They
// change only where the versions' fields differ, each field's lists in one step: the scalar
// index's readers take no lock of the writers', and a node must never be missing from the list
// of a value both its versions hold. Takes the counts' lock.
void StorageEngine::apply_derived(std::span<const DerivedChange> changes) {
  static const FieldMap kNoFields;
  std::unique_lock counts(cache_.cardinality.mu);
  CardinalityCounts& c = cache_.cardinality.value;
  for (const DerivedChange& change : changes) {
    const bool listed = field_fill_.lists_stored_version(change.id);
    const std::optional<ExistingMeta>& previous = *change.previous;
    if (previous) {
      for (const Edge& e : previous->edges) edge_index_->remove_edge(change.id, e.target);
    }
    const FieldMap& held = previous && listed ? previous->fields : kNoFields;
    c.replace(held, change.node->fields);
    scalar_index_->replace(held, change.node->fields, change.id);
    for (const Edge& e : change.node->edges) edge_index_->insert(change.id, e.target);
  }
  c.cap();
}

// The node cache keeps a Hot node (a copy) and drops a Cold one; a cache grown past the
// watermark is asked to shrink.
void StorageEngine::cache_written(std::span<const UnifiedNode> nodes) {
  size_t cached = 0;
  bool hot = false;
  {
    std::unique_lock lock(cache_.nodes.mu);
    NodeCacheMap& map = cache_.nodes.value;
    ++cache_.nodes.generation;
    for (const UnifiedNode& n : nodes) {
      if (n.tier == StorageTier::Hot) {
        map.insert_or_assign(n.id, n);
        hot = true;
      } else {
        map.erase(n.id);
      }
    }
    cached = map.size();
  }
  if (!hot || cached <= probes_.hardware().total_memory_bytes / kCacheBytesPerNode) return;
  if (auto evicted = evict_cold_nodes_inner(config_.evict_fraction, EvictionReason::Watermark, true); !evicted) {
    log_warn(kStorageTarget, fmt::format("eviction failed: {}", evicted.error().message()));
  }
}

// So that a replay applies all of the records or none (the log's append_transaction), under a
// transaction id of its own.
Status StorageEngine::log_atomically(std::span<const WalRecord> records, uint64_t* first_position) {
  // Distinct from the ids of earlier sessions' batches too, though the replay needs only that a
  // commit names the transaction begun right before it.
  if (records.size() > 1) last_log_txn_ = std::max(last_log_txn_ + 1, probes_.wall_clock_ms() * 1000);
  const uint64_t first = wal_->end_position();
  QUELM_TRY(wal_->append_transaction(last_log_txn_, records, first_position));
  derived_ledger_.note_logged(first, wal_->end_position());
  // The records reach the file now, though their sync may wait: the callers' writes to the
  // vector store and the keyspace store (and their own companions after them) must never
  // survive a killed process that lost the log records they follow from.
  return wal_->write_out_appended();
}

}  // namespace quelm

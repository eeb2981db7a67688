// StorageEngine::batch_insert_with_opts: many nodes written as one.
//
// Order: every node checked (before anything is logged), the batch time T, the insert lock, the
// previous versions (looked up in parallel unless the caller promises new ids), room in the
// vector store (a full disk refuses the batch before it is logged), one log batch,
// the vector-store records (space reserved once), the index adds in level order when the
// batch is incremental (a large batch's layer-0 adds in parallel), one backend batch; only then, with the batch sure, the counts, the
// edge and scalar indexes and the node cache. A failure after the log batch takes everything
// back (WriteUndo).
#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/index_adds.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/node_write_check.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/write_undo.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

// Store space reserved per node before the records are written.
constexpr uint64_t kReservedBytesPerNode = 1280;
constexpr uint64_t kLevelSeed = 42;

bool is_incremental(const BatchInsertOptions& o, size_t n) {
  switch (o.insert_mode) {
    case InsertMode::Incremental: return true;
    case InsertMode::Rebuild: return false;
    case InsertMode::Auto: return n < o.incremental_threshold.value_or(kDefaultIncrementalThreshold);
  }
  return false;
}

// The ids of the batch, each once, in the order of their first appearance.
std::vector<u128> distinct_ids(std::span<const WalRecord> records) {
  std::vector<u128> ids;
  std::unordered_set<u128, KeyedU128Hash> seen;
  for (const WalRecord& r : records) {
    const u128 id = r.get_if<WalRecord::Insert>()->node.id;
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Grows segment 0 once so that the batch's records fit at kReservedBytesPerNode each.
Status reserve(File& seg0, size_t n) {
  const uint64_t need = seg0.cursor() + uint64_t(n) * kReservedBytesPerNode;
  if (need <= seg0.capacity()) return ok();
  return seg0.grow_to(std::max(seg0.capacity() * 2, need + 4096));
}

}  // namespace

// The index adds run in level order (levels from bulk_levels_seeded(42, n), highest first,
// stable; a large batch's layer-0 adds in parallel). An id twice in one batch ends as two inserts would: the last one wins.
Status StorageEngine::batch_insert_with_opts(std::span<const UnifiedNode> nodes, BatchInsertOptions options) {
  const uint64_t sequence = QUELM_TRY(batch_insert_unsynced(nodes, options));
  return await_log_sync(sequence, "batch insert");
}

Result<uint64_t> StorageEngine::batch_insert_unsynced(std::span<const UnifiedNode> nodes, BatchInsertOptions options) {
  if (nodes.empty()) return uint64_t{0};
  derived_ledger_.note_write(kNodeWriteOutsideLedger);
  const uint64_t sequence = QUELM_TRY(batch_insert_unflushed(nodes, options));
  if (!is_incremental(options, nodes.size())) {
    // The index was rebuilt under the batch's lock; the flush makes an unlogged batch durable
    // (and syncs the log through the batch's records).
    QUELM_TRY(flush());
    return sequence;
  }
  // An unlogged batch is durable only through a flush; until one, an older logged version of
  // its nodes would be replayed over it at the next open.
  flush_after_write(options.skip_wal && wal_ != nullptr);
  return sequence;
}

Result<uint64_t> StorageEngine::batch_insert_unflushed(std::span<const UnifiedNode> nodes,
                                                       const BatchInsertOptions& options) {
  const size_t n = nodes.size();
  auto refused = [&](Error e) {
    log_error(kStorageTarget, "batch_insert_with_opts failed",
              {{"nodes", n}, {"insert_mode", insert_mode_name(options.insert_mode)}, {"error", e.message()}});
    return fail(std::move(e));
  };
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  if (Status s = check_pressure(PressureMode::Refuse); !s) return refused(std::move(s.error()));
  std::shared_ptr<IndexPort> index = index_.load();

  // The copies the batch writes: each carries the batch time T, in the log as in the cache.
  const uint64_t now = probes_.wall_clock_ms();
  std::vector<WalRecord> records;
  records.reserve(n);
  for (const UnifiedNode& node : nodes) {
    UnifiedNode copy = node;
    copy.last_accessed = now;
    records.push_back(WalRecord{WalRecord::Insert{std::move(copy)}});
    if (Status s = check_new_node_write(*index, records.back()); !s) return refused(std::move(s.error()));
  }
  auto node_at = [&](size_t i) -> const UnifiedNode& { return records[i].get_if<WalRecord::Insert>()->node; };
  const bool incremental = is_incremental(options, n);

  // A batch the index leaves out saves the rebuilt index under its hold, which no flush may
  // overwrite with an older cut meanwhile.
  std::unique_lock<std::mutex> checkpoint;
  if (!incremental) checkpoint = std::unique_lock(checkpoint_mu_);
  auto lock = lock_insert("acquire insert_lock in batch_insert");
  if (!lock) return refused(std::move(lock.error()));
  {
    std::vector<u128> written(n);
    for (size_t i = 0; i < n; ++i) written[i] = node_at(i).id;
    adjacency_journal_.note(insert_lock_holds_.load(), written);
  }
  index = index_.load();  // a rebuild may have swapped it in while this waited
  if (Status s = check_writable(); !s) return refused(std::move(s.error()));
  {
    std::vector<const UnifiedNode*> dense(n);
    for (size_t i = 0; i < n; ++i) dense[i] = &node_at(i);
    if (Status s = check_dimension(*index, dense); !s) return refused(std::move(s.error()));
  }
  std::vector<std::optional<ExistingMeta>> previous =
      options.skip_existing_check ? std::vector<std::optional<ExistingMeta>>(n) : probe_existing(nodes);

  if (Status s = make_room_in_vstore(std::span<const WalRecord>(records)); !s) return refused(std::move(s.error()));
  const bool logs = wal_ && !options.skip_wal;
  // Nodes no log record names: the derived indexes' reach can vouch for nothing until the
  // operation's derived batch is written and a flush claims it again (clean_close.h).
  if (wal_ && !logs) {
    Status unclaimed = derived_ledger_.note_unlogged_write(
        [&] { return backend_->del(BackendPartition::InternalMetadata, kDerivedReachKey); });
    if (!unclaimed) return refused(std::move(unclaimed.error()));
  }
  // A failed log batch may have left some records durable (the shards before the failing one,
  // or a write whose sync failed): it is compensated like any later failure.
  const std::vector<u128> ids = distinct_ids(records);
  WriteUndo undo(*this, *index, ids, "batch insert");
  uint64_t sequence = 0;
  // Each record names its node's write by the write's log position (plus one: 0 names none); a
  // batch the log does not hold names none.
  uint64_t first_position = 0;
  if (logs) {
    undo.logged();
    if (Status s = log_atomically(records, &first_position); !s) return refused(undo.fail(std::move(s.error())));
    sequence = wal_->sequence();
  }

  // The vector store, space reserved once.
  // The undo takes the segment's lock itself: it runs once the lock is let go.
  std::vector<uint64_t> positions(n);
  std::vector<uint64_t> named(n, 0);
  Status stored = [&]() -> Status {
    SegmentWriteGuard seg0 = QUELM_TRY(segments_->vstore0());
    QUELM_TRY(reserve(*seg0, n));
    for (size_t i = 0; i < n; ++i) {
      if (logs) named[i] = named_write(*seg0, first_position + i + 1);
      positions[i] = QUELM_TRY(write_node_to_vstore(*seg0, node_at(i), named[i]));
      undo.appended(node_at(i).id, positions[i]);
    }
    return ok();
  }();
  if (!stored) return refused(undo.fail(std::move(stored.error())));

  // An id written twice ends as two inserts would: its last copy is the node everywhere. Its
  // earlier copies' records stay in the store, older than the last one's.
  std::vector<bool> superseded(n, false);
  {
    std::unordered_map<u128, size_t, KeyedU128Hash> last;
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = last.try_emplace(node_at(i).id, i);
      if (!fresh) {
        superseded[it->second] = true;
        previous[i] = ExistingMeta{node_at(it->second).edges, node_at(it->second).fields};
        it->second = i;
      }
    }
  }

  // From the first index change to the node values (or the undo), readers of the batch's
  // nodes wait: the index points at the new records before the values are the new ones.
  const NodeStripes::WriteHold hold = node_stripes_.write(ids);

  // The index, highest level first; equal levels keep input order (a large batch's layer-0 nodes
  // go in parallel). Levels are drawn for every node, so that a node's level does not depend on
  // the ids around it.
  if (incremental) {
    const std::vector<uint64_t> levels = index->bulk_levels_seeded(kLevelSeed, n);
    std::vector<size_t> order(std::min(n, levels.size()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return levels[a] > levels[b]; });
    std::erase_if(order, [&](size_t i) { return superseded[i]; });
    for (size_t i : order) undo.before_index_change(node_at(i).id);
    Status added = add_in_level_order(*index, order, levels, [&](IndexPort& port, size_t i) -> Status {
      const UnifiedNode& node = node_at(i);
      return port.add_node_with_level(node.id, node.bitset, node.vector, make_index_offset(positions[i], 0),
                                      levels[i]);
    });
    if (!added) return refused(undo.fail(std::move(added.error())));
  }

  // The node values, as one atomic batch.
  std::vector<BackendWriteOp> ops;
  ops.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const UnifiedNode& node = node_at(i);
    const Bytes value = serialize_node_metadata(node.fields, node.edges, txn_.current_txn(), named[i]);
    ops.push_back(BackendWriteOp::put(BackendPartition::Default, node_key(node.id),
                                      std::string(reinterpret_cast<const char*>(value.data()), value.size())));
  }
  if (Status s = backend_->write_batch(std::move(ops)); !s) return refused(undo.fail(std::move(s.error())));

  // Sure: each copy replaces what came before it, as a row of inserts would.
  std::vector<DerivedChange> changes;
  changes.reserve(n);
  for (size_t i = 0; i < n; ++i) changes.push_back({node_at(i).id, &previous[i], &node_at(i)});
  apply_derived(changes);
  std::vector<UnifiedNode> written;
  written.reserve(n);
  for (WalRecord& r : records) written.push_back(std::move(std::get<WalRecord::Insert>(r.kind).node));
  cache_written(written);
  if (!incremental) {
    // The index left the batch out and still points at the nodes' previous records: the
    // rebuild that brings the batch in runs before the lock and the stripes are let go, so that
    // no reader joins a new value with an old record, and no compaction or quantisation pass
    // works from the index in between (a compaction would drop the batch's records).
    // Queued index work first, as a flush would: applied after the swap, an older entry
    // could land over the fresh one.
    Status rebuilt = drain_hnsw_batch_locked(pending_index_ops_, *index).status();
    if (rebuilt) {
      Result<storage::IndexRebuildReport> report = rebuild_vector_index_locked();
      if (!report) rebuilt = fail(std::move(report.error()));
    }
    if (!rebuilt) {
      log_error(kStorageTarget, "batch_insert_with_opts: the batch is stored but the index rebuild failed",
                {{"nodes", n}, {"error", rebuilt.error().message()}});
      return fail(std::move(rebuilt.error()));
    }
  }
  return sequence;
}

}  // namespace quelm

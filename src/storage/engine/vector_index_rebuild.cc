// StorageEngine::rebuild_vector_index: a fresh index built from segment 0, saved, and swapped
// in whole. Searches keep the old index until the swap; every failure before it leaves the old
// index serving and drops the fresh one.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/index_rebuild.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// The catch-up of a rebuild applies the changes under the insert lock once they are this few,
// or after this many rounds without the lock (a writer faster than the catch-up).
constexpr size_t kRebuildCatchUpUnderLock = 256;
constexpr int kRebuildCatchUpRounds = 8;

// The fresh index written where its kind says: a mapped one to its own file, else the path
// (or the file a mapped index names). An engine kept in memory has no index file.
Status persist_fresh(IndexPort& fresh, const std::filesystem::path& path, bool on_disk, FileOps& ops) {
  if (!on_disk) return ok();
  if (fresh.is_mmap()) {
    if (Status s = fresh.sync_to_mmap(ops); !s) return fail(Error::io_other(s.error().message()));
    return ok();
  }
  if (Status s = fresh.persist_to_file(fresh.mmap_path().value_or(path), ops); !s) {
    return fail(Error::io_other(s.error().message()));
  }
  return ok();
}

}  // namespace

// Raises LAST_ANN_REBUILD_MS and LAST_ANN_REBUILD_SCANNED_NODES to the run's figures. The save's
// failure is returned with the fresh index serving and the file as the last flush left it.
// The build runs without the insert lock, so that writers never wait behind it (at a hundred
// thousand nodes it takes seconds): one hold reads the store and notes where the index points;
// the adds run with no lock held. Then the fresh index catches up with the writes that landed
// meanwhile, in rounds: each takes the index's entries in one short hold and, while more than a
// few nodes moved, came or went since the round before, takes their entries from their records
// (as the scan does) into the fresh index without the lock; the round that finds only a few
// applies them under its hold and swaps the fresh index in. A flush then saves it, under a hold
// of its own. "Moved" is an offset that changed, or any offset once a layout compaction has
// run between two rounds: within one layout an offset is never reused (records are appended,
// and a failed write's record is marked dead, not overwritten), across two it may be.
Result<storage::IndexRebuildReport> StorageEngine::rebuild_vector_index() {
  auto failed = [](Error e) {
    log_error(kStorageTarget, "rebuild_vector_index failed", {{"error", e.message()}});
    return fail(std::move(e));
  };
  if (read_only_) return failed(read_only_error());
  if (Status s = flush(); !s) return fail(std::move(s.error()));
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path path = data_dir_ / kIndexFileName;
  std::unique_ptr<IndexPort> fresh;
  RebuildScan scan;
  std::vector<NodeEntry> entries;  // where the index pointed when the store was read
  uint64_t layout = 0;             // the layout compactions run when the entries were taken
  {
    auto lock = lock_insert("acquire insert_lock in rebuild_vector_index");
    if (!lock) return failed(std::move(lock.error()));
    const std::shared_ptr<IndexPort> current = index_.load();
    if (Status s = drain_hnsw_batch_locked(pending_index_ops_, *current).status(); !s) return failed(std::move(s.error()));
    Result<std::unique_ptr<IndexPort>> boxed = current->fresh_box(path);
    if (!boxed) return failed(std::move(boxed.error()));
    fresh = std::move(*boxed);
    Result<SegmentReadGuard> seg0 = segments_->vstore0_shared();
    if (!seg0) return failed(std::move(seg0.error()));
    Result<RebuildScan> scanned = scan_vstore_for_rebuild(**seg0, *backend_);
    if (!scanned) return failed(std::move(scanned.error()));
    scan = std::move(*scanned);
    entries = current->scan_entries();
    layout = layout_compactions_;
  }
  Result<storage::IndexRebuildReport> built = add_rebuild_entries(*fresh, std::move(scan));
  if (!built) return failed(std::move(built.error()));
  storage::IndexRebuildReport report = std::move(*built);
  report.index_path = path.string();
  // Nobody holds the fresh index yet: its nodes take the order a load of its file gives them.
  renumber_breadth_first(*fresh);

  std::unordered_map<u128, uint64_t> pointed;
  bool closing = false;  // the round that takes the last changes under its hold
  for (int round = 0;; ++round) {
    pointed.clear();
    pointed.reserve(entries.size());
    for (const NodeEntry& entry : entries) pointed.emplace(entry.id, entry.storage_offset);
    auto lock = lock_insert("acquire insert_lock in rebuild_vector_index");
    if (!lock) return failed(std::move(lock.error()));
    const std::shared_ptr<IndexPort> current = index_.load();
    if (Status s = drain_hnsw_batch_locked(pending_index_ops_, *current).status(); !s) return failed(std::move(s.error()));
    entries = current->scan_entries();
    // A layout compaction since the round before renumbered the records: an offset may have
    // come back holding a newer record of its node than the one read there, so every entry is
    // taken again from its record. Not under the hold when another round is allowed.
    const bool relaid = layout_compactions_ != layout;
    layout = layout_compactions_;
    if (closing && relaid && round + 1 < kRebuildCatchUpRounds) closing = false;
    if (!closing) lock->unlock();
    std::vector<NodeEntry> moved;  // written since the round before: their entries from their records
    for (const NodeEntry& entry : entries) {
      const auto it = pointed.find(entry.id);
      if (relaid || it == pointed.end() || it->second != entry.storage_offset) moved.push_back(entry);
      if (it != pointed.end()) pointed.erase(it);
    }
    // What is left in `pointed` was removed since the round before.
    RebuildScan caught;
    for (const NodeEntry& entry : moved) {
      Result<SegmentReadGuard> seg = segments_->reader(segment_of(entry.storage_offset), entry.id);
      if (!seg) return failed(std::move(seg.error()));
      std::optional<HnswEntry> made = rebuild_entry_at(**seg, entry.id, entry.storage_offset);
      // No live record there: a layout compaction moved it since the entries were taken (the
      // next round sees where), or a failed write's undo is under way.
      if (made) caught.entries.push_back(std::move(*made));
      else fresh->remove_node(entry.id);
    }
    for (const auto& [id, offset] : pointed) fresh->remove_node(id);
    std::vector<std::pair<u128, uint64_t>> placed;
    placed.reserve(caught.entries.size());
    for (const HnswEntry& e : caught.entries) placed.emplace_back(e.id, e.position);
    if (Result<storage::IndexRebuildReport> added = add_rebuild_entries(*fresh, std::move(caught)); !added) {
      return failed(std::move(added.error()));
    }
    // An entry the index refused keeps no older one.
    for (const auto& [id, position] : placed) {
      if (fresh->storage_offset_of(id) != position) fresh->remove_node(id);
    }
    if (closing) {
      index_.store(std::shared_ptr<IndexPort>(std::move(fresh)));
      break;
    }
    closing = moved.size() + pointed.size() <= kRebuildCatchUpUnderLock || round + 1 >= kRebuildCatchUpRounds;
  }
  // The saved index may name only records on disk: the flush syncs the segments before it
  // saves the index it now finds current.
  if (!data_dir_.empty()) {
    if (Status s = flush(); !s) return failed(std::move(s.error()));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.duration_ms = uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  report.success = true;
  return finish_rebuild(std::move(report));
}

// The build, save and swap for a caller holding the insert lock. Failures are logged.
Result<storage::IndexRebuildReport> StorageEngine::rebuild_vector_index_locked() {
  auto failed = [](Error e) {
    log_error(kStorageTarget, "rebuild_vector_index failed", {{"error", e.message()}});
    return fail(std::move(e));
  };
  const std::filesystem::path path = data_dir_ / kIndexFileName;
  Result<std::unique_ptr<IndexPort>> boxed = index_.load()->fresh_box(path);
  if (!boxed) return failed(std::move(boxed.error()));
  std::unique_ptr<IndexPort> fresh = std::move(*boxed);
  storage::IndexRebuildReport report;
  {
    Result<SegmentReadGuard> seg0 = segments_->vstore0_shared();
    if (!seg0) return failed(std::move(seg0.error()));
    Result<storage::IndexRebuildReport> built =
        rebuild_hnsw_from_vstore_with_segment(*fresh, **seg0, *backend_, path.string());
    if (!built) return failed(std::move(built.error()));
    report = std::move(*built);
    // The saved index may name only records on disk, of writes the log holds: a batch's
    // records, appended since the last flush, are synced first (an open refuses an index that
    // places records its segment does not hold), behind their log records.
    if (Status s = sync_segment(**seg0); !s) return failed(std::move(s.error()));
  }
  // Nobody holds the fresh index yet: its nodes take the order a load of its file gives them.
  renumber_breadth_first(*fresh);
  // Saved outside a flush: in step with the stored checkpoint, as the index it replaces was.
  set_index_file_stamp(*fresh, flush_stamp_.load());
  if (Status s = persist_fresh(*fresh, path, !data_dir_.empty(), file_ops()); !s)
    return failed(std::move(s.error()));
  index_.store(std::shared_ptr<IndexPort>(std::move(fresh)));
  return finish_rebuild(std::move(report));
}

// A rebuild's figures into the gauges and the log; returns the report.
Result<storage::IndexRebuildReport> StorageEngine::finish_rebuild(storage::IndexRebuildReport report) {
  metrics::raise_to_max(metrics::LAST_ANN_REBUILD_MS, report.duration_ms);
  metrics::raise_to_max(metrics::LAST_ANN_REBUILD_SCANNED_NODES, report.scanned_nodes);
  log_info(kStorageTarget, "rebuild_vector_index completed",
           {{"scanned_nodes", report.scanned_nodes},
            {"indexed_vectors", report.indexed_vectors},
            {"skipped_tombstones", report.skipped_tombstones},
            {"skipped_refused", report.skipped_refused},
            {"duration_ms", report.duration_ms}});
  return report;
}

}  // namespace quelm

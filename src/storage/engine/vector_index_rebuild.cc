// StorageEngine::rebuild_vector_index: a fresh index built from segment 0, saved, and swapped
// in whole. Searches keep the old index until the swap; every failure before it leaves the old
// index serving and drops the fresh one.
#include <fmt/format.h>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/index_rebuild.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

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

Result<storage::IndexRebuildReport> StorageEngine::rebuild_vector_index() {
  auto failed = [](Error e) {
    log_error(kStorageTarget, "rebuild_vector_index failed", {{"error", e.message()}});
    return fail(std::move(e));
  };
  if (read_only_) return failed(read_only_error());
  if (Status s = flush(); !s) return fail(std::move(s.error()));
  auto lock = lock_insert("acquire insert_lock in rebuild_vector_index");
  if (!lock) return failed(std::move(lock.error()));
  return rebuild_vector_index_locked();
}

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
    // The saved index may name only records on disk: a batch's records, appended since the
    // last flush, are synced first (an open refuses an index that places records its
    // segment does not hold).
    if (Status s = (*seg0)->flush(); !s) return failed(std::move(s.error()));
  }
  // Nobody holds the fresh index yet: its nodes take the order a load of its file gives them.
  renumber_breadth_first(*fresh);
  if (Status s = persist_fresh(*fresh, path, !data_dir_.empty(), file_ops()); !s)
    return failed(std::move(s.error()));
  index_.store(std::shared_ptr<IndexPort>(std::move(fresh)));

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

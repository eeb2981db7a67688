// StorageEngine::compact_layout_bfs and save_vector_index: segment 0 rewritten in the index
// graph's breadth-first order, and the index file written.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/layout_compaction.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

// The ids of the default partition's node values (16-byte keys), streamed through the
// backend's iterator: the partition copied whole would hold every node's metadata at once
// beside the ids, several times their size.
Result<std::vector<u128>> stored_ids(const StorageBackend& backend) {
  const std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  std::vector<u128> ids;
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
    const std::string key = QUELM_TRY(std::move(*item)).first;
    if (key.size() == 16) ids.push_back(u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data())));
  }
  return ids;
}

}  // namespace

// Writes the index to data/vector_index.bin (a mapped index is replaced by its saved form);
// nothing for an engine without a log. The caller holds the insert lock.
Status StorageEngine::save_vector_index() {
  if (!wal_) return ok();
  const std::filesystem::path path = data_dir_ / kIndexFileName;
  const std::shared_ptr<IndexPort> index = index_.load();
  if (index->is_mmap()) {
    std::unique_ptr<IndexPort> saved = QUELM_TRY(index->persist_mmap(path, file_ops()));
    index_.store(std::shared_ptr<IndexPort>(std::move(saved)));
    return ok();
  }
  if (Status s = index->persist_to_file(path, file_ops()); !s)
    return fail(Error::io_other(s.error().message()));
  return ok();
}

// Rewrites segment 0 from the index's entry point, points the index at the new positions and
// saves the index file. An index without an entry point leaves the store alone and returns 0. A
// failure after the new file has replaced the old one refuses every write until the engine is
// reopened (whose open rebuilds the index from the new file).
Result<uint64_t> StorageEngine::compact_layout_bfs() {
  QUELM_TRY(check_writable());
  // Pending index work applied and a checkpoint stored first: the rewrite starts from a
  // durable state and the log holds nothing the new store would need replayed.
  QUELM_TRY(flush());
  // The rewrite saves the index file: no flush may save an older cut over it meanwhile.
  std::lock_guard checkpoint(checkpoint_mu_);
  InsertLock lock = QUELM_TRY(lock_insert("acquire insert_lock in compact_layout_bfs"));
  QUELM_TRY(check_writable());
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<IndexPort> index = index_.load();
  uint64_t placed = 0;
  {
    SegmentWriteGuard seg0 = QUELM_TRY(segments_->vstore0());
    const std::optional<u128> entry = index->entry_point();
    if (!entry) {
      log_info(kStorageTarget, "compact_layout_bfs: empty index, skipping");
      return uint64_t{0};
    }
    // The new file is synced whole, its synced cursor over every record it copies, and the
    // index saved after it places them: each must be of a write the log holds durably. Writes
    // that landed since the flush above may still wait for their group sync.
    QUELM_TRY(make_appended_durable());
    const std::vector<u128> order = traverse_graph(*index, *entry);
    const std::vector<u128> keep = QUELM_TRY(stored_ids(*backend_));
    CompactLayoutOptions options;
    options.keep_ids = keep;
    if (!data_dir_.empty()) options.index_file = data_dir_ / kIndexFileName;
    options.ops = file_ops_.get();
    bool renamed = false;
    ++layout_compactions_;  // before the rewrite: a failure after its rename has renumbered too
    // The segment's records move: the next flush raises the flush stamp, so that a copy of the
    // segment from before the rewrite reads as older than the store.
    stamped_since_open_ = false;
    Result<CompactLayoutResult> result = compact_layout(*seg0, *index, order, options, renamed);
    if (!result) {
      if (renamed) {
        refuse_writes(fmt::format("the vector store was replaced by its compacted file but could not be reopened on it: {}",
                                  result.error().message()));
      }
      return fail(std::move(result.error()));
    }
    for (const auto& [id, position] : result->positions) index->set_storage_offset(id, make_index_offset(position, 0));
    // An entry whose segment-0 record was not copied (damaged, or not its own) would now point
    // into another record of the new file.
    for (u128 id : order) {
      const std::optional<uint64_t> offset = index->storage_offset_of(id);
      if (!offset || segment_of(*offset) != 0 || result->positions.contains(id)) continue;
      log_warn(kStorageTarget, "compact_layout_bfs: leaving out of the index a node whose record was not copied",
               {{"id", u128_to_string(id)}, {"offset", *offset}});
      if (index->remove_node(id) && index->entry_point() == id) {
        index->set_entry_point(index->find_new_entry_point().value_or(kNoEntryPoint));
      }
    }
    placed = result->positions.size();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log_info(kStorageTarget, "compact_layout_bfs: File compactado en orden BFS",
             {{"nodes_compacted", placed},
              {"new_file_size", result->new_size},
              {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
  }
  QUELM_TRY(save_vector_index());
  return placed;
}

}  // namespace quelm

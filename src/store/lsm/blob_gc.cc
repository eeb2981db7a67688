#include "store/lsm/blob_gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "store/lsm/log_targets.h"

namespace quelm::store::compaction {

namespace {

// Whether `file` is stale enough to rewrite and not wholly dead. The share is taken in 32-bit
// float like the threshold; a NaN share (an empty file) compares below any threshold.
bool is_candidate(const FragmentationMap& stats, const BlobFileHandle& file, float staleness_threshold) {
  const FragmentationEntry* e = stats.find(file.id());
  if (e == nullptr) return false;
  const float share = float(e->bytes) / float(file.uncompressed_size());
  if (!(share >= staleness_threshold)) return false;
  return e->bytes != file.uncompressed_size();
}

StoreResult<std::vector<BlobFilePtr>> candidates_of(const std::set<uint64_t>& picked_tables, const Version& version,
                                                     float staleness_threshold) {
  std::vector<BlobFilePtr> candidates;
  const FragmentationMap& stats = *version.gc_stats();
  for (uint64_t table_id : picked_tables) {
    const TablePtr table = version.get_table(table_id);
    if (table == nullptr) continue;  // the caller found every input in this version
    for (const BlobFileReference& ref : QUELM_TRY(table->list_blob_file_references())) {
      const auto it = version.blob_files()->files().find(ref.blob_file_id);
      if (it == version.blob_files()->files().end()) {
        log_error(kWorkerTarget, fmt::format("Table {} references blob file {}, which the version does not hold",
                                             table_id, ref.blob_file_id));
        return store::fail(Error::unrecoverable());
      }
      if (stats.empty() || !is_candidate(stats, *it->second, staleness_threshold)) continue;
      const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const BlobFilePtr& b) { return b->id() == ref.blob_file_id; });
      if (!seen) candidates.push_back(it->second);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const BlobFilePtr& a, const BlobFilePtr& b) { return a->id() < b->id(); });
  return candidates;
}

// ⌊count × cutoff⌋ in 32-bit float; negative or NaN keeps none.
size_t kept_count(size_t count, float age_cutoff) {
  const float kept = float(count) * age_cutoff;
  if (!(kept > 0.0f)) return 0;
  return std::min(count, size_t(kept));
}

}  // namespace

StoreResult<std::vector<BlobFilePtr>> pick_blob_files_to_rewrite(const std::set<uint64_t>& picked_tables,
                                                                 const Version& version,
                                                                 const lsm::KvSeparationOptions& options) {
  std::vector<BlobFilePtr> kept = QUELM_TRY(candidates_of(picked_tables, version, options.staleness_threshold));
  kept.resize(kept_count(kept.size(), options.age_cutoff));
  // Every table outside the compaction is read, also with nothing kept: its errors count.
  for (const LevelPtr& level : version.levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& table : run->tables()) {
        if (picked_tables.contains(table->id())) continue;
        for (const BlobFileReference& ref : QUELM_TRY(table->list_blob_file_references())) {
          std::erase_if(kept, [&](const BlobFilePtr& b) { return b->id() == ref.blob_file_id; });
        }
      }
    }
  }
  return kept;
}

}  // namespace quelm::store::compaction

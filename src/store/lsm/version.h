// Version: the immutable description of which tables make up one tree at one moment: its
// levels (each an ordered list of runs), the blob files its tables refer to, the blob garbage
// statistics and the tree type. Every change derives a new version with the next id and never
// alters the old one; an edit shares every part it does not change (levels, runs, the blob
// file list, the statistics), and tables and blob files are shared handles.
//
// Thread-safety: a Version is immutable; copies share one state and may be read from any
// thread without locks. Edits take no lock; the edits of one tree are serialised by their
// callers, which persist (version_file.h) and publish the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "store/lsm/fragmentation_map.h"
#include "store/lsm/recovery.h"
#include "store/lsm/run.h"
#include "store/lsm/table_handle.h"

namespace quelm::store {

// A version's blob files by id; the key is always the file's own id.
class BlobFileList {
 public:
  using Map = std::map<uint64_t, BlobFilePtr>;

  BlobFileList() = default;
  explicit BlobFileList(Map files) : files_(std::move(files)) {}

  const Map& files() const { return files_; }
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  bool contains(uint64_t id) const { return files_.contains(id); }
  // Inserts under the file's id, replacing an entry with the same id.
  void insert(BlobFilePtr file);
  void erase(uint64_t id) { files_.erase(id); }

  // Takes out and returns every blob file whose statistics entry counts exactly its
  // uncompressed size as dead. Nothing when the statistics are empty.
  std::vector<BlobFilePtr> prune_dead(const FragmentationMap& stats);

 private:
  Map files_;
};

class Version {
 public:
  static constexpr size_t kDefaultLevelCount = 7;

  // Version::new: 7 empty levels, no blob files, empty statistics.
  static Version create(uint64_t id, TreeType tree_type);
  static Version from_levels(uint64_t id, TreeType tree_type, std::vector<LevelPtr> levels,
                             std::shared_ptr<const BlobFileList> blob_files,
                             std::shared_ptr<const FragmentationMap> gc_stats,
                             std::optional<JournalMark> journal_mark = std::nullopt);
  // Rebuilds the version a version file describes from the opened tables and blob files.
  // A stored run without tables, a table id that is not among `tables`, or a recovery
  // without levels fails with Unrecoverable.
  static StoreResult<Version> from_recovery(const Recovery& recovery, const std::vector<TablePtr>& tables,
                                       const std::vector<BlobFilePtr>& blob_files);

  // A new newest run in level 0 (a flush or an ingestion), then level 0 re-optimised.
  Version with_new_l0_run(std::vector<TablePtr> tables, std::vector<BlobFilePtr> new_blob_files = {},
                          std::optional<FragmentationMap> diff = std::nullopt) const;
  // A finished merge: the consumed tables leave, the new ones form the newest run of the
  // destination level, every level is re-optimised. A destination past the last level is a
  // caller fault and fails with Unrecoverable.
  StoreResult<Version> with_merge(const std::vector<uint64_t>& consumed_ids, std::vector<TablePtr> new_tables,
                             size_t dest_level, std::optional<FragmentationMap> diff,
                             std::vector<BlobFilePtr> new_blob_files,
                             const std::set<uint64_t>& removed_blob_file_ids) const;
  // Moves the tables to the destination level as its newest run. Every id must name a table
  // of this version, once ("invalid table IDs", an InvalidInput error, otherwise), and the
  // destination must exist (Unrecoverable).
  StoreResult<Version> with_moved(const std::vector<uint64_t>& ids, size_t dest_level) const;
  // This version under the next id, with the journal mark `mark` (every edit carries the mark
  // of the version it starts from).
  Version with_journal_mark(JournalMark mark) const;
  // Drops the tables and counts their blob values as dead; blob files left without a live
  // value are taken out of the list and appended to `dropped_blob_files`. An error reading a
  // table's blob references is returned and `dropped_blob_files` is left as it was.
  StoreResult<Version> with_dropped(const std::vector<uint64_t>& ids, std::vector<BlobFilePtr>& dropped_blob_files) const;

  uint64_t id() const { return inner_->id; }
  TreeType tree_type() const { return inner_->tree_type; }
  const std::vector<LevelPtr>& levels() const { return inner_->levels; }
  const Level& level(size_t i) const { return *inner_->levels[i]; }
  size_t level_count() const { return inner_->levels.size(); }
  const std::shared_ptr<const BlobFileList>& blob_files() const { return inner_->blob_files; }
  const std::shared_ptr<const FragmentationMap>& gc_stats() const { return inner_->gc_stats; }
  const std::optional<JournalMark>& journal_mark() const { return inner_->journal_mark; }

  size_t table_count() const;
  // The table with this id, walking levels, runs and tables in order; nullptr when absent.
  TablePtr get_table(uint64_t id) const;

 private:
  struct Inner {
    uint64_t id = 0;
    TreeType tree_type = TreeType::Standard;
    std::vector<LevelPtr> levels;
    std::shared_ptr<const BlobFileList> blob_files;
    std::shared_ptr<const FragmentationMap> gc_stats;
    std::optional<JournalMark> journal_mark;
  };
  explicit Version(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  // The next version with these levels and this version's blob files, statistics and type.
  Version next(std::vector<LevelPtr> levels) const;

  std::shared_ptr<const Inner> inner_;
};

}  // namespace quelm::store

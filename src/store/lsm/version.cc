/*
 * Derives new versions of a tree's table layout from old ones. An edit builds the new levels,
 * mostly through rebuild_levels, copies the blob file list or the statistics when it has to change
 * them, and wraps the result under the next id. The source version is not modified, so readers
 * holding it are undisturbed. Blob bookkeeping has an order: the file list is settled first, and
 * statistics are then pruned against that new list. Nothing is written to disk here.
 */
#include "store/lsm/version.h"

#include <unordered_map>

namespace quelm::store {

void BlobFileList::insert(BlobFilePtr file) {
  // The map key is taken from the file itself, so the two cannot disagree.
  const uint64_t id = file->id();
  files_[id] = std::move(file);
}

std::vector<BlobFilePtr> BlobFileList::prune_dead(const FragmentationMap& stats) {
  std::vector<BlobFilePtr> dead;
  if (stats.empty()) return dead;
  for (auto it = files_.begin(); it != files_.end();) {
    const FragmentationEntry* e = stats.find(it->first);
    // The match is exact: a file of 400 uncompressed bytes leaves at 400 dead bytes and stays at
    // 399. A file without an entry has no recorded garbage and stays too.
    if (e != nullptr && e->bytes == it->second->uncompressed_size()) {
      // The handle is moved out before the erase destroys the node. The result is in ascending id
      // order, as the map is.
      dead.push_back(std::move(it->second));
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return dead;
}

namespace {

// The runs without the tables whose id is in `ids` (runs left empty disappear); unchanged
// runs are shared. The removed tables are appended to `removed` in run order.
std::vector<RunPtr> without_ids(const std::vector<RunPtr>& runs, const std::set<uint64_t>& ids,
                                std::vector<TablePtr>* removed) {
  std::vector<RunPtr> out;
  out.reserve(runs.size());
  for (const RunPtr& run : runs) {
    std::vector<TablePtr> keep;
    keep.reserve(run->size());
    for (const TablePtr& t : run->tables()) {
      if (!ids.contains(t->id())) {
        keep.push_back(t);
      } else if (removed != nullptr) {
        removed->push_back(t);
      }
    }
    // Equal sizes mean nothing was taken out, so the run object is shared instead of rebuilt.
    // Removing ids 2 and 3 from the runs [1, 2] and [3] gives a new run [1], and the second run
    // disappears.
    if (keep.size() == run->size()) {
      out.push_back(run);
    } else if (!keep.empty()) {
      out.push_back(std::make_shared<const Run>(std::move(keep)));
    }
  }
  return out;
}

// Every level without the tables of `ids`, optionally with `new_run` as the newest run of
// `dest`, and every level re-optimised.
std::vector<LevelPtr> rebuild_levels(const std::vector<LevelPtr>& levels, const std::set<uint64_t>& ids,
                                     std::vector<TablePtr>* removed, size_t dest, std::vector<TablePtr> new_run) {
  std::vector<LevelPtr> out;
  out.reserve(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    std::vector<RunPtr> runs = without_ids(levels[i]->runs(), ids, removed);
    // Runs are ordered newest first, hence the insertion at the front. The condition holds for one
    // index at most, so new_run is moved from once. A `dest` equal to the number of levels matches
    // none and makes this a pure removal, which with_dropped uses.
    if (i == dest && !new_run.empty()) runs.insert(runs.begin(), std::make_shared<const Run>(std::move(new_run)));
    out.push_back(std::make_shared<const Level>(optimize_runs(runs)));
  }
  return out;
}

// Repeated ids collapse into one; with_moved relies on this to notice them.
std::set<uint64_t> id_set(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

Error bad_destination() { return Error::unrecoverable(); }

}  // namespace

Version Version::create(uint64_t id, TreeType tree_type) {
  std::vector<LevelPtr> levels;
  for (size_t i = 0; i < kDefaultLevelCount; ++i) levels.push_back(std::make_shared<const Level>());
  // The list and the statistics are empty objects, not null pointers, because edits dereference
  // both without a test.
  return from_levels(id, tree_type, std::move(levels), std::make_shared<const BlobFileList>(),
                     std::make_shared<const FragmentationMap>());
}

// Takes the levels exactly as given, without re-optimising them. Both shared pointers must be
// non-null. Leaving out the mark yields a version without one, so edits pass theirs on explicitly.
Version Version::from_levels(uint64_t id, TreeType tree_type, std::vector<LevelPtr> levels,
                             std::shared_ptr<const BlobFileList> blob_files,
                             std::shared_ptr<const FragmentationMap> gc_stats,
                             std::optional<JournalMark> journal_mark) {
  return Version(std::make_shared<const Inner>(
      Inner{id, tree_type, std::move(levels), std::move(blob_files), std::move(gc_stats), journal_mark}));
}

StoreResult<Version> Version::from_recovery(const Recovery& recovery, const std::vector<TablePtr>& tables,
                                       const std::vector<BlobFilePtr>& blob_files) {
  // Edits need a level 0; a version without levels can only come from a damaged file.
  if (recovery.levels.empty()) return store::fail(Error::unrecoverable());
  std::unordered_map<uint64_t, TablePtr> by_id;
  // emplace keeps the first table of a repeated id, unlike the blob files below.
  for (const TablePtr& t : tables) by_id.emplace(t->id(), t);

  std::vector<LevelPtr> levels;
  levels.reserve(recovery.levels.size());
  for (const Recovery::RecoveredLevel& stored_level : recovery.levels) {
    std::vector<RunPtr> runs;
    for (const Recovery::RecoveredRun& stored_run : stored_level) {
      // Checked before the run is built, as the version writer's reader and the edits here do not
      // produce runs without tables.
      if (stored_run.empty()) return store::fail(Error::unrecoverable());
      std::vector<TablePtr> run;
      run.reserve(stored_run.size());
      for (const RecoveredTable& rt : stored_run) {
        const auto it = by_id.find(rt.id);
        if (it == by_id.end()) return store::fail(Error::unrecoverable());
        run.push_back(it->second);
      }
      // Runs keep their stored order and are not re-optimised, so the recovered layout equals the
      // persisted one.
      runs.push_back(std::make_shared<const Run>(std::move(run)));
    }
    levels.push_back(std::make_shared<const Level>(std::move(runs)));
  }

  auto list = std::make_shared<BlobFileList>();
  for (const BlobFilePtr& b : blob_files) list->insert(b);  // a repeated id: the later one wins
  return from_levels(recovery.version_id, recovery.tree_type, std::move(levels), std::move(list),
                     std::make_shared<const FragmentationMap>(recovery.gc_stats), recovery.journal_mark);
}

// For edits that touch nothing but levels: the blob file list, the statistics and the mark are
// shared with this version.
Version Version::next(std::vector<LevelPtr> levels) const {
  return from_levels(id() + 1, tree_type(), std::move(levels), blob_files(), gc_stats(), journal_mark());
}

Version Version::with_journal_mark(JournalMark mark) const {
  return from_levels(id() + 1, tree_type(), levels(), blob_files(), gc_stats(), mark);
}

Version Version::with_new_l0_run(std::vector<TablePtr> tables, std::vector<BlobFilePtr> new_blob_files,
                                 std::optional<FragmentationMap> diff) const {
  std::vector<LevelPtr> levels = inner_->levels;
  std::vector<RunPtr> l0 = levels.empty() ? std::vector<RunPtr>{} : levels[0]->runs();
  // Without tables no run is added, but the caller still gets a version with the next id.
  if (!tables.empty()) l0.insert(l0.begin(), std::make_shared<const Run>(std::move(tables)));
  const auto new_l0 = std::make_shared<const Level>(optimize_runs(l0));
  if (levels.empty()) {
    levels.push_back(new_l0);
  } else {
    levels[0] = new_l0;
  }

  // Inner stays mutable while it is being filled in; it becomes const when handed to the Version
  // constructor, after which it must not change.
  auto inner = std::make_shared<Inner>(
      Inner{id() + 1, tree_type(), std::move(levels), blob_files(), gc_stats(), journal_mark()});
  if (!new_blob_files.empty()) {
    // The list is shared with this version and perhaps others, so additions go into a copy.
    auto list = std::make_shared<BlobFileList>(*blob_files());
    for (BlobFilePtr& b : new_blob_files) list->insert(std::move(b));
    inner->blob_files = std::move(list);
  }
  if (diff) {
    auto stats = std::make_shared<FragmentationMap>(*gc_stats());
    std::move(*diff).merge_into(*stats);
    // Prunes against inner->blob_files, which by now includes the new files. Doing this before the
    // list is replaced would judge their entries by the old list.
    stats->prune(*inner->blob_files);
    inner->gc_stats = std::move(stats);
  }
  return Version(std::move(inner));
}

StoreResult<Version> Version::with_merge(const std::vector<uint64_t>& consumed_ids, std::vector<TablePtr> new_tables,
                                    size_t dest_level, std::optional<FragmentationMap> diff,
                                    std::vector<BlobFilePtr> new_blob_files,
                                    const std::set<uint64_t>& removed_blob_file_ids) const {
  // Needed up front: rebuild_levels would match no level, and the new tables would vanish while
  // the consumed ones were still removed.
  if (dest_level >= level_count()) return store::fail(bad_destination());
  auto inner = std::make_shared<Inner>(Inner{
      id() + 1, tree_type(),
      rebuild_levels(levels(), id_set(consumed_ids), nullptr, dest_level, std::move(new_tables)), blob_files(),
      gc_stats(), journal_mark()});
  // A merge that leaves blob files and statistics alone shares both with this version and avoids
  // the copies.
  if (!diff && removed_blob_file_ids.empty() && new_blob_files.empty()) return Version(std::move(inner));

  auto list = std::make_shared<BlobFileList>(*blob_files());
  for (BlobFilePtr& b : new_blob_files) list->insert(std::move(b));
  // Removal follows insertion, so an id present in both arguments ends up absent.
  for (uint64_t id : removed_blob_file_ids) list->erase(id);
  inner->blob_files = list;
  // New blob files alone do not change the statistics, so that map stays shared in this case.
  if (diff || !removed_blob_file_ids.empty()) {
    auto stats = std::make_shared<FragmentationMap>(*gc_stats());
    if (diff) std::move(*diff).merge_into(*stats);
    // Runs after the removals, so that entries are judged by the final list.
    stats->prune(*list);
    inner->gc_stats = std::move(stats);
  }
  return Version(std::move(inner));
}

StoreResult<Version> Version::with_moved(const std::vector<uint64_t>& ids, size_t dest_level) const {
  if (dest_level >= level_count()) return store::fail(bad_destination());
  const std::set<uint64_t> wanted = id_set(ids);
  std::vector<TablePtr> moved;
  for (const LevelPtr& level : levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& t : run->tables()) {
        // Tables are gathered by level, run and position, not in the order of `ids`.
        if (wanted.contains(t->id())) moved.push_back(t);
      }
    }
  }
  // One comparison catches unknown and repeated ids. For ids {5, 5} the set holds one id and one
  // table is found, and 1 differs from 2.
  if (moved.size() != ids.size()) return store::fail(invalid_input("invalid table IDs"));
  return next(rebuild_levels(levels(), wanted, nullptr, dest_level, std::move(moved)));
}

StoreResult<Version> Version::with_dropped(const std::vector<uint64_t>& ids,
                                      std::vector<BlobFilePtr>& dropped_blob_files) const {
  std::vector<TablePtr> removed;
  // level_count() as destination matches no level, so tables are removed and none is added.
  std::vector<LevelPtr> levels = rebuild_levels(this->levels(), id_set(ids), &removed, level_count(), {});
  // Ids that name no table are ignored. If none was found, the caller still gets a version with
  // the next id.
  if (removed.empty()) return next(std::move(levels));

  auto stats = std::make_shared<FragmentationMap>(*gc_stats());
  for (const TablePtr& t : removed) {
    // May fail, which is why dropped_blob_files is touched only after this loop has finished.
    const std::vector<BlobFileReference> refs = QUELM_TRY(t->list_blob_file_references());
    for (const BlobFileReference& r : refs) {
      // Adds to what is already dead. If a blob file of 100 uncompressed bytes has 60 dead and the
      // dropped table refers to the other 40, the sum reaches 100 and prune_dead takes the file
      // out.
      FragmentationEntry& e = stats->entries()[r.blob_file_id];
      e.len += r.value_count;
      e.bytes += r.bytes;
      e.on_disk_bytes += r.on_disk_bytes;
    }
  }
  auto list = std::make_shared<BlobFileList>(*blob_files());
  // Works on the copied list, so this version keeps its own handles to the files taken out.
  std::vector<BlobFilePtr> dead = list->prune_dead(*stats);
  dropped_blob_files.insert(dropped_blob_files.end(), dead.begin(), dead.end());
  return from_levels(id() + 1, tree_type(), std::move(levels), std::move(list), std::move(stats), journal_mark());
}

size_t Version::table_count() const {
  size_t n = 0;
  for (const LevelPtr& l : levels()) n += l->table_count();
  return n;
}

TablePtr Version::get_table(uint64_t id) const {
  // A linear search with no index by id; the cost grows with the number of tables.
  for (const LevelPtr& l : levels()) {
    for (const RunPtr& r : l->runs()) {
      for (const TablePtr& t : r->tables()) {
        if (t->id() == id) return t;
      }
    }
  }
  return nullptr;
}

}  // namespace quelm::store

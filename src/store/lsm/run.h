// Run: a non-empty list of tables sorted by minimum key, whose inclusive key ranges are
// pairwise disjoint (except for a level's only run, which is kept as it was given; see
// optimize_runs). Level: an ordered list of runs, the newest first: for one user key, an
// entry in run i is newer than one in run j > i. Both are immutable and shared by pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "store/lsm/table_handle.h"

namespace quelm::store {

// Two inclusive ranges overlap when each one's max is not below the other's min, so ranges
// that share only a boundary key overlap.
bool key_ranges_overlap(const KeyRange& a, const KeyRange& b);

// On tables sorted by key with disjoint ranges: the first and last index of the tables whose
// ranges overlap [min, max], both included, or nothing when none does.
std::optional<std::pair<size_t, size_t>> range_overlap_indexes(std::span<const TablePtr> tables, ByteView min,
                                                               ByteView max);

class Run {
 public:
  explicit Run(std::vector<TablePtr> tables) : tables_(std::move(tables)) {}

  const std::vector<TablePtr>& tables() const { return tables_; }
  size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.empty(); }

  // (min key of the first table, max key of the last).
  KeyRange key_range() const;

  // The free function over this run's tables.
  std::optional<std::pair<size_t, size_t>> range_overlap_indexes(ByteView min, ByteView max) const;
  // The same for the bounds of a range read: lo is the first table whose max key is at or
  // above an included start (above an excluded one; 0 when unbounded), hi the last table from
  // lo on whose min key is at or below an included end (below an excluded one; the last
  // table when unbounded); nothing when no table qualifies.
  std::optional<std::pair<size_t, size_t>> range_overlap_indexes(const Bound& start, const Bound& end) const;

 private:
  std::vector<TablePtr> tables_;
};

using RunPtr = std::shared_ptr<const Run>;

// Regroups the tables of `runs` (newest run first) into sorted, disjoint runs, keeping
// newer-before-older for overlapping tables; a table that overlaps nothing goes into the
// first run. Fewer than two runs come back unchanged.
std::vector<RunPtr> optimize_runs(const std::vector<RunPtr>& runs);

class Level {
 public:
  Level() = default;
  explicit Level(std::vector<RunPtr> runs) : runs_(std::move(runs)) {}

  const std::vector<RunPtr>& runs() const { return runs_; }
  size_t run_count() const { return runs_.size(); }
  size_t table_count() const;

  // (smallest min of the runs, largest max); two empty keys for a level without runs.
  KeyRange aggregate_key_range() const;
  std::set<uint64_t> list_ids() const;

 private:
  std::vector<RunPtr> runs_;
};

using LevelPtr = std::shared_ptr<const Level>;

}  // namespace quelm::store

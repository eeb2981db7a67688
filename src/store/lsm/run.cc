/*
 * Finds tables by key range and regroups runs. The lookups are binary searches that need tables
 * sorted by key with disjoint ranges, since only then do minimum and maximum keys both ascend.
 * optimize_runs places each table with the same lookup and inserts in sorted order, so its later
 * lookups stay valid.
 */
#include "store/lsm/run.h"

#include <algorithm>

namespace quelm::store {

bool key_ranges_overlap(const KeyRange& a, const KeyRange& b) { return a.max >= b.min && b.max >= a.min; }

KeyRange Run::key_range() const {
  if (tables_.empty()) return {};
  return {tables_.front()->key_range().min, tables_.back()->key_range().max};
}

std::optional<std::pair<size_t, size_t>> Run::range_overlap_indexes(ByteView min, ByteView max) const {
  return store::range_overlap_indexes(tables_, min, max);
}

std::optional<std::pair<size_t, size_t>> Run::range_overlap_indexes(const Bound& start, const Bound& end) const {
  // A table whose max equals an excluded start has nothing to read, so it counts as below: with
  // tables [a,c] and [g,k], start c gives lo 0 when included and 1 when excluded.
  auto below_start = [&](const TablePtr& t) {
    const auto c = Slice::compare_bytes(t->key_range().max.view(), start.key.view());
    return start.kind == Bound::Kind::Included ? c < 0 : c <= 0;
  };
  auto within_end = [&](const TablePtr& t) {
    const auto c = Slice::compare_bytes(t->key_range().min.view(), end.key.view());
    return end.kind == Bound::Kind::Included ? c <= 0 : c < 0;
  };
  const auto lo = start.kind == Bound::Kind::Unbounded
                      ? tables_.begin()
                      : std::partition_point(tables_.begin(), tables_.end(), below_start);
  if (lo == tables_.end()) return std::nullopt;
  const auto hi_end = end.kind == Bound::Kind::Unbounded ? tables_.end()
                                                         : std::partition_point(lo, tables_.end(), within_end);
  // No table from lo on begins within the end, because the range lies in a gap or is inverted;
  // going on would put hi below lo.
  if (hi_end == lo) return std::nullopt;
  return std::pair{size_t(lo - tables_.begin()), size_t(hi_end - tables_.begin()) - 1};
}

std::optional<std::pair<size_t, size_t>> range_overlap_indexes(std::span<const TablePtr> tables_, ByteView min,
                                                               ByteView max) {
  const auto lo_it = std::partition_point(tables_.begin(), tables_.end(), [&](const TablePtr& t) {
    return Slice::compare_bytes(t->key_range().max.view(), min) < 0;
  });
  const auto hi_end = std::partition_point(tables_.begin(), tables_.end(), [&](const TablePtr& t) {
    return Slice::compare_bytes(t->key_range().min.view(), max) <= 0;
  });
  if (lo_it == tables_.end() || hi_end == tables_.begin()) return std::nullopt;
  const size_t lo = size_t(lo_it - tables_.begin());
  const size_t hi = size_t(hi_end - tables_.begin()) - 1;
  // A range inside a gap ends here: for [d,e] between [a,c] and [g,k], lo is 1 and hi_end is at 1,
  // so hi is 0.
  if (lo > hi) return std::nullopt;
  return std::pair{lo, hi};
}

namespace {

bool run_overlaps(const std::vector<TablePtr>& run, const KeyRange& r) {
  return range_overlap_indexes(run, r.min.view(), r.max.view()).has_value();
}

// Appending and then stable-sorting by minimum key is the same as inserting after every
// table whose minimum is not greater.
void insert_sorted(std::vector<TablePtr>& run, TablePtr t) {
  const auto pos = std::upper_bound(run.begin(), run.end(), t, [](const TablePtr& a, const TablePtr& b) {
    return a->key_range().min < b->key_range().min;
  });
  run.insert(pos, std::move(t));
}

}  // namespace

std::vector<RunPtr> optimize_runs(const std::vector<RunPtr>& runs) {
  if (runs.size() < 2) return runs;
  std::vector<std::vector<TablePtr>> out;
  for (const RunPtr& run : runs) {
    for (const TablePtr& t : run->tables()) {
      const KeyRange& r = t->key_range();
      size_t hit = out.size();  // out.size() means none
      // Runs come newest first, so t must land behind every run that holds an overlapping table
      // from an earlier run. Scanning from the back finds the last such run; the runs after it are
      // free of overlap with t.
      for (size_t i = out.size(); i-- > 0;) {
        if (run_overlaps(out[i], r)) {
          hit = i;
          break;
        }
      }
      // With [a,c] and [g,k] in out[0], an older [b,d] hits the last run and opens out[1]; a still
      // older [h,j] hits run 0 and joins [b,d] in out[1]. The empty test is needed because out[0]
      // does not exist for the first table.
      if (out.empty() || (hit != out.size() && hit + 1 == out.size())) {
        out.push_back({t});
      } else if (hit == out.size()) {
        insert_sorted(out[0], t);
      } else {
        insert_sorted(out[hit + 1], t);
      }
    }
  }
  std::vector<RunPtr> result;
  result.reserve(out.size());
  for (auto& tables : out) result.push_back(std::make_shared<const Run>(std::move(tables)));
  return result;
}

size_t Level::table_count() const {
  size_t n = 0;
  for (const RunPtr& r : runs_) n += r->size();
  return n;
}

KeyRange Level::aggregate_key_range() const {
  if (runs_.empty()) return {};
  // Starts from a real run, since the empty min of a default range would sort below the other keys
  // and stay the minimum.
  KeyRange agg = runs_.front()->key_range();
  for (const RunPtr& r : runs_) {
    KeyRange k = r->key_range();
    if (k.min < agg.min) agg.min = std::move(k.min);
    if (k.max > agg.max) agg.max = std::move(k.max);
  }
  return agg;
}

std::set<uint64_t> Level::list_ids() const {
  std::set<uint64_t> ids;
  for (const RunPtr& r : runs_) {
    for (const TablePtr& t : r->tables()) ids.insert(t->id());
  }
  return ids;
}

}  // namespace quelm::store

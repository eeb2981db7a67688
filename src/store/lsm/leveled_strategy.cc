/*
 * Picks the next compaction for a leveled tree by reading one version and the hidden set; it
 * changes neither. The version's shape is checked first, then cheap moves out of level 0 are
 * tried, then levels are scored by how far they exceed their targets. The winning level is handed
 * to a level 0 compaction or to a window search over its tables and those of the next level. The
 * result names table ids, a destination and a canonical level, as a move when files need no
 * rewriting and as a merge otherwise. Prefix sums keep the window search cheap.
 */
#include "store/lsm/leveled_strategy.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>

#include "base/log.h"
#include "store/lsm/log_targets.h"

namespace quelm::store::leveled {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

Bytes key(std::string_view name) { return Bytes(name.begin(), name.end()); }

// On overflow the largest value stands in, so a huge target stays huge instead of wrapping round
// to a small one that every level would exceed.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// A float product as a byte count: truncated toward zero, NaN and anything at or past 2^64
// saturating (a plain conversion of those is undefined), negatives 0.
uint64_t float_to_u64(float f) {
  if (std::isnan(f)) return kU64Max;
  if (f <= 0.0f) return 0;
  // The constant is 2^64, which a float holds exactly. The next float below it is 2^64 - 2^40, so
  // whatever passes this test fits the conversion.
  if (f >= 18446744073709551616.0f) return kU64Max;
  return static_cast<uint64_t>(f);
}

// Returns an empty view when the version is usable. Later code indexes levels 0 to 6 directly and
// takes the first and last table of a run, so neither condition may be skipped.
std::string_view why_outside_limits(const Version& v) {
  if (v.level_count() != Strategy::kLevelCount) return "the version does not have seven levels";
  for (const LevelPtr& level : v.levels()) {
    for (const RunPtr& run : level->runs()) {
      if (run->empty()) return "a run holds no table";
    }
  }
  return {};
}

bool has_runs(const Version& v, size_t level) { return v.level(level).run_count() > 0; }

bool any_hidden_in(std::span<const TablePtr> tables, const HiddenSet& hidden) {
  for (const TablePtr& t : tables) {
    if (hidden.is_hidden(t->id())) return true;
  }
  return false;
}

bool level_has_hidden(const Level& level, const HiddenSet& hidden) {
  for (const RunPtr& run : level.runs()) {
    if (any_hidden_in(run->tables(), hidden)) return true;
  }
  return false;
}

// Hidden tables are already being merged by a running compaction, so counting them would make the
// level look more overdue than it is.
uint64_t non_hidden_size(const Level& level, const HiddenSet& hidden) {
  uint64_t size = 0;
  for (const RunPtr& run : level.runs()) {
    for (const TablePtr& t : run->tables()) {
      if (!hidden.is_hidden(t->id())) size += t->file_size();
    }
  }
  return size;
}

std::set<uint64_t> ids_of(std::span<const TablePtr> tables) {
  std::set<uint64_t> ids;
  for (const TablePtr& t : tables) ids.insert(t->id());
  return ids;
}

// Running sums over a run: of file sizes, and of hidden tables, so that any window's total
// is two lookups.
struct Prefix {
  // Both vectors begin with 0 and hold one element more than the run. File sizes 10, 20 and 30
  // give 0, 10, 30, 60, and size(1, 2) is 60 - 10 = 50.
  std::vector<uint64_t> bytes{0};
  std::vector<size_t> hidden{0};

  Prefix(const std::vector<TablePtr>& tables, const HiddenSet& hidden_set) {
    for (const TablePtr& t : tables) {
      bytes.push_back(bytes.back() + t->file_size());
      hidden.push_back(hidden.back() + (hidden_set.is_hidden(t->id()) ? 1 : 0));
    }
  }
  uint64_t size(size_t start, size_t count) const { return bytes[start + count] - bytes[start]; }
  bool any_hidden(size_t start, size_t count) const { return hidden[start + count] != hidden[start]; }
};

// Needs a non-empty span whose tables are in key order, as within a run: the first then holds the
// smallest key and the last the largest.
KeyRange range_of(std::span<const TablePtr> tables) {
  return {tables.front()->key_range().min, tables.back()->key_range().max};
}

bool lies_within(const KeyRange& inner, const KeyRange& outer) {
  return inner.min >= outer.min && inner.max <= outer.max;
}

// Where the level targets start counting: the canonical first level and its distance from L1.
struct CanonicalFirst {
  size_t level;
  size_t shift;  // the canonical index of level k is k - shift
};

}  // namespace

StrategyConfig Strategy::get_config() const {
  // The count is one byte: a policy longer than 255 entries is stored cut to 255.
  const size_t count = level_ratio_policy_.size() < 255 ? level_ratio_policy_.size() : 255;
  Bytes ratios{uint8_t(count)};
  // Each float is stored as its exact bit pattern after the count byte, so two ratios take 1 + 2 *
  // 4 = 9 bytes.
  for (size_t i = 0; i < count; ++i) put_fixed32(ratios, std::bit_cast<uint32_t>(level_ratio_policy_[i]));
  Bytes target;
  put_fixed64(target, target_size_);
  StrategyConfig config;
  config.emplace_back(key("leveled_l0_threshold"), Bytes{l0_threshold_});
  config.emplace_back(key("leveled_target_size"), std::move(target));
  config.emplace_back(key("leveled_level_ratio_policy"), std::move(ratios));
  return config;
}

// Levels past the end of the policy repeat its last ratio.
float Strategy::ratio(size_t i) const {
  if (level_ratio_policy_.empty()) return 10.0f;
  return i < level_ratio_policy_.size() ? level_ratio_policy_[i] : level_ratio_policy_.back();
}

// `r` is the canonical index, not the physical level. With a threshold of 4, a 64 MiB table target
// and no policy, index 1 gets 256 MiB, index 2 gets 2560 MiB and index 3 gets 25600 MiB.
uint64_t Strategy::level_target_size(size_t r) const {
  const uint64_t base = saturating_mul(l0_threshold_, target_size_);
  if (r <= 1) return base;
  float product = static_cast<float>(base);
  for (size_t i = 0; i + 2 <= r; ++i) product *= ratio(i);
  return float_to_u64(product);
}

namespace {

// The decisions of `choose`, in the order it takes them, over one version and hidden set.
class LeveledChoice {
 public:
  LeveledChoice(const Strategy& s, const Version& v, const HiddenSet& hidden) : s_(s), v_(v), hidden_(hidden) {}

  // The first step that yields a choice wins, so the order is a priority: both moves are tried
  // before any score is computed.
  Choice choose() const {
    if (auto moved = move_into_last_level()) return *moved;
    const CanonicalFirst first = canonical_first_level();
    if (auto moved = trivial_move_of_level0(first.level)) return *moved;
    const std::optional<size_t> winner = most_urgent_level(first.shift);
    if (!winner) return choice::DoNothing{};
    if (*winner == 0) return compact_level0(first.level);
    return pick_minimal_compaction(*winner, first.shift);
  }

 private:
  Input input(std::set<uint64_t> ids, size_t dest, size_t canonical) const {
    return Input{std::move(ids), uint8_t(dest), uint8_t(canonical), s_.target_size()};
  }
  std::set<uint64_t> level_ids(size_t level) const { return v_.level(level).list_ids(); }

  // A young tree's only run goes straight to the last level when nothing there is in its way.
  std::optional<Choice> move_into_last_level() const {
    // Levels 1 to 5 must be empty, since a run placed in level 6 would otherwise end up beneath
    // older data it may overlap.
    if (v_.level(0).run_count() != 1) return std::nullopt;
    for (size_t k = 1; k < Strategy::kLevelCount - 1; ++k) {
      if (has_runs(v_, k)) return std::nullopt;
    }
    if (key_ranges_overlap(v_.level(0).aggregate_key_range(), v_.level(6).aggregate_key_range())) return std::nullopt;
    return choice::Move{input(level_ids(0), 6, 1)};
  }

  // Starts from the shallowest filled level, or level 6 if none is. When every filled level
  // exceeds its target, the start moves up by one, giving the tree another level. With only L6
  // filled at 300 MiB and a base target of 256 MiB, the result is level 5 with shift 4, and L6
  // then counts as index 2.
  CanonicalFirst canonical_first_level() const {
    size_t first = 6;
    bool any = false;
    for (size_t k = 1; k < Strategy::kLevelCount; ++k) {
      if (has_runs(v_, k)) {
        first = k;
        any = true;
        break;
      }
    }
    if (first < 2 || !any) return {first, first - 1};
    for (size_t k = 1; k < Strategy::kLevelCount; ++k) {
      if (!has_runs(v_, k)) continue;
      // One level within its target is enough to keep the current start.
      if (non_hidden_size(v_.level(k), hidden_) <= s_.level_target_size(k - (first - 1))) return {first, first - 1};
    }
    return {first - 1, first - 2};
  }

  std::optional<Choice> trivial_move_of_level0(size_t target) const {
    const Level& l0 = v_.level(0);
    const Level& dest = v_.level(target);
    if (l0.run_count() != 1 || level_has_hidden(l0, hidden_)) return std::nullopt;
    if (dest.run_count() != 1 || level_has_hidden(dest, hidden_)) return std::nullopt;
    const KeyRange l0_range = l0.aggregate_key_range();
    // The test is against the destination's tables, not its overall range, so a run may drop into
    // a gap: m to p fits between tables a to c and x to z. An empty destination is left to
    // compact_level0.
    if (dest.runs().front()->range_overlap_indexes(l0_range.min.view(), l0_range.max.view())) return std::nullopt;
    return choice::Move{input(level_ids(0), target, 1)};
  }

  // The level with the greatest score (the deeper one of equals) when that score is 1 or more.
  std::optional<size_t> most_urgent_level(size_t shift) const {
    std::array<double, Strategy::kLevelCount> scores{};
    size_t l0_tables = 0;
    for (const RunPtr& run : v_.level(0).runs()) l0_tables += run->size();
    // The first condition keeps 0 / 0 out when the threshold is 0. Eight tables against a
    // threshold of 4 score 2.0.
    if (l0_tables > 0 && l0_tables >= s_.l0_threshold()) scores[0] = double(l0_tables) / double(s_.l0_threshold());
    for (size_t k = 1; k < Strategy::kLevelCount; ++k) {
      if (!has_runs(v_, k)) continue;
      const uint64_t size = non_hidden_size(v_.level(k), hidden_);
      // Filled levels start at or below the canonical first one, so `k - shift` is at least 1 and
      // cannot wrap.
      const uint64_t target = s_.level_target_size(k - shift);
      if (size <= target) continue;
      scores[k] = double(size) / double(target);
      // With nothing below to merge with, a fixed score replaces the ratio, but only for a level
      // already past its target.
      if (k < Strategy::kLevelCount - 1 && !has_runs(v_, k + 1)) scores[k] = Strategy::kEmptyNextLevelScore;
    }
    scores[Strategy::kLevelCount - 1] = 0.0;  // the last level is never compacted for its size
    size_t winner = 0;
    for (size_t k = 1; k < Strategy::kLevelCount - 1; ++k) {
      // When all scores are 0 this ends on level 5, and the check below turns that into no choice.
      if (scores[k] >= scores[winner]) winner = k;
    }
    if (scores[winner] < 1.0) return std::nullopt;
    return winner;
  }

  Choice compact_level0(size_t target) const {
    const Level& l0 = v_.level(0);
    const Level& dest = v_.level(target);
    // All of level 0 is taken together, so a single hidden table on either side puts the whole
    // step off.
    if (level_has_hidden(l0, hidden_) || level_has_hidden(dest, hidden_)) return choice::DoNothing{};
    std::set<uint64_t> ids = level_ids(0);
    const KeyRange l0_range = l0.aggregate_key_range();
    bool took_dest = false;
    for (const RunPtr& run : dest.runs()) {
      const auto overlap = run->range_overlap_indexes(l0_range.min.view(), l0_range.max.view());
      if (!overlap) continue;
      // The overlap indexes are inclusive at both ends.
      for (size_t i = overlap->first; i <= overlap->second; ++i) ids.insert(run->tables()[i]->id());
      took_dest = true;
    }
    Input in = input(std::move(ids), target, 1);
    // Several level 0 runs may overlap one another, so they need a merge even when the destination
    // has nothing in their range.
    if (!took_dest && l0.run_count() == 1) return choice::Move{std::move(in)};
    return choice::Merge{std::move(in)};
  }

  // `k` is between 1 and 5, so level `k + 1` exists. Only the front run of each level is searched.
  // For k = 5 and shift 4 the destination is 6 and its canonical index 2.
  Choice pick_minimal_compaction(size_t k, size_t shift) const {
    const std::vector<TablePtr>& upper = v_.level(k).runs().front()->tables();
    const Level& next_level = v_.level(k + 1);
    const std::vector<TablePtr>* next = next_level.run_count() > 0 ? &next_level.runs().front()->tables() : nullptr;
    const size_t dest = k + 1;
    const size_t canonical = dest - shift;

    if (auto window = first_movable_window(upper, next)) {
      Input in = input(ids_of(*window), dest, canonical);
      // With more than one run in the level, the window may overlap tables of another run, so it
      // is merged instead of moved.
      if (v_.level(k).run_count() == 1) return choice::Move{std::move(in)};
      return choice::Merge{std::move(in)};
    }
    // With an empty next level, any single table that is not hidden would have been a window, so
    // here every table of the run is hidden.
    if (next == nullptr) return choice::DoNothing{};
    if (auto ids = cheapest_merge(upper, *next)) return choice::Merge{input(std::move(*ids), dest, canonical)};
    return choice::DoNothing{};
  }

  // The widest, then leftmost, window of `upper` with no hidden table and nothing of `next`
  // in its key range.
  std::optional<std::span<const TablePtr>> first_movable_window(const std::vector<TablePtr>& upper,
                                                                const std::vector<TablePtr>* next) const {
    const Prefix prefix(upper, hidden_);
    // Given tables a-c, d-f and g-i over a next level holding only e, the windows of three and two
    // tables overlap it, and a-c is returned.
    for (size_t size = upper.size(); size >= 1; --size) {
      for (size_t start = 0; start + size <= upper.size(); ++start) {
        const std::span<const TablePtr> window(upper.data() + start, size);
        if (prefix.any_hidden(start, size)) continue;
        if (next != nullptr) {
          const KeyRange r = range_of(window);
          if (range_overlap_indexes(*next, r.min.view(), r.max.view())) continue;
        }
        return window;
      }
    }
    return std::nullopt;
  }

  // The tables of `upper` lying wholly inside `r`: a contiguous slice of the overlapping ones.
  // Returned as (first, count).
  static std::pair<size_t, size_t> contained(const std::vector<TablePtr>& upper, const KeyRange& r) {
    // Only the end tables can stick out of `r`. For a-d, e-g and h-m against c-k, all three
    // overlap, both ends are trimmed, and the result is (1, 1).
    const auto overlap = range_overlap_indexes(upper, r.min.view(), r.max.view());
    if (!overlap) return {0, 0};
    size_t lo = overlap->first;
    size_t hi = overlap->second + 1;
    while (lo < hi && !lies_within(upper[lo]->key_range(), r)) ++lo;
    while (hi > lo && !lies_within(upper[hi - 1]->key_range(), r)) --hi;
    return {lo, hi - lo};
  }

  // The window of `next` that, with the tables of `upper` it wholly contains, costs the fewest
  // bytes; windows larger than the cap end the search.
  std::optional<std::set<uint64_t>> cheapest_merge(const std::vector<TablePtr>& upper,
                                                   const std::vector<TablePtr>& next) const {
    const uint64_t cap = saturating_mul(Strategy::kMaxMergeTargets, s_.target_size());
    const Prefix upper_prefix(upper, hidden_);
    const Prefix next_prefix(next, hidden_);
    std::optional<std::set<uint64_t>> best;
    uint64_t best_cost = 0;
    for (size_t size = 1; size <= next.size(); ++size) {
      for (size_t start = 0; start + size <= next.size(); ++start) {
        const uint64_t window_size = next_prefix.size(start, size);
        if (window_size > cap) return best;
        if (next_prefix.any_hidden(start, size)) continue;
        const std::span<const TablePtr> window(next.data() + start, size);
        // Tables taken from `upper` lie inside the window's range, so they cannot overlap a table
        // of `next` left outside it. Those sticking out stay where they are.
        const auto [first, count] = contained(upper, range_of(window));
        const uint64_t inside_size = upper_prefix.size(first, count);
        // A zero size also covers an empty slice: rewriting the window alone would bring nothing
        // down from the upper level.
        if (inside_size == 0 || upper_prefix.any_hidden(first, count)) continue;
        const uint64_t cost = window_size + inside_size;
        // Equal costs keep the earlier find, which is the narrower window, then the leftmost.
        // `best_cost` means something only once `best` is set.
        if (best && cost >= best_cost) continue;
        std::set<uint64_t> ids = ids_of(window);
        ids.merge(ids_of(std::span<const TablePtr>(upper.data() + first, count)));
        best = std::move(ids);
        best_cost = cost;
      }
    }
    return best;
  }

  const Strategy& s_;
  const Version& v_;
  const HiddenSet& hidden_;
};

}  // namespace

// A version outside the limits is skipped with a warning, not treated as an error. The
// configuration argument plays no part in the choice.
Choice Strategy::choose(const Version& version, const lsm::Config&, const CompactionState& state) const {
  if (const std::string_view why = why_outside_limits(version); !why.empty()) {
    log_warn(kLeveledTarget, fmt::format("Leveled compaction skipped: {}", why));
    return choice::DoNothing{};
  }
  return LeveledChoice(*this, version, state.hidden_set).choose();
}

}  // namespace quelm::store::leveled

// leveled::Strategy: the leveled compaction strategy, the one a keyspace gets unless its
// options name another. Level 0 is kept small by merging it into the first populated level
// below it; every deeper level is kept near a target size that grows by a ratio per level;
// whole tables are re-levelled without rewriting (a move) whenever the key ranges allow.
//
// Targets count from the canonical first level: the first of levels 1 to 6 holding data (one
// level higher once every populated level is over its target), so a young tree fills the last
// level first and grows upwards. The canonical first level's target is `l0_threshold` x
// `target_size`; each level below it is `level_ratio_policy[i]` times larger (the last ratio
// repeats; an empty policy means 10).
//
// `choose` reads the version, the hidden set and its own settings; it never fails. A version
// outside its limits (not seven levels, a run without tables) is answered with DoNothing and a
// warning.
//
// Thread-safety: immutable.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "store/lsm/compaction_strategy.h"

namespace quelm::store::leveled {

class Strategy final : public CompactionStrategy {
 public:
  static constexpr std::string_view kName = "LeveledCompaction";
  static constexpr uint64_t kDefaultTargetSize = 64 * 1024 * 1024;
  static constexpr uint8_t kDefaultL0Threshold = 4;
  static constexpr size_t kLevelCount = 7;
  // A merge into the next level never takes more than this many target sizes of it.
  static constexpr uint64_t kMaxMergeTargets = 50;
  // The score of a level over its target whose next level is empty: it goes down first.
  static constexpr double kEmptyNextLevelScore = 99.99;

  Strategy() = default;
  Strategy(std::vector<float> level_ratio_policy, uint64_t target_size, uint8_t l0_threshold)
      : level_ratio_policy_(std::move(level_ratio_policy)), target_size_(target_size), l0_threshold_(l0_threshold) {}

  std::string_view get_name() const override { return kName; }
  // "leveled_l0_threshold" (1 byte), "leveled_target_size" (8 bytes little-endian),
  // "leveled_level_ratio_policy" (a count byte, then each ratio as a little-endian float;
  // at most 255 ratios are stored).
  StrategyConfig get_config() const override;
  Choice choose(const Version& version, const lsm::Config& config, const CompactionState& state) const override;

  // The target size in bytes of canonical level `r` (1 or more): l0_threshold x target_size
  // for r = 1, then multiplied in 32-bit float by each ratio down to r. A product too large
  // for 64 bits, or not a number, is the largest 64-bit value; a negative one is 0.
  uint64_t level_target_size(size_t r) const;

  const std::vector<float>& level_ratio_policy() const { return level_ratio_policy_; }
  uint64_t target_size() const { return target_size_; }
  uint8_t l0_threshold() const { return l0_threshold_; }

 private:
  float ratio(size_t i) const;

  std::vector<float> level_ratio_policy_{10.0f};
  uint64_t target_size_ = kDefaultTargetSize;
  uint8_t l0_threshold_ = kDefaultL0Threshold;
};

}  // namespace quelm::store::leveled

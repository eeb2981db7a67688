// leveled::Strategy: the leveled compaction strategy's settings, its stored name and the
// settings it stores with a keyspace's options. Each level is `level ratio` times larger
// than the one above it, starting from `target size`; level 0 is compacted once it holds
// `level-0 threshold` runs.
//
// Choosing what to compact comes with the compaction worker; until then `choose` answers
// DoNothing.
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

  Strategy() = default;
  Strategy(std::vector<float> level_ratio_policy, uint64_t target_size, uint8_t l0_threshold)
      : level_ratio_policy_(std::move(level_ratio_policy)), target_size_(target_size), l0_threshold_(l0_threshold) {}

  std::string_view get_name() const override { return kName; }
  // "leveled_l0_threshold" (1 byte), "leveled_target_size" (8 bytes little-endian),
  // "leveled_level_ratio_policy" (a count byte, then each ratio as a little-endian float;
  // at most 255 ratios are stored).
  StrategyConfig get_config() const override;
  Choice choose(const Version&, const lsm::Config&, const CompactionState&) const override {
    return choice::DoNothing{};
  }

  const std::vector<float>& level_ratio_policy() const { return level_ratio_policy_; }
  uint64_t target_size() const { return target_size_; }
  uint8_t l0_threshold() const { return l0_threshold_; }

 private:
  std::vector<float> level_ratio_policy_{10.0f};
  uint64_t target_size_ = kDefaultTargetSize;
  uint8_t l0_threshold_ = kDefaultL0Threshold;
};

}  // namespace quelm::store::leveled

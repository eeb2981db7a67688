// leveled::Strategy: the leveled compaction strategy's settings, its stored name and the
// settings it stores with a keyspace's options. Each level is `level ratio` times larger
// than the one above it, starting from `target size`; level 0 is compacted once it holds
// `level-0 threshold` runs.
//
// Thread-safety: immutable.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"

namespace quelm::store {

// A strategy's settings as stored: (key, value) byte strings, in order.
using StrategyConfig = std::vector<std::pair<Bytes, Bytes>>;

namespace leveled {

class Strategy {
 public:
  static constexpr std::string_view kName = "LeveledCompaction";
  static constexpr uint64_t kDefaultTargetSize = 64 * 1024 * 1024;
  static constexpr uint8_t kDefaultL0Threshold = 4;

  Strategy() = default;
  Strategy(std::vector<float> level_ratio_policy, uint64_t target_size, uint8_t l0_threshold)
      : level_ratio_policy_(std::move(level_ratio_policy)), target_size_(target_size), l0_threshold_(l0_threshold) {}

  std::string_view get_name() const { return kName; }
  // "leveled_l0_threshold" (1 byte), "leveled_target_size" (8 bytes little-endian),
  // "leveled_level_ratio_policy" (a count byte, then each ratio as a little-endian float).
  StrategyConfig get_config() const;

  const std::vector<float>& level_ratio_policy() const { return level_ratio_policy_; }
  uint64_t target_size() const { return target_size_; }
  uint8_t l0_threshold() const { return l0_threshold_; }

 private:
  std::vector<float> level_ratio_policy_{10.0f};
  uint64_t target_size_ = kDefaultTargetSize;
  uint8_t l0_threshold_ = kDefaultL0Threshold;
};

}  // namespace leveled
}  // namespace quelm::store

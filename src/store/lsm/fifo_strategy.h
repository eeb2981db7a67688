// fifo::Strategy: the compaction strategy that never rewrites data. It deletes whole level-0
// tables, those that outlived the time to live and then, oldest first, as many as it takes to
// bring the tree under its size limit. It works on a level 0 of one run of disjoint tables;
// the size counted is that run's tables and every blob file of the version.
//
// A version outside those limits (no level 0, more than one level-0 run, a level-0 table a
// running compaction has taken) or a wall clock before the Unix epoch is answered with
// DoNothing and a warning: there is nothing the strategy can safely drop then.
//
// Thread-safety: immutable; `choose` reads the version, the hidden set and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "store/lsm/compaction_strategy.h"

namespace quelm::store::fifo {

class Strategy final : public CompactionStrategy {
 public:
  static constexpr std::string_view kName = "FifoCompaction";
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `ttl_seconds` absent or 0: no time to live. `clock` is the wall clock (a test seam).
  explicit Strategy(uint64_t limit, std::optional<uint64_t> ttl_seconds = std::nullopt,
                    Clock clock = &std::chrono::system_clock::now)
      : limit_(limit), ttl_seconds_(ttl_seconds), clock_(std::move(clock)) {}

  std::string_view get_name() const override { return kName; }
  // "fifo_limit" (8 bytes LE), "fifo_ttl" (1 byte: 1 with a time to live), "fifo_ttl_seconds"
  // (8 bytes LE; 0 without).
  StrategyConfig get_config() const override;
  Choice choose(const Version& version, const lsm::Config& config, const CompactionState& state) const override;

  uint64_t limit() const { return limit_; }
  std::optional<uint64_t> ttl_seconds() const { return ttl_seconds_; }

 private:
  uint64_t limit_;
  std::optional<uint64_t> ttl_seconds_;
  Clock clock_;
};

}  // namespace quelm::store::fifo

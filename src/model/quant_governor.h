// QuantizationGovernor: the access history on which quantisation maintenance decides which
// vectors to keep as 8-bit codes and which to restore to 32-bit floats.
//
// Node reads call record_access for every requested id (a read of many ids records them all
// under one hold of the mutex, with record_accesses); each maintenance run advances the
// tick and scans the history; maintenance calls reset for a node it has converted. The
// history lives in memory only and starts empty at every open.
//
// Thread-safety: thread-safe. The map is guarded by one mutex (record_access, reset and
// scan serialise on it); the tick is an atomic read without the mutex, so an access that
// races a tick advance may carry either tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/id128.h"

namespace quelm {

struct AccessEntry {
  uint64_t access_count = 0;      // accesses since the entry was created
  uint64_t last_access_tick = 0;  // tick at the most recent access
  bool operator==(const AccessEntry&) const = default;
};

class QuantizationGovernor {
 public:
  static constexpr uint64_t kColdThreshold = 100;  // ticks without access before quantising
  static constexpr uint64_t kHotThreshold = 5;     // accesses of a quantised node before promoting

  QuantizationGovernor() = default;
  QuantizationGovernor(const QuantizationGovernor&) = delete;
  QuantizationGovernor& operator=(const QuantizationGovernor&) = delete;

  void record_access(NodeId id);
  // record_access of each id in order, under one hold of the mutex and with one tick: a read
  // of many ids takes the mutex once rather than once an id, so that concurrent reads do not
  // hand it back and forth for every id.
  void record_accesses(std::span<const NodeId> ids);
  void reset(NodeId id);

  // One maintenance run has started; returns the new tick. Advances also when disabled.
  uint64_t advance_tick() { return tick_.fetch_add(1) + 1; }
  uint64_t tick() const { return tick_.load(); }
  uint64_t cold_threshold() const { return cold_threshold_; }
  uint64_t hot_threshold() const { return hot_threshold_; }
  bool enabled() const { return enabled_; }

  // Calls `visit` for every entry while holding the mutex; reads wait meanwhile, so visit
  // should only collect.
  void scan(const std::function<void(NodeId, const AccessEntry&)>& visit) const;
  std::optional<AccessEntry> entry(NodeId id) const;
  size_t size() const;

 private:
  // Keyed with a per-process random seed so ids chosen by a caller cannot crowd one bucket.

  mutable std::mutex mu_;
  std::unordered_map<NodeId, AccessEntry, KeyedU128Hash> access_counts_{16, KeyedU128Hash::random()};  // guarded by mu_
  std::atomic<uint64_t> tick_{0};
  const uint64_t cold_threshold_ = kColdThreshold;
  const uint64_t hot_threshold_ = kHotThreshold;
  const bool enabled_ = true;  // nothing turns it off
};

}  // namespace quelm

/*
 * Keeps, behind one mutex, a count of accesses per node and the tick of the latest one.
 */
#include "model/quant_governor.h"

namespace quelm {

void QuantizationGovernor::record_access(NodeId id) {
  if (!enabled_) return;
  const uint64_t now = tick_.load();
  std::lock_guard<std::mutex> lock(mu_);
  AccessEntry& e = access_counts_[id];  // a new entry starts at zero
  e.access_count += 1;
  e.last_access_tick = now;
}

void QuantizationGovernor::record_accesses(std::span<const NodeId> ids) {
  if (!enabled_ || ids.empty()) return;
  const uint64_t now = tick_.load();
  std::lock_guard<std::mutex> lock(mu_);
  for (NodeId id : ids) {
    AccessEntry& e = access_counts_[id];
    e.access_count += 1;
    e.last_access_tick = now;
  }
}

// Drops count and tick together: the next access starts again at 1, and until then scan() does not
// visit the node.
void QuantizationGovernor::reset(NodeId id) {
  std::lock_guard<std::mutex> lock(mu_);
  access_counts_.erase(id);
}

void QuantizationGovernor::scan(const std::function<void(NodeId, const AccessEntry&)>& visit) const {
  std::lock_guard<std::mutex> lock(mu_);
  // visit must not call this object's locking methods: std::mutex is not recursive.
  for (const auto& [id, e] : access_counts_) visit(id, e);
}

std::optional<AccessEntry> QuantizationGovernor::entry(NodeId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = access_counts_.find(id);
  if (it == access_counts_.end()) return std::nullopt;
  // A copy, since another thread may change or erase the entry once the lock is released.
  return it->second;
}

size_t QuantizationGovernor::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return access_counts_.size();
}

}  // namespace quelm

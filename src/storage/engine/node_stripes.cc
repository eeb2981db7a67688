#include "storage/engine/node_stripes.h"

#include <algorithm>

namespace quelm {

NodeStripes::WriteHold NodeStripes::write(std::span<const u128> ids) {
  WriteHold hold;
  hold.owner_ = this;
  for (u128 id : ids) hold.held_.push_back(stripe_of(id));
  std::sort(hold.held_.begin(), hold.held_.end());
  hold.held_.erase(std::unique(hold.held_.begin(), hold.held_.end()), hold.held_.end());
  hold.locks_.reserve(hold.held_.size());
  for (size_t s : hold.held_) {
    hold.locks_.emplace_back(stripes_[s].mu);
    stripes_[s].writes.fetch_add(1, std::memory_order_acq_rel);
  }
  return hold;
}

NodeStripes::WriteHold::~WriteHold() {
  if (!owner_) return;
  // The count turns even again before the lock goes, so a reader that takes the stripe next
  // sees that a write passed.
  for (size_t i = held_.size(); i-- > 0;) {
    owner_->stripes_[held_[i]].writes.fetch_add(1, std::memory_order_acq_rel);
    locks_[i].unlock();
  }
}

NodeStripes::Snapshot NodeStripes::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < kStripes; ++i) s[i] = stripes_[i].writes.load(std::memory_order_acquire);
  return s;
}

bool NodeStripes::unchanged_since(const Snapshot& before, u128 id) const {
  const size_t s = stripe_of(id);
  const uint64_t then = before[s];
  return then % 2 == 0 && stripes_[s].writes.load(std::memory_order_acquire) == then;
}

}  // namespace quelm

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
  // Every stripe is held before the batch changes anything, and its mark is even again before
  // any is let go.
  hold.batch_ = std::any_of(ids.begin(), ids.end(), [&](u128 id) { return id != ids.front(); });
  if (hold.batch_) batches_.fetch_add(1);
  return hold;
}

NodeStripes::WriteHold::~WriteHold() {
  if (!owner_) return;
  if (batch_) owner_->batches_.fetch_add(1);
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

NodeStripes::ReadHold NodeStripes::read_many(std::optional<std::span<const u128>> ids) const {
  std::vector<size_t> held;
  if (ids) {
    held.reserve(ids->size());
    for (u128 id : *ids) held.push_back(stripe_of(id));
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
  } else {
    for (size_t s = 0; s < kStripes; ++s) held.push_back(s);
  }
  ReadHold hold;
  hold.reserve(held.size());
  for (size_t s : held) hold.emplace_back(stripes_[s].mu);
  return hold;
}

bool NodeStripes::unchanged_since(const Snapshot& before, std::span<const u128> ids) const {
  for (u128 id : ids) {
    if (!unchanged_since(before, id)) return false;
  }
  return true;
}

}  // namespace quelm

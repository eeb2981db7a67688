#include "storage/engine/adjacency_snapshot.h"

#include <algorithm>

namespace quelm {

namespace {

// Fills one CSR by slot from the records of the held nodes that pass `keep`, each node's in its
// stored order.
template <class Keep>
void fill_lists(const IdIndex& index, std::span<const u128> held, std::span<const uint64_t> begin,
                std::span<const u128> targets, size_t slots, Keep keep, std::vector<uint64_t>& list_begin,
                std::vector<uint32_t>& items) {
  list_begin.assign(slots + 1, 0);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t kept = 0;
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r) kept += keep(r) ? 1 : 0;
    list_begin[index.find(held[i]) + 1] = kept;
  }
  for (size_t s = 0; s < slots; ++s) list_begin[s + 1] += list_begin[s];
  items.resize(list_begin[slots]);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t at = list_begin[index.find(held[i])];
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r)
      if (keep(r)) items[at++] = index.find(targets[r]);
  }
}

}  // namespace

void AdjacencySnapshot::Builder::add(u128 id, const std::vector<Edge>& edges) {
  held_.push_back(id);
  for (const Edge& edge : edges) {
    targets_.push_back(edge.target);
    reverse_.push_back(edge.reverse);
  }
  begin_.push_back(targets_.size());
}

std::shared_ptr<const AdjacencySnapshot> AdjacencySnapshot::Builder::finish() && {
  auto snapshot = std::make_shared<AdjacencySnapshot>();
  AdjacencySnapshot& s = *snapshot;
  s.ids_.reserve(held_.size() + targets_.size());
  s.ids_.insert(s.ids_.end(), held_.begin(), held_.end());
  s.ids_.insert(s.ids_.end(), targets_.begin(), targets_.end());
  std::sort(s.ids_.begin(), s.ids_.end());
  s.ids_.erase(std::unique(s.ids_.begin(), s.ids_.end()), s.ids_.end());
  s.ids_.shrink_to_fit();
  s.index_ = IdIndex(s.ids_.size());
  for (u128 id : s.ids_) s.index_.insert(id);  // numbered in slot order

  s.held_count_ = held_.size();
  s.held_.assign((s.ids_.size() + 63) / 64, 0);
  for (u128 id : held_) {
    const uint32_t slot = s.index_.find(id);
    s.held_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  const auto& rev = reverse_;
  fill_lists(
      s.index_, held_, begin_, targets_, s.ids_.size(), [&](uint64_t r) { return !rev[r]; }, s.forward_begin_,
      s.forward_);
  fill_lists(
      s.index_, held_, begin_, targets_, s.ids_.size(), [&](uint64_t r) { return rev[r]; }, s.mirror_begin_,
      s.mirror_);
  return snapshot;
}

}  // namespace quelm

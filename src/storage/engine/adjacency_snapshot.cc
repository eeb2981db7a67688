#include "storage/engine/adjacency_snapshot.h"

#include <algorithm>

namespace quelm {

namespace {

// Fills one CSR by slot from the records of the held nodes that pass `keep`, each node's in its
// stored order; `slot_of` maps a number of first sight to its slot.
template <class Keep>
void fill_lists(std::span<const uint32_t> slot_of, std::span<const uint32_t> held,
                std::span<const uint64_t> begin, std::span<const uint32_t> targets, Keep keep,
                std::vector<uint64_t>& list_begin, std::vector<uint32_t>& items) {
  const size_t slots = slot_of.size();
  list_begin.assign(slots + 1, 0);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t kept = 0;
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r) kept += keep(r) ? 1 : 0;
    list_begin[slot_of[held[i]] + 1] = kept;
  }
  for (size_t s = 0; s < slots; ++s) list_begin[s + 1] += list_begin[s];
  items.resize(list_begin[slots]);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t at = list_begin[slot_of[held[i]]];
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r)
      if (keep(r)) items[at++] = slot_of[targets[r]];
  }
}

}  // namespace

void AdjacencySnapshot::Builder::add(u128 id, const std::vector<Edge>& edges) {
  held_.push_back(see(id));
  for (const Edge& edge : edges) {
    targets_.push_back(see(edge.target));
    reverse_.push_back(edge.reverse);
  }
  begin_.push_back(targets_.size());
}

std::shared_ptr<const AdjacencySnapshot> AdjacencySnapshot::Builder::finish() && {
  auto snapshot = std::make_shared<AdjacencySnapshot>();
  AdjacencySnapshot& s = *snapshot;
  const size_t count = seen_ids_.size();
  std::vector<uint32_t> by_id(count);  // numbers of first sight, ascending by id
  for (uint32_t n = 0; n < count; ++n) by_id[n] = n;
  std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return seen_ids_[a] < seen_ids_[b]; });
  std::vector<uint32_t> slot_of(count);
  s.ids_.resize(count);
  s.index_ = IdIndex(count);
  for (uint32_t slot = 0; slot < count; ++slot) {
    slot_of[by_id[slot]] = slot;
    s.ids_[slot] = seen_ids_[by_id[slot]];
    s.index_.insert(s.ids_[slot]);  // numbered in slot order
  }

  s.held_count_ = held_.size();
  s.held_.assign((count + 63) / 64, 0);
  for (uint32_t n : held_) s.held_[slot_of[n] / 64] |= uint64_t{1} << (slot_of[n] % 64);
  const auto& rev = reverse_;
  fill_lists(
      slot_of, held_, begin_, targets_, [&](uint64_t r) { return !rev[r]; }, s.forward_begin_, s.forward_);
  fill_lists(
      slot_of, held_, begin_, targets_, [&](uint64_t r) { return rev[r]; }, s.mirror_begin_, s.mirror_);
  return snapshot;
}

}  // namespace quelm

/*
 * Keeps two ascending lists, the holds that noted and the (hold, id) pairs they wrote, and answers
 * range queries over them by binary search. Both stay sorted only because notes arrive in hold
 * order. known_after_ is the floor below which queries are refused.
 */
#include "storage/engine/adjacency_journal.h"

#include <algorithm>

namespace quelm {

void AdjacencyJournal::note(uint64_t hold, std::span<const u128> ids) {
  std::lock_guard lock(mu_);
  if (!keeping_ || hold < known_after_) return;
  if (ids_.size() + ids.size() > kMaxIds) {
    // Too many writes since the last graph call: this hold and those before it are forgotten.
    holds_.clear();
    ids_.clear();
    // After hold 7 overflows the floor is 8: further notes of hold 7 are dropped too, and a query
    // from 6 is refused while one from 8 can succeed.
    known_after_ = hold + 1;
    return;
  }
  if (holds_.empty() || holds_.back() != hold) holds_.push_back(hold);
  for (const u128 id : ids) ids_.emplace_back(hold, id);
}

std::optional<std::vector<u128>> AdjacencyJournal::written_between(uint64_t from, uint64_t to, size_t most) const {
  std::lock_guard lock(mu_);
  if (!keeping_ || from < known_after_) return std::nullopt;
  const auto first_hold = std::upper_bound(holds_.begin(), holds_.end(), from);
  const auto end_hold = std::lower_bound(first_hold, holds_.end(), to);
  // Only odd counts are writers' holds: from 4 to 10 they are 5, 7 and 9, so three must have
  // noted.
  if (static_cast<uint64_t>(end_hold - first_hold) != (to - from) / 2) return std::nullopt;
  const auto by_hold = [](const std::pair<uint64_t, u128>& entry, uint64_t hold) { return entry.first < hold; };
  const auto first = std::lower_bound(ids_.begin(), ids_.end(), from + 1, by_hold);
  const auto end = std::lower_bound(first, ids_.end(), to, by_hold);
  std::vector<u128> ids;
  ids.reserve(static_cast<size_t>(end - first));
  for (auto it = first; it != end; ++it) ids.push_back(it->second);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > most) return std::nullopt;
  return ids;
}

void AdjacencyJournal::forget_before(uint64_t holds) {
  std::lock_guard lock(mu_);
  keeping_ = true;
  known_after_ = std::max(known_after_, holds);
  holds_.erase(holds_.begin(), std::lower_bound(holds_.begin(), holds_.end(), holds));
  const auto by_hold = [](const std::pair<uint64_t, u128>& entry, uint64_t hold) { return entry.first < hold; };
  ids_.erase(ids_.begin(), std::lower_bound(ids_.begin(), ids_.end(), holds, by_hold));
}

}  // namespace quelm

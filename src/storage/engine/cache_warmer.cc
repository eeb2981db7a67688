#include "storage/engine/cache_warmer.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace quelm {
namespace {

void add_saturating(uint32_t& count) {
  if (count != std::numeric_limits<uint32_t>::max()) ++count;
}

}  // namespace

CacheWarmer::CacheWarmer(uint64_t prefetch_limit, uint64_t pair_limit, uint32_t co_access_threshold)
    : prefetch_limit_(prefetch_limit),
      pair_limit_(pair_limit),
      co_access_threshold_(co_access_threshold),
      key_(KeyedU128Hash::random()),
      pairs_(16, key_) {}

void CacheWarmer::record_co_access(std::span<const u128> ids) {
  if (ids.size() < 2) return;
  const uint64_t before = calls_.fetch_add(1, std::memory_order_relaxed);
  if (before != 0 && before % kDecayPeriod == 0) {
    std::unique_lock lock(mu_);
    decay();
  }
  std::unique_lock lock(mu_);
  // A call that saturates the map has recorded all of its pairs: it does not also strengthen them.
  if (!saturated_) {
    record_all(ids);
  } else if (!pairs_.empty()) {
    strengthen_known(ids);
  }
}

void CacheWarmer::decay() {
  uint64_t tracked = 0;
  for (auto outer = pairs_.begin(); outer != pairs_.end();) {
    Companions& inner = outer->second;
    for (auto it = inner.begin(); it != inner.end();) {
      it->second /= 2;
      it = it->second == 0 ? inner.erase(it) : std::next(it);
    }
    tracked += inner.size();
    outer = inner.empty() ? pairs_.erase(outer) : std::next(outer);
  }
  tracked_ = tracked;
  if (tracked_ < pair_limit_) saturated_ = false;
}

CacheWarmer::Companions& CacheWarmer::companions_of(u128 id) {
  auto it = pairs_.find(id);
  if (it != pairs_.end()) return it->second;
  const KeyedU128Hash own{KeyedU128Hash::mix(key_.key + ++maps_made_) | 1};
  return pairs_.try_emplace(id, Companions(4, own)).first->second;
}

// New pairs are admitted only while the map is below its limit, also within one call: a list
// of n ids has n (n - 1) / 2 pairs, and one get_many of a graph walk's level (thousands of
// ids) would otherwise put tens of millions of pairs, gigabytes, in the map at once. The
// rest of the call's pairs only strengthen known ones.
void CacheWarmer::record_all(std::span<const u128> ids) {
  size_t i = 0;
  for (; i + 1 < ids.size() && tracked_ < pair_limit_; ++i) {
    Companions& inner = companions_of(ids[i]);
    const uint64_t room = pair_limit_ - tracked_;
    // At most this many companions are new: grow the table once rather than step by step.
    inner.reserve(inner.size() + std::min<uint64_t>(ids.size() - i - 1, room));
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (tracked_ < pair_limit_) {
        auto [it, inserted] = inner.try_emplace(ids[j], 0);
        tracked_ += inserted;
        add_saturating(it->second);
      } else if (auto it = inner.find(ids[j]); it != inner.end()) {
        add_saturating(it->second);
      }
    }
  }
  if (tracked_ >= pair_limit_) saturated_ = true;
  if (i + 1 < ids.size()) strengthen_known(ids.subspan(i));
}

void CacheWarmer::strengthen_known(std::span<const u128> ids) {
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    auto outer = pairs_.find(ids[i]);
    if (outer == pairs_.end()) continue;
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (auto it = outer->second.find(ids[j]); it != outer->second.end()) add_saturating(it->second);
    }
  }
}

std::vector<u128> CacheWarmer::prefetch_candidates(u128 id, const std::function<bool(u128)>& cached) const {
  std::vector<std::pair<uint32_t, u128>> ranked;
  {
    std::shared_lock lock(mu_);
    auto outer = pairs_.find(id);
    if (outer == pairs_.end()) return {};
    for (const auto& [companion, count] : outer->second) {
      if (count >= co_access_threshold_) ranked.emplace_back(count, companion);
    }
  }
  const size_t keep = size_t(std::min<uint64_t>(prefetch_limit_, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + ptrdiff_t(keep), ranked.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<u128> out;
  for (size_t i = 0; i < keep; ++i) {
    if (!cached(ranked[i].second)) out.push_back(ranked[i].second);
  }
  return out;
}

std::optional<uint32_t> CacheWarmer::pair_count(u128 first, u128 later) const {
  std::shared_lock lock(mu_);
  auto outer = pairs_.find(first);
  if (outer == pairs_.end()) return std::nullopt;
  auto it = outer->second.find(later);
  if (it == outer->second.end()) return std::nullopt;
  return it->second;
}

uint64_t CacheWarmer::tracked_pairs() const {
  std::shared_lock lock(mu_);
  return tracked_;
}

bool CacheWarmer::saturated() const {
  std::shared_lock lock(mu_);
  return saturated_;
}

}  // namespace quelm

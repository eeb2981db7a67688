#include "storage/engine/cache_warmer.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace quelm {
namespace {

void add_saturating(uint32_t& count) {
  if (count != std::numeric_limits<uint32_t>::max()) ++count;
}

size_t capacity_for(size_t n) {
  size_t c = 4;
  while (c < 2 * n) c <<= 1;
  return c;
}

}  // namespace

void CacheWarmer::Companions::reserve(size_t n) {
  if (2 * n > slots_.size()) rehash(capacity_for(n));
}

size_t CacheWarmer::Companions::locate(u128 id) const {
  if (slots_.empty()) return kAbsent;
  const uint64_t lo = u128_lo(id), hi = u128_hi(id);
  for (size_t i = home(lo, hi);; i = (i + 1) & (slots_.size() - 1)) {
    const CompanionSlot& s = slots_[i];
    if (s.count == 0) return kAbsent;
    if (s.lo == lo && s.hi == hi) return i;
  }
}

const uint32_t* CacheWarmer::Companions::find(u128 id) const {
  const size_t i = locate(id);
  return i == kAbsent ? nullptr : &slots_[i].count;
}

bool CacheWarmer::Companions::add(u128 id, bool admit) {
  if (const size_t i = locate(id); i != kAbsent) {
    add_saturating(slots_[i].count);
    return false;
  }
  if (!admit) return false;
  if (2 * (size_ + 1) > slots_.size()) rehash(capacity_for(size_ + 1));
  place(CompanionSlot{u128_lo(id), u128_hi(id), 1});
  return true;
}

void CacheWarmer::Companions::halve(std::vector<CompanionSlot>& scratch) {
  // Counts of 1 fall to 0; when none does, the slots stay where they are.
  scratch.clear();
  for (const CompanionSlot& s : slots_)
    if (s.count > 1) scratch.push_back(CompanionSlot{s.lo, s.hi, s.count / 2});
  if (scratch.size() == size_) {
    for (CompanionSlot& s : slots_) s.count /= 2;
    return;
  }
  // Probe runs lose their dropped members: lay the survivors out afresh, in a smaller array
  // once most of it would stand empty.
  const size_t capacity = capacity_for(scratch.size());
  if (4 * capacity <= slots_.size()) {
    slots_ = std::vector<CompanionSlot>(capacity);
  } else {
    std::fill(slots_.begin(), slots_.end(), CompanionSlot{});
  }
  size_ = 0;
  for (const CompanionSlot& s : scratch) place(s);
}

void CacheWarmer::Companions::place(const CompanionSlot& s) {
  size_t i = home(s.lo, s.hi);
  while (slots_[i].count != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = s;
  ++size_;
}

void CacheWarmer::Companions::rehash(size_t capacity) {
  std::vector<CompanionSlot> old(capacity);
  old.swap(slots_);
  size_ = 0;
  for (const CompanionSlot& s : old)
    if (s.count != 0) place(s);
}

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
    inner.halve(scratch_);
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
  return pairs_.try_emplace(id, own).first->second;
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
    for (size_t j = i + 1; j < ids.size(); ++j) tracked_ += inner.add(ids[j], tracked_ < pair_limit_);
  }
  if (tracked_ >= pair_limit_) saturated_ = true;
  if (i + 1 < ids.size()) strengthen_known(ids.subspan(i));
}

void CacheWarmer::strengthen_known(std::span<const u128> ids) {
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    auto outer = pairs_.find(ids[i]);
    if (outer == pairs_.end()) continue;
    for (size_t j = i + 1; j < ids.size(); ++j) outer->second.add(ids[j], false);
  }
}

std::vector<u128> CacheWarmer::prefetch_candidates(u128 id, const std::function<bool(u128)>& cached) const {
  std::vector<std::pair<uint32_t, u128>> ranked;
  {
    // A read asks this, and a recording holds the lock for as long as its list is long (a
    // search's thousands of ids: tens of milliseconds): the read goes without a prefetch
    // rather than wait.
    std::shared_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    auto outer = pairs_.find(id);
    if (outer == pairs_.end()) return {};
    outer->second.for_each([&](u128 companion, uint32_t count) {
      if (count >= co_access_threshold_) ranked.emplace_back(count, companion);
    });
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
  const uint32_t* count = outer->second.find(later);
  if (count == nullptr) return std::nullopt;
  return *count;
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

#include "storage/secondary/scalar_id_list.h"

#include <algorithm>

namespace quelm {
namespace {

// One key for every list of the process: ids may come from callers, and must not pile up on one
// probe run, but a key per list would cost a read of the system's randomness per list.
const KeyedU128Hash& list_hash() {
  static const KeyedU128Hash hash = KeyedU128Hash::random();
  return hash;
}

// At most a third full when built, so that at least a sixth of it is written before the next
// build (at half full): a build's cost is spread over the writes that made it due.
size_t capacity_for(size_t n) {
  size_t c = 16;
  while (c < 3 * n) c <<= 1;
  return c;
}

}  // namespace

size_t ScalarIdList::home(u128 id) const { return list_hash()(id) & (table_.size() - 1); }

void ScalarIdList::place(uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t i = home(slots_[slot]);
  while (table_[i] != kEmpty && table_[i] != kRemoved) i = (i + 1) & mask;
  if (table_[i] == kEmpty) ++table_used_;
  table_[i] = slot;
}

void ScalarIdList::build_table() {
  table_.assign(capacity_for(live_ + 1), kEmpty);
  table_used_ = 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!dead_[s]) place(static_cast<uint32_t>(s));
  }
}

void ScalarIdList::push_back(u128 id) {
  slots_.push_back(id);
  ++live_;
  if (table_.empty()) return;
  dead_.push_back(false);
  if (2 * (table_used_ + 1) > table_.size()) {
    build_table();  // places the new id with the rest
  } else {
    place(static_cast<uint32_t>(slots_.size() - 1));
  }
}

size_t ScalarIdList::erase(u128 id) {
  if (table_.empty()) {
    if (slots_.size() < kTableFrom) {
      const size_t removed = std::erase(slots_, id);
      live_ -= removed;
      return removed;
    }
    dead_.assign(slots_.size(), false);
    build_table();
  }
  // Every occurrence of the id was placed on the probe run from its home, before the first
  // empty entry: a removed entry keeps the run going.
  size_t removed = 0;
  const size_t mask = table_.size() - 1;
  for (size_t i = home(id); table_[i] != kEmpty; i = (i + 1) & mask) {
    const uint32_t slot = table_[i];
    if (slot == kRemoved || slots_[slot] != id) continue;
    dead_[slot] = true;
    table_[i] = kRemoved;
    ++removed;
  }
  live_ -= removed;
  if (slots_.size() - live_ > live_) pack();
  return removed;
}

// Closes the removed places, keeping the order; a list left short drops its table.
void ScalarIdList::pack() {
  size_t kept = 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!dead_[s]) slots_[kept++] = slots_[s];
  }
  slots_.resize(kept);
  if (slots_.capacity() > 2 * kept) slots_.shrink_to_fit();
  if (kept < kTableFrom) {
    dead_ = {};
    table_ = {};
    table_used_ = 0;
    return;
  }
  dead_.assign(kept, false);
  build_table();
}

void ScalarIdList::append_to(std::vector<u128>& out) const {
  if (dead_.empty()) {
    out.insert(out.end(), slots_.begin(), slots_.end());
    return;
  }
  out.reserve(out.size() + live_);
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!dead_[s]) out.push_back(slots_[s]);
  }
}

std::vector<u128> ScalarIdList::ids() const {
  std::vector<u128> out;
  append_to(out);
  return out;
}

}  // namespace quelm

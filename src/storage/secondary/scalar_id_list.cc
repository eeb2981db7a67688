#include "storage/secondary/scalar_id_list.h"

#include <algorithm>

namespace quelm {

// Most lists hold the one id of a value no other node has (a key, a time): their cost is this.
static_assert(sizeof(ScalarIdList) == sizeof(std::vector<u128>) + sizeof(void*), "a list is its ids and a pointer");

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

size_t ScalarIdList::home(u128 id) const { return list_hash()(id) & (table_->places.size() - 1); }

void ScalarIdList::place(uint32_t slot) {
  std::vector<uint32_t>& places = table_->places;
  const size_t mask = places.size() - 1;
  size_t i = home(slots_[slot]);
  while (places[i] != kEmpty && places[i] != kRemoved) i = (i + 1) & mask;
  if (places[i] == kEmpty) ++table_->used;
  places[i] = slot;
}

void ScalarIdList::build_table() {
  table_->places.assign(capacity_for(table_->live + 1), kEmpty);
  table_->used = 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!table_->dead[s]) place(static_cast<uint32_t>(s));
  }
}

void ScalarIdList::push_back(u128 id) {
  slots_.push_back(id);
  if (!table_) return;
  table_->dead.push_back(false);
  ++table_->live;
  if (2 * (table_->used + 1) > table_->places.size()) {
    build_table();  // places the new id with the rest
  } else {
    place(static_cast<uint32_t>(slots_.size() - 1));
  }
}

size_t ScalarIdList::erase(u128 id) {
  if (!table_) {
    if (slots_.size() < kTableFrom) return std::erase(slots_, id);
    table_ = std::make_unique<Table>();
    table_->dead.assign(slots_.size(), false);
    table_->live = slots_.size();
    build_table();
  }
  // Every occurrence of the id was placed on the probe run from its home, before the first
  // empty entry: a removed entry keeps the run going.
  Table& t = *table_;
  size_t removed = 0;
  const size_t mask = t.places.size() - 1;
  for (size_t i = home(id); t.places[i] != kEmpty; i = (i + 1) & mask) {
    const uint32_t slot = t.places[i];
    if (slot == kRemoved || slots_[slot] != id) continue;
    t.dead[slot] = true;
    t.places[i] = kRemoved;
    ++removed;
  }
  t.live -= removed;
  if (slots_.size() - t.live > t.live) pack();
  return removed;
}

// Closes the removed places, keeping the order; a list left short drops its table.
void ScalarIdList::pack() {
  size_t kept = 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!table_->dead[s]) slots_[kept++] = slots_[s];
  }
  slots_.resize(kept);
  if (slots_.capacity() > 2 * kept) slots_.shrink_to_fit();
  if (kept < kTableFrom) {
    table_.reset();
    return;
  }
  table_->dead.assign(kept, false);
  build_table();
}

void ScalarIdList::append_to(std::vector<u128>& out) const {
  if (!table_) {
    out.insert(out.end(), slots_.begin(), slots_.end());
    return;
  }
  out.reserve(out.size() + table_->live);
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!table_->dead[s]) out.push_back(slots_[s]);
  }
}

std::vector<u128> ScalarIdList::ids() const {
  std::vector<u128> out;
  append_to(out);
  return out;
}

}  // namespace quelm

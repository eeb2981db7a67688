/*
 * Builds and updates an immutable picture of a graph's adjacency, in which each node id has a slot
 * number and each slot a list of forward and of mirror records. The Builder numbers ids as it
 * meets them, then finish renumbers them by id and packs the records into a shared base. patched
 * copies a snapshot, keeps its base and lays replacement lists for the written nodes over it, with
 * ids new to the graph given slots after the base's. Once such additions grow too many, folded
 * packs everything into a new base, where slot order is id order again.
 */
#include "storage/engine/adjacency_snapshot.h"

#include <algorithm>

namespace quelm {

namespace {

// Patches are folded into a new base once they outnumber this many, or a thirty-second of the
// slots: a fold costs about what the graph's size does, so it is paid once per that many
// written nodes, and the patches each new snapshot copies stay few.
constexpr size_t kFoldAtLeast = 1024;
constexpr size_t kFoldFraction = 32;

// Fills one CSR by slot from the records of the held nodes that pass `keep`, each node's in its
// stored order, with each record's stamp code; `slot_of` maps a number of first sight to its slot.
template <class Keep>
void fill_lists(std::span<const uint32_t> slot_of, std::span<const uint32_t> held,
                std::span<const uint64_t> begin, std::span<const uint32_t> targets,
                std::span<const uint32_t> codes, Keep keep, std::vector<uint64_t>& list_begin,
                std::vector<uint32_t>& items, std::vector<uint32_t>& item_codes) {
  // Works in two passes, counting and then filling, so the arrays are sized once. `begin` needs
  // one entry more than `held`, and a node must stand in `held` only once, since its count is set
  // rather than added to.
  const size_t slots = slot_of.size();
  list_begin.assign(slots + 1, 0);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t kept = 0;
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r) kept += keep(r) ? 1 : 0;
    list_begin[slot_of[held[i]] + 1] = kept;
  }
  // Counts were stored one place ahead, so a running sum turns them into start offsets: lists of
  // 2, 0 and 3 records give 0, 2, 2, 5. Slot s owns the range from list_begin[s] to list_begin[s +
  // 1], which is empty for a slot that is not held.
  for (size_t s = 0; s < slots; ++s) list_begin[s + 1] += list_begin[s];
  items.resize(list_begin[slots]);
  item_codes.resize(list_begin[slots]);
  for (size_t i = 0; i < held.size(); ++i) {
    uint64_t at = list_begin[slot_of[held[i]]];
    for (uint64_t r = begin[i]; r < begin[i + 1]; ++r) {
      if (!keep(r)) continue;
      item_codes[at] = codes[r];
      items[at++] = slot_of[targets[r]];
    }
  }
}

// The code of a (label, time) stamp in `table`, added when new; `codes` holds the code of each
// stamp in the table by its key.
uint32_t stamp_code(IdIndex& codes, std::vector<AdjacencySnapshot::Stamp>& table, uint32_t label,
                    uint64_t created_at_ms) {
  // A code is used as an index into `table`, so `codes` and `table` must start empty together and
  // grow only through this function.
  const auto [code, added] = codes.insert(make_u128(label, created_at_ms));
  if (added) table.push_back({created_at_ms, label});
  return code;
}

bool bit(const std::vector<uint64_t>& bits, uint32_t slot) { return (bits[slot / 64] >> (slot % 64)) & 1; }
void put_bit(std::vector<uint64_t>& bits, uint32_t slot, bool on) {
  // Slot 70 is bit 6 of word 1. The word must already exist, as nothing here grows the vector.
  const uint64_t mask = uint64_t{1} << (slot % 64);
  bits[slot / 64] = on ? bits[slot / 64] | mask : bits[slot / 64] & ~mask;
}

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// Targets are numbered here as well, so a node that is only pointed at still gets a slot, with
// empty lists and its held bit off. The three record arrays grow in step, and begin_ is closed
// after the node's last record.
void AdjacencySnapshot::Builder::add(u128 id, const std::vector<Edge>& edges) {
  held_.push_back(see(id));
  for (const Edge& edge : edges) {
    targets_.push_back(see(edge.target));
    reverse_.push_back(edge.reverse);
    codes_.push_back(stamp_code(stamp_codes_, stamps_, edge.label, edge.created_at_ms));
  }
  begin_.push_back(targets_.size());
}

std::shared_ptr<const AdjacencySnapshot> AdjacencySnapshot::Builder::finish() && {
  auto snapshot = std::make_shared<AdjacencySnapshot>();
  auto base = std::make_shared<Base>();
  AdjacencySnapshot& s = *snapshot;
  const size_t count = seen_ids_.size();
  std::vector<uint32_t> by_id(count);  // numbers of first sight, ascending by id
  for (uint32_t n = 0; n < count; ++n) by_id[n] = n;
  // Ids first seen as 30, 10, 20 give by_id 1, 2, 0 and so slot_of 2, 0, 1. Ascending ids in the
  // base are what the binary search in slot_or_add and the plain number sort in sort_slots depend
  // on.
  std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return seen_ids_[a] < seen_ids_[b]; });
  std::vector<uint32_t> slot_of(count);
  base->ids.resize(count);
  for (uint32_t slot = 0; slot < count; ++slot) {
    slot_of[by_id[slot]] = slot;
    base->ids[slot] = seen_ids_[by_id[slot]];
  }
  base->index = SlotTable(base->ids);

  s.held_count_ = held_.size();
  s.held_.assign((count + 63) / 64, 0);
  for (uint32_t n : held_) s.held_[slot_of[n] / 64] |= uint64_t{1} << (slot_of[n] % 64);
  const auto& rev = reverse_;
  // The same records are read twice, split by their reverse flag. Both halves keep codes into the
  // one stamp table, which can therefore be moved into the base unchanged.
  fill_lists(
      slot_of, held_, begin_, targets_, codes_, [&](uint64_t r) { return !rev[r]; }, base->forward.begin,
      base->forward.items, base->forward.codes);
  fill_lists(
      slot_of, held_, begin_, targets_, codes_, [&](uint64_t r) { return rev[r]; }, base->mirror.begin,
      base->mirror.items, base->mirror.codes);
  base->stamps = std::move(stamps_);
  base->stamps.shrink_to_fit();
  s.base_ = std::move(base);
  return snapshot;
}

AdjacencySnapshot::SlotTable::SlotTable(const std::vector<u128>& ids) : hash_(KeyedU128Hash::random()) {
  // A power of two lets the mask stand in for a modulo, and at least twice the ids leaves half the
  // entries empty, so the linear probing below always ends. Eight ids take 16 entries, nine take
  // 32.
  size_t capacity = 16;
  while (capacity < 2 * ids.size()) capacity <<= 1;
  entries_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  for (uint32_t slot = 0; slot < ids.size(); ++slot) {
    const uint64_t h = hash_(ids[slot]);
    size_t i = h & mask_;
    while (entries_[i] != kEmpty) i = (i + 1) & mask_;
    // The upper half of the entry keeps the hash's upper 32 bits and the lower half the slot; the
    // position itself came from the hash's low bits.
    entries_[i] = (h >> 32 << 32) | slot;
  }
}

// Looks ids up in groups of 16, in three passes, so that the memory fetches of a group overlap
// instead of being waited for one by one; 40 ids go as 16, 16 and 8. `slots` must be at least as
// long as `ids`, and an unknown id yields kNoSlot.
void AdjacencySnapshot::slots_of(std::span<const u128> ids, std::span<uint32_t> slots) const {
  constexpr size_t kGroup = 16;
  uint64_t hashes[kGroup];
  const SlotTable& table = base_->index;
  for (size_t at = 0; at < ids.size(); at += kGroup) {
    const size_t n = std::min(kGroup, ids.size() - at);
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = table.hash(ids[at + i]);
      table.prefetch_entry(hashes[i]);
    }
    for (size_t i = 0; i < n; ++i) table.prefetch_id(base_->ids, hashes[i]);
    for (size_t i = 0; i < n; ++i) {
      uint32_t slot = table.find_hashed(base_->ids, ids[at + i], hashes[i]);
      // The base's table knows only the base's ids, so a miss may still be an id that a patch
      // added.
      if (slot == kNoSlot && !extra_ids_.empty()) slot = slot_of(ids[at + i]);
      slots[at + i] = slot;
    }
  }
}

// Call only for a slot whose patched_ bit is set: for another, the search could give a neighbour's
// lists or the end. It needs patches_ ascending by slot.
const AdjacencySnapshot::Lists* AdjacencySnapshot::patch_lookup(uint32_t slot) const {
  const auto it = std::lower_bound(patches_.begin(), patches_.end(), slot,
                                   [](const auto& patch, uint32_t s) { return patch.first < s; });
  return it->second.get();  // the bit says it is there
}

uint32_t AdjacencySnapshot::slot_or_add(u128 id) {
  if (const uint32_t slot = slot_of(id); slot != kNoSlot) return slot;
  const auto [extra, added] = extra_index_.insert(id);
  extra_ids_.push_back(id);
  const std::vector<u128>& ids = base_->ids;
  // Counts the base ids below the new one: among 10, 20 and 30, id 25 gets place 2. This records
  // where the id belongs in id order, which its slot number no longer tells.
  extra_places_.push_back(static_cast<uint64_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()));
  const size_t words = (size() + 63) / 64;
  held_.resize(words, 0);
  // An empty patched_ means no patch exists yet and is left so; patched sizes it when it sets the
  // bits.
  if (!patched_.empty()) patched_.resize(words, 0);
  // Extras are numbered after the base, so slots already given out stay valid: over a base of 100
  // ids the third extra gets slot 102.
  return static_cast<uint32_t>(base_->ids.size() + extra);
}

// Works on a copy, so readers of this snapshot see no change. Each NodeState replaces the node's
// lists whole, so it must carry all its records, not just the changed ones.
std::shared_ptr<const AdjacencySnapshot> AdjacencySnapshot::patched(std::span<const NodeState> nodes) const {
  auto next = std::make_shared<AdjacencySnapshot>(*this);
  AdjacencySnapshot& s = *next;
  std::vector<std::pair<uint32_t, std::shared_ptr<const Lists>>> fresh;
  fresh.reserve(nodes.size());
  for (const NodeState& node : nodes) {
    if (!node.held && s.slot_of(node.id) == kNoSlot) continue;  // named by nothing, held by no one
    const uint32_t slot = s.slot_or_add(node.id);
    auto lists = std::make_shared<Lists>();
    // Codes start anew for each node and index the stamp table inside its own Lists, because the
    // shared base's table cannot be added to.
    IdIndex codes;
    for (const Edge& edge : node.edges) {
      const uint32_t target = s.slot_or_add(edge.target);
      (edge.reverse ? lists->mirror : lists->forward).push_back(target);
      (edge.reverse ? lists->mirror_codes : lists->forward_codes)
          .push_back(stamp_code(codes, lists->stamps, edge.label, edge.created_at_ms));
    }
    // The count moves only when the bit does, so a node given twice in the same state is counted
    // once.
    if (s.held(slot) != node.held) {
      put_bit(s.held_, slot, node.held);
      s.held_count_ = node.held ? s.held_count_ + 1 : s.held_count_ - 1;
    }
    fresh.emplace_back(slot, std::move(lists));
  }
  // The last state of each slot, merged over the patches before it.
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<uint32_t, std::shared_ptr<const Lists>>> merged;
  merged.reserve(s.patches_.size() + fresh.size());
  auto old = s.patches_.begin();
  for (size_t i = 0; i < fresh.size(); ++i) {
    // The stable sort kept equal slots in the order given, so skipping all but the last lets the
    // latest state win. Patches 2, 4, 9 merged with fresh 4a, 4b, 7 give 2, 4b, 7, 9.
    if (i + 1 < fresh.size() && fresh[i + 1].first == fresh[i].first) continue;
    for (; old != s.patches_.end() && old->first < fresh[i].first; ++old) merged.push_back(std::move(*old));
    if (old != s.patches_.end() && old->first == fresh[i].first) ++old;
    merged.push_back(std::move(fresh[i]));
  }
  for (; old != s.patches_.end(); ++old) merged.push_back(std::move(*old));
  s.patches_ = std::move(merged);
  s.patched_.resize((s.size() + 63) / 64, 0);
  for (const auto& patch : s.patches_) put_bit(s.patched_, patch.first, true);
  if (s.due_for_folding()) return s.folded();
  return next;
}

bool AdjacencySnapshot::due_for_folding() const {
  // With 10,000 slots a thirty-second is 312, so the floor of 1024 governs; with 64,000 slots
  // 2,000 entries are still allowed and the next one folds.
  return patches_.size() + extra_ids_.size() > std::max(kFoldAtLeast, size() / kFoldFraction);
}

std::shared_ptr<const AdjacencySnapshot> AdjacencySnapshot::folded() const {
  // The slots a build would give: the held ones and every target of their records.
  const uint32_t slots = static_cast<uint32_t>(size());
  // Begins with the held slots and adds what their records name; a slot that is neither drops out,
  // and its id with it.
  std::vector<uint64_t> kept = held_;
  for (uint32_t slot = 0; slot < slots; ++slot) {
    if (!held(slot)) continue;
    for (uint32_t target : forward(slot)) put_bit(kept, target, true);
    for (uint32_t target : mirror(slot)) put_bit(kept, target, true);
  }
  std::vector<uint32_t> order;
  for (uint32_t slot = 0; slot < slots; ++slot)
    if (bit(kept, slot)) order.push_back(slot);
  // The list was gathered by slot number, which puts extras last; the new base needs its ids
  // ascending.
  order_sorted_slots(order);

  auto snapshot = std::make_shared<AdjacencySnapshot>();
  auto base = std::make_shared<Base>();
  AdjacencySnapshot& s = *snapshot;
  // Maps old slots to new ones. Dropped slots keep kNoSlot, but no record copied below can meet
  // one, since every target of a held slot was marked as kept.
  std::vector<uint32_t> renumber(slots, kNoSlot);
  base->ids.resize(order.size());
  for (uint32_t slot = 0; slot < order.size(); ++slot) {
    renumber[order[slot]] = slot;
    base->ids[slot] = id(order[slot]);
  }
  base->index = SlotTable(base->ids);
  s.held_.assign((order.size() + 63) / 64, 0);
  s.held_count_ = held_count_;
  // The stamps are coded anew: patched lists bring tables of their own, and the codes of
  // stamps no record keeps any longer are dropped.
  IdIndex codes;
  // Runs once for each direction, with `codes` shared so both index one stamp table. The second
  // loop visits slots in the same order as the first, which is why a single running `at` stays in
  // line with csr.begin.
  const auto fill = [&](Csr& csr, auto records_of) {
    csr.begin.assign(order.size() + 1, 0);
    for (uint32_t slot = 0; slot < order.size(); ++slot)
      csr.begin[slot + 1] = csr.begin[slot] + (held(order[slot]) ? records_of(order[slot]).targets.size() : 0);
    csr.items.resize(csr.begin.back());
    csr.codes.resize(csr.begin.back());
    uint64_t at = 0;
    for (uint32_t slot = 0; slot < order.size(); ++slot) {
      if (!held(order[slot])) continue;
      const Records records = records_of(order[slot]);
      for (size_t i = 0; i < records.targets.size(); ++i, ++at) {
        // The old code is resolved through the table that came with these records, be it the
        // base's or a patch's, before it is coded anew.
        const Stamp& stamp = records.stamps[records.codes[i]];
        csr.items[at] = renumber[records.targets[i]];
        csr.codes[at] = stamp_code(codes, base->stamps, stamp.label, stamp.created_at_ms);
      }
    }
  };
  for (uint32_t slot = 0; slot < order.size(); ++slot)
    if (held(order[slot])) put_bit(s.held_, slot, true);
  fill(base->forward, [this](uint32_t slot) { return forward_records(slot); });
  fill(base->mirror, [this](uint32_t slot) { return mirror_records(slot); });
  base->stamps.shrink_to_fit();
  s.base_ = std::move(base);
  return snapshot;
}

void AdjacencySnapshot::sort_slots(std::span<uint32_t> slots) const {
  if (extra_ids_.empty()) {
    std::sort(slots.begin(), slots.end());
  } else {
    std::sort(slots.begin(), slots.end(), [this](uint32_t a, uint32_t b) { return id_less(a, b); });
  }
}

// Expects slots ascending by number. The base slots are then already in id order, so only the
// extras at the tail are sorted and merged in. With base ids 10, 20, 30 and extras 25 (slot 3) and
// 5 (slot 4), the slots 0, 2, 3, 4 become 4, 0, 3, 2.
void AdjacencySnapshot::order_sorted_slots(std::vector<uint32_t>& slots) const {
  if (extra_ids_.empty()) return;
  const auto first_extra = std::lower_bound(slots.begin(), slots.end(), static_cast<uint32_t>(base_->ids.size()));
  if (first_extra == slots.end()) return;
  const auto less = [this](uint32_t a, uint32_t b) { return id_less(a, b); };
  std::sort(first_extra, slots.end(), less);
  std::inplace_merge(slots.begin(), first_extra, slots.end(), less);
}

// Counts allocated capacity, not elements in use. The base and the patch lists are counted in full
// although other snapshots may share them, so sums over several snapshots can exceed the real use.
uint64_t AdjacencySnapshot::memory_bytes() const {
  const Base& b = *base_;
  uint64_t bytes = sizeof(Base) + vector_bytes(b.ids) + b.index.memory_bytes() + vector_bytes(b.forward.begin) +
                   vector_bytes(b.forward.items) + vector_bytes(b.forward.codes) + vector_bytes(b.mirror.begin) +
                   vector_bytes(b.mirror.items) + vector_bytes(b.mirror.codes) + vector_bytes(b.stamps);
  bytes += sizeof(*this) + vector_bytes(held_) + vector_bytes(patched_) + vector_bytes(patches_) +
           vector_bytes(extra_ids_) + extra_index_.memory_bytes() + vector_bytes(extra_places_);
  for (const auto& [slot, lists] : patches_)
    bytes += sizeof(Lists) + vector_bytes(lists->forward) + vector_bytes(lists->mirror) +
             vector_bytes(lists->forward_codes) + vector_bytes(lists->mirror_codes) + vector_bytes(lists->stamps);
  return bytes;
}

}  // namespace quelm

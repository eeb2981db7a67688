/*
 * Merges ranked hit lists by summing a reciprocal of each position per (namespace, key). Every
 * list moves into a FusionTable, whose hash slots lead to fused entries that name a list and a
 * position instead of copying the record. The order of calls matters: all lists are added first,
 * settle then corrects scores while the lists are still whole, and take or take_sorted moves the
 * records out and empties the table. Sorting compares integer score keys and string views into the
 * records, so the records move only once the order is known.
 */
#include "db/rank_fusion.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/hash.h"
#include "base/log.h"
#include "db/log_targets.h"

namespace quelm {

namespace {

// An unsigned key that sorts scores best first: higher numbers first, 0.0 and -0.0 alike,
// every NaN last (no number maps to the NaN key).
uint32_t descending_score_key(float score) {
  // Without this test a NaN with a clear sign bit would sort ahead of infinity. Numbers stop short
  // of its key: negative infinity, the last of them, gets 0xff800000.
  if (std::isnan(score)) return std::numeric_limits<uint32_t>::max();
  // Looks idle but replaces -0.0 with 0.0, since the two compare equal. Their bits differ, and the
  // keys would otherwise be 0x80000000 and 0x7fffffff.
  if (score == 0.0f) score = 0.0f;
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  // Float bits read as an unsigned number grow with the value for positives but shrink for
  // negatives, and negatives look larger. Flipping all bits of a negative and setting the top bit
  // of a positive gives one rising scale. The final inversion turns it round: 2.0 gets 0x3fffffff,
  // 1.0 gets 0x407fffff and -1.0 gets 0xbf800000.
  const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return ~ascending;
}

// What a sort compares of one hit, so that sorting moves small entries and not records.
struct OrderEntry {
  uint32_t score_key;
  std::string_view key;
  NodeId node_id;
  std::string_view namespace_;  // last resort of fusion, where (namespace, key) is unique
  uint32_t index;               // last resort of sort_hits: keeps the sort stable
};

// The index makes this a total order over the entries of one list, so the unstable std::sort has a
// single possible result. The steps down to the node id must agree with hit_order_less and with
// the comparison inside place.
bool entry_less(const OrderEntry& a, const OrderEntry& b) {
  if (a.score_key != b.score_key) return a.score_key < b.score_key;
  if (const int c = a.key.compare(b.key); c != 0) return c < 0;
  if (a.node_id != b.node_id) return a.node_id < b.node_id;
  if (const int c = a.namespace_.compare(b.namespace_); c != 0) return c < 0;
  return a.index < b.index;
}

// The entries hold views into the hits' strings, valid only while the hits stay where they are.
// permute may move the hits because it reads nothing but the index.
std::vector<OrderEntry> order_entries(std::span<const MemorySearchHit> hits, bool namespace_decides_ties) {
  std::vector<OrderEntry> entries;
  entries.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const MemorySearchHit& h = hits[i];
    // When the namespace must not decide, each entry gets the same default view, so that
    // comparison ties and the index settles the order.
    entries.push_back({descending_score_key(h.score), h.record.key, h.record.node_id,
                       namespace_decides_ties ? std::string_view(h.record.namespace_) : std::string_view(),
                       static_cast<uint32_t>(i)});
  }
  return entries;
}

// Moves the hits so that position j holds the hit that was at entries[j].index; each hit
// moves once (cycle by cycle).
void permute(std::span<MemorySearchHit> hits, const std::vector<OrderEntry>& entries) {
  std::vector<bool> placed(hits.size(), false);
  for (size_t start = 0; start < hits.size(); ++start) {
    if (placed[start] || entries[start].index == start) continue;
    // Lifting out the first hit of a cycle frees its position, and each position is then filled
    // from the one its entry names. With indexes 2, 0, 1: hit 0 is held, hit 2 goes to position 0,
    // hit 1 to position 2, and the held hit to position 1.
    MemorySearchHit held = std::move(hits[start]);
    size_t j = start;
    while (entries[j].index != start) {
      hits[j] = std::move(hits[entries[j].index]);
      placed[j] = true;
      j = entries[j].index;
    }
    hits[j] = std::move(held);
    placed[j] = true;
  }
}

void sort_by_hit_order(std::span<MemorySearchHit> hits, bool namespace_decides_ties) {
  std::vector<OrderEntry> entries = order_entries(hits, namespace_decides_ties);
  std::sort(entries.begin(), entries.end(), entry_less);
  permute(hits, entries);
}

// Has no tie-breaker, so the result is determined only when no two hits share namespace and key,
// as holds for hits taken from a FusionTable.
void sort_by_fusion_key(std::span<MemorySearchHit> hits) {
  std::vector<OrderEntry> entries = order_entries(hits, true);
  std::sort(entries.begin(), entries.end(), [](const OrderEntry& a, const OrderEntry& b) {
    if (const int c = a.namespace_.compare(b.namespace_); c != 0) return c < 0;
    return a.key < b.key;
  });
  permute(hits, entries);
}

// The entity boost, then the final order. Only the boost sees the order of the table, and
// it wants fusion-key order; without a boost the sort of take_sorted, with the namespace
// deciding what the key and node id leave tied, gives exactly the order that sorting the
// key-ordered hits stably would.
std::vector<MemorySearchHit> boost_and_sort(FusionTable& table, const EntityBoost* boost, float k,
                                            EntityBoostReport& boost_report) {
  // On this path boost_report keeps the value the caller gave it.
  if (!entity_boost_applies(boost, k)) return table.take_sorted();
  std::vector<MemorySearchHit> hits = table.take();
  sort_by_fusion_key(hits);
  boost_report = apply_entity_boost(hits, boost, k);
  sort_by_hit_order(hits, true);
  return hits;
}

// A leg known only by its list: no limit, no rescorer.
RankedLeg bare_leg(std::vector<MemorySearchHit> hits) {
  RankedLeg leg;
  leg.hits = std::move(hits);
  return leg;
}

}  // namespace

float rrf_constant(const MemorySearchRequest& request) {
  // Tests presence and not the value, so a stored 0 is used as it is; the first position then
  // contributes 1.
  if (request.search_profile && request.search_profile->rrf_k) {
    return static_cast<float>(*request.search_profile->rrf_k);
  }
  return kDefaultRrfK;
}

// Float addition is not associative, so the grouping is part of the result. Adding and settling
// both call this, which keeps their terms identical bit for bit. With k = 60, rank 0 gives 1/61
// and rank 1 gives 1/62.
float rrf_contribution(uint64_t rank, float k) { return 1.0f / ((static_cast<float>(rank) + k) + 1.0f); }

bool score_before(float a, float b) { return descending_score_key(a) < descending_score_key(b); }

bool hit_order_less(const MemorySearchHit& a, const MemorySearchHit& b) {
  const uint32_t sa = descending_score_key(a.score);
  const uint32_t sb = descending_score_key(b.score);
  if (sa != sb) return sa < sb;
  if (const int c = a.record.key.compare(b.record.key); c != 0) return c < 0;
  return a.record.node_id < b.record.node_id;
}

void sort_hits(std::span<MemorySearchHit> hits) { sort_by_hit_order(hits, false); }

bool same_write(const MemoryRecord& a, const MemoryRecord& b) {
  // The cast limits the comparison to the MemoryContent part; of the other fields only version and
  // update time count.
  return a.version == b.version && a.updated_at_ms == b.updated_at_ms &&
         static_cast<const MemoryContent&>(a) == static_cast<const MemoryContent&>(b);
}

bool later_write(const MemoryRecord& a, const MemoryRecord& b) {
  // Time outranks version because a key deleted and written again restarts at version 1: version 1
  // at time 2000 is later than version 5 at time 1000.
  if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
  return a.version > b.version;
}

FusionTable::FusionTable(size_t expected_records) {
  fused_.reserve(expected_records);
  // Doubling keeps the size a power of two, which the index mask needs, and at least twice the
  // expected records: 100 expected gives 256 slots. A table at most half full has an empty slot to
  // end every probe.
  size_t capacity = 16;
  while (capacity < 2 * expected_records) capacity *= 2;
  slots_.resize(capacity);
}

void FusionTable::add_leg(RankedLeg leg, float k) {
  legs_.push_back(Leg{leg.limit, k, std::move(leg.rescorer)});
  // Read from legs_.back() because leg.rescorer has just been moved from.
  rescorers_ = rescorers_ || legs_.back().rescorer != nullptr;
  const auto list_index = static_cast<uint32_t>(lists_.size());
  lists_.push_back(std::move(leg.hits));
  const std::vector<MemorySearchHit>& hits = lists_.back();
  // Hits of one search share their namespace: hash it once per run of equal namespaces.
  std::string_view last_namespace;
  uint64_t namespace_hash = 0;
  for (size_t r = 0; r < hits.size(); ++r) {
    const MemoryRecord& rec = hits[r].record;
    // The first hit always computes the hash: last_namespace starts as an empty view, and a
    // namespace equal to it would leave the hash at 0.
    if (r == 0 || rec.namespace_ != last_namespace) {
      last_namespace = rec.namespace_;
      // The multiplication tells namespace and key apart. With a bare xor, (a, b) and (b, a) would
      // share a hash and every (a, a) would get zero.
      namespace_hash = hash64(as_bytes(last_namespace)) * 0x9e3779b97f4a7c15ULL;
    }
    add(list_index, static_cast<uint32_t>(r), hash64(as_bytes(rec.key)) ^ namespace_hash, rrf_contribution(r, k));
  }
}

void FusionTable::add_list(std::vector<MemorySearchHit> list, float k) { add_leg(bare_leg(std::move(list)), k); }

void FusionTable::add(uint32_t list, uint32_t position, uint64_t hash, float contribution) {
  const MemoryRecord& record = lists_[list][position].record;
  const FusionKeyView key = fusion_key_of(record);
  // Shifting a 64-bit value by 64 or more is undefined, so later lists leave no bit; settle scans
  // those lists instead.
  const uint64_t seen = list < 64 ? uint64_t{1} << list : 0;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i].fused_plus_one != 0; i = (i + 1) & mask) {
    // Equal hashes only make a match likely; the comparison of fusion keys below decides, so a
    // collision costs a further probe and never merges two records.
    if (slots_[i].hash != hash) continue;
    Fused& f = fused_[slots_[i].fused_plus_one - 1];
    const MemoryRecord& kept = record_of(f);
    if (fusion_key_of(kept) == key) {
      f.score = f.score + contribution;
      f.lists_seen |= seen;
      if (!same_write(record, kept)) {
        // Set whichever write is kept. From here the score may mix contributions of both writes,
        // until settle sums it again.
        f.mixed_writes = mixed_writes_ = true;
        if (later_write(record, kept)) {
          f.list = list;
          f.position = position;
        }
      }
      return;
    }
  }
  // Pushed before the slot is filled, so that the new size is the index plus one, leaving 0 to
  // mean empty. The probe ended on the empty slot i.
  fused_.push_back({list, position, contribution, false, seen});
  slots_[i] = {hash, static_cast<uint32_t>(fused_.size())};
  // Keeps the table at most half full: 16 slots double when the ninth record arrives.
  if (2 * fused_.size() > slots_.size()) grow();
}

void FusionTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  // The stored hashes are enough to place the entries again. No keys are compared, since each
  // filled slot stands for a different record.
  for (const Slot& s : old) {
    if (s.fused_plus_one == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].fused_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Returns how many hits of other keys come before the record under the leg's own score, which is
// the position it would have had. `listed` says that the list holds the key, though not at this
// write.
std::optional<uint64_t> FusionTable::place(size_t list, const MemoryRecord& record, bool listed) const {
  const Leg& leg = legs_[list];
  if (!leg.rescorer) return std::nullopt;
  // Asked first: without a writer beside the search, an approximate leg answers without a score.
  if (!listed && !leg.rescorer->may_have_missed(record)) return std::nullopt;
  const std::optional<float> score = leg.rescorer->score(record);
  if (!score) return std::nullopt;
  const std::vector<MemorySearchHit>& hits = lists_[list];
  const FusionKeyView key = fusion_key_of(record);
  const uint32_t score_key = descending_score_key(*score);
  // Whether h comes before the record, scored so, in the hit order.
  const auto ahead_of_record = [&](const MemorySearchHit& h) {
    const uint32_t h_key = descending_score_key(h.score);
    if (h_key != score_key) return h_key < score_key;
    if (const int c = h.record.key.compare(record.key); c != 0) return c < 0;
    return h.record.node_id < record.node_id;
  };
  // A list as long as asked for was cut: what it left out is unknown, so a record counts only
  // when it comes before a hit the list kept. Most records a leg did not list come after its
  // last hit, which settles them without a count.
  const bool cut = hits.size() >= leg.limit;
  // The list is in hit order, so if its last hit comes before the record, all do, and the count
  // below would refuse it too. A listed key skips this because the last hit may be its own other
  // write.
  if (cut && !listed && !hits.empty() && ahead_of_record(hits.back())) return std::nullopt;
  uint64_t others = 0;
  uint64_t ahead = 0;
  for (const MemorySearchHit& h : hits) {
    // Another write of the same key would not stand beside this one, so it takes up no position.
    if (fusion_key_of(h.record) == key) continue;
    ++others;
    if (ahead_of_record(h)) ++ahead;
  }
  // With a limit of 3 and three other hits, one ahead gives position 1, but three ahead give none,
  // since unlisted hits could also precede the record. An uncut list accepts the place after its
  // last hit, and an empty one gives position 0.
  if (cut && ahead >= others) return std::nullopt;
  return ahead;
}

std::optional<uint64_t> FusionTable::counted_position(size_t list, const MemoryRecord& record, float& sum) const {
  const std::vector<MemorySearchHit>& hits = lists_[list];
  const FusionKeyView key = fusion_key_of(record);
  std::optional<uint64_t> last;
  bool listed = false;
  for (size_t r = 0; r < hits.size(); ++r) {
    if (fusion_key_of(hits[r].record) != key) continue;
    listed = true;
    if (!same_write(hits[r].record, record)) continue;
    // Each position holding this write counts, but only the last is reported: positions 0 and 3
    // with k = 60 add 1/61 and 1/64 and return 3.
    sum = sum + rrf_contribution(r, legs_[list].k);
    last = r;
  }
  if (last) return last;
  // Reached only when no position holds this write, so a leg that lists both writes counts just
  // the positions of the kept one.
  const std::optional<uint64_t> placed = place(list, record, listed);
  if (placed) sum = sum + rrf_contribution(*placed, legs_[list].k);
  return placed;
}

std::vector<SettledPlacement> FusionTable::settle() {
  std::vector<SettledPlacement> settled;
  // With one write per key and no leg able to place records, the sums made while adding already
  // stand.
  if (!mixed_writes_ && !rescorers_) return settled;
  const size_t n = lists_.size();
  std::vector<std::optional<uint64_t>> missed(n);
  for (Fused& f : fused_) {
    const MemoryRecord& record = record_of(f);
    bool changed = f.mixed_writes;
    for (size_t l = 0; l < n && l < 64; ++l) {
      missed[l].reset();
      // Only legs that do not hold the key are asked here; those that do are handled by
      // counted_position below.
      if ((f.lists_seen >> l) & 1 || !legs_[l].rescorer) continue;
      missed[l] = place(l, record, false);
      changed = changed || missed[l].has_value();
    }
    // Untouched records keep their score from add and do not appear in the result.
    if (!changed) continue;
    // Summed again from nothing in list order, as if the legs had listed this write where it
    // counts: the same float additions in the same order.
    SettledPlacement placed{owned_fusion_key(record), std::vector<std::optional<uint64_t>>(n)};
    // Zero plus the first contribution is that contribution exactly, so this matches add, which
    // starts from the contribution itself.
    float sum = 0.0f;
    for (size_t l = 0; l < n; ++l) {
      if (l < 64 && !((f.lists_seen >> l) & 1)) {
        // Reuses the answer found above instead of scoring the record a second time.
        placed.positions[l] = missed[l];
        if (missed[l]) sum = sum + rrf_contribution(*missed[l], legs_[l].k);
      } else {
        placed.positions[l] = counted_position(l, record, sum);
      }
    }
    f.score = sum;
    settled.push_back(std::move(placed));
  }
  return settled;
}

std::vector<MemorySearchHit> FusionTable::take_in(const std::vector<uint32_t>& order) {
  std::vector<MemorySearchHit> out;
  out.reserve(order.size());
  for (uint32_t i : order) {
    const Fused& f = fused_[i];
    // Moves the record out of its list, so `order` must name each fused entry at most once.
    out.push_back(MemorySearchHit{std::move(lists_[f.list][f.position].record), std::nullopt, f.score});
  }
  lists_.clear();
  legs_.clear();
  fused_.clear();
  mixed_writes_ = rescorers_ = false;
  // The slots keep their size but must be emptied, or they would point into the cleared fused_.
  std::fill(slots_.begin(), slots_.end(), Slot{});
  return out;
}

std::vector<MemorySearchHit> FusionTable::take() {
  std::vector<uint32_t> order(fused_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  return take_in(order);
}

std::vector<MemorySearchHit> FusionTable::take_sorted() {
  std::vector<OrderEntry> entries;
  entries.reserve(fused_.size());
  for (size_t i = 0; i < fused_.size(); ++i) {
    const MemoryRecord& r = record_of(fused_[i]);
    entries.push_back({descending_score_key(fused_[i].score), r.key, r.node_id, r.namespace_,
                       static_cast<uint32_t>(i)});
  }
  std::sort(entries.begin(), entries.end(), entry_less);
  // Copies the indexes out, because the views in the entries must not be read once take_in starts
  // moving records.
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = entries[i].index;
  return take_in(order);
}

void apply_rrf_contributions(FusionTable& table, std::vector<MemorySearchHit> list, float k) {
  table.add_list(std::move(list), k);
}

uint64_t rrf_k_report_value(float k) {
  if (!(k > 0.0f)) return 0;  // negative, zero and NaN
  // The literal is 2^64, exact as a float. Converting it or anything larger, infinity included, to
  // uint64_t would be undefined.
  if (k >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(k);
}

RrfFusion fuse_rrf_legs(RankedLeg lexical, RankedLeg vector, const EntityBoost* boost, float k) {
  if (log_enabled()) {
    log_debug(kSearchTarget, fmt::format("Fusing lexical candidates ({}) and vector candidates ({}) with RRF_K = {}",
                                      lexical.hits.size(), vector.hits.size(), k));
  }
  RrfFusion out;
  // The sizes are read before the lists are moved into the table.
  out.report.text_candidates = lexical.hits.size();
  out.report.vector_candidates = vector.hits.size();
  // The sum of both sizes is the most distinct records there can be, so the table never has to
  // grow.
  FusionTable table(lexical.hits.size() + vector.hits.size());
  table.add_leg(std::move(lexical), k);
  table.add_leg(std::move(vector), k);
  // Runs before the boost, so that the boost works on corrected scores, and before the hits are
  // taken, which clears the lists it reads.
  out.settled = table.settle();
  out.hits = boost_and_sort(table, boost, k, out.boost_report);
  if (log_enabled()) log_debug(kSearchTarget, fmt::format("Fused candidates count: {}", out.hits.size()));
  out.report.fused_candidates = out.hits.size();
  out.report.rrf_k = rrf_k_report_value(k);
  return out;
}

RrfFusion fuse_rrf_impl(std::vector<MemorySearchHit> lexical, std::vector<MemorySearchHit> vector,
                        const EntityBoost* boost, float k) {
  return fuse_rrf_legs(bare_leg(std::move(lexical)), bare_leg(std::move(vector)), boost, k);
}

std::pair<std::vector<MemorySearchHit>, FusionReport> fuse_rrf_with_report(std::vector<MemorySearchHit> lexical,
                                                                           std::vector<MemorySearchHit> vector,
                                                                           float k) {
  // The settled placements and the boost report are dropped here; callers that need them use
  // fuse_rrf_impl.
  RrfFusion fused = fuse_rrf_impl(std::move(lexical), std::move(vector), nullptr, k);
  return {std::move(fused.hits), fused.report};
}

RrfManyFusion fuse_rrf_many_legs(std::vector<RankedLeg> legs, const EntityBoost* boost, float k) {
  size_t total = 0;
  for (const RankedLeg& leg : legs) total += leg.hits.size();
  FusionTable table(total);
  for (RankedLeg& leg : legs) table.add_leg(std::move(leg), k);
  RrfManyFusion out;
  out.settled = table.settle();
  out.hits = boost_and_sort(table, boost, k, out.boost_report);
  return out;
}

RrfManyFusion fuse_rrf_many_impl(std::vector<std::vector<MemorySearchHit>> lists, const EntityBoost* boost,
                                 float k) {
  std::vector<RankedLeg> legs;
  legs.reserve(lists.size());
  // Bare legs still have mixed writes settled, but a list holding only another write of a key adds
  // nothing, as there is no rescorer to place it.
  for (auto& list : lists) legs.push_back(bare_leg(std::move(list)));
  return fuse_rrf_many_legs(std::move(legs), boost, k);
}

std::vector<MemorySearchHit> fuse_rrf_many(std::vector<std::vector<MemorySearchHit>> lists, float k) {
  return fuse_rrf_many_impl(std::move(lists), nullptr, k).hits;
}

}  // namespace quelm

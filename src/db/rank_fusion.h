// Reciprocal rank fusion: merges the ranked lists of the search legs (BM25, dense vector,
// sparse vector) into one list. A hit's fused score depends only on the positions at which
// its record stands in the lists: the hit at 0-based position r contributes
// 1 / ((r + k) + 1), in 32-bit floats in that order, and a record's contributions over all
// lists and positions are summed. Records are identified by (namespace, key) (FusionKey);
// each fused hit carries the record of the first list, in fusion order, that holds it, and
// never an explanation. After summing, the entity boost (db/entity_boost.h) may raise
// scores, then the hits are sorted by the hit order below.
//
// Hit order (sort_hits and every fusion): higher score first; every NaN score after every
// number, NaNs equal among themselves, and 0.0 equal to -0.0; then the record key byte-wise
// (a proper prefix first), the namespace taking no part; then the node id ascending. It is a
// strict weak order for any scores, so sorting never misbehaves on NaN.
//
// Nothing here fails or touches storage. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "db/entity_boost.h"
#include "db/search_request.h"

namespace quelm {

inline constexpr float kDefaultRrfK = 60.0f;

// The RRF constant of a request: its profile's rrf_k as the nearest 32-bit float, or 60.
float rrf_constant(const MemorySearchRequest& request);

// What the position contributes: 1 / ((rank + k) + 1) in 32-bit floats.
float rrf_contribution(uint64_t rank, float k);

// The score rule of the hit order alone: whether score a comes before score b (higher first,
// every NaN after every number, 0.0 equal to -0.0). A strict weak order for any scores.
bool score_before(float a, float b);

// Whether a comes before b in the hit order. Stable sorts by it leave exact ties in place.
bool hit_order_less(const MemorySearchHit& a, const MemorySearchHit& b);

// Stable sort by the hit order.
void sort_hits(std::span<MemorySearchHit> hits);

// The fused hits of one fusion call, one per fusion key. The table keeps the lists it is
// given and, per record, where it first arrived and its score so far; each record moves
// once, when the hits are taken. Fusion orders the hits by key only before an entity boost,
// the only step that sees their order. One table per call; not shared.
class FusionTable {
 public:
  explicit FusionTable(size_t expected_records = 0);

  // Takes a ranked list and adds the contribution of each position to the fused hit of its
  // record; a record not yet present becomes a fused hit with that score and no explanation.
  // The hits' own scores and explanations, and the records of repeats, are dropped.
  void add_list(std::vector<MemorySearchHit> list, float k);

  size_t size() const { return fused_.size(); }
  // The fused hits in the order their records first arrived; the table is left empty.
  std::vector<MemorySearchHit> take();
  // The fused hits sorted by the hit order (exact ties, which only inconsistent records can
  // make, by namespace); the table is left empty.
  std::vector<MemorySearchHit> take_sorted();

 private:
  struct Fused {
    uint32_t list;
    uint32_t position;
    float score;
  };
  struct Slot {
    uint64_t hash = 0;
    uint32_t fused_plus_one = 0;  // 0: empty
  };
  const MemoryRecord& record_of(const Fused& f) const { return lists_[f.list][f.position].record; }
  void add(uint32_t list, uint32_t position, uint64_t hash, float contribution);
  void grow();
  std::vector<MemorySearchHit> take_in(const std::vector<uint32_t>& order);

  std::vector<std::vector<MemorySearchHit>> lists_;
  std::vector<Fused> fused_;
  std::vector<Slot> slots_;  // open addressing, linear probing, power-of-two size
};

// Adds the contributions of one ranked list (consumed). The position counts every hit,
// repeats included, so a record listed twice by one leg collects both contributions.
void apply_rrf_contributions(FusionTable& table, std::vector<MemorySearchHit> list, float k);

// Counts of the two-list fusion.
struct FusionReport {
  uint64_t text_candidates = 0;    // hits in the lexical list, repeats included
  uint64_t vector_candidates = 0;  // hits in the vector list, repeats included
  uint64_t fused_candidates = 0;   // distinct records
  uint64_t rrf_k = 0;              // k truncated toward zero; 0 below zero or NaN; saturated at 2^64 - 1

  friend bool operator==(const FusionReport&, const FusionReport&) = default;
};

// k as FusionReport::rrf_k holds it.
uint64_t rrf_k_report_value(float k);

struct RrfFusion {
  std::vector<MemorySearchHit> hits;  // sorted by the hit order
  FusionReport report;
  EntityBoostReport boost_report;
};

// Fuses the lexical list, then the vector list. boost may be null (no boost). Emits the debug
// events "Fusing lexical candidates ({}) and vector candidates ({}) with RRF_K = {}" and
// "Fused candidates count: {}".
RrfFusion fuse_rrf_impl(std::vector<MemorySearchHit> lexical, std::vector<MemorySearchHit> vector,
                        const EntityBoost* boost, float k);

// fuse_rrf_impl without a boost.
std::pair<std::vector<MemorySearchHit>, FusionReport> fuse_rrf_with_report(std::vector<MemorySearchHit> lexical,
                                                                           std::vector<MemorySearchHit> vector,
                                                                           float k);

struct RrfManyFusion {
  std::vector<MemorySearchHit> hits;  // sorted by the hit order
  EntityBoostReport boost_report;
};

// Fuses every list in list order; no events, no counts. No lists give no hits.
RrfManyFusion fuse_rrf_many_impl(std::vector<std::vector<MemorySearchHit>> lists, const EntityBoost* boost,
                                 float k);

// fuse_rrf_many_impl without a boost.
std::vector<MemorySearchHit> fuse_rrf_many(std::vector<std::vector<MemorySearchHit>> lists, float k);

}  // namespace quelm

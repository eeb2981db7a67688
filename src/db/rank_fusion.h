// Reciprocal rank fusion: merges the ranked lists of the search legs (BM25, dense vector,
// sparse vector) into one list. A hit's fused score depends only on the positions at which
// its record stands in the lists: the hit at 0-based position r contributes
// 1 / ((r + k) + 1), in 32-bit floats in that order, and a record's contributions over all
// lists and positions are summed. Records are identified by (namespace, key) (FusionKey);
// each fused hit carries the record of the first list, in fusion order, that holds it, and
// never an explanation. After summing, the entity boost (db/entity_boost.h) may raise
// scores, then the hits are sorted by the hit order below.
//
// The legs read their records one after the other, beside writers, so two legs may hold one
// key at two writes, and a leg may leave out a key only because it read another write of it.
// A fused hit's score must be the one the record it carries earns, so fusion settles such keys
// (RankedLeg): it keeps the later write, keeps each leg's contributions of that write, and
// places it anew in a leg that held only another write of it, or that may have left it out for
// one (LegRescorer), by its own score there; a leg that cannot place it adds nothing for it.
//
// Hit order (sort_hits and every fusion): higher score first; every NaN score after every
// number, NaNs equal among themselves, and 0.0 equal to -0.0; then the record key byte-wise
// (a proper prefix first), the namespace taking no part; then the node id ascending. It is a
// strict weak order for any scores, so sorting never misbehaves on NaN.
//
// Nothing here fails or touches storage. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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

// Whether two reads of one key read the same write of it: the same version written at the
// same time, holding the same content. A key deleted and written again keeps its node id and
// starts again at version 1, so two of its writes may share the version and the millisecond;
// their content (what every leg scores and filters) tells them apart. Two writes of one content
// earn the same places in every leg, so taking one for the other never misplaces a score.
bool same_write(const MemoryRecord& a, const MemoryRecord& b);
// Whether a is a later write of its key than b: written later, or at the same time with a
// higher version. Of two writes that share both, neither is later: fusion keeps the one it met
// first and places it anew where the legs hold the other.
bool later_write(const MemoryRecord& a, const MemoryRecord& b);

// What fusion asks of a leg about a record the leg does not list as it is: its score there,
// and whether the leg may have left it out because it read another write of it. Built by the
// leg once its list is made, from what made it; immutable then, so thread-safe.
class LegRescorer {
 public:
  virtual ~LegRescorer() = default;
  // The record's score in the leg's own arithmetic, the same bits the leg would have given
  // it; none when the leg would not list it at any rank (no vector of the query's length, no
  // term of the query, a phrase it does not hold).
  virtual std::optional<float> score(const MemoryRecord& record) const = 0;
  // Asked of a record the list holds at no write, before its score: whether the list may have
  // been made from another write of it. A leg that lists every record scoring within its list
  // (an exact scan) answers true; one that may miss a record (an approximate index) answers
  // what it knows of having read or scored another write.
  virtual bool may_have_missed(const MemoryRecord& record) const = 0;
};

// One leg's ranked list as fusion takes it.
struct RankedLeg {
  std::vector<MemorySearchHit> hits;  // best first, by the hit order
  // How many hits the leg was asked for: a shorter list holds every record the leg would list.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  // None: a key the leg holds only at another write than the fused hit's adds nothing for it.
  std::shared_ptr<const LegRescorer> rescorer;
};

// Where fusion counted a record whose contributions it settled (the newer of two writes, or a
// leg that had missed it): per leg, in fusion order, the 0-based position that counted (the
// last, for a record listed more than once), or none. Explanations rank hits by these.
struct SettledPlacement {
  FusionKey key;
  std::vector<std::optional<uint64_t>> positions;
};

// The fused hits of one fusion call, one per fusion key. The table keeps the lists it is
// given and, per record, where its kept record arrived and its score so far; each record moves
// once, when the hits are taken. Fusion orders the hits by key only before an entity boost,
// the only step that sees their order. One table per call; not shared.
class FusionTable {
 public:
  explicit FusionTable(size_t expected_records = 0);

  // Takes a ranked list and adds the contribution of each position to the fused hit of its
  // record; a record not yet present becomes a fused hit with that score and no explanation.
  // The hits' own scores and explanations, and the records of repeats, are dropped; a repeat
  // that is a later write of its key replaces the record kept (settle() then mends the score).
  void add_list(std::vector<MemorySearchHit> list, float k);
  // The same for a leg that may be asked to place records anew (settle()).
  void add_leg(RankedLeg leg, float k);

  // Gives each fused hit whose key the legs read at different writes, or that a leg with a
  // rescorer may have missed, the score its kept record earns: the sum, in list order, of the
  // contributions of the positions that hold that write, and of the position a leg holding
  // only other writes of it (or a leg that missed it) would give it, when that is certainly
  // within the leg's list. Returns where each such record was counted. Call once, after the
  // last list.
  std::vector<SettledPlacement> settle();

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
    bool mixed_writes;    // some list holds the key at another write than the kept record
    uint64_t lists_seen;  // bit i: list i (of the first 64) holds the key
  };
  struct Slot {
    uint64_t hash = 0;
    uint32_t fused_plus_one = 0;  // 0: empty
  };
  struct Leg {
    uint64_t limit;
    float k;
    std::shared_ptr<const LegRescorer> rescorer;
  };
  const MemoryRecord& record_of(const Fused& f) const { return lists_[f.list][f.position].record; }
  void add(uint32_t list, uint32_t position, uint64_t hash, float contribution);
  void grow();
  std::vector<MemorySearchHit> take_in(const std::vector<uint32_t>& order);
  std::optional<uint64_t> place(size_t list, const MemoryRecord& record, bool listed) const;
  std::optional<uint64_t> counted_position(size_t list, const MemoryRecord& record, float& sum) const;

  std::vector<std::vector<MemorySearchHit>> lists_;
  std::vector<Leg> legs_;  // one per list
  std::vector<Fused> fused_;
  std::vector<Slot> slots_;  // open addressing, linear probing, power-of-two size
  bool mixed_writes_ = false;  // some fused hit's key was read at two writes
  bool rescorers_ = false;     // some leg can place records anew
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
  std::vector<SettledPlacement> settled;  // positions 0: lexical, 1: vector
};

// Fuses the lexical list, then the vector list. boost may be null (no boost). Emits the debug
// events "Fusing lexical candidates ({}) and vector candidates ({}) with RRF_K = {}" and
// "Fused candidates count: {}".
RrfFusion fuse_rrf_legs(RankedLeg lexical, RankedLeg vector, const EntityBoost* boost, float k);
// The same over bare lists (no limit, no rescorer).
RrfFusion fuse_rrf_impl(std::vector<MemorySearchHit> lexical, std::vector<MemorySearchHit> vector,
                        const EntityBoost* boost, float k);

// fuse_rrf_impl without a boost.
std::pair<std::vector<MemorySearchHit>, FusionReport> fuse_rrf_with_report(std::vector<MemorySearchHit> lexical,
                                                                           std::vector<MemorySearchHit> vector,
                                                                           float k);

struct RrfManyFusion {
  std::vector<MemorySearchHit> hits;  // sorted by the hit order
  EntityBoostReport boost_report;
  std::vector<SettledPlacement> settled;  // positions in leg order
};

// Fuses every list in list order; no events, no counts. No lists give no hits.
RrfManyFusion fuse_rrf_many_legs(std::vector<RankedLeg> legs, const EntityBoost* boost, float k);
// The same over bare lists (no limit, no rescorer).
RrfManyFusion fuse_rrf_many_impl(std::vector<std::vector<MemorySearchHit>> lists, const EntityBoost* boost,
                                 float k);

// fuse_rrf_many_impl without a boost.
std::vector<MemorySearchHit> fuse_rrf_many(std::vector<std::vector<MemorySearchHit>> lists, float k);

}  // namespace quelm

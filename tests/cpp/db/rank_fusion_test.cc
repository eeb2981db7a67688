#include "db/rank_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "base/log.h"
#include "search_hits_util.h"

namespace quelm::rank_fusion_test {
namespace {

using testing::hit;
using testing::keys_of;
using Hits = std::vector<MemorySearchHit>;

const MemorySearchHit& find_key(const Hits& hits, std::string_view key) {
  const auto it = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.record.key == key; });
  EXPECT_NE(it, hits.end()) << key;
  return *it;
}

TEST(RankFusionTest, PositionContributions) {
  EXPECT_EQ(rrf_contribution(0, 60.0f), 1.0f / 61.0f);
  EXPECT_EQ(rrf_contribution(9, 60.0f), 1.0f / 70.0f);
  EXPECT_EQ(rrf_contribution(0, 0.0f), 1.0f);
  EXPECT_EQ(rrf_contribution(2, 0.5f), 1.0f / 3.5f);  // (r + k) + 1, in that order
}

TEST(RankFusionTest, SumsPositionsOverListsAndWithinAList) {
  // a: first in both lists; b: positions 1 and 3 of the lexical list; c: the vector list only.
  Hits lexical = {hit("ns", "a", 9.0f), hit("ns", "b", 8.0f), hit("ns", "x", 7.0f), hit("ns", "b", 6.0f)};
  Hits vector = {hit("ns", "a", 0.1f), hit("ns", "c", 0.2f)};
  const auto [fused, report] = fuse_rrf_with_report(std::move(lexical), std::move(vector), 60.0f);
  EXPECT_EQ(report, (FusionReport{4, 2, 4, 60}));
  EXPECT_EQ(find_key(fused, "a").score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_EQ(find_key(fused, "a").score, 2.0f / 61.0f);
  EXPECT_EQ(find_key(fused, "b").score, 1.0f / 62.0f + 1.0f / 64.0f);
  EXPECT_EQ(find_key(fused, "c").score, 1.0f / 62.0f);
  EXPECT_EQ(find_key(fused, "x").score, 1.0f / 63.0f);
  EXPECT_EQ(keys_of(fused), (std::vector<std::string>{"a", "b", "c", "x"}));

  // The case of the rule's own example: positions 0 and 2 of one list.
  const auto [twice, counts] = fuse_rrf_with_report({hit("ns", "r"), hit("ns", "s"), hit("ns", "r")}, {}, 60.0f);
  EXPECT_EQ(find_key(twice, "r").score, 1.0f / 61.0f + 1.0f / 63.0f);
  EXPECT_EQ(counts, (FusionReport{3, 0, 2, 60}));
}

TEST(RankFusionTest, EmptyListsAndNoLists) {
  const auto [fused, report] = fuse_rrf_with_report({}, {}, 60.0f);
  EXPECT_TRUE(fused.empty());
  EXPECT_EQ(report, (FusionReport{0, 0, 0, 60}));
  EXPECT_TRUE(fuse_rrf_many({}, 60.0f).empty());
  EXPECT_TRUE(fuse_rrf_many({{}, {}}, 60.0f).empty());
}

// The fused hit keeps the record of the first list that holds it, with the fused score and
// no explanation; the legs' own scores play no part. The reads are of one write (one version,
// time and content); they are told apart here by a field no leg scores or filters on.
TEST(RankFusionTest, KeepsTheFirstListsRecordAndDropsExplanations) {
  MemorySearchHit lex = hit("ns", "a", 100.0f);
  lex.record.confidence = 0.25f;
  lex.explanation.emplace();
  lex.explanation->identity = "ns";
  MemorySearchHit vec = hit("ns", "a", -5.0f);
  vec.record.confidence = 0.5f;
  const auto [fused, report] = fuse_rrf_with_report({lex}, {vec, hit("ns", "b", 1e9f)}, 60.0f);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].record.confidence, 0.25f);
  EXPECT_FALSE(fused[0].explanation);
  EXPECT_EQ(fused[0].score, 2.0f / 61.0f);

  // Many lists: the earliest list that holds the record wins.
  MemorySearchHit second = hit("ns", "z");
  second.record.confidence = 0.5f;
  MemorySearchHit third = hit("ns", "z");
  third.record.confidence = 0.75f;
  const Hits many = fuse_rrf_many({{hit("ns", "y")}, {second}, {third}}, 60.0f);
  EXPECT_EQ(find_key(many, "z").record.confidence, 0.5f);
  EXPECT_EQ(find_key(many, "z").score, 1.0f / 61.0f + 1.0f / 61.0f);
}

// Random lists with repeats, across namespaces, fused into a table that starts small and
// must grow: the same sums as an ordered map of (namespace, key) built the plain way.
TEST(RankFusionTest, MatchesAnOrderedMapOverRandomLists) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Hits> lists(1 + rng() % 3);
    std::map<FusionKey, float> want;
    FusionTable grown(0);
    for (auto& list : lists) {
      const size_t n = rng() % 300;
      for (size_t r = 0; r < n; ++r) {
        const std::string ns = rng() % 3 ? "a" : "b";
        const std::string key = "k" + std::to_string(rng() % 200);
        list.push_back(hit(ns, key, 1.0f));
        float& sum = want[FusionKey{ns, key}];
        sum = sum + rrf_contribution(r, 60.0f);
      }
      apply_rrf_contributions(grown, list, 60.0f);
    }
    Hits table_hits = grown.take();
    EXPECT_EQ(table_hits.size(), want.size());
    EXPECT_EQ(grown.size(), 0u);
    for (const auto& h : table_hits) EXPECT_EQ(h.score, want.at(owned_fusion_key(h.record)));

    const Hits fused = fuse_rrf_many(lists, 60.0f);
    ASSERT_EQ(fused.size(), want.size());
    for (size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused[i].score, want.at(owned_fusion_key(fused[i].record)));
    }
    for (size_t i = 1; i < fused.size(); ++i) EXPECT_TRUE(hit_order_less(fused[i - 1], fused[i]));
  }
}

TEST(RankFusionTest, RrfKAsReportedAndAsCarried) {
  const struct {
    float k;
    uint64_t reported;
  } cases[] = {
      {60.0f, 60},  {1.5f, 1},   {0.99f, 0}, {0.0f, 0}, {-3.0f, 0}, {-0.5f, 0}, {NAN, 0}, {INFINITY, UINT64_MAX},
      {18446744073709551616.0f, UINT64_MAX}, {18446742974197923840.0f, 18446742974197923840ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rrf_k_report_value(c.k), c.reported) << c.k;
    EXPECT_EQ(fuse_rrf_with_report({}, {}, c.k).second.rrf_k, c.reported) << c.k;
  }
  MemorySearchRequest r;
  EXPECT_EQ(rrf_constant(r), 60.0f);
  r.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, 16777217, std::nullopt};
  EXPECT_EQ(rrf_constant(r), 16777216.0f);
  EXPECT_EQ(rrf_k_report_value(rrf_constant(r)), 16777216u);
  r.search_profile->rrf_k = 0;
  EXPECT_EQ(rrf_constant(r), 0.0f);
}

// Equal fused scores are ordered by key across namespaces, then by node id.
TEST(RankFusionTest, TiesOrderByKeyThenNodeId) {
  // Every hit first in its own list: all scores are 1/61.
  const Hits fused = fuse_rrf_many({{hit("zz", "b")}, {hit("aa", "c")}, {hit("mm", "a")}, {hit("aa", "ab")}}, 60.0f);
  EXPECT_EQ(keys_of(fused), (std::vector<std::string>{"a", "ab", "b", "c"}));

  const Hits same_key = fuse_rrf_many({{hit("x", "k")}, {hit("y", "k")}, {hit("w", "k")}}, 60.0f);
  ASSERT_EQ(same_key.size(), 3u);
  EXPECT_TRUE(std::is_sorted(same_key.begin(), same_key.end(),
                             [](const auto& a, const auto& b) { return a.record.node_id < b.record.node_id; }));

  // Records that also share a node id (inconsistent input) still get one order: by namespace.
  MemorySearchHit p = hit("p", "k");
  MemorySearchHit q = hit("q", "k");
  p.record.node_id = q.record.node_id = 7;
  EXPECT_EQ(fuse_rrf_many({{q}, {p}}, 60.0f)[0].record.namespace_, "p");
  EXPECT_EQ(fuse_rrf_many({{p}, {q}}, 60.0f)[0].record.namespace_, "p");
}

TEST(RankFusionTest, DebugEvents) {
  ScopedLogCapture log;
  fuse_rrf_impl({hit("ns", "a"), hit("ns", "b")}, {hit("ns", "a")}, nullptr, 60.0f);
  fuse_rrf_impl({}, {}, nullptr, 1.5f);
  fuse_rrf_many_impl({{hit("ns", "a")}}, nullptr, 60.0f);
  std::vector<std::string> messages;
  for (const LogEvent& e : log.events()) {
    EXPECT_EQ(e.level, LogLevel::Debug);
    messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Fusing lexical candidates (2) and vector candidates (1) with RRF_K = 60",
                          "Fused candidates count: 2",
                          "Fusing lexical candidates (0) and vector candidates (0) with RRF_K = 1.5",
                          "Fused candidates count: 0",
                      }));
}

// A hit of one write of its key: written at `at` ms with `version`.
MemorySearchHit written(std::string_view key, uint64_t version, float score = 0.0f, uint64_t at = 1000) {
  MemorySearchHit h = hit("ns", key, score);
  h.record.version = version;
  h.record.updated_at_ms = at;
  return h;
}

// A leg's rescorer by table: the score each write (key, version) would have in the leg, and
// its answer to whether it may have missed a write.
using WriteScores = std::map<std::pair<std::string, uint64_t>, float>;

class TableRescorer final : public LegRescorer {
 public:
  TableRescorer(WriteScores scores, bool missed) : scores_(std::move(scores)), missed_(missed) {}
  std::optional<float> score(const MemoryRecord& r) const override {
    const auto it = scores_.find({r.key, r.version});
    return it == scores_.end() ? std::nullopt : std::optional<float>(it->second);
  }
  bool may_have_missed(const MemoryRecord&) const override { return missed_; }

 private:
  WriteScores scores_;
  bool missed_;
};

RankedLeg leg_of(Hits hits, uint64_t limit = UINT64_MAX, std::shared_ptr<const LegRescorer> rescorer = nullptr) {
  RankedLeg leg;
  leg.hits = std::move(hits);
  leg.limit = limit;
  leg.rescorer = std::move(rescorer);
  return leg;
}

float rrf(uint64_t position) { return rrf_contribution(position, 60.0f); }

TEST(RankFusionTest, WhichOfTwoReadsIsTheLaterWrite) {
  const struct {
    uint64_t at_a, version_a, at_b, version_b;
    bool same, a_later;
  } cases[] = {
      {1000, 3, 1000, 3, true, false},   // one write
      {1000, 4, 1000, 3, false, true},   // the same millisecond: the version decides
      {1001, 1, 1000, 7, false, true},   // deleted and written again: the time decides
      {999, 9, 1000, 2, false, false},
  };
  for (const auto& c : cases) {
    const MemoryRecord a = written("x", c.version_a, 0.0f, c.at_a).record;
    const MemoryRecord b = written("x", c.version_b, 0.0f, c.at_b).record;
    EXPECT_EQ(same_write(a, b), c.same) << c.at_a << "/" << c.version_a;
    EXPECT_EQ(later_write(a, b), c.a_later) << c.at_a << "/" << c.version_a;
  }
  // Deleted and written again within the millisecond: version 1 at the same time, told apart by
  // what it holds. Neither is the later.
  const MemoryRecord a = written("x", 1).record;
  for (const auto& change : std::vector<std::function<void(MemoryRecord&)>>{
           [](MemoryRecord& r) { r.payload = "other"; },
           [](MemoryRecord& r) { r.vector = std::vector<float>{1.0f, 0.0f}; },
           [](MemoryRecord& r) { r.sparse_vector = std::map<uint32_t, float>{{1, 1.0f}}; },
           [](MemoryRecord& r) { r.metadata["m"] = Value::string("v"); },
       }) {
    MemoryRecord b = a;
    change(b);
    EXPECT_FALSE(same_write(a, b));
    EXPECT_FALSE(later_write(a, b));
    EXPECT_FALSE(later_write(b, a));
  }
}

// Two legs that read two writes of "x" sharing version and millisecond (deleted and written
// again): neither leg's place counts for the other's write. The hit carries the first leg's
// read, counted where that leg holds it.
TEST(RankFusionTest, TwoWritesOfOneVersionAndMillisecondAreNotSummed) {
  Hits text = {written("x", 1, 5.0f)};
  Hits vector = {written("x", 1, 0.9f), written("a", 1, 0.8f)};
  text[0].record.payload = "x xword";
  vector[0].record.payload = "x";
  RrfFusion fused = fuse_rrf_legs(leg_of(text), leg_of(vector), nullptr, 60.0f);
  const MemorySearchHit& x = find_key(fused.hits, "x");
  EXPECT_EQ(x.record.payload, "x xword");
  EXPECT_EQ(x.score, rrf(0));
  ASSERT_EQ(fused.settled.size(), 1u);
  EXPECT_EQ(fused.settled[0].positions, (std::vector<std::optional<uint64_t>>{0, std::nullopt}));
}

// The text leg read "x" at version 1 (first of three), the vector leg at version 2 (second of
// two). The fused hit carries version 2; the text leg's place for it is its own score there,
// among the text leg's other hits, or nothing when the leg cannot give one.
TEST(RankFusionTest, TwoWritesOfOneKeyCountWhereTheLaterStands) {
  const Hits text = {written("x", 1, 9.0f), written("a", 1, 8.0f), written("b", 1, 7.0f)};
  const Hits vector = {written("c", 1, 0.9f), written("x", 2, 0.8f)};
  const struct {
    const char* name;
    uint64_t text_limit;
    std::optional<float> text_score_of_v2;  // none: no rescorer
    std::optional<uint64_t> text_position;  // where version 2 counts in the text leg
  } cases[] = {
      {"no rescorer: the older read adds nothing", UINT64_MAX, std::nullopt, std::nullopt},
      {"placed between a and b", UINT64_MAX, 7.5f, 1},
      {"placed first", UINT64_MAX, 10.0f, 0},
      {"tied with b: the key decides", UINT64_MAX, 7.0f, 2},
      {"after b, the list whole", UINT64_MAX, 1.0f, 2},
      {"after b, the list cut at 3: unknown", 3, 1.0f, std::nullopt},
      {"before b, the list cut at 3", 3, 7.5f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const LegRescorer> rescorer;
    if (c.text_score_of_v2) {
      rescorer = std::make_shared<TableRescorer>(WriteScores{{{"x", 2}, *c.text_score_of_v2}}, false);
    }
    for (const bool text_first : {true, false}) {
      RankedLeg text_leg = leg_of(text, c.text_limit, rescorer);
      RrfFusion fused = text_first ? fuse_rrf_legs(std::move(text_leg), leg_of(vector), nullptr, 60.0f)
                                   : fuse_rrf_legs(leg_of(vector), std::move(text_leg), nullptr, 60.0f);
      const MemorySearchHit& x = find_key(fused.hits, "x");
      EXPECT_EQ(x.record.version, 2u);
      const float text_part = c.text_position ? rrf(*c.text_position) : 0.0f;
      // Summed in leg order, as the legs had listed version 2 there.
      EXPECT_EQ(x.score, text_first ? (0.0f + text_part) + rrf(1) : (0.0f + rrf(1)) + text_part);
      ASSERT_EQ(fused.settled.size(), 1u);
      EXPECT_EQ(fused.settled[0].key, (FusionKey{"ns", "x"}));
      const std::vector<std::optional<uint64_t>> positions =
          text_first ? std::vector<std::optional<uint64_t>>{c.text_position, 1}
                     : std::vector<std::optional<uint64_t>>{1, c.text_position};
      EXPECT_EQ(fused.settled[0].positions, positions);
      // Every other hit keeps its own positions.
      EXPECT_EQ(find_key(fused.hits, "a").score, rrf(1));
      EXPECT_EQ(find_key(fused.hits, "c").score, rrf(0));
      EXPECT_EQ(fused.report.fused_candidates, 4u);
    }
  }

  // One read of one write in both legs: the plain sum, nothing settled.
  RrfFusion plain = fuse_rrf_legs(leg_of({written("x", 2)}), leg_of({written("x", 2)}), nullptr, 60.0f);
  EXPECT_EQ(plain.hits[0].score, rrf(0) + rrf(0));
  EXPECT_TRUE(plain.settled.empty());
}

// A leg that does not list "x" at all counts it only when its rescorer places it within the
// list and says it may have missed it (it read, or searched, another write of it).
TEST(RankFusionTest, ALegThatMissedAKeyCountsItOnlyWhenItMayHaveReadAnotherWrite) {
  const Hits text = {written("x", 1, 5.0f)};
  const Hits vector = {written("a", 1, 0.9f), written("b", 1, 0.8f), written("c", 1, 0.7f)};
  const struct {
    const char* name;
    float score_of_x;
    bool missed;
    uint64_t vector_limit;
    std::optional<uint64_t> vector_position;
  } cases[] = {
      {"within the list, missed", 0.85f, true, 3, 1},
      {"within the list, not missed (an approximate search)", 0.85f, false, 3, std::nullopt},
      {"after the last of a full list", 0.1f, true, 3, std::nullopt},
      {"after the last of a short list", 0.1f, true, 10, 3},
      {"tied with b: after it by key", 0.8f, true, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rescorer = std::make_shared<TableRescorer>(WriteScores{{{"x", 1}, c.score_of_x}}, c.missed);
    for (const bool many : {false, true}) {
      std::vector<SettledPlacement> settled;
      Hits hits;
      if (many) {
        std::vector<RankedLeg> legs;
        legs.push_back(leg_of(text));
        legs.push_back(leg_of(vector, c.vector_limit, rescorer));
        RrfManyFusion fused = fuse_rrf_many_legs(std::move(legs), nullptr, 60.0f);
        hits = std::move(fused.hits);
        settled = std::move(fused.settled);
      } else {
        RrfFusion fused = fuse_rrf_legs(leg_of(text), leg_of(vector, c.vector_limit, rescorer), nullptr, 60.0f);
        hits = std::move(fused.hits);
        settled = std::move(fused.settled);
      }
      const float vector_part = c.vector_position ? rrf(*c.vector_position) : 0.0f;
      EXPECT_EQ(find_key(hits, "x").score, rrf(0) + vector_part);
      if (c.vector_position) {
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_EQ(settled[0].positions, (std::vector<std::optional<uint64_t>>{0, c.vector_position}));
      } else {
        EXPECT_TRUE(settled.empty());
      }
      EXPECT_EQ(find_key(hits, "b").score, rrf(1));  // the others keep their positions
    }
  }
}

TEST(SortHitsTest, NanScoresSortLastAndSignedZerosTie) {
  Hits hits = {hit("ns", "n1", NAN), hit("ns", "b", 0.0f),       hit("ns", "x", -INFINITY),
               hit("ns", "a", -0.0f), hit("ns", "n0", -NAN),     hit("ns", "c", 2.0f),
               hit("ns", "y", INFINITY)};
  sort_hits(hits);
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"y", "c", "a", "b", "x", "n0", "n1"}));
}

TEST(SortHitsTest, StableForExactTies) {
  Hits hits;
  for (int i = 0; i < 5; ++i) {
    hits.push_back(hit("ns", "k", 1.0f));
    hits.back().record.payload = std::to_string(i);
  }
  hits.insert(hits.begin() + 2, hit("ns", "j", 1.0f));
  sort_hits(hits);
  EXPECT_EQ(hits[0].record.key, "j");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hits[1 + i].record.payload, std::to_string(i));
}

// Over random hits with NaN, equal and signed-zero scores and repeated keys: the hit order
// is a strict weak order, sort_hits yields a sequence sorted by it, and the sort is stable.
TEST(SortHitsTest, StrictWeakOrderOverRandomInputsWithNan) {
  std::mt19937 rng(20240601);
  const float scores[] = {NAN, -NAN, 0.0f, -0.0f, 1.0f, 1.0f, -1.0f, INFINITY, -INFINITY, 0.5f};
  const char* keys[] = {"", "a", "ab", "b", "\xFF"};
  for (int round = 0; round < 100; ++round) {
    Hits hits;
    const size_t n = 1 + rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      MemorySearchHit h = hit(rng() % 2 ? "x" : "y", keys[rng() % 5], scores[rng() % 10]);
      if (rng() % 4 == 0) h.record.node_id = rng() % 3;
      h.record.payload = std::to_string(i);  // the input position
      hits.push_back(std::move(h));
    }
    for (const auto& a : hits) {
      ASSERT_FALSE(hit_order_less(a, a));
      for (const auto& b : hits) {
        ASSERT_FALSE(hit_order_less(a, b) && hit_order_less(b, a));
        const bool ab_equivalent = !hit_order_less(a, b) && !hit_order_less(b, a);
        for (const auto& c : hits) {
          const bool bc_equivalent = !hit_order_less(b, c) && !hit_order_less(c, b);
          const bool ac_equivalent = !hit_order_less(a, c) && !hit_order_less(c, a);
          ASSERT_FALSE(hit_order_less(a, b) && hit_order_less(b, c) && !hit_order_less(a, c));
          ASSERT_FALSE(ab_equivalent && bc_equivalent && !ac_equivalent);
        }
      }
    }
    sort_hits(hits);
    for (size_t i = 1; i < hits.size(); ++i) {
      ASSERT_FALSE(hit_order_less(hits[i], hits[i - 1]));
      if (!hit_order_less(hits[i - 1], hits[i])) {
        ASSERT_LT(std::stoi(hits[i - 1].record.payload), std::stoi(hits[i].record.payload));
      }
    }
  }
}

}  // namespace
}  // namespace quelm::rank_fusion_test

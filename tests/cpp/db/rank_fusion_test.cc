#include "db/rank_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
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
// no explanation; the legs' own scores play no part.
TEST(RankFusionTest, KeepsTheFirstListsRecordAndDropsExplanations) {
  MemorySearchHit lex = hit("ns", "a", 100.0f);
  lex.record.payload = "lexical";
  lex.explanation.emplace();
  lex.explanation->identity = "ns";
  MemorySearchHit vec = hit("ns", "a", -5.0f);
  vec.record.payload = "vector";
  const auto [fused, report] = fuse_rrf_with_report({lex}, {vec, hit("ns", "b", 1e9f)}, 60.0f);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].record.payload, "lexical");
  EXPECT_FALSE(fused[0].explanation);
  EXPECT_EQ(fused[0].score, 2.0f / 61.0f);

  // Many lists: the earliest list that holds the record wins.
  MemorySearchHit second = hit("ns", "z");
  second.record.payload = "second";
  MemorySearchHit third = hit("ns", "z");
  third.record.payload = "third";
  const Hits many = fuse_rrf_many({{hit("ns", "y")}, {second}, {third}}, 60.0f);
  EXPECT_EQ(find_key(many, "z").record.payload, "second");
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

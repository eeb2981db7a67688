/*
 * Checks how a boost raises the scores of search hits whose (namespace, key) pairs share a
 * cluster, and what it reports about them. The tests build hits and a pair-to-cluster map, then
 * let apply_entity_boost change the hits in place and return provenance keyed by pair. The
 * expected gain is (cluster members among the hits - 1) * weight * 1/(k + 1), added to a member's
 * score. The last test runs the same boost inside the fusion functions, where the order of the
 * hits and the later sort matter too.
 */
#include "db/entity_boost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/rank_fusion.h"
#include "search_hits_util.h"

namespace quelm::entity_boost_test {
namespace {

using testing::hit;
using testing::keys_of;
using Hits = std::vector<MemorySearchHit>;

// Builds the form in which co_members names a pair. The NUL between the parts keeps ("ns", "a")
// apart from ("n", "sa").
std::string id(std::string_view ns, std::string_view key) {
  std::string out(ns);
  out += '\0';
  out += key;
  return out;
}

EntityBoost boost_of(std::initializer_list<std::tuple<const char*, const char*, const char*>> members, float weight) {
  EntityBoost b;
  // A pair belongs to one cluster at most: listing it again here would replace its earlier
  // cluster.
  for (const auto& [ns, key, cluster] : members) b.clusters[FusionKey{ns, key}] = cluster;
  b.weight = weight;
  return b;
}

TEST(EntityBoostTest, ClusterOfExactPairOnly) {
  const EntityBoost b = boost_of({{"ns", "a", "c1"}, {"ns2", "b", "c2"}}, 1.0f);
  ASSERT_NE(cluster_of(b, "ns", "a"), nullptr);
  EXPECT_EQ(*cluster_of(b, "ns", "a"), "c1");
  EXPECT_EQ(cluster_of(b, "ns2", "a"), nullptr);
  EXPECT_EQ(cluster_of(b, "ns", "b"), nullptr);
  // "n" + "sa" spells the same letters as "ns" + "a", so a lookup that joined the parts without a
  // separator would find c1 here.
  EXPECT_EQ(cluster_of(b, "n", "sa"), nullptr);
}

TEST(EntityBoostTest, ThreeMembersGainTheSameAmountWithProvenance) {
  // "x" is in no cluster and must keep its score, while "c" shares the cluster from another
  // namespace.
  Hits hits = {hit("ns", "a", 0.5f), hit("ns", "x", 0.4f), hit("ns", "b", 0.3f), hit("other", "c", 0.2f)};
  const EntityBoost b = boost_of({{"ns", "a", "c"}, {"ns", "b", "c"}, {"other", "c", "c"}}, 1.0f);
  const EntityBoostReport report = apply_entity_boost(hits, &b, 60.0f);

  // Two other members, weight 1 and k 60 give 2/61. The scores below are compared exactly, so the
  // grouping of the float operations matters: another order could round differently.
  const float gain = (2.0f * 1.0f) * (1.0f / 61.0f);
  EXPECT_NEAR(gain, 0.03279f, 1e-5f);
  EXPECT_EQ(hits[0].score, gain + 0.5f);
  EXPECT_EQ(hits[1].score, 0.4f);
  EXPECT_EQ(hits[2].score, gain + 0.3f);
  EXPECT_EQ(hits[3].score, gain + 0.2f);
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"a", "x", "b", "c"}));  // not reordered

  ASSERT_EQ(report.provenance.size(), 3u);
  // An entry holds the cluster, the other members without the pair itself, the score before the
  // boost and the gain.
  EXPECT_EQ(report.provenance.at(FusionKey{"ns", "a"}),
            (EntityBoostProvenance{"c", {id("ns", "b"), id("other", "c")}, 0.5f, gain}));
  EXPECT_EQ(report.provenance.at(FusionKey{"ns", "b"}),
            (EntityBoostProvenance{"c", {id("ns", "a"), id("other", "c")}, 0.3f, gain}));
  EXPECT_EQ(report.provenance.at(FusionKey{"other", "c"}),
            (EntityBoostProvenance{"c", {id("ns", "a"), id("ns", "b")}, 0.2f, gain}));
}

TEST(EntityBoostTest, ClustersAreIndependentAndSingletonsUntouched) {
  Hits hits = {hit("ns", "a", 1.0f), hit("ns", "b", 1.0f), hit("ns", "c", 1.0f),
               hit("ns", "d", 1.0f), hit("ns", "e", 1.0f), hit("ns", "f", 1.0f)};
  // Members are counted among the hits, not in this map: "two" has a and c, "three" has b, d and
  // e. "alone" lists two pairs but only f is a hit, so it has no partner and gains nothing;
  // "absent" has no hit at all.
  const EntityBoost b = boost_of({{"ns", "a", "two"},
                                  {"ns", "b", "three"},
                                  {"ns", "c", "two"},
                                  {"ns", "d", "three"},
                                  {"ns", "e", "three"},
                                  {"ns", "f", "alone"},
                                  {"ns", "zz", "alone"},
                                  {"ns", "yy", "absent"},
                                  {"ns", "ww", "absent"}},
                                 0.5f);
  const EntityBoostReport report = apply_entity_boost(hits, &b, 60.0f);
  // One partner at weight 0.5 gives 0.5/61, about 0.0082; two partners give twice that.
  const float two = (1.0f * 0.5f) * (1.0f / 61.0f);
  const float three = (2.0f * 0.5f) * (1.0f / 61.0f);
  const std::vector<float> want = {two + 1.0f, three + 1.0f, two + 1.0f, three + 1.0f, three + 1.0f, 1.0f};
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].score, want[i]) << i;
  EXPECT_EQ(report.provenance.size(), 5u);
  EXPECT_FALSE(report.provenance.contains(FusionKey{"ns", "f"}));
}

// A pair listed twice among the hits is two members: both are raised, and the report keeps
// the entry of the later one.
TEST(EntityBoostTest, RepeatedPairIsTwoMembers) {
  Hits hits = {hit("ns", "a", 1.0f), hit("ns", "a", 2.0f)};
  const EntityBoost b = boost_of({{"ns", "a", "c"}}, 1.0f);
  const EntityBoostReport report = apply_entity_boost(hits, &b, 60.0f);
  const float gain = 1.0f / 61.0f;
  EXPECT_EQ(hits[0].score, gain + 1.0f);
  EXPECT_EQ(hits[1].score, gain + 2.0f);
  ASSERT_EQ(report.provenance.size(), 1u);
  // The only co-member is the pair itself, standing for its other occurrence, and 2.0 is the score
  // of the later hit before its boost.
  EXPECT_EQ(report.provenance.at(FusionKey{"ns", "a"}), (EntityBoostProvenance{"c", {id("ns", "a")}, 2.0f, gain}));
}

TEST(EntityBoostTest, DegenerateBoostsChangeNothing) {
  // The smallest positive float: any weight above zero counts as a boost. With k 0 the factor 1/(k
  // + 1) is 1, so the gain stays nonzero, though adding it to 1.0 rounds back to 1.0.
  const float subnormal = std::numeric_limits<float>::denorm_min();
  const struct {
    const char* what;
    float weight;
    float k;
    bool clusters;
    bool applies;
  } cases[] = {
      {"weight 0", 0.0f, 60.0f, true, false},
      {"weight -1", -1.0f, 60.0f, true, false},
      {"weight inf", INFINITY, 60.0f, true, false},
      {"weight NaN", NAN, 60.0f, true, false},
      {"no clusters", 1.0f, 60.0f, false, false},
      {"k -1", 1.0f, -1.0f, true, false},
      {"k -2", 1.0f, -2.0f, true, false},
      {"k inf", 1.0f, INFINITY, true, false},
      {"k NaN", 1.0f, NAN, true, false},
      {"k -0.5", 1.0f, -0.5f, true, true},
      {"subnormal weight", subnormal, 0.0f, true, true},
  };
  for (const auto& c : cases) {
    Hits hits = {hit("ns", "a", 1.0f), hit("ns", "b", 1.0f)};
    EntityBoost b = boost_of({{"ns", "a", "c"}, {"ns", "b", "c"}}, c.weight);
    if (!c.clusters) b.clusters.clear();
    // k must be finite and above -1, since 1/(k + 1) divides by zero at -1 and turns negative
    // below it. At -0.5 the factor is 2, which is accepted.
    EXPECT_EQ(entity_boost_applies(&b, c.k), c.applies) << c.what;
    const EntityBoostReport report = apply_entity_boost(hits, &b, c.k);
    EXPECT_EQ(report.provenance.empty(), !c.applies) << c.what;
    if (!c.applies) {
      EXPECT_TRUE(hits[0].score == 1.0f && hits[1].score == 1.0f) << c.what;
    }
  }
  Hits hits = {hit("ns", "a", 1.0f)};
  EXPECT_FALSE(entity_boost_applies(nullptr, 60.0f));
  EXPECT_TRUE(apply_entity_boost(hits, nullptr, 60.0f).provenance.empty());
  EXPECT_EQ(hits[0].score, 1.0f);
}

// Inside fusion the boost sees the fused hits in (namespace, key) order, whatever order the
// lists brought them in, and the boosted hits are sorted afterwards.
TEST(EntityBoostTest, FusionBoostsInKeyOrderThenSorts) {
  // By rank, z and b start at 1/61, m and a at 1/62 and q at 1/63. Adding 2/61 to z, a and q lifts
  // a and q over b, which led its own list.
  std::vector<Hits> lists = {{hit("ns", "z"), hit("ns", "m"), hit("ns", "q")}, {hit("ns", "b"), hit("ns", "a")}};
  const EntityBoost b = boost_of({{"ns", "z", "c"}, {"ns", "a", "c"}, {"ns", "q", "c"}}, 1.0f);
  RrfManyFusion fused = fuse_rrf_many_impl(std::move(lists), &b, 60.0f);
  const float gain = (2.0f * 1.0f) * (1.0f / 61.0f);
  EXPECT_EQ(keys_of(fused.hits), (std::vector<std::string>{"z", "a", "q", "b", "m"}));
  EXPECT_EQ(fused.hits[0].score, gain + 1.0f / 61.0f);
  EXPECT_EQ(fused.hits[1].score, gain + 1.0f / 62.0f);
  EXPECT_EQ(fused.boost_report.provenance.at(FusionKey{"ns", "z"}).co_members,
            (std::vector<std::string>{id("ns", "a"), id("ns", "q")}));
  // z ranks first after fusion, yet a comes before it here: co-members follow the key order seen
  // by the boost, not the final ranking.
  EXPECT_EQ(fused.boost_report.provenance.at(FusionKey{"ns", "q"}).co_members,
            (std::vector<std::string>{id("ns", "a"), id("ns", "z")}));

  RrfFusion two = fuse_rrf_impl({hit("ns", "q")}, {hit("ns", "a")}, &b, 60.0f);
  EXPECT_EQ(two.boost_report.provenance.at(FusionKey{"ns", "q"}).co_members, (std::vector<std::string>{id("ns", "a")}));
  EXPECT_EQ(two.report.fused_candidates, 2u);
}

}  // namespace
}  // namespace quelm::entity_boost_test

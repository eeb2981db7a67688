/*
 * Checks PageRank and degree counting on small graphs built in memory. Both work on the part of
 * the graph reachable from the roots, and a target that the source does not hold still counts as a
 * node there. The helpers rank and degrees unwrap the result, so tests that expect an error call
 * GraphDataScience directly. Where scores are compared with EXPECT_EQ, the expected values are
 * written in a fixed order of operations, because a different order may round differently.
 */
#include "query/graph_data_science.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/map_node_source.h"

namespace quelm::query::graph_data_science_test {
namespace {

using testing::MapNodeSource;
using Ids = std::vector<NodeId>;

constexpr NodeId a = 1, b = 2, c = 3, x = 99, z = 100;
constexpr double kDamping = 0.85;

// With the default tolerance of 0 no run stops early: the stop needs a change below the tolerance,
// and a sum of absolute values is never negative.
PageRankScores rank(const MapNodeSource& source, const Ids& roots, uint64_t iterations,
                    double damping = kDamping, double tolerance = 0.0) {
  return GraphDataScience(source).page_rank(roots, iterations, damping, tolerance).value();
}
DegreeMap degrees(const MapNodeSource& source, const Ids& roots) {
  return GraphDataScience(source).degree_centrality(roots).value();
}
// PageRank hands the whole score on, so this sum should be 1. Rounding makes it slightly inexact,
// hence the EXPECT_NEAR at its uses.
double total(const PageRankScores& scores) {
  double sum = 0.0;
  for (const auto& entry : scores) sum += entry.second;
  return sum;
}

TEST(GraphDataScienceTest, EmptySubgraphs) {
  MapNodeSource source;
  source.add_edge(a, b);
  // A root that the source does not hold is not a node of the subgraph, so the result is empty.
  // This differs from an absent id reached over an edge, which gets a score in the tests below.
  for (const Ids& roots : {Ids{}, Ids{x}, Ids{x, z}}) {
    EXPECT_TRUE(rank(source, roots, 10).empty());
    EXPECT_TRUE(degrees(source, roots).empty());
  }
}

TEST(GraphDataScienceTest, SingleRootKeepsExactlyOne) {
  MapNodeSource source;
  source.ensure(a);
  // By the update formula a lone node without edges gets its whole score back: 1 * 0.85 + 0.15 =
  // 1, whatever the number of updates.
  for (uint64_t iterations : {0, 1, 7, 100})
    EXPECT_EQ(rank(source, {a}, iterations), (PageRankScores{{a, 1.0}})) << iterations;
  EXPECT_EQ(degrees(source, {a}), (DegreeMap{{a, {0, 0}}}));
}

TEST(GraphDataScienceTest, NoIterationsGiveOneOverN) {
  MapNodeSource source;
  source.add_edge(a, b);
  source.add_edge(a, c);
  source.add_record(c, Edge{x, 0, 1.0f, false, 0});  // x is held nowhere
  EXPECT_EQ(rank(source, {a}, 0), (PageRankScores{{a, 0.25}, {b, 0.25}, {c, 0.25}, {x, 0.25}}));
}

// One update by hand: a -> b, both at 1/2; b is dangling, so share = 0.5 / 2.
TEST(GraphDataScienceTest, OneUpdateFollowsTheFormula) {
  // With these numbers base is 0.075 and share is 0.25, so a becomes 0.25 * 0.85 + 0.075 = 0.2875
  // and b becomes 0.75 * 0.85 + 0.075 = 0.7125, which add up to 1.
  const double base = (1.0 - kDamping) / 2.0;
  const double share = 0.5 / 2.0;
  const PageRankScores expected = {{a, ((0.0 + share) * kDamping) + base}, {b, ((0.5 + share) * kDamping) + base}};
  MapNodeSource stored, dangling_target;
  stored.add_edge(a, b);
  dangling_target.add_record(a, Edge{b, 0, 1.0f, false, 0});  // b held nowhere: the same graph
  EXPECT_EQ(rank(stored, {a}, 1), expected);
  EXPECT_EQ(rank(dangling_target, {a}, 1), expected);
  EXPECT_EQ(rank(stored, {a}, 1, 0.0), (PageRankScores{{a, 0.5}, {b, 0.5}}));  // damping 0: uniform
}

TEST(GraphDataScienceTest, ConvergesToTheStationaryScores) {
  MapNodeSource source;
  source.add_edge(a, b);
  // The factor 0.425 in the equation below is 0.85 / 2: b has no outgoing edge, so its score is
  // split evenly over both nodes.
  const PageRankScores scores = rank(source, {a}, 200, kDamping, 1e-15);
  // a = 0.425 b + 0.075 and a + b = 1 give a = 0.5 / 1.425.
  EXPECT_NEAR(scores.at(a), 0.5 / 1.425, 1e-12);
  EXPECT_NEAR(scores.at(b), 1.0 - 0.5 / 1.425, 1e-12);
  EXPECT_GT(scores.at(b), scores.at(a));
  EXPECT_NEAR(total(scores), 1.0, 1e-12);
}

TEST(GraphDataScienceTest, ParallelRecordsEachCarryTheirShare) {
  MapNodeSource source;
  source.add_edge(a, b);
  source.add_edge(a, b);
  source.add_edge(a, c);
  // a's score 1/3 goes out over three records: b gets two of them.
  const double third = 1.0 / 3.0, share = (third + third) / 3.0, base = (1.0 - kDamping) / 3.0;
  const PageRankScores scores = rank(source, {a}, 1);
  // The two terms for the parallel records are added one by one, as 2 * third / 3.0 could round
  // differently. In numbers, b gets (2/9 + 2/9) * 0.85 + 0.05, about 0.428.
  EXPECT_EQ(scores.at(b), ((0.0 + third / 3.0 + third / 3.0 + share) * kDamping) + base);
  EXPECT_EQ(scores.at(c), ((0.0 + third / 3.0 + share) * kDamping) + base);
  // Each pair is incoming, then outgoing. Parallel records count separately, so a has three
  // outgoing and b two incoming.
  EXPECT_EQ(degrees(source, {a}), (DegreeMap{{a, {0, 3}}, {b, {2, 0}}, {c, {1, 0}}}));
}

TEST(GraphDataScienceTest, StopRule) {
  MapNodeSource source;
  source.add_edge(a, b);  // two nodes: the change is a sum of two terms, in either order the same
  const PageRankScores one = rank(source, {a}, 1), two = rank(source, {a}, 2);
  ASSERT_NE(one, two);
  // The first update changes the scores by at most 2 in total, so 3.0 stops after it.
  EXPECT_EQ(rank(source, {a}, 100, kDamping, 3.0), one);
  // The stop needs change < tolerance: a tolerance equal to the first change runs a second update.
  const double start = 0.5;
  // Both scores start at 0.5 and move by 0.2125, so the change is about 0.425. It is computed from
  // the result to get the very double that is compared with the tolerance.
  double change = 0.0;
  for (const auto& [id, score] : one) change += std::abs(score - start);
  // nextafter gives the next double above the change, the smallest tolerance that already stops
  // after the first update.
  EXPECT_EQ(rank(source, {a}, 100, kDamping, std::nextafter(change, 3.0)), one);
  EXPECT_EQ(rank(source, {a}, 2, kDamping, change), two);
  // Tolerance 0 runs every update: the scores keep moving.
  EXPECT_NE(rank(source, {a}, 3), two);
}

TEST(GraphDataScienceTest, ArgumentsAreCheckedBeforeAnyRead) {
  MapNodeSource source;
  source.add_edge(a, b);
  const GraphDataScience gds(source);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t iterations;
    double damping, tolerance;
    const char* field;  // nullptr: accepted
    const char* reason;
  };
  const char* const damping_reason = "damping must be a finite number in [0, 1]";
  const char* const tolerance_reason = "tolerance must be a finite number >= 0";
  const char* const iterations_reason = "max_iterations must be at most 10000";
  // The rows sit right at the limits: the first double above 1 is refused as damping while 1.0 is
  // accepted, and 10001 iterations are refused while 10000 are accepted. Rows with several bad
  // arguments fix which one is reported.
  const Case cases[] = {
      {10, nan, 0.0, "damping", damping_reason},
      {10, -0.01, 0.0, "damping", damping_reason},
      {10, std::nextafter(1.0, 2.0), 0.0, "damping", damping_reason},
      {10, inf, 0.0, "damping", damping_reason},
      {10, kDamping, nan, "tolerance", tolerance_reason},
      {10, kDamping, -1e-300, "tolerance", tolerance_reason},
      {10, kDamping, inf, "tolerance", tolerance_reason},
      {10001, kDamping, 0.0, "max_iterations", iterations_reason},
      {~0ULL, kDamping, 0.0, "max_iterations", iterations_reason},
      {~0ULL, nan, nan, "damping", damping_reason},  // checked in this order
      {~0ULL, kDamping, nan, "tolerance", tolerance_reason},
      {10000, 1.0, 0.0, nullptr, nullptr},
      {0, 0.0, 0.0, nullptr, nullptr},
      {5, kDamping, 1e300, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.iterations) + " " + std::to_string(k.damping) + " " + std::to_string(k.tolerance));
    // Empties the log of reads, so that the check at the end of the loop sees this row's reads
    // alone.
    source.clear_calls();
    const auto result = gds.page_rank(Ids{a}, k.iterations, k.damping, k.tolerance);
    if (k.field == nullptr) {
      ASSERT_TRUE(result);
      EXPECT_NEAR(total(*result), 1.0, 1e-12);
      continue;
    }
    ASSERT_FALSE(result);
    const auto* v = result.error().get_if<err::Validation>();
    ASSERT_NE(v, nullptr) << result.error().message();
    EXPECT_EQ(v->field, k.field);
    EXPECT_EQ(v->reason, k.reason);
    // An empty log proves that the refusal came before the source was asked for a node.
    EXPECT_TRUE(source.calls().empty());
  }
}

TEST(GraphDataScienceTest, DegreesCountRecordsOfTheReachableSubgraph) {
  MapNodeSource source;
  source.add_edge(a, a);                             // a self-edge: one in, one out
  source.add_edge(a, b);
  source.add_edge(z, b);                             // z is not reachable from a
  source.add_record(b, Edge{x, 0, 1.0f, false, 0});  // x is held nowhere
  // The self-edge adds one to both counts of a. The edge from z is not counted for b, although b
  // is in the subgraph, because z itself is not.
  EXPECT_EQ(degrees(source, {a}), (DegreeMap{{a, {1, 2}}, {b, {1, 1}}, {x, {1, 0}}}));
  const PageRankScores scores = rank(source, {a}, 50);
  EXPECT_EQ(scores.size(), 3u);
  EXPECT_TRUE(scores.contains(x));
  EXPECT_NEAR(total(scores), 1.0, 1e-12);
  // From z as well, z's record counts.
  EXPECT_EQ(degrees(source, {a, z}).at(b), (DegreeCounts{2, 1}));
}

TEST(GraphDataScienceTest, SourceErrorsAreReturned) {
  MapNodeSource source;
  source.add_edge(a, b);
  const GraphDataScience gds(source);
  // The number is the zero-based index of the read that fails. Here the first level, a, is read
  // and the second, b, fails, so the error has to come through from the middle of the discovery.
  source.fail_get_many(1, Error::io_other("disk gone"));
  EXPECT_EQ(gds.page_rank(Ids{a}, 10, kDamping, 0.0).error().message(), Error::io_other("disk gone").message());
  source.fail_get_many(0, Error::io_other("disk gone"));
  EXPECT_EQ(gds.degree_centrality(Ids{a}).error().code(), ErrorCode::Io);
}

}  // namespace
}  // namespace quelm::query::graph_data_science_test

// The operator registry: names, the "dedup" entry, its refusals and the byte estimates.
#include <gtest/gtest.h>

#include <limits>

#include "operator_test_util.h"
#include "query/operator_registry.h"
#include "query/row_operators.h"

namespace quelm::query::registry_test {
namespace {

using namespace testing;
using LO = LogicalOperator;

TEST(OperatorRegistry, NamesOfEveryKind) {
  const std::pair<LogicalOperator, std::string_view> cases[] = {
      {{LO::Scan{}}, "scan"},       {{LO::Traverse{}}, "traverse"}, {{LO::FilterRelational{}}, "filter_relational"},
      {{LO::VectorSearch{}}, "vector_search"}, {{LO::TextFilter{}}, "text_filter"}, {{LO::Project{}}, "project"},
      {{LO::Sort{}}, "sort"},       {{LO::Limit{}}, "limit"},       {{LO::Dedup{}}, "dedup"},
      {{LO::Join{}}, "join"},       {{LO::SubqueryFilter{}}, "subquery_filter"},
  };
  // A mismatch prints the wrong name itself, which identifies the failing entry without an index.
  for (const auto& [op, name] : cases) EXPECT_EQ(registry_name(op), name);
}

TEST(OperatorRegistry, CompilesDedupAndRefusesTheRest) {
  const OperatorRegistry registry;
  auto probe = std::make_shared<Probe>();
  // Sort is a known kind with a name, yet the registry holds no compiler for it, so compile
  // returns a Schema error instead of an operator.
  auto refused = registry.compile({LO::Sort{"x", false}}, rows({node(1)}, probe));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Schema);
  EXPECT_EQ(refused.error().message(), "Schema error: SCHEMA_UNKNOWN_OPERATOR: 'sort' has no registered compiler");

  // Calling the compiler directly bypasses the registry's lookup by name, so this refusal comes
  // from the compiler's own check of the operator kind.
  auto wrong = DedupCompiler().compile({LO::Limit{3}}, rows({node(1)}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Schema error: dedup compiler cannot compile 'limit'");

  // Both rows hold a = 1, so only the first of them, id 1, comes out.
  auto one = registry.compile({LO::Dedup{"a"}}, rows({node(1, {{"a", i(1)}}), node(2, {{"a", i(1)}})}));
  ASSERT_TRUE(one);
  EXPECT_EQ(run_ids(**one), Ids{1});
  // A second de-duplication joins the first: one operator, no deeper tree.
  auto two = registry.compile({LO::Dedup{"b"}}, std::move(*one));
  ASSERT_TRUE(two);
  // The fields are listed in the order they were added, and Rows sits directly below the single
  // Dedup.
  EXPECT_EQ(explain_tree(**two), "Dedup[a, b]\n  Rows\n");
}

TEST(OperatorRegistry, EstimatesSaturate) {
  const OperatorRegistry registry;
  // The largest uint64_t has no exact double and rounds up to 2^64. The case kMax / 1024 is
  // therefore 2^54 rows, and times 1024 bytes that is 2^64, one past the largest value, so the
  // estimate must clamp.
  const double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
  const struct {
    double rows;
    uint64_t bytes;
  } cases[] = {
      {10.0, 10240},
      {0.0, 0},
      {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1.5, 1536},
      {0.0009, 0},  // 0.9216 bytes, truncated
      {kMax / 1024.0, std::numeric_limits<uint64_t>::max()},
      {1e300, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    for (const LogicalOperator& op : {LogicalOperator{LO::Sort{}}, LogicalOperator{LO::Dedup{}}}) {
      const OperatorEstimate e = registry.estimate(op, c.rows);
      EXPECT_EQ(e.bytes, c.bytes) << c.rows << " " << registry_name(op);
      // NaN compares unequal even to itself, so EXPECT_EQ on the row count would fail here
      // although the estimate passed it through.
      if (std::isnan(c.rows)) {
        EXPECT_TRUE(std::isnan(e.rows));
      } else {
        EXPECT_EQ(e.rows, c.rows);
      }
    }
  }
}

}  // namespace
}  // namespace quelm::query::registry_test

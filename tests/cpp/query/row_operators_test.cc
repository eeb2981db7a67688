// The streaming and sorting operators over fixed rows: relational and text filters,
// projection, limit, sort and de-duplication.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operator_test_util.h"
#include "query/filter_operator.h"
#include "query/row_operators.h"

namespace quelm::query::row_operators_test {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RelopPasses, ComparesOnlyValuesOfOneKind) {
  // These three values appear as both field and operand in the table, which shows that even a
  // value compared with itself can fail: a list or a date-time does not pass Eq, while null does.
  const FieldValue list = FieldValue::list_int({1});
  const FieldValue when = FieldValue::date_time(Timestamp{5, 0});
  const FieldValue null = FieldValue::null();
  const struct {
    std::optional<FieldValue> field;  // none: the row lacks the field
    RelOp op;
    FieldValue value;
    bool want;
  } cases[] = {
      {std::nullopt, RelOp::Neq, i(1), true},
      {std::nullopt, RelOp::Eq, i(1), false},
      {std::nullopt, RelOp::Lt, i(1), false},
      {s("b"), RelOp::Gt, s("a"), true},
      {s("\xC3\xA9"), RelOp::Gt, s("z"), true},  // bytes compare unsigned
      {s("ab"), RelOp::Lt, s("abc"), true},      // a proper prefix first
      {s("ab"), RelOp::Gte, s("ab"), true},
      {i(-1), RelOp::Lt, i(1), true},
      {i(2021), RelOp::Gt, i(2020), true},
      {i(2020), RelOp::Gt, i(2020), false},
      {i(2020), RelOp::Lte, i(2020), true},
      {i(5), RelOp::Eq, f(5.0), false},  // no conversion between integers and floats
      {f(5.0), RelOp::Neq, i(5), false},  // nor does Neq pass another kind
      {f(0.0), RelOp::Eq, f(-0.0), true},
      {f(kNaN), RelOp::Eq, f(kNaN), false},
      {f(kNaN), RelOp::Neq, f(kNaN), true},
      {f(1.0), RelOp::Neq, f(kNaN), true},
      {f(kNaN), RelOp::Gte, f(1.0), false},
      {f(1.0), RelOp::Lte, f(kNaN), false},
      {b(true), RelOp::Eq, b(true), true},
      {b(true), RelOp::Neq, b(false), true},
      {b(true), RelOp::Gt, b(false), false},
      {null, RelOp::Eq, null, true},
      {null, RelOp::Neq, null, false},
      {null, RelOp::Gte, null, false},
      {s("x"), RelOp::Neq, null, false},
      {when, RelOp::Eq, when, false},
      {list, RelOp::Eq, list, false},
      {list, RelOp::Neq, FieldValue::list_int({2}), false},
  };
  for (const auto& c : cases) {
    // A null pointer is how relop_passes is told that the row lacks the field, which differs from
    // a field holding a null value: absent Neq 1 passes, but "x" Neq null does not.
    const FieldValue* field = c.field ? &*c.field : nullptr;
    EXPECT_EQ(relop_passes(field, c.op, c.value), c.want)
        << (c.field ? Value::from_field_value(*c.field).debug() : "absent") << " " << rel_op_name(c.op) << " "
        << Value::from_field_value(c.value).debug();
  }
}

TEST(PhysicalFilter, EveryConditionOfTheRunMustPass) {
  std::vector<UnifiedNode> in = {
      node(1, {{"year", i(2021)}, {"lang", s("en")}}), node(2, {{"year", i(2019)}, {"lang", s("en")}}),
      node(3, {{"year", i(2022)}}),                    node(4, {{"year", f(2022.0)}, {"lang", s("de")}}),
      node(5, {{"year", i(2023)}, {"lang", s("de")}}),
  };
  // Row 1 passes the year but is "en", row 2 fails on 2019, and row 4 fails because its year is
  // the Float 2022.0 while the operand is an Int.
  PhysicalFilter filter(rows(in), {{"year", RelOp::Gt, i(2020)}, {"lang", RelOp::Neq, s("en")}});
  EXPECT_EQ(run_ids(filter), (Ids{3, 5}));  // 3 lacks lang, which Neq passes
  // With no conditions there is nothing to fail, so the filter hands on its whole input.
  PhysicalFilter none(rows(in), {});
  EXPECT_EQ(run_ids(none), (Ids{1, 2, 3, 4, 5}));
}

TEST(PhysicalTextFilter, WholeWordsAndPhrases) {
  const struct {
    std::string query;
    std::string text;
    bool want;
  } cases[] = {
      {"database engine", "The Database engine", true},
      {"database engine", "a database for the engine.", false},  // "engine." is another word
      {"DATABASE", "database", true},
      {"\"red apple\" pie", "a red apple tart", true},  // with a phrase the loose words are not tested
      {"\"red apple\" pie", "an apple, red pie", false},
      {"\"red apple\" \"green pear\"", "green pear and red apple", true},
      {"\"red apple\" \"green pear\"", "green and red apple", false},
      {"\"apple apple\"", "apple pie apple", false},
      {"\"apple apple\"", "apple apple", true},
      {"   ", "anything", true},
      {"\"\"", "anything", true},
      {"word", "", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh filter over a single row, so the result is either id 1 or nothing.
    PhysicalTextFilter filter(rows({node(1, {{"body", s(c.text)}})}), {{"body", c.query}});
    EXPECT_EQ(run_ids(filter), c.want ? Ids{1} : Ids{}) << c.query << " | " << c.text;
  }
  // A field that is absent or not a string never passes, even an empty query.
  PhysicalTextFilter filter(rows({node(1), node(2, {{"body", i(3)}}), node(3, {{"body", s("")}})}),
                            {{"body", "\"\""}});
  // Row 1 has no body and row 2 holds an Int. Row 3 passes because its body is a string, though an
  // empty one, and the empty phrase demands no words.
  EXPECT_EQ(run_ids(filter), Ids{3});
  // Two conditions: both must hold.
  PhysicalTextFilter both(rows({node(1, {{"a", s("x y")}, {"b", s("z")}}), node(2, {{"a", s("x")}, {"b", s("q")}})}),
                          {{"a", "x"}, {"b", "z"}});
  // Row 2 matches x in field a but has q instead of z in field b.
  EXPECT_EQ(run_ids(both), Ids{1});
}

TEST(PhysicalProject, KeepsListedFieldsAndEverythingButFields) {
  UnifiedNode in = node(7, {{"a", i(1)}, {"b", i(2)}, {"c", i(3)}});
  in.vector = VectorRepresentations::full({1.0f, 2.0f});
  in.add_edge(9, 4);
  // The list is out of order, names c twice and asks for a field the row lacks. The result must
  // hold a and c once each, with no entry made up for the missing name.
  PhysicalProject keep(rows({in}), {"c", "missing", "a", "c"});
  auto out = run(keep);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].fields, (quelm::FieldMap{{"a", i(1)}, {"c", i(3)}}));
  PhysicalProject none(rows({in}), {});
  out = run(none);
  ASSERT_TRUE(out);
  // The expected row is the input with only its fields cleared, so comparing whole nodes also
  // catches a lost vector or edge.
  UnifiedNode want = in;
  want.fields.clear();
  EXPECT_EQ((*out)[0], want);  // id, vector, edges and the rest kept
}

TEST(PhysicalLimit, StopsPullingAtTheLimit) {
  std::vector<UnifiedNode> in = {node(1), node(2), node(3)};
  auto probe = std::make_shared<Probe>();
  // A limit of zero still opens and closes its child, so the child's open and close stay paired,
  // but it asks for no row.
  PhysicalLimit zero(rows(in, probe), 0);
  EXPECT_EQ(run_ids(zero), Ids{});
  EXPECT_EQ(probe->opens, 1);
  EXPECT_EQ(probe->pulls, 0);
  EXPECT_EQ(probe->closes, 1);

  // A new probe starts the counters at zero, so the pulls below belong to this operator alone.
  probe = std::make_shared<Probe>();
  PhysicalLimit two(rows(in, probe), 2);
  EXPECT_EQ(run_ids(two), (Ids{1, 2}));
  // The limit ends the stream on its own count. A third pull, made just to find out whether more
  // rows exist, would be wasted work in the child.
  EXPECT_EQ(probe->pulls, 2);
  EXPECT_EQ(run_ids(two), (Ids{1, 2}));  // the count restarts at open
  // Here the child runs out first, and its end of stream becomes the limit's.
  PhysicalLimit more(rows(in), 10);
  EXPECT_EQ(run_ids(more), (Ids{1, 2, 3}));
}

// One total order: absent first, then kinds by number (Int before Float), NaN after every
// number, equal values in input order.
TEST(PhysicalSort, TotalOrderAcrossKindsAndNaN) {
  std::vector<UnifiedNode> in = {
      node(1, {{"x", i(40)}}),   node(2, {{"x", f(30.5)}}), node(3, {{"x", i(20)}}),
      node(4),                   node(5, {{"x", f(kNaN)}}), node(6, {{"x", f(-1.0)}}),
      node(7, {{"x", s("a")}}),  node(8, {{"x", i(20)}}),   node(9, {{"x", f(kNaN)}}),
      node(10),                  node(11, {{"x", FieldValue::null()}}),
      node(12, {{"x", b(false)}}),
  };
  PhysicalSort asc(rows(in), "x", false, ExecContext{});
  // Traced by group: absent 4 and 10, string 7, Ints 3 and 8 (both 20) then 1 (40), Floats 6
  // (-1.0) and 2 (30.5) then the NaNs 5 and 9, Bool 12, null 11. Int 40 precedes Float -1.0
  // because the kind decides before the value does.
  EXPECT_EQ(run_ids(asc), (Ids{4, 10, 7, 3, 8, 1, 6, 2, 5, 9, 12, 11}));
  PhysicalSort desc(rows(in), "x", true, ExecContext{});
  // Descending reverses the keys but not the ties: 5 still precedes 9, 3 precedes 8 and 4 precedes
  // 10. Reading the ascending result backwards would therefore be wrong.
  EXPECT_EQ(run_ids(desc), (Ids{11, 12, 5, 9, 2, 6, 1, 3, 8, 7, 4, 10}));
}

TEST(PhysicalSort, ChargesItsRowsAndFailsPastTheBudget) {
  // Ten copies of one row make the total charge exactly ten times row_bytes, so the budgets below
  // can be stated in rows.
  std::vector<UnifiedNode> in(10, node(1, {{"x", s(std::string(1000, 'a'))}}));
  ExecContext ctx;
  // Room for five of the ten rows, so the sort must fail instead of returning a partial result.
  ctx.budget = std::make_shared<MemoryBudget>(5 * row_bytes(in[0]));
  PhysicalSort sort(rows(in), "x", false, ctx);
  auto out = run(sort);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::ResourceLimit);

  // A budget equal to the need is enough; the limit itself is still allowed.
  ctx.budget = std::make_shared<MemoryBudget>(10 * row_bytes(in[0]));
  PhysicalSort fits(rows(in), "x", false, ctx);
  ASSERT_TRUE(fits.open());
  // The full charge is already there after open, before any next call, because sorting needs the
  // whole input first. It is held until close gives it back.
  EXPECT_EQ(ctx.budget->used(), 10 * row_bytes(in[0]));
  ASSERT_TRUE(fits.close());
  EXPECT_EQ(ctx.budget->used(), 0u);
}

TEST(PhysicalSort, ChildErrorsPassThrough) {
  auto failing = make_operator<RowsOperator>(std::vector<UnifiedNode>{node(1), node(2)}, std::make_shared<Probe>(),
                                             1, Error::io_other("read failed"));
  PhysicalSort sort(std::move(failing), "x", false, ExecContext{});
  // The sort reads its child during open, so the child's failure shows up here and not at the
  // first next, with its message unaltered.
  auto result = sort.open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "IO error: read failed");
}

TEST(PhysicalDedup, OneRowPerKey) {
  std::vector<UnifiedNode> in = {
      node(1, {{"k", i(1)}}),   node(2),                    node(3, {{"k", i(1)}}),
      node(4, {{"k", f(1.0)}}),  node(5),                    node(6, {{"k", f(kNaN)}}),
      node(7, {{"k", f(kNaN)}}), node(8, {{"k", f(0.0)}}),   node(9, {{"k", f(-0.0)}}),
      node(10, {{"k", FieldValue::list_float({-0.0, 1.0})}}),
      node(11, {{"k", FieldValue::list_float({0.0, 1.0})}}),
      node(12, {{"k", FieldValue::null()}}), node(13, {{"k", FieldValue::null()}}),
  };
  // A missing field counts as a key of its own: row 2 is kept and row 5 dropped. A null value is
  // another key, so 12 is kept beside 2 and 13 goes. Signed zeros also match inside lists, which
  // drops row 11 as a repeat of 10.
  PhysicalDedup dedup(rows(in), "k");
  // Int 1 and Float 1.0 are different keys; NaN repeats nothing; 0.0 and -0.0 are one key.
  EXPECT_EQ(run_ids(dedup), (Ids{1, 2, 4, 6, 7, 8, 10, 12}));
  EXPECT_EQ(run_ids(dedup), (Ids{1, 2, 4, 6, 7, 8, 10, 12}));  // the keys restart at open
}

// A run of de-duplications in one operator yields what a stack of one-field operators does.
TEST(PhysicalDedup, RunMatchesStackedOperators) {
  std::vector<UnifiedNode> in;
  // The periods 7, 5 and 3 differ, so the fields repeat at different rows. Field a lets 0 to 6
  // through, b then drops 6 as a repeat of 1, and c leaves 0, 1 and 2. Row 5 survives the b step
  // only because row 0 lost its b = 0.
  for (int n = 0; n < 60; ++n) {
    in.push_back(node(n, {{"a", i(n % 7)}, {"b", i(n % 5)}, {"c", i(n % 3)}}));
    if (n % 11 == 0) in.back().fields.erase("b");
  }
  PhysicalDedup run_of_three(rows(in), "a");
  run_of_three.add_field("b");
  run_of_three.add_field("c");
  // The innermost operator sees the rows first, so a is applied before b and b before c, the order
  // in which the fields were added above. The order matters: a row dropped by one field never
  // reaches the next, so its later keys must not count as seen.
  PhysicalDedup stacked(make_operator<PhysicalDedup>(make_operator<PhysicalDedup>(rows(in), "a"), "b"), "c");
  const Ids got = run_ids(run_of_three);
  EXPECT_EQ(got, run_ids(stacked));
  // Two empty results would be equal as well, so the comparison alone does not show that rows came
  // through.
  EXPECT_FALSE(got.empty());
}

}  // namespace
}  // namespace quelm::query::row_operators_test

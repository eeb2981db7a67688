// Seeded random statements: texts generated from the grammar must parse whole; mutations of
// them and of the table statements, and random bytes, must never crash, hang or overflow the
// stack: each failure is a ParseError whose input is a suffix of the text, each success has
// consumed all of it, and each parsed query compiles and runs or is refused cleanly. The case count is fixed; set QUELM_FUZZ_SEED to replay a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "db/cost_estimator.h"
#include "operator_test_util.h"
#include "query/iql.h"
#include "query/logical_plan.h"
#include "query/planner.h"
#include "test_util.h"

namespace quelm::query::fuzz_test {
namespace {

using namespace testing;  // NOLINT

constexpr int kGeneratedCases = 10000;
// The corpus holds 12 seed statements and 1250 generated ones, so 30000 cases mutate each text at
// least 23 times.
constexpr int kMutatedCases = 30000;
constexpr int kRandomByteCases = 10000;

// Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal; text that is no
// number gives 0. A replay needs the same compiler and standard library, because the order in
// which operands of + are evaluated and the algorithm of uniform_int_distribution are both left
// open by the language.
uint64_t fuzz_seed() {
  if (const char* env = std::getenv("QUELM_FUZZ_SEED")) return std::strtoull(env, nullptr, 0);
  return 0x1C0FFEE5EEDull;
}

// Writes statements of the grammar with random spacing, names and clauses.
class StatementGenerator {
 public:
  explicit StatementGenerator(std::mt19937_64& rng) : rng_(rng) {}

  std::string statement() {
    switch (pick(7)) {
      case 0: return insert_message();
      case 1: return insert_node();
      case 2: return update_node();
      case 3: return "DELETE" + ws() + "NODE#" + maybe_ws() + id();
      case 4: return relate();
      case 5: return select(0);
      default: return query();
    }
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since 0 would wrap the upper bound round to the
  // largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  // Stands where the generated text must have a separator; maybe_ws stands where the parser has to
  // accept none as well.
  std::string ws() {
    static const char* const kSpaces[] = {" ", "  ", "\t", "\n", "\r\n", " \n\t "};
    return kSpaces[pick(std::size(kSpaces))];
  }
  std::string maybe_ws() { return coin() ? ws() : ""; }

  // Several names look like keywords or literals in lower case. Generated texts must parse, so the
  // parser has to take them as plain identifiers, even right before a real WHERE.
  std::string ident() {
    static const char* const kNames[] = {"a", "docs", "user.name", "_tmp", "x_1", "title", "body", "n9",
                                         "min", "null", "true", "inf", "nan", "where", "as"};
    return kNames[pick(std::size(kNames))];
  }
  // Includes leading zeros, 2^64, which is one past the largest uint64_t, and 2^128 - 1. Callers
  // that need a small number cut the text with substr.
  std::string id() {
    static const char* const kIds[] = {"0", "7", "42", "0001", "18446744073709551616",
                                       "340282366920938463463374607431768211455"};
    return kIds[pick(std::size(kIds))];
  }
  std::string entity() { return pick(4) == 0 ? "Node#" + id() : ident(); }
  // Covers signs, exponents, a missing digit on either side of the point, non-finite words and
  // 2^63, which is one past the largest int64_t.
  std::string number() {
    static const char* const kNumbers[] = {"0", "3", "-5", "0.5", "-2.25", "1e3", "2.5E-2", ".5", "7.", "+1",
                                           "inf", "NaN", "9223372036854775808", "1e30"};
    return kNumbers[pick(std::size(kNumbers))];
  }
  // A vector element must be finite.
  std::string finite_number() {
    std::string n = number();
    while (n == "inf" || n == "NaN") n = number();
    return n;
  }
  // Joins zero to four pieces. An escape is added as a whole piece, so the closing quote is never
  // escaped by a stray backslash. The pieces include an escape with no usual meaning, a raw
  // newline and non-ASCII characters.
  std::string string_literal() {
    static const char* const kPieces[] = {"a", " ", "\\n", "\\\"", "\\\\", "\\q", "\u00e9", "\n", "\\t", "\u4e16"};
    std::string s = "\"";
    for (size_t i = pick(5); i > 0; --i) s += kPieces[pick(std::size(kPieces))];
    return s + "\"";
  }
  std::string value() {
    switch (pick(5)) {
      case 0: return string_literal();
      case 1: return "true";
      case 2: return "false";
      case 3: return "null";
      default: return number();
    }
  }
  std::string rel_op() {
    static const char* const kOps[] = {"==", "!=", ">=", "<=", "<", "=", ">"};
    return kOps[pick(std::size(kOps))];
  }
  // The threshold after min comes from number(), so it can be negative, infinite or NaN and must
  // still parse.
  std::string condition() {
    switch (pick(3)) {
      case 0: return ident() + ws() + "~" + ws() + string_literal() + maybe_ws() + "," + ws() + "min" + ws() +
                     "=" + ws() + number();
      case 1: return ident() + ws() + "~" + ws() + string_literal();
      default: return ident() + ws() + rel_op() + ws() + value();
    }
  }
  std::string vector_clause() {
    std::string v = "VECTOR" + ws() + "[" + maybe_ws() + finite_number();
    for (size_t i = pick(3); i > 0; --i) v += maybe_ws() + "," + maybe_ws() + finite_number();
    return v + maybe_ws() + "]";
  }
  // Writes one to max elements: the first, then pick(max) more. The space before the separator is
  // optional even when it is a word, so a = 3AND b = 1 is a text the parser must accept.
  std::string list(const std::string& separator, std::string (StatementGenerator::*element)(), size_t max) {
    std::string out = (this->*element)();
    for (size_t i = pick(max); i > 0; --i) out += maybe_ws() + separator + ws() + (this->*element)();
    return out;
  }
  // Five characters at most keep the time small: the 20-digit id becomes 18446.
  std::string as_of() { return "AS" + ws() + "OF" + ws() + id().substr(0, 5); }

  std::string insert_message() {
    static const char* const kRoles[] = {"SYSTEM", "USER", "ASSISTANT"};
    return "INSERT" + ws() + "MESSAGE" + ws() + kRoles[pick(3)] + ws() + string_literal() + ws() + "TO" + ws() +
           "THREAD#" + id();
  }
  std::string field(char separator) { return ident() + maybe_ws() + separator + ws() + value(); }
  std::string insert_node() {
    std::string s = "INSERT" + ws() + "NODE#" + id() + ws() + "TYPE" + ws() + ident() + ws() + "{";
    // Zero to three fields. i counts down to 1, so the last field gets no comma and an empty pair
    // of braces is possible. The same name may come up twice.
    for (size_t i = pick(4); i > 0; --i) s += maybe_ws() + field(':') + (i > 1 ? "," : "");
    s += maybe_ws() + "}";
    if (coin()) s += ws() + vector_clause();
    return s;
  }
  std::string update_node() {
    std::string s = "UPDATE" + ws() + "NODE#" + id() + ws() + "SET" + ws();
    // An update sets either the vector or one to three fields, not both.
    if (coin()) return s + vector_clause();
    s += field('=');
    for (size_t i = pick(3); i > 0; --i) s += maybe_ws() + "," + ws() + field('=');
    return s;
  }
  std::string relate() {
    std::string s = "RELATE" + ws() + "NODE#" + id() + ws() + "--\"" + (coin() ? " " : "") + ident() + "\"-->" +
                    maybe_ws() + "NODE#" + id();
    if (coin()) s += ws() + "WEIGHT" + ws() + number();
    return s;
  }
  // The clauses come in one fixed order and each is optional after the entity. Only AS OF has two
  // places, before WHERE or at the very end.
  std::string query() {
    std::string s = (coin() ? "FROM" : "MATCH") + ws() + entity();
    if (coin()) {
      // The bounds are drawn separately, so the lower one can exceed the upper, as in 7..0; such a
      // range must still parse.
      s += ws() + "SIGUE" + ws() + id().substr(0, 1) + maybe_ws() + ".." + maybe_ws() + id().substr(0, 2) + ws() +
           string_literal();
      if (coin()) s += ws() + "TYPE" + ws() + ident();
      if (coin()) s += ws() + "AS" + ws() + ident();
    }
    if (coin()) s += ws() + ident();
    const bool first_as_of = coin();
    if (first_as_of) s += ws() + as_of();
    if (coin()) s += ws() + "WHERE" + ws() + list("AND", &StatementGenerator::condition, 3);
    if (coin()) s += ws() + "FETCH" + ws() + list(",", &StatementGenerator::ident, 3);
    if (coin()) s += ws() + "RANK BY" + ws() + ident() + (coin() ? ws() + "DESC" : "");
    if (coin()) s += ws() + "WITH" + ws() + "TEMPERATURE" + ws() + number();
    if (coin()) s += ws() + "ROLE" + ws() + string_literal();
    if (coin()) {
      static const char* const kModes[] = {"keyword", "vector", "hybrid"};
      s += ws() + "PROFILE" + ws() + kModes[pick(3)];
      if (coin()) s += ws() + "rrf_k" + maybe_ws() + id().substr(0, 3);
      if (coin()) s += ws() + "candidate_k" + ws() + id().substr(0, 3);
    }
    if (!first_as_of && coin()) s += ws() + as_of();
    return s;
  }
  // A statement starts at depth 0 and each subquery adds one, so at most three levels nest below
  // the outer SELECT and the recursion ends. Subqueries are generated without AS OF.
  std::string where_item(size_t depth) {
    if (depth < 3 && pick(3) == 0) {
      return ident() + ws() + rel_op() + ws() + "(" + maybe_ws() + select(depth + 1, false) + maybe_ws() + ")";
    }
    return condition();
  }
  // Takes one or two projections or a star, and zero to two joins. Unlike the first entity, a
  // joined one is always given an alias.
  std::string select(size_t depth, bool allow_as_of = true) {
    std::string s = "SELECT" + ws() + (coin() ? "*" : list(",", &StatementGenerator::ident, 2)) + ws() + "FROM" +
                    ws() + entity();
    if (coin()) s += ws() + ident();
    for (size_t i = pick(3); i > 0; --i) {
      s += ws() + "JOIN" + ws() + entity() + ws() + ident() + ws() + "ON" + ws() + ident() + maybe_ws() + "=" +
           maybe_ws() + ident();
    }
    // Drawn once and remembered, so that AS OF is written at most once, either here or after the
    // temperature.
    const bool first_as_of = allow_as_of && coin();
    if (first_as_of) s += ws() + as_of();
    if (coin()) {
      s += ws() + "WHERE" + ws() + where_item(depth);
      for (size_t i = pick(3); i > 0; --i) s += ws() + "AND" + ws() + where_item(depth);
    }
    if (coin()) s += ws() + "WITH" + ws() + "TEMPERATURE" + ws() + number();
    if (allow_as_of && !first_as_of && coin()) s += ws() + as_of();
    return s;
  }

  // Held by reference and shared with the mutator, so one seed drives the whole run and every draw
  // shifts the ones after it.
  std::mt19937_64& rng_;
};

// A parsed query compiles and runs over a few nodes, or fails with one of the planner's
// refusals; every row it yields is a stored node that is not deleted.
void check_plan_runs(const LogicalPlan& plan) {
  // Built on the first call and shared by all cases, which only read it. Each case gets its own
  // context, so the budget check at the end concerns that one query.
  static const auto source = [] {
    auto fake = std::make_shared<FakeNodeSource>();
    for (uint64_t id = 1; id <= 6; ++id) {
      // Odd ids are of type t and even ids of type u, the names that several seed statements scan,
      // so those queries have nodes to read.
      fake->put(node(id, {{"type", s(id % 2 ? "t" : "u")}, {"f", i(static_cast<int64_t>(id % 3))},
                          {"x", s(id % 3 ? "a b" : "c")}}));
    }
    // Deleted after being stored, so a row with id 6 would show that a query yields deleted nodes.
    fake->remove(6);
    return fake;
  }();
  static CardinalityCounts counts;
  static std::shared_mutex counts_lock;
  static const std::shared_ptr<const IndexPort> index = new_in_memory_port();
  const CostEstimator estimator(counts, counts_lock, index);
  ExecContext ctx = context_over(source);
  auto tree = optimize_and_compile(plan, ctx, estimator);
  // Refusal is accepted only at compile time and only with the Iql code. Once a tree exists,
  // running it must succeed.
  if (!tree) {
    ASSERT_EQ(tree.error().code(), ErrorCode::Iql) << tree.error().message();
    return;
  }
  auto out = run(**tree);
  ASSERT_TRUE(out) << out.error().message();
  for (const UnifiedNode& row : *out) ASSERT_TRUE(row.id >= 1 && row.id <= 5);
  ASSERT_EQ(ctx.budget->used(), 0u);
}

// Checks the contract of parse_statement and of the front end on one text.
void check_contract(std::string_view text) {
  // The error's input points into text, so the caller's string has to live until the checks below
  // are done.
  Cursor c(text);
  auto statement = parse_statement(c);
  if (statement) {
    ASSERT_TRUE(c.at_end()) << "a success must consume the whole text";
    if (auto* query = std::get_if<Query>(&*statement)) {
      const LogicalPlan plan = into_logical_plan(*query);
      // Copying the plan exercises its copy constructor on every shape of statement; the copy must
      // have as many top-level operators.
      ASSERT_EQ(LogicalPlan(plan).operators.size(), plan.operators.size());
      // An ASSERT in a called function returns from that function alone, so each level wraps the
      // call to stop as well.
      ASSERT_NO_FATAL_FAILURE(check_plan_runs(plan));
    } else if (auto* select = std::get_if<SelectStatement>(&*statement)) {
      const LogicalPlan plan = into_logical_plan(*select);
      ASSERT_EQ(LogicalPlan(plan).operators.size(), plan.operators.size());
      ASSERT_NO_FATAL_FAILURE(check_plan_runs(plan));
    }
  } else {
    const ParseError& e = statement.error();
    // Checked first, because a longer input would make the subtraction in the next check wrap
    // round.
    ASSERT_LE(e.input.size(), text.size());
    // Compares addresses, not contents: with 5 of 20 bytes left, the input must start at offset 15
    // of this very buffer.
    ASSERT_EQ(e.input.data(), text.data() + (text.size() - e.input.size())) << "input must be a suffix";
    ASSERT_LE(static_cast<int>(e.code), static_cast<int>(ErrorKind::Range));
    ASSERT_FALSE(iql_parse_error(text, e).message().empty());
  }
  // The same text goes through the front end too. Its outcome is not compared with the first
  // parse; a failure just has to carry a message.
  auto front = parse_iql_statement(text);
  if (!front) {
    ASSERT_FALSE(front.error().message().empty());
  }
}

// One or more statements of each kind, as starting points for mutation. The last two are built
// with kMaxNestingDepth, so a repeated chunk can make them deeper or longer still.
std::vector<std::string> seed_statements() {
  return {
      R"(INSERT MESSAGE USER "hi" TO THREAD#7)",
      R"(INSERT NODE#1 TYPE doc {title: "a", n: 3, title: "b"} VECTOR [0.1, 0.2])",
      "UPDATE NODE#5 SET a = 1, b = \"x\"",
      "DELETE NODE#12",
      R"(RELATE NODE#1 --"knows"--> NODE#2 WEIGHT 0.5)",
      R"(FROM people SIGUE 1..3 "knows" TYPE person AS friend WHERE age > 30 FETCH name, age RANK BY age DESC)",
      "FROM docs AS OF 5 WITH TEMPERATURE 0.2 ROLE \"r\" PROFILE hybrid rrf_k 30 candidate_k 200",
      R"(FROM docs WHERE body ~ "cats", min = 0.8 AND body ~ "x")",
      "SELECT a, b FROM t1 x JOIN t2 y ON x.id = y.ref JOIN t3 z ON y.k = z.k WHERE a = 1",
      "SELECT * FROM t WHERE id = (SELECT * FROM u WHERE k = (SELECT k FROM v)) AS OF 3",
      nested_subqueries(kMaxNestingDepth),
      joins(kMaxNestingDepth),
  };
}

// Damages valid statements with one to four random edits, so the results stay close enough to the
// grammar to get deep into the parser, and also makes texts from nothing but random bytes.
class Mutator {
 public:
  explicit Mutator(std::mt19937_64& rng) : rng_(rng) {}

  std::string mutate(std::string text) {
    for (size_t n = 1 + pick(4); n > 0; --n) {
      // The position may equal the length. Insertions then append, while the edits that need an
      // existing byte check for it first.
      const size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(6)) {
        case 0:
          // Removes one to eight bytes, but no more than remain after the position, so pick gets
          // at least 1.
          if (!text.empty() && at < text.size()) text.erase(at, 1 + pick(std::min<size_t>(8, text.size() - at)));
          break;
        case 1: text.insert(at, 1, byte()); break;
        case 2:
          if (at < text.size()) text[at] = byte();
          break;
        case 3: {  // repeat a chunk: deeper nesting, more joins, longer lists
          if (text.empty() || at >= text.size()) break;
          // A copy of up to 40 bytes, inserted one to three times in front of the original.
          const std::string chunk = text.substr(at, 1 + pick(std::min<size_t>(40, text.size() - at)));
          for (size_t r = 1 + pick(3); r > 0; --r) text.insert(at, chunk);
          break;
        }
        // Cuts the text at the position, possibly to nothing, which later edits in the same loop
        // have to cope with.
        case 4: text.resize(at); break;
        default: text.insert(at, kTokens[pick(std::size(kTokens))]);
      }
    }
    return text;
  }

  std::string random_bytes() {
    std::string text;
    for (size_t n = pick(64); n > 0; --n) text += byte();
    return text;
  }

 private:
  static constexpr const char* kTokens[] = {"(", ")", "SELECT * FROM t WHERE f = (", " JOIN u v ON a = b", "AS OF 1",
                                            "\"", "\\", "1e", "#", "..", " AND ", "NODE#", "--\"", "\"-->", "~"};
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  char byte() {
    static const char kAlphabet[] = " \t\r\n\"\\#.,:=<>!~()[]{}*-+eE019aAzZ_\x80\xc3\xa9\xff\0";
    // One byte in eight is drawn from all 256 values; the others come from characters that matter
    // to the grammar and a few non-ASCII bytes.
    if (pick(8) == 0) return static_cast<char>(pick(256));
    // sizeof counts the terminating zero as well as the explicit one, so a zero byte can be drawn
    // from two places.
    return kAlphabet[pick(sizeof(kAlphabet))];
  }

  std::mt19937_64& rng_;
};

TEST(QueryFuzzTest, GeneratedMutatedAndRandomStatements) {
  const uint64_t seed = fuzz_seed();
  // Adds the seed to every failure message, which is what a replay needs.
  SCOPED_TRACE("QUELM_FUZZ_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StatementGenerator generator(rng);
  Mutator mutator(rng);

  std::vector<std::string> corpus = seed_statements();
  for (int i = 0; i < kGeneratedCases; ++i) {
    const std::string text = generator.statement();
    Cursor c(text);
    auto statement = parse_statement(c);
    // Stricter than check_contract, which would also accept a clean error: a text built from the
    // grammar has to parse.
    ASSERT_TRUE(statement) << "generated case " << i << ": " << text << "\n  failed with "
                           << statement.error().debug();
    ASSERT_NO_FATAL_FAILURE(check_contract(text)) << text;
    // Every eighth generated text joins the corpus, so mutations also start from random spacing
    // and clause mixes.
    if (i % 8 == 0) corpus.push_back(text);
  }
  for (int i = 0; i < kMutatedCases; ++i) {
    // Walks the corpus in turn, so no starting text is left out by chance.
    const std::string text = mutator.mutate(corpus[static_cast<size_t>(i) % corpus.size()]);
    ASSERT_NO_FATAL_FAILURE(check_contract(text)) << "mutated case " << i << ": " << text;
  }
  for (int i = 0; i < kRandomByteCases; ++i) {
    const std::string text = mutator.random_bytes();
    ASSERT_NO_FATAL_FAILURE(check_contract(text)) << "random case " << i;
  }
}

}  // namespace
}  // namespace quelm::query::fuzz_test

// IQL queries compiled to operators against hand-written loops over the same node source, in
// one process: "FROM docs WHERE year > 2020" and a two-table join, over in-memory nodes.
//
//   query_bench [docs, default 100000] [rounds, default 7]
//
// Both sides read through the same NodeSource (an in-memory backend holding serialized
// nodes): one scan of the default partition, get_many of the ids, then the comparison. The
// loops do exactly the work the query asks for and nothing more (no tombstone or record
// checks, no memory budget); the operators add their per-row checks. Each round times the
// query and its loop one after the other, alternating which goes first, and the outputs are
// checked equal before any time is counted. Rows/s counts the docs scanned per second.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/cost_estimator.h"
#include "query/iql.h"
#include "query/planner.h"
#include "testing/fake_node_source.h"

namespace quelm::bench {
namespace {

using query::ExecContext;
using query::OperatorPtr;

// Authors and people ids both run from "u0" to "u99", so each doc joins exactly one person and the
// join gives as many rows as there are docs.
constexpr size_t kPeople = 100;

// Fills the source and, through the store lambda, bumps the counts for each node it puts, so the
// cost estimator sees the same data the queries read. Docs take node ids 0 to docs - 1 and people
// the 100 after them, so no node overwrites another.
std::shared_ptr<testing::FakeNodeSource> make_source(size_t docs, CardinalityCounts& counts) {
  auto source = std::make_shared<testing::FakeNodeSource>();
  auto store = [&](UnifiedNode n) {
    counts.bump(n.fields);
    source->put(n);
  };
  for (size_t d = 0; d < docs; ++d) {
    UnifiedNode n(d);
    n.set_field("type", FieldValue::string("docs"));
    // 7919 and 40 share no factor, so each run of 40 docs takes every year from 1990 to 2029 once:
    // d = 0 gives 1990, d = 1 gives 2029, d = 2 gives 2028. Nine of the 40 years lie above 2020,
    // so 100000 docs give 22500 rows.
    n.set_field("year", FieldValue::integer(1990 + static_cast<int64_t>((d * 7919) % 40)));
    n.set_field("title", FieldValue::string("document number " + std::to_string(d)));
    n.set_field("author", FieldValue::string("u" + std::to_string(d % kPeople)));
    store(std::move(n));
  }
  for (size_t p = 0; p < kPeople; ++p) {
    UnifiedNode n(docs + p);
    n.set_field("type", FieldValue::string("people"));
    // A string field that the docs' "author" is matched against; it is separate from the numeric
    // node id above.
    n.set_field("id", FieldValue::string("u" + std::to_string(p)));
    n.set_field("name", FieldValue::string("person " + std::to_string(p)));
    store(std::move(n));
  }
  return source;
}

// Every stored node, read as the scan reads them.
std::vector<UnifiedNode> all_nodes(const query::NodeSource& source) {
  auto pairs = source.scan(BackendPartition::Default);
  if (!pairs) std::exit(1);
  std::vector<NodeId> ids;
  ids.reserve(pairs->size());
  for (const KeyValue& kv : *pairs) {
    // A node's key is its id as 16 little-endian bytes; keys of other lengths are skipped, since
    // they could not be read as an id.
    if (kv.first.size() == 16) ids.push_back(u128_from_le_bytes(reinterpret_cast<const uint8_t*>(kv.first.data())));
  }
  auto nodes = source.get_many(ids);
  if (!nodes) std::exit(1);
  return std::move(*nodes);
}

// Null both when the field is missing and when it holds another kind, so callers need a single
// check. The pointer refers to the stored value, not to a copy.
const std::string* string_field(const UnifiedNode& n, std::string_view name) {
  const FieldValue* v = n.get_field(name);
  return v ? v->get_if<FieldKind::String>() : nullptr;
}

std::vector<UnifiedNode> loop_filter(const query::NodeSource& source) {
  std::vector<UnifiedNode> out;
  // The vector returned by all_nodes lives until the loop ends and belongs to this call alone, so
  // matching nodes can be moved out instead of copied.
  for (UnifiedNode& n : all_nodes(source)) {
    const std::string* type = string_field(n, "type");
    const FieldValue* year = n.get_field("year");
    const int64_t* y = year ? year->get_if<FieldKind::Int>() : nullptr;
    if (type && *type == "docs" && y && *y > 2020) out.push_back(std::move(n));
  }
  return out;
}

// A plain nested loop with no hash table: 100000 docs against 100 people make 10 million string
// comparisons. Rows come out in doc order, which same_rows depends on.
std::vector<UnifiedNode> loop_join(const query::NodeSource& source) {
  std::vector<UnifiedNode> docs;
  std::vector<UnifiedNode> people;
  for (UnifiedNode& n : all_nodes(source)) {
    const std::string* type = string_field(n, "type");
    if (type && *type == "docs") docs.push_back(std::move(n));
    if (type && *type == "people") people.push_back(std::move(n));
  }
  std::vector<UnifiedNode> out;
  for (const UnifiedNode& doc : docs) {
    const std::string* author = string_field(doc, "author");
    for (const UnifiedNode& person : people) {
      const std::string* id = string_field(person, "id");
      if (!author || !id || *author != *id) continue;
      // The joined row keeps the doc's node id, and same_rows compares it with the id the query
      // gives.
      UnifiedNode joined(doc.id);
      joined.fields = doc.fields;
      // A name already present is left alone, so the doc wins: "type" stays "docs", while the
      // person adds "id" and "name".
      for (const auto& [name, value] : person.fields) joined.fields.emplace(name, value);
      out.push_back(std::move(joined));
    }
  }
  return out;
}

// Compiles the plan afresh on each call, so optimizing and compiling count in the timed rate along
// with opening, draining and closing the tree. The plan itself is only read and serves every
// round.
std::vector<UnifiedNode> run_query(const query::LogicalPlan& plan, const ExecContext& ctx,
                                   const CostEstimator& estimator) {
  auto tree = query::optimize_and_compile(plan, ctx, estimator);
  if (!tree || !(*tree)->open()) std::exit(1);
  std::vector<UnifiedNode> out;
  for (;;) {
    // Two layers: a failed outer result is an error and ends the program, while an empty inner one
    // means that the rows have run out.
    auto row = (*tree)->next();
    if (!row) std::exit(1);
    if (!*row) break;
    out.push_back(std::move(**row));
  }
  if (!(*tree)->close()) std::exit(1);
  return out;
}

// Called once per query, before the clock starts, so parsing is not in the rates. A SELECT and a
// bare FROM parse to different statement types, and both are turned into a logical plan here.
query::LogicalPlan plan_of(const char* text) {
  auto statement = query::parse_iql_statement(text);
  if (!statement) std::exit(1);
  if (auto* select = std::get_if<query::SelectStatement>(&*statement)) return query::into_logical_plan(std::move(*select));
  return query::into_logical_plan(std::get<query::Query>(std::move(*statement)));
}

// Compares position by position, so the query must give the same rows in the same order as the
// loop, not merely the same set.
bool same_rows(const std::vector<UnifiedNode>& a, const std::vector<UnifiedNode>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const UnifiedNode& x, const UnifiedNode& y) {
           return x.id == y.id && x.fields == y.fields;
         });
}

// Sorts its own copy, so the caller's values stay in round order. An even count gives the upper
// middle value, e.g. the third smallest of four; v must hold at least one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* name, const char* text, size_t docs, int rounds, const query::NodeSource& source,
             const ExecContext& ctx, const CostEstimator& estimator,
             std::vector<UnifiedNode> (*loop)(const query::NodeSource&)) {
  const query::LogicalPlan plan = plan_of(text);
  const auto expected = loop(source);
  // This untimed pass also runs both sides once before the first round.
  if (!same_rows(run_query(plan, ctx, estimator), expected)) {
    std::fprintf(stderr, "%s: the query and the loop disagree\n", name);
    std::exit(1);
  }
  std::vector<double> query_rates, loop_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    double q = 0, l = 0;
    for (int side = 0; side < 2; ++side) {
      // Round 0 runs the query first (side 0), then the loop; in round 1 side 0 is the loop and
      // side 1 the query.
      const bool query_side = (side == 0) == (r % 2 == 0);
      const auto start = Clock::now();
      // The rows are freed at the end of this statement, before the clock is read, so both sides
      // pay for building and releasing their output.
      const size_t rows = query_side ? run_query(plan, ctx, estimator).size() : loop(source).size();
      const double rate = static_cast<double>(docs) / seconds_since(start);
      if (rows != expected.size()) std::exit(1);
      (query_side ? q : l) = rate;
    }
    query_rates.push_back(q);
    loop_rates.push_back(l);
    // Taken within a round, so both rates come from neighbouring runs; the median ratio printed
    // below need not equal the quotient of the two medians.
    ratios.push_back(q / l);
  }
  const auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("| %s | %zu | %.0f | %.0f | %.2f / %.2f / %.2f |\n", name, expected.size(), median(query_rates),
              median(loop_rates), *rmin, median(ratios), *rmax);
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  CardinalityCounts counts;
  std::shared_mutex counts_lock;
  // Must run before the estimator is built, as it is what fills the counts.
  const auto source = make_source(docs, counts);
  const CostEstimator estimator(counts, counts_lock, new_in_memory_port());
  query::ExecContext ctx;
  ctx.source = source;
  std::printf("docs %zu + %zu people, %d rounds; rows/s = docs scanned per second (medians)\n\n", docs, kPeople,
              rounds);
  std::printf("| query | rows out | query rows/s | loop rows/s | query / loop: min / median / max |\n");
  std::printf("|---|---:|---:|---:|---|\n");
  measure("FROM docs WHERE year > 2020", "FROM docs WHERE year > 2020", docs, rounds, *source, ctx, estimator,
          loop_filter);
  measure("SELECT * FROM docs JOIN people p ON docs.author = p.id",
          "SELECT * FROM docs JOIN people p ON docs.author = p.id", docs, rounds, *source, ctx, estimator, loop_join);
  return 0;
}

/*
 * Compiles a logical plan into physical operators in two stages. First collect sorts the plan's
 * operators by kind into a Collected, which the search profile then trims; after that the tree
 * grows from the leaf upwards, each step taking the tree so far and returning a new root. Join
 * sides and subqueries go through the same compile function recursively, which is why
 * optimize_and_compile checks the nesting depth first. An error at any step returns at once, and
 * the partly built trees are freed by their owning pointers.
 */
#include "query/planner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "query/filter_operator.h"
#include "query/index_scan_operator.h"
#include "query/join_operator.h"
#include "query/operator_registry.h"
#include "query/row_operators.h"
#include "query/scan_operator.h"

namespace quelm::query {

namespace {

using LO = LogicalOperator;

// A join side or subquery emptied by a move reads as a plan without operators.
const LogicalPlan& sub_plan(const Box<LogicalPlan>& box) {
  // Static because callers get a reference that must outlive this call.
  static const LogicalPlan kEmpty;
  return box ? *box : kEmpty;
}

Error iql_error(std::string_view message) { return err::Iql{ChainedError::from_message(std::string(message))}; }

// What one plan asks for, gathered from its operators in order.
struct Collected {
  // Stays in force when the plan has no Scan, so such a plan, the empty one included, reads every
  // entity.
  std::string entity = "*";
  std::vector<RelCondition> filters;
  // The pointers here and below borrow from the plan, which must stay alive and unchanged until
  // compilation ends; entity and filters are copies.
  std::vector<const LO::TextFilter*> texts;
  const LO::VectorSearch* vector = nullptr;
  const LO::Project* project = nullptr;
  const LO::Sort* sort = nullptr;
  const LO::Limit* limit = nullptr;
  const LO::Join* join = nullptr;
  std::vector<const LO::SubqueryFilter*> subqueries;
  std::vector<const LogicalOperator*> extensions;
};

Result<Collected> collect(const LogicalPlan& plan) {
  Collected c;
  for (const LogicalOperator& op : plan.operators) {
    const auto& k = op.kind;
    if (const auto* scan = std::get_if<LO::Scan>(&k)) {
      // Assignment lets a later operator of the same kind replace an earlier one, whereas filters,
      // texts, subqueries and extensions accumulate.
      c.entity = scan->entity;
    } else if (std::holds_alternative<LO::Traverse>(k)) {
      return fail(iql_error("SIGUE traversal is not supported"));
    } else if (const auto* f = std::get_if<LO::FilterRelational>(&k)) {
      c.filters.push_back({f->field, f->op, f->value});
    } else if (const auto* v = std::get_if<LO::VectorSearch>(&k)) {
      c.vector = v;
    } else if (const auto* t = std::get_if<LO::TextFilter>(&k)) {
      c.texts.push_back(t);
    } else if (const auto* p = std::get_if<LO::Project>(&k)) {
      c.project = p;
    } else if (const auto* s = std::get_if<LO::Sort>(&k)) {
      c.sort = s;
    } else if (const auto* l = std::get_if<LO::Limit>(&k)) {
      c.limit = l;
    } else if (std::holds_alternative<LO::Dedup>(k)) {
      c.extensions.push_back(&op);
    } else if (const auto* j = std::get_if<LO::Join>(&k)) {
      c.join = j;
    } else if (const auto* q = std::get_if<LO::SubqueryFilter>(&k)) {
      c.subqueries.push_back(q);
    }
  }
  return c;
}

void apply_profile(const LogicalPlan& plan, Collected& c) {
  if (!plan.search_profile) return;
  switch (plan.search_profile->mode) {
    // Dropping the search here, before compile tests c.vector, lets a Keyword plan with a
    // similarity condition compile instead of being refused.
    case SearchProfileMode::Keyword: c.vector = nullptr; break;
    case SearchProfileMode::Vector: c.texts.clear(); break;
    case SearchProfileMode::Hybrid: break;
  }
}

// order_by_selectivity casts RelOp to FilterOp by number, so the two enums must list their
// operators alike; this checks two of the values.
static_assert(static_cast<int>(RelOp::Lte) == static_cast<int>(FilterOp::Lte) &&
              static_cast<int>(RelOp::Gt) == static_cast<int>(FilterOp::Gt));

// Ascending estimate, NaN last, equal estimates in plan order.
void order_by_selectivity(std::vector<RelCondition>& filters, const CostEstimator& estimator) {
  std::vector<std::pair<float, size_t>> keyed;
  keyed.reserve(filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    const RelCondition& f = filters[i];
    keyed.emplace_back(estimator.selectivity(f.field, static_cast<FilterOp>(f.op), f.value), i);
  }
  // NaN needs its own branch: a plain < would make it equivalent to every number and break the
  // ordering that the sort requires. Estimates 0.5, NaN, 0.1, 0.5 come out as positions 2, 0, 3,
  // 1.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.first < b.first;
  });
  std::vector<RelCondition> ordered;
  ordered.reserve(filters.size());
  // Each index occurs once in keyed, so no filter is moved from twice.
  for (const auto& [estimate, i] : keyed) ordered.push_back(std::move(filters[i]));
  filters = std::move(ordered);
}

// The field a subquery returns: the first its projection names.
Result<std::string> returned_field(const LogicalPlan& subquery) {
  const LO::Project* project = nullptr;
  for (const LogicalOperator& op : subquery.operators) {
    // The last projection wins, as in collect, so the field named here is one the compiled
    // subquery really projects.
    if (const auto* p = std::get_if<LO::Project>(&op.kind)) project = p;
  }
  if (project == nullptr || project->fields.empty()) {
    return fail(iql_error("a subquery must name the field it returns"));
  }
  return project->fields.front();
}

Result<OperatorPtr> compile(const LogicalPlan& plan, const ExecContext& ctx, const CostEstimator& estimator);

// The condition a field index answers for the plan's scan, the first of the ordered filters
// that one can; none for a source without an index, and for an entity of one id or of nothing,
// which reads one node at most.
const RelCondition* indexed_condition(const Collected& c, const ExecContext& ctx) {
  // With a join the base reads no entity of its own, so there is no scan for an index to replace.
  if (c.join != nullptr || !ctx.source || !ctx.source->has_field_index()) return nullptr;
  const EntityTarget::Kind kind = parse_entity_target(c.entity).kind;
  if (kind != EntityTarget::Kind::All && kind != EntityTarget::Kind::Named) return nullptr;
  const auto it = std::find_if(c.filters.begin(), c.filters.end(), index_answers);
  // Points into c.filters, so it is valid only until compile moves the filters out.
  return it == c.filters.end() ? nullptr : &*it;
}

Result<OperatorPtr> compile_base(const Collected& c, const ExecContext& ctx, const CostEstimator& estimator) {
  if (c.join == nullptr) {
    if (const RelCondition* condition = indexed_condition(c, ctx)) {
      return make_operator<PhysicalIndexScan>(c.entity, *condition, ctx);
    }
    return make_operator<PhysicalScan>(c.entity, ctx);
  }
  // The left side is compiled first, so its error is the one reported when both sides fail. The
  // entity and filters of the joining plan do not reach the sides; its filters apply above the
  // join.
  OperatorPtr left = QUELM_TRY(compile(sub_plan(c.join->left_plan), ctx, estimator));
  OperatorPtr right = QUELM_TRY(compile(sub_plan(c.join->right_plan), ctx, estimator));
  return make_operator<PhysicalNestedLoopJoin>(std::move(left), std::move(right), c.join->left_field,
                                               c.join->right_field, ctx);
}

Result<OperatorPtr> add_subquery_filters(OperatorPtr tree, const Collected& c, const ExecContext& ctx,
                                         const CostEstimator& estimator) {
  if (c.subqueries.empty()) return tree;
  std::vector<SubqueryItem> items;
  for (const LO::SubqueryFilter* q : c.subqueries) {
    // Found before the subquery is compiled, so a subquery without a returned field fails without
    // building its tree.
    std::string field = QUELM_TRY(returned_field(sub_plan(q->subquery_plan)));
    OperatorPtr sub = QUELM_TRY(compile(sub_plan(q->subquery_plan), ctx, estimator));
    items.push_back({q->field, q->op, std::move(sub), std::move(field)});
  }
  return make_operator<PhysicalSubqueryFilter>(std::move(tree), std::move(items), ctx);
}

OperatorPtr add_row_operators(OperatorPtr tree, const Collected& c, const ExecContext& ctx) {
  if (!c.texts.empty()) {
    std::vector<TextCondition> texts;
    for (const LO::TextFilter* t : c.texts) texts.emplace_back(t->field, t->query);
    tree = make_operator<PhysicalTextFilter>(std::move(tree), std::move(texts));
  }
  // The sort sits below the projection, so rows can be ordered by a field the projection leaves
  // out, and below the limit, so the limit cuts the ordered rows rather than the first ones read.
  if (c.sort) tree = make_operator<PhysicalSort>(std::move(tree), c.sort->field, c.sort->desc, ctx);
  if (c.project) tree = make_operator<PhysicalProject>(std::move(tree), c.project->fields);
  if (c.limit) tree = make_operator<PhysicalLimit>(std::move(tree), c.limit->top_k);
  return tree;
}

Result<OperatorPtr> compile(const LogicalPlan& plan, const ExecContext& ctx, const CostEstimator& estimator) {
  Collected c = QUELM_TRY(collect(plan));
  apply_profile(plan, c);
  if (c.vector != nullptr) return fail(iql_error("vector similarity conditions are not supported"));
  // Must precede compile_base, which takes the first filter an index can answer: the order decides
  // which index is read as well as the order of tests.
  order_by_selectivity(c.filters, estimator);

  OperatorPtr tree = QUELM_TRY(compile_base(c, ctx, estimator));
  // The filters are moved only after the base is built, because the index lookup reads them. The
  // indexed condition stays among them, as the index may list nodes that no longer match.
  if (!c.filters.empty()) tree = make_operator<PhysicalFilter>(std::move(tree), std::move(c.filters));
  tree = QUELM_TRY(add_subquery_filters(std::move(tree), c, ctx, estimator));
  tree = add_row_operators(std::move(tree), c, ctx);
  if (!c.extensions.empty()) {
    const OperatorRegistry registry;
    // Applied in plan order above the limit, so a Dedup sees only the rows the limit lets through.
    for (const LogicalOperator* op : c.extensions) tree = QUELM_TRY(registry.compile(*op, std::move(tree)));
  }
  return tree;
}

}  // namespace

size_t plan_depth(const LogicalPlan& plan) {
  size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, size_t>> work{{&plan, 0}};
  while (!work.empty()) {
    auto [p, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for (const LogicalOperator& op : p->operators) {
      if (const auto* join = std::get_if<LO::Join>(&op.kind)) {
        // An empty side adds no level. A join whose right side holds one subquery has depth 2: the
        // side is at 1, the subquery at 2.
        if (join->left_plan) work.emplace_back(join->left_plan.get(), depth + 1);
        if (join->right_plan) work.emplace_back(join->right_plan.get(), depth + 1);
      } else if (const auto* q = std::get_if<LO::SubqueryFilter>(&op.kind)) {
        if (q->subquery_plan) work.emplace_back(q->subquery_plan.get(), depth + 1);
      }
    }
  }
  return deepest;
}

Result<OperatorPtr> optimize_and_compile(const LogicalPlan& plan, const ExecContext& ctx,
                                         const CostEstimator& estimator) {
  static_assert(kMaxNestingDepth == 64, "the message names the depth");
  // Comes before compile, which recurses once per level and so relies on this bound for its stack
  // use. Depth 64 is accepted, 65 refused.
  if (plan_depth(plan) > kMaxNestingDepth) return fail(iql_error("query plan nested deeper than 64 levels"));
  return compile(plan, ctx, estimator);
}

}  // namespace quelm::query

/*
 * Lowers a parsed query or SELECT into a LogicalPlan by appending operators in pipeline order: the
 * source first, then filters, then the later stages. The statements are taken by value and their
 * strings moved out, so lowering consumes its input. Joins and subqueries become boxed sub-plans
 * built by recursion, one call level per nesting level. The destructor walks the same tree with a
 * heap work list instead.
 */
#include "query/logical_plan.h"

#include <memory>
#include <utility>

namespace quelm::query {

namespace {

// Moves the sub-plans of one plan to the work list without descending into them. An operator kind
// that gains a boxed plan must be added both here and in has_children, or its sub-plans are
// destroyed recursively again.
void take_children(LogicalPlan& plan, std::vector<std::unique_ptr<LogicalPlan>>& work) {
  for (LogicalOperator& op : plan.operators) {
    if (auto* join = std::get_if<LogicalOperator::Join>(&op.kind)) {
      if (auto left = join->left_plan.release_owned()) work.push_back(std::move(left));
      if (auto right = join->right_plan.release_owned()) work.push_back(std::move(right));
    } else if (auto* filter = std::get_if<LogicalOperator::SubqueryFilter>(&op.kind)) {
      if (auto sub = filter->subquery_plan.release_owned()) work.push_back(std::move(sub));
    }
  }
}

// Lets a plan without sub-plans, the common leaf, skip the work list.
bool has_children(const LogicalPlan& plan) {
  for (const LogicalOperator& op : plan.operators) {
    if (std::holds_alternative<LogicalOperator::Join>(op.kind) ||
        std::holds_alternative<LogicalOperator::SubqueryFilter>(op.kind)) {
      return true;
    }
  }
  return false;
}

LogicalOperator lower(Condition condition) {
  return std::visit(
      [](auto&& c) -> LogicalOperator {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Condition::Relational>) {
          return {LogicalOperator::FilterRelational{std::move(c.field), c.op, c.value.to_field_value()}};
        } else if constexpr (std::is_same_v<C, Condition::VectorSim>) {
          // The query is carried over as text; no vector is computed here.
          return {LogicalOperator::VectorSearch{std::move(c.field), std::move(c.query), c.min_score}};
        } else {
          // The catch-all branch: a new Condition kind that also has field and query members would
          // compile and silently become a TextFilter.
          return {LogicalOperator::TextFilter{std::move(c.field), std::move(c.query)}};
        }
      },
      std::move(condition.kind));
}

// Keeps the written order, one operator per condition; an absent WHERE clause adds nothing.
void append_conditions(LogicalPlan& plan, std::optional<std::vector<Condition>>& conditions) {
  if (!conditions) return;
  for (Condition& condition : *conditions) plan.operators.push_back(lower(std::move(condition)));
}

}  // namespace

// Children move onto a work list before their parent dies, so depth costs heap, not stack.
LogicalPlan::~LogicalPlan() {
  if (!has_children(*this)) return;
  std::vector<std::unique_ptr<LogicalPlan>> work;
  take_children(*this, work);
  while (!work.empty()) {
    std::unique_ptr<LogicalPlan> plan = std::move(work.back());
    work.pop_back();
    // Must run before plan goes out of scope at the end of this pass, so that its own destructor
    // finds no sub-plans left to destroy.
    take_children(*plan, work);
  }
}

LogicalPlan into_logical_plan(Query query) {
  LogicalPlan plan;
  plan.operators.push_back({LogicalOperator::Scan{std::move(query.from_entity)}});
  append_conditions(plan, query.where_clause);
  if (query.traversal) {
    Traversal& t = *query.traversal;
    plan.operators.push_back({LogicalOperator::Traverse{t.min_depth, t.max_depth, std::move(t.edge_label)}});
  }
  // Sort goes before Project, so rows can be ranked by a field that is not fetched.
  if (query.rank_by) {
    plan.operators.push_back({LogicalOperator::Sort{std::move(query.rank_by->field), query.rank_by->desc}});
  }
  // A fetch list that is present but empty still yields a Project, unlike the SELECT overload,
  // which tests for emptiness.
  if (query.fetch) plan.operators.push_back({LogicalOperator::Project{std::move(*query.fetch)}});
  plan.enforce_role = std::move(query.owner_role);
  plan.search_profile = std::move(query.search_profile);
  plan.temperature = query.temperature.value_or(0.0f);
  return plan;
}

LogicalPlan into_logical_plan(SelectStatement select) {
  LogicalPlan plan;
  if (auto* single = std::get_if<FromClause::Single>(&select.from.kind)) {
    plan.operators.push_back({LogicalOperator::Scan{std::move(single->entity)}});
  } else {
    // Replaces the whole plan, so it has to come before anything is appended.
    plan = from_clause_to_plain_plan(std::move(select.from));
  }
  append_conditions(plan, select.where_clause);
  for (SubqueryCondition& condition : select.subquery_conditions) {
    LogicalOperator::SubqueryFilter filter;
    filter.field = std::move(condition.field);
    filter.op = condition.op;
    // The subquery is lowered as a full SELECT, so its projections, conditions and temperature
    // stay in its own plan and do not reach the outer one.
    filter.subquery_plan = Box<LogicalPlan>(into_logical_plan(std::move(*condition.subquery)));
    plan.operators.push_back({std::move(filter)});
  }
  if (!select.projections.empty()) {
    plan.operators.push_back({LogicalOperator::Project{std::move(select.projections)}});
  }
  plan.temperature = select.temperature.value_or(0.0f);
  return plan;
}

// Each side becomes a plan of its own. When the left side is itself a join of a and b, and the
// right side is c, the result is one Join whose left plan holds a Join of two Scans and whose
// right plan holds a Scan of c.
LogicalPlan from_clause_to_plain_plan(FromClause from) {
  LogicalPlan plan;
  if (auto* single = std::get_if<FromClause::Single>(&from.kind)) {
    plan.operators.push_back({LogicalOperator::Scan{std::move(single->entity)}});
    return plan;
  }
  auto& join = std::get<FromClause::Join>(from.kind);
  LogicalOperator::Join op;
  op.left_plan = Box<LogicalPlan>(from_clause_to_plain_plan(std::move(*join.left)));
  op.right_plan = Box<LogicalPlan>(from_clause_to_plain_plan(std::move(*join.right)));
  op.left_field = std::move(join.left_field);
  op.right_field = std::move(join.right_field);
  plan.operators.push_back({std::move(op)});
  return plan;
}

}  // namespace quelm::query

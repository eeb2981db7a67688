// The planner: turns one logical plan into the root of a tree of physical operators.
//
// From the leaves up a compiled plan reads: the base (a nested-loop join of the two compiled
// sides when the plan has a Join, else a scan of the entity, "*" without one), one filter
// holding every relational condition ordered by estimated selectivity (most selective first,
// equal estimates in plan order, NaN last), the subquery filters, the text filters, the sort,
// the projection, the limit, and the extension operators (de-duplication) through the
// operator registry. Of Scan, Sort, Project, Limit and Join the last one of a plan counts.
// The search profile's Keyword mode drops similarity conditions, its Vector mode drops text
// conditions.
//
// Selectivity only orders the filters: every condition is applied, whatever its estimate.
//
// The scan of a plan without a Join reads a field index instead of every stored node
// (PhysicalIndexScan, index_scan_operator.h) when the source keeps one, the entity is "*" or a
// name, and a relational condition is one the index answers: the first such in the filter's
// order. The filter above it still applies every condition, that one included: the rows are the
// scan's, in the partition's key order.
//
// Refused with an Iql error, before any operator is built:
//   - a plan nested deeper than kMaxNestingDepth levels (each join side and each subquery is
//     one level): "query plan nested deeper than 64 levels";
//   - a Traverse anywhere: "SIGUE traversal is not supported";
//   - a similarity condition left after the profile: "vector similarity conditions are not
//     supported";
//   - a subquery that does not name the field it returns (no projection, or an empty one):
//     "a subquery must name the field it returns".
// A failure of the operator registry comes back as it is.
//
// Runs on the caller's thread and reads nothing stored; its only reads are the selectivity
// estimates. The tree it returns holds the context's source and budget.
#pragma once

#include "base/result.h"
#include "db/cost_estimator.h"
#include "query/logical_plan.h"
#include "query/physical_operator.h"

namespace quelm::query {

Result<OperatorPtr> optimize_and_compile(const LogicalPlan& plan, const ExecContext& ctx,
                                         const CostEstimator& estimator);

// The nesting depth of a plan: 0 for a plan without sub-plans, else one more than its deepest
// join side or subquery. Computed with a work list, whatever the depth.
size_t plan_depth(const LogicalPlan& plan);

}  // namespace quelm::query

// Plan execution under the memory guard.
#include <utility>

#include "api/executor.h"
#include "api/log_targets.h"
#include "api/memory_guard.h"
#include "base/log.h"
#include "db/cost_estimator.h"
#include "query/debug.h"
#include "query/engine_node_source.h"
#include "query/planner.h"

namespace quelm::api {

namespace {

using LO = query::LogicalOperator;

constexpr std::string_view kRetiredEntityPrefix = "Conflict#";
constexpr std::string_view kAdminRole = "admin";

bool scans_retired_entity(const query::LogicalPlan& plan) {
  for (const query::LogicalOperator& op : plan.operators) {
    const auto* scan = std::get_if<LO::Scan>(&op.kind);
    if (scan != nullptr && scan->entity.starts_with(kRetiredEntityPrefix)) return true;
  }
  return false;
}

// Whether a row may be shown to `role`: "admin" sees every row, any other role the rows whose
// "_owner_role" text is the role.
bool role_admits(const std::optional<std::string>& role, const UnifiedNode& row) {
  if (!role || *role == kAdminRole) return true;
  const FieldValue* owner = row.get_field("_owner_role");
  const std::string* text = owner ? owner->get_if<FieldKind::String>() : nullptr;
  return text != nullptr && *text == *role;
}

}  // namespace

Result<std::vector<UnifiedNode>> Executor::execute_plan(query::LogicalPlan plan) {
  if (log_enabled()) log_info(kExecutorTarget, "execute_plan", {{"plan", query::debug_string(plan)}});
  clamp_traversal_depth(plan);
  auto rows = run_plan(plan);
  if (!rows) log_error(kExecutorTarget, "error", {{"error", rows.error().message()}});
  return rows;
}

Result<std::vector<UnifiedNode>> Executor::run_plan(const query::LogicalPlan& plan) {
  const uint64_t peak = estimate_plan_peak(plan, engine_estimate_inputs(*engine_));
  const Reservation reservation = QUELM_TRY(Reservation::reserve(peak));
  if (scans_retired_entity(plan)) {
    return fail(err::Iql{ChainedError::from_message(
        "Conflict# entity scans are not supported (governance framework archived 2024-06).")});
  }

  query::ExecContext ctx;
  // A plan reads its candidates in chunks, most of which its filters may drop: what a chunk
  // holds says nothing of what is used together, so it is not reported as read together.
  ctx.source = std::make_shared<query::EngineNodeSource>(engine_, NodeReadOptions{.record_co_access = false});
  ctx.budget = std::make_shared<query::MemoryBudget>(reservation.room());
  const CostEstimator estimator(engine_->field_counts().value, engine_->field_counts().mu, engine_->index());
  query::OperatorPtr root = QUELM_TRY(query::optimize_and_compile(plan, ctx, estimator));

  QUELM_TRY(root->open());
  std::vector<UnifiedNode> rows;
  while (true) {
    std::optional<UnifiedNode> row = QUELM_TRY(root->next());
    if (!row) break;
    if (role_admits(plan.enforce_role, *row)) rows.push_back(std::move(*row));
  }
  QUELM_TRY(root->close());
  return rows;
}

}  // namespace quelm::api

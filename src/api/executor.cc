/*
 * Turns query text into a parsed statement, checks the process-wide memory counter, and dispatches
 * on the statement's type. Graph queries and SELECTs become logical plans whose rows pass through
 * filters here before they are returned; the write statements go to one handler each. Graph
 * queries lose low-confidence summaries and then rows outside their AS OF time, while SELECTs get
 * the time filter alone. Failures travel back as Result values and are logged on the way.
 */
#include "api/executor.h"

#include <type_traits>
#include <utility>

#include "api/log_targets.h"
#include "api/memory_guard.h"
#include "base/log.h"
#include "db/record_mapping.h"
#include "query/debug.h"
#include "query/iql.h"

namespace quelm::api {

namespace {

constexpr std::string_view kSemanticSummaryType = "SemanticSummary";

// Hands the result back unchanged, so a return statement can log an error and pass it on in one
// expression.
template <class T>
Result<T> log_failure(Result<T> result) {
  if (!result) log_error(kExecutorTarget, "error", {{"error", result.error().message()}});
  return result;
}

// A time field holding an integer of at least `min`, as an unsigned time.
std::optional<uint64_t> time_field(const UnifiedNode& row, std::string_view name, int64_t min) {
  const FieldValue* value = row.get_field(name);
  if (value == nullptr) return std::nullopt;
  const int64_t* i = value->get_if<FieldKind::Int>();
  // An absent field, one of another kind and one below min all look the same to the caller. Both
  // minimums in use, 0 and 1, also keep negatives from the cast, which would turn -1 into
  // 18446744073709551615.
  if (i == nullptr || *i < min) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

bool valid_at(const UnifiedNode& row, uint64_t t) {
  // The minimum of 1 makes a stored 0 count as unset, so the creation time decides: valid-at 0
  // with created-at 500 hides the row at t = 400.
  std::optional<uint64_t> start = time_field(row, record_field::kValidAtMs, 1);
  if (!start) start = time_field(row, record_field::kCreatedAtMs, 0);
  if (!start) return true;
  if (*start > t) return false;
  const std::optional<uint64_t> end = time_field(row, record_field::kInvalidAtMs, 0);
  // The end is exclusive and the start inclusive: with start 100 and end 200, the row passes at
  // 100 and 199 but not at 200.
  return !(end && *end <= t);
}

bool is_low_confidence_summary(const UnifiedNode& row) {
  const FieldValue* type = row.get_field("type");
  const std::string* text = type ? type->get_if<FieldKind::String>() : nullptr;
  // The comparison is strict, so a summary scoring exactly the floor stays.
  return text != nullptr && *text == kSemanticSummaryType && row.confidence_score < kSummaryConfidenceFloor;
}

}  // namespace

Result<QueryResult> Executor::execute_hybrid(std::string_view query_string) {
  if (log_enabled()) log_info(kExecutorTarget, "execute_hybrid", {{"query_string", query_string}});
  auto statement = query::parse_iql_statement(query_string);
  if (!statement) return log_failure<QueryResult>(fail(std::move(statement).error()));
  auto result = execute_statement(std::move(*statement));
  return result ? std::move(result) : log_failure(std::move(result));
}

Result<QueryResult> Executor::execute_statement(query::Statement statement) {
  if (log_enabled())
    log_info(kExecutorTarget, "execute_statement", {{"statement", query::debug_string(statement)}});
  // Checked before dispatch, so writes are refused as well as reads; a counter exactly at the
  // limit still passes.
  if (allocated_bytes().load(std::memory_order_acquire) > kSoftMemoryLimit) {
    return log_failure<QueryResult>(fail(oom_guard_error()));
  }
  return log_failure(run_statement(std::move(statement)));
}

Result<QueryResult> Executor::run_statement(query::Statement statement) {
  return std::visit(
      [this](auto&& s) -> Result<QueryResult> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, query::Query>) {
          return execute_query(std::move(s));
        } else if constexpr (std::is_same_v<S, query::SelectStatement>) {
          // Copied out first because the next line moves the statement into the plan.
          const std::optional<uint64_t> as_of_ms = s.as_of_ms;
          std::vector<UnifiedNode> rows = QUELM_TRY(execute_plan(query::into_logical_plan(std::move(s))));
          return QueryResult{QueryResult::Read{filter_valid_at(std::move(rows), as_of_ms)}};
        } else if constexpr (std::is_same_v<S, query::InsertStatement>) {
          return insert_node(std::move(s));
        } else if constexpr (std::is_same_v<S, query::UpdateStatement>) {
          return update_node(std::move(s));
        } else if constexpr (std::is_same_v<S, query::DeleteStatement>) {
          return delete_node(s);
        } else if constexpr (std::is_same_v<S, query::RelateStatement>) {
          return relate(s);
        } else {
          // A new alternative in the statement variant stops compilation here until it gets its
          // own branch.
          static_assert(std::is_same_v<S, query::InsertMessageStatement>);
          return insert_message(std::move(s));
        }
      },
      std::move(statement));
}

Result<QueryResult> Executor::execute_query(query::Query query) {
  const std::optional<uint64_t> as_of_ms = query.as_of_ms;
  std::vector<UnifiedNode> rows = QUELM_TRY(execute_plan(query::into_logical_plan(std::move(query))));
  // Runs before the time filter, so a dropped summary is warned about even if AS OF would have
  // excluded it.
  rows = filter_low_confidence_summaries(std::move(rows));
  return QueryResult{QueryResult::Read{filter_valid_at(std::move(rows), as_of_ms)}};
}

std::vector<UnifiedNode> Executor::filter_valid_at(std::vector<UnifiedNode> rows,
                                                   std::optional<uint64_t> as_of_ms) {
  if (!as_of_ms) return rows;
  std::erase_if(rows, [t = *as_of_ms](const UnifiedNode& row) { return !valid_at(row, t); });
  return rows;
}

std::vector<UnifiedNode> filter_low_confidence_summaries(std::vector<UnifiedNode> rows) {
  // The predicate runs once per row, so its logging gives one warning per dropped summary; the
  // remaining rows keep their order.
  std::erase_if(rows, [](const UnifiedNode& row) {
    if (!is_low_confidence_summary(row)) return false;
    log_warn(kExecutorTarget, "warning",
             {{"message",
               fmt::format("[Executor] Supervised mode: Low-confidence summary detected (ID {}). Skipping.",
                           u128_to_string(row.id))}});
    return true;
  });
  return rows;
}

}  // namespace quelm::api

// The statement executor: one IQL statement text in, one result out. Editing statements are
// applied to the storage engine at once; graph queries and SELECT statements are lowered to a
// logical plan and run under the process-wide memory guard (memory_guard.h).
//
// An Executor lives for one call of the handle's query and holds only the engine. Statements
// refuse all work while the guard's counter is above kSoftMemoryLimit. The executor does not
// check read-only mode: the engine refuses the writes.
//
// Writes: INSERT NODE, UPDATE and DELETE replace or delete one node, RELATE adds one edge
// record to its source and INSERT MESSAGE stores one new node, each storing at most one node as
// its last step. Each holds its node's lock (node_writes.h) from its read to its store, and
// keeps the derived indexes of a node that is a memory record in step.
//
// Thread-safety: an Executor is used by one thread; any number of executors run at once over
// one engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/node.h"
#include "query/ast.h"
#include "query/logical_plan.h"
#include "storage/engine/storage_engine.h"

namespace quelm::api {

// The label under which a message points at its thread.
inline constexpr std::string_view kThreadEdgeLabel = "belongs_to_thread";
inline constexpr std::string_view kIqlDeleteReason = "IQL Manual Deletion";
// Graph queries drop "SemanticSummary" rows scoring below this.
inline constexpr float kSummaryConfidenceFloor = 0.4f;

// What a write statement did: the node it wrote, a message naming it and the nodes affected.
struct WriteResult {
  std::optional<NodeId> node_id;
  std::string message;
  uint64_t affected_nodes = 0;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// The rows of a query, in the order the plan produced them.
template <class Row>
struct ReadResult {
  std::vector<Row> nodes;
  friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

// The result of one statement: the rows of a query, or what a write did.
template <class Row>
struct BasicQueryResult {
  using Read = ReadResult<Row>;
  using Write = WriteResult;
  std::variant<Read, Write> kind;
  friend bool operator==(const BasicQueryResult&, const BasicQueryResult&) = default;
};
using QueryResult = BasicQueryResult<UnifiedNode>;

class Executor {
 public:
  explicit Executor(std::shared_ptr<StorageEngine> engine) : engine_(std::move(engine)) {}

  // Strips leading White_Space; "(" is refused (Iql); a parse failure is IqlParse with its line
  // and column; otherwise execute_statement.
  Result<QueryResult> execute_hybrid(std::string_view query_string);

  // ResourceLimit when the guard's counter is above its limit; otherwise runs the statement.
  // Errors of the engine, the plan and the guard come back unchanged; besides them UPDATE fails
  // with NotFound "node", RELATE with "source_node" or "target_node"
  // (a deleted target and one never stored alike).
  Result<QueryResult> execute_statement(query::Statement statement);

  // Clamps deep traversals above temperature 0.8, reserves the plan's estimated peak on the
  // guard's counter (ResourceLimit when it does not fit), refuses scans of "Conflict#"
  // entities, compiles, drains and role-filters the rows, and releases the reservation on
  // every exit. The plan's memory budget is the room left under the limit at its reservation.
  Result<std::vector<UnifiedNode>> execute_plan(query::LogicalPlan plan);

  // execute_plan of the query's plan, without low-confidence summaries, at its AS OF time.
  Result<QueryResult> execute_query(query::Query query);

  // The rows valid at as_of_ms (all of them without one): a row passes unless it has a start
  // (__quelm_valid_at_ms above 0, else __quelm_created_at_ms) after as_of_ms, or an end
  // (__quelm_invalid_at_ms) at or before it.
  static std::vector<UnifiedNode> filter_valid_at(std::vector<UnifiedNode> rows,
                                                  std::optional<uint64_t> as_of_ms);

 private:
  Result<QueryResult> run_statement(query::Statement statement);
  Result<QueryResult> insert_node(query::InsertStatement s);
  Result<QueryResult> update_node(query::UpdateStatement s);
  Result<QueryResult> delete_node(const query::DeleteStatement& s);
  Result<QueryResult> relate(const query::RelateStatement& s);
  Result<QueryResult> insert_message(query::InsertMessageStatement s);
  Result<std::vector<UnifiedNode>> run_plan(const query::LogicalPlan& plan);

  std::shared_ptr<StorageEngine> engine_;
};

// Drops rows of type "SemanticSummary" whose confidence is below kSummaryConfidenceFloor.
std::vector<UnifiedNode> filter_low_confidence_summaries(std::vector<UnifiedNode> rows);

}  // namespace quelm::api

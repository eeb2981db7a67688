/*
 * Carries out single operations on the graph behind a database handle: running a statement,
 * storing, deleting or reading a node, and linking two nodes. Each operation logs its arguments,
 * then does its work in a lambda called on the spot, whose result passes through one helper that
 * logs a failure. Writers refuse a read-only handle, take the engine, prepare what they will store
 * and only then lock the nodes concerned. The engine is held by shared pointer until the operation
 * ends, and results leave as records that name their edge labels instead of giving label ids.
 */
#include "api/graph_api.h"

#include <algorithm>
#include <utility>

#include "api/log_targets.h"
#include "api/node_writes.h"
#include "base/log.h"
#include "db/validation.h"

namespace quelm::api {

namespace {

// Takes the result by value and hands it back unchanged, so it can wrap any operation's lambda,
// those returning Status included.
template <class T>
Result<T> logged(Result<T> result) {
  if (!result) log_error(kGraphApiTarget, "error", {{"error", result.error().message()}});
  return result;
}

// Called ahead of engine_handle in the writers, so a handle that is both read-only and closed
// reports read-only.
Status refuse_read_only(const Embedded& db) {
  if (db.read_only()) return fail(read_only_handle_error());
  return ok();
}

// Keeps content, vector components and field values out of the log: only presence and sizes are
// written. Three floats and two fields without content end in "content: None, vector: 3 dims,
// fields: 2 }".
std::string describe(const NodeInput& input) {
  return fmt::format("NodeInput {{ id: {}, content: {}, vector: {}, fields: {} }}", u128_to_string(input.id),
                     input.content ? "Some" : "None",
                     input.vector ? fmt::format("{} dims", input.vector->size()) : std::string("None"),
                     input.fields.size());
}

// An empty or all-zero vector leaves both the vector and its flag unset, and -0.0 counts as zero.
// {0, 0.5} is kept whole, its zero included.
UnifiedNode node_of(NodeInput input) {
  UnifiedNode node(input.id);
  if (input.content) node.set_field("content", FieldValue::string(std::move(*input.content)));
  for (const auto& [name, value] : input.fields) node.set_field(name, value.to_field_value());
  const auto nonzero = [](float c) { return c != 0.0f; };  // NaN too
  if (input.vector && std::any_of(input.vector->begin(), input.vector->end(), nonzero)) {
    node.vector = VectorRepresentations::full(std::move(*input.vector));
    node.flags |= UnifiedNode::kFlagKeepVector;
  }
  return node;
}

// A write result passes through as it is; any other kind is taken to be rows. The label names are
// fetched once for all rows rather than once per row.
NodeQueryResult to_records(QueryResult result, const StorageEngine& engine) {
  if (auto* write = std::get_if<QueryResult::Write>(&result.kind)) return NodeQueryResult{std::move(*write)};
  auto& rows = std::get<QueryResult::Read>(result.kind).nodes;
  // Taken after the rows were read, so every label id they carry is named.
  const std::vector<std::string> names = engine.label_names();
  NodeQueryResult::Read read;
  read.nodes.reserve(rows.size());
  for (UnifiedNode& row : rows) read.nodes.push_back(unified_to_record(std::move(row), names));
  return NodeQueryResult{std::move(read)};
}

// The change that appends `edges` to node `id`, which must be stored (else NodeNotFound).
NodeChange appending(NodeId id, std::vector<Edge> edges) {
  // The edges are copied into the node, not moved out of the closure, so calling the change again
  // would append the same edges.
  return [id, edges = std::move(edges)](std::optional<UnifiedNode> node) -> Result<std::optional<UnifiedNode>> {
    if (!node) return fail(err::NodeNotFound{id});
    node->edges.insert(node->edges.end(), edges.begin(), edges.end());
    return node;
  };
}

// The edge record on the source and its reverse on the target, written as one when the two
// differ (one log commit); a loop is one node's write holding both.
Status append_edge_pair(StorageEngine& engine, NodeId source_id, NodeId target_id, uint32_t label_id, float w,
                        uint64_t created) {
  // For an edge from 5 to 9, node 5 gets a record naming 9 and node 9 gets one naming 5 with the
  // reverse mark. Label, weight and creation time must be the same in both, as they describe one
  // edge.
  const Edge out{target_id, label_id, w, false, created};
  const Edge in{source_id, label_id, w, true, created};
  if (source_id == target_id) return edit_node(engine, source_id, appending(source_id, {out, in}), "add_edge");
  return edit_node_pair(engine, source_id, appending(source_id, {out}), target_id, appending(target_id, {in}),
                        "add_edge");
}

}  // namespace

Result<NodeQueryResult> query(const Embedded& db, std::string_view query_text) {
  if (log_enabled()) log_info(kGraphApiTarget, "query", {{"query", query_text}});
  // QUELM_TRY returns from the lambda, not from the function, so every early failure still reaches
  // logged. Moving such a call outside the lambda would return its error without an event.
  return logged([&]() -> Result<NodeQueryResult> {
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    // The executor is given the pointer without a move, because to_records still needs the engine
    // for the label names.
    QueryResult result = QUELM_TRY(Executor(engine).execute_hybrid(query_text));
    return to_records(std::move(result), *engine);
  }());
}

Status insert_node(const Embedded& db, NodeInput input) {
  if (log_enabled()) log_info(kGraphApiTarget, "insert_node", {{"input", describe(input)}});
  return logged([&]() -> Status {
    QUELM_TRY(refuse_read_only(db));
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    // The id is copied out first: the next line moves from `input`, yet the lock and the write
    // both need the id.
    const NodeId id = input.id;
    const UnifiedNode node = node_of(std::move(input));
    const NodeLockGuard lock(id);
    return write_node(
        *engine, id,
        [&node](std::optional<UnifiedNode>) -> Result<std::optional<UnifiedNode>> { return node; },
        "insert_node");
  }());
}

Status delete_node(const Embedded& db, NodeId id, std::string_view reason) {
  if (log_enabled())
    log_info(kGraphApiTarget, "delete_node", {{"id", u128_to_string(id)}, {"reason", reason}});
  return logged([&]() -> Status {
    QUELM_TRY(refuse_read_only(db));
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    // The lock lives until write_node has returned its result, so no other holder of this node's
    // lock can step in before the deletion is done.
    const NodeLockGuard lock(id);
    return write_node(
        *engine, id,
        [](std::optional<UnifiedNode>) -> Result<std::optional<UnifiedNode>> { return std::nullopt; },
        reason);
  }());
}

Status add_edge(const Embedded& db, NodeId source_id, NodeId target_id, std::string_view label,
                std::optional<float> weight, std::optional<uint64_t> created_at_ms) {
  if (log_enabled()) {
    log_info(kGraphApiTarget, "add_edge",
             {{"source_id", u128_to_string(source_id)},
              {"target_id", u128_to_string(target_id)},
              {"label", label},
              {"weight", weight ? fmt::format("{}", *weight) : "None"},
              {"created_at_ms", created_at_ms ? fmt::format("{}", *created_at_ms) : "None"}});
  }
  return logged([&]() -> Status {
    QUELM_TRY(refuse_read_only(db));
    // The default of 1.0 goes through the same check as a given weight. A refused weight leaves no
    // trace, since the label is interned only afterwards.
    const float w = weight.value_or(1.0f);
    QUELM_TRY(validate_edge_weight(w));
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    const uint32_t label_id = QUELM_TRY(engine->intern_label(label));
    // Presence decides, not the value: an explicit 0 is kept as the creation time.
    const uint64_t created = created_at_ms ? *created_at_ms : now_ms();
    // One guard takes both ids together. Two guards taken one after the other, source first, could
    // deadlock with a call linking the same nodes the other way round.
    const NodeLockGuard lock(source_id, target_id);
    return append_edge_pair(*engine, source_id, target_id, label_id, w, created);
  }());
}

Result<std::optional<NodeRecord>> get_node(const Embedded& db, NodeId id) {
  if (log_enabled()) log_info(kGraphApiTarget, "get_node", {{"id", u128_to_string(id)}});
  return logged([&]() -> Result<std::optional<NodeRecord>> {
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    std::optional<UnifiedNode> node = QUELM_TRY(engine->get(id));
    // An unknown id is a success holding an empty optional, so it logs no error event; only a
    // failed read does.
    if (!node) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(unified_to_record(std::move(*node), engine->label_names()));
  }());
}

}  // namespace quelm::api

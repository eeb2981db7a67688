// The editing statements: each stores or deletes at most one node, as its last step.
#include <chrono>
#include <utility>

#include "api/executor.h"
#include "api/log_targets.h"
#include "api/node_writes.h"
#include "base/log.h"
#include "db/validation.h"

namespace quelm::api {

namespace {

// The kind tells the caller which id of the statement was missing: relate uses "source_node" and
// "target_node", update_node plain "node".
Error not_found(std::string_view kind, NodeId id) {
  return Error::not_found(std::string(kind), u128_to_string(id));
}

// Touches only the fields named in the statement. update_node relies on this for a partial edit,
// since whatever else the stored node holds stays as it was.
void set_fields(UnifiedNode& node, const query::FieldMap& fields) {
  for (const auto& [name, value] : fields) node.set_field(name, value.to_field_value());
}

// The flag is or-ed in, so the flags a stored node already carries survive an update of its
// vector.
void set_vector(UnifiedNode& node, std::vector<float> vector) {
  node.vector = VectorRepresentations::full(std::move(vector));
  node.flags |= UnifiedNode::kFlagKeepVector;
}

// `affected` is the figure the caller states; nothing is counted here.
QueryResult written(NodeId id, std::string message, uint64_t affected) {
  return QueryResult{QueryResult::Write{id, std::move(message), affected}};
}

// Microseconds since the Unix epoch; 0 before it.
NodeId now_micros() {
  // The sign is tested while the count is still signed: a clock set before 1970 gives a negative
  // count, which the cast to unsigned would turn into a huge id. 1.5 seconds after the epoch gives
  // 1500000.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros > 0 ? NodeId(static_cast<uint64_t>(micros)) : NodeId(0);
}

}  // namespace

// Builds the whole node before taking the lock, so the lock covers only the write. The callback
// ignores the stored node and hands back a copy of the new one, carrying nothing over from an
// earlier node of that id. A text without a vector is stored as it is, with a warning.
Result<QueryResult> Executor::insert_node(query::InsertStatement s) {
  UnifiedNode node(s.node_id);
  node.set_field("type", FieldValue::string(std::move(s.node_type)));
  set_fields(node, s.fields);
  if (!s.vector && s.fields.contains("text")) {
    log_warn(kExecutorTarget, "warning",
             {{"message", "LLM feature disabled: skipping automatic embedding generation"}});
  }
  if (s.vector) set_vector(node, std::move(*s.vector));

  const NodeLockGuard lock(s.node_id);
  QUELM_TRY(write_node(
      *engine_, s.node_id,
      [&node](std::optional<UnifiedNode>) -> Result<std::optional<UnifiedNode>> { return node; },
      kIqlDeleteReason));
  return written(s.node_id, fmt::format("Node {} inserted.", u128_to_string(s.node_id)), 1);
}

// A partial edit: the callback changes the stored node and returns it, so edges and unnamed fields
// remain. The lock is taken before the read, or an edit made between read and store would be lost.
// The vector is copied, not moved, which leaves the statement intact.
Result<QueryResult> Executor::update_node(query::UpdateStatement s) {
  const NodeId id = s.node_id;
  const NodeLockGuard lock(id);
  QUELM_TRY(edit_node(
      *engine_, id,
      [&s](std::optional<UnifiedNode> stored) -> Result<std::optional<UnifiedNode>> {
        // Unlike insert_node, an update never creates a node: an unknown id fails here, before
        // anything is changed.
        if (!stored) return fail(not_found("node", s.node_id));
        set_fields(*stored, s.fields);
        if (s.vector) set_vector(*stored, *s.vector);
        return stored;
      },
      kIqlDeleteReason));
  return written(id, fmt::format("Node {} updated.", u128_to_string(id)), 1);
}

// Returning nullopt from the callback is what asks for deletion. The stored node is not looked at,
// so the reply reports 1 affected even when the id had no node.
Result<QueryResult> Executor::delete_node(const query::DeleteStatement& s) {
  const NodeLockGuard lock(s.node_id);
  QUELM_TRY(write_node(
      *engine_, s.node_id,
      [](std::optional<UnifiedNode>) -> Result<std::optional<UnifiedNode>> { return std::nullopt; },
      kIqlDeleteReason));
  return written(s.node_id, fmt::format("Node {} deleted.", u128_to_string(s.node_id)), 1);
}

Result<QueryResult> Executor::relate(const query::RelateStatement& s) {
  // The target is only checked to exist. A deleted node leaves no mark of its own (its record
  // goes from the default partition and nothing records the id), so a deleted target and one
  // never stored are refused alike.
  auto check_target = [this, &s]() -> Status {
    const std::optional<UnifiedNode> target = QUELM_TRY(engine_->get(s.target_id));
    if (target) return ok();
    return fail(not_found("target_node", s.target_id));
  };

  // The weight needs no stored data, so a bad one is refused before the lock is taken and before
  // any node is read.
  if (s.weight) QUELM_TRY(validate_edge_weight(*s.weight));
  const NodeLockGuard lock(s.source_id);
  QUELM_TRY(edit_node(
      *engine_, s.source_id,
      [&](std::optional<UnifiedNode> source) -> Result<std::optional<UnifiedNode>> {
        // The order decides which error is given: with both nodes absent, the source is the one
        // reported. The label is interned last, so a statement refused for a missing node adds no
        // label.
        if (!source) return fail(not_found("source_node", s.source_id));
        QUELM_TRY(check_target());
        const uint32_t label = QUELM_TRY(engine_->intern_label(s.label));
        if (s.weight) {
          source->add_weighted_edge(s.target_id, label, *s.weight);
        } else {
          source->add_edge(s.target_id, label);
        }
        return source;
      },
      kIqlDeleteReason));
  return written(
      s.source_id,
      fmt::format("Edge related from {} to {}.", u128_to_string(s.source_id), u128_to_string(s.target_id)),
      1);
}

// The message's id is the current time in microseconds, not one given by the statement. The link
// to the thread is an edge on the message itself; the thread node is neither read nor changed, so
// only the message's id is locked.
Result<QueryResult> Executor::insert_message(query::InsertMessageStatement s) {
  const NodeId id = now_micros();
  UnifiedNode node(id);
  node.set_field("type", FieldValue::string("Message"));
  node.set_field("role", FieldValue::string(std::move(s.msg_role)));
  node.set_field("content", FieldValue::string(std::move(s.content)));
  node.add_edge(s.thread_id, QUELM_TRY(engine_->intern_label(kThreadEdgeLabel)));

  const NodeLockGuard lock(id);
  QUELM_TRY(write_node(
      *engine_, id,
      [&node](std::optional<UnifiedNode>) -> Result<std::optional<UnifiedNode>> { return node; },
      kIqlDeleteReason));
  return written(id,
                 fmt::format("Message {} inserted and linked to Thread {}.", u128_to_string(id),
                             u128_to_string(s.thread_id)),
                 2);
}

}  // namespace quelm::api

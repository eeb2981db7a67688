// The database handle's node members: IQL statements (query), and the node and edge
// operations that work on stored nodes by their 128-bit ids, apart from the namespace-and-key
// record API. Each takes the engine from the handle (NotInitialized once it is closed); the
// writing ones refuse a read-only handle first (Validation "read_only"). Failures are logged
// as error events in target quelmdb::sdk::api::graph and returned unchanged.
//
// Edges: add_edge writes two edge records, one on the source pointing at the target and a
// mirror (marked reverse) on the target pointing back, appended to the edge lists directly
// (label indexes and flags unchanged), both in one engine write (one log commit) when neither
// node is a memory record. IQL RELATE writes only the source's record.
//
// Thread-safety: every operation may run on any thread on any copy of the handle. Each
// node write holds its nodes' locks from read to store (node_writes.h): edits of one node from
// several threads are all kept. A node that is a memory record keeps its derived indexes in
// step when insert_node or delete_node replaces or deletes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/executor.h"
#include "base/id128.h"
#include "base/result.h"
#include "db/embedded.h"
#include "db/graph_record.h"
#include "model/value.h"

namespace quelm::api {

// The node insert_node stores.
struct NodeInput {
  NodeId id = 0;
  std::optional<std::string> content;
  std::optional<std::vector<float>> vector;
  std::map<std::string, Value> fields;  // by name; "content" here replaces `content`
};

// The result of query: the rows as NodeRecords (edge labels by name), or what a write did.
using NodeQueryResult = BasicQueryResult<NodeRecord>;

// Runs one IQL statement (Executor::execute_hybrid). Not refused read-only: the engine
// refuses IQL writes itself.
Result<NodeQueryResult> query(const Embedded& db, std::string_view query_text);

// Stores the node, replacing any node of that id whole (edges included). The vector is kept
// only when some component is not 0.0 (NaN counts as not 0.0).
Status insert_node(const Embedded& db, NodeInput input);

// Deletes the node; an id that no node has is no error.
Status delete_node(const Embedded& db, NodeId id, std::string_view reason);

// Links two stored nodes under `label` (interned before either is read), with `weight`
// (default 1.0) and `created_at_ms` (default now) on both records. NodeNotFound for an absent
// source (nothing written) or target (the source keeps its new record).
Status add_edge(const Embedded& db, NodeId source_id, NodeId target_id, std::string_view label,
                std::optional<float> weight, std::optional<uint64_t> created_at_ms);

// The stored node, or nothing when no node has the id.
Result<std::optional<NodeRecord>> get_node(const Embedded& db, NodeId id);

}  // namespace quelm::api

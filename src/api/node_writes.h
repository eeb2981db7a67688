// How the handle's graph members and IQL statements write nodes: one node at a time, its
// edits serialised per node, and the record layer's derived indexes kept in step with every
// node that is a memory record.
//
// Per-node locks. A read-change-store of a node (UPDATE, RELATE, add_edge) holds the node's
// lock from its read to its store, and so do the whole-node writes (INSERT NODE, DELETE,
// insert_node, delete_node): of two edits of one node neither is lost, and a delete is not
// undone by an edit that read the node before it. The locks are stripes of one process-wide
// table, chosen by a hash of the id; two nodes are locked in stripe order (one stripe when they
// share it), so two writers never wait for each other in a cycle.
//
// Records. A node that decodes as a memory record (before or after the write) has namespace,
// payload, text and sparse postings and statistics beside it. Its write holds the engine's
// derived-index writer lock from the read of the stored node to the update of those indexes,
// as the record layer's own writes do, so that no record write runs in between.
//
// Lock order: node stripes, then the derived-index writer lock, then (inside the engine) the
// insert lock. The record layer takes the writer lock and the insert lock, never a stripe.
//
// Thread-safety: every function may run on any thread at once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/id128.h"
#include "base/result.h"
#include "model/node.h"

namespace quelm {
class StorageEngine;
}  // namespace quelm

namespace quelm::api {

inline constexpr size_t kNodeLockStripes = 256;

// Holds the stripes of one or two nodes until it is destroyed.
class NodeLockGuard {
 public:
  explicit NodeLockGuard(NodeId id);
  NodeLockGuard(NodeId a, NodeId b);
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;  // not owned when both nodes share a stripe
};

size_t node_lock_stripe(NodeId id);

// The node to store in place of the stored one (none when absent), or none to delete the node,
// or an error that ends the write with nothing changed.
using NodeChange = std::function<Result<std::optional<UnifiedNode>>(std::optional<UnifiedNode> stored)>;

// Reads node `id`, applies `change` and stores or deletes (with `delete_reason`) what it returns,
// all under the derived-index writer lock, then updates the derived indexes of the record the
// node held and the record it holds now (either possibly none). A node that holds a record
// after the change is checked as every record write is (validate_record_storable) before it is
// stored, and so is its id when the write names the record anew (validate_record_node_id: a
// record whose name does not derive its id is found by no get, put or delete). The caller
// holds the node's stripe. Errors: the read's, the change's, the checks' (nothing written), the
// engine write's (nothing of the derived indexes changed), or the derived update's (the node
// is written).
Status write_node(StorageEngine& engine, NodeId id, const NodeChange& change, std::string_view delete_reason);

// write_node for edits that rarely touch records (UPDATE, edges): the read and the change run
// without the writer lock, and only when the stored node or the changed one is a record is the
// write done again with write_node. The caller holds the node's stripe.
Status edit_node(StorageEngine& engine, NodeId id, const NodeChange& change, std::string_view delete_reason);

// edit_node for two distinct nodes changed together (the two ends of an edge). When neither is
// a record before or after and both are kept, they are stored as one engine write
// (StorageEngine::insert_all: one log transaction, one sync). Otherwise, and when b's change
// fails (a is then stored and b's error returned), each is edited with edit_node in turn, `a`
// first, as two calls would. The caller holds both nodes' stripes.
Status edit_node_pair(StorageEngine& engine, NodeId a, const NodeChange& change_a, NodeId b,
                      const NodeChange& change_b, std::string_view delete_reason);

}  // namespace quelm::api

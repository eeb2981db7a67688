// MapNodeSource: a NodeSource over a map of nodes, for the graph tests and the graph benchmark.
// get_many answers as the engine's does for nodes it holds in memory: the held nodes among the
// ids, in argument order, a repeated id yielding its node again, an unknown id left out. It
// records the ids of every get_many call and can fail a chosen call.
//
// Edges are written the way the system's two writers write them: add_edge as the handle's edge
// operation (a record on the source and its mirror on the target, label index untouched) and
// relate as IQL RELATE (UnifiedNode::add_weighted_edge on the source only, which also lists the
// target in the source's label index). add_record appends a record as given.
//
// Thread-safe: every member takes the one mutex, so writes may run beside traversals.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/node.h"
#include "query/node_source.h"

namespace quelm::query::testing {

class MapNodeSource final : public NodeSource {
 public:
  // Stores the node, replacing one with the same id.
  void put(UnifiedNode node) {
    std::lock_guard lock(mu_);
    const NodeId id = node.id;
    nodes_.insert_or_assign(id, std::move(node));
  }

  // Makes a live node with this id unless one is held.
  void ensure(NodeId id) {
    std::lock_guard lock(mu_);
    held(id);
  }

  void erase(NodeId id) {
    std::lock_guard lock(mu_);
    nodes_.erase(id);
  }

  // The handle's edge operation: the record on the source, then its mirror on the target.
  void add_edge(NodeId source, NodeId target, uint32_t label = 0, float weight = 1.0f,
                uint64_t created_at_ms = 0) {
    std::lock_guard lock(mu_);
    held(source).edges.push_back(Edge{target, label, weight, false, created_at_ms});
    held(target).edges.push_back(Edge{source, label, weight, true, created_at_ms});
  }

  // IQL RELATE: the source's record alone, through the node's own edge-adding operation.
  void relate(NodeId source, NodeId target, uint32_t label = 0) {
    std::lock_guard lock(mu_);
    held(source).add_edge(target, label);
  }

  // Appends `edge` to the source's list as it is; the target need not be held.
  void add_record(NodeId source, Edge edge) {
    std::lock_guard lock(mu_);
    held(source).edges.push_back(edge);
  }

  // The get_many call with this index (0 = the next one made) fails with `error`.
  void fail_get_many(size_t call, Error error) {
    std::lock_guard lock(mu_);
    failure_ = {call_count_ + call, std::move(error)};
  }

  // The ids of every get_many call so far, in call order.
  std::vector<std::vector<NodeId>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    failure_.reset();
  }
  // Recording costs a copy of every batch; benchmarks turn it off.
  void set_recording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

  Result<std::optional<UnifiedNode>> get(NodeId id) const override {
    std::lock_guard lock(mu_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::optional<UnifiedNode>();
    return std::optional<UnifiedNode>(it->second);
  }

  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    std::lock_guard lock(mu_);
    const size_t call = call_count_++;
    if (recording_) calls_.emplace_back(ids.begin(), ids.end());
    if (failure_ && failure_->first == call) return fail(failure_->second);
    std::vector<UnifiedNode> out;
    out.reserve(ids.size());
    for (NodeId id : ids) {
      const auto it = nodes_.find(id);
      if (it != nodes_.end()) out.push_back(it->second);
    }
    return out;
  }

  Result<std::vector<KeyValue>> scan(BackendPartition) const override { return std::vector<KeyValue>(); }

 private:
  UnifiedNode& held(NodeId id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) it = nodes_.emplace(id, UnifiedNode(id)).first;
    return it->second;
  }

  mutable std::mutex mu_;
  std::unordered_map<NodeId, UnifiedNode, KeyedU128Hash> nodes_;  // guarded by mu_
  mutable std::vector<std::vector<NodeId>> calls_;                // guarded by mu_
  mutable size_t call_count_ = 0;                                 // guarded by mu_
  std::optional<std::pair<size_t, Error>> failure_;               // guarded by mu_: call index, error
  bool recording_ = true;                                         // guarded by mu_
};

}  // namespace quelm::query::testing

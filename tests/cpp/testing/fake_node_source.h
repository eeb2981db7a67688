// A NodeSource over an InMemoryBackend, for the tests and benchmarks of the query operators and
// the graph traversals: nodes are stored whole (UnifiedNode::serialize) under their node key in the
// default partition, deletions are tombstone entries, and any call can be made to fail once
// with a chosen error. Safe for concurrent use, as the interface requires: the backend locks
// itself, the counters are atomic and the planned failures sit behind a mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/node.h"
#include "query/node_source.h"
#include "storage/backend/in_memory_backend.h"

namespace quelm::testing {

class FakeNodeSource final : public query::NodeSource {
 public:
  enum class Call : uint8_t { Get, GetMany, Scan };

  // The in-memory backend's writes do not fail.
  void put(const UnifiedNode& node) {
    const Bytes bytes = node.serialize();
    (void)backend_.put(BackendPartition::Default, node_key(node.id), as_chars(bytes));
  }
  // Deleted as the engine deletes it: the stored node goes.
  void remove(NodeId id) { (void)backend_.del(BackendPartition::Default, node_key(id)); }
  InMemoryBackend& backend() { return backend_; }

  // The nth call of its kind from now on (1 = the next one) fails with `error`.
  void fail_call(Call call, uint64_t nth, Error error) {
    std::lock_guard lock(mu_);
    planned_.insert_or_assign(call, std::pair{count(call) + nth, std::move(error)});
    any_planned_ = true;
  }
  uint64_t calls(Call call) const { return counts_[static_cast<size_t>(call)].load(); }
  // The most ids one get_many call was given.
  size_t largest_get_many() const { return largest_get_many_.load(); }

  Result<std::optional<UnifiedNode>> get(NodeId id) const override {
    QUELM_TRY(enter(Call::Get));
    auto value = QUELM_TRY(backend_.get(BackendPartition::Default, node_key(id)));
    if (!value) return std::nullopt;
    auto node = decode(*value);
    return node ? std::optional<UnifiedNode>(std::move(*node)) : std::nullopt;
  }

  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    QUELM_TRY(enter(Call::GetMany));
    size_t largest = largest_get_many_.load();
    while (ids.size() > largest && !largest_get_many_.compare_exchange_weak(largest, ids.size())) {
    }
    std::vector<std::string> keys;
    for (NodeId id : ids) keys.push_back(node_key(id));
    std::vector<UnifiedNode> nodes;
    for (const KeyValue& kv : QUELM_TRY(backend_.get_many(BackendPartition::Default, keys))) {
      if (auto node = decode(kv.second)) nodes.push_back(std::move(*node));  // undecodable: left out
    }
    return nodes;
  }

  Result<std::vector<KeyValue>> scan(BackendPartition partition) const override {
    QUELM_TRY(enter(Call::Scan));
    return backend_.scan(partition);
  }

 private:
  static std::optional<UnifiedNode> decode(const std::string& value) {
    auto node = UnifiedNode::deserialize(as_bytes(value));
    return node ? std::optional<UnifiedNode>(std::move(*node)) : std::nullopt;
  }

  uint64_t count(Call call) const { return counts_[static_cast<size_t>(call)].load(); }

  // Counts the call and fails it when it is the planned one.
  Status enter(Call call) const {
    const uint64_t n = ++counts_[static_cast<size_t>(call)];
    if (!any_planned_) return ok();  // the benchmarks' path: no lock
    std::lock_guard lock(mu_);
    auto it = planned_.find(call);
    if (it == planned_.end() || it->second.first != n) return ok();
    Error error = std::move(it->second.second);
    planned_.erase(it);
    return fail(std::move(error));
  }

  InMemoryBackend backend_;
  mutable std::array<std::atomic<uint64_t>, 4> counts_{};
  mutable std::atomic<size_t> largest_get_many_{0};
  std::atomic<bool> any_planned_{false};
  mutable std::mutex mu_;
  mutable std::map<Call, std::pair<uint64_t, Error>> planned_;  // guarded by mu_
};

}  // namespace quelm::testing

// EngineNodeSource: the node source of a running storage engine. Point reads are the engine's
// get and get_many (node cache, store, co-access statistics and prefetch included), get_many
// with the read options the source was made with; scans read the backend through the
// engine's partition port; the graph view and the field index are the engine's.
//
// Thread-safety: as the engine, whose reads run concurrently; the source holds nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/node_source.h"
#include "storage/engine/storage_engine.h"

namespace quelm::query {

class EngineNodeSource final : public NodeSource {
 public:
  explicit EngineNodeSource(std::shared_ptr<const StorageEngine> engine, NodeReadOptions options = {})
      : engine_(std::move(engine)), options_(options) {}

  // For graph walks and analytics, which use a node's records alone: their reads are not
  // reported to the co-access statistics and leave the vectors in the store.
  static NodeReadOptions graph_reads() {
    return NodeReadOptions{.record_co_access = false, .with_vectors = false};
  }

  Result<std::optional<UnifiedNode>> get(NodeId id) const override { return engine_->get(id); }
  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    return engine_->get_many(ids, options_);
  }
  Result<std::vector<KeyValue>> scan(BackendPartition partition) const override {
    return engine_->partitions().scan(partition);
  }
  // The store's range read, started past `after`: a page costs its own keys.
  Result<std::vector<std::string>> scan_keys_after(BackendPartition partition, std::string_view after,
                                                   size_t limit) const override {
    const StorageBackend& store = engine_->partitions();
    std::unique_ptr<KeyValueIterator> pairs =
        QUELM_TRY(after.empty() ? store.scan_prefix_iter(partition, "")
                                : store.scan_after_iter(partition, after));
    std::vector<std::string> keys;
    while (keys.size() < limit) {
      std::optional<Result<KeyValue>> item = pairs->next();
      if (!item) break;
      keys.push_back(QUELM_TRY(std::move(*item)).first);
    }
    return keys;
  }
  std::optional<GraphView> graph_view(uint64_t nodes_read) const override {
    return engine_->graph_view(nodes_read);
  }
  bool has_field_index() const override { return true; }
  Result<std::vector<NodeId>> ids_where_field(
      std::string_view field, const std::function<bool(const FieldValue&)>& admit) const override {
    return engine_->ids_where_field(field, admit);
  }
  Result<std::vector<NodeId>> ids_with_field_value(std::string_view field,
                                                   const FieldValue& value) const override {
    return engine_->ids_with_field_value(field, value);
  }

 private:
  std::shared_ptr<const StorageEngine> engine_;
  NodeReadOptions options_;
};

}  // namespace quelm::query

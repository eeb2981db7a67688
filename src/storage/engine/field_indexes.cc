#include "storage/engine/field_indexes.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "storage/vstore/node_metadata.h"

namespace quelm {

Status fill_field_indexes(const StorageBackend& backend, CardinalityCounts* counts, ScalarIndex& scalar) {
  std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  return fill_field_indexes_from(*pairs, counts, scalar);
}

Status fill_field_indexes_from(KeyValueIterator& pairs, CardinalityCounts* counts, ScalarIndex& scalar,
                               const std::atomic<bool>* stop) {
  while (std::optional<Result<KeyValue>> item = pairs.next()) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const KeyValue pair = QUELM_TRY(std::move(*item));
    Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(pair.second));
    if (!metadata) continue;
    if (counts != nullptr) counts->add(metadata->fields);
    if (pair.first.size() != 16) continue;
    const u128 id = u128_from_le_bytes(reinterpret_cast<const uint8_t*>(pair.first.data()));
    for (const auto& [name, field] : metadata->fields) scalar.insert(name, field, id);
  }
  if (counts != nullptr) counts->cap();
  return ok();
}

void FieldIndexFill::start(std::unique_ptr<KeyValueIterator> pairs, CardinalityCounts& counts,
                           ScalarIndex& scalar) {
  {
    std::lock_guard lock(mu_);
    ended_ = false;
  }
  thread_ = std::thread([this, pairs = std::move(pairs), &counts, &scalar] {
    Status outcome = fill_field_indexes_from(*pairs, &counts, scalar, &stop_);
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    ended_ = true;
    ended_cv_.notify_all();
  });
}

Status FieldIndexFill::wait() const {
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [this] { return ended_; });
  return outcome_;
}

FieldIndexFill::~FieldIndexFill() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelm

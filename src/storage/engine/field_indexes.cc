#include "storage/engine/field_indexes.h"

#include <memory>
#include <optional>
#include <utility>

#include "storage/vstore/node_metadata.h"

namespace quelm {

Status fill_field_indexes(const StorageBackend& backend, CardinalityCounts* counts, ScalarIndex& scalar) {
  std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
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

}  // namespace quelm

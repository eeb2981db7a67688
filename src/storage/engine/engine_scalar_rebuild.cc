// StorageEngine::rebuild_scalar_index: the scalar index rebuilt from the node metadata of the
// default partition, at open and by the administrative index rebuild.
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {

Status StorageEngine::rebuild_scalar_index() {
  // The writers change the scalar index under the insert lock: held from the scan to the last
  // insert here, no write lands between them, where it would be lost or listed twice.
  const InsertLock lock = QUELM_TRY(lock_insert("acquire insert_lock in rebuild_scalar_index"));
  const std::vector<KeyValue> pairs = QUELM_TRY(backend_->scan(BackendPartition::Default));
  // Emptied first, or a rebuild on an open engine would list every node twice.
  scalar_index_->clear();
  for (const auto& [key, value] : pairs) {
    if (key.size() != 16) continue;
    const u128 id = u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()));
    auto metadata = deserialize_node_payload(as_bytes(value));
    if (!metadata) continue;
    for (const auto& [name, field] : metadata->fields) scalar_index_->insert(name, field, id);
  }
  return ok();
}

}  // namespace quelm

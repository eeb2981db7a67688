// The reads that warm the engine's caches at the end of its open.
#include <algorithm>

#include "storage/engine/storage_engine.h"

namespace quelm {

std::vector<u128> StorageEngine::warm_up_ids(const IndexPort& index) {
  std::vector<u128> ids;
  const std::optional<u128> entry = index.entry_point();
  if (!entry) return ids;
  ids.push_back(*entry);
  const uint64_t top = index.max_layer();
  if (top == 0) return ids;
  for (u128 id : index.layer_neighbors(*entry, top)) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

void StorageEngine::warm_up(std::span<const u128> ids) const {
  // Only the caches matter here: a node that cannot be read is simply not warmed.
  for (u128 id : ids) (void)get(id);
}

}  // namespace quelm

#include "storage/backend/storage_backend.h"

namespace quelm {

std::string_view partition_name(BackendPartition p) {
  switch (p) {
    case BackendPartition::Default: return "default";
    case BackendPartition::TombstoneStorage: return "tombstone_storage";
    case BackendPartition::CompressedArchive: return "compressed_archive";
    case BackendPartition::Tombstones: return "tombstones";
    case BackendPartition::NamespaceIndex: return "namespace_index";
    case BackendPartition::PayloadIndex: return "payload_index";
    case BackendPartition::TextIndex: return "text_index";
    case BackendPartition::SparseIndex: return "sparse_index";
    case BackendPartition::InternalMetadata: return "internal_metadata";
    case BackendPartition::Versions: return "versions";
  }
  return "unknown";
}

std::string node_key(NodeId id) {
  const auto bytes = u128_to_le_bytes(id);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<Result<KeyValue>> VectorKeyValueIterator::next() {
  if (pos_ >= items_.size()) return std::nullopt;
  return Result<KeyValue>(std::move(items_[pos_++]));
}

Result<std::vector<KeyValue>> Scannable::scan_prefix(BackendPartition p, std::string_view prefix) const {
  auto it = QUELM_TRY(scan_prefix_iter(p, prefix));
  std::vector<KeyValue> out;
  while (auto item = it->next()) {
    if (!*item) return tl::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace quelm

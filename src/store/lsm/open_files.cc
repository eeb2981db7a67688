/*
 * Wraps a table file in a handle that keeps its key range at hand, and gets from an abstract
 * handle back to the concrete file by a checked cast.
 */
#include "store/lsm/open_files.h"

namespace quelm::store {

// key_range_ is built from table_, not from the moved-from parameter, so table_ has to stay
// declared first.
OpenTable::OpenTable(table::Table table)
    : table_(std::move(table)), key_range_{table_.metadata().key_min, table_.metadata().key_max} {}

StoreResult<std::vector<BlobFileReference>> OpenTable::list_blob_file_references() const {
  const std::optional<std::vector<table::LinkedFile>> linked = QUELM_TRY(table_.list_blob_file_references());
  std::vector<BlobFileReference> refs;
  // No linked section means an empty list, not an error.
  if (!linked) return refs;
  refs.reserve(linked->size());
  for (const table::LinkedFile& f : *linked) refs.push_back({f.blob_file_id, f.len, f.bytes, f.on_disk_bytes});
  return refs;
}

const table::Table* open_table_of(const TableHandle& handle) {
  const auto* open = dynamic_cast<const OpenTable*>(&handle);
  return open == nullptr ? nullptr : &open->table();
}

const blob::BlobFile* open_blob_file_of(const BlobFileHandle& handle) {
  const auto* open = dynamic_cast<const OpenBlobFile*>(&handle);
  return open == nullptr ? nullptr : &open->blob_file();
}

}  // namespace quelm::store

#pragma once

// Direct writes into the backend's partitions, beside the node write road: no write-ahead log,
// no vector store, no cache. The derived indexes keep their postings and state through these.
// Neither takes an engine lock; concurrent calls are ordered by the backend alone.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

// The refusal every write of a read-only engine gets, before anything reaches the backend.
Error read_only_error();

// Stores one key; the backend's own error is returned unchanged.
Status put_to_partition(StorageBackend& backend, bool read_only, BackendPartition p, std::string_view key,
                        std::string_view value);

// Applies the list as one atomic batch, in list order. The list is consumed either way.
Status write_backend_batch(StorageBackend& backend, bool read_only, std::vector<BackendWriteOp> ops);

}  // namespace quelm

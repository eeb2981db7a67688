// The fill of the engine's field indexes from the node metadata of the default partition: the
// open fills the cardinality counts and the scalar index in one pass, the administrative
// rebuild the scalar index alone. The pass streams: it holds one pair of the partition at a
// time, never a copy of it.
//
// Thread-safety: the caller keeps the writers of both indexes out for the whole pass (the
// open, before the engine exists; the rebuild, under the insert lock).
#pragma once

#include "base/result.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/cardinality_counts.h"
#include "storage/secondary/scalar_index.h"

namespace quelm {

// Reads the default partition in key order. With `counts`, every decodable node's fields are
// counted, each field keeping at most its first 100 keys, then the counts are capped once. Every
// field of each decodable value under a 16-byte key (a node id) goes into `scalar`, which the
// pass does not empty first. A value that does not decode is passed over; a failed read is
// returned, and what was filled before it stays.
Status fill_field_indexes(const StorageBackend& backend, CardinalityCounts* counts, ScalarIndex& scalar);

}  // namespace quelm

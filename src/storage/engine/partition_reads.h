#pragma once

// Reads of many keys of one partition, for the open's passes that look up every key a log or a
// segment names: in key order, so that neighbouring keys share memtable nodes and table blocks,
// and side by side on the worker pool (the backend's reads may run concurrently).

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

// Keys asked of the backend per read. A slice's values are let go once `found` has seen them,
// so what the reads hold at once is a few slices' values, whatever the number of keys.
inline constexpr size_t kKeysPerSortedRead = 4096;

// Reads `keys` of `partition` in key order, in slices side by side, and calls found(i, value)
// once for each present key keys[i] (from the pool's threads, for distinct i at once). The
// error is that of the first slice, in key order, that failed: a read that meets damage fails
// as a read of the keys one by one would.
Status read_keys_sorted(const StorageBackend& backend, BackendPartition partition, std::span<const std::string> keys,
                        const std::function<void(size_t, std::string&&)>& found);

}  // namespace quelm

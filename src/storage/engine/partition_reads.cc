/*
 * Sorts indexes instead of the keys, so that each value found can be reported under its caller's
 * position. The sorted order is cut into slices read in parallel, and their errors are looked at
 * once all have ended.
 */
#include "storage/engine/partition_reads.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quelm {

Status read_keys_sorted(const StorageBackend& backend, BackendPartition partition, std::span<const std::string> keys,
                        const std::function<void(size_t, std::string&&)>& found) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  // Rounded up: 4097 keys make two slices, the second with one key, and no keys make none.
  const size_t slices = (keys.size() + kKeysPerSortedRead - 1) / kKeysPerSortedRead;
  std::vector<Status> errors(slices, ok());
  tbb::parallel_for(size_t{0}, slices, [&](size_t slice) {
    const size_t begin = slice * kKeysPerSortedRead, end = std::min(keys.size(), begin + kKeysPerSortedRead);
    std::vector<std::string> asked;
    asked.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) asked.push_back(keys[order[i]]);
    Result<std::vector<KeyValue>> pairs = backend.get_many(partition, asked);
    if (!pairs) {
      errors[slice] = fail(pairs.error());
      return;
    }
    size_t next = 0;  // the pairs come in request order, the absent keys left out
    // Asked a, b, c and given a, c: b matches nothing, so next stays on c until c's turn.
    for (size_t i = begin; i < end && next < pairs->size(); ++i) {
      if ((*pairs)[next].first == asked[i - begin]) found(order[i], std::move((*pairs)[next++].second));
    }
  });
  for (Status& error : errors) QUELM_TRY(std::move(error));
  return ok();
}

}  // namespace quelm

// The index adds of many nodes at once, as a batch insert and the replay of the log at open
// make them: every node above layer 0 first, one after another (the upper layers and the
// entry point are what the others descend through), then, from kParallelIndexAdds nodes on,
// the layer-0 nodes spread over the shared worker pool. Their links then depend on the
// interleaving; a smaller run adds them one after another and builds the same graph every
// time. The graph is of the quality of one built by adds one after another (the adds beside
// each other are those an index takes from several writers at once, cp_index.h).
//
// Thread-safety: the index takes concurrent adds (index_port.h). The parallel part runs
// isolated, so a caller that holds a lock other tasks of the pool may want (the engine's insert
// lock) cannot have such a task run on its own thread while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"
#include "index/index_port.h"

namespace quelm {

// Runs of at least this many adds spread their layer-0 nodes over the worker pool.
inline constexpr size_t kParallelIndexAdds = 256;

// Calls add(index, i) for each i of `order`, which lists the nodes by level from the highest
// down (levels[i] is node i's); the nodes of level 0 in parallel when the run is long enough.
// The first failure cancels the adds not yet started and is returned; those made stay.
Status add_in_level_order(IndexPort& index, std::span<const size_t> order, std::span<const uint64_t> levels,
                          const std::function<Status(IndexPort&, size_t)>& add);

}  // namespace quelm

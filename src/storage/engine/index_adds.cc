/*
 * Splits the order at its first level-0 node: a serial loop adds the prefix, then a cancellable
 * parallel loop passes the rest to the same callback.
 */
#include "storage/engine/index_adds.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <mutex>
#include <optional>

namespace quelm {

Status add_in_level_order(IndexPort& index, std::span<const size_t> order, std::span<const uint64_t> levels,
                          const std::function<Status(IndexPort&, size_t)>& add) {
  size_t serial = order.size();
  if (order.size() >= kParallelIndexAdds) {
    // Relies on the descending order: with 300 nodes, 20 of them above level 0, serial stops at 20
    // and positions 20 to 299 run in parallel.
    serial = 0;
    while (serial < order.size() && levels[order[serial]] > 0) ++serial;
  }
  for (size_t k = 0; k < serial; ++k) QUELM_TRY(add(index, order[k]));
  if (serial == order.size()) return ok();
  tbb::task_group_context ctx;
  std::mutex mu;
  std::optional<Error> first_failure;  // guarded by mu
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(serial, order.size(), 8),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t k = range.begin(); k != range.end(); ++k) {
            Status s = add(index, order[k]);
            if (s) continue;
            std::lock_guard lock(mu);
            if (!first_failure) first_failure = std::move(s.error());
            // Chunks already running go on and may fail too, hence the check that keeps the first
            // error.
            ctx.cancel_group_execution();
            return;
          }
        },
        ctx);
  });
  // Read without the mutex: parallel_for has returned, so no task still writes it.
  if (first_failure) return fail(std::move(*first_failure));
  return ok();
}

}  // namespace quelm

/*
 * Keeps the process-wide allocation limit in one atomic and wraps glibc's heap trimming, which
 * does nothing with other C libraries.
 */
#include "base/alloc.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelm {
namespace {
std::atomic<size_t> g_limit{0};  // 0: none
}  // namespace

bool allocation_allowed(size_t bytes) noexcept {
  // Relaxed order is enough, since the limit guards no other data.
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  return limit == 0 || bytes <= limit;
}

void set_allocation_limit_for_testing(size_t bytes) noexcept { g_limit.store(bytes, std::memory_order_relaxed); }

void return_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quelm

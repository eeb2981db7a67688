#include "base/alloc.h"

#include <atomic>

namespace quelm {
namespace {
std::atomic<size_t> g_limit{0};  // 0: none
}  // namespace

bool allocation_allowed(size_t bytes) noexcept {
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  return limit == 0 || bytes <= limit;
}

void set_allocation_limit_for_testing(size_t bytes) noexcept { g_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace quelm

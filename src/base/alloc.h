// Buffers whose size a caller's input decides (a value to journal, a block to compress) grow
// through try_resize: a refused allocation comes back as false, which the write path turns
// into its resource error before it has written anything, instead of an exception that would
// end the process (the engine does not throw).
//
// Tests make allocations above a limit fail as the system would
// (set_allocation_limit_for_testing). Under the address sanitizer a real refusal ends the
// process inside the allocator, so the limit is the only way to reach these paths there.
//
// Thread-safe: the limit is one atomic.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

namespace quelm {

// Whether an allocation of `bytes` may be tried: false above the testing limit.
bool allocation_allowed(size_t bytes) noexcept;
// Allocations through try_resize above `bytes` fail from now on; 0 lifts the limit.
void set_allocation_limit_for_testing(size_t bytes) noexcept;

// Resizes `c` to `n` elements; false, with `c` unchanged, when the memory is refused.
template <class Container>
bool try_resize(Container& c, size_t n) noexcept {
  if (n > c.capacity() && !allocation_allowed(n * sizeof(typename Container::value_type))) return false;
  try {
    c.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Makes room for `n` elements in `c`; false, with `c` unchanged, when the memory is refused.
template <class Container>
bool try_reserve(Container& c, size_t n) noexcept {
  if (n > c.capacity() && !allocation_allowed(n * sizeof(typename Container::value_type))) return false;
  try {
    c.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Hands the allocator's free pages back to the system, those between live blocks too: what a
// caller that has just freed many small blocks (an eviction pass) calls so that the resident
// size falls by them. The allocator otherwise keeps them for its next allocations. Walks the
// free lists under the allocator's locks: for the end of a large release, not for a hot path.
void return_free_heap() noexcept;

// Sets the testing limit for as long as it lives.
class ScopedAllocationLimit {
 public:
  explicit ScopedAllocationLimit(size_t bytes) noexcept { set_allocation_limit_for_testing(bytes); }
  ~ScopedAllocationLimit() { set_allocation_limit_for_testing(0); }
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;
};

}  // namespace quelm

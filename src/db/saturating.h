// Saturating arithmetic on the counters of the derived-index state records, which stop at 0
// and at 2^64 - 1 instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace quelm {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// Adds a signed change: a positive one stops at 2^64 - 1, a negative one at 0.
inline uint64_t saturating_apply(uint64_t a, int64_t delta) {
  return delta >= 0 ? saturating_add(a, uint64_t(delta)) : saturating_sub(a, uint64_t(0) - uint64_t(delta));
}

}  // namespace quelm

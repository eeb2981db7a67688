// Level assignment of the proximity graph: the rule that turns a 64-bit random number into a
// node level, and the two level sources that do not use an index's own generator.
// Thread-safe: the per-thread generator is thread-local; the seeded draw uses a fresh one.
#pragma once

#include <cstdint>
#include <vector>

namespace quelm {

// floor(-ln(1 - u) * ml) with u the top 53 bits of x as a fraction, saturated to [0, 2^64-1];
// not-a-number and negative values give 0.
uint64_t level_from_draw(uint64_t x, double ml);

// One level from the calling thread's own generator (keyed from the operating system).
uint64_t random_level(double ml);

// `count` levels from a fresh generator keyed by the PCG32 expansion of `seed`.
std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count, double ml);

}  // namespace quelm

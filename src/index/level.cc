#include "index/level.h"

#include <sys/random.h>

#include <cmath>
#include <optional>
#include <random>

#include "index/chacha.h"

namespace quelm {
namespace {

// A thread's generator is re-keyed after this many draws, bounding how much of one key stream
// a thread ever uses.
constexpr uint64_t kRekeyDraws = uint64_t{1} << 16;

ChaCha12Rng::Key os_random_key() {
  ChaCha12Rng::Key key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < key.size()) {
    std::random_device rd;
    for (auto& b : key) b = static_cast<uint8_t>(rd());
  }
  return key;
}

}  // namespace

uint64_t level_from_draw(uint64_t x, double ml) {
  double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  double v = std::floor(-std::log(1.0 - u) * ml);
  if (!(v > 0.0)) return 0;  // negative, zero or not a number
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

uint64_t random_level(double ml) {
  thread_local std::optional<ChaCha12Rng> rng;
  thread_local uint64_t draws = 0;
  if (!rng || draws >= kRekeyDraws) {
    rng.emplace(os_random_key());
    draws = 0;
  }
  ++draws;
  return level_from_draw(rng->next_u64(), ml);
}

std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count, double ml) {
  ChaCha12Rng rng(pcg32_expand_seed(seed));
  std::vector<uint64_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(level_from_draw(rng.next_u64(), ml));
  return out;
}

}  // namespace quelm

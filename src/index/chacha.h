// ChaCha key-stream generator with a 64-bit block counter and a 64-bit stream number (words 12
// and 13 hold the counter, 14 and 15 the stream), used to draw node levels reproducibly.
// The round count is a parameter of the block function so the core can be checked against
// the published 20-round vectors; the generator itself runs 12 rounds.
//
// A plain value; not thread-safe (owners guard it).
#pragma once

#include <array>
#include <cstdint>

namespace quelm {

// One ChaCha block: `rounds` rounds (an even number) over `input`, then the feed-forward add.
void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output);

class ChaCha12Rng {
 public:
  using Key = std::array<uint8_t, 32>;

  explicit ChaCha12Rng(const Key& key, uint64_t stream = 0);

  // The next eight key-stream bytes as a little-endian integer.
  uint64_t next_u64();
  // The next four key-stream bytes as a little-endian integer.
  uint32_t next_u32();

  uint64_t block_counter() const { return counter_; }
  void set_block_counter(uint64_t counter) {
    counter_ = counter;
    index_ = 16;
  }

 private:
  void refill();

  std::array<uint32_t, 16> state_{};
  std::array<uint32_t, 16> buffer_{};
  uint64_t counter_ = 0;
  unsigned index_ = 16;
};

// The key of every index generator (level draws, IVF training), so that the same insertions
// give the same levels and the same clusters in every process.
inline constexpr ChaCha12Rng::Key kIndexRngKey = {'q', 'u', 'e', 'l', 'm', '-', 'c', 'p', 'i', 'n', 'd',
                                                  'e', 'x', '-', 'l', 'e', 'v', 'e', 'l', '-', 's', 'e',
                                                  'e', 'd', '-', '0', '0', '0', '0', '0', '0', '1'};

// A uniform draw from 0 to n - 1 (n > 0), without modulo bias.
uint64_t uniform_below(ChaCha12Rng& rng, uint64_t n);

// Expands a 64-bit seed into a 32-byte key with PCG32 (XSH-RR output), eight outputs in order.
ChaCha12Rng::Key pcg32_expand_seed(uint64_t seed);

}  // namespace quelm

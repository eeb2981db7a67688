/*
 * Turns a 32-byte key and a stream number into a repeatable sequence of integers, sixteen words at
 * a time. Draws read a buffered block and refill it when it is spent, so the same key, stream and
 * order of calls give the same values. The seed expander makes keys for the generator, and the
 * bounded draw consumes 64-bit outputs from it.
 */
#include "index/chacha.h"

#include <bit>

namespace quelm {
namespace {

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output) {
  std::array<uint32_t, 16> x = input;
  // Each pass does two rounds, columns then diagonals, so an odd count would run one round more
  // than asked.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const Key& key, uint64_t stream) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
  state_[14] = static_cast<uint32_t>(stream);
  state_[15] = static_cast<uint32_t>(stream >> 32);
}

void ChaCha12Rng::refill() {
  state_[12] = static_cast<uint32_t>(counter_);
  state_[13] = static_cast<uint32_t>(counter_ >> 32);
  chacha_block(state_, 12, buffer_);
  // Raised after use, so the counter names the next block to generate, not the one being read.
  ++counter_;
  index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  // An index of 16 means nothing is buffered; setting the block counter restores it, which
  // discards unread words.
  if (index_ >= 16) refill();
  return buffer_[index_++];
}

uint64_t ChaCha12Rng::next_u64() {
  // Two consecutive words, the first as the low half, even across a block boundary.
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return lo | (hi << 32);
}

ChaCha12Rng::Key pcg32_expand_seed(uint64_t seed) {
  ChaCha12Rng::Key key{};
  uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    uint32_t w = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    unsigned r = static_cast<unsigned>(s >> 59);
    uint32_t out = std::rotr(w, static_cast<int>(r));
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(out >> (8 * b));
  }
  return key;
}

uint64_t uniform_below(ChaCha12Rng& rng, uint64_t n) {
  // Multiply-high with rejection of the few low products that would favour small results.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    const unsigned __int128 m = (unsigned __int128)rng.next_u64() * n;
    if (uint64_t(m) >= threshold) return uint64_t(m >> 64);
  }
}

}  // namespace quelm

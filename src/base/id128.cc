/*
 * Converts 128-bit integers to and from decimal text and little-endian bytes, and draws random
 * hash keys; the byte conversions use shifts, so the machine's own byte order does not matter.
 */
#include "base/id128.h"

#include <algorithm>
#include <random>

namespace quelm {

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  // The largest value, 2^128 - 1, has 39 digits.
  char buf[40];
  size_t n = 0;
  while (v != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

std::optional<u128> u128_from_string(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Checked before multiplying because u128 wraps silently: kMax ends in 5, so at v = kMax / 10
    // digit 5 passes and 6 is refused.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::array<uint8_t, 16> u128_to_le_bytes(u128 v) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

u128 u128_from_le_bytes(const uint8_t* bytes) {
  u128 v = 0;
  for (size_t i = 16; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

KeyedU128Hash KeyedU128Hash::random() {
  std::random_device rd;
  uint64_t k = (uint64_t(rd()) << 32) ^ rd();
  return KeyedU128Hash{k | 1};
}

}  // namespace quelm

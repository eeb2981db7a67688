// 128-bit ids: node ids are unsigned 128-bit integers, printed in decimal and stored as
// 16 little-endian bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {

using u128 = unsigned __int128;
using NodeId = u128;

inline constexpr u128 make_u128(uint64_t hi, uint64_t lo) { return (u128{hi} << 64) | lo; }
inline constexpr uint64_t u128_hi(u128 v) { return static_cast<uint64_t>(v >> 64); }
inline constexpr uint64_t u128_lo(u128 v) { return static_cast<uint64_t>(v); }

// Unsigned decimal form, "0" for zero.
std::string u128_to_string(u128 v);
// Strict decimal parse: digits only, no sign, no blanks, no overflow.
std::optional<u128> u128_from_string(std::string_view text);

std::array<uint8_t, 16> u128_to_le_bytes(u128 v);
u128 u128_from_le_bytes(const uint8_t* bytes);  // reads exactly 16 bytes

// The one hash of 128-bit ids for hash tables and sets: both halves through a 64-bit mixer
// under a key. A map that takes random() as its key makes neither id patterns nor iteration
// order predictable from run to run; the default key serves tables whose order never shows.
struct KeyedU128Hash {
  uint64_t key = 0x9e3779b97f4a7c15ULL;

  static KeyedU128Hash random();
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }
  size_t operator()(u128 id) const {
    uint64_t lo = static_cast<uint64_t>(id);
    uint64_t hi = static_cast<uint64_t>(id >> 64);
    return mix(lo ^ key) ^ mix(hi + (key << 1) + 0x632be59bd9b4e019ULL);
  }
};

}  // namespace quelm

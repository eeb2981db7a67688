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

// A well-mixed 64-bit hash for hash tables keyed by ids.
inline uint64_t u128_hash(u128 v) {
  uint64_t h = u128_lo(v) ^ (u128_hi(v) * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

struct U128Hash {
  size_t operator()(u128 v) const noexcept { return static_cast<size_t>(u128_hash(v)); }
};

}  // namespace quelm

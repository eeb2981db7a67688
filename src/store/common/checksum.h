// Checksum: a 128-bit XXH3 digest of some bytes. Stored in files as 16 little-endian bytes,
// low half first. A plain value; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

#include "base/id128.h"

namespace quelm::store {

struct Checksum {
  u128 value = 0;

  constexpr Checksum() = default;
  constexpr explicit Checksum(u128 v) : value(v) {}

  static Checksum from_le_bytes(const uint8_t* bytes) { return Checksum(u128_from_le_bytes(bytes)); }
  std::array<uint8_t, 16> to_le_bytes() const { return u128_to_le_bytes(value); }

  // "Checksum(<decimal>)"; the display form is the same text.
  std::string debug() const;

  friend constexpr bool operator==(Checksum a, Checksum b) { return a.value == b.value; }
};

}  // namespace quelm::store

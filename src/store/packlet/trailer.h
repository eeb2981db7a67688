// The fixed 38-byte trailer that ends every container file: "PKL!", version 1, checksum type
// 0 (XXH3-128), the checksum of the table of contents, its position and its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quelm::store::packlet {

inline constexpr std::array<uint8_t, 4> kTrailerMagic = {'P', 'K', 'L', '!'};
inline constexpr std::array<uint8_t, 4> kTocMagic = {'T', 'O', 'C', '!'};
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr uint8_t kChecksumTypeXxh3 = 0;
inline constexpr size_t kTrailerSize = 38;
// Smallest table-of-contents entry: position, length and name length, empty name.
inline constexpr size_t kMinTocEntrySize = 8 + 8 + 2;

}  // namespace quelm::store::packlet

// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial value and final xor all ones),
// the checksum of the write-ahead log's header and records.
//
// The SSE4.2 crc32 instruction is used when the processor has it (decided once, at the first
// call); otherwise a slice-by-8 table computation gives the same values. All functions are
// pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm::crc32c {

// Continues a CRC-32C: `crc` is the value of the bytes seen so far (0 for none), and the
// result is the value of those bytes followed by `data`.
uint32_t extend(uint32_t crc, const uint8_t* data, size_t n);

inline uint32_t value(const uint8_t* data, size_t n) { return extend(0, data, n); }
inline uint32_t value(std::span<const uint8_t> data) { return extend(0, data.data(), data.size()); }

// The two implementations behind extend(), exposed so both can be tested on any machine.
uint32_t extend_portable(uint32_t crc, const uint8_t* data, size_t n);
// Only callable when hardware_available() is true.
uint32_t extend_hardware(uint32_t crc, const uint8_t* data, size_t n);
bool hardware_available();

}  // namespace quelm::crc32c

// The byte format of one write-ahead-log file (described in prose in docs/wal_format.md):
// a 20-byte header, then records framed as length, payload, CRC-32C and (from version 3 on)
// a 64-byte trailer holding the previous and the own SHA-256 chain hash.
//
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "base/codec.h"
#include "base/result.h"

namespace quelm {

inline constexpr size_t kWalHeaderSize = 20;
inline constexpr std::array<uint8_t, 4> kWalMagic = {'Q', 'W', 'A', 'L'};
// The version this code writes; readers accept 1 to 3.
inline constexpr uint16_t kWalVersion = 3;
inline constexpr uint16_t kWalCodecVersion = 1;
// The one payload limit shared by writers and readers: a writer refuses a longer payload
// before writing anything, because every reader would treat it as corrupt.
inline constexpr uint32_t kWalMaxRecordLen = 10'000'000;
inline constexpr size_t kChainHashSize = 32;
inline constexpr size_t kWalTrailerLen = 2 * kChainHashSize;
// Length field and CRC around every payload.
inline constexpr size_t kWalFramingLen = 8;

using ChainHash = std::array<uint8_t, kChainHashSize>;
inline constexpr ChainHash kZeroChainHash{};

// The in-memory form of the file header.
struct WalHeader {
  std::array<uint8_t, 4> magic = kWalMagic;
  uint16_t version = kWalVersion;
  uint16_t codec_version = kWalCodecVersion;
  uint64_t created_ms = 0;
  uint32_t header_crc = 0;

  // A header with the current time and a CRC over its first 16 bytes. Writers pass 3.
  static WalHeader create(uint16_t version);
  std::array<uint8_t, kWalHeaderSize> serialize() const;
  // Checks, in order: size, magic, version above 3, version 0, CRC; the first failure decides.
  // A codec version of 2 or more is accepted with a warning and kept as stored.
  static Result<WalHeader> deserialize(ByteView bytes);
};

// Whether `content`, the whole of a log file, is what a crash may leave of a fresh header that
// was never synced: at most a header's length, not a header that reads, and each byte of the
// magic, version and codec fields zero or the fresh header's own (the time and CRC may hold
// anything). Such a file holds no record.
bool is_torn_fresh_header(ByteView content);

// Trailer length of a file of the given format version (64 from version 3 on, else 0).
inline size_t wal_trailer_len(uint16_t version) { return version >= 3 ? kWalTrailerLen : 0; }

// SHA-256 over prev (32 bytes), len (4 bytes little-endian), payload and crc (4 bytes LE).
ChainHash chain_hash(const ChainHash& prev, uint32_t len, ByteView payload, uint32_t crc);

// Refuses a payload the readers would reject: empty or above kWalMaxRecordLen.
Status check_wal_payload_size(size_t len);

// Appends one framed record to `out`: length, payload, CRC and, when the file's version has a
// trailer, `prev_hash` and the new chain hash; `prev_hash` becomes the new hash. The payload
// size must already have been checked.
void append_framed_record(Bytes& out, ByteView payload, uint16_t version, ChainHash& prev_hash);

// Bytes a record of `payload_len` takes in a file of `version`.
inline uint64_t wal_record_size(size_t payload_len, uint16_t version) {
  return payload_len + kWalFramingLen + wal_trailer_len(version);
}

}  // namespace quelm

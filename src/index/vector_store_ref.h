// The index's read-only view of one vector-store file: the 64-byte record header and the
// mapped bytes, which a graph search may use to skip deleted records and to score vectors in
// place. The vector store's segment file implements VectorStoreRef.
//
// Record header layout (little-endian): id 0..15, bitset words 16..23 and 24..31, vector
// offset 32..39, confidence 40..43, importance 44..47, reserved 48..51, vector length in
// elements 52..55, flags 56..59 (bit 3 deleted, bits 10..13 vector kind), edge count 60..61,
// hot byte 62, reserved 63.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/codec.h"
#include "core/id128.h"

namespace quelm {

// The kind of vector a store record holds (bits 10 to 13 of its flags). Codes above Sq8 are
// not written by this version and are carried as they are.
enum class VectorKind : uint8_t {
  None = 0,   // no vector
  F32 = 1,    // 32-bit floats
  Words = 2,  // 64-bit binary words
  Bytes = 3,  // raw bytes (4-bit codes)
  Sq8 = 4,    // 8-bit codes followed by a 32-bit float scale
};

struct DiskNodeHeader {
  static constexpr size_t kSize = 64;
  static constexpr uint32_t kDeletedFlag = 8;

  u128 id = 0;
  uint64_t bitset_word0 = 0;
  uint64_t bitset_word1 = 0;
  uint64_t vector_offset = 0;
  float confidence_score = 0.0f;
  float importance = 0.0f;
  uint32_t vector_len = 0;
  uint32_t flags = 0;
  uint16_t edge_count = 0;
  uint8_t hot = 0;

  VectorKind vector_kind() const { return static_cast<VectorKind>((flags >> 10) & 0xF); }
  bool is_deleted() const { return (flags & kDeletedFlag) != 0; }

  static DiskNodeHeader decode(const uint8_t* p) {
    DiskNodeHeader h;
    h.id = u128_from_le_bytes(p);
    h.bitset_word0 = decode_fixed64(p + 16);
    h.bitset_word1 = decode_fixed64(p + 24);
    h.vector_offset = decode_fixed64(p + 32);
    h.confidence_score = std::bit_cast<float>(decode_fixed32(p + 40));
    h.importance = std::bit_cast<float>(decode_fixed32(p + 44));
    h.vector_len = decode_fixed32(p + 52);
    h.flags = decode_fixed32(p + 56);
    h.edge_count = decode_fixed16(p + 60);
    h.hot = p[62];
    return h;
  }
  void encode(uint8_t* p) const {
    auto idb = u128_to_le_bytes(id);
    for (int i = 0; i < 16; ++i) p[i] = idb[i];
    encode_fixed64(p + 16, bitset_word0);
    encode_fixed64(p + 24, bitset_word1);
    encode_fixed64(p + 32, vector_offset);
    encode_fixed32(p + 40, std::bit_cast<uint32_t>(confidence_score));
    encode_fixed32(p + 44, std::bit_cast<uint32_t>(importance));
    encode_fixed32(p + 48, 0);
    encode_fixed32(p + 52, vector_len);
    encode_fixed32(p + 56, flags);
    encode_fixed16(p + 60, edge_count);
    p[62] = hot;
    p[63] = 0;
  }
};

// Read access to one vector-store file. Implementations must be safe to call from several
// threads at once (they only read).
class VectorStoreRef {
 public:
  virtual ~VectorStoreRef() = default;
  // The record header at `offset`; nothing when the offset is not a multiple of 64, the header
  // passes the file's usable length, or its vector offset is not a multiple of 4.
  virtual std::optional<DiskNodeHeader> read_header(uint64_t offset) const = 0;
  // The whole mapped (or heap) byte range of the file.
  virtual std::span<const uint8_t> mmap_bytes() const = 0;
};

}  // namespace quelm

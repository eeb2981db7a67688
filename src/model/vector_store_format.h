// The vector-store file's format, shared by the vector store that writes it and the index
// that reads records in place: the 16-byte file header, the 64-byte record header
// (DiskNodeHeader) and the node flag bits the record carries. The kind codes of stored vectors
// and their sizes are in the table of model/vector_kind.h.
// docs/vector_store_format.md describes the bytes.
//
// Thread-safety: plain values and constants.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/codec.h"
#include "base/id128.h"
#include "model/vector_kind.h"

namespace quelm {

// The 16-byte header at the start of binary files:
//   0 4 magic (four ASCII bytes, first byte lowest)  4 2 version  6 2 flags  8 8 created_ms
struct Header {
  static constexpr size_t kSize = 16;

  uint32_t magic = 0;
  uint16_t version = 0;
  uint16_t flags = 0;
  uint64_t created_ms = 0;

  // A header stamped with the current wall-clock time (0 before the epoch).
  static Header create(uint32_t magic, uint16_t version, uint16_t flags);
  // "QFLE" -> the magic word whose lowest byte is 'Q'.
  static constexpr uint32_t magic_of(std::string_view four) {
    return uint32_t(uint8_t(four[0])) | uint32_t(uint8_t(four[1])) << 8 | uint32_t(uint8_t(four[2])) << 16 |
           uint32_t(uint8_t(four[3])) << 24;
  }

  std::array<uint8_t, kSize> encode() const;
  static Header decode(const uint8_t* bytes);  // reads exactly 16 bytes

  bool operator==(const Header&) const = default;
};

// The vector-store file's header values. Version 4: a record may name the write that made it
// (DiskNodeHeader::write_seq), in the bytes where older versions repeat its vector's offset.
// Version 3: the header checksum is always present and always holds, and segment 0 carries the
// flush stamp of every flush; version 4 keeps both rules. Version 2 files come from releases
// that kept either rule optional: some carry no checksum or stamp (0), and the release before
// stamps rewrote the synced cursor of a sealed header without its checksum. A writer upgrades a
// segment of an older version to version 4 when it next stores its header, and before it
// appends the first record that names its write, so that a release that knows only an older
// version refuses the folder rather than misreads its records or breaks the rules.
inline constexpr uint32_t kVectorStoreMagic = Header::magic_of("QFLE");
inline constexpr uint16_t kVectorStoreVersion = 4;
// The release before records named their writes: the same rules, every record's vector offset
// stored.
inline constexpr uint16_t kVectorStoreUnnamedVersion = 3;
inline constexpr uint16_t kVectorStoreOlderVersion = 2;

// The 64-byte header of a vector-store segment (little-endian): the 16-byte Header, then
//   16 8 cursor: where the next record goes (rewritten through the mapping at every append)
//   24 8 synced cursor: the cursor of the last completed sync (0 in files of versions without it)
//   32 8 stamp: a value the engine sets, stored with the synced cursor
//   40 20 zero
//   60 4 header checksum: segment_header_checksum (0 in files of versions without it)
// The checksum covers every byte but the cursor and itself: the cursor is stored through the
// mapping, whose pages the system writes back at any moment, while every other byte is
// written by one write call (a creation, or the flush that stores the synced cursor).
inline constexpr uint64_t kVstoreHeaderSize = 64;
inline constexpr uint64_t kVstoreCursorOffset = 16;
inline constexpr uint64_t kVstoreSyncedCursorOffset = 24;
inline constexpr uint64_t kVstoreStampOffset = 32;
inline constexpr uint64_t kVstoreHeaderChecksumOffset = 60;

// CRC-32C of the 64 header bytes at `header`, with the cursor (bytes 16..23) and the checksum
// word (60..63) taken as zero; a CRC of 0 is given as 1, since a stored 0 means that the header
// carries no checksum.
uint32_t segment_header_checksum(const uint8_t* header);
// Stores segment_header_checksum(header) at bytes 60..63.
void seal_segment_header(uint8_t* header);
// The synced cursor the header at `header` was sealed with, when its stored checksum (not 0)
// holds for it with bytes 24..31 holding some multiple of 64 in [64, limit) instead of theirs:
// the header then differs from one that was sealed only in those bytes (and the cursor, which
// the checksum leaves out). None otherwise. The checksum is affine in the bytes it covers, so
// the value is solved for, not searched: each bit of it changes the checksum by a fixed word,
// and those words are independent for any 32 bits in a row.
std::optional<uint64_t> sealed_synced_cursor(const uint8_t* header, uint64_t limit);

// Node flag bits that the record header carries as they are in memory.
inline constexpr uint32_t kNodeFlagDeleted = 8;  // bit 3
inline constexpr uint32_t kVectorKindShift = 10;  // bits 10..13: the vector kind code
inline constexpr uint32_t kVectorKindMask = uint32_t{0xF} << kVectorKindShift;
// Bit 14 of a record's flags, never a node's: bytes 32..39 hold the number of the write that
// made the record (DiskNodeHeader::write_seq), and its vector starts right after the header.
inline constexpr uint32_t kRecordNamesWriteFlag = uint32_t{1} << 14;

// The 64-byte record header (little-endian): id 0..15, bitset words 16..23 and 24..31, vector
// offset 32..39 (or, with flag bit 14, the write's number), confidence 40..43, importance
// 44..47, record checksum 48..51 (0: none), vector length in elements 52..55, flags 56..59
// (bit 3 deleted, bits 10..13 vector kind, bit 14 the write named), edge count 60..61, hot byte
// 62, reserved 63.
struct DiskNodeHeader {
  static constexpr size_t kSize = 64;
  static constexpr size_t kChecksumOffset = 48;
  static constexpr uint32_t kDeletedFlag = kNodeFlagDeleted;

  u128 id = 0;
  uint64_t bitset_word0 = 0;
  uint64_t bitset_word1 = 0;
  uint64_t vector_offset = 0;
  float confidence_score = 0.0f;
  float importance = 0.0f;
  uint32_t vector_len = 0;
  uint32_t flags = 0;  // the node's flags: bit 14 is the format's, read into write_seq
  uint16_t edge_count = 0;
  uint8_t hot = 0;
  uint32_t checksum = 0;  // record_checksum of the record; 0 in records written before checksums
  // The write that made the record: the log position of its node write plus one (so that 0,
  // a record of an older version or of a write the log did not hold, names none). The node's
  // stored metadata names the same write (NodeMetadata::spare_seq), which tells the record of
  // the write the keyspace store holds from records of writes a crash took from the log.
  uint64_t write_seq = 0;

  // A kind of the table in model/vector_kind.h, or a code 5..15 from a damaged or newer file.
  VectorKind vector_kind() const { return static_cast<VectorKind>((flags & kVectorKindMask) >> kVectorKindShift); }
  bool is_deleted() const { return (flags & kDeletedFlag) != 0; }
  uint64_t stored_vector_bytes() const { return quelm::stored_vector_bytes(vector_kind(), vector_len); }

  // The header at record offset `offset`: a record that names its write has its vector right
  // after the header, at offset + 64.
  static DiskNodeHeader decode(const uint8_t* p, uint64_t offset) {
    DiskNodeHeader h;
    h.id = u128_from_le_bytes(p);
    h.bitset_word0 = decode_fixed64(p + 16);
    h.bitset_word1 = decode_fixed64(p + 24);
    h.confidence_score = std::bit_cast<float>(decode_fixed32(p + 40));
    h.importance = std::bit_cast<float>(decode_fixed32(p + 44));
    h.checksum = decode_fixed32(p + kChecksumOffset);
    h.vector_len = decode_fixed32(p + 52);
    h.flags = decode_fixed32(p + 56);
    h.edge_count = decode_fixed16(p + 60);
    h.hot = p[62];
    if ((h.flags & kRecordNamesWriteFlag) != 0) {
      h.flags &= ~kRecordNamesWriteFlag;
      h.write_seq = decode_fixed64(p + 32);
      h.vector_offset = offset + kSize;
    } else {
      h.vector_offset = decode_fixed64(p + 32);
    }
    return h;
  }
  // A header that names its write is written only with its vector right after it (the offset
  // it decodes with): write_node_to_vstore appends it so.
  void encode(uint8_t* p) const {
    auto idb = u128_to_le_bytes(id);
    for (int i = 0; i < 16; ++i) p[i] = idb[i];
    encode_fixed64(p + 16, bitset_word0);
    encode_fixed64(p + 24, bitset_word1);
    encode_fixed64(p + 32, write_seq != 0 ? write_seq : vector_offset);
    encode_fixed32(p + 40, std::bit_cast<uint32_t>(confidence_score));
    encode_fixed32(p + 44, std::bit_cast<uint32_t>(importance));
    encode_fixed32(p + kChecksumOffset, checksum);
    encode_fixed32(p + 52, vector_len);
    encode_fixed32(p + 56, (flags & ~kRecordNamesWriteFlag) | (write_seq != 0 ? kRecordNamesWriteFlag : 0));
    encode_fixed16(p + 60, edge_count);
    p[62] = hot;
    p[63] = 0;
  }
};

// The checksum of a record: CRC-32C of its 64 header bytes, with the checksum word (bytes
// 48..51) taken as zero, followed by its vector bytes. A CRC of 0 is given as 1, since a
// stored 0 means that the record carries no checksum.
uint32_t record_checksum(const uint8_t* header, std::span<const uint8_t> vector);

// Index offset: how the vector index and the engine name a record. The low 6 bits hold the
// segment number, the rest the record offset (a multiple of 64, so those bits are free).
inline constexpr uint64_t kSegmentBits = 6;
inline constexpr uint64_t kSegmentMask = (uint64_t{1} << kSegmentBits) - 1;
constexpr uint64_t make_index_offset(uint64_t record_offset, uint32_t segment) {
  return record_offset | (segment & kSegmentMask);
}
constexpr uint64_t record_offset_of(uint64_t index_offset) { return index_offset & ~kSegmentMask; }
constexpr uint32_t segment_of(uint64_t index_offset) { return uint32_t(index_offset & kSegmentMask); }

}  // namespace quelm

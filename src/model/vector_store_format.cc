/*
 * Converts file headers to and from their fixed little-endian bytes and computes the CRC-32C
 * checksums of segment headers and records. Sealing and recovery both rest on
 * segment_header_checksum: one stores its result, the other solves for the synced cursor under
 * which a stored result holds and confirms it with the same function. Sealing has to follow every
 * change to a covered byte, or the stored checksum no longer matches. The functions share no
 * state, and the pointers they take must reach a whole header.
 */
#include "model/vector_store_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include "base/crc32c.h"

namespace quelm {

Header Header::create(uint32_t magic, uint16_t version, uint16_t flags) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return Header{magic, version, flags, ms < 0 ? 0 : static_cast<uint64_t>(ms)};
}

std::array<uint8_t, Header::kSize> Header::encode() const {
  std::array<uint8_t, kSize> out{};
  encode_fixed32(out.data(), magic);
  encode_fixed16(out.data() + 4, version);
  encode_fixed16(out.data() + 6, flags);
  encode_fixed64(out.data() + 8, created_ms);
  return out;
}

Header Header::decode(const uint8_t* bytes) {
  return Header{decode_fixed32(bytes), decode_fixed16(bytes + 4), decode_fixed16(bytes + 6), decode_fixed64(bytes + 8)};
}

uint32_t segment_header_checksum(const uint8_t* header) {
  uint8_t head[kVstoreHeaderSize];
  std::memcpy(head, header, sizeof head);
  // Zeroing happens in the copy, so the result is the same before and after sealing and the
  // caller's bytes stay untouched.
  encode_fixed64(head + kVstoreCursorOffset, 0);
  encode_fixed32(head + kVstoreHeaderChecksumOffset, 0);
  const uint32_t crc = crc32c::value(head, sizeof head);
  return crc == 0 ? 1 : crc;
}

void seal_segment_header(uint8_t* header) {
  encode_fixed32(header + kVstoreHeaderChecksumOffset, segment_header_checksum(header));
}

std::optional<uint64_t> sealed_synced_cursor(const uint8_t* header, uint64_t limit) {
  const uint32_t stored = decode_fixed32(header + kVstoreHeaderChecksumOffset);
  // The second test also keeps limit - 1 below from wrapping when limit is 0.
  if (stored == 0 || limit <= kVstoreHeaderSize) return std::nullopt;
  // The checksum of the header with x at bytes 24..31 is crc(base) ^ crc(x alone) ^ crc(zeros),
  // where the last two together are linear in x: the words below.
  uint8_t head[kVstoreHeaderSize];
  std::memcpy(head, header, sizeof head);
  encode_fixed64(head + kVstoreCursorOffset, 0);
  encode_fixed64(head + kVstoreSyncedCursorOffset, 0);
  encode_fixed32(head + kVstoreHeaderChecksumOffset, 0);
  const uint32_t base = crc32c::value(head, sizeof head);
  uint8_t alone[kVstoreHeaderSize] = {};
  const uint32_t zeros = crc32c::value(alone, sizeof alone);
  // x = 64 * k: the bits of k below `width`, at most 32 (k < 2^width covers every x < limit).
  const uint64_t top = (limit - 1) / kVstoreHeaderSize;
  // With limit 640, top is 9 and width is 4, so k can reach 15.
  const int width = std::min(32, int(std::bit_width(top)));
  // An elimination basis of the words, by their highest bit, with the bits of k behind each.
  std::array<uint32_t, 32> word{};
  std::array<uint64_t, 32> of_k{};
  for (int b = 0; b < width; ++b) {
    encode_fixed64(alone + kVstoreSyncedCursorOffset, kVstoreHeaderSize << b);
    // XOR with zeros removes the CRC's constant part, leaving the word that bit b of k
    // contributes.
    uint32_t w = crc32c::value(alone, sizeof alone) ^ zeros;
    uint64_t k = uint64_t{1} << b;
    for (int bit = 31; bit >= 0 && w != 0; --bit) {
      if (((w >> bit) & 1) == 0) continue;
      if (word[size_t(bit)] == 0) {
        word[size_t(bit)] = w;
        of_k[size_t(bit)] = k;
        break;
      }
      w ^= word[size_t(bit)];
      // k takes the same XORs as w, so each stored word stays the exact checksum change of its
      // of_k.
      k ^= of_k[size_t(bit)];
    }
  }
  // A stored 1 stands for a CRC of 0 or of 1.
  for (const uint32_t crc : {stored, stored == 1 ? 0u : stored}) {
    uint32_t want = crc ^ base;
    uint64_t k = 0;
    for (int bit = 31; bit >= 0 && want != 0; --bit) {
      if (((want >> bit) & 1) == 0) continue;
      // No word can clear this bit; want stays non-zero and the candidate is dropped below.
      if (word[size_t(bit)] == 0) break;
      want ^= word[size_t(bit)];
      k ^= of_k[size_t(bit)];
    }
    const uint64_t synced = k * kVstoreHeaderSize;
    // Width rounds up to a power of two, so a solution may pass the limit: with limit 640, k = 12
    // gives 768.
    if (want != 0 || synced < kVstoreHeaderSize || synced >= limit) continue;
    encode_fixed64(head + kVstoreSyncedCursorOffset, synced);
    if (segment_header_checksum(head) == stored) return synced;
  }
  return std::nullopt;
}

uint32_t record_checksum(const uint8_t* header, std::span<const uint8_t> vector) {
  uint8_t head[DiskNodeHeader::kSize];
  std::memcpy(head, header, sizeof head);
  encode_fixed32(head + DiskNodeHeader::kChecksumOffset, 0);
  // Extending the header's CRC over the vector gives one checksum for both, without joining them
  // in a buffer.
  const uint32_t crc = crc32c::extend(crc32c::value(head, sizeof head), vector.data(), vector.size());
  return crc == 0 ? 1 : crc;
}

}  // namespace quelm

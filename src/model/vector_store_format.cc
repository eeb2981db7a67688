#include "model/vector_store_format.h"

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
  encode_fixed64(head + kVstoreCursorOffset, 0);
  encode_fixed32(head + kVstoreHeaderChecksumOffset, 0);
  const uint32_t crc = crc32c::value(head, sizeof head);
  return crc == 0 ? 1 : crc;
}

void seal_segment_header(uint8_t* header) {
  encode_fixed32(header + kVstoreHeaderChecksumOffset, segment_header_checksum(header));
}

uint32_t record_checksum(const uint8_t* header, std::span<const uint8_t> vector) {
  uint8_t head[DiskNodeHeader::kSize];
  std::memcpy(head, header, sizeof head);
  encode_fixed32(head + DiskNodeHeader::kChecksumOffset, 0);
  const uint32_t crc = crc32c::extend(crc32c::value(head, sizeof head), vector.data(), vector.size());
  return crc == 0 ? 1 : crc;
}

}  // namespace quelm

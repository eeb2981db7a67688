/*
 * Turns a payload into a stored block and back, checking it on the way in. Writing compresses
 * first, hashes the result, and emits the encoded header ahead of the stored bytes. Reading runs
 * the steps in reverse: from_file fetches the handle's byte range and passes it to from_bytes,
 * which decodes the header, verifies the payload hash and length, and only then decompresses. The
 * compression type is not recorded in the header, so a reader must pass the one the block was
 * written with.
 */
#include "store/table/block.h"

#include <fmt/format.h>

#include <cstring>

#include "base/log.h"
#include "store/common/compression.h"
#include "store/common/hash.h"
#include "store/table/log_targets.h"

namespace quelm::store {

namespace {

// Also the start of the hashed header bytes, so changing it changes each header checksum too.
constexpr std::array<uint8_t, 4> kBlockMagic = {'L', 'S', 'M', 3};

// Keeps the low 32 bits of the 128-bit hash. The 29 bytes are magic (4), type (1), payload
// checksum (16) and two lengths (4 each), which is all that precedes the checksum field.
uint32_t header_checksum(const uint8_t* first29) { return static_cast<uint32_t>(hash128({first29, 29})); }

}  // namespace

std::string block_offset_debug(BlockOffset offset) { return fmt::format("BlockOffset({})", offset); }

std::string BlockHandle::debug() const {
  return fmt::format("BlockHandle {{ offset: {}, size: {} }}", block_offset_debug(offset), size);
}

std::string_view block_type_name(BlockType t) {
  switch (t) {
    case BlockType::Data: return "Data";
    case BlockType::Index: return "Index";
    case BlockType::Filter: return "Filter";
    case BlockType::Meta: return "Meta";
  }
  return "?";
}

StoreResult<BlockType> block_type_from_byte(uint8_t byte) {
  // The range check has to come before the cast, and its limit has to follow the last enumerator,
  // Meta = 3.
  if (byte > 3) return store::fail(Error::invalid_tag("BlockType", byte));
  return static_cast<BlockType>(byte);
}

std::array<uint8_t, Header::kSize> Header::encode() const {
  std::array<uint8_t, kSize> h{};
  std::memcpy(h.data(), kBlockMagic.data(), 4);
  h[4] = static_cast<uint8_t>(block_type);
  const auto sum = checksum.to_le_bytes();
  std::memcpy(h.data() + 5, sum.data(), 16);
  encode_fixed32(h.data() + 21, data_length);
  encode_fixed32(h.data() + 25, uncompressed_length);
  // Must stay last: it hashes bytes 0 to 28 as filled in above, and lands in bytes 29 to 32.
  encode_fixed32(h.data() + 29, header_checksum(h.data()));
  return h;
}

StoreResult<Header> Header::decode_from(ByteView bytes) {
  // Length is checked in stages so the most specific error wins: ten bytes with a wrong magic give
  // InvalidHeader, while ten bytes with a good magic and type give UnexpectedEof.
  auto need = [&](size_t n) -> StoreStatus {
    if (bytes.size() < n) return store::fail(unexpected_eof("failed to fill whole buffer"));
    return {};
  };
  QUELM_TRY(need(4));
  if (std::memcmp(bytes.data(), kBlockMagic.data(), 4) != 0) return store::fail(Error::invalid_header("Block"));
  QUELM_TRY(need(5));
  Header h;
  h.block_type = QUELM_TRY(block_type_from_byte(bytes[4]));
  QUELM_TRY(need(kSize));
  h.checksum = Checksum::from_le_bytes(bytes.data() + 5);
  h.data_length = decode_fixed32(bytes.data() + 21);
  h.uncompressed_length = decode_fixed32(bytes.data() + 25);
  const uint32_t stored = decode_fixed32(bytes.data() + 29);
  // The type byte was judged earlier, so a damaged one above 3 surfaces as InvalidTag, and one
  // changed to another valid type is caught here.
  const uint32_t computed = header_checksum(bytes.data());
  if (computed != stored) return store::fail(Error::checksum_mismatch(Checksum(computed), Checksum(stored)));
  return h;
}

StoreResult<Header> Block::write_into(Writer& writer, ByteView payload, BlockType type, CompressionType compression) {
  // The header stores lengths in 32 bits: a larger block would be written with wrong lengths.
  if (payload.size() > UINT32_MAX) {
    return store::fail(invalid_input(
        fmt::format("block of {} bytes exceeds the largest block ({} bytes)", payload.size(), UINT32_MAX)));
  }
  // Declared outside the branch because `stored` may view it until the payload is written.
  Bytes compressed;
  ByteView stored = payload;
  if (compression == CompressionType::Lz4) {
    compressed = QUELM_TRY(lz4_compress(payload));
    stored = compressed;
  }
  Header h;
  h.block_type = type;
  h.checksum = Checksum(hash128(stored));
  // For example, 4096 bytes compressed to 1000 give data_length 1000 and uncompressed_length 4096,
  // and the block takes 1033 bytes. Uncompressed, both lengths are equal.
  h.data_length = static_cast<uint32_t>(stored.size());
  h.uncompressed_length = static_cast<uint32_t>(payload.size());
  QUELM_TRY(writer.write(h.encode()));
  QUELM_TRY(writer.write(stored));
  if (log_enabled()) {
    log_event(LogLevel::Trace, kBlockTarget,
              fmt::format("Writing block with size {}B (compressed: {}B) (excluding header of {}B)", payload.size(),
                          stored.size(), Header::kSize));
  }
  return h;
}

StoreResult<Header> Block::write_into(Bytes& out, ByteView payload, BlockType type, CompressionType compression) {
  VecWriter w(out);
  return write_into(w, payload, type, compression);
}

StoreResult<Block> Block::from_bytes(Slice raw, CompressionType compression, const BlockHandle& handle) {
  const Header header = QUELM_TRY(Header::decode_from(raw.view()));
  // A successful decode guarantees at least 33 bytes, so this slice is in range; it is empty for a
  // block with no payload.
  const Slice stored = raw.slice(Header::kSize, raw.size());
  const Checksum got(hash128(stored.view()));
  if (!(got == header.checksum)) {
    if (log_enabled()) {
      log_error(kBlockTarget, fmt::format("Checksum mismatch for block {}, got={}, expected={}", handle.debug(), got.debug(),
                                     header.checksum.debug()));
    }
    return store::fail(Error::checksum_mismatch(got, header.checksum));
  }
  // The checksum covers whatever bytes follow the header, so it cannot vouch for their count:
  // a block whose header and handle disagree on the stored length is damaged.
  if (stored.size() != header.data_length) {
    return store::fail(invalid_data(fmt::format("block {} holds {} payload bytes, its header says {}", handle.debug(),
                                                stored.size(), header.data_length)));
  }
  if (compression == CompressionType::Lz4) {
    Slice data = QUELM_TRY(lz4_decompress(stored.view(), header.uncompressed_length));
    return Block{header, std::move(data)};
  }
  return Block{header, stored};
}

StoreResult<Block> Block::from_file(const File& file, BlockHandle handle, CompressionType compression) {
  // The size counts the header: a handle of size 40 reads 33 header bytes and 7 payload bytes, so
  // data_length must be 7.
  Slice raw = QUELM_TRY(read_exact(file, handle.offset, handle.size));
  return from_bytes(std::move(raw), compression, handle);
}

}  // namespace quelm::store

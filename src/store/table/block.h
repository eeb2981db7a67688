// The envelope every table block is stored in: a 33-byte header ("LSM\x03", block type,
// XXH3-128 of the stored payload, stored and uncompressed lengths, and a 32-bit checksum of
// the header itself) followed by the payload, optionally LZ4-compressed. The layout is
// described in docs/block_format.md.
//
// Blocks are immutable once built and shared between readers (the block cache hands one
// Block to many threads); the payload of an uncompressed block is a sub-slice of the buffer
// it was read into.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/common/file.h"
#include "store/common/slice.h"
#include "store/common/writer.h"
#include "store/table/block_handle.h"

namespace quelm::store {

enum class BlockType : uint8_t { Data = 0, Index = 1, Filter = 2, Meta = 3 };

std::string_view block_type_name(BlockType t);
// Fails with InvalidTag(("BlockType", byte)) above 3.
StoreResult<BlockType> block_type_from_byte(uint8_t byte);

struct Header {
  static constexpr size_t kSize = 33;

  Checksum checksum;  // of the stored (possibly compressed) payload
  uint32_t data_length = 0;
  uint32_t uncompressed_length = 0;
  BlockType block_type = BlockType::Data;

  // Reads and checks the first 33 bytes: the magic (InvalidHeader("Block")), the type
  // (InvalidTag), the header checksum (ChecksumMismatch with 32-bit values); input cut short
  // is an UnexpectedEof I/O error.
  static StoreResult<Header> decode_from(ByteView bytes);
  // The 33 header bytes, header checksum included.
  std::array<uint8_t, kSize> encode() const;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Block {
  Header header;
  Slice data;  // the payload after decompression

  // Writes the header and the stored payload; the block then occupies 33 + data_length
  // bytes from the position it was written at.
  static StoreResult<Header> write_into(Writer& writer, ByteView payload, BlockType type, CompressionType compression);
  static StoreResult<Header> write_into(Bytes& out, ByteView payload, BlockType type, CompressionType compression);

  // Reads the block at `handle` with one positional read, checks both checksums and
  // decompresses as `compression` says. The payload checksum is checked before
  // decompression; an LZ4 payload that does not decode to exactly uncompressed_length bytes
  // is Decompress(Lz4). A handle whose size is not the header plus data_length is Io
  // (InvalidData): the checksum covers the bytes read, not the count the header declares.
  static StoreResult<Block> from_file(const File& file, BlockHandle handle, CompressionType compression);
  // The same over a block already in memory (header and stored payload).
  static StoreResult<Block> from_bytes(Slice raw, CompressionType compression, const BlockHandle& handle);
};

}  // namespace quelm::store

// The 31-byte trailer that ends every data and index block payload, and the binary index of
// restart-head offsets it locates. Layout in docs/block_format.md. Plain values.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/codec.h"
#include "store/common/error.h"

namespace quelm::store {

struct BlockTrailer {
  static constexpr size_t kSize = 31;

  uint8_t restart_interval = 1;
  uint8_t index_width = 2;     // bytes per binary index entry: 2 or 4
  uint32_t index_count = 0;    // number of restart heads
  uint32_t index_offset = 0;   // the byte after the 0xFF end marker
  uint32_t hash_len = 0;       // buckets of the hash index; 0 for none
  uint32_t hash_offset = 0;
  uint32_t item_count = 0;

  void write(Bytes& out) const;
  // Reads the trailer at the end of `payload` and checks that everything it locates lies
  // inside the payload: a damaged trailer is an InvalidData error, never an out-of-bounds
  // read later.
  static StoreResult<BlockTrailer> read(ByteView payload);
};

// Writes restart-head offsets, all 2 bytes wide when the last is below 65536, else all 4.
// Returns (width, count). `offsets` must not be empty.
std::pair<uint8_t, uint32_t> write_binary_index(std::span<const uint32_t> offsets, Bytes& out);

// Reads entries of a binary index already checked to lie inside its payload.
class BinaryIndexReader {
 public:
  BinaryIndexReader() = default;
  BinaryIndexReader(const uint8_t* entries, uint8_t width) : p_(entries), width_(width) {}
  uint32_t get(size_t i) const { return width_ == 2 ? decode_fixed16(p_ + 2 * i) : decode_fixed32(p_ + 4 * i); }

 private:
  const uint8_t* p_ = nullptr;
  uint8_t width_ = 2;
};

// The error of a block whose bytes do not parse although its checksums matched.
Error corrupt_block(const char* what);

}  // namespace quelm::store

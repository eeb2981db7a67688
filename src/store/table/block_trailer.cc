/*
 * Encodes and decodes the fixed-size record that ends a block payload, and writes the index of
 * restart offsets it locates. A block writer appends the index first, copies the returned width
 * and count into a BlockTrailer and writes that last. Reading counts back from the payload's end
 * and checks the fields in an order where later checks build on earlier ones.
 */
#include "store/table/block_trailer.h"

#include "store/common/fatal.h"

namespace quelm::store {

void BlockTrailer::write(Bytes& out) const {
  out.push_back(restart_interval);
  out.push_back(index_width);
  put_fixed32(out, index_count);
  put_fixed32(out, index_offset);
  put_fixed32(out, hash_len);
  put_fixed32(out, hash_offset);
  // Constant fields, written for format compatibility and not read back.
  out.push_back(1);
  out.push_back(0);
  put_fixed16(out, 0);
  out.push_back(0);
  put_fixed32(out, 0);
  put_fixed32(out, item_count);
}

StoreResult<BlockTrailer> BlockTrailer::read(ByteView payload) {
  if (payload.size() < kSize) return store::fail(corrupt_block("block too short for its trailer"));
  const uint8_t* t = payload.data() + payload.size() - kSize;
  BlockTrailer r;
  r.restart_interval = t[0];
  r.index_width = t[1];
  r.index_count = decode_fixed32(t + 2);
  r.index_offset = decode_fixed32(t + 6);
  r.hash_len = decode_fixed32(t + 10);
  r.hash_offset = decode_fixed32(t + 14);
  // The constant fields start at t + 18 and take 1 + 1 + 2 + 1 + 4 = 9 bytes, so the item count
  // sits at 27 and ends at 31.
  r.item_count = decode_fixed32(t + 27);

  const uint64_t body = payload.size() - kSize;
  if (r.restart_interval == 0) return store::fail(corrupt_block("restart interval 0"));
  if (r.index_width != 2 && r.index_width != 4) return store::fail(corrupt_block("bad binary index width"));
  if (r.index_offset == 0 || r.index_offset > body || payload[r.index_offset - 1] != 0xFF) {
    return store::fail(corrupt_block("bad binary index offset"));
  }
  // index_offset is at most body by now, so the subtraction cannot wrap.
  if (uint64_t{r.index_count} * r.index_width > body - r.index_offset) {
    return store::fail(corrupt_block("binary index past the payload"));
  }
  if (r.hash_len > 0 && (r.hash_offset < r.index_offset || uint64_t{r.hash_offset} + r.hash_len > body)) {
    return store::fail(corrupt_block("hash index past the payload"));
  }
  return r;
}

std::pair<uint8_t, uint32_t> write_binary_index(std::span<const uint32_t> offsets, Bytes& out) {
  if (offsets.empty()) fatal("should not be empty");
  // Looks at the last offset alone, so the offsets must ascend: a last one of 65535 makes every
  // entry 2 bytes wide, 65536 makes every entry 4.
  const bool narrow = offsets.back() < 65536;
  for (uint32_t o : offsets) {
    if (narrow) {
      put_fixed16(out, static_cast<uint16_t>(o));
    } else {
      put_fixed32(out, o);
    }
  }
  return {narrow ? 2 : 4, static_cast<uint32_t>(offsets.size())};
}

Error corrupt_block(const char* what) { return Error(invalid_data(std::string("malformed block: ") + what)); }

}  // namespace quelm::store

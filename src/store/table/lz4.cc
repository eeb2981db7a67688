/*
 * Compresses and decompresses whole payloads with the LZ4 block functions. That format does not
 * record the original length, so the caller must keep it and pass it back to decompress_lz4, which
 * accepts only an exact match.
 */
#include "store/table/lz4.h"

#include <lz4.h>

namespace quelm::store {

namespace {
// LZ4 cannot expand input by more than this factor (plus a few bytes).
constexpr uint64_t kMaxLz4Ratio = 255;
}  // namespace

StoreResult<Bytes> compress_lz4(ByteView input) {
  if (input.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return store::fail(invalid_input("payload too large for LZ4"));
  }
  // The bound covers the worst case for incompressible input, so the output always has room; the
  // excess is cut off afterwards.
  Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(input.size()), static_cast<int>(out.size()));
  if (n <= 0) return store::fail(invalid_input("LZ4 compression failed"));
  out.resize(static_cast<size_t>(n));
  return out;
}

StoreResult<Slice> decompress_lz4(ByteView stored, uint32_t uncompressed_length) {
  // Checked before allocating, so a corrupt length cannot demand a huge buffer: 10 stored bytes
  // allow at most 2566. The product is 64-bit to avoid wrapping, and the other limits keep the int
  // casts below in range.
  if (uncompressed_length > uint64_t{stored.size()} * kMaxLz4Ratio + 16 ||
      stored.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || uncompressed_length > uint32_t{INT32_MAX}) {
    return store::fail(Error::decompress(CompressionType::Lz4));
  }
  SliceBuilder out = Slice::builder_unzeroed(uncompressed_length);
  char empty = 0;
  // An empty output may have no buffer, so LZ4 gets a valid address with capacity 0.
  char* dst = uncompressed_length == 0 ? &empty : reinterpret_cast<char*>(out.data());
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), dst, static_cast<int>(stored.size()),
                                    static_cast<int>(uncompressed_length));
  // Fewer bytes than promised would leave uninitialised bytes in the output.
  if (n < 0 || static_cast<uint32_t>(n) != uncompressed_length) return store::fail(Error::decompress(CompressionType::Lz4));
  return std::move(out).freeze();
}

}  // namespace quelm::store

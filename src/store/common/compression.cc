/*
 * Compresses and restores LZ4 blocks and maps compression types to names and from bytes.
 * lz4_compress returns the bare block without the input's length, so the caller has to keep that
 * length and pass it to lz4_decompress, which takes it as a claim to check, both before allocating
 * and against the size actually produced.
 */
#include "store/common/compression.h"

#include <fmt/format.h>
#include <lz4.h>

#include "base/alloc.h"

#include "store/common/error.h"
#include "store/common/slice.h"

namespace quelm::store {

std::string_view compression_type_name(CompressionType t) {
  switch (t) {
    case CompressionType::None: return "None";
    case CompressionType::Lz4: return "Lz4";
  }
  return "?";
}

tl::expected<CompressionType, Error> compression_type_from_byte(uint8_t byte) {
  switch (byte) {
    case 0: return CompressionType::None;
    case 1: return CompressionType::Lz4;
    default: return store::fail(Error::invalid_tag("CompressionType", byte));
  }
}

namespace {
// LZ4 cannot expand input by more than this factor (plus a few bytes); a length claiming
// more is damaged, and is refused before anything is allocated for it.
constexpr uint64_t kMaxLz4Ratio = 255;
}  // namespace

StoreResult<Bytes> lz4_compress(ByteView input) {
  // Checked before the casts to int below, which a larger size might not fit.
  if (input.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return store::fail(invalid_input("input too large for LZ4"));
  }
  Bytes out;
  // The worst case is slightly larger than the input, since incompressible data grows: 1000 bytes
  // need room for 1019. The buffer is cut to the real size afterwards.
  const size_t bound = static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size())));
  if (!try_resize(out, bound)) return store::fail(out_of_memory(fmt::format("LZ4 output of up to {} bytes", bound)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(input.size()), static_cast<int>(out.size()));
  if (n <= 0) return store::fail(invalid_input("LZ4 compression failed"));
  out.resize(static_cast<size_t>(n));
  return out;
}

StoreResult<Slice> lz4_decompress(ByteView stored, uint32_t uncompressed_length) {
  // Ten stored bytes may claim at most 10 * 255 + 16 = 2566 bytes. The product is taken in 64 bits
  // so that it cannot wrap, and the INT32_MAX limit is there because LZ4 takes its sizes as int.
  if (uncompressed_length > uint64_t{stored.size()} * kMaxLz4Ratio + 16 ||
      stored.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || uncompressed_length > uint32_t{INT32_MAX}) {
    return store::fail(Error::decompress(CompressionType::Lz4));
  }
  SliceBuilder out = Slice::builder_unzeroed(uncompressed_length);
  char empty = 0;
  // For an empty result LZ4 still gets a real address, whatever a builder of size 0 returns; with
  // a capacity of 0 nothing is written to it.
  char* dst = uncompressed_length == 0 ? &empty : reinterpret_cast<char*>(out.data());
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), dst, static_cast<int>(stored.size()),
                                    static_cast<int>(uncompressed_length));
  // Fewer bytes than promised would leave uninitialised bytes in the result.
  if (n < 0 || static_cast<uint32_t>(n) != uncompressed_length) return store::fail(Error::decompress(CompressionType::Lz4));
  return std::move(out).freeze();
}

}  // namespace quelm::store

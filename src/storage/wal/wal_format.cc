/*
 * Encodes and validates the log's header, and frames records for appending. A header is serialized
 * field by field at fixed offsets, with a CRC over the bytes before the CRC field, and deserialize
 * accepts it only after checking size, magic, version and CRC. Records carry their own CRC and, in
 * versions that have a trailer, a SHA-256 link to the record before, so the caller must pass the
 * same running hash from one append to the next.
 */
#include "storage/wal/wal_format.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/crc32c.h"
#include "base/log.h"
#include "storage/wal/log_targets.h"

namespace quelm {
namespace {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace

WalHeader WalHeader::create(uint16_t version) {
  WalHeader h;
  h.version = version;
  h.codec_version = kWalCodecVersion;
  h.created_ms = now_ms();
  // The CRC field is not filled in yet, which is harmless because the sum covers only bytes 0 to
  // 15 and the field starts at 16.
  const auto bytes = h.serialize();
  h.header_crc = crc32c::value(bytes.data(), 16);
  return h;
}

// Tells whether content could be what an interrupted write of a new header left behind. Each of
// the first eight bytes must be either zero or the value a fresh header has there, so empty
// content and a magic followed by zeros both qualify. Later bytes are not compared, since the
// creation time and its CRC differ from header to header.
bool is_torn_fresh_header(ByteView content) {
  if (content.size() > kWalHeaderSize) return false;
  if (content.size() == kWalHeaderSize && WalHeader::deserialize(content)) return false;
  const auto fresh = WalHeader::create(kWalVersion).serialize();
  constexpr size_t kFixedFields = 8;  // magic, version, codec version
  for (size_t i = 0; i < std::min(content.size(), kFixedFields); ++i) {
    if (content[i] != 0 && content[i] != fresh[i]) return false;
  }
  return true;
}

std::array<uint8_t, kWalHeaderSize> WalHeader::serialize() const {
  std::array<uint8_t, kWalHeaderSize> out{};
  std::copy(magic.begin(), magic.end(), out.begin());
  encode_fixed16(out.data() + 4, version);
  encode_fixed16(out.data() + 6, codec_version);
  encode_fixed64(out.data() + 8, created_ms);
  encode_fixed32(out.data() + 16, header_crc);
  return out;
}

Result<WalHeader> WalHeader::deserialize(ByteView bytes) {
  if (bytes.size() != kWalHeaderSize) {
    return fail(Error::wal_error(
        fmt::format("Invalid WAL header size: expected {}, got {}", kWalHeaderSize, bytes.size())));
  }
  WalHeader h;
  std::copy(bytes.begin(), bytes.begin() + 4, h.magic.begin());
  h.version = decode_fixed16(bytes.data() + 4);
  h.codec_version = decode_fixed16(bytes.data() + 6);
  h.created_ms = decode_fixed64(bytes.data() + 8);
  h.header_crc = decode_fixed32(bytes.data() + 16);

  // Magic and version are tested before the CRC, so a foreign or newer file is reported as
  // incompatible rather than as corrupt.
  if (h.magic != kWalMagic) {
    return fail(err::IncompatibleFormat{
        kWalMagic, kWalVersion, h.magic, h.version,
        fmt::format("{}: expected magic {}, found {}", "WAL format", format_magic(kWalMagic),
                    format_magic(h.magic))});
  }
  if (h.version > kWalVersion) {
    return fail(err::IncompatibleFormat{
        kWalMagic, kWalVersion, h.magic, h.version,
        fmt::format("{}: file version {} is newer than this software (max {})", "WAL format", h.version,
                    kWalVersion)});
  }
  if (h.version == 0) {
    return fail(err::WALVersionMismatch{
        kWalVersion, 0, "the header's version is zero, which no version of QuelmDB writes: the file is damaged"});
  }
  const uint32_t computed = crc32c::value(bytes.data(), 16);
  if (computed != h.header_crc) {
    return fail(Error::wal_error(
        fmt::format("WAL header CRC mismatch: stored={:#x}, computed={:#x}", h.header_crc, computed)));
  }
  if (h.codec_version >= 2) {
    log_warn(kWalTarget,
             "WAL was written with a newer record serialisation version; records may fail to decode if "
             "the wire format changed",
             {{"stored_codec_version", h.codec_version}, {"current_codec_version", kWalCodecVersion}});
  }
  return h;
}

// Hashes the previous hash, length, payload and CRC in that order. Changing the order or the
// integer encoding would give different hashes for the same records, breaking comparison with
// links already stored.
ChainHash chain_hash(const ChainHash& prev, uint32_t len, ByteView payload, uint32_t crc) {
  uint8_t len_le[4], crc_le[4];
  encode_fixed32(len_le, len);
  encode_fixed32(crc_le, crc);
  // One digest context per thread, reset by every init: no allocation per record.
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  ChainHash out;
  unsigned int out_len = 0;
  const bool done = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), prev.data(), prev.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), len_le, 4) == 1 &&
                    EVP_DigestUpdate(ctx.get(), payload.data(), payload.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), crc_le, 4) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), out.data(), &out_len) == 1 && out_len == out.size();
  // SHA-256 from the default provider cannot fail short of memory exhaustion; a chain hash
  // that silently came out wrong would be worse than stopping.
  if (!done) std::abort();
  return out;
}

Status check_wal_payload_size(size_t len) {
  if (len == 0 || len > kWalMaxRecordLen) {
    return fail(Error::resource_limit(fmt::format(
        "WAL record payload of {} bytes is outside the allowed 1 to {} bytes; nothing was written", len,
        kWalMaxRecordLen)));
  }
  return ok();
}

// Appends length, payload and CRC, then the previous and new hashes if the version has a trailer.
// A 10-byte payload takes 4 + 10 + 4 = 18 bytes, or 82 with the two 32-byte hashes. The size is
// not checked here, so check_wal_payload_size has to pass first; a length beyond 32 bits would be
// cut by the cast.
void append_framed_record(Bytes& out, ByteView payload, uint16_t version, ChainHash& prev_hash) {
  const uint32_t len = uint32_t(payload.size());
  const uint32_t crc = crc32c::value(payload);
  put_fixed32(out, len);
  out.insert(out.end(), payload.begin(), payload.end());
  put_fixed32(out, crc);
  if (wal_trailer_len(version) > 0) {
    const ChainHash next = chain_hash(prev_hash, len, payload, crc);
    out.insert(out.end(), prev_hash.begin(), prev_hash.end());
    out.insert(out.end(), next.begin(), next.end());
    // The chain advances once the bytes are in out, before this code knows whether they reach a
    // file. A caller that discards out must also put back the earlier hash, or the next record
    // will link to one that was never stored.
    prev_hash = next;
  }
}

}  // namespace quelm

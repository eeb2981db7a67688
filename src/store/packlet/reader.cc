#include "store/packlet/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "store/common/hash.h"
#include "store/packlet/log_targets.h"
#include "store/packlet/trailer.h"

namespace quelm::store::packlet {

namespace {

// Where the store reports a container it cannot use.
constexpr size_t kReadBufferSize = 4096;

// Reads through a FileReader and hashes every byte it hands out.
class HashingReader {
 public:
  explicit HashingReader(FileReader& in) : in_(in) {}
  IoResult<void> read(uint8_t* dst, size_t n) {
    QUELM_TRY(in_.read_exact(dst, n));
    hasher_.update({dst, n});
    return {};
  }
  Checksum checksum() const { return Checksum(hasher_.digest()); }

 private:
  FileReader& in_;
  Hasher128 hasher_;
};

// A container that is not one, or of a form this code does not read: nothing in it can be
// trusted, so the store cannot go on with it. The error names the file, as the caller may see
// nothing else of it.
Error unusable(const std::string& path, std::string_view detail, std::string_view diagnostic) {
  log_error(kReaderTarget, detail);
  log_error(kErrorTarget, diagnostic);
  return Error::unrecoverable(fmt::format("{}: {}", path, diagnostic));
}

}  // namespace

StoreResult<Reader> Reader::open(const std::string& path, FileOps& ops) {
  File file = QUELM_TRY(File::open_read(path, ops));
  log_event(LogLevel::Trace, kReaderTarget, "Reading trailer");
  const uint64_t size = QUELM_TRY(file.size());
  if (size < kTrailerSize) {
    return fail(Error(invalid_input("invalid seek to a negative or overflowing position")));
  }
  uint8_t trailer[kTrailerSize];
  const size_t got = QUELM_TRY(file.pread_full(trailer, kTrailerSize, size - kTrailerSize));
  if (got != kTrailerSize) return fail(Error(unexpected_eof("failed to fill whole buffer")));

  if (std::memcmp(trailer, kTrailerMagic.data(), 4) != 0) {
    return fail(unusable(path, "Invalid trailer header", "Invalid archive header"));
  }
  if (trailer[4] != kFormatVersion) {
    return fail(unusable(path, "Invalid version", "Invalid archive version"));
  }
  if (trailer[5] != kChecksumTypeXxh3) {
    return fail(unusable(path, "Invalid checksum type", "Invalid archive checksum type"));
  }
  const Checksum expected = Checksum::from_le_bytes(trailer + 6);
  const uint64_t toc_pos = decode_fixed64(trailer + 22);

  log_event(LogLevel::Trace, kReaderTarget, "Reading ToC");
  const uint64_t available = toc_pos < size ? size - toc_pos : 0;
  FileReader in(std::move(file), toc_pos, available, kReadBufferSize);
  HashingReader reader(in);
  uint8_t head[8];
  QUELM_TRY(reader.read(head, 4));
  if (std::memcmp(head, kTocMagic.data(), 4) != 0) {
    return fail(unusable(path, "Invalid version", "Invalid archive version"));
  }
  QUELM_TRY(reader.read(head, 4));
  const uint32_t count = decode_fixed32(head);
  // A damaged count must not make us reserve room for billions of entries: each entry takes
  // at least 18 bytes, so a count the rest of the file cannot hold ends here, as reading the
  // entries would.
  if (uint64_t{count} * kMinTocEntrySize > in.remaining()) {
    return fail(Error(unexpected_eof("failed to fill whole buffer")));
  }

  Toc toc;
  toc.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t fixed[kMinTocEntrySize];
    QUELM_TRY(reader.read(fixed, sizeof fixed));
    TocEntry e;
    e.pos = decode_fixed64(fixed);
    e.len = decode_fixed64(fixed + 8);
    const uint16_t name_len = decode_fixed16(fixed + 16);
    e.name.resize(name_len);
    QUELM_TRY(reader.read(reinterpret_cast<uint8_t*>(e.name.data()), name_len));
    toc.entries.push_back(std::move(e));
  }

  const Checksum got_sum = reader.checksum();
  if (!(got_sum == expected)) {
    log_error(kErrorTarget, "Archive ToC checksum mismatch");
    return fail(Error::checksum_mismatch(got_sum, expected));
  }
  return Reader(std::move(toc));
}

}  // namespace quelm::store::packlet

/*
 * Keeps a small fixed-size version header in a database directory and turns failures into errors
 * with readable text. Both ways of opening run through load_checked, which reads the file, creates
 * a default one if it is absent and creation is allowed, and otherwise tests the version range.
 * Writing fills and syncs a temporary file before renaming it over the target, then syncs the
 * directory so that the rename itself lasts. The separate 16-byte Header is only encoded and
 * decoded here, without any check of its values.
 */
#include "core/schema_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/codec.h"

namespace quelm {
namespace {

SchemaError invalid(std::string text) { return SchemaError{SchemaError::InvalidHeader{std::move(text)}}; }

std::string os_text(int err) { return IoError::from_errno(err).description; }

std::string byte_list(const uint8_t* bytes, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

int fsync_retrying(int fd) {
  // A signal can interrupt fsync, which says nothing about the disk, so only other errors end the
  // loop.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes all of buf; returns 0 or an errno. A write of zero bytes counts as a failure.
int write_all(int fd, const uint8_t* buf, size_t len) {
  // One write may take only part of the buffer: if 50 of 72 bytes are accepted, the next round
  // sends the remaining 22.
  while (len > 0) {
    const ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this exit the length would not shrink and the loop could run forever.
    if (n == 0) return EIO;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// A non-zero result stands in for the errno of the step, and the callers then skip the real system
// call. A fault that is not set gives 0.
int injected(const SchemaWriteFault& fault, SchemaWriteStep step) { return fault ? fault(step) : 0; }

// Writes the temporary file completely and durably; returns the error of the first failed step.
tl::expected<void, SchemaError> write_temp(const std::filesystem::path& tmp, const uint8_t* bytes, size_t len,
                                           const SchemaWriteFault& fault) {
  int err = injected(fault, SchemaWriteStep::Create);
  const int fd = err ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // When err is 0 the open call itself failed, so the reason is in errno.
  if (fd < 0) return tl::unexpected(invalid("cannot create schema file: " + os_text(err ? err : errno)));
  err = injected(fault, SchemaWriteStep::Write);
  if (!err) err = write_all(fd, bytes, len);
  if (err) {
    ::close(fd);
    return tl::unexpected(invalid("cannot write schema file: " + os_text(err)));
  }
  err = injected(fault, SchemaWriteStep::Sync);
  if (!err) err = fsync_retrying(fd);
  ::close(fd);
  if (err) return tl::unexpected(invalid("cannot sync schema file: " + os_text(err)));
  return {};
}

Result<StorageHeader> load_checked(const std::filesystem::path& db_dir, bool create_missing) {
  const std::filesystem::path path = db_dir / kSchemaFileName;
  auto read = StorageHeader::read_from(path);
  if (!read) return fail(read.error());
  // The result has two layers: the outer one failed above if the file was unreadable, and the
  // inner one is empty if no file was found.
  if (!*read) {
    if (!create_missing) {
      return fail(err::Schema{"no schema file found; database may be uninitialised or corrupt"});
    }
    const StorageHeader fresh;
    if (auto w = fresh.write_to(path); !w) return fail(w.error());
    return fresh;
  }
  const StorageHeader header = **read;
  // A header created just above skips this test, since its defaults, version 2 and minimum 1, are
  // in range.
  if (auto c = header.check_version(); !c) return fail(c.error());
  return header;
}

}  // namespace

std::array<uint8_t, kSchemaFileSize> StorageHeader::encode() const {
  // Zero-initialised, so bytes 20 to 71 are already the zero fill and need no write of their own.
  std::array<uint8_t, kSchemaFileSize> out{};
  std::memcpy(out.data(), kSchemaMagic.data(), kSchemaMagic.size());
  encode_fixed32(out.data() + 8, version);
  encode_fixed32(out.data() + 12, reserved);
  encode_fixed32(out.data() + 16, min_version);
  return out;
}

tl::expected<void, SchemaError> StorageHeader::write_to(const std::filesystem::path& path,
                                                        const SchemaWriteFault& fault) const {
  const auto bytes = encode();
  std::filesystem::path tmp = path;
  // Appending to the full path keeps the temporary file in the target's directory, and so normally
  // on the same file system, which rename needs.
  tmp += ".tmp";
  if (auto w = write_temp(tmp, bytes.data(), bytes.size(), fault); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  int err = injected(fault, SchemaWriteStep::Rename);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return tl::unexpected(invalid("cannot replace schema file: " + os_text(err)));
  }
  // From here on the new file is already in place. An error now means that the rename may not
  // survive a crash, not that the old header is still there.
  err = injected(fault, SchemaWriteStep::SyncDir);
  if (err) return tl::unexpected(invalid("cannot sync schema file directory: " + os_text(err)));
  if (auto s = sync_parent_dir(path); !s) {
    // An I/O error is reduced to its bare system text, so this message reads like the one from an
    // injected error.
    const err::Io* io = s.error().get_if<err::Io>();
    return tl::unexpected(
        invalid("cannot sync schema file directory: " + (io ? io->error.description : s.error().message())));
  }
  return {};
}

tl::expected<std::optional<StorageHeader>, SchemaError> StorageHeader::read_from(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<StorageHeader>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(invalid("cannot open schema file: " + os_text(errno)));
  std::array<uint8_t, kSchemaFileSize> buf{};
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the result of the read is saved first.
  const int read_err = errno;
  ::close(fd);
  if (n < 0) return tl::unexpected(invalid("cannot read schema file: " + os_text(read_err)));
  // Only a short file is refused. At most 72 bytes are read, so a longer file passes and its tail
  // goes unseen.
  if (static_cast<size_t>(n) < kSchemaFileSize) {
    return tl::unexpected(
        invalid("schema file truncated: read " + std::to_string(n) + " bytes, expected " + std::to_string(kSchemaFileSize)));
  }
  if (std::memcmp(buf.data(), kSchemaMagic.data(), kSchemaMagic.size()) != 0) {
    return tl::unexpected(invalid("bad magic bytes: " + byte_list(buf.data(), 8) + ", expected " +
                                  byte_list(reinterpret_cast<const uint8_t*>(kSchemaMagic.data()), 8)));
  }
  StorageHeader h;
  h.version = decode_fixed32(buf.data() + 8);
  h.reserved = decode_fixed32(buf.data() + 12);
  h.min_version = decode_fixed32(buf.data() + 16);
  return std::optional<StorageHeader>(h);
}

tl::expected<void, SchemaError> StorageHeader::check_version() const {
  std::optional<SchemaError> error;
  // The lower bound is tested first, so version 3 with min_version 4 is reported as TooOld
  // although it also exceeds the maximum of 2.
  if (version < min_version) {
    error = SchemaError{SchemaError::TooOld{version, min_version}};
  } else if (version > kMaxSchemaVersion) {
    error = SchemaError{SchemaError::TooNew{version, kMaxSchemaVersion}};
  }
  if (error) return tl::unexpected(std::move(*error));
  return {};
}

Result<StorageHeader> load_or_create_schema(const std::filesystem::path& db_dir) { return load_checked(db_dir, true); }

Result<StorageHeader> check_schema_compatibility(const std::filesystem::path& db_dir) {
  return load_checked(db_dir, false);
}

Header Header::create(uint32_t magic, uint16_t version, uint16_t flags) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // timestamp.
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

// The offsets must stay in step with encode. Magic and version are returned as found, so judging
// them is left to the caller.
Header Header::decode(const uint8_t* bytes) {
  return Header{decode_fixed32(bytes), decode_fixed16(bytes + 4), decode_fixed16(bytes + 6), decode_fixed64(bytes + 8)};
}

Status sync_parent_dir(const std::filesystem::path& path) {
  // Trailing slashes are dropped so that "/a/b/" gives "/a" rather than "/a/b". For "/a" the only
  // slash is at 0 and the parent is "/".
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string dir;
  const size_t slash = p.rfind('/');
  if (p == "/" || p.empty() || slash == std::string::npos) {
    // The root has no file-name component, and a bare name has no directory part: use the
    // current directory for both.
    dir = ".";
  } else {
    dir = slash == 0 ? "/" : p.substr(0, slash);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io_errno(errno));
  const int err = fsync_retrying(fd);
  ::close(fd);
  if (err) return fail(Error::io_errno(err));
  return ok();
}

}  // namespace quelm

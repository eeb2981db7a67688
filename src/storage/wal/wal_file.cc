/*
 * Carries out positioned writes, syncs, reads and descriptor handling for the log. Writes and
 * syncs go through a WalFileOps object, so a test can substitute its own, while opening, measuring
 * and reading call the system directly. The helpers turn errno into a Result or Status and retry
 * calls interrupted by a signal.
 */
#include "storage/wal/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quelm {

ssize_t WalFileOps::pwrite(int fd, const void* data, size_t n, off_t offset) {
  return ::pwrite(fd, data, n, offset);
}
int WalFileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int WalFileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int WalFileOps::rename(const char* from, const char* to) { return std::rename(from, to) == 0 ? 0 : -1; }

std::shared_ptr<WalFileOps> WalFileOps::system() {
  static const std::shared_ptr<WalFileOps> ops = std::make_shared<WalFileOps>();
  return ops;
}

ScopedFd& ScopedFd::operator=(ScopedFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int ScopedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<ScopedFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::io_errno(errno, path.string()));
  return ScopedFd(fd);
}

Result<uint64_t> file_length(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno, path.string()));
  return uint64_t(st.st_size);
}

Status write_all_at(WalFileOps& ops, int fd, const uint8_t* data, size_t n, uint64_t offset,
                    std::string_view context) {
  // A short write advances all three values together: if 60 of 100 bytes land, the next call
  // writes 40 bytes at offset + 60. An error can therefore leave a prefix already in the file.
  while (n > 0) {
    const ssize_t w = ops.pwrite(fd, data, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno, context));
    }
    // Zero progress ends the loop, which could otherwise spin forever.
    if (w == 0) return fail(err::Io{IoError::other(std::string(context) + ": failed to write whole buffer", "WriteZero")});
    data += w;
    n -= size_t(w);
    offset += uint64_t(w);
  }
  return ok();
}

Status sync_data(WalFileOps& ops, int fd, std::string_view context) {
  int rc;
  do {
    rc = ops.fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::io_errno(errno, context));
  return ok();
}

Status read_exact_at(int fd, uint8_t* data, size_t n, uint64_t offset, std::string_view context) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, off_t(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno, context));
    }
    // End of file before n bytes; whatever was read so far stays in data.
    if (r == 0) {
      return fail(err::Io{IoError::other(std::string(context) + ": failed to fill whole buffer", "UnexpectedEof")});
    }
    data += r;
    n -= size_t(r);
    offset += uint64_t(r);
  }
  return ok();
}

}  // namespace quelm

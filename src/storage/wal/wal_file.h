// The file operations the write-ahead log performs, behind a small seam so that tests can
// inject failures (a full disk, a failing sync) at exact points; plus the small helpers the
// log's files share (an owned descriptor, whole writes and reads; directory sync is the core's
// sync_parent_dir).
//
// WalFileOps implementations must be thread-safe; the system one is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "core/schema_file.h"  // sync_parent_dir

namespace quelm {

class WalFileOps {
 public:
  virtual ~WalFileOps() = default;
  // Same contracts as the system calls of the same names (-1 and errno on failure).
  virtual ssize_t pwrite(int fd, const void* data, size_t n, off_t offset);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int rename(const char* from, const char* to);

  // The operations of the operating system, shared.
  static std::shared_ptr<WalFileOps> system();
};

// An owned file descriptor, closed when it goes.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC, retrying interruptions; failures are Error::Io naming the path.
Result<ScopedFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
Result<uint64_t> file_length(int fd, const std::filesystem::path& path);
// Writes all n bytes at offset, retrying interruptions and short writes.
Status write_all_at(WalFileOps& ops, int fd, const uint8_t* data, size_t n, uint64_t offset,
                    std::string_view context);
// fdatasync, retried while interrupted.
Status sync_data(WalFileOps& ops, int fd, std::string_view context);
// Reads exactly n bytes at offset; an early end of file is an Io error of kind UnexpectedEof.
Status read_exact_at(int fd, uint8_t* data, size_t n, uint64_t offset, std::string_view context);

}  // namespace quelm

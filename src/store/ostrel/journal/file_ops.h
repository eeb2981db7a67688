// JournalFileOps: every operating-system call the journal makes on its files, behind one
// seam so that a test can fail any step (short write, ENOSPC, EIO, failed sync or truncate,
// failed delete). The helpers below add the retries (interrupted calls, short writes) once.
//
// Implementations must be thread-safe; the system one is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/codec.h"
#include "core/error.h"
#include "store/common/error.h"
#include "store/common/file.h"

namespace quelm::ostrel {

class JournalFileOps {
 public:
  virtual ~JournalFileOps() = default;
  // Same contracts as the system calls of the same names (-1 and errno on failure).
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t pwrite(int fd, const void* data, size_t n, off_t offset);
  virtual ssize_t pread(int fd, void* data, size_t n, off_t offset);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int unlink(const char* path);

  // The operations of the operating system, shared.
  static std::shared_ptr<JournalFileOps> system();
};

// Opens `path` (O_CLOEXEC added), retrying interruptions.
store::IoResult<store::File> open_file(JournalFileOps& ops, const std::string& path, int flags, mode_t mode = 0666);
// Writes all bytes at `offset`, retrying interruptions and continuing short writes.
store::IoResult<void> write_all_at(JournalFileOps& ops, int fd, ByteView bytes, uint64_t offset);
// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
store::IoResult<size_t> read_at(JournalFileOps& ops, int fd, uint8_t* dst, size_t n, uint64_t offset);
// fdatasync / fsync / ftruncate, each retried while interrupted.
store::IoResult<void> sync_data(JournalFileOps& ops, int fd);
store::IoResult<void> sync_all(JournalFileOps& ops, int fd);
store::IoResult<void> set_len(JournalFileOps& ops, int fd, uint64_t length);
store::IoResult<uint64_t> file_len(int fd);

}  // namespace quelm::ostrel

/*
 * Passes each virtual call straight to the system call of the same name, then builds the journal's
 * file helpers on those methods. A failed call's errno is turned into an IoResult at once, before
 * a later call can change it. Reads and writes carry explicit offsets, so the descriptor's own
 * file position plays no part.
 */
#include "store/ostrel/journal/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quelm::ostrel {

int JournalFileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t JournalFileOps::pwrite(int fd, const void* data, size_t n, off_t offset) {
  return ::pwrite(fd, data, n, offset);
}
ssize_t JournalFileOps::pread(int fd, void* data, size_t n, off_t offset) { return ::pread(fd, data, n, offset); }
int JournalFileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int JournalFileOps::fsync(int fd) { return ::fsync(fd); }
int JournalFileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int JournalFileOps::unlink(const char* path) { return ::unlink(path); }

// The static local is built once, even when threads race to the first call, and every caller
// shares it; the object holds no state.
std::shared_ptr<JournalFileOps> JournalFileOps::system() {
  static const std::shared_ptr<JournalFileOps> ops = std::make_shared<JournalFileOps>();
  return ops;
}

store::IoResult<store::File> open_file(JournalFileOps& ops, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ops.open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return store::io_fail(store::last_os_error(path));
  return store::File(fd);
}

store::IoResult<void> write_all_at(JournalFileOps& ops, int fd, ByteView bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // If 10 bytes go to offset 100 and the first call takes 4, the next writes 6 at 104. An error
    // midway leaves the earlier bytes written.
    const ssize_t w = ops.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return store::io_fail(store::last_os_error());
    }
    // A zero return sets no errno and makes no progress, so looping on it might never end.
    if (w == 0) return store::io_fail(IoError::other("failed to write whole buffer", "WriteZero"));
    done += static_cast<size_t>(w);
  }
  return {};
}

store::IoResult<size_t> read_at(JournalFileOps& ops, int fd, uint8_t* dst, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ops.pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return store::io_fail(store::last_os_error());
    }
    // End of file is a success: asking for 13 bytes with 9 left returns 9, so callers must compare
    // the count with `n`.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

namespace {
// `call` must return 0 or set errno; it is rerun whole, so it must be repeatable.
template <class F>
store::IoResult<void> retry(F call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return store::io_fail(store::last_os_error());
  return {};
}
}  // namespace

store::IoResult<void> sync_data(JournalFileOps& ops, int fd) { return retry([&] { return ops.fdatasync(fd); }); }
store::IoResult<void> sync_all(JournalFileOps& ops, int fd) { return retry([&] { return ops.fsync(fd); }); }
store::IoResult<void> set_len(JournalFileOps& ops, int fd, uint64_t length) {
  return retry([&] { return ops.ftruncate(fd, static_cast<off_t>(length)); });
}

// Asks the open descriptor, so a rename or unlink of the path does not matter.
store::IoResult<uint64_t> file_len(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return store::io_fail(store::last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace quelm::ostrel

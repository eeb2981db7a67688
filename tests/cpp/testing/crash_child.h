// Pieces of the crash tests that kill a writing child process: a FileOps that tears writes at a
// chosen moment, and the tagged messages the child sends its parent over a pipe (what it has
// acknowledged, where it is about to be killed).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/file_io.h"

namespace quelm::testing {

// Splits every write in two, reporting the half-way point to a hook: a kill there leaves the
// write torn in the file.
class SplitWriteOps : public FileOps {
 public:
  std::function<void()> at_half;
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) override {
    if (!at_half || n < 2 || continuing_) {
      continuing_ = false;
      return FileOps::pwrite(fd, data, n, offset);
    }
    const ssize_t w = FileOps::pwrite(fd, data, n / 2, offset);
    continuing_ = true;
    at_half();
    return w;  // a short write: the caller comes back with the rest
  }

 private:
  bool continuing_ = false;
};

// One message: a tag byte and a 64-bit value. The child exits with status 3 when the pipe fails.
inline void write_msg(int fd, char tag, uint64_t value) {
  char buf[9];
  buf[0] = tag;
  std::memcpy(buf + 1, &value, 8);
  if (::write(fd, buf, 9) != 9) _exit(3);
}

// False at the end of the pipe (the child is gone and everything it sent has been read).
inline bool read_msg(int fd, char& tag, uint64_t& value) {
  char buf[9];
  size_t got = 0;
  while (got < 9) {
    const ssize_t r = ::read(fd, buf + got, 9 - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  tag = buf[0];
  std::memcpy(&value, buf + 1, 8);
  return true;
}

}  // namespace quelm::testing

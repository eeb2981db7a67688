// A FileOps for tests of the file layer and its users: fails a chosen call with an errno,
// interrupts every call once (EINTR), shortens reads and writes, and records the calls made.
// One test thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/file_io.h"

namespace quelm::testing {

class FailingFileOps : public FileOps {
 public:
  enum class Call : uint8_t { Open, Read, Write, FileSync, DirSync, Rename, Truncate };

  // The call after `skip` successful calls of kind `call` fails with `err`.
  void fail(Call call, int err, int skip = 0) { failures_[call] = {err, skip}; }

  // Every call the layer retries (all but rename) fails once with EINTR before it runs.
  bool interrupt_each_call = false;
  size_t max_transfer = SIZE_MAX;    // reads and writes take at most this many bytes
  std::vector<Call> calls;           // the calls that ran, in order

  int open(const char* path, int flags, mode_t mode) override {
    if (refuse(Call::Open)) return -1;
    const int fd = FileOps::open(path, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY)) dirs_.insert(fd);
    if (fd >= 0 && !(flags & O_DIRECTORY)) dirs_.erase(fd);
    return fd;
  }
  ssize_t read(int fd, void* dst, size_t n) override {
    return refuse(Call::Read) ? -1 : FileOps::read(fd, dst, std::min(n, max_transfer));
  }
  ssize_t pread(int fd, void* dst, size_t n, off_t offset) override {
    return refuse(Call::Read) ? -1 : FileOps::pread(fd, dst, std::min(n, max_transfer), offset);
  }
  ssize_t write(int fd, const void* data, size_t n) override {
    return refuse(Call::Write) ? -1 : FileOps::write(fd, data, std::min(n, max_transfer));
  }
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) override {
    return refuse(Call::Write) ? -1 : FileOps::pwrite(fd, data, std::min(n, max_transfer), offset);
  }
  int fsync(int fd) override {
    return refuse(dirs_.count(fd) ? Call::DirSync : Call::FileSync) ? -1 : FileOps::fsync(fd);
  }
  int fdatasync(int fd) override { return refuse(Call::FileSync) ? -1 : FileOps::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override {
    return refuse(Call::Truncate) ? -1 : FileOps::ftruncate(fd, length);
  }
  int rename(const char* from, const char* to) override {
    return refuse(Call::Rename, false) ? -1 : FileOps::rename(from, to);
  }

  // How many calls of a kind ran.
  size_t count(Call call) const {
    size_t n = 0;
    for (Call c : calls) n += c == call;
    return n;
  }

 private:
  // True (with errno set) when this call is to fail; otherwise records it.
  bool refuse(Call call, bool interruptible = true) {
    if (interruptible && interrupt_each_call && !interrupted_) {
      interrupted_ = true;
      errno = EINTR;
      return true;
    }
    interrupted_ = false;
    if (auto it = failures_.find(call); it != failures_.end()) {
      if (it->second.skip-- == 0) {
        errno = it->second.err;
        failures_.erase(it);
        return true;
      }
    }
    calls.push_back(call);
    return false;
  }

  struct Failure {
    int err;
    int skip;
  };
  std::map<Call, Failure> failures_;
  std::set<int> dirs_;  // open descriptors of directories
  bool interrupted_ = false;
};

}  // namespace quelm::testing

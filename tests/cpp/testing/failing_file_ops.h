// The one fault-injecting FileOps of the tests: every test of the file layer, and of the code
// above it, fails, interrupts, shortens, cuts or tears system calls through this double.
//
//   fail(ops, errno, nth, times)  the nth call (from 0, counted from now) of any of `ops` fails
//                                 with errno, and so do the times - 1 calls after it (kAlways:
//                                 every later one); a failing call never reaches the system
//   fail_at(suffix, ops, ...)     the same, counting only calls on a path ending with `suffix`
//   fail_where(test, ops, ...)    the same, counting only calls on a path `test` accepts
//   heal()                        drops every failure still pending
//   interrupt_each_call           every call the file layer retries fails once with EINTR first
//   limit_transfers(n)            reads and writes move at most n bytes per call
//   end_reads_after(n)            reads move n more bytes in all, then find the end of the
//                                 file: a file cut while it is read
//   cut_writes_after(n, errno)    writes take n more bytes in all (the one that crosses the
//                                 limit is short), then fail with errno: a disk that fills up
//   tear_writes(hook, suffix)     each write (to a path ending with `suffix`, when given) is
//                                 split in two and `hook` runs between the halves, where a crash
//                                 test kills the process
//   before_calls(ops, suffix, hook) `hook` runs before each of `ops` on a path ending with
//                                 `suffix` is made (a crash test stops the process there)
//   before_calls_where(ops, test, hook) the same, on a path `test` accepts (a test holds a
//                                 background thread there)
//   calls(), count(ops)           the calls that reached the system, in order, with the path
//                                 each concerned (unless record_calls is off)
//
// Thread-safe: the bookkeeping is guarded by one mutex, never held across a system call or a
// hook.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/file_io.h"

namespace quelm::testing {

// The calls of FileOps, each by its own name, except that an fsync of a directory is DirSync.
enum class FileOp : uint8_t {
  Open, Read, Pread, Write, Pwrite, Fsync, Fdatasync, DirSync, Ftruncate, Rename, Unlink,
  Stat, Lstat, Fstat, Mkdir, Opendir, Readdir, Closedir, Flock, Lseek,
  Openat, Mkdirat, Renameat, Unlinkat, Realpath, SyncRange, Fallocate,
};

inline std::string_view file_op_name(FileOp op) {
  static constexpr std::string_view kNames[] = {
      "Open",      "Read",   "Pread",  "Write", "Pwrite", "Fsync",   "Fdatasync", "DirSync",
      "Ftruncate", "Rename", "Unlink", "Stat",  "Lstat",  "Fstat",   "Mkdir",     "Opendir",
      "Readdir",   "Closedir", "Flock", "Lseek", "Openat", "Mkdirat", "Renameat",  "Unlinkat",
      "Realpath", "SyncRange", "Fallocate",
  };
  static_assert(std::size(kNames) == size_t(FileOp::Fallocate) + 1, "a name for every FileOp");
  static_assert(std::size(kNames) <= 32, "FileOpSet holds the calls in 32 bits");
  return kNames[size_t(op)];
}
inline std::ostream& operator<<(std::ostream& out, FileOp op) { return out << file_op_name(op); }

// A set of calls, so that a test can speak of "any write" when the layer may pick either call.
class FileOpSet {
 public:
  constexpr FileOpSet(FileOp op) : bits_(bit(op)) {}  // NOLINT(google-explicit-constructor)
  constexpr FileOpSet(std::initializer_list<FileOp> ops) {
    for (FileOp op : ops) bits_ |= bit(op);
  }
  constexpr bool contains(FileOp op) const { return (bits_ & bit(op)) != 0; }
  constexpr bool operator==(const FileOpSet&) const = default;

  // The names of the members, e.g. "Write|Pwrite".
  friend std::ostream& operator<<(std::ostream& out, const FileOpSet& ops) {
    const char* sep = "";
    for (unsigned i = 0; i < 32; ++i) {
      if ((ops.bits_ >> i) & 1) {
        out << sep << FileOp(i);
        sep = "|";
      }
    }
    return out;
  }

 private:
  static constexpr uint32_t bit(FileOp op) { return uint32_t{1} << unsigned(op); }
  uint32_t bits_ = 0;
};

inline constexpr FileOpSet kAnyRead{FileOp::Read, FileOp::Pread};
inline constexpr FileOpSet kAnyWrite{FileOp::Write, FileOp::Pwrite};
// The sync of a file's contents, whichever call makes it (not a directory's).
inline constexpr FileOpSet kFileSync{FileOp::Fsync, FileOp::Fdatasync};
// Every call but the lock's and a folder listing's close: a crash test fails them all from one
// call on, as if the process died there (its lock and memory go with it).
inline constexpr FileOpSet kEveryCallButTheLock{
    FileOp::Open,     FileOp::Read,    FileOp::Pread,   FileOp::Write,    FileOp::Pwrite,   FileOp::Fsync,
    FileOp::Fdatasync, FileOp::DirSync, FileOp::Ftruncate, FileOp::Rename, FileOp::Unlink,  FileOp::Stat,
    FileOp::Lstat,    FileOp::Fstat,   FileOp::Mkdir,   FileOp::Opendir,  FileOp::Readdir,  FileOp::Lseek,
    FileOp::Openat,   FileOp::Mkdirat, FileOp::Renameat, FileOp::Unlinkat, FileOp::Realpath, FileOp::SyncRange,
    FileOp::Fallocate,
};
// The calls the file layer retries after EINTR.
inline constexpr FileOpSet kRetried{FileOp::Open,      FileOp::Openat, FileOp::Read,      FileOp::Pread,
                                    FileOp::Write,     FileOp::Pwrite, FileOp::Fsync,     FileOp::Fdatasync,
                                    FileOp::DirSync,   FileOp::Ftruncate, FileOp::Fallocate};

class FailingFileOps : public FileOps {
 public:
  static constexpr size_t kAlways = SIZE_MAX;

  struct Call {
    FileOp op;
    std::string path;  // the file or folder; for a call on a descriptor, its path at the time;
                       // for a call relative to a folder, the folder's path, "/" and the name
    std::string to;    // Rename's and Renameat's destination
  };

  void fail(FileOpSet ops, int err, size_t nth = 0, size_t times = 1) { fail_at({}, ops, err, nth, times); }
  // As fail(), counting only the calls on a path that ends with `path_suffix`.
  void fail_at(std::string_view path_suffix, FileOpSet ops, int err, size_t nth = 0, size_t times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back({ops, std::string(path_suffix), err, nth, times});
  }
  // As fail(), counting only the calls on a path that `path_test` accepts.
  void fail_where(std::function<bool(std::string_view path)> path_test, FileOpSet ops, int err, size_t nth = 0,
                  size_t times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back({ops, {}, err, nth, times, std::move(path_test)});
  }
  void heal() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
  }
  void limit_transfers(size_t max_bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    max_transfer_ = max_bytes;
  }
  void end_reads_after(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    read_budget_ = bytes;
  }
  void cut_writes_after(size_t bytes, int err = ENOSPC) {
    std::lock_guard<std::mutex> lock(mu_);
    write_budget_ = bytes;
    cut_errno_ = err;
  }
  void uncut_writes() { cut_writes_after(kAlways); }
  void tear_writes(std::function<void()> at_half, std::string_view path_suffix = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    at_half_ = std::move(at_half);
    tear_suffix_ = path_suffix;
  }
  void before_calls(FileOpSet ops, std::string_view path_suffix, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    before_ = {ops, std::string(path_suffix), std::move(hook)};
  }
  void before_calls_where(FileOpSet ops, std::function<bool(std::string_view path)> path_test,
                          std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    before_ = {ops, {}, std::move(hook), std::move(path_test)};
  }

  // Every call the file layer retries (kRetried) fails once with EINTR first. Set it, and
  // record_calls, before the calls begin.
  bool interrupt_each_call = false;
  // Off: calls() stays empty (a process that writes until it is killed).
  bool record_calls = true;

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<FileOp> ops() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<FileOp> out;
    for (const Call& c : calls_) out.push_back(c.op);
    return out;
  }
  size_t count(FileOpSet ops) const {
    std::lock_guard<std::mutex> lock(mu_);
    return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return ops.contains(c.op); }));
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

  // ---- FileOps ----

  int open(const char* path, int flags, mode_t mode) override {
    return run(FileOp::Open, path, {}, [&] { return FileOps::open(path, flags, mode); });
  }
  ssize_t read(int fd, void* dst, size_t n) override {
    return run(FileOp::Read, fd, [&] { return spend_read(FileOps::read(fd, dst, read_cap(n))); });
  }
  ssize_t pread(int fd, void* dst, size_t n, off_t offset) override {
    return run(FileOp::Pread, fd, [&] { return spend_read(FileOps::pread(fd, dst, read_cap(n), offset)); });
  }
  ssize_t write(int fd, const void* data, size_t n) override {
    return write_some(FileOp::Write, fd, n, [&](size_t take) { return FileOps::write(fd, data, take); });
  }
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) override {
    return write_some(FileOp::Pwrite, fd, n, [&](size_t take) { return FileOps::pwrite(fd, data, take, offset); });
  }
  int fsync(int fd) override {
    return run(is_dir(fd) ? FileOp::DirSync : FileOp::Fsync, fd, [&] { return FileOps::fsync(fd); });
  }
  int fdatasync(int fd) override { return run(FileOp::Fdatasync, fd, [&] { return FileOps::fdatasync(fd); }); }
  int sync_file_range(int fd, off_t offset, off_t n, unsigned flags) override {
    return run(FileOp::SyncRange, fd, [&] { return FileOps::sync_file_range(fd, offset, n, flags); });
  }
  int ftruncate(int fd, off_t length) override {
    return run(FileOp::Ftruncate, fd, [&] { return FileOps::ftruncate(fd, length); });
  }
  int fallocate(int fd, int mode, off_t offset, off_t len) override {
    return run(FileOp::Fallocate, fd, [&] { return FileOps::fallocate(fd, mode, offset, len); });
  }
  int rename(const char* from, const char* to) override {
    return run(FileOp::Rename, from, to, [&] { return FileOps::rename(from, to); });
  }
  int unlink(const char* path) override { return run(FileOp::Unlink, path, {}, [&] { return FileOps::unlink(path); }); }
  int stat(const char* path, struct stat* st) override {
    return run(FileOp::Stat, path, {}, [&] { return FileOps::stat(path, st); });
  }
  int lstat(const char* path, struct stat* st) override {
    return run(FileOp::Lstat, path, {}, [&] { return FileOps::lstat(path, st); });
  }
  int fstat(int fd, struct stat* st) override { return run(FileOp::Fstat, fd, [&] { return FileOps::fstat(fd, st); }); }
  int mkdir(const char* path, mode_t mode) override {
    return run(FileOp::Mkdir, path, {}, [&] { return FileOps::mkdir(path, mode); });
  }
  DIR* opendir(const char* path) override { return run(FileOp::Opendir, path, {}, [&] { return FileOps::opendir(path); }); }
  struct dirent* readdir(DIR* dir) override {
    return run(FileOp::Readdir, ::dirfd(dir), [&] { return FileOps::readdir(dir); });
  }
  int closedir(DIR* dir) override { return run(FileOp::Closedir, ::dirfd(dir), [&] { return FileOps::closedir(dir); }); }
  int flock(int fd, int operation) override { return run(FileOp::Flock, fd, [&] { return FileOps::flock(fd, operation); }); }
  off_t lseek(int fd, off_t offset, int whence) override {
    return run(FileOp::Lseek, fd, [&] { return FileOps::lseek(fd, offset, whence); });
  }
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    return run(FileOp::Openat, at_path(dir_fd, path), {}, [&] { return FileOps::openat(dir_fd, path, flags, mode); });
  }
  int mkdirat(int dir_fd, const char* path, mode_t mode) override {
    return run(FileOp::Mkdirat, at_path(dir_fd, path), {}, [&] { return FileOps::mkdirat(dir_fd, path, mode); });
  }
  int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned flags) override {
    return run(FileOp::Renameat, at_path(from_dir_fd, from), at_path(to_dir_fd, to),
               [&] { return FileOps::renameat(from_dir_fd, from, to_dir_fd, to, flags); });
  }
  int unlinkat(int dir_fd, const char* path, int flags) override {
    return run(FileOp::Unlinkat, at_path(dir_fd, path), {}, [&] { return FileOps::unlinkat(dir_fd, path, flags); });
  }
  char* realpath(const char* path, char* resolved) override {
    return run(FileOp::Realpath, path, {}, [&] { return FileOps::realpath(path, resolved); });
  }

 private:
  struct Failure {
    FileOpSet ops;
    std::string path_suffix;  // empty: any path
    int err;
    size_t nth;    // matching calls still to let through
    size_t times;  // matching calls still to fail after those
    std::function<bool(std::string_view)> path_test = {};  // empty: any path
  };
  // Fails the call (errno set, the failure value returned) or records it and makes it.
  template <class F>
  auto run(FileOp op, std::string_view path, std::string_view to, F&& call) -> decltype(call()) {
    using R = decltype(call());
    if (const int err = admit(op, path, to); err != 0) {
      errno = err;
      if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return R(-1);
      }
    }
    if (const std::function<void()> hook = hook_before(op, path)) hook();
    return call();
  }
  template <class F>
  auto run(FileOp op, int fd, F&& call) -> decltype(call()) {
    return run(op, path_of(fd), {}, std::forward<F>(call));
  }

  // The errno the call fails with, or 0 after recording it as made.
  int admit(FileOp op, std::string_view path, std::string_view to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (interrupt_each_call && kRetried.contains(op) && !interrupted_) {
      interrupted_ = true;
      return EINTR;
    }
    interrupted_ = false;
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (!it->ops.contains(op) || !path.ends_with(it->path_suffix)) continue;
      if (it->path_test && !it->path_test(path)) continue;
      if (it->nth > 0) {
        --it->nth;
        continue;
      }
      const int err = it->err;
      if (it->times != kAlways && --it->times == 0) failures_.erase(it);
      return err;
    }
    if (record_calls) calls_.push_back({op, std::string(path), std::string(to)});
    return 0;
  }

  // Whether a write to `fd` is to be torn: its path ends with the tear's suffix, if it has one.
  bool tears(int fd) const {
    std::string suffix;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!at_half_) return false;
      suffix = tear_suffix_;
    }
    return suffix.empty() || path_of(fd).ends_with(suffix);
  }

  // The before_calls hook when it applies to this call; outside the lock it runs in.
  std::function<void()> hook_before(FileOp op, std::string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!before_.hook || !before_.ops.contains(op) || !path.ends_with(before_.path_suffix)) return {};
    if (before_.path_test && !before_.path_test(path)) return {};
    return before_.hook;
  }

  // A write of up to `n` bytes, shortened by the transfer limit and the write budget, and
  // torn in two when asked.
  template <class F>
  ssize_t write_some(FileOp op, int fd, size_t n, F&& write_bytes) {
    size_t take = capped(n);
    const bool tear_here = tears(fd);
    std::function<void()> at_half;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (write_budget_ == 0 && take > 0) {
        errno = cut_errno_;
        return -1;
      }
      take = std::min(take, write_budget_);
      if (at_half_ && tear_here && take >= 2 && !continuing_) {
        take /= 2;
        at_half = at_half_;
      }
      continuing_ = false;
    }
    const ssize_t w = run(op, fd, [&] { return write_bytes(take); });
    if (w <= 0) return w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (write_budget_ != kAlways) write_budget_ -= std::min(write_budget_, size_t(w));
      continuing_ = bool(at_half);
    }
    if (at_half) at_half();
    return w;  // when short, the caller comes back with the rest
  }

  size_t capped(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::min(n, max_transfer_);
  }
  // A read's length under the transfer limit and what end_reads_after leaves (0: the end).
  size_t read_cap(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::min({n, max_transfer_, read_budget_});
  }
  ssize_t spend_read(ssize_t got) {
    std::lock_guard<std::mutex> lock(mu_);
    if (got > 0 && read_budget_ != kAlways) read_budget_ -= std::min(read_budget_, size_t(got));
    return got;
  }
  // The descriptor's path now, as the system names it (renames included); asked only when
  // calls are recorded or a failure looks at paths.
  std::string path_of(int fd) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool wanted = record_calls || (before_.hook && (!before_.path_suffix.empty() || before_.path_test)) ||
                          (at_half_ && !tear_suffix_.empty()) ||
                          std::any_of(failures_.begin(), failures_.end(),
                                      [](const Failure& f) { return !f.path_suffix.empty() || f.path_test; });
      if (!wanted) return {};
    }
    const int saved = errno;
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    errno = saved;
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // "<folder>/<name>" for a call relative to a folder; the name alone for AT_FDCWD or an
  // absolute name.
  std::string at_path(int dir_fd, const char* name) const {
    if (dir_fd == AT_FDCWD || name[0] == '/') return name;
    return path_of(dir_fd) + "/" + name;
  }
  static bool is_dir(int fd) {
    const int saved = errno;
    struct stat st;
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    return dir;
  }

  mutable std::mutex mu_;
  std::vector<Failure> failures_;     // guarded by mu_, as is everything below
  std::vector<Call> calls_;
  size_t max_transfer_ = SIZE_MAX;
  size_t write_budget_ = kAlways;
  size_t read_budget_ = kAlways;
  int cut_errno_ = ENOSPC;
  std::function<void()> at_half_;
  std::string tear_suffix_;  // empty: every write is torn
  struct Before {
    FileOpSet ops{std::initializer_list<FileOp>{}};
    std::string path_suffix;
    std::function<void()> hook;
    std::function<bool(std::string_view)> path_test = {};  // empty: any path
  } before_;
  bool continuing_ = false;  // the last write was torn: the next one is its rest, whole
  bool interrupted_ = false;
};

}  // namespace quelm::testing

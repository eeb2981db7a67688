/*
 * Wraps POSIX file calls so that partial transfers are completed, interrupted opens, reads, writes
 * and syncs are retried, and failures come back as IoError values with a context instead of
 * through errno. Opening, reading, writing, syncing and renaming go through the FileOps passed in,
 * while ScopedFd owns a descriptor and closes it directly. The larger operations, replacing a file
 * and copying damaged bytes aside, are chains of the small ones and depend on their order:
 * contents are written and synced before a rename or a folder sync makes the name count. Since
 * errno is overwritten by later calls, it is read straight after the call that failed.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace quelm {
namespace {

// An empty context adds no separator: "a.db" and "short" give "a.db: short", while an empty
// context gives just "short".
std::string with_context(std::string_view context, std::string_view text) {
  return context.empty() ? std::string(text) : std::string(context) + ": " + std::string(text);
}

// Opens, retrying interruptions; the error names `context`.
IoResult<ScopedFd> open_retrying(const char* path, int flags, mode_t mode, std::string_view context, FileOps& ops) {
  int fd;
  do {
    // O_CLOEXEC is added here, so callers need not pass it; the descriptor is not inherited by
    // programs started with exec, even if another thread forks at this moment.
    fd = ops.open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_fail(IoError::from_errno(errno, context));
  return ScopedFd(fd);
}

// The context appears only in the error of the open. A failed sync carries no context, so a caller
// that wants the folder named there has to add it, as create_dirs_durably does.
IoResult<void> sync_dir_named(const std::string& dir, std::string_view context, FileOps& ops) {
  auto fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY, 0, context, ops);
  if (!fd) return io_fail(std::move(fd.error()));
  return sync_fd(fd->get(), SyncKind::All, {}, ops);
}

// Ten letters or digits from the system's randomness (or, without it, from the address,
// the process and the time: uniqueness is still enforced by the exclusive create).
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t raw[10];
  size_t filled = 0;
  while (filled < sizeof raw) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues at raw + filled
    // until all ten are there.
    const ssize_t n = getrandom(raw + filled, sizeof raw - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const uint64_t x = reinterpret_cast<uintptr_t>(&filled) ^ static_cast<uint64_t>(::getpid()) ^
                         static_cast<uint64_t>(::time(nullptr));
      // Only the bytes still missing are filled in. x has eight bytes, so the shift starts again
      // at i = 8 and the last two positions reuse its lowest two bytes.
      for (size_t i = filled; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
      break;
    }
    filled += static_cast<size_t>(n);
  }
  std::string s;
  // The size of kAlphabet includes the terminating zero, so the modulus is 62 and the zero byte is
  // never picked. For example, a byte of 200 gives 200 % 62 = 14, the letter 'o'.
  for (uint8_t b : raw) s.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return s;
}

// While fd is open it refers to the file itself, not to its name, so it stays usable after the
// file has been renamed. Destroying this closes fd but does not remove the file; that is up to
// replace_atomically.
struct TempFile {
  std::filesystem::path path;
  ScopedFd fd;
};

// Both namings put the temporary file in the target's own folder, because rename cannot cross file
// systems. Beside turns "x.db" into "x.db.tmp".
IoResult<TempFile> create_temp(const std::filesystem::path& target, const ReplaceOptions& options, FileOps& ops) {
  if (options.temp == TempNaming::Beside) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    // The name is fixed, so a file left from an earlier run is reused and O_TRUNC empties it
    // first; otherwise old bytes past the end of shorter new content would remain. Two
    // replacements of the same target would share this file, so they must not run at once.
    auto fd = open_retrying(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, options.mode, tmp.string(), ops);
    if (!fd) return io_fail(std::move(fd.error()));
    return TempFile{std::move(tmp), std::move(*fd)};
  }
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = target.parent_path() / (".tmp" + random_suffix());
    auto fd = open_retrying(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, options.mode, tmp.string(), ops);
    if (fd) return TempFile{std::move(tmp), std::move(*fd)};
    // Only a name that is already taken leads to another try with a new suffix, up to 17 tries in
    // all (attempt 0 to 16). Any other error would come back for the next name too and is returned
    // at once.
    if (fd.error().code != EEXIST || attempt >= 16) return io_fail(std::move(fd.error()));
  }
}

// Writes, syncs and renames the temporary file; any failure leaves `path` untouched.
tl::expected<void, ReplaceError> fill_and_rename(const TempFile& temp, const std::filesystem::path& path,
                                                 std::span<const uint8_t> content, const ReplaceOptions& options,
                                                 FileOps& ops) {
  const std::string context = temp.path.string();
  // Writing by offset leaves the descriptor's own position at 0, which is where the caller of
  // replace_atomically receives it.
  if (auto w = write_all_at(temp.fd.get(), content.data(), content.size(), 0, context, ops); !w) {
    return tl::unexpected(ReplaceError{ReplaceStep::Write, std::move(w.error())});
  }
  // The sync has to come before the rename: otherwise a crash could leave the new name pointing at
  // contents that never reached the disk. Without options.sync that ordering is not enforced.
  if (options.sync) {
    if (auto s = sync_fd(temp.fd.get(), *options.sync, context, ops); !s) {
      return tl::unexpected(ReplaceError{ReplaceStep::SyncTemp, std::move(s.error())});
    }
  }
  if (ops.rename(temp.path.c_str(), path.c_str()) != 0) {
    return tl::unexpected(ReplaceError{ReplaceStep::Rename, IoError::from_errno(errno, context)});
  }
  return {};
}

}  // namespace

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileOps::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
int FileOps::mkdirat(int dir_fd, const char* path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); }
// Uses renameat2 because plain renameat has no flags argument; flags of 0 behave like renameat.
int FileOps::renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned flags) {
  return ::renameat2(from_dir_fd, from, to_dir_fd, to, flags);
}
int FileOps::unlinkat(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }
ssize_t FileOps::read(int fd, void* dst, size_t n) { return ::read(fd, dst, n); }
ssize_t FileOps::pread(int fd, void* dst, size_t n, off_t offset) { return ::pread(fd, dst, n, offset); }
ssize_t FileOps::write(int fd, const void* data, size_t n) { return ::write(fd, data, n); }
ssize_t FileOps::pwrite(int fd, const void* data, size_t n, off_t offset) { return ::pwrite(fd, data, n, offset); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int FileOps::sync_file_range(int fd, off_t offset, off_t n, unsigned flags) {
  return ::sync_file_range(fd, offset, n, flags);
}
int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileOps::fallocate(int fd, int mode, off_t offset, off_t len) { return ::fallocate(fd, mode, offset, len); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileOps::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int FileOps::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileOps::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
DIR* FileOps::opendir(const char* path) { return ::opendir(path); }
struct dirent* FileOps::readdir(DIR* dir) { return ::readdir(dir); }
int FileOps::closedir(DIR* dir) { return ::closedir(dir); }
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }
off_t FileOps::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
char* FileOps::realpath(const char* path, char* resolved) { return ::realpath(path, resolved); }

// The shared instance is built on the first call, and the language makes that initialisation
// happen once even when several threads arrive together.
const std::shared_ptr<FileOps>& FileOps::system() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
  return ops;
}

// The descriptor held so far is closed before the new one is taken over. Without the self-check,
// moving an object onto itself would close the descriptor and then keep its number.
ScopedFd& ScopedFd::operator=(ScopedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands ownership to the caller, who must now close the descriptor. The -1 left behind marks this
// object as empty, so its destructor closes nothing.
int ScopedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

IoResult<ScopedFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode, FileOps& ops) {
  return open_retrying(path.c_str(), flags, mode, path.string(), ops);
}

IoResult<ScopedFd> open_dir(const std::filesystem::path& path, FileOps& ops) {
  return open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY, 0, path.string(), ops);
}

// The name is relative to dir_fd and says little alone, so the caller supplies the context for the
// error.
IoResult<ScopedFd> open_at(int dir_fd, const char* name, int flags, mode_t mode, std::string_view context,
                           FileOps& ops) {
  int fd;
  do {
    fd = ops.openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_fail(IoError::from_errno(errno, context));
  return ScopedFd(fd);
}

// Returns the bare name, which has a meaning only together with dir_fd. Unlike create_temp, the
// descriptor is write-only; the retry rule for taken names is the same.
IoResult<TempFileAt> create_temp_at(int dir_fd, mode_t mode, std::string_view context, FileOps& ops) {
  for (int attempt = 0;; ++attempt) {
    std::string name = ".tmp" + random_suffix();
    auto fd = open_at(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode, context, ops);
    if (fd) return TempFileAt{std::move(name), std::move(*fd)};
    if (fd.error().code != EEXIST || attempt >= 16) return io_fail(std::move(fd.error()));
  }
}

IoResult<uint64_t> fd_size(int fd, std::string_view context, FileOps& ops) {
  struct stat st;
  if (ops.fstat(fd, &st) != 0) return io_fail(IoError::from_errno(errno, context));
  return static_cast<uint64_t>(st.st_size);
}

// Returns fewer than n bytes only when the file ends first, so a short count is a reliable sign of
// the end and not an error. The descriptor's position is neither used nor moved.
IoResult<size_t> read_full_at(int fd, uint8_t* dst, size_t n, uint64_t offset, std::string_view context,
                              FileOps& ops) {
  size_t got = 0;
  while (got < n) {
    // The offset advances along with the destination. After 300 of 1000 bytes at offset 4096, the
    // next call asks for 700 bytes at 4396.
    const ssize_t r = ops.pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno, context));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A single successful read, which may return less than n; for a nonzero n, 0 means the end of the
// file.
IoResult<size_t> read_some(int fd, uint8_t* dst, size_t n, std::string_view context, FileOps& ops) {
  for (;;) {
    const ssize_t got = ops.read(fd, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return io_fail(IoError::from_errno(errno, context));
  }
}

// Starts at the descriptor's current position, so bytes read earlier through the same descriptor
// are not included.
IoResult<std::string> read_to_end(int fd, std::string_view context, FileOps& ops) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    const size_t n = QUELM_TRY(read_some(fd, buf, sizeof buf, context, ops));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Turns the short count of read_full_at into an error of kind "UnexpectedEof" that has no errno.
// The bytes before the end have then already been stored in dst.
IoResult<void> read_exact_at(int fd, uint8_t* dst, size_t n, uint64_t offset, std::string_view context,
                             FileOps& ops) {
  auto got = read_full_at(fd, dst, n, offset, context, ops);
  if (!got) return io_fail(std::move(got.error()));
  if (*got < n) return io_fail(IoError::other(with_context(context, "failed to fill whole buffer"), "UnexpectedEof"));
  return {};
}

namespace {

// Both whole writes: `offset` < 0 writes at the file position. `done` counts what was written.
IoResult<void> write_whole(int fd, const uint8_t* data, size_t n, int64_t offset, std::string_view context,
                           FileOps& ops, size_t& done) {
  done = 0;
  while (done < n) {
    const size_t left = n - done;
    const ssize_t w = offset < 0 ? ops.write(fd, data + done, left)
                                 : ops.pwrite(fd, data + done, left, static_cast<off_t>(offset + int64_t(done)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno, context));
    }
    // A write that accepts nothing and reports no error would make this loop spin forever, so it
    // counts as a failure.
    if (w == 0) return io_fail(IoError::other(with_context(context, "failed to write whole buffer"), "WriteZero"));
    done += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

IoResult<void> write_all(int fd, const uint8_t* data, size_t n, std::string_view context, FileOps& ops,
                         size_t* written) {
  size_t done = 0;
  auto r = write_whole(fd, data, n, -1, context, ops, done);
  // Set on failure as well, so the caller can tell how many bytes went out before the error and,
  // for example, cut a partial record off again.
  if (written) *written = done;
  return r;
}

IoResult<void> write_all_at(int fd, const uint8_t* data, size_t n, uint64_t offset, std::string_view context,
                            FileOps& ops) {
  size_t done = 0;
  return write_whole(fd, data, n, static_cast<int64_t>(offset), context, ops, done);
}

IoResult<void> sync_fd(int fd, SyncKind kind, std::string_view context, FileOps& ops) {
  int rc;
  do {
    // fdatasync may skip metadata that is not needed to read the data back, such as timestamps,
    // but it does flush a changed file size.
    rc = kind == SyncKind::Data ? ops.fdatasync(fd) : ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_fail(IoError::from_errno(errno, context));
  return {};
}

// Only asks the kernel to begin writing the range out. It gives no durability, so sync_fd is still
// needed, and for that reason the result can be dropped. An n of 0 means everything from offset to
// the end of the file.
void start_writeback(int fd, uint64_t offset, uint64_t n, FileOps& ops) {
  (void)ops.sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

// True means the blocks are reserved, false that the file system cannot reserve, in which case the
// caller can carry on without. A full disk is an error, not false.
IoResult<bool> allocate_range(int fd, uint64_t offset, uint64_t n, std::string_view context, FileOps& ops) {
  // fallocate rejects a length of 0 with EINVAL, so an empty range is answered here.
  if (n == 0) return true;
  int rc;
  do {
    // With KEEP_SIZE the reported file size stays as it was even when the range reaches past the
    // end, so fd_size does not count the reserved space.
    rc = ops.fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(n));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Older kernels and some file systems answer ENOSYS rather than EOPNOTSUPP.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
  return io_fail(IoError::from_errno(errno, context));
}

// Shrinking discards the bytes past length; growing adds bytes that read as zero. The descriptor's
// position does not move.
IoResult<void> set_len(int fd, uint64_t length, std::string_view context, FileOps& ops) {
  int rc;
  do {
    rc = ops.ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_fail(IoError::from_errno(errno, context));
  return {};
}

// Never waits: LOCK_NB makes a conflicting lock show up as EWOULDBLOCK, which becomes false. The
// lock belongs to the open file, so it lasts until it is unlocked or the last descriptor from the
// same open is closed.
IoResult<bool> try_lock_fd(int fd, LockKind kind, std::string_view context, FileOps& ops) {
  const int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ops.flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return io_fail(IoError::from_errno(errno, context));
}

IoResult<void> remove_file(const std::filesystem::path& path, FileOps& ops) {
  if (ops.unlink(path.c_str()) != 0) return io_fail(IoError::from_errno(errno, path.string()));
  return {};
}

// The result says whether this call removed the file. Only ENOENT counts as already gone; ENOTDIR
// is reported as an error here.
IoResult<bool> remove_file_if_exists(const std::filesystem::path& path, FileOps& ops) {
  if (ops.unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return io_fail(IoError::from_errno(errno, path.string()));
}

namespace {

// ENOTDIR counts because nothing can exist below a regular file: if "a/f" is a file, then "a/f/x"
// is absent.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

// Closes a folder stream through the layer when it goes.
class DirStream {
 public:
  DirStream(DIR* dir, FileOps& ops) : dir_(dir), ops_(ops) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_ != nullptr) ops_.closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
  FileOps& ops_;
};

// The entry's kind from the folder listing, or from its own metadata when the file system
// does not say; none when it went in between.
IoResult<std::optional<FileKind>> entry_kind(const dirent& entry, const std::filesystem::path& dir, FileOps& ops) {
  switch (entry.d_type) {
    case DT_REG: return FileKind::Regular;
    case DT_DIR: return FileKind::Directory;
    case DT_LNK: return FileKind::Symlink;
    case DT_UNKNOWN: break;
    default: return FileKind::Other;
  }
  // Passes false for follow_links so that a link is reported as a link, matching what DT_LNK gives
  // when the listing does know the kind.
  const auto status = QUELM_TRY(file_status(dir / entry.d_name, ops, false));
  if (!status) return std::optional<FileKind>();
  return status->kind;
}

// 0, or the errno of the first step that failed. The folders made are added to `made`, the
// highest first.
int make_dirs(const std::filesystem::path& path, FileOps& ops, mode_t mode, std::vector<std::filesystem::path>& made) {
  struct stat st;
  if (ops.stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = path.parent_path();
  // The parent of a bare name is empty and the root is its own parent; both end the recursion.
  if (!parent.empty() && parent != path) {
    if (const int err = make_dirs(parent, ops, mode, made); err != 0) return err;
  }
  if (ops.mkdir(path.c_str(), mode) == 0) {
    made.push_back(path);
    return 0;
  }
  if (errno != EEXIST) return errno;
  // Made by someone else in between, or a file stands there.
  if (ops.stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool is_not_found(const IoError& e) { return is_absence(e.code); }

// Absence is an empty value, not an error, so an error here means that the state of the path could
// not be determined.
IoResult<std::optional<FileStatus>> file_status(const std::filesystem::path& path, FileOps& ops, bool follow_links) {
  struct stat st;
  const int rc = follow_links ? ops.stat(path.c_str(), &st) : ops.lstat(path.c_str(), &st);
  if (rc != 0) {
    if (is_absence(errno)) return std::optional<FileStatus>();
    return io_fail(IoError::from_errno(errno, path.string()));
  }
  return FileStatus{kind_of(st.st_mode), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino)};
}

IoResult<bool> path_exists(const std::filesystem::path& path, FileOps& ops) {
  return QUELM_TRY(file_status(path, ops)).has_value();
}

IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir, FileOps& ops) {
  DirStream stream(ops.opendir(dir.c_str()), ops);
  if (stream.get() == nullptr) return io_fail(IoError::from_errno(errno, dir.string()));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every pass because entry_kind may have set it for the previous entry.
    errno = 0;
    const dirent* entry = ops.readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return io_fail(IoError::from_errno(errno, dir.string()));
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // entry is valid only until the next readdir on this stream, so its kind and name are taken
    // now. An entry that vanished in the meantime is left out of the list.
    const std::optional<FileKind> kind = QUELM_TRY(entry_kind(*entry, dir, ops));
    if (kind) entries.push_back({std::string(name), *kind});
  }
}

IoResult<void> create_dirs(const std::filesystem::path& path, FileOps& ops, mode_t mode) {
  std::vector<std::filesystem::path> made;
  const int err = path.empty() ? EINVAL : make_dirs(path, ops, mode, made);
  if (err != 0) return io_fail(IoError::from_errno(err, path.string()));
  return {};
}

// A new folder survives a crash only once the folder holding its entry is synced, so each folder
// made has its parent synced, the deepest first. If "a/b" and "a/b/c" were made, "a/b" is synced
// and then "a". Folders that already existed are not followed up.
IoResult<void> create_dirs_durably(const std::filesystem::path& path, FileOps& ops, mode_t mode) {
  std::vector<std::filesystem::path> made;
  const int err = path.empty() ? EINVAL : make_dirs(path, ops, mode, made);
  if (err != 0) return io_fail(IoError::from_errno(err, path.string()));
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (auto synced = sync_parent_dir(*it, ops); !synced) {
      // The error is rebuilt from its code to name the folder, since sync_parent_dir passes no
      // context.
      return io_fail(IoError::from_errno(synced.error().code, it->parent_path().string()));
    }
  }
  return {};
}

// An absolute name replaces the folder: "/a" and "b" give "/a/b", but "/a" and "/b" give "/b".
std::string join_path(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

// Works on the text of the path and does not resolve links, so the file need not exist, unlike
// with canonical_path.
IoResult<std::filesystem::path> absolute_path(const std::filesystem::path& path, std::string_view context) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return io_fail(IoError::from_errno(ec.value(), context));
  return absolute;
}

IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path, std::string_view context,
                                               FileOps& ops) {
  // realpath requires a caller's buffer to hold at least PATH_MAX bytes.
  char buf[PATH_MAX];
  if (ops.realpath(path.c_str(), buf) == nullptr) return io_fail(IoError::from_errno(errno, context));
  return std::filesystem::path(buf);
}

IoResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, FileOps& ops) {
  auto fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd) {
    if (is_absence(fd.error().code)) return std::optional<std::string>();
    return io_fail(std::move(fd.error()));
  }
  return QUELM_TRY(read_to_end(fd->get(), path.string(), ops));
}

IoResult<void> sync_dir(const std::filesystem::path& dir, FileOps& ops) {
  return sync_dir_named(dir.string(), dir.string(), ops);
}

// Makes a created, renamed or removed entry durable by syncing the folder that holds it. Trailing
// slashes are dropped first, so "a/b/" leads to "a"; "/x" leads to "/" and "x" to ".".
IoResult<void> sync_parent_dir(const std::filesystem::path& path, FileOps& ops) {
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
  return sync_dir_named(dir, {}, ops);
}

// Returns the offset just past the last nonzero byte in the range from begin up to but excluding
// end, or begin when there is none. Holes read as zeros, so they are skipped without reading. The
// lseek calls move the descriptor's position, so the caller must not rely on it afterwards.
IoResult<uint64_t> end_of_nonzero_bytes(int fd, uint64_t begin, uint64_t end, std::string_view context,
                                        FileOps& ops) {
  constexpr size_t kChunk = size_t{1} << 20;
  uint64_t last = begin;
  std::vector<uint8_t> buf;
  for (uint64_t at = begin; at < end;) {
    // The next stretch that holds data; a file system that cannot say reports all of it.
    const off_t data = ops.lseek(fd, off_t(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end of the file
      return io_fail(IoError::from_errno(errno, context));
    }
    // The end of the file counts as a hole, so a stretch of data always has one after it.
    const off_t hole = ops.lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return io_fail(IoError::from_errno(errno, context));
    // Clipped so that bytes at or past end are never looked at. If the data itself starts past
    // end, the read loop does not run and the outer loop finishes.
    const uint64_t stop = std::min<uint64_t>(uint64_t(hole), end);
    for (uint64_t pos = uint64_t(data); pos < stop;) {
      buf.resize(size_t(std::min<uint64_t>(kChunk, stop - pos)));
      const size_t got = QUELM_TRY(read_full_at(fd, buf.data(), buf.size(), pos, context, ops));
      // Searching backwards finds the last nonzero byte of the chunk first. With pos = 4096 and
      // the last nonzero byte at index 9, i is 10 and last becomes 4106. Chunks come in rising
      // order, so a later hit replaces an earlier one.
      for (size_t i = got; i > 0; --i) {
        if (buf[i - 1] != 0) {
          last = pos + i;
          break;
        }
      }
      if (got < buf.size()) return last;  // the file ends here
      pos += got;
    }
    // Moves on by at least one byte, so the loop ends even if a file system reports a hole that is
    // not past the current offset.
    at = std::max<uint64_t>(stop, at + 1);
  }
  return last;
}

namespace {

// Tries "x.corrupt", then "x.corrupt.1" up to "x.corrupt.999", so earlier copies are kept. The
// name is only free at the moment of the check; the exclusive create in copy_to_quarantine settles
// a race.
IoResult<std::filesystem::path> free_quarantine_name(const std::filesystem::path& path, FileOps& ops) {
  const std::string first = path.string() + ".corrupt";
  for (int i = 0; i <= 999; ++i) {
    const std::string name = i == 0 ? first : first + "." + std::to_string(i);
    if (!QUELM_TRY(path_exists(name, ops))) return std::filesystem::path(name);
  }
  return io_fail(IoError::from_errno(
      EEXIST, first + " and " + first + ".1 to .999, where the damaged bytes of " + path.string() + " would go"));
}

IoResult<void> copy_range(int from, const std::string& from_name, int to, const std::string& to_name,
                          uint64_t begin, uint64_t end, FileOps& ops) {
  std::vector<uint8_t> chunk;
  for (uint64_t off = begin; off < end;) {
    chunk.resize(size_t(std::min<uint64_t>(end - off, uint64_t{1} << 20)));
    QUELM_TRY(read_exact_at(from, chunk.data(), chunk.size(), off, from_name, ops));
    // The copy starts at 0 whatever begin is: for the range 4096 to 6144, the byte at 4096 goes to
    // offset 0 and the copy is 2048 bytes long.
    QUELM_TRY(write_all_at(to, chunk.data(), chunk.size(), off - begin, to_name, ops));
    off += chunk.size();
  }
  return sync_fd(to, SyncKind::Data, to_name, ops);
}

}  // namespace

// The source is opened read-only and left as it is. On success both the copied bytes and the new
// name have been synced. A range that reaches past the end of the source fails and leaves no
// half-made copy under the new name, provided the removal succeeds.
IoResult<std::filesystem::path> copy_to_quarantine(const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                                   FileOps& ops) {
  const std::filesystem::path copy = QUELM_TRY(free_quarantine_name(path, ops));
  const ScopedFd in = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  // A failure here returns without removing anything, because with O_EXCL a file already at that
  // name belongs to someone else.
  ScopedFd out = QUELM_TRY(open_fd(copy, O_WRONLY | O_CREAT | O_EXCL, 0666, ops));
  auto done = copy_range(in.get(), path.string(), out.get(), copy.string(), begin, end, ops);
  if (done) done = sync_parent_dir(copy, ops);
  if (!done) {
    // Closes the copy before its name is removed.
    out = ScopedFd();
    (void)remove_file(copy, ops);
    return io_fail(std::move(done.error()));
  }
  return copy;
}

// Readers that open path see either the old contents or the new, since the rename swaps them in
// one step. The returned descriptor refers to the file now at path. The step in the error tells
// the caller how far it got.
tl::expected<ScopedFd, ReplaceError> replace_atomically(const std::filesystem::path& path,
                                                        std::span<const uint8_t> content,
                                                        const ReplaceOptions& options, FileOps& ops) {
  auto temp = create_temp(path, options, ops);
  if (!temp) return tl::unexpected(ReplaceError{ReplaceStep::CreateTemp, std::move(temp.error())});
  if (auto done = fill_and_rename(*temp, path, content, options, ops); !done) {
    (void)ops.unlink(temp->path.c_str());  // the failure that matters is the step's
    return tl::unexpected(std::move(done.error()));
  }
  if (options.sync_dir) {
    if (auto s = sync_parent_dir(path, ops); !s) {
      // At this step the rename has already happened, so path holds the new contents despite the
      // error; only their survival of a crash is uncertain. There is no temporary name left to
      // remove.
      return tl::unexpected(ReplaceError{ReplaceStep::SyncDir, std::move(s.error())});
    }
  }
  return std::move(temp->fd);
}

}  // namespace quelm

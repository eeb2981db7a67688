// The one POSIX file layer every file of the system goes through: an owned descriptor, whole
// reads and writes that retry interrupted and short transfers, data and full syncs, directory
// sync, the atomic replace of a small file (temporary file, sync, rename, directory sync), and
// what is asked of paths: whether something is there, a folder's entries, folders created,
// files removed.
//
// Every file system call goes through a FileOps, the seam where tests inject failures (a full
// disk, an interrupted call, a short write, a failed rename, stat or directory sync) at exact
// points; no other file calls the system's file functions (scripts/check_file_calls says so
// in CI). Failures come back as the IoError of the failing call, so that base and store errors
// can both carry them unchanged.
//
// Thread-safety: the functions hold no shared state; a ScopedFd belongs to one owner.
// FileOps implementations must be thread-safe; the system one is.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/result.h"

namespace quelm {

// The system calls of the layer. Each has the contract of the call of the same name (-1, or
// a null pointer, and errno on failure); tests override some to fail, interrupt or shorten
// them. A new call is one line here, one in file_io.cc and one in the tests' FailingFileOps.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  // The calls relative to an open folder, with which a caller walks a path one component at a
  // time so that no name on it can be swapped for a link once it has been checked.
  virtual int openat(int dir_fd, const char* path, int flags, mode_t mode);
  virtual int mkdirat(int dir_fd, const char* path, mode_t mode);
  // renameat2: flags 0 is a plain renameat; RENAME_EXCHANGE swaps the two names atomically.
  virtual int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned flags);
  virtual int unlinkat(int dir_fd, const char* path, int flags);
  virtual ssize_t read(int fd, void* dst, size_t n);
  virtual ssize_t pread(int fd, void* dst, size_t n, off_t offset);
  virtual ssize_t write(int fd, const void* data, size_t n);
  virtual ssize_t pwrite(int fd, const void* data, size_t n, off_t offset);
  virtual int fsync(int fd);  // also syncs directories
  virtual int fdatasync(int fd);
  // Starts writing back the dirty pages of [offset, offset + n) without waiting for them
  // (SYNC_FILE_RANGE_WRITE); durability still needs a sync.
  virtual int sync_file_range(int fd, off_t offset, off_t n, unsigned flags);
  virtual int ftruncate(int fd, off_t length);
  // fallocate: gives [offset, offset + len) blocks on the disk, so that a later write there,
  // through a mapping too, needs no space the file system may no longer have.
  virtual int fallocate(int fd, int mode, off_t offset, off_t len);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int stat(const char* path, struct stat* st);
  virtual int lstat(const char* path, struct stat* st);
  virtual int fstat(int fd, struct stat* st);
  virtual int mkdir(const char* path, mode_t mode);
  virtual DIR* opendir(const char* path);
  virtual struct dirent* readdir(DIR* dir);  // null with errno unchanged at the end
  virtual int closedir(DIR* dir);
  virtual int flock(int fd, int operation);  // advisory lock of the whole file
  virtual off_t lseek(int fd, off_t offset, int whence);  // SEEK_DATA and SEEK_HOLE find holes
  virtual char* realpath(const char* path, char* resolved);  // `resolved` holds PATH_MAX bytes

  // The operating system's calls, shared.
  static const std::shared_ptr<FileOps>& system();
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

// Opens with O_CLOEXEC added, retrying interruptions; a failure names the path.
IoResult<ScopedFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode,
                           FileOps& ops);
// Opens the folder at `path` for reading (O_DIRECTORY), to sync it or to walk from it with the
// *at calls; a failure names the folder.
IoResult<ScopedFd> open_dir(const std::filesystem::path& path, FileOps& ops);
// openat with O_CLOEXEC added, retrying interruptions; a failure has `context` in front.
IoResult<ScopedFd> open_at(int dir_fd, const char* name, int flags, mode_t mode, std::string_view context,
                           FileOps& ops);
// The file's length (fstat); a failure has `context` in front.
IoResult<uint64_t> fd_size(int fd, std::string_view context, FileOps& ops);

// Errors of the whole-transfer functions carry `context` (a path, say) in front of the
// system's text; an empty context adds nothing.

// Reads up to `n` bytes at `offset`, continuing after short reads and interruptions; fewer
// than `n` bytes come back only at the end of the file.
IoResult<size_t> read_full_at(int fd, uint8_t* dst, size_t n, uint64_t offset, std::string_view context,
                              FileOps& ops);
// At most `n` bytes from the file position on (one read, retried when interrupted); 0 only at
// the end of the file.
IoResult<size_t> read_some(int fd, uint8_t* dst, size_t n, std::string_view context, FileOps& ops);
// The whole file from its current position on, read until the end (for files such as those
// of /proc, whose size says nothing).
IoResult<std::string> read_to_end(int fd, std::string_view context, FileOps& ops);
// Exactly `n` bytes at `offset`; an early end of file is an UnexpectedEof error
// "<context>: failed to fill whole buffer".
IoResult<void> read_exact_at(int fd, uint8_t* dst, size_t n, uint64_t offset, std::string_view context,
                             FileOps& ops);
// Writes all `n` bytes at the file position (write_all) or at `offset` (write_all_at),
// continuing after short writes and interruptions. A write that takes nothing is a WriteZero
// error "<context>: failed to write whole buffer". `written`, when given, receives the count
// written before a failure (or `n`).
IoResult<void> write_all(int fd, const uint8_t* data, size_t n, std::string_view context,
                         FileOps& ops, size_t* written = nullptr);
IoResult<void> write_all_at(int fd, const uint8_t* data, size_t n, uint64_t offset, std::string_view context,
                            FileOps& ops);

// fdatasync (Data: the bytes and what is needed to read them back) or fsync (All: the
// metadata too).
enum class SyncKind : uint8_t { Data, All };
// Syncs, retrying interruptions.
IoResult<void> sync_fd(int fd, SyncKind kind, std::string_view context, FileOps& ops);

// Asks the system to start writing [offset, offset + n) of the file to the disk now, so that a
// later sync of a large file waits only for what was written since. Advice: a refusal changes
// nothing (the sync still reports a failed write), so nothing is returned.
void start_writeback(int fd, uint64_t offset, uint64_t n, FileOps& ops);

// Sets the file's length (ftruncate), retrying interruptions.
IoResult<void> set_len(int fd, uint64_t length, std::string_view context, FileOps& ops);
// Allocates the file's blocks under [offset, offset + n) (fallocate with FALLOC_FL_KEEP_SIZE:
// the length never changes), retrying interruptions. True once they are allocated; false when
// the file system cannot allocate ahead (EOPNOTSUPP, or ENOSYS), where a caller that must have
// the blocks writes the range instead. Any other failure (ENOSPC: no space left on the
// device) is returned with `context` in front.
IoResult<bool> allocate_range(int fd, uint64_t offset, uint64_t n, std::string_view context, FileOps& ops);
// Advisory locks (flock) on a whole file, held until the descriptor is closed: one process's
// exclusive lock excludes every other lock; shared locks exclude only exclusive ones.
enum class LockKind : uint8_t { Shared, Exclusive };
// One attempt that never waits: true when the lock is now held, false when another open file
// holds a conflicting lock. Any other failure (a file system without advisory locks, say) is
// returned, with `context` in front. Interruptions are retried.
IoResult<bool> try_lock_fd(int fd, LockKind kind, std::string_view context, FileOps& ops);

// Removes the file at `path`; a failure names the path.
IoResult<void> remove_file(const std::filesystem::path& path, FileOps& ops);
// The same, but nothing there is no failure; returns whether a file was removed.
IoResult<bool> remove_file_if_exists(const std::filesystem::path& path, FileOps& ops);

// ---- Paths ----

// Whether a failure means that nothing stands at the path: ENOENT, or ENOTDIR (a file stands
// where a folder is named). Every other failure to look is an error, never an absence.
bool is_not_found(const IoError& e);

// What stands at a path, from its metadata.
enum class FileKind : uint8_t { Regular, Directory, Symlink, Other };
struct FileStatus {
  FileKind kind;
  uint64_t size;
  // Together they name the file or folder while it exists, whatever path reaches it.
  uint64_t device;
  uint64_t inode;
};

// The status of what stands at `path` (a symbolic link followed, unless `follow_links` is
// false); none when nothing does (ENOENT, or ENOTDIR: a file stands where a folder is named).
// Any other failure (EACCES, EIO, ...) is an error naming the path, never an absence.
IoResult<std::optional<FileStatus>> file_status(const std::filesystem::path& path, FileOps& ops,
                                                bool follow_links = true);
// Whether something stands at `path`, by file_status's rules.
IoResult<bool> path_exists(const std::filesystem::path& path, FileOps& ops);

// One entry of a folder: its name and what it is, not following a symbolic link.
struct DirEntry {
  std::string name;
  FileKind kind;
};
// The entries of the folder at `dir` in the system's order, without "." and "..". A failure
// to open or read the folder names it; an entry that goes while it is listed is left out.
IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir, FileOps& ops);

// Creates the folder at `path` and every missing folder above it (`mode` before the umask); a
// folder already there is fine. A failure, including a file where a folder is wanted
// (ENOTDIR), names `path`.
IoResult<void> create_dirs(const std::filesystem::path& path, FileOps& ops, mode_t mode = 0777);
// The same, then each folder it made is synced into the folder above it, deepest first: a
// folder's name lasts a power cut only once the folder holding it is synced, and with a lost
// name goes everything later made durable below it. Nothing is synced when nothing was made.
IoResult<void> create_dirs_durably(const std::filesystem::path& path, FileOps& ops, mode_t mode = 0777);

// folder/name, as a string.
std::string join_path(const std::string& folder, std::string_view name);

// `path` made absolute against the working directory; a failure to read the working
// directory has `context` in front.
IoResult<std::filesystem::path> absolute_path(const std::filesystem::path& path, std::string_view context);
// `path` in its canonical form (realpath: absolute, every link resolved, no "." or ".."); it
// must exist. A failure has `context` in front.
IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path, std::string_view context,
                                               FileOps& ops);

// The whole file at `path`; none when nothing is there (file_status's rule). Any other failure
// to open or read it names the path.
IoResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                         FileOps& ops);

// Opens the directory, syncs it and closes it, so that the entries created, renamed or
// removed in it survive a crash. An open failure names the directory.
IoResult<void> sync_dir(const std::filesystem::path& dir, FileOps& ops);
// Syncs the directory holding `path` ("." when the path has no directory part, and for "/").
// Errors name nothing.
IoResult<void> sync_parent_dir(const std::filesystem::path& path, FileOps& ops);

// ---- Setting damaged bytes aside ----

// One past the last byte other than zero in [begin, end) of the file, or `begin` when every
// byte there is zero. Holes (unwritten preallocated space) are skipped without being read.
IoResult<uint64_t> end_of_nonzero_bytes(int fd, uint64_t begin, uint64_t end, std::string_view context,
                                        FileOps& ops);

// Copies bytes [begin, end) of `path` to the first free name of "<path>.corrupt",
// "<path>.corrupt.1" ... "<path>.corrupt.999" (created exclusively), syncs the copy and its
// folder, and returns the copy's path. A reader that must cut bytes it cannot read copies them
// here first. Fails, leaving no copy behind, when a call fails or every name is taken
// (EEXIST, naming the first of them).
IoResult<std::filesystem::path> copy_to_quarantine(const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                                   FileOps& ops);

// A new file named ".tmp" and ten random letters or digits in the open folder `dir_fd`,
// created exclusively (O_EXCL) with `mode` and open for writing. Errors have `context` in front.
struct TempFileAt {
  std::string name;
  ScopedFd fd;
};
IoResult<TempFileAt> create_temp_at(int dir_fd, mode_t mode, std::string_view context,
                                    FileOps& ops);

// ---- Atomic replace ----

// Where the temporary file of a replace lives.
enum class TempNaming : uint8_t {
  Beside,  // "<path>.tmp", truncated when it exists (one writer per path)
  Unique,  // ".tmp" and ten random letters or digits in the same folder, created exclusively
};

struct ReplaceOptions {
  TempNaming temp = TempNaming::Beside;
  mode_t mode = 0666;
  // How the temporary file is synced before the rename; nullopt: not at all (a file that
  // may be lost in a crash but must never be seen half-written).
  std::optional<SyncKind> sync = SyncKind::All;
  // Sync the folder after the rename; false when the caller syncs it once for several files.
  bool sync_dir = true;
};

// The steps of a replace, in order.
enum class ReplaceStep : uint8_t { CreateTemp, Write, SyncTemp, Rename, SyncDir };

// A failed replace: the step and the failing call's error. Contexts: the temporary path for
// CreateTemp, Write, SyncTemp and Rename; none for SyncDir.
struct ReplaceError {
  ReplaceStep step;
  IoError error;
};

// Replaces the file at `path` with `content` so that a crash leaves the old file or the new
// one, complete: the content goes to a temporary file, which is synced and renamed over
// `path`, then the folder is synced. Up to the rename the old file is untouched and a failure
// removes the temporary file; after it, `path` holds the new content even when the folder
// sync fails. Returns the new file, open for reading and writing at its start.
tl::expected<ScopedFd, ReplaceError> replace_atomically(const std::filesystem::path& path, std::span<const uint8_t> content,
                                                        const ReplaceOptions& options,
                                                        FileOps& ops);

}  // namespace quelm

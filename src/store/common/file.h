// Files of the store: an owned descriptor, positional reads into Slices, buffered readers,
// and the helpers that replace a file atomically and make directory entries durable.
//
// Thread-safety: a File may be read from many threads at once (positional reads share no
// file offset); FileReader and TempFile belong to one thread at a time. The free functions
// hold no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/codec.h"
#include "store/common/error.h"
#include "store/common/slice.h"

namespace quelm::store {

// An open file descriptor, closed when the File goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open_read(const std::string& path);
  // Fails with AlreadyExists when `path` exists.
  static IoResult<File> create_new(const std::string& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  IoResult<uint64_t> size() const;

  // Reads up to `n` bytes at `offset`, retrying interrupted reads and continuing after short
  // ones; fewer than `n` bytes come back only at the end of the file.
  IoResult<size_t> pread_full(uint8_t* dst, size_t n, uint64_t offset) const;
  // Writes all bytes at the file position, retrying interrupted writes; a write that accepts
  // nothing is a WriteZero error.
  IoResult<void> write_all(ByteView bytes) const;
  // fsync, retried when interrupted.
  IoResult<void> sync_all() const;

 private:
  int fd_ = -1;
};

// One positional read of `size` bytes at `offset`, straight into a new Slice. Fewer bytes
// than asked for give an UnexpectedEof error "read_exact(<read>) at <offset> did not read
// enough bytes <size>; file has length <len>". A size beyond the end of the file is
// detected before the buffer is allocated, so a damaged length never causes a huge
// allocation.
IoResult<Slice> read_exact(const File& file, uint64_t offset, size_t size);

// A buffered sequential reader over a file from `start`, ending after `limit` bytes (or at
// the end of the file).
class FileReader {
 public:
  FileReader(File file, uint64_t start, uint64_t limit, size_t buffer_size);

  // Up to `n` bytes; 0 only at the end.
  IoResult<size_t> read(uint8_t* dst, size_t n);
  // Exactly `n` bytes, or an UnexpectedEof error "failed to fill whole buffer".
  IoResult<void> read_exact(uint8_t* dst, size_t n);
  // Bytes left before the limit (the file may end sooner).
  uint64_t remaining() const { return limit_ - consumed_; }
  // Absolute file position of the next byte.
  uint64_t position() const { return start_ + consumed_; }
  const File& file() const { return file_; }

 private:
  File file_;
  uint64_t start_;
  uint64_t limit_;
  uint64_t consumed_ = 0;
  uint64_t fetched_ = 0;  // bytes taken from the file into the buffer so far
  Bytes buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
};

// A new file with a unique random name starting with ".tmp" in a folder, deleted when it
// goes unless persisted.
class TempFile {
 public:
  static IoResult<TempFile> create_in(const std::string& folder);
  ~TempFile();
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), file_(std::move(o.file_)) { o.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;

  const std::string& path() const { return path_; }
  File& file() { return file_; }

 private:
  friend IoResult<void> persist_temp_file(TempFile temp, const std::string& path);
  TempFile(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  File file_;
};

// Renames `temp` over `path`. Success or failure, no temporary file is left behind.
IoResult<void> persist_temp_file(TempFile temp, const std::string& path);

// Opens the directory, syncs it (retried when interrupted) and closes it.
IoResult<void> fsync_directory(const std::string& path);

// The steps of rewrite_atomic, in order; a test seam may fail any of them.
enum class RewriteStep : uint8_t { CreateTemp, Write, SyncTemp, Rename, SyncTarget, SyncFolder };
using RewriteFailPoint = std::function<IoResult<void>(RewriteStep)>;

// Replaces the file at `path` with `content` so that a crash leaves the old or the new file:
// temporary file, write, sync, rename over `path`, sync `path`, sync the folder. Before the
// rename the old file is untouched; after it the new file is complete and synced.
IoResult<void> rewrite_atomic(const std::string& path, ByteView content);
IoResult<void> rewrite_atomic(const std::string& path, ByteView content, const RewriteFailPoint& fail_point);

}  // namespace quelm::store

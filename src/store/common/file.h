// Files of the store: an open file, positional reads into Slices, buffered readers, and the
// store's forms of the file layer's atomic replace and directory sync (base/file_io.h, which
// does every system call).
//
// Thread-safety: a File may be read from many threads at once (positional reads share no
// file offset); a FileReader belongs to one thread at a time. The free functions hold no
// shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/codec.h"
#include "base/file_io.h"
#include "store/common/error.h"
#include "store/common/slice.h"

namespace quelm::store {

// An open file descriptor, closed when the File goes.
class File {
 public:
  File() = default;
  // `ops` does the file's reads, writes, syncs and size; it must outlive the File. So do the
  // opening functions' `ops`, which the file keeps.
  File(ScopedFd fd, FileOps& ops) : fd_(std::move(fd)), ops_(&ops) {}

  static IoResult<File> open_read(const std::string& path, FileOps& ops);
  // Fails with AlreadyExists when `path` exists.
  static IoResult<File> create_new(const std::string& path, FileOps& ops);
  // Write-only, created with permission bits 0666 (before the umask) or truncated.
  static IoResult<File> create_truncate(const std::string& path, FileOps& ops);

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  IoResult<uint64_t> size() const { return fd_size(fd(), {}, *ops_); }

  // Reads up to `n` bytes at `offset`; fewer than `n` bytes come back only at the end of the
  // file.
  IoResult<size_t> pread_full(uint8_t* dst, size_t n, uint64_t offset) const {
    return read_full_at(fd(), dst, n, offset, {}, *ops_);
  }
  // Writes all bytes at the file position; a write that accepts nothing is a WriteZero error.
  IoResult<void> write_all(ByteView bytes) const {
    return quelm::write_all(fd(), bytes.data(), bytes.size(), {}, *ops_);
  }
  IoResult<void> sync_all() const { return sync_fd(fd(), SyncKind::All, {}, *ops_); }

 private:
  ScopedFd fd_;
  FileOps* ops_ = nullptr;  // set whenever fd_ is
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

// The id a table or blob file is named by: an unsigned decimal number, an optional "+" first;
// the parse error's text otherwise ("cannot parse integer from empty string", "number too
// large to fit in target type", "invalid digit found in string").
std::variant<uint64_t, std::string> parse_file_id(std::string_view name);

// Replaces the file at `path` with `content` so that a crash leaves the old or the new file:
// a temporary file named ".tmp" and ten random characters in the same folder, written,
// synced, renamed over `path`, then the folder synced. Before the rename the old file is
// untouched and a failure leaves no temporary file; after it the new file is complete.
// `ops` is the file layer's seam.
IoResult<void> rewrite_atomic(const std::string& path, ByteView content, FileOps& ops);

}  // namespace quelm::store

// Writer: the byte sink that store files are written through (a buffered file, an in-memory
// buffer, a checksumming wrapper, the container writer). Writes are all-or-error. A Writer
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/codec.h"
#include "store/common/error.h"
#include "store/common/file.h"

namespace quelm::store {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult<void> write(ByteView bytes) = 0;
  virtual IoResult<void> flush() = 0;
  // Bytes written so far, as the file would report its position.
  virtual IoResult<uint64_t> position() = 0;
};

// Appends to a byte vector it does not own.
class VecWriter final : public Writer {
 public:
  explicit VecWriter(Bytes& out) : out_(out) {}
  IoResult<void> write(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  IoResult<uint64_t> position() override { return out_.size(); }

 private:
  Bytes& out_;
};

// A buffered writer over an open file, written from the file's current end.
class FileWriter final : public Writer {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  explicit FileWriter(File file, size_t buffer_size = kDefaultBufferSize);
  FileWriter(FileWriter&&) = default;
  FileWriter& operator=(FileWriter&&) = default;

  IoResult<void> write(ByteView bytes) override;
  IoResult<void> flush() override;
  IoResult<uint64_t> position() override { return written_ + buf_.size(); }

  // Flushes and syncs data and metadata to disk.
  IoResult<void> sync_all();
  File& file() { return file_; }

 private:
  File file_;
  Bytes buf_;
  size_t capacity_;
  uint64_t written_ = 0;
};

}  // namespace quelm::store

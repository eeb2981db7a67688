// NewFile: a file that a table or blob writer creates and then writes once, front to back,
// through a buffer. Until `keep` is called the file belongs to its writer: when the NewFile
// goes (the writer failed, or was dropped unfinished) it removes the file, so an incomplete
// table or blob file never outlives the writer that made it.
//
// Every system call goes through the file layer (base/file_io.h) and its FileOps, where tests
// fail the write path at each step. A NewFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "store/common/error.h"
#include "store/common/writer.h"

namespace quelm::store {

class NewFile final : public Writer {
 public:
  // Exclusive: the creation fails if a file exists at the path (it is left untouched).
  // Truncate: an existing file is emptied and taken over.
  enum class Mode : uint8_t { Exclusive, Truncate };

  // Creates the file for reading and writing with mode 0666 less the umask, through `ops`.
  static IoResult<std::unique_ptr<NewFile>> create(const std::string& path, Mode mode, size_t buffer_size,
                                                   std::shared_ptr<FileOps> ops);
  ~NewFile() override;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  IoResult<void> write(ByteView bytes) override;
  IoResult<void> flush() override;
  IoResult<uint64_t> position() override { return written_ + buf_.size(); }

  // Flushes the buffer and syncs the file's data and metadata.
  IoResult<void> sync();
  // Syncs the folder holding the file, so that its name survives a crash.
  IoResult<void> sync_folder();
  // The file stays on disk from now on.
  void keep() { keep_ = true; }
  // Closes and deletes the file now; the deletion's error is returned.
  IoResult<void> remove();

  // The absolute path.
  const std::string& path() const { return path_; }
  // The calls the file is written through (never null).
  const std::shared_ptr<FileOps>& ops() const { return ops_; }

 private:
  NewFile(std::string path, ScopedFd fd, size_t buffer_size, std::shared_ptr<FileOps> ops);

  std::string path_;
  ScopedFd fd_;
  std::shared_ptr<FileOps> ops_;
  Bytes buf_;
  size_t capacity_;
  uint64_t written_ = 0;  // bytes handed to the system
  bool keep_ = false;
  bool removed_ = false;
};

}  // namespace quelm::store

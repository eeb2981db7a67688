// NewFile: a file that a table or blob writer creates and then writes once, front to back,
// through a buffer. Until `keep` is called the file belongs to its writer: when the NewFile
// goes (the writer failed, or was dropped unfinished) it removes the file, so an incomplete
// table or blob file never outlives the writer that made it.
//
// Every operating-system step first passes the fail point, which tests use to fail a write
// path at each step. A NewFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/common/error.h"
#include "store/common/writer.h"

namespace quelm::store {

enum class FileStep : uint8_t { Create, Write, Sync, SyncFolder };
// Called before each step; an error fails the step with that error.
using FileFailPoint = std::function<IoResult<void>(FileStep)>;

class NewFile final : public Writer {
 public:
  // Exclusive: the creation fails if a file exists at the path (it is left untouched).
  // Truncate: an existing file is emptied and taken over.
  enum class Mode : uint8_t { Exclusive, Truncate };

  // Creates the file for reading and writing with mode 0666 less the umask.
  static IoResult<std::unique_ptr<NewFile>> create(const std::string& path, Mode mode, size_t buffer_size,
                                                   FileFailPoint fail_point = {});
  ~NewFile() override;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  IoResult<void> write(ByteView bytes) override;
  IoResult<void> flush() override;
  IoResult<uint64_t> position() override { return out_.position(); }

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

 private:
  NewFile(std::string path, File file, size_t buffer_size, FileFailPoint fail_point)
      : path_(std::move(path)), out_(std::move(file), buffer_size), fail_point_(std::move(fail_point)) {}
  IoResult<void> step(FileStep s) const { return fail_point_ ? fail_point_(s) : IoResult<void>{}; }

  std::string path_;
  FileWriter out_;
  FileFailPoint fail_point_;
  bool keep_ = false;
  bool removed_ = false;
};

}  // namespace quelm::store

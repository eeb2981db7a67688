#include "store/table/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace quelm::store {

IoResult<std::unique_ptr<NewFile>> NewFile::create(const std::string& path, Mode mode, size_t buffer_size,
                                                   FileFailPoint fail_point) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return io_fail(IoError::from_errno(ec.value(), path));
  if (fail_point) QUELM_TRY(fail_point(FileStep::Create));
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == Mode::Exclusive ? O_EXCL : O_TRUNC);
  File file(::open(absolute.c_str(), flags, 0666));
  if (!file.is_open()) return io_fail(last_os_error(absolute));
  return std::unique_ptr<NewFile>(new NewFile(std::move(absolute), std::move(file), buffer_size, std::move(fail_point)));
}

NewFile::~NewFile() {
  if (!keep_ && !removed_) ::unlink(path_.c_str());
}

IoResult<void> NewFile::write(ByteView bytes) {
  QUELM_TRY(step(FileStep::Write));
  return out_.write(bytes);
}

IoResult<void> NewFile::flush() {
  QUELM_TRY(step(FileStep::Write));
  return out_.flush();
}

IoResult<void> NewFile::sync() {
  QUELM_TRY(flush());
  QUELM_TRY(step(FileStep::Sync));
  return out_.file().sync_all();
}

IoResult<void> NewFile::sync_folder() {
  QUELM_TRY(step(FileStep::SyncFolder));
  return fsync_directory(std::filesystem::path(path_).parent_path().string());
}

IoResult<void> NewFile::remove() {
  out_ = FileWriter(File(), 0);  // closes the descriptor
  removed_ = true;
  if (::unlink(path_.c_str()) != 0) return io_fail(last_os_error(path_));
  return {};
}

}  // namespace quelm::store

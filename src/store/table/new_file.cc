/*
 * Bytes gather in a buffer and reach the file when a write would overflow it, or on flush or sync.
 * Neither keep() nor the destructor flushes, so a writer must sync before it keeps the file.
 */
#include "store/table/new_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/log.h"
#include "store/table/log_targets.h"

namespace quelm::store {

IoResult<std::unique_ptr<NewFile>> NewFile::create(const std::string& path, Mode mode, size_t buffer_size,
                                                   std::shared_ptr<FileOps> ops) {
  std::string absolute = QUELM_TRY(absolute_path(path, path)).string();
  const int flags = O_RDWR | O_CREAT | (mode == Mode::Exclusive ? O_EXCL : O_TRUNC);
  ScopedFd fd = QUELM_TRY(open_fd(absolute, flags, 0666, *ops));
  return std::unique_ptr<NewFile>(new NewFile(std::move(absolute), std::move(fd), buffer_size, std::move(ops)));
}

NewFile::NewFile(std::string path, ScopedFd fd, size_t buffer_size, std::shared_ptr<FileOps> ops)
    : path_(std::move(path)), fd_(std::move(fd)), ops_(std::move(ops)), capacity_(buffer_size) {
  buf_.reserve(capacity_);
}

NewFile::~NewFile() {
  if (keep_ || removed_) return;
  fd_ = ScopedFd();
  if (auto r = remove_file(path_, *ops_); !r) {
    log_warn(kNewFileTarget, fmt::format("Failed to remove the unfinished file {}: {}", path_, r.error().debug()));
  }
}

IoResult<void> NewFile::write(ByteView bytes) {
  if (buf_.size() + bytes.size() > capacity_) {
    QUELM_TRY(flush());
    // The flush comes first to keep the bytes in order. With capacity 4096 and 4000 bytes held, a
    // 200-byte write flushes and is then buffered, while a 5000-byte one goes straight out.
    if (bytes.size() >= capacity_) {
      QUELM_TRY(write_all(fd_.get(), bytes.data(), bytes.size(), path_, *ops_));
      written_ += bytes.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> NewFile::flush() {
  if (buf_.empty()) return {};
  QUELM_TRY(write_all(fd_.get(), buf_.data(), buf_.size(), path_, *ops_));
  // The count moves from buf_ to written_, so a flush leaves position() unchanged.
  written_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> NewFile::sync() {
  QUELM_TRY(flush());
  return sync_fd(fd_.get(), SyncKind::All, path_, *ops_);
}

IoResult<void> NewFile::sync_folder() { return sync_parent_dir(path_, *ops_); }

IoResult<void> NewFile::remove() {
  fd_ = ScopedFd();
  // Set before the deletion, so the destructor does not try again if it fails.
  removed_ = true;
  return remove_file(path_, *ops_);
}

}  // namespace quelm::store

#include "store/common/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace quelm::store {

namespace {

// Reads above this size check the file length first, so that a damaged length read from a
// file cannot make us allocate gigabytes; smaller reads just try.
constexpr size_t kCheckedReadThreshold = 1 << 20;

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

IoError short_read_error(size_t got, uint64_t offset, size_t size, uint64_t len) {
  return unexpected_eof(
      fmt::format("read_exact({}) at {} did not read enough bytes {}; file has length {}", got, offset, size, len));
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t raw[10];
  size_t filled = 0;
  while (filled < sizeof raw) {
    const ssize_t n = getrandom(raw + filled, sizeof raw - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No randomness: fall back on the address and time; uniqueness is still enforced
      // by the exclusive create.
      const uint64_t x = reinterpret_cast<uintptr_t>(&filled) ^ static_cast<uint64_t>(::getpid()) ^
                         static_cast<uint64_t>(::time(nullptr));
      for (size_t i = filled; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
      break;
    }
    filled += static_cast<size_t>(n);
  }
  std::string s;
  for (uint8_t b : raw) s.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return s;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

IoResult<File> File::open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_fail(last_os_error(path));
  return File(fd);
}

IoResult<File> File::create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(last_os_error(path));
  return File(fd);
}

IoResult<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return io_fail(last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

IoResult<size_t> File::pread_full(uint8_t* dst, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_fail(last_os_error());
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

IoResult<void> File::write_all(ByteView bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_fail(last_os_error());
    }
    if (r == 0) return io_fail(IoError::other("failed to write whole buffer", "WriteZero"));
    done += static_cast<size_t>(r);
  }
  return {};
}

IoResult<void> File::sync_all() const {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return io_fail(last_os_error());
  }
  return {};
}

IoResult<Slice> read_exact(const File& file, uint64_t offset, size_t size) {
  if (size > kCheckedReadThreshold) {
    const uint64_t len = QUELM_TRY(file.size());
    if (offset > len || size > len - offset) {
      const size_t readable = offset >= len ? 0 : static_cast<size_t>(len - offset);
      return io_fail(short_read_error(readable, offset, size, len));
    }
  }
  SliceBuilder builder = Slice::builder_unzeroed(size);
  const size_t got = QUELM_TRY(file.pread_full(builder.data(), size, offset));
  if (got != size) {
    const uint64_t len = QUELM_TRY(file.size());
    return io_fail(short_read_error(got, offset, size, len));
  }
  return std::move(builder).freeze();
}

FileReader::FileReader(File file, uint64_t start, uint64_t limit, size_t buffer_size)
    : file_(std::move(file)), start_(start), limit_(limit), buf_(buffer_size) {}

IoResult<size_t> FileReader::read(uint8_t* dst, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
  if (n == 0) return 0;
  if (buf_pos_ == buf_len_) {
    if (n >= buf_.size()) {
      // Large reads bypass the buffer.
      const size_t got = QUELM_TRY(file_.pread_full(dst, n, start_ + fetched_));
      fetched_ += got;
      consumed_ += got;
      return got;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), limit_ - fetched_));
    buf_len_ = QUELM_TRY(file_.pread_full(buf_.data(), want, start_ + fetched_));
    buf_pos_ = 0;
    fetched_ += buf_len_;
    if (buf_len_ == 0) return 0;
  }
  const size_t take = std::min(n, buf_len_ - buf_pos_);
  std::memcpy(dst, buf_.data() + buf_pos_, take);
  buf_pos_ += take;
  consumed_ += take;
  return take;
}

IoResult<void> FileReader::read_exact(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t got = QUELM_TRY(read(dst + done, n - done));
    if (got == 0) return io_fail(unexpected_eof("failed to fill whole buffer"));
    done += got;
  }
  return {};
}

IoResult<TempFile> TempFile::create_in(const std::string& folder) {
  for (int attempt = 0;; ++attempt) {
    std::string path = (std::filesystem::path(folder) / (".tmp" + random_suffix())).string();
    auto file = File::create_new(path);
    if (file) return TempFile(std::move(path), std::move(*file));
    if (file.error().code != EEXIST || attempt >= 16) return io_fail(std::move(file.error()));
  }
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

IoResult<void> persist_temp_file(TempFile temp, const std::string& path) {
  if (::rename(temp.path_.c_str(), path.c_str()) != 0) {
    return io_fail(last_os_error(path));  // temp's destructor deletes the file
  }
  temp.path_.clear();
  return {};
}

IoResult<void> fsync_directory(const std::string& path) {
  File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return io_fail(last_os_error(path));
  return dir.sync_all();
}

IoResult<void> rewrite_atomic(const std::string& path, ByteView content) {
  return rewrite_atomic(path, content, RewriteFailPoint{});
}

IoResult<void> rewrite_atomic(const std::string& path, ByteView content, const RewriteFailPoint& fail_point) {
  auto step = [&](RewriteStep s) -> IoResult<void> { return fail_point ? fail_point(s) : IoResult<void>{}; };
  const std::string folder = parent_of(path);
  if (folder.empty()) return io_fail(invalid_input("should have a parent"));

  QUELM_TRY(step(RewriteStep::CreateTemp));
  TempFile temp = QUELM_TRY(TempFile::create_in(folder));
  QUELM_TRY(step(RewriteStep::Write));
  QUELM_TRY(temp.file().write_all(content));
  QUELM_TRY(step(RewriteStep::SyncTemp));
  QUELM_TRY(temp.file().sync_all());
  QUELM_TRY(step(RewriteStep::Rename));
  QUELM_TRY(persist_temp_file(std::move(temp), path));

  QUELM_TRY(step(RewriteStep::SyncTarget));
  File target = QUELM_TRY(File::open_read(path));
  QUELM_TRY(target.sync_all());
  QUELM_TRY(step(RewriteStep::SyncFolder));
  return fsync_directory(folder);
}

}  // namespace quelm::store

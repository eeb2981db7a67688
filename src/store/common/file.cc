/*
 * Opens files, reads them by position or through a buffer, parses numeric file names and replaces
 * files atomically, with all system calls going through the given FileOps. FileReader keeps two
 * counts from `start_`: `fetched_` is how far the file has been read, `consumed_` how far the
 * caller has got, and the bytes between them wait in the buffer. Its read may return less than
 * asked, and read_exact loops over it until the request is filled.
 */
#include "store/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

}  // namespace

IoResult<File> File::open_read(const std::string& path, FileOps& ops) {
  return File(QUELM_TRY(open_fd(path, O_RDONLY, 0, ops)), ops);
}

IoResult<File> File::create_new(const std::string& path, FileOps& ops) {
  // O_EXCL makes an existing path an error instead of opening it, so a file already there is never
  // overwritten.
  return File(QUELM_TRY(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0644, ops)), ops);
}

IoResult<File> File::create_truncate(const std::string& path, FileOps& ops) {
  return File(QUELM_TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, ops)), ops);
}

IoResult<Slice> read_exact(const File& file, uint64_t offset, size_t size) {
  if (size > kCheckedReadThreshold) {
    const uint64_t len = QUELM_TRY(file.size());
    // Testing the offset first keeps len - offset from wrapping below zero, and no sum is formed
    // that could overflow. In a 3 MiB file, 2 MiB at offset 2 MiB is refused because only 1 MiB is
    // readable.
    if (offset > len || size > len - offset) {
      const size_t readable = offset >= len ? 0 : static_cast<size_t>(len - offset);
      return io_fail(short_read_error(readable, offset, size, len));
    }
  }
  SliceBuilder builder = Slice::builder_unzeroed(size);
  const size_t got = QUELM_TRY(file.pread_full(builder.data(), size, offset));
  // Reads at or below the threshold find the end of the file only here, and ask for its length
  // just for the message.
  if (got != size) {
    const uint64_t len = QUELM_TRY(file.size());
    return io_fail(short_read_error(got, offset, size, len));
  }
  return std::move(builder).freeze();
}

FileReader::FileReader(File file, uint64_t start, uint64_t limit, size_t buffer_size)
    : file_(std::move(file)), start_(start), limit_(limit), buf_(buffer_size) {}

IoResult<size_t> FileReader::read(uint8_t* dst, size_t n) {
  // After this clamp a read cannot pass the limit, and a zero request ends here without touching
  // the file.
  n = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
  if (n == 0) return 0;
  // With the buffer drained, `fetched_` equals `consumed_`, so a direct read starts at the
  // caller's position and must advance both.
  if (buf_pos_ == buf_len_) {
    if (n >= buf_.size()) {
      // Large reads bypass the buffer.
      const size_t got = QUELM_TRY(file_.pread_full(dst, n, start_ + fetched_));
      fetched_ += got;
      consumed_ += got;
      return got;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), limit_ - fetched_));
    // A failed read returns before `buf_len_` changes, so the buffer still counts as drained and a
    // later call fetches from the same place.
    buf_len_ = QUELM_TRY(file_.pread_full(buf_.data(), want, start_ + fetched_));
    buf_pos_ = 0;
    fetched_ += buf_len_;
    if (buf_len_ == 0) return 0;
  }
  // Only buffered bytes are handed out, even if more were asked for. With a 4096-byte buffer, a
  // read of 100 followed by one of 5000 gives 100 and then 3996.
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

std::variant<uint64_t, std::string> parse_file_id(std::string_view name) {
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::string("cannot parse integer from empty string");
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end check;
  // "-1" and "++7" fail at once.
  if (ec != std::errc() || end != name.data() + name.size()) return std::string("invalid digit found in string");
  return v;
}

IoResult<void> rewrite_atomic(const std::string& path, ByteView content, FileOps& ops) {
  // A bare file name has an empty parent and is refused before anything is written.
  if (parent_of(path).empty()) return io_fail(invalid_input("should have a parent"));
  ReplaceOptions options;
  options.temp = TempNaming::Unique;
  options.mode = 0644;
  options.sync_dir = false;  // below, so that a failed open names the folder
  auto replaced = replace_atomically(path, content, options, ops);
  if (!replaced) {
    // The store's texts: the temporary path on a failed create, the target on a failed
    // rename, none on the other calls.
    IoError& e = replaced.error().error;
    switch (replaced.error().step) {
      case ReplaceStep::Write:
      case ReplaceStep::SyncTemp:
        if (e.code == 0) return io_fail(IoError::other("failed to write whole buffer", "WriteZero"));
        return io_fail(IoError::from_errno(e.code));
      case ReplaceStep::Rename: return io_fail(IoError::from_errno(e.code, path));
      case ReplaceStep::CreateTemp:
      case ReplaceStep::SyncDir: return io_fail(std::move(e));
    }
  }
  // The rename is done by now, so an error from this sync comes back with the new content already
  // at `path`.
  return sync_dir(parent_of(path), ops);
}

}  // namespace quelm::store

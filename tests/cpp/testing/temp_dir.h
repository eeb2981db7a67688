// Test fixtures shared by every suite that touches files: a scratch folder removed with its
// contents when the test ends, whole-file byte access and copies that keep holes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelm_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of `name` inside the folder, as text.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

inline std::string read_text(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the file, leaving its holes holes: the preallocated files of a database cost no
// space in a copy.
inline void copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) std::abort();
  const off_t size = ::lseek(in, 0, SEEK_END);
  std::vector<char> buf(size_t{1} << 20);
  for (off_t data = ::lseek(in, 0, SEEK_DATA); data >= 0 && data < size;
       data = ::lseek(in, data, SEEK_DATA)) {
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    while (data < hole) {
      const size_t want = size_t(std::min<off_t>(off_t(buf.size()), hole - data));
      const ssize_t got = ::pread(in, buf.data(), want, data);
      if (got <= 0 || ::pwrite(out, buf.data(), size_t(got), data) != got) std::abort();
      data += got;
    }
  }
  if (::ftruncate(out, size) != 0) std::abort();
  ::close(in);
  ::close(out);
}

// A file's length and its bytes outside its holes, by offset: two reads compare equal unless a
// byte was written between them (zeros written into a hole included), however large the
// preallocated file.
struct SparseContent {
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> data;
  friend bool operator==(const SparseContent&, const SparseContent&) = default;
};
inline SparseContent read_sparse(const std::filesystem::path& p) {
  const int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) std::abort();
  SparseContent content;
  const off_t size = ::lseek(in, 0, SEEK_END);
  content.size = uint64_t(size);
  for (off_t data = ::lseek(in, 0, SEEK_DATA); data >= 0 && data < size; data = ::lseek(in, data, SEEK_DATA)) {
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    std::vector<uint8_t> bytes(size_t(hole - data));
    if (::pread(in, bytes.data(), bytes.size(), data) != ssize_t(bytes.size())) std::abort();
    content.data.emplace_back(uint64_t(data), std::move(bytes));
    data = hole;
  }
  ::close(in);
  return content;
}

// Copies the folder `from` with everything in it to `to`, files as copy_file_sparse does.
inline void copy_folder_sparse(const std::filesystem::path& from,
                               const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::recursive_directory_iterator(from)) {
    const std::filesystem::path target = to / std::filesystem::relative(e.path(), from);
    if (e.is_directory()) {
      std::filesystem::create_directories(target);
    } else if (e.is_regular_file()) {
      copy_file_sparse(e.path(), target);
    }
  }
}

// File names in a folder, in directory order.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace quelm::testing

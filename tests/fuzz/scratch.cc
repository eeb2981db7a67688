/*
 * Gives the process one temporary directory, made on first use and removed at normal exit, and
 * turns byte buffers into files there and back.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_target.h"

namespace quelm::fuzz {
namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    // mkdtemp replaces the X's in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelm_fuzz_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.path;
}

std::filesystem::path write_scratch_file(std::string_view name, const uint8_t* data, size_t size) {
  const std::filesystem::path path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) std::abort();
  return path;
}

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty vector.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void clear_scratch_dir() {
  std::error_code ec;
  // Removes the entries but keeps the directory, since scratch_dir() creates it only once.
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace quelm::fuzz
